// The records of the version-1 API: a turn addressed by a client-chosen session id and an
// idempotency key, run straight on the provider with the journal keeping it exactly-once, and
// the version-1 read of one of the harness's own sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/fields.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

// The body of POST /v1/turns; absent and null optional members are none.
struct LegacyTurnRequest {
  std::string session_id;
  std::optional<std::string> runtime_session_id;
  std::string input;
  std::optional<std::string> model_id;
  std::optional<std::string> effort;
  bool fast = false;
  std::optional<std::string> command_id;
  std::optional<std::string> skill_id;
  bool claude_ultracode = false;
  std::string idempotency_key;
  static const domain::Fields<LegacyTurnRequest>& Table();
};

// The body of POST /v2/legacy-adoption.
struct LegacyAdoptionRequest {
  std::string session_id;  // the id the version-1 client used
  std::string idempotency_key;
  bool replace_native_session = false;  // must be true: the harness conversation is not carried
  static const domain::Fields<LegacyAdoptionRequest>& Table();
};

struct LegacyAdoptionResponse {
  Lease receipt;
  std::string previous_session_id;
  canonical::Value core_session;  // the Core session receipt in its public form
  Session session;
  bool native_session_replaced = true;
  static const domain::Fields<LegacyAdoptionResponse>& Table();
};

// A version-1 turn's receipt: the "turn" of a reply and the receipt bytes of its journal entry.
struct LegacyAcceptedTurn {
  std::string id;
  std::string session_id;
  std::string runtime_session_id;
  std::string status;  // "completed", "failed" or "interrupted"
  std::vector<std::string> assistant_text;
  int64_t created_at_ms = 0;
  bool claude_ultracode = false;
  static const domain::Fields<LegacyAcceptedTurn>& Table();
  friend bool operator==(const LegacyAcceptedTurn&, const LegacyAcceptedTurn&) = default;
};

struct LegacyTurnResponse {
  Lease receipt;
  LegacyAcceptedTurn turn;
  static const domain::Fields<LegacyTurnResponse>& Table();
};

struct LegacyTurnStatusResponse {
  Lease receipt;
  std::string status;  // the journal entry's
  std::optional<LegacyAcceptedTurn> turn;
  static const domain::Fields<LegacyTurnStatusResponse>& Table();
};

// GET /v1/sessions: the renewed lease, the page and the next cursor (null at the end).
struct LegacySessionPageResponse {
  Lease receipt;
  std::vector<LegacySessionSummary> sessions;
  std::optional<std::string> next_cursor;
  static const domain::Fields<LegacySessionPageResponse>& Table();
};

// GET /v1/skills: the renewed lease and the harness's skills.
struct LegacySkillsResponse {
  Lease receipt;
  std::vector<CatalogEntry> skills;
  static const domain::Fields<LegacySkillsResponse>& Table();
};

struct LegacySessionDetailResponse {
  Lease receipt;
  LegacySessionDetail session;
  static const domain::Fields<LegacySessionDetailResponse>& Table();
};

// The request's own rules, in order: session id and key patterns; an input that is not blank,
// holds no NUL and is at most 32000 bytes before trimming; the runtime session id's pattern;
// not both a command and a skill, each a lower-case name. kErrInvalidRequest otherwise.
Status ValidateLegacyRequest(const LegacyTurnRequest& request);
// The lower-case hex SHA-256 of the canonical object of the request's significant members
// (the input as given; absent and null optional members alike, claude_ultracode only when set).
Result<std::string> LegacyFingerprint(const LegacyTurnRequest& request);
// The prompt of a version-1 turn: the input behind its "/command" or "$skill" prefix.
std::string LegacyPrompt(const LegacyTurnRequest& request);
// A harness's text as the version-1 reads show it: trimmed, or fallback when it is blank,
// longer than limit bytes, multi-line, or carries a credential marker or a private path.
std::string SafeLegacyMetadata(std::string_view text, std::string_view fallback, size_t limit);
// The harness's skills as the version-1 reads keep them: valid lower-case ids with a scrubbed
// label (an entry without one is dropped), at most 256, provenance "runtime" and native
// invocation; one id with two labels is kErrConflict.
Result<std::vector<CatalogEntry>> LegacySkillEntries(std::vector<CatalogEntry> listed);
// A harness time in Unix milliseconds: values below 100000000000 are seconds.
int64_t LegacyMillis(int64_t t);

}  // namespace darovidiz::sessionhost::host
