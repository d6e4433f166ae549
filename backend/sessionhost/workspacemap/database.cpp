/*
 * Keeps revisions of a workspace map in a SQLite file, each row holding a JSON snapshot and two
 * hashes that must agree with it. WorkspaceMapCapture opens the file for writing and creates the
 * tables inside the store's init step; WorkspaceMapSource opens the same file read-only and never
 * creates anything. The source's reads end in VerifyRevision, which trusts no column until the
 * snapshot has been decoded, re-encoded and hashed again. Both classes need absolute paths and
 * refuse a map reached through a link.
 */
#include <re2/re2.h>

#include <cstdlib>

#include "internal/canonical/canonical.h"
#include "internal/sqliteuri/sqliteuri.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/workspacemap/internal.h"

namespace darovidiz::sessionhost::workspacemap {

namespace fs = platform::fs;
namespace sql = platform::sql;

namespace {

// Another connection to the file (the capture's own reader, a second process) holds its lock
// only for the length of one statement or commit; both connections wait that long rather than
// fail with "database is locked".
constexpr int64_t kBusyTimeoutMS = 5000;

// Only lower-case hex passes, because hashes are later compared as text; the same digest in upper
// case is refused.
bool Digest(std::string_view s) {
  static const RE2 re("[0-9a-f]{64}");
  return RE2::FullMatch(s, re);
}

// Lexical only: "/w/" and "/w/." equal "/w", but a link and its target stay different.
bool SameCleanPath(std::string_view a, std::string_view b) { return fs::Clean(a) == fs::Clean(b); }

Result<int64_t> UserVersion(sql::Querier& q) {
  int64_t version = 0;
  DZ_TRY(q.QueryRow("PRAGMA user_version").Scan(&version));
  return version;
}

// The UNIQUE hashes mean that the same content cannot be stored as two revisions.
constexpr std::string_view kCreateRevision =
    "CREATE TABLE IF NOT EXISTS workspace_map_revision ("
    "sequence INTEGER PRIMARY KEY CHECK(sequence>0), "
    "content_hash TEXT NOT NULL UNIQUE, "
    "revision_hash TEXT NOT NULL UNIQUE, "
    "snapshot_json TEXT NOT NULL) STRICT";
// The primary key together with CHECK(singleton=1) allows at most one row, so there is one current
// revision or none.
constexpr std::string_view kCreateCurrent =
    "CREATE TABLE IF NOT EXISTS workspace_map_current ("
    "singleton INTEGER PRIMARY KEY CHECK(singleton=1), "
    "sequence INTEGER NOT NULL REFERENCES workspace_map_revision(sequence)) STRICT";

// Version 0 is a file not yet stamped and 1 one already set up; anything else is refused before a
// table is touched. The statements may run again on a version 1 file because of IF NOT EXISTS. The
// version is written in the same transaction, so a rollback leaves neither tables nor stamp.
Status Initialize(sql::Tx& tx) {
  const int64_t version = DZ_TRY(UserVersion(tx));
  if (version != 0 && version != 1) return errors::Fail(kErrUnsupportedSchema);
  DZ_TRY(tx.Exec(kCreateRevision));
  DZ_TRY(tx.Exec(kCreateCurrent));
  DZ_TRY(tx.Exec("PRAGMA user_version=1"));
  return {};
}

const Value* Member(const canonical::ObjectView& o, std::string_view key) { return o.Find(key); }

// A missing member is hashed as null, so a snapshot without a parent hash and one with an explicit
// null give the same digest input.
Value OrNull(const Value* v) { return v == nullptr ? Value(canonical::Null{}) : *v; }

}  // namespace

// The snapshot text decoded as one object (numbers kept exact): kErrPayloadInvalid, or
// kErrTrailingData for one object followed by anything but white space.
Result<Value> DecodeSnapshot(std::string_view text) {
  const Error& invalid = kErrPayloadInvalid;
  // A repeated key is let through here with its last value; the byte comparison in VerifyRevision
  // is what rejects it.
  Result<Value> v = canonical::DecodeLenient(
      text, {.numbers_as_float = false, .last_duplicate_wins = true, .keep_number_text = true});
  if (!v) {
    // One object followed by anything but white space.
    const std::string_view message = v.error().Message();
    // Trailing data is reported only when the text starts with an object: "{} x" gives
    // kErrTrailingData, "[1] x" gives kErrPayloadInvalid. The decoder's message wording decides
    // this, so the two must change together.
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && text[start] == '{' &&
        message.find("after top-level value") != std::string_view::npos) {
      return errors::Fail(kErrTrailingData);
    }
    return errors::Fail(invalid);
  }
  if (!v->IsObject()) return errors::Fail(invalid);
  return v;
}

// The input of the content hash. It leaves out content_hash, which cannot cover itself, and
// revision, so equal facts hash the same whatever their sequence or time.
Value ContentObject(const Value& root, const Value& fingerprint, const Value& facts) {
  return Value(
      canonical::Object{{"facts", facts}, {"fingerprint", fingerprint}, {"workspace_root", root}});
}

// The input of the revision hash. Including the parent's content hash links each revision to the
// one before it.
Value RevisionHashObject(const Value& created_at, const Value& parent, const Value& sequence,
                         std::string_view content_hash) {
  return Value(canonical::Object{{"created_at", created_at},
                                 {"parent_content_hash", parent},
                                 {"sequence", sequence},
                                 {"snapshot_content_hash", Value(content_hash)}});
}

// Verifies one stored row against the map's workspace root: the reference, or the first check
// that fails.
Result<WorkspaceMapReference> VerifyRevision(int64_t sequence, const std::string& content_hash,
                                             const std::string& revision_hash,
                                             const std::string& snapshot, const std::string& root) {
  // The size limit comes before decoding, so an oversized row is never parsed.
  if (sequence <= 0 || !Digest(content_hash) || !Digest(revision_hash) ||
      snapshot.size() > kMaxSnapshotBytes) {
    return errors::Fail(kErrRowInvalid);
  }
  const Value doc = DZ_TRY(DecodeSnapshot(snapshot));
  // Encoding the decoded value again must give the stored bytes exactly. This catches extra
  // spaces, key order, repeated keys and numbers that the canonical form does not support.
  Result<std::string> again = PythonCanonicalJSON(doc);
  if (!again || *again != snapshot) return errors::Fail(kErrNotCanonical);
  const canonical::ObjectView o = doc.AsObject();
  const Value* stored_root = Member(o, "workspace_root");
  if (stored_root == nullptr || !stored_root->IsString() ||
      !SameCleanPath(stored_root->AsString(), root)) {
    return errors::Fail(kErrWorkspaceDiffers);
  }
  const Value* top_hash = Member(o, "content_hash");
  if (top_hash == nullptr || !top_hash->IsString() || top_hash->AsString() != content_hash) {
    return errors::Fail(kErrContentHashDiffers);
  }
  const Value* revision = Member(o, "revision");
  if (revision == nullptr || !revision->IsObject()) return errors::Fail(kErrRevisionInvalid);
  const canonical::ObjectView r = revision->AsObject();
  const Value* rev_hash = Member(r, "content_hash");
  if (rev_hash == nullptr || !rev_hash->IsString() || rev_hash->AsString() != revision_hash) {
    return errors::Fail(kErrRevisionHashDiffers);
  }
  // The number must be an integer in its written form too: "1.0" yields no value and fails like a
  // missing member.
  const Value* rev_sequence = Member(r, "sequence");
  const std::optional<int64_t> n =
      rev_sequence == nullptr ? std::nullopt : IntegerJSON(*rev_sequence);
  if (!n || *n != sequence) return errors::Fail(kErrSequenceDiffers);
  // Hashes the root as stored, not the caller's spelling, since the two may differ by a trailing
  // slash and still name the same workspace.
  const Value content =
      ContentObject(*stored_root, OrNull(Member(o, "fingerprint")), OrNull(Member(o, "facts")));
  if (DigestJSON(content) != content_hash) return errors::Fail(kErrSnapshotHashInvalid);
  // Uses the content hash just proven, so a change to created_at or the parent shows up here and
  // nowhere earlier.
  const Value chained =
      RevisionHashObject(OrNull(Member(r, "created_at")), OrNull(Member(r, "parent_content_hash")),
                         *rev_sequence, content_hash);
  if (DigestJSON(chained) != revision_hash) return errors::Fail(kErrRevisionHashInvalid);
  return WorkspaceMapReference{.revision = sequence, .content_hash = content_hash};
}

// ---- the read-only source ----

Result<std::unique_ptr<WorkspaceMapSource>> WorkspaceMapSource::Open(
    const Context& ctx, std::string_view path, std::string_view workspace_root) {
  if (!path.starts_with('/') || !workspace_root.starts_with('/')) {
    return errors::Fail(kErrInvalidRequest);
  }
  // Lstat does not follow a link in the last component, so a linked map is not a regular file and
  // stops here.
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info || !info->IsRegular()) return errors::Fail(kErrAuthorityUnavailable);
  // Links higher up in the path pass Lstat; they show only as a resolved path that differs from
  // the given one.
  Result<std::string> resolved = fs::RealPath(path);
  if (!resolved || !SameCleanPath(*resolved, path)) {
    return errors::Fail(kErrAuthorityIndirection);
  }
  std::unique_ptr<WorkspaceMapSource> source(new WorkspaceMapSource());
  source->path_ = fs::Clean(path);
  // mode=ro keeps SQLite from creating the file, and query_only refuses writes on the connection.
  const sqliteuri::Params params{
      {"mode", {"ro"}},
      {"_pragma", {"busy_timeout(" + std::to_string(kBusyTimeoutMS) + ")", "query_only(1)"}},
  };
  source->db_ = DZ_TRY(sql::Db::Open(sql::Dialect::kSQLite, sqliteuri::File(source->path_, params),
                                     {.max_readers = 0}));
  auto fail = [&](const Error& err) -> Result<std::unique_ptr<WorkspaceMapSource>> {
    (void)source->Close();
    return errors::Fail(err);
  };
  if (Status pinged = source->db_.Ping(ctx); !pinged) return fail(pinged.error());
  auto q = source->db_.With(ctx);
  Result<int64_t> version = UserVersion(q);
  if (!version) return fail(version.error());
  // Version 0 is refused here, unlike in Initialize, because a reader cannot create the tables.
  if (*version != 1) return fail(kErrUnsupportedSchema);
  // Must be set before the call to Current, which verifies the stored root against it.
  source->root_ = fs::Clean(workspace_root);
  // Opening succeeds only if the current revision verifies, so an initialised map with no revision
  // fails with kErrNotFound. The reference is dropped; callers ask for it again through Current.
  if (Result<WorkspaceMapReference> current = source->Current(ctx); !current) {
    return fail(current.error());
  }
  return source;
}

WorkspaceMapSource::~WorkspaceMapSource() { (void)Close(); }

Status WorkspaceMapSource::Close() {
  if (closed_) return {};
  closed_ = true;
  return db_.Close();
}

// Reads the pointer and its row in one statement, so a commit by the writer cannot fall between
// them. The row is verified again on each call.
Result<WorkspaceMapReference> WorkspaceMapSource::Current(const Context& ctx) {
  int64_t sequence = 0;
  std::string content_hash, revision_hash, snapshot;
  auto q = db_.With(ctx);
  Status read = q.QueryRow(
                     "SELECT r.sequence, r.content_hash, r.revision_hash, r.snapshot_json "
                     "FROM workspace_map_current c JOIN workspace_map_revision r "
                     "ON r.sequence = c.sequence WHERE c.singleton = 1")
                    .Scan(&sequence, &content_hash, &revision_hash, &snapshot);
  if (!read) {
    if (errors::Is(read.error(), sql::kErrNoRows)) return errors::Fail(kErrNotFound);
    return errors::Fail(read.error());
  }
  return VerifyRevision(sequence, content_hash, revision_hash, snapshot, root_);
}

// ---- the writer ----

Result<std::unique_ptr<WorkspaceMapCapture>> WorkspaceMapCapture::Open(
    const Context& ctx, std::string_view path, std::string_view workspace_root,
    CaptureOptions options) {
  if (!path.starts_with('/') || !workspace_root.starts_with('/')) {
    return errors::Fail(kErrInvalidRequest);
  }
  std::unique_ptr<WorkspaceMapCapture> capture(new WorkspaceMapCapture());
  sidestore::Spec spec;
  spec.profile = sidestore::Profile::kRollbackForeignKeysUntrusted;
  spec.busy_timeout_ms = kBusyTimeoutMS;
  spec.parent = sidestore::Parent::kCreateUnlinked;
  spec.leaf_after_parent = true;
  spec.init = Initialize;
  spec.ctx = ctx;
  // Turns the store's refusals into this module's errors; steps not listed keep their own cause.
  spec.refuse = [](sidestore::Step step, const Error& cause) -> Error {
    switch (step) {
      case sidestore::Step::kNotAbsolute:
        return kErrInvalidRequest;
      case sidestore::Step::kIndirection:
        return kErrParentIndirect;
      case sidestore::Step::kLeafUnsafe:
      case sidestore::Step::kLeafChanged:
        return kErrAuthorityIndirect;
      default:
        return cause;
    }
  };
  capture->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  capture->root_ = fs::Clean(workspace_root);
  capture->clock_ =
      options.clock ? std::move(options.clock) : [] { return platform::time::SystemClock().Now(); };
  // getenv returns null for an unset variable, and a string must not be built from null, hence the
  // fallbacks below. A value in options takes precedence over the environment.
  const char* env_path = std::getenv("PATH");
  const char* env_home = std::getenv("HOME");
  capture->git_ = GitRunner::Find(options.search_path.value_or(env_path ? env_path : ""),
                                  options.home.value_or(env_home ? env_home : ""));
  return capture;
}

WorkspaceMapCapture::~WorkspaceMapCapture() { (void)Close(); }

// The lock is held through the store's close, so a second caller waits for it to finish and then
// gets success.
Status WorkspaceMapCapture::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  return store_.Close();
}

}  // namespace darovidiz::sessionhost::workspacemap
