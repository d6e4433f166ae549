/*
 * Reports on, and edits, one MCP server's registration in the configuration files of other hosts.
 * A request takes the lock, opens an Operation and picks its host row; FindTarget then reads the
 * file and Judge turns the bytes into a Connection with a keyed revision. A mutation must next
 * pass Admit, which compares the client's revision with the one just computed. Upsert or Remove
 * starts from those same bytes, and After builds the answer. The directory cache walks_ is shared
 * by the steps of one operation and ends with it. Refusals with an HTTP meaning travel as a
 * LifecycleError inside an ordinary Error.
 */
#include "companion/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "companion/host_files.h"
#include "companion/internal.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::companion {

namespace fs = platform::fs;
namespace crypto = platform::crypto;

namespace {

constexpr std::string_view kNoteManual =
    "Use the host's manual MCP settings; automatic mutation is unavailable.";
// Shown when no single file could be settled on: a refused path walk, or two files present.
// kNoteUnreadable is for a settled file whose bytes could not be read.
constexpr std::string_view kNoteTarget = "The host configuration target is not safe to manage.";
constexpr std::string_view kNoteUnreadable = "The host configuration could not be read safely.";
constexpr std::string_view kNoteAbsent = "Vantorel is not configured in this host.";
constexpr std::string_view kNoteManaged =
    "Vantorel registration is managed locally. Runtime status is checked separately.";
constexpr std::string_view kNoteLegacy =
    "A previous Vantorel registration can be safely disconnected. It is not eligible for "
    "startup; unrelated Grok settings are retained.";
constexpr std::string_view kNoteForeign =
    "Ownership of the existing registration could not be verified; it was not changed.";

Error UnknownHost() {
  return Life("unknown_host", 404, "The requested local host is not allow-listed.");
}
Error NoNativeEnable() {
  return Life("management_unavailable", 409, "This host has no verified native enable operation.");
}

// Independent of the locale, and defined for bytes above 0x7F, where std::isspace on a negative
// char is not.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
// stop before it. An empty string passes, 1024 bytes pass and 1025 do not.
bool LineSafe(std::string_view s) {
  return s.size() <= 1024 &&
         s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The platform's search of the PATH directories.
Result<std::string> SearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  // A name containing a slash is a path rather than a name to look up, so it goes straight to
  // ENOENT, as do an empty name and an unset PATH.
  if (path != nullptr && !name.empty() && name.find('/') == std::string_view::npos) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // An empty element means the current directory: "/a::/b" is tried as "/a", "." and "/b".
      if (dir.empty()) dir = ".";
      std::string candidate = fs::Join(dir, name);
      struct stat st;
      // The regular-file test is needed because X_OK also holds for a searchable directory. stat
      // follows links, so a linked executable is found here, though Detect does not count it
      // afterwards.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  return errors::Fail(fs::SysError("lookpath", name, ENOENT));
}

}  // namespace

// The detail is needed twice, as the error's text and inside the LifecycleError, so it is copied
// before being moved.
Error Life(std::string code, int status, std::string detail) {
  std::string text = detail;
  return Error::WithDetail(std::move(text), std::make_shared<LifecycleError>(
                                                std::move(code), std::move(detail), status));
}

const LifecycleError* AsLifecycleError(const Error& err) { return errors::As<LifecycleError>(err); }

// The function-local static is built once, on first use, and its rows never move, which lets
// FindHost hand out plain pointers. Row order is the order in which Connections reports.
const std::vector<HostRow>& HostTable() {
  using F = HostRow::Form;
#if defined(__APPLE__)
  constexpr std::string_view kDesktop =
      "Library/Application Support/Claude/claude_desktop_config.json";
#elif defined(_WIN32)
  constexpr std::string_view kDesktop = "AppData/Roaming/Claude/claude_desktop_config.json";
#else
  constexpr std::string_view kDesktop = ".config/Claude/claude_desktop_config.json";
#endif
  // The last two columns are manual and toggle. The first path of a row is also the place where a
  // new file is created when none of its paths exists, so path order matters.
  static const std::vector<HostRow> table = {
      {"codex", "Codex", "codex", {".codex/config.toml"}, F::kTOML, false, false},
      {"claude_desktop", "Claude Desktop", "", {kDesktop}, F::kJSONTop, false, false},
      {"claude_code", "Claude Code", "claude", {".claude.json"}, F::kJSONTop, false, false},
      {"opencode",
       "OpenCode",
       "opencode",
       {".config/opencode/opencode.json", "@cwd/opencode.json"},
       F::kJSONOpenCode,
       false,
       true},
      {"openclaw",
       "OpenClaw",
       "openclaw",
       {".openclaw/openclaw.json", ".config/openclaw/openclaw.json"},
       F::kNone,
       true,
       false},
      {"grok_build", "Grok Build", "grok", {".grok/config.toml"}, F::kTOML, false, true},
  };
  return table;
}

// The match is exact and case-sensitive, so "Codex" finds nothing; callers must handle nullptr.
const HostRow* FindHost(std::string_view id) {
  for (const HostRow& row : HostTable()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

bool Safe(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return false;
  // front() and back() are undefined on an empty view, hence the emptiness test first; with min 0
  // an empty text passes.
  if (!text.empty() && (IsSpace(text.front()) || IsSpace(text.back()))) return false;
  return text.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

// Fills in just the roots left empty. The results are not checked for being absolute here;
// NewFileManager does that.
Status ResolveRoots(Options& options) {
  if (options.home.empty()) {
    auto home = fs::UserHomeDir();
    if (!home || home->empty()) return errors::Fail("companion: user home is unavailable");
    options.home = *home;
  }
  if (options.working_directory.empty()) {
    char buf[4096];
    // A directory too long for the buffer makes getcwd fail, so the manager is refused instead of
    // being bound to a cut-off path.
    if (::getcwd(buf, sizeof buf) == nullptr)
      return errors::Fail("companion: working directory is unavailable");
    options.working_directory = buf;
  }
  return {};
}

// The identity is checked before the roots are resolved, so a bad workspace or agent gives the
// same error whatever the environment holds.
Result<std::unique_ptr<FileManager>> NewFileLifecycleManager(Options options) {
  if (!Safe(options.workspace, 1, 255) || !Safe(options.agent, 1, 160))
    return errors::Fail("companion: fixed identity is required");
  DZ_TRY(ResolveRoots(options));
  // The PATH search is the default on this route alone; NewFileManager given no lookup uses one
  // that finds nothing.
  LookPath look = options.look_path ? options.look_path : LookPath(SearchPath);
  return NewFileManager(std::move(options.workspace), std::move(options.agent),
                        fs::Clean(options.home), fs::Clean(options.working_directory),
                        std::move(look), std::move(options.launch),
                        std::move(options.revision_key));
}

// Checks the binding and the launch before anything is built, so a FileManager that exists has
// absolute roots, an absolute command and a key of at least 32 bytes.
Result<std::unique_ptr<FileManager>> NewFileManager(std::string workspace, std::string agent,
                                                    std::string home, std::string cwd,
                                                    LookPath look_path, Launch launch,
                                                    std::optional<std::string> revision_key) {
  if (!Safe(workspace, 1, 255) || !Safe(agent, 1, 160) || !home.starts_with('/') ||
      !cwd.starts_with('/'))
    return errors::Fail("companion: invalid file manager binding");
  if (!launch.command.starts_with('/'))
    return errors::Fail("companion: an explicit absolute Vantorel MCP executable is required");
  // Absent arguments are refused, while an empty list is a valid choice and passes.
  if (!launch.args) return errors::Fail("companion: explicit Vantorel MCP arguments are required");
  if (!LineSafe(launch.command)) return errors::Fail("companion: invalid MCP launch command");
  for (const std::string& a : *launch.args) {
    if (!LineSafe(a)) return errors::Fail("companion: invalid MCP launch arguments");
  }
  std::string key;
  // Without a given key a random one is drawn, so revisions issued by an earlier manager no longer
  // match and clients must refresh. A key that is given but short is refused, not replaced.
  if (!revision_key) {
    key = DZ_TRY(crypto::RandomBytes(32));
  } else if (revision_key->size() < 32) {
    return errors::Fail("companion: revision key is too short");
  } else {
    key = *revision_key;
  }
  // The constructor is private and this function is a friend; std::make_unique could not reach it.
  std::unique_ptr<FileManager> m(new FileManager());
  m->workspace_ = std::move(workspace);
  m->agent_ = std::move(agent);
  m->home_ = fs::Clean(home);
  m->cwd_ = fs::Clean(cwd);
  m->launch_ = std::move(launch);
  m->revision_key_ = std::move(key);
  m->look_path_ = look_path ? std::move(look_path) : LookPath([](std::string_view name) {
    return Result<std::string>(errors::Fail(fs::SysError("lookpath", name, ENOENT)));
  });
  return m;
}

// Must be created after mu_ is taken, since walks_ is guarded by it. Declared after the
// lock_guard, it is destroyed first, so the cache is gone before the lock is released. Operations
// must not nest: the inner one would clear the outer one's cache.
FileManager::Operation::Operation(const FileManager* m) : m_(m) { m_->walks_.emplace(); }
FileManager::Operation::~Operation() { m_->walks_.reset(); }

// "@cwd/" is five bytes, so "@cwd/opencode.json" with cwd_ "/w" becomes "/w/opencode.json"; other
// paths hang off the home directory.
std::string FileManager::Expand(std::string_view table_path) const {
  if (table_path.starts_with("@cwd/")) return fs::Join(cwd_, table_path.substr(5));
  return fs::Join(home_, table_path);
}

// Gives at most one "path" and one "config", in that order. A failed lookup or Lstat counts as not
// detected and is not reported as an error.
std::vector<std::string> FileManager::Detect(const HostRow& row, const Target& target) const {
  std::vector<std::string> out;
  if (!row.executable.empty()) {
    auto found = look_path_(row.executable);
    if (found) {
      // Lstat does not follow links, so an executable reached through a link in its last component
      // is not counted.
      auto info = fs::Lstat(*found);
      if (info && info->IsRegular()) out.push_back("path");
    }
  }
  for (size_t i = 0; i < row.paths.size(); ++i) {
    // A path the target's walk went down whole: no link on the way, so its answer is the one
    // a look through the path gives. Any other path (a refused walk, a manual host) is looked at.
    bool regular;
    if (i < target.regular.size() && target.regular[i]) {
      regular = *target.regular[i];
    } else {
      auto info = fs::Lstat(Expand(row.paths[i]));
      regular = info && info->IsRegular();
    }
    if (regular) {
      out.push_back("config");
      break;
    }
  }
  return out;
}

// Settles which file stands for the host and reads it in the same walk. Two present files give
// "conflict" with no error set, so callers have to test both error and status.
FileManager::Target FileManager::FindTarget(const HostRow& row) const {
  Target target;
  if (row.manual) {
    target.status = "manual";
    return target;
  }
  std::vector<std::pair<std::string, ConfigProbe>> present;
  for (std::string_view p : row.paths) {
    std::string path = Expand(p);
    auto probe = ProbeConfig(path, Walks());
    if (!probe) {
      // The walk stops here, leaving target.regular shorter than row.paths; Detect looks at the
      // remaining paths itself.
      target.status = "unreadable";
      target.error = probe.error();
      return target;
    }
    // Pushed in path order and for absent files too, so regular[i] belongs to row.paths[i].
    target.regular.push_back(probe->occupant == Occupant::kRegular);
    if (probe->occupant == Occupant::kRegular)
      present.emplace_back(std::move(path), std::move(*probe));
  }
  if (present.size() > 1) {
    target.status = "conflict";
  } else if (present.size() == 1) {
    target.status = "ok";
    target.path = std::move(present.front().first);
    target.bytes = std::move(present.front().second.bytes);
    target.stamp = present.front().second.stamp;
  } else {
    // With no file present, bytes keeps its default empty string, so a missing file is judged and
    // edited as empty text.
    target.status = "ok";
    target.path = Expand(row.paths.front());
  }
  return target;
}

std::string FileManager::Revision(std::string_view host_id, std::string_view bytes) const {
  std::string head(host_id);
  // The NUL keeps the id and the bytes apart: "ab" with "c" and "a" with "bc" would otherwise hash
  // alike. The 32-byte MAC becomes 64 hex digits, the length Admit demands.
  head.push_back('\0');
  auto mac = crypto::HMACSHA256(revision_key_, head, bytes);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

Connection FileManager::Inspect(const HostRow& row, Target* seen) const {
  Target target = FindTarget(row);
  Connection c = Judge(row, target);
  if (seen != nullptr) {
    // Kept only when bytes were read; in the other views c.revision covers empty bytes and says
    // nothing about the file.
    if (target.status == "ok" && target.bytes) target.revision = c.revision;
    *seen = std::move(target);
  }
  return c;
}

Connection FileManager::After(const HostRow& row, Target target, bool wrote) const {
  if (!wrote) return Inspect(row);
  // The file holds what was written; the row's other paths stand as the admission saw them.
  for (size_t i = 0; i < row.paths.size() && i < target.regular.size(); ++i) {
    // A file the mutation created was absent at admission; marking it regular makes Detect report
    // "config" without another look.
    if (Expand(row.paths[i]) == target.path) target.regular[i] = true;
  }
  return Judge(row, target);
}

// Works from what the target holds, apart from Detect's lookups, so a view and the edit that
// follows it rest on the same bytes.
Connection FileManager::Judge(const HostRow& row, const Target& target) const {
  Connection c;
  c.host_id = std::string(row.id);
  c.display_name = std::string(row.display_name);
  c.detected = Detect(row, target);
  c.presence = c.detected.empty() ? "not_observed" : "observed";
  c.toggle = "unavailable";
  // Gives a view without bytes a well-formed revision, so a request made from it passes Admit and
  // reaches the more telling refusal behind it, such as the manual host's.
  auto empty = [&] { c.revision = Revision(row.id, ""); };
  if (row.manual) {
    c.registration = "manual";
    c.note = std::string(kNoteManual);
    empty();
    return c;
  }
  if (target.status != "ok") {
    c.registration = "unreadable";
    c.note = std::string(kNoteTarget);
    c.can_connect = true;
    empty();
    return c;
  }
  const Result<std::string>& bytes = target.bytes;
  if (!bytes) {
    c.registration = "unreadable";
    c.note = std::string(kNoteUnreadable);
    empty();
    return c;
  }
  c.revision = target.revision ? *target.revision : Revision(row.id, *bytes);
  const Presence e = Entry(*bytes, row);
  if (!e.present) {
    c.registration = "absent";
    c.note = std::string(kNoteAbsent);
    c.can_connect = true;
    return c;
  }
  if (e.owned) {
    // An owned entry counts as enabled unless it matches the disabled form. An altered one
    // therefore shows "enabled" here and may still be refused by StartupEligible, which wants an
    // exact match.
    bool disabled = false;
    if (row.id == "grok_build") {
      // The normalised Grok layout carries its own enabled value; the exact block is compared only
      // when that layout is not recognised.
      if (auto range = NormalizedGrokRange(*bytes)) {
        disabled = !range->enabled;
      } else {
        disabled = ExactTOML(*bytes, false);
      }
    } else if (row.id == "codex") {
      disabled = ExactTOML(*bytes, false);
    } else if (row.id == "opencode") {
      disabled = ExactJSON(*bytes, false, row);
    }
    c.registration = disabled ? "disabled" : "enabled";
    c.note = std::string(kNoteManaged);
    c.can_connect = true;
    c.can_disconnect = true;
    if (row.toggle) {
      c.can_toggle = true;
      c.toggle = "native";
    }
    return c;
  }
  c.registration = "conflict";
  // A recognised legacy entry may be removed but not connected over, so can_connect stays false.
  if (row.id == "grok_build" && LegacyGrokRange(*bytes)) {
    c.can_disconnect = true;
    c.note = std::string(kNoteLegacy);
  } else {
    c.note = std::string(kNoteForeign);
  }
  return c;
}

// The order decides which refusal a client sees: identity, then the form of the metadata, then the
// revision. A foreign workspace with a malformed revision gets the identity error.
Status FileManager::Admit(const Mutation& m, const Connection& view) const {
  if (m.workspace_id != workspace_ || m.agent_id != agent_)
    return errors::Fail(Life("companion_identity_mismatch", 409,
                             "This request belongs to a different local companion identity."));
  // Requires 64 lower-case hex digits, as Revision writes them; the same value in upper case is
  // refused.
  bool revision_ok = m.revision.size() == 64;
  for (char c : m.revision)
    revision_ok = revision_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!Safe(m.idempotency_key, 8, 128) || !revision_ok)
    return errors::Fail(
        Life("invalid_revision", 400, "The companion request metadata is invalid."));
  if (!crypto::ConstantTimeEqual(m.revision, view.revision))
    return errors::Fail(
        Life("revision_conflict", 409, "Host configuration changed; refresh before retrying."));
  return {};
}

Result<std::vector<Connection>> FileManager::Connections(const sync::Context&) {
  std::lock_guard lock(mu_);
  // One Operation covers the whole listing, so the hosts share the opened directories. Trouble
  // with one host goes into its Connection and does not fail the list.
  Operation op(this);
  std::vector<Connection> out;
  for (const HostRow& row : HostTable()) out.push_back(Inspect(row));
  return out;
}

// Stricter than the "enabled" view, and answers false, not an error, for unknown hosts and
// unreadable files. A finished context is the one case that fails.
Result<bool> FileManager::StartupEligible(const sync::Context& ctx, std::string_view host_id) {
  if (ctx.Done()) return errors::Fail(ctx.Err().error());
  std::lock_guard lock(mu_);
  Operation op(this);
  const HostRow* row = FindHost(host_id);
  if (row == nullptr || row->manual ||
      (row->id != "codex" && row->id != "claude_code" && row->id != "grok_build"))
    return false;
  Target target = FindTarget(*row);
  if (target.status != "ok") return false;
  const Result<std::string>& bytes = target.bytes;
  if (!bytes) return false;
  if (row->id == "grok_build") {
    // A recognised normalised layout settles the answer either way; the exact comparison is not
    // tried after it.
    if (auto range = NormalizedGrokRange(*bytes)) return range->enabled;
  }
  if (row->id == "claude_code") return ExactJSON(*bytes, true, *row);
  return ExactTOML(*bytes, true);
}

Status FileManager::ValidateMutation(const sync::Context& ctx, const Mutation& m,
                                     std::string_view operation) {
  if (ctx.Done()) return errors::Fail(ctx.Err().error());
  std::lock_guard lock(mu_);
  Operation op(this);
  const HostRow* row = FindHost(m.host_id);
  if (row == nullptr) return errors::Fail(UnknownHost());
  const Connection view = Inspect(*row);
  DZ_TRY(Admit(m, view));
  if (operation == "enable") {
    // Tests that enabled was given, not its value: a request to disable is validated as "enable"
    // too.
    if (!m.enabled || !row->toggle) return errors::Fail(NoNativeEnable());
  } else if (operation != "disconnect") {
    return errors::Fail(
        Life("management_unavailable", 409, "The requested lifecycle operation is unavailable."));
  }
  // Disconnecting a legacy entry is the one edit let through on a conflict.
  if ((view.registration == "conflict" || view.registration == "unreadable") &&
      !(operation == "disconnect" && view.can_disconnect))
    return errors::Fail(NotSafeToManage());
  Target target = FindTarget(*row);
  if (target.error) return errors::Fail(*target.error);
  // Also stops a disconnect of a manual host, whose registration "manual" passes the check above.
  if (target.status != "ok") return errors::Fail(NotSafeToManage());
  return {};
}

Result<Connection> FileManager::Connect(const sync::Context&, const Mutation& m) {
  std::lock_guard lock(mu_);
  Operation op(this);
  const HostRow* row = FindHost(m.host_id);
  if (row == nullptr) return errors::Fail(UnknownHost());
  Target target;
  // The target is filled by the look that produced the revision, so the edit starts from the very
  // bytes the client's revision was compared with.
  DZ_TRY(Admit(m, Inspect(*row, &target)));
  // Tested before the status, which is "manual" for such a host and would give the less helpful
  // general refusal.
  if (row->manual)
    return errors::Fail(
        Life("management_unavailable", 409, "This host requires manual MCP configuration."));
  if (target.error) return errors::Fail(*target.error);
  if (target.status != "ok") return errors::Fail(NotSafeToManage());
  Admitted();
  bool wrote = false;
  DZ_TRY(Upsert(target, true, *row, &wrote));
  return After(*row, std::move(target), wrote);
}

Result<Connection> FileManager::SetEnabled(const sync::Context&, const Mutation& m) {
  std::lock_guard lock(mu_);
  Operation op(this);
  const HostRow* row = FindHost(m.host_id);
  if (row == nullptr) return errors::Fail(UnknownHost());
  Target target;
  DZ_TRY(Admit(m, Inspect(*row, &target)));
  // Guards the dereference of m.enabled below.
  if (!m.enabled || !row->toggle) return errors::Fail(NoNativeEnable());
  if (target.error) return errors::Fail(*target.error);
  if (target.status != "ok") return errors::Fail(NotSafeToManage());
  Admitted();
  bool wrote = false;
  // The same edit as Connect's, with the requested flag, so an entry that is missing is added.
  DZ_TRY(Upsert(target, *m.enabled, *row, &wrote));
  return After(*row, std::move(target), wrote);
}

Result<Connection> FileManager::Disconnect(const sync::Context&, const Mutation& m) {
  std::lock_guard lock(mu_);
  Operation op(this);
  const HostRow* row = FindHost(m.host_id);
  if (row == nullptr) return errors::Fail(UnknownHost());
  Target target;
  DZ_TRY(Admit(m, Inspect(*row, &target)));
  if (target.error) return errors::Fail(*target.error);
  // A manual host ends here, as its status is never "ok".
  if (target.status != "ok") return errors::Fail(NotSafeToManage());
  Admitted();
  bool wrote = false;
  DZ_TRY(Remove(target, *row, &wrote));
  // If there was nothing to remove, wrote stays false and After reads the file again.
  return After(*row, std::move(target), wrote);
}

}  // namespace darovidiz::companion
