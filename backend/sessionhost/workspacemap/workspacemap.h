// The workspace map: workspace-map.sqlite3, a hash-chained series of revisions describing the
// user's workspace (a fingerprint of the checkout and of the package manifests at its root, and
// the facts carried forward with their evidence). A harness switch captures the current
// revision and carries its sequence and content hash in the switch handoff.
//
// The file keeps the byte form that earlier runtimes wrote, so that a map they left verifies and
// continues: every snapshot is stored as ASCII-only JSON with sorted keys and no whitespace
// (PythonCanonicalJSON), and both hashes are SHA-256 over that form.
//
// WorkspaceMapCapture is the one writer (one connection, owned by the composition root);
// WorkspaceMapSource is a read-only view that re-verifies the current revision, opened by each
// capture for the length of the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/sidestore/sidestore.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost::workspacemap {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;
using Context = platform::sync::Context;
using canonical::Value;

// The errors of the map, compared by identity.
inline const Error kErrParentIndirect("workspace-map parent is indirect");
inline const Error kErrAuthorityIndirect("workspace-map authority is indirect");
inline const Error kErrAuthorityUnavailable("workspace-map authority is unavailable or indirect");
inline const Error kErrAuthorityIndirection("workspace-map authority contains indirection");
inline const Error kErrUnsupportedSchema("unsupported workspace-map schema");
inline const Error kErrNotInteger("workspace-map number is not an integer");
inline const Error kErrRowInvalid("workspace-map row is invalid");
inline const Error kErrPayloadInvalid("workspace-map payload is invalid");
inline const Error kErrTrailingData("workspace-map payload has trailing data");
inline const Error kErrNotCanonical("workspace-map payload is not canonical");
inline const Error kErrWorkspaceDiffers("workspace-map workspace identity differs");
inline const Error kErrContentHashDiffers("workspace-map content hash differs");
inline const Error kErrRevisionInvalid("workspace-map revision is invalid");
inline const Error kErrRevisionHashDiffers("workspace-map revision hash differs");
inline const Error kErrSequenceDiffers("workspace-map sequence differs");
inline const Error kErrSnapshotHashInvalid("workspace-map snapshot hash is invalid");
inline const Error kErrRevisionHashInvalid("workspace-map revision hash is invalid");
inline const Error kErrPriorPayloadInvalid("workspace-map prior payload is invalid");
inline const Error kErrFactsExceedLimit("workspace-map facts exceed limit");
inline const Error kErrFactInvalid("workspace-map fact is invalid");
inline const Error kErrEvidenceInvalid("workspace-map evidence is invalid");
inline const Error kErrManifestUnsafe("workspace manifest is unsafe or oversized");
inline const Error kErrManifestChanged("workspace manifest changed or oversized");

// Bounds.
inline constexpr size_t kMaxSnapshotBytes = 1'048'576;
inline constexpr int64_t kMaxFileBytes = 4'194'304;
inline constexpr size_t kMaxFacts = 256;
inline constexpr size_t kMaxEvidence = 32;
inline constexpr size_t kMaxGitOutput = 16'384;
inline constexpr size_t kMaxBranchBytes = 512;

// The package manifests at the workspace root that the fingerprint hashes, in this order.
inline constexpr std::string_view kManifests[] = {
    "pyproject.toml", "package.json",     "pnpm-lock.yaml", "package-lock.json",
    "yarn.lock",      "Cargo.toml",       "Cargo.lock",     "go.mod",
    "go.sum",         "requirements.txt", "uv.lock"};

// The byte form: ASCII only (every character outside U+0020..U+007E escaped, above U+FFFF as a
// surrogate pair, an invalid UTF-8 byte read as U+FFFD), keys sorted by their bytes, integers
// in the signed 64-bit range only, no whitespace. Other values fail with kErrNotInteger or
// "unsupported workspace-map JSON type %T".
Result<std::string> PythonCanonicalJSON(const Value& v);
Status WritePythonJSON(std::string& out, const Value& v);
void WriteJSONStringASCII(std::string& out, std::string_view s);
// SHA-256 of the byte form in lower-case hex; empty when the value cannot be written.
std::string DigestJSON(const Value& v);
// The integer of a number value (an Int or a number text) in the signed 64-bit range.
std::optional<int64_t> IntegerJSON(const Value& v);
// The creation-time form: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", microseconds truncated.
std::string PythonTimestamp(platform::time::Instant t);

// Whether an evidence path may be read at all.
bool SafeWorkspaceRelative(std::string_view path);
// Whether a path names a file that is never read (.env files, keys and certificates).
bool SensitiveEvidencePath(std::string_view path);
// 40 or 64 lower-case hex digits after trimming white space, else null.
Value SafeGitHash(std::string_view text);
// SHA-256 of one regular file of at most kMaxFileBytes, opened without following a final link
// and hashed and sized on that descriptor.
Result<std::string> BoundedFileHash(const std::string& path);

// How `git` is run: the executable found once at open and the environment it gets.
struct GitRunner {
  // The absolute executable; empty when none was found (every query then yields nothing).
  std::string executable;
  std::vector<std::string> env;
  platform::sync::Duration timeout = std::chrono::seconds(3);

  // Looks `git` up on search_path (a PATH value) and builds the environment from it and home.
  static GitRunner Find(std::string_view search_path, std::string_view home);
  // Runs `git` with the fixed safety options and args in root: the trimmed standard output, or
  // empty on any failure (not started, non-zero exit, deadline, more than kMaxGitOutput bytes).
  std::string Read(const Context& ctx, const std::string& root,
                   const std::vector<std::string>& args) const;
};

Result<Value> CaptureWorkspaceFingerprint(const Context& ctx, const std::string& root,
                                          const GitRunner& git);
Result<canonical::Array> RefreshWorkspaceFacts(const std::string& root,
                                               canonical::ArrayView previous);

// The read-only view of a map file.
class WorkspaceMapSource {
 public:
  // Opens the file read-only and verifies its current revision once.
  static Result<std::unique_ptr<WorkspaceMapSource>> Open(const Context& ctx, std::string_view path,
                                                          std::string_view workspace_root);
  ~WorkspaceMapSource();
  // Reads and fully re-verifies the current revision.
  Result<WorkspaceMapReference> Current(const Context& ctx);
  Status Close();

 private:
  WorkspaceMapSource() = default;
  platform::sql::Db db_;
  std::string path_;
  std::string root_;
  bool closed_ = false;
};

struct CaptureOptions {
  // The capture's clock; the system's when empty.
  std::function<platform::time::Instant()> clock;
  // Where `git` is looked up (a PATH value); the daemon's PATH when empty.
  std::optional<std::string> search_path;
  // The HOME that `git` gets; the daemon's when empty.
  std::optional<std::string> home;
};

// The writer of a map file, owned by the composition root for the daemon's lifetime.
class WorkspaceMapCapture {
 public:
  // Checks the path (absolute, its folder 0700 and reached without a link, the file a regular
  // file or missing), creates or narrows the file to 0600, opens its one connection and
  // initialises the schema.
  static Result<std::unique_ptr<WorkspaceMapCapture>> Open(const Context& ctx,
                                                           std::string_view path,
                                                           std::string_view workspace_root,
                                                           CaptureOptions options = {});
  ~WorkspaceMapCapture();

  // Records the present workspace as a new revision when it differs from every recorded one;
  // answers the current revision's reference either way. A workspace back at the content of an
  // older revision is answered with that revision, writing nothing.
  Result<WorkspaceMapReference> Capture(const Context& ctx);
  Status Close();

  const std::string& path() const { return store_.path(); }
  const std::string& workspace_root() const { return root_; }

 private:
  WorkspaceMapCapture() = default;
  sidestore::Store store_;
  std::string root_;
  std::function<platform::time::Instant()> clock_;
  GitRunner git_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace darovidiz::sessionhost::workspacemap
