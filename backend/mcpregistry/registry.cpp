/*
 * Checks, stores and resolves the list of MCP servers. Open decodes the file leniently and
 * validates it; Replace accepts a new list only under the current revision, and changes the state
 * in memory after the new file is in place. Resolve works on a copy of that state, filters the
 * records and turns each remaining one into a launch descriptor, with its references looked up at
 * that moment. State, key and secrets share the lock mu_, which is not recursive: Snapshot,
 * Replace and LookupReference take it themselves and must not be called while it is held.
 */
#include "mcpregistry/registry.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "acp/artifacts/record_json.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "mcpregistry/json_form.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpregistry {
namespace {

namespace fs = platform::fs;
std::string ToLowerAscii(std::string_view s) { return platform::text::AsciiLower(s); }
std::string ToUpperAscii(std::string_view s) { return platform::text::AsciiUpper(s); }

// Names are upper-cased before they are compared with this prefix, so it must stay in upper case
// itself; "Vantorel_x" is caught too.
constexpr std::string_view kReservedPrefix = "VANTOREL_";
constexpr std::string_view kSecretPrefix = "secret:";

// Plain range checks keep the answer independent of the locale, and bytes outside ASCII are
// refused whether char is signed or not.
bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidHarness(std::string_view h) {
  return h == "codex" || h == "claude_code" || h == "grok_build";
}

// A NUL would end the text early wherever it is passed on as a C string, such as a program
// argument or an environment entry.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void WriteServer(JSONForm& w, const Server& s) {
  w.BeginObject();
  AppendServerLaunch(w, s);
  w.Key("harness").String(s.harness);
  w.Key("scope").String(s.scope);
  w.Key("scopeId").String(s.scope_id);
  w.EndObject();
}

std::string Encode(const Snapshot& snapshot, bool indent) {
  JSONForm w(indent);
  w.BeginObject();
  w.Key("revision").Uint(snapshot.revision);
  w.Key("servers").BeginArray();
  for (const Server& s : snapshot.servers) WriteServer(w, s);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// The field readers keep references to s, so they are good only while s lives.
Status ReadServer(const canonical::Value& v, Server& s, bool strict) {
  using acp::JSONField;
  std::vector<JSONField> fields{
      acp::TextField("id", s.id),
      acp::TextField("name", s.name),
      acp::TextField("command", s.command),
      {"args",
       [&s](const canonical::Value& v) -> Status {
         // Read into a local list first: s.args gets a value only when the member is present and
         // valid. A missing or null member leaves it absent, so the difference from an empty list
         // survives loading and saving.
         std::vector<std::string> out;
         DZ_TRY(acp::TextListField("args", out).read(v));
         s.args = std::move(out);
         return {};
       }},
      {"envRefs",
       [&s](const canonical::Value& v) -> Status {
         std::map<std::string, std::string> out;
         DZ_TRY(acp::TextMapField("envRefs", out).read(v));
         s.env_refs = std::move(out);
         return {};
       }},
      acp::BoolField("enabled", s.enabled),
      acp::TextField("harness", s.harness),
      acp::TextField("scope", s.scope),
      acp::TextField("scopeId", s.scope_id),
  };
  return acp::ReadJSONRecord(v, fields, strict);
}

}  // namespace

bool ValidIdentifier(std::string_view t) {
  // The test for empty text has to come first, as t[0] and begin() + 1 need at least one
  // character.
  if (t.empty() || t.size() > 48 || !Alnum(t[0])) return false;
  return std::all_of(t.begin() + 1, t.end(),
                     [](char c) { return Alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool ValidEnvName(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!head(t[0])) return false;
  return std::all_of(t.begin() + 1, t.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// The two forms cannot be confused, because a colon is not allowed in a variable name. "secret:"
// alone leaves an empty identifier and is refused; "Secret:api" misses the case-sensitive prefix
// and then fails as a variable name.
bool ValidReference(std::string_view r) {
  if (r.starts_with(kSecretPrefix)) return ValidIdentifier(r.substr(kSecretPrefix.size()));
  return ValidEnvName(r) && !ToUpperAscii(r).starts_with(kReservedPrefix);
}

bool ValidSecret(std::string_view name, std::string_view value) {
  return ValidIdentifier(name) && !value.empty() && value.size() <= kMaxSecretBytes &&
         !HasNul(value);
}

// Records are checked in list order and the first broken rule is returned, so the order of the
// checks decides the message: a record with both a bad harness and a bad command reports the
// harness.
Status Validate(const std::vector<Server>& servers) {
  if (servers.size() > kMaxServers) return errors::Fail(kErrTooManyServers);
  std::set<std::string> ids;
  for (const Server& s : servers) {
    // Only ids have to be unique, compared in lower case, so "Files" after "files" is refused.
    // Names may repeat.
    if (!ValidIdentifier(s.id) || ids.contains(ToLowerAscii(s.id)) || !ValidIdentifier(s.name) ||
        ToLowerAscii(s.name).starts_with("vantorel")) {
      return errors::Fail(kErrInvalidName);
    }
    ids.insert(ToLowerAscii(s.id));
    if (!ValidHarness(s.harness)) return errors::Fail(kErrUnsupportedHarness);
    if ((s.scope != "session" && s.scope != "project") || s.scope_id.empty() ||
        s.scope_id.size() > kMaxScopeIDBytes) {
      return errors::Fail(kErrScope);
    }
    const size_t nargs = s.args ? s.args->size() : 0;
    const size_t nrefs = s.env_refs ? s.env_refs->size() : 0;
    // The command must be an absolute path, so it is never searched for in PATH. Too many
    // arguments or references are reported under this same error.
    if (s.command.empty() || s.command[0] != '/' || HasNul(s.command) || nargs > kMaxArgs ||
        nrefs > kMaxEnvRefs) {
      return errors::Fail(kErrInvalidCommand);
    }
    if (s.args) {
      for (const std::string& a : *s.args) {
        if (a.empty() || a.size() > kMaxArgBytes || HasNul(a)) {
          return errors::Fail(kErrInvalidArgument);
        }
      }
    }
    if (s.env_refs) {
      // The map's keys are case-sensitive and may hold both "Token" and "TOKEN". The lower-cased
      // set refuses the pair, which would be one variable on a system that ignores case in names.
      std::set<std::string> names;
      for (const auto& [name, ref] : *s.env_refs) {
        if (!ValidEnvName(name) || !ValidReference(ref) ||
            !names.insert(ToLowerAscii(name)).second ||
            ToUpperAscii(name).starts_with(kReservedPrefix) ||
            ToUpperAscii(ref).starts_with(kReservedPrefix)) {
          return errors::Fail(kErrInvalidEnvRef);
        }
      }
    }
  }
  return {};
}

bool ManagedComputerDescriptor(std::string_view id, std::string_view command,
                               const std::vector<std::string>& args) {
  const std::string lid = ToLowerAscii(id);
  if (lid == "computer-windows" || lid == "computer-open-use" || lid == "computer-cua-driver" ||
      lid == "computer-playwright") {
    return true;
  }
  // Splits the path into segments after dropping outer quotes, lower-casing it and turning
  // backslashes into slashes. "C:\Tools\Open-Computer-Use-1.0.0-x\run.exe" gives "c:", "tools",
  // "open-computer-use-1.0.0-x" and matches at the third. The versioned prefix counts in any
  // segment, the plain file names only in the last one.
  auto managed_path = [](std::string_view p) {
    while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
    std::string path = ToLowerAscii(p);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string last;
    size_t start = 0;
    while (true) {
      const size_t slash = path.find('/', start);
      last = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (last.starts_with("open-computer-use-1.0.0-")) return true;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return last == "computer-mcp-relay.cjs" || last == "open-computer-use" ||
           last == "open-computer-use.exe";
  };
  if (managed_path(command)) return true;
  // The arguments are checked as well, because the command may be just an interpreter with the
  // managed script as its argument.
  return std::any_of(args.begin(), args.end(), managed_path);
}

Result<std::string> EncodeFile(const Snapshot& snapshot) { return Encode(snapshot, true); }
Result<std::string> EncodeCompact(const Snapshot& snapshot) { return Encode(snapshot, false); }

Result<Snapshot> DecodeSnapshot(std::string_view text, bool strict) {
  // What the page sends has each member once, as every body the gateway reads; the file the
  // registry wrote itself is read as it is.
  canonical::Value v = DZ_TRY(acp::DecodeOneJSON(text, /*refuse_duplicates=*/strict));
  Snapshot out;
  bool listed = false;
  bool revised = false;
  std::vector<acp::JSONField> fields{
      {"revision",
       [&out, &revised](const canonical::Value& v) -> Status {
         if (!v.IsInt() || v.AsInt().Sign() < 0) return errors::Fail("invalid revision");
         // The integer can be larger than 64 bits, so it is converted through its decimal text.
         // The largest uint64_t, 18446744073709551615, has 20 digits: longer text is refused here,
         // and a 20-digit number above that value makes strtoull set errno.
         const std::string digits = v.AsInt().String();
         if (digits.size() > 20) return errors::Fail("invalid revision");
         // strtoull sets errno on overflow but does not clear it on success, so an old value would
         // look like a failure.
         errno = 0;
         char* end = nullptr;
         const unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
         if (errno != 0) return errors::Fail("invalid revision");
         out.revision = n;
         revised = true;
         return {};
       }},
      // The record reader skips a null member, so a null list leaves `listed` unset.
      {"servers",
       [&out, &listed, strict](const canonical::Value& v) -> Status {
         if (!v.IsArray()) return errors::Fail("invalid servers");
         std::vector<Server> list;
         for (const canonical::Value& item : v.AsArray()) {
           Server s;
           // A null entry is kept as a default record and not dropped. Its empty id then makes
           // Validate refuse the list.
           if (!item.IsNull()) DZ_TRY(ReadServer(item, s, strict));
           list.push_back(std::move(s));
         }
         out.servers = std::move(list);
         listed = true;
         return {};
       }},
  };
  DZ_TRY(acp::ReadJSONRecord(v, fields, strict));
  if (strict && !listed) return errors::Fail("invalid servers");
  // A save names the revision it was read at: without one it would pass for revision 0.
  if (strict && !revised) return errors::Fail("invalid revision");
  return out;
}

// Members and list entries are written in a fixed order, as any change to the text changes the
// digest. Environment values appear here already resolved, secrets included, so the text must stay
// out of logs.
std::string DescriptorDigestText(const acp::MCPServerStdio& d) {
  JSONForm w(false);
  w.BeginObject();
  w.Key("name").String(d.name);
  w.Key("command").String(d.command);
  w.Key("args").BeginArray();
  for (const std::string& a : d.args) w.String(a);
  w.EndArray();
  w.Key("env").BeginArray();
  for (const acp::MCPEnvironmentVariable& e : d.env) {
    w.BeginObject();
    w.Key("name").String(e.name);
    w.Key("value").String(e.value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             std::string_view pattern) {
  // The temporary file has to be in the target's own directory, because a rename replaces a file
  // in one step only within one file system.
  fs::File file = DZ_TRY(fs::CreateTemp(fs::Dir(path), pattern));
  struct RemoveTemporary {
    std::string path;
    bool armed = true;
    // Each DZ_TRY below can return early; the destructor then removes the temporary file. It
    // ignores its own failure, so the first error is the one returned.
    ~RemoveTemporary() {
      if (armed) (void)fs::Remove(path);
    }
  } guard{file.Path()};
  // The mode is set before anything is written, so the content is never in a file with wider
  // access.
  DZ_TRY(file.Chmod(0600));
  DZ_TRY(file.WriteAll(bytes));
  // Flushed before the rename: otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  DZ_TRY(file.Sync());
  DZ_TRY(file.Close());
  DZ_TRY(fs::Rename(guard.path, path));
  // After the rename the temporary name is no longer ours to remove.
  guard.armed = false;
  return {};
}

Registry::Registry(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {}

std::unique_ptr<Registry> Registry::Empty(Options options) {
  return std::unique_ptr<Registry>(new Registry("", std::move(options)));
}

Result<std::unique_ptr<Registry>> Registry::Open(std::string path, Options options) {
  std::unique_ptr<Registry> r(new Registry(std::move(path), std::move(options)));
  Result<fs::File> file = fs::OpenReadOnly(r->path_);
  if (!file) {
    // Only a missing file counts as an empty registry. An existing file that cannot be read must
    // fail here, or the next Replace could overwrite it with a list that lacks its servers.
    if (fs::IsNotExist(file.error())) return r;
    return errors::Fail(file.error());
  }
  // Replace applies the same limit to what it writes, so a file it saved is never too large to
  // load.
  Result<std::string> data = file->ReadAll(kMaxRegistryBytes);
  if (!data) {
    if (errors::Is(data.error(), fs::kErrTooLarge)) return errors::Fail(kErrTooLarge);
    return errors::Fail(data.error());
  }
  Result<mcpregistry::Snapshot> snapshot = DecodeSnapshot(*data, false);
  if (!snapshot) return errors::Fail(kErrInvalidRegistry);
  DZ_TRY(Validate(snapshot->servers));
  // No lock is needed, since no other thread can know this registry yet.
  r->state_ = std::move(*snapshot);
  return r;
}

mcpregistry::Snapshot Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<mcpregistry::Snapshot> Registry::Replace(const mcpregistry::Snapshot& next) {
  DZ_TRY(Validate(next.servers));
  std::lock_guard lock(mu_);
  // Keeps one save from silently undoing another. If two pages both read revision 4, the first
  // save makes it 5 and the second, still naming 4, gets kErrConflict.
  if (next.revision != state_.revision) return errors::Fail(kErrConflict);
  mcpregistry::Snapshot written;
  written.revision = state_.revision + 1;
  written.servers = next.servers;
  const std::string bytes = DZ_TRY(EncodeFile(written));
  if (bytes.size() > kMaxRegistryBytes) return errors::Fail(kErrTooLarge);
  DZ_TRY(fs::MkdirAll(fs::Dir(path_), 0700));
  DZ_TRY(ReplaceFileAtomically(path_, bytes, "mcp-registry-*.tmp"));
  // Set only after the file was replaced, so a failed write leaves memory at the old revision. The
  // lock is held throughout, so saves run one after another and readers wait for the disk.
  state_ = written;
  return written;
}

std::optional<std::string> Registry::LookupEnv(std::string_view name) const {
  // The list is checked before the environment is asked, so a variable outside it looks just like
  // an unset one.
  if (!options_.env_passthrough.contains(std::string(name))) return std::nullopt;
  if (options_.lookup_env) return options_.lookup_env(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> Registry::LookupReference(std::string_view reference) const {
  // Text that is only the prefix is not treated as a secret and falls through to the environment
  // lookup.
  if (reference.size() > kSecretPrefix.size() && reference.starts_with(kSecretPrefix)) {
    std::lock_guard lock(mu_);
    if (!key_) return std::nullopt;
    auto it = secrets_.find(std::string(reference.substr(kSecretPrefix.size())));
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  return LookupEnv(reference);
}

// Does not look at enabled, scope or harness; Resolve filters on those before calling it.
Result<acp::MCPServerStdio> Registry::Descriptor(const Server& server) const {
  acp::MCPServerStdio d;
  d.name = std::string(acp::kUserServerPrefix) + server.id;
  d.command = server.command;
  if (server.args) d.args = *server.args;
  if (server.env_refs) {
    for (const auto& [name, ref] : *server.env_refs) {
      std::optional<std::string> value = LookupReference(ref);
      // One unresolved reference fails the whole descriptor, so no server is launched with a
      // variable silently missing.
      if (!value) return errors::Fail(kErrNeedsAuthentication);
      d.env.push_back({name, std::move(*value)});
    }
  }
  // Taken after name, command, args and env are filled in, because the digest covers all four.
  d.authority_digest = platform::crypto::SHA256Hex(DescriptorDigestText(d));
  if (!d.Validate()) return errors::Fail(kErrExecutableUnavailable);
  return d;
}

Result<std::vector<acp::MCPServerStdio>> Registry::Resolve(std::string_view harness,
                                                           std::string_view session_id,
                                                           std::string_view project_id) const {
  if (session_id.empty()) return errors::Fail(kErrSessionRequired);
  // Works on a copy because Descriptor can take mu_ again through LookupReference; holding the
  // lock across the loop would deadlock.
  const mcpregistry::Snapshot snapshot = Snapshot();
  std::vector<acp::MCPServerStdio> out;
  for (const Server& s : snapshot.servers) {
    // A named empty list lets the conditional below yield a reference, so existing arguments are
    // not copied for the check.
    static const std::vector<std::string> kNoArgs;
    if (ManagedComputerDescriptor(s.id, s.command, s.args ? *s.args : kNoArgs)) continue;
    if (!s.enabled || s.harness != harness) continue;
    // An empty project id stands for no project and matches no project record.
    const bool applies = (s.scope == "session" && s.scope_id == session_id) ||
                         (s.scope == "project" && !project_id.empty() && s.scope_id == project_id);
    if (!applies) continue;
    // An error in one applicable server ends the whole call: the caller gets all the descriptors
    // or none.
    out.push_back(DZ_TRY(Descriptor(s)));
  }
  return out;
}

}  // namespace darovidiz::mcpregistry
