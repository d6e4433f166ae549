/*
 * Builds each authority digest in two layers. Raw inputs such as a path, user id or session id are
 * first hashed one at a time together with a label, and the resulting hex strings then become
 * named members of a small canonical JSON object whose SHA-256 is the result. The builders differ
 * in how they check and normalise their input before hashing. Only the reading of the current OS
 * principal looks at the machine, and no state is kept between calls.
 */
#include "acp/route/authority.h"

#include <unistd.h>

#include <cctype>

#include "acp/artifacts/artifact_text.h"
#include "acp/artifacts/file_tree.h"
#include "acp/connection/launch.h"
#include "acp/route/route.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

using artifact_text::Hex;
using artifact_text::Trim;

namespace crypto = platform::crypto;
namespace fs = platform::fs;

// The fixed texts of the four authorities. Their lengths are part of the stored format.
constexpr std::string_view kOSScope = "os-principal";
constexpr std::string_view kOSRevision = "os-principal-authority-rev-1";
constexpr std::string_view kUIDLabel = "uid";
constexpr std::string_view kMachineLabel = "machine";
constexpr std::string_view kNamespaceLabel = "namespace";
constexpr std::string_view kPrincipalLabel = "principal";
constexpr std::string_view kHostMachineLabel = "machine-hostname";
constexpr std::string_view kNativeNamespace = "native-userns";
constexpr std::string_view kHomeScope = "provider-home";
constexpr std::string_view kHomeRevision = "provider-home-authority-v1";
constexpr std::string_view kHomeLabel = "vantorel-provider-home-path-1";
constexpr std::string_view kWorkspaceScope = "workspace";
constexpr std::string_view kWorkspaceRevision = "workspace-auth-v1";
constexpr std::string_view kRootLabel = "root";
constexpr std::string_view kWorkspaceLabel = "workspace";
constexpr std::string_view kMCPScope = "mcp-identity";
constexpr std::string_view kMCPRevision = "mcp-authority-rev-v1";
constexpr std::string_view kAgentLabel = "agent";
constexpr std::string_view kSessionLabel = "session";
constexpr std::string_view kHostGlobal = "host-global";
// Stops the build when an edit changes the length of one of these texts. An edit that keeps the
// length, such as rev-1 to rev-2, still compiles and changes the digests made with that text.
static_assert(kOSScope.size() == 12 && kOSRevision.size() == 28 && kUIDLabel.size() == 3 &&
              kMachineLabel.size() == 7 && kNamespaceLabel.size() == 9 &&
              kPrincipalLabel.size() == 9 && kHostMachineLabel.size() == 16 &&
              kNativeNamespace.size() == 13);
static_assert(kHomeScope.size() == 13 && kHomeRevision.size() == 26 && kHomeLabel.size() == 29);
static_assert(kWorkspaceScope.size() == 9 && kWorkspaceRevision.size() == 17 &&
              kRootLabel.size() == 4 && kWorkspaceLabel.size() == 9);
static_assert(kMCPScope.size() == 12 && kMCPRevision.size() == 20 && kAgentLabel.size() == 5 &&
              kSessionLabel.size() == 7 && kHostGlobal.size() == 11);

// Compared exactly, letter case included. Only codex, grok_build and claude_code have a directory
// variable of their own below; the other hosts are identified by the home directory itself.
constexpr std::string_view kHarnessHosts[] = {
    "codex",    "claude_code",    "grok_build", "qwen_code", "opencode",    "kilocode",
    "openclaw", "kimi_code",      "qoder",      "devin",     "cursor",      "cline",
    "gemini",   "github_copilot", "goose",      "auggie",    "mistral_vibe"};

// An unset variable and one set to the empty string look the same to callers, which is what lets
// an empty HOME fall through to USERPROFILE.
std::string Get(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

errors::Result<std::string> AuthorityDigest(std::string_view scope,
                                            const std::map<std::string, std::string>& values) {
  if (!ValidIdentifier(scope) || values.empty() || values.size() > 32) {
    return errors::Fail("acp: invalid authority descriptor");
  }
  canonical::Object members;
  // One bad name or value refuses the whole digest. Identifiers may not contain a slash or a
  // space, so paths and other free text have to be passed through PrivateAuthorityDigest first,
  // whose hex output qualifies.
  for (const auto& [name, value] : values) {
    if (!ValidIdentifier(name) || !ValidIdentifier(value)) {
      return errors::Fail("acp: invalid authority value");
    }
    members.Set(name, canonical::Value(value));
  }
  canonical::Object top;
  top.Set("schema", canonical::Value("vantorel.acp.authority.v1"));
  top.Set("scope", canonical::Value(scope));
  top.Set("values", canonical::Value(std::move(members)));
  return JSONDigest(canonical::Value(std::move(top)));
}

// The NUL marks where the label ends, so label "ab" with value "c" and label "a" with value "bc"
// hash different bytes. The label also keeps equal values in different roles apart: user id 501
// gives one hash under "uid" and another under "principal".
std::string PrivateAuthorityDigest(std::string_view label, std::string_view value) {
  std::string data(label);
  data += '\0';
  data += value;
  return Hex(crypto::SHA256(data));
}

errors::Result<OSPrincipal> CurrentOSPrincipal() {
  OSPrincipal p;
  p.user_id = std::to_string(::getuid());
  // A missing or unreadable file is no error: machine_id stays nullopt and the digest falls back
  // to the host name.
  if (errors::Result<fs::File> f = fs::OpenReadOnly("/etc/machine-id")) {
    if (errors::Result<std::string> text = f->ReadAll(4096)) p.machine_id = *text;
  }
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the text ends in a
  // NUL even if a long name is cut off. Unlike the machine id, the host name is required, since
  // the digest uses it in every case.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    return errors::Fail("acp: POSIX machine identity is unavailable");
  }
  p.host_name = host;
  // Also optional. Where the link cannot be read, the digest uses a fixed text in place of the
  // namespace.
  if (errors::Result<std::string> ns = ReadLink("/proc/self/ns/user")) p.user_namespace = *ns;
  return p;
}

errors::Result<std::string> OSPrincipalAuthorityDigest(const OSPrincipal& p) {
  if (p.user_id.empty()) return errors::Fail("acp: current OS principal is unavailable");
  if (p.host_name.empty()) return errors::Fail("acp: POSIX machine identity is unavailable");
  // The file's text usually ends in a newline, so it is trimmed before hashing; a machine id of
  // only white space counts as absent.
  std::string machine = p.machine_id ? Trim(*p.machine_id) : std::string();
  // The host name is hashed under its own label here and the result is hashed again as "machine"
  // below. A host name that happens to equal some machine id therefore gives a different member.
  if (machine.empty()) machine = PrivateAuthorityDigest(kHostMachineLabel, p.host_name);
  std::string user_ns = p.user_namespace.value_or("");
  if (user_ns.empty()) user_ns = kNativeNamespace;
  // The host name is joined to the namespace because a link target such as the fixed fallback text
  // can be the same on many machines. Renaming the host thus changes the digest even when a
  // machine id is present.
  std::string ns_source = user_ns;
  ns_source += '\0';
  ns_source += p.host_name;
  return AuthorityDigest(kOSScope,
                         {{"effective_uid", PrivateAuthorityDigest(kUIDLabel, p.user_id)},
                          {"machine", PrivateAuthorityDigest(kMachineLabel, machine)},
                          {"namespace", PrivateAuthorityDigest(kNamespaceLabel, ns_source)},
                          {"principal", PrivateAuthorityDigest(kPrincipalLabel, p.user_id)},
                          {"revision", std::string(kOSRevision)}});
}

errors::Result<std::string> CurrentOSPrincipalAuthorityDigest() {
  OSPrincipal p = DZ_TRY(CurrentOSPrincipal());
  return OSPrincipalAuthorityDigest(p);
}

// The home directory is checked before the host's own variable is looked at, so an absolute
// CODEX_HOME without a usable HOME or USERPROFILE is still refused.
errors::Result<std::string> ProviderHomeAuthorityDigest(
    std::string_view host_id, const std::map<std::string, std::string>& env) {
  bool known = false;
  for (std::string_view h : kHarnessHosts) known = known || h == host_id;
  if (!known) return errors::Fail("acp: unsupported provider home");
  std::string home = Get(env, "HOME");
  // USERPROFILE is used only when HOME is unset or empty. A relative HOME is refused by the next
  // check, not replaced.
  if (home.empty()) home = Get(env, "USERPROFILE");
  if (home.empty() || home.front() != '/') {
    return errors::Fail("acp: process-owned home is unavailable");
  }
  std::string provider_home = home;
  // The host's variable wins when it is not empty, otherwise the default directory is joined to
  // home: with HOME=/home/u and no CODEX_HOME, codex gets /home/u/.codex.
  auto own = [&](const char* var, const char* dir) {
    provider_home = Get(env, var);
    if (provider_home.empty()) provider_home = fs::Join(home, dir);
  };
  if (host_id == "codex") own("CODEX_HOME", ".codex");
  if (host_id == "grok_build") own("GROK_HOME", ".grok");
  if (host_id == "claude_code") own("CLAUDE_CONFIG_DIR", ".claude");
  // Catches a relative value from the host's variable, such as CODEX_HOME=rel/codex, which would
  // name a different directory depending on where the process runs.
  if (provider_home.empty() || provider_home.front() != '/') {
    return errors::Fail("acp: provider home must be absolute");
  }
  // Putting the host id in front keeps hosts that share a directory apart: gemini and qwen_code
  // under the same HOME get different digests. Cleaning the path makes /home/u/.codex/ and
  // /home/u/.codex agree.
  std::string source(host_id);
  source += '\0';
  source += fs::Clean(provider_home);
  return AuthorityDigest(kHomeScope, {{"home", PrivateAuthorityDigest(kHomeLabel, source)},
                                      {"revision", std::string(kHomeRevision)}});
}

errors::Result<std::string> WorkspaceAuthorityDigest(std::string_view root,
                                                     std::string_view workspace_id) {
  if (root.empty() || root.front() != '/' || workspace_id.empty()) {
    return errors::Fail("acp: workspace authority is invalid");
  }
  // The root is cleaned before hashing, so /work//space/ and /work/space name the same workspace
  // root. The workspace id is hashed exactly as given.
  return AuthorityDigest(kWorkspaceScope,
                         {{"revision", std::string(kWorkspaceRevision)},
                          {"root", PrivateAuthorityDigest(kRootLabel, fs::Clean(root))},
                          {"workspace", PrivateAuthorityDigest(kWorkspaceLabel, workspace_id)}});
}

errors::Result<std::string> MCPAuthorityDigest(std::string_view workspace_id,
                                               std::string_view agent_id,
                                               std::string_view session_id,
                                               std::string_view descriptor_digest) {
  if (workspace_id.empty() || agent_id.empty() || !ValidSHA256(descriptor_digest)) {
    return errors::Fail("acp: MCP authority input is invalid");
  }
  // The host-global text goes in unhashed, while a real session id becomes 64 hex digits. No
  // session id can therefore collide with the global case, not even one spelled "host-global".
  const std::string session = session_id.empty()
                                  ? std::string(kHostGlobal)
                                  : PrivateAuthorityDigest(kSessionLabel, session_id);
  // The descriptor is already a SHA-256, checked above, and is used as it stands. The workspace
  // member uses the same label as in WorkspaceAuthorityDigest, so one id gives the same member in
  // both.
  return AuthorityDigest(kMCPScope,
                         {{"agent", PrivateAuthorityDigest(kAgentLabel, agent_id)},
                          {"descriptor", std::string(descriptor_digest)},
                          {"revision", std::string(kMCPRevision)},
                          {"session", session},
                          {"workspace", PrivateAuthorityDigest(kWorkspaceLabel, workspace_id)}});
}

std::map<std::string, std::string> EnvironmentMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    // Splits at the first "=", so a value may itself contain more of them.
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = e.substr(0, eq), value = e.substr(eq + 1);
    std::string upper = platform::text::AsciiUpper(name);
    out[name] = value;
    // Written after the entry's own name, and for every entry, so "Home=/a" following "HOME=/b"
    // replaces HOME with /a. An entry that is already upper-case just writes the same key twice.
    out[upper] = value;
  }
  return out;
}

}  // namespace darovidiz::acp
