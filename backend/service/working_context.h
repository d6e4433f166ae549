// A session's working context as the Core stores it: one row per session holding at most three
// observations of completed turns in a canonical payload of at most 8192 bytes, the capture
// policy and the source of the latest capture; the text helpers the capture, the projections
// and the search share; and the loading of a row with every check of its invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/meta.h"
#include "core/working_context.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "internal/domain/memory_payload.h"
#include "platform/errors/errors.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;

class Service;

// The most bytes of a stored payload, and the most observations it holds.
inline constexpr size_t kWorkingContextPayloadMaxBytes = 8192;
inline constexpr size_t kWorkingContextMaxObservations = 3;
// The cap at which texts are sanitised before they are cut.
inline constexpr int64_t kContextSanitizeCap = 1048576;
// The stored payload of a context with no observations.
inline constexpr std::string_view kEmptyWorkingContextPayload =
    R"({"observations":[],"schema_version":1})";

// The stored payload: observations oldest first.
struct WorkingContextPayload {
  int64_t schema_version = 1;
  std::vector<core::SessionContextObservation> observations;

  static const domain::Fields<WorkingContextPayload>& Table();
  static void Check(domain::Reader& r, const WorkingContextPayload& p);
};

// A session's working-context row in memory.
struct WorkingContextRow {
  std::string owner;
  int64_t revision = 0;
  core::SessionContextCapturePolicy policy;
  std::string payload = std::string(kEmptyWorkingContextPayload);
  std::string hash;
  core::SessionContextSource source;
  std::optional<std::string> captured;  // the stored capture time text
};

// The text sanitised for the public and cut at a character boundary to limit bytes, and whether
// it differs from text.
std::pair<std::string, bool> TruncateContextText(std::string_view text, size_t limit);

// Segment and turn ids of 1 to 160 bytes, generation and ordinal above 0, the digest 64
// hexadecimal digits of either case.
bool ValidContextSource(const core::SessionContextSource& source);

// The lower-case hexadecimal SHA-256 of text.
std::string ContextHash(std::string_view text);

// The canonical payload text of the observations.
errors::Result<std::string> EncodeWorkingContextPayload(
    const std::vector<core::SessionContextObservation>& observations);
// The observations of a stored payload, which must be canonical; "integrity_error" otherwise.
errors::Result<std::vector<core::SessionContextObservation>> DecodeWorkingContextPayload(
    std::string_view text);

// The row of session_id in the meta's workspace with every invariant checked, or the empty row
// owned by the caller when there is none.
errors::Result<WorkingContextRow> LoadWorkingContext(store::Tx& tx, std::string_view session_id,
                                                     const core::CommandMeta& meta);
// Writes the row of the meta's session.
errors::Status SaveWorkingContext(store::Tx& tx, const core::CommandMeta& meta,
                                  const WorkingContextRow& row);

// Whether a memory key, subject or predicate names something secret: trimmed, lower-cased and
// with "-" and " " read as "_", it is one of the sensitive words ("api_key", "password",
// "access_token", ...), or the words it is made of (split at "_", "-", ".", white space and
// changes of case) hold one of them, as db_password, openai_api_key and refreshToken do.
bool SensitiveContextKey(std::string_view key);

// The public form of a memory payload for another session's context (nothing when the whole
// memory is withheld), and whether anything was withheld or cut.
std::pair<std::optional<canonical::Value>, bool> ContextMemoryPayload(
    const domain::MemoryPayload& payload);

// The first three texts, each cut to 256 bytes.
std::vector<std::string> ContextStringList(const std::vector<std::string>& texts);

// The shared memories of a root that a context read may show, as entry texts of at most 2048
// bytes: candidates up to candidate_limit, those valid at observed_at, withheld ones skipped.
// Sets *truncated when something was withheld, cut or left out, and *full when exactly
// candidate_limit candidates came back.
struct SharedMemoryEntries {
  std::vector<std::string> entries;
  bool truncated = false;
  bool full = false;
  size_t candidates = 0;  // the memories read, before their checks against the time of the read
};
errors::Result<SharedMemoryEntries> ReadSharedMemories(store::Tx& tx, std::string_view workspace_id,
                                                       std::string_view root_goal_id,
                                                       int64_t candidate_limit,
                                                       platform::time::Instant observed_at,
                                                       size_t list_limit);

// The shared memories a projection reads: candidates, and entries shown.
inline constexpr int64_t kProjectionMemoryCandidates = 12;
inline constexpr size_t kProjectionMemoryEntries = 5;

// The bytes of the projection's JSON text.
errors::Result<size_t> ProjectionSize(const core::SessionContextProjection& p);

// The projection of the meta's session, read in one read transaction and cut to its byte cap.
// With follow_link a Side session reads its Main session's context through the link.
errors::Result<core::SessionContextProjection> ReadSessionContext(const core::CallContext& ctx,
                                                                  const Service& service,
                                                                  bool follow_link,
                                                                  const core::CommandMeta& meta);
// The same read inside the caller's read transaction.
errors::Result<core::SessionContextProjection> ReadSessionContextIn(const core::CallContext& ctx,
                                                                    const Service& service,
                                                                    store::Tx& tx, bool follow_link,
                                                                    const core::CommandMeta& meta);

}  // namespace darovidiz::service
