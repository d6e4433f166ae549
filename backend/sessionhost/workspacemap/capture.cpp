/*
 * Records the state of a workspace as a chain of hashed revisions in SQLite. Capture takes a
 * fingerprint (manifest hashes and git state), rechecks the evidence files behind the current
 * revision's facts, and hashes root, fingerprint and facts together. Content that is already
 * recorded is answered with its old revision; new content becomes the next revision, linked to the
 * current one by its revision hash. The current sequence is read before the write transaction and
 * compared again inside it, so a capture that lost a race ends in a conflict. Git is run through
 * GitRunner, which reports failures as empty text.
 */
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/workspacemap/internal.h"

namespace darovidiz::sessionhost::workspacemap {

namespace fs = platform::fs;
namespace sql = platform::sql;
namespace process = platform::process;
namespace sync = platform::sync;

namespace {

constexpr std::string_view kWhite = " \t\r\n\v\f";

// Text made up of whitespace alone gives an empty view, so blank git output and no output look the
// same to callers.
std::string_view Trim(std::string_view s) {
  const size_t start = s.find_first_not_of(kWhite);
  if (start == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kWhite);
  return s.substr(start, end - start + 1);
}

// The git options every query runs with: no optional lock (status leaves the index alone), no
// file-system monitor and no hooks, so that a repository's own configuration starts no program.
constexpr std::array<std::string_view, 5> kGitSafety = {
    "--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};

// The X_OK test also succeeds for a searchable folder, so the regular-file test is what rules out
// a folder called "git".
bool IsExecutableFile(const std::string& path) {
  Result<fs::FileInfo> info = fs::Stat(path);
  return info && info->IsRegular() && ::access(path.c_str(), X_OK) == 0;
}

Value Text(std::string_view s) { return Value(s); }

// Whether every element of evidence still holds: the file is safe to read, inside the root and
// still has its recorded hash.
bool EvidenceHolds(const std::string& root, const std::string& resolved_root,
                   const Value& path_value, std::string_view content_hash) {
  if (!path_value.IsString()) return false;
  const std::string_view rel = path_value.AsString();
  // The path is judged as text first, so a refused path causes no file access.
  if (!SafeWorkspaceRelative(rel) || SensitiveEvidencePath(rel)) return false;
  const std::string full = fs::Join(root, rel);
  Result<fs::FileInfo> info = fs::Lstat(full);
  // Lstat looks at the final name itself, so a symbolic link fails here even when its target lies
  // inside the root.
  if (!info || !info->IsRegular() || info->size > kMaxFileBytes) return false;
  // A parent folder may still be a link, so the resolved path is compared with the resolved root.
  // A result such as "../x" lies outside; a folder named "..x" does not match the prefix and stays
  // allowed.
  Result<std::string> resolved = fs::RealPath(full);
  if (!resolved) return false;
  Result<std::string> inside = fs::Rel(resolved_root, *resolved);
  if (!inside || *inside == ".." || inside->starts_with("../")) return false;
  Result<std::string> hash = BoundedFileHash(full);
  return hash && *hash == content_hash;
}

}  // namespace

// Accepts relative, slash-separated paths of 1 to 1024 bytes. The colon and backslash are refused
// anywhere, which also rules out drive letters and Windows separators.
bool SafeWorkspaceRelative(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos || path.starts_with('/')) {
    return false;
  }
  // Walks the segments: "a/b" checks "a", then "b", then returns true. "a//b" and "a/" each yield
  // an empty segment and are refused.
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg == ".git" || seg == ".vantorel" ||
        seg.ends_with('.') || seg.ends_with(' ')) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Matches without regard to case: "keys/server.KEY" and ".env.local" match, ".envrc" does not.
// Since .* also runs across slashes, a file below a folder named ".env.d" matches too.
bool SensitiveEvidencePath(std::string_view path) {
  static const RE2 re("(?i)(^|/)(\\.env(?:\\..*)?|.*\\.(?:pem|key|p12|pfx))$");
  return RE2::PartialMatch(path, re);
}

// Takes a full lowercase id of 40 (SHA-1) or 64 (SHA-256) hex digits. Anything else, including the
// empty text of a failed git run, becomes null.
Value SafeGitHash(std::string_view text) {
  static const RE2 re("[0-9a-f]{40}|[0-9a-f]{64}");
  const std::string_view t = Trim(text);
  if (RE2::FullMatch(t, re)) return Text(t);
  return Value(canonical::Null{});
}

// Hashes a regular file of at most kMaxFileBytes as lowercase-independent input bytes, reading
// through one descriptor from start to end. A final symbolic link is not followed when opening.
Result<std::string> BoundedFileHash(const std::string& path) {
  fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
  // The descriptor itself must be a regular file: what was examined before may have been
  // replaced since.
  Result<fs::FileInfo> before = file.Stat();
  if (!before || !before->IsRegular()) return errors::Fail(kErrManifestChanged);
  platform::crypto::SHA256Stream sha;
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  while (total <= kMaxFileBytes) {
    // Asks for at most one byte beyond the limit. With the limit reached exactly, the next read
    // asks for one byte and gets 0 at end of file; if it gets a byte, total passes the limit and
    // the check below fails.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(buf.size(), kMaxFileBytes + 1 - total));
    const ssize_t n = ::read(file.Fd(), buf.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was added to total, so the
      // read is simply repeated.
      if (errno == EINTR) continue;
      return errors::Fail(
          errors::WithErrno(std::string("read ") + path + ": " + std::strerror(errno), errno));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  // The size is taken again because the file may have grown while it was being read.
  Result<fs::FileInfo> after = file.Stat();
  if (!after || after->size > kMaxFileBytes || total > kMaxFileBytes) {
    return errors::Fail(kErrManifestChanged);
  }
  const auto digest = sha.Finish();
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Takes the first match in search order. Without one, executable stays empty and Read returns
// empty text, which the fingerprint records as no repository.
GitRunner GitRunner::Find(std::string_view search_path, std::string_view home) {
  GitRunner runner;
  size_t start = 0;
  while (start <= search_path.size()) {
    const size_t colon = search_path.find(':', start);
    const std::string_view dir = search_path.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Only absolute folders: a relative or empty entry would name the daemon's working folder.
    if (dir.starts_with('/')) {
      const std::string candidate = fs::Join(dir, "git");
      if (IsExecutableFile(candidate)) {
        runner.executable = candidate;
        break;
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // This list is the child's whole environment, so variables of the daemon such as GIT_DIR do not
  // reach git. PATH keeps the full search path, relative entries included.
  runner.env = {"PATH=" + std::string(search_path), "HOME=" + std::string(home), "LANG=C",
                "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"};
  return runner;
}

// Returns trimmed standard output, or empty text when git is absent, cannot start, times out,
// prints too much or exits with an error. Callers cannot tell these cases from a run that printed
// nothing.
std::string GitRunner::Read(const Context& ctx, const std::string& root,
                            const std::vector<std::string>& args) const {
  if (executable.empty()) return {};
  auto [run_ctx, cancel] = sync::WithTimeout(ctx, timeout);
  // Runs cancel on each of the return paths below, so the timeout context is released early as
  // well as at the end.
  struct Cancel {
    sync::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  process::SpawnOptions options;
  options.argv.push_back(executable);
  for (std::string_view a : kGitSafety) options.argv.emplace_back(a);
  // The caller's arguments come after the shared options, because git takes options such as -c
  // before the subcommand.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.dir = root;
  options.env = env;
  options.stderr_mode = process::StderrMode::kDrop;
  Result<std::unique_ptr<process::Child>> child = process::Spawn(run_ctx, std::move(options));
  if (!child) return {};
  std::string out;
  char buf[4096];
  while (true) {
    Result<size_t> n = (*child)->Stdout().Read(run_ctx, buf, sizeof buf);
    if (!n) {
      (void)(*child)->KillGroup();
      return {};
    }
    if (*n == 0) break;
    out.append(buf, *n);
    // Too much output discards the whole result, not just the excess: a shortened status or branch
    // name would look like a real answer.
    if (out.size() > kMaxGitOutput) {
      (void)(*child)->KillGroup();
      return {};
    }
  }
  Result<process::ExitStatus> status = (*child)->Wait(run_ctx);
  if (!status) {
    (void)(*child)->KillGroup();
    return {};
  }
  // Output counts only with a successful exit, so text printed before a failure is dropped.
  if (!status->Success()) return {};
  return std::string(Trim(out));
}

// Manifests are listed in kManifests order as [name, hash] pairs, and that order is part of the
// content hash. An unsafe manifest fails the capture, while a git problem merely leaves null
// fields.
Result<Value> CaptureWorkspaceFingerprint(const Context& ctx, const std::string& root,
                                          const GitRunner& git) {
  canonical::Array manifests;
  for (std::string_view name : kManifests) {
    const std::string path = fs::Join(root, name);
    Result<fs::FileInfo> info = fs::Lstat(path);
    if (!info) {
      // A missing manifest is normal and is left out of the list; other lookup errors end the
      // capture.
      if (fs::IsNotExist(info.error())) continue;
      return errors::Fail(info.error());
    }
    if (!info->IsRegular() || info->size > kMaxFileBytes) return errors::Fail(kErrManifestUnsafe);
    const std::string hash = DZ_TRY(BoundedFileHash(path));
    manifests.push_back(Value(canonical::Array{Text(name), Text(hash)}));
  }
  const Value null{canonical::Null{}};
  canonical::Object fp{{"manifests", Value(std::move(manifests))}};
  // The members are set to null instead of being left out, so the fingerprint has the same members
  // with and without a repository.
  if (git.Read(ctx, root, {"rev-parse", "--is-inside-work-tree"}) != "true") {
    fp.Set("is_git_repository", false);
    fp.Set("head", null);
    fp.Set("branch", null);
    fp.Set("dirty", null);
    fp.Set("tree", null);
    return Value(std::move(fp));
  }
  // In a repository without commits HEAD does not resolve, git fails, and both head and tree
  // become null.
  const Value head = SafeGitHash(git.Read(ctx, root, {"rev-parse", "HEAD"}));
  const Value tree = SafeGitHash(git.Read(ctx, root, {"rev-parse", "HEAD^{tree}"}));
  // On a detached HEAD this command exits with an error and prints nothing, which gives a null
  // branch.
  const std::string branch = git.Read(ctx, root, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  const std::string status =
      git.Read(ctx, root, {"status", "--porcelain=v1", "--untracked-files=normal"});
  // The explicit length 3 keeps the leading NUL in the search set; a plain C string would end
  // there and leave the set empty.
  const bool branch_ok = !branch.empty() && branch.size() <= kMaxBranchBytes &&
                         branch.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
  fp.Set("is_git_repository", true);
  fp.Set("head", head);
  fp.Set("tree", tree);
  fp.Set("branch", branch_ok ? Text(branch) : null);
  // Any status line means dirty. Empty output means clean if head is known; without a commit it
  // stays null, neither clean nor dirty.
  fp.Set("dirty", !status.empty() ? Value(true) : head.IsString() ? Value(false) : null);
  return Value(std::move(fp));
}

// Returns the facts in the same order and number, with "state" as the one member that may change.
// A malformed fact or evidence list fails the whole call instead of being dropped.
Result<canonical::Array> RefreshWorkspaceFacts(const std::string& root,
                                               canonical::ArrayView previous) {
  if (previous.size() > kMaxFacts) return errors::Fail(kErrFactsExceedLimit);
  Result<std::string> real_root = fs::RealPath(root);
  const std::string resolved_root = real_root ? fs::Clean(*real_root) : root;
  canonical::Array out;
  out.reserve(previous.size());
  for (const Value& fact : previous) {
    if (!fact.IsObject()) return errors::Fail(kErrFactInvalid);
    canonical::Object copy(fact.AsObject());
    // This pointer leads into copy, so copy is not modified until the evidence loop has ended.
    const Value* evidence = copy.Find("evidence");
    if (evidence == nullptr || !evidence->IsArray() || evidence->AsArray().size() > kMaxEvidence) {
      return errors::Fail(kErrEvidenceInvalid);
    }
    bool changed = false;
    for (const Value& item : evidence->AsArray()) {
      // Checked for every item, even after the fact has turned stale, so a malformed later item
      // still fails the capture.
      if (!item.IsObject()) return errors::Fail(kErrEvidenceInvalid);
      const canonical::ObjectView e = item.AsObject();
      const Value* hash = e.Find("content_hash");
      // An item without a recorded hash has nothing to compare with, so it cannot make the fact
      // stale.
      if (hash == nullptr || !hash->IsString() || hash->AsString().empty()) continue;
      const Value* path = e.Find("path");
      if (changed) continue;  // the fact is stale already: no further file is read
      if (path == nullptr || !EvidenceHolds(root, resolved_root, *path, hash->AsString())) {
        changed = true;
      }
    }
    if (changed) {
      const Value* state = copy.Find("state");
      // Other states, such as "guessed", stay as they are, and a fact without a state does not
      // gain one.
      if (state != nullptr && state->IsString() &&
          (state->AsString() == "confirmed" || state->AsString() == "inferred" ||
           state->AsString() == "agent-reported")) {
        copy.Set("state", "stale");
      }
    }
    out.push_back(Value(std::move(copy)));
  }
  return out;
}

Result<WorkspaceMapReference> WorkspaceMapCapture::Capture(const Context& ctx) {
  DZ_TRY(ctx.Err());
  const Value fingerprint = DZ_TRY(CaptureWorkspaceFingerprint(ctx, root_, git_));

  // The current revision, if any.
  int64_t previous = 0;
  std::optional<std::string> previous_revision_hash;
  canonical::Array previous_facts;
  {
    std::string revision_hash, snapshot;
    auto q = store_.db().With(ctx);
    Status read = q.QueryRow(
                       "SELECT r.sequence, r.revision_hash, r.snapshot_json "
                       "FROM workspace_map_current c JOIN workspace_map_revision r "
                       "ON r.sequence = c.sequence WHERE c.singleton = 1")
                      .Scan(&previous, &revision_hash, &snapshot);
    // No row is the normal case of a first capture; other errors end it.
    if (!read && !errors::Is(read.error(), sql::kErrNoRows)) return errors::Fail(read.error());
    if (read) {
      previous_revision_hash = revision_hash;
      // The recorded map is read through WorkspaceMapSource before its facts are carried forward.
      // If that fails, the capture fails too, so nothing is chained to a map that cannot be read.
      std::unique_ptr<WorkspaceMapSource> source =
          DZ_TRY(WorkspaceMapSource::Open(ctx, store_.path(), root_));
      Result<WorkspaceMapReference> again = source->Current(ctx);
      (void)source->Close();
      if (!again) return errors::Fail(again.error());
      Result<Value> prior = DecodeSnapshot(snapshot);
      if (!prior) return errors::Fail(kErrPriorPayloadInvalid);
      const Value* facts = prior->AsObject().Find("facts");
      if (facts != nullptr && facts->IsArray()) {
        previous_facts.assign(facts->AsArray().begin(), facts->AsArray().end());
      }
    }
  }

  const canonical::Array facts = DZ_TRY(RefreshWorkspaceFacts(root_, previous_facts));
  const Value facts_value(facts);
  const Value root_value(root_);
  const Value content = ContentObject(root_value, fingerprint, facts_value);
  // Called for its error alone: DigestJSON would turn a failure into an empty hash, which would
  // then be looked up and stored.
  DZ_TRY(PythonCanonicalJSON(content));
  const std::string content_hash = DigestJSON(content);

  // Content already recorded (the current revision, or an older one the workspace went back to)
  // is answered with that revision; nothing is written.
  {
    int64_t recorded = 0;
    auto q = store_.db().With(ctx);
    // Searches all revisions, not just the current one, and leaves the current pointer alone. With
    // revision 2 current and the content of revision 1 back, the answer is 1 and the next new
    // content becomes 3.
    Status found = q.QueryRow("SELECT sequence FROM workspace_map_revision WHERE content_hash = ?",
                              {sql::Param(content_hash)})
                       .Scan(&recorded);
    if (found) return WorkspaceMapReference{.revision = recorded, .content_hash = content_hash};
    if (!errors::Is(found.error(), sql::kErrNoRows)) return errors::Fail(found.error());
  }

  const int64_t sequence = previous + 1;
  const Value parent =
      previous_revision_hash ? Value(*previous_revision_hash) : Value(canonical::Null{});
  const Value created_at(PythonTimestamp(clock_()));
  // The revision hash covers time, parent, sequence and content hash, while the content hash
  // leaves out time and sequence. Unchanged content therefore hashes the same at a later time.
  const std::string revision_hash =
      DigestJSON(RevisionHashObject(created_at, parent, Value(sequence), content_hash));
  const Value snapshot_value(canonical::Object{
      {"content_hash", Value(content_hash)},
      {"facts", facts_value},
      {"fingerprint", fingerprint},
      {"revision", Value(canonical::Object{{"content_hash", Value(revision_hash)},
                                           {"created_at", created_at},
                                           {"parent_content_hash", parent},
                                           {"sequence", Value(sequence)},
                                           {"snapshot_content_hash", Value(content_hash)}})},
      {"workspace_root", root_value}});
  const std::string snapshot = DZ_TRY(PythonCanonicalJSON(snapshot_value));

  DZ_TRY(store_.InTx(ctx, [&](sql::Tx& tx) -> Status {
    int64_t now = 0;
    Status read =
        tx.QueryRow("SELECT sequence FROM workspace_map_current WHERE singleton=1").Scan(&now);
    if (!read && !errors::Is(read.error(), sql::kErrNoRows)) return errors::Fail(read.error());
    const bool present = static_cast<bool>(read);
    // Compares with what was read before the transaction. If two captures both read 0 and one
    // commits sequence 1, the other finds a row present and ends in a conflict. A pointer that
    // vanished or moved on is refused likewise.
    if ((previous == 0 && present) || (previous != 0 && (!present || now != previous))) {
      return errors::Fail(kErrConflict);
    }
    DZ_TRY(
        tx.Exec("INSERT INTO workspace_map_revision(sequence, content_hash, revision_hash, "
                "snapshot_json) VALUES (?, ?, ?, ?)",
                {sql::Param(sequence), sql::Param(content_hash), sql::Param(revision_hash),
                 sql::Param(snapshot)}));
    // The fixed singleton key keeps one pointer row: the first capture inserts it and later ones
    // update it. It shares the transaction with the revision row, so the two change together.
    DZ_TRY(
        tx.Exec("INSERT INTO workspace_map_current(singleton, sequence) VALUES (1, ?) "
                "ON CONFLICT(singleton) DO UPDATE SET sequence = excluded.sequence",
                {sql::Param(sequence)}));
    return {};
  }));
  return WorkspaceMapReference{.revision = sequence, .content_hash = content_hash};
}

}  // namespace darovidiz::sessionhost::workspacemap
