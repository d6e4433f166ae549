/*
 * Reads a JSON catalog of MCP servers, checks it, and turns the servers granted to a harness into
 * stdio descriptors. ReadGlobalSnapshot fetches the bytes and parses them; the parser decodes
 * strictly, then applies the rules to every server. ResolveGlobalDescriptors relies on those
 * rules, so it must be given a snapshot that passed the parser. A server with disabled tools is
 * rewritten to start through a proxy, bound by digest to a policy file stored beside the catalog.
 * Detailed causes are replaced by a few fixed errors on the way out.
 */
#include "mcpregistry/catalog.h"

#include <algorithm>
#include <set>

#include "acp/artifacts/record_json.h"
#include "mcpregistry/json_form.h"
#include "mcpregistry/tool_proxy.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/atomic.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::mcpregistry {
namespace {

namespace fs = platform::fs;

bool ControlFree(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
    // negative, and so as control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool ValidLabel(std::string_view s) {
  if (s.empty() || s.size() > 256 || !platform::text::ValidUTF8(s) || !ControlFree(s)) {
    return false;
  }
  auto space = [](char c) { return platform::text::IsAsciiSpace(c); };
  // The empty text was refused above, so front and back exist. The no-break space takes two bytes
  // in UTF-8 and needs a string comparison. "My Team" passes, " Team" does not.
  return !space(s.front()) && !space(s.back()) && !s.starts_with("\u00a0") &&
         !s.ends_with("\u00a0");
}

Status ReadGlobalServer(const canonical::Value& v, GlobalServer& s) {
  using acp::JSONField;
  // Makes a field whose target stays unset when the key is absent, so an absent list differs from
  // an empty one. The target is held by reference and must outlive the field; it is replaced only
  // once the whole list has been read.
  auto list = [](std::string_view key, std::optional<std::vector<std::string>>& dst) {
    return JSONField{key, [key, &dst](const canonical::Value& v) -> Status {
                       std::vector<std::string> out;
                       DZ_TRY(acp::TextListField(key, out).read(v));
                       dst = std::move(out);
                       return {};
                     }};
  };
  std::vector<JSONField> fields{
      acp::TextField("id", s.id),
      acp::TextField("name", s.name),
      acp::TextField("command", s.command),
      list("args", s.args),
      {"envRefs",
       [&s](const canonical::Value& v) -> Status {
         std::map<std::string, std::string> out;
         DZ_TRY(acp::TextMapField("envRefs", out).read(v));
         s.env_refs = std::move(out);
         return {};
       }},
      acp::BoolField("enabled", s.enabled),
      list("harnesses", s.harnesses),
      acp::BoolField("allConnected", s.all_connected),
      acp::TextListField("disabledTools", s.disabled_tools),
      acp::TextField("serviceId", s.service_id),
      acp::TextField("serviceName", s.service_name),
      acp::TextField("accountId", s.account_id),
      acp::TextField("accountLabel", s.account_label),
      acp::TextField("routeKind", s.route_kind),
      acp::BoolField("allowCrossProvider", s.allow_cross_provider),
  };
  // Strict reading refuses a member that is not in the list above, so a new catalog member has to
  // be added there first.
  return acp::ReadJSONRecord(v, fields, /*strict=*/true);
}

Result<GlobalSnapshot> DecodeCatalog(std::string_view text) {
  canonical::Value v = DZ_TRY(acp::DecodeOneJSON(text));
  GlobalSnapshot out;
  bool has_servers = false;
  std::vector<acp::JSONField> fields{
      {"revision",
       [&out](const canonical::Value& v) -> Status {
         // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer numbers are
         // refused here. A 20-digit number above it, such as 99999999999999999999, passes this
         // test and is caught by errno below.
         if (!v.IsInt() || v.AsInt().Sign() < 0 || v.AsInt().String().size() > 20) {
           return errors::Fail("invalid revision");
         }
         // strtoull sets errno on overflow but does not clear it on success, so an older error
         // would otherwise be taken for one of this call.
         errno = 0;
         out.revision = std::strtoull(v.AsInt().String().c_str(), nullptr, 10);
         if (errno != 0) return errors::Fail("invalid revision");
         return {};
       }},
      {"servers",
       [&out, &has_servers](const canonical::Value& v) -> Status {
         if (!v.IsArray()) return errors::Fail("invalid servers");
         std::vector<GlobalServer> list;
         for (const canonical::Value& item : v.AsArray()) {
           GlobalServer s;
           // A null entry stays a server with default values. ParseGlobalSnapshot then refuses it,
           // at the latest because it has no harness list.
           if (!item.IsNull()) DZ_TRY(ReadGlobalServer(item, s));
           list.push_back(std::move(s));
         }
         out.servers = std::move(list);
         has_servers = true;
         return {};
       }},
  };
  DZ_TRY(acp::ReadJSONRecord(v, fields, /*strict=*/true));
  // An empty list is a valid catalog, an absent one is not; the size of out.servers alone could
  // not tell them apart.
  if (!has_servers) return errors::Fail("servers required");
  return out;
}

}  // namespace

Server GlobalServer::AsServer() const {
  Server s;
  s.id = id;
  s.name = name;
  s.command = command;
  s.args = args;
  s.env_refs = env_refs;
  s.enabled = enabled;
  // These three values are fixed fillers, since a catalog server has no single harness or scope of
  // its own. Who may use it is decided from its harness list in ResolveGlobalDescriptors.
  s.harness = "codex";
  s.scope = "project";
  s.scope_id = "global-validation";
  return s;
}

bool ValidDisabledTools(const std::vector<std::string>& names) {
  if (names.size() > kMaxDisabledTools) return false;
  // The views point into names, which outlives the set. Comparison is by exact bytes: "x" and "X"
  // are two tools, "x" twice is refused.
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    if (n.empty() || n.size() > kMaxToolNameBytes || !ControlFree(n) || !seen.insert(n).second) {
      return false;
    }
  }
  return true;
}

bool ValidConnectionIdentity(const GlobalServer& s) {
  if (!s.route_kind.empty() && s.route_kind != "official_mcp" &&
      s.route_kind != "third_party_mcp") {
    return false;
  }
  // The identity is all or nothing. With the four fields empty the server simply has none; a
  // service id "gh" alone fails below, as the other three are then required.
  if (s.service_id.empty() && s.service_name.empty() && s.account_id.empty() &&
      s.account_label.empty()) {
    return true;
  }
  return ValidIdentifier(s.service_id) && ValidIdentifier(s.account_id) &&
         ValidLabel(s.service_name) && ValidLabel(s.account_label);
}

Result<std::optional<std::string>> ReadCatalogBytes(std::string_view path, std::string_view harness,
                                                    std::string_view session_id,
                                                    std::string_view project_id) {
  // No path means no catalog, whatever the other arguments hold. A missing file gives the same
  // answer, but only after the caller's details have been checked.
  if (path.empty()) return std::optional<std::string>();
  if (!path.starts_with("/") || !ValidIdentifier(harness) || session_id.empty() ||
      project_id.empty()) {
    return errors::Fail(kErrInvalidAuthority);
  }
  Result<fs::File> file = fs::OpenReadOnly(path);
  if (!file) {
    // Only a file that does not exist counts as an empty catalog. Another failure, such as denied
    // access, is reported, so that granted servers do not vanish silently.
    if (fs::IsNotExist(file.error())) return std::optional<std::string>();
    return errors::Fail(kErrCatalogUnavailable);
  }
  Result<std::string> data = file->ReadAll(kMaxCatalogBytes);
  if (!data) return errors::Fail(kErrCatalogUnavailable);
  return std::optional<std::string>(std::move(*data));
}

Result<GlobalSnapshot> ParseGlobalSnapshot(std::string_view bytes) {
  Result<GlobalSnapshot> snapshot = DecodeCatalog(bytes);
  // The order matters: the server count may be read only when decoding succeeded.
  if (!snapshot || snapshot->servers.size() > kMaxServers) return errors::Fail(kErrInvalidCatalog);
  std::set<std::string> ids;
  for (const GlobalServer& s : snapshot->servers) {
    // Identity and tool policy come before the general check so that their own messages are the
    // ones reported.
    if (!ValidConnectionIdentity(s)) return errors::Fail(kErrInvalidIdentity);
    if (!ValidDisabledTools(s.disabled_tools)) return errors::Fail(kErrInvalidCatalogToolPolicy);
    // Ids are compared in lower case, so "a" and "A" in one catalog are duplicates.
    if (!Validate({s.AsServer()}) || s.command.size() > 4096 ||
        !ids.insert(platform::text::AsciiLower(s.id)).second) {
      return errors::Fail(kErrInvalidCatalog);
    }
    // The list must be present but may be empty, which names no harness. ResolveGlobalDescriptors
    // dereferences it without a test and depends on this check.
    if (!s.harnesses || s.harnesses->size() > kMaxHarnesses) {
      return errors::Fail(kErrInvalidCatalog);
    }
    std::set<std::string_view> granted;
    for (const std::string& h : *s.harnesses) {
      if (!ValidIdentifier(h) || !granted.insert(h).second) return errors::Fail(kErrInvalidGrant);
    }
  }
  return std::move(*snapshot);
}

Result<GlobalSnapshot> ReadGlobalSnapshot(std::string_view path, std::string_view harness,
                                          std::string_view session_id,
                                          std::string_view project_id) {
  std::optional<std::string> bytes =
      DZ_TRY(ReadCatalogBytes(path, harness, session_id, project_id));
  if (!bytes) return GlobalSnapshot{};
  return ParseGlobalSnapshot(*bytes);
}

void AppendGlobalSnapshot(JSONForm& w, const GlobalSnapshot& snapshot) {
  w.BeginObject();
  w.Key("revision").Uint(snapshot.revision);
  w.Key("servers").BeginArray();
  for (const GlobalServer& s : snapshot.servers) AppendGlobalServer(w, s);
  w.EndArray();
  w.EndObject();
}

void AppendGlobalServer(JSONForm& w, const GlobalServer& s) {
  w.BeginObject();
  AppendServerLaunch(w, s);
  w.Key("harnesses").Strings(s.harnesses);
  // From here on, members at their default value are left out. The reader starts from the same
  // defaults, so an omitted member reads back as it was.
  if (s.all_connected) w.Key("allConnected").Bool(true);
  if (!s.disabled_tools.empty()) w.Key("disabledTools").Strings(s.disabled_tools);
  auto text = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  text("serviceId", s.service_id);
  text("serviceName", s.service_name);
  text("accountId", s.account_id);
  text("accountLabel", s.account_label);
  text("routeKind", s.route_kind);
  if (s.allow_cross_provider) w.Key("allowCrossProvider").Bool(true);
  w.EndObject();
}

std::string ToolPolicyBytes(std::string_view provenance, std::vector<std::string> names) {
  // The bytes are hashed into a file name, so the order in which the tools were listed must not
  // matter. The list was taken by value, and the caller's own stays as it is.
  std::sort(names.begin(), names.end());
  JSONForm w(false);
  w.BeginObject();
  w.Key("provenance").String(provenance);
  w.Key("disabledTools").BeginArray();
  for (const std::string& n : names) w.String(n);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Status WrapToolPolicy(std::string_view path, const std::vector<std::string>& disabled_tools,
                      acp::MCPServerStdio& d, std::string_view executable) {
  // The descriptor is emptied at once, so every failing return leaves it empty and a caller cannot
  // go on to start the server without its tool limits.
  const acp::MCPServerStdio original = std::move(d);
  d = acp::MCPServerStdio{};
  const std::string bytes = ToolPolicyBytes(original.authority_digest, disabled_tools);
  if (bytes.size() > kMaxCatalogBytes) return errors::Fail(kErrInvalidToolPolicy);
  const std::string digest = platform::crypto::SHA256Hex(bytes);
  const std::string dir = fs::Join(fs::Dir(path), kToolPolicyDirName);
  if (!fs::MkdirAll(dir, 0700)) return errors::Fail(kErrPolicyUnavailable);
  // The name is the digest of the content, so another tool list gets another file and the earlier
  // one stays as it was.
  const std::string file = fs::Join(dir, digest + ".json");
  // A file of that name is there already (an earlier turn's): its content is checked below, and
  // nothing is written, so a turn needs no disk sync, nor room or write access in the folder.
  // Otherwise it is published whole under its final name by a hard link, so that no crash leaves
  // a part of it there.
  if (Result<fs::FileInfo> there = fs::Lstat(file); !there) {
    if (Status created = fs::CreateFileAtomic(file, bytes, 0600, ".mcp-policy-*.tmp"); !created) {
      // Another process may publish the same name between the look and the creation. That is no
      // failure here: the comparison below decides whether its content is right.
      if (!errors::Is(created.error(), fs::kErrExist)) return errors::Fail(kErrPolicyUnavailable);
    }
  }
  // Links are not followed, so a symbolic link placed under this name is refused and not read.
  Result<fs::File> opened = fs::OpenReadOnly(file, /*follow_links=*/false);
  if (!opened) return errors::Fail(kErrPolicyChanged);
  Result<std::string> back = opened->ReadAll(kMaxCatalogBytes + 1);
  if (!back || *back != bytes) return errors::Fail(kErrPolicyChanged);
  if (executable.empty() || !executable.starts_with("/")) {
    return errors::Fail(kErrPolicyBackendUnavailable);
  }
  acp::MCPServerStdio wrapped;
  wrapped.name = original.name;
  wrapped.command = std::string(executable);
  // The "--" ends the proxy's own options. What follows goes to the server, so an argument such as
  // "-i" is not taken as an option of the proxy.
  wrapped.args = {"mcp-tool-proxy", "--config-file",  file, "--config-digest", digest,
                  "--command",      original.command, "--"};
  wrapped.args.insert(wrapped.args.end(), original.args.begin(), original.args.end());
  wrapped.env = original.env;
  // The proxy hands its child the eight fixed variables and these names only.
  if (!original.env.empty()) {
    std::string names;
    for (const acp::MCPEnvironmentVariable& e : original.env) {
      names += (names.empty() ? "" : ",") + e.name;
    }
    wrapped.env.push_back({std::string(kToolProxyChildEnv), names});
  }
  // The new digest covers the old one and the policy's, so it changes when either does. The JSON
  // array keeps the parts apart, which plain joining would not.
  JSONForm parts(false);
  parts.BeginArray();
  parts.String(kToolPolicyLabel).String(original.authority_digest).String(digest);
  parts.EndArray();
  wrapped.authority_digest = platform::crypto::SHA256Hex(parts.Take());
  if (!wrapped.Validate()) return errors::Fail(kErrPolicyBackendUnavailable);
  d = std::move(wrapped);
  return {};
}

Result<std::vector<acp::MCPServerStdio>> ResolveGlobalDescriptors(
    std::string_view path, std::string_view harness, bool automatic_eligible,
    const GlobalSnapshot& snapshot, bool skip_cross_provider, std::string_view executable,
    const Options& env_options) {
  // This registry holds no servers; it is used only to turn a record into a descriptor with the
  // given environment options.
  std::unique_ptr<Registry> plain = Registry::Empty(env_options);
  std::vector<acp::MCPServerStdio> out;
  for (const GlobalServer& s : snapshot.servers) {
    // The tests that skip a server come before its descriptor is built, because building can fail,
    // for instance on an unset variable, and one failure ends the whole call. A server this caller
    // would not get must not cause that.
    if (skip_cross_provider && s.allow_cross_provider) continue;
    if (s.all_connected && !automatic_eligible) continue;
    static const std::vector<std::string> kNone;
    if (ManagedComputerDescriptor(s.id, s.command, s.args ? *s.args : kNone)) continue;
    if (!s.enabled) continue;
    if (!s.all_connected &&
        std::find(s.harnesses->begin(), s.harnesses->end(), harness) == s.harnesses->end()) {
      continue;
    }
    acp::MCPServerStdio d = DZ_TRY(plain->Descriptor(s.AsServer()));
    if (!s.disabled_tools.empty()) DZ_TRY(WrapToolPolicy(path, s.disabled_tools, d, executable));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace darovidiz::mcpregistry
