/*
 * Turns a list of stdio MCP server descriptors into a checked, sorted payload with a digest, and
 * applies the narrower link-mode rules. MCPServerPayloadLimited is the centre: the route builder
 * and MCPServerStdio::Validate both end in it, and the link-mode check goes through Validate, so a
 * rule changed there reaches them all. The digest and the sent form are rendered separately, by
 * DigestEntry and Wire. The only shared state is the executable path behind self_mu, which decides
 * whether a descriptor may exceed the usual argument count, so it must be set before such
 * descriptors are checked.
 */
#include "acp/route/mcp.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "acp/route/codex_direct_binding.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

// Enters the digest only, not the sent array. Changing it changes the digest of every payload that
// has servers.
constexpr std::string_view kPayloadSchema = "vantorel.acp.mcp-stdio.v1";

// Guards the string returned by SelfPath, which does no locking itself: take the mutex before
// calling it and do not keep the reference after unlocking.
std::mutex self_mu;
std::string& SelfPath() {
  static std::string path;
  return path;
}

// Looks at the first character only, so "/a/../b" passes; cleaning the path is a separate step.
bool Absolute(std::string_view s) { return !s.empty() && s.front() == '/'; }

canonical::Array EnvArray(const std::vector<MCPEnvironmentVariable>& env) {
  canonical::Array out;
  out.reserve(env.size());
  for (const MCPEnvironmentVariable& e : env) {
    out.emplace_back(canonical::Object{{"name", e.name}, {"value", e.value}});
  }
  return out;
}

// The entry of one cleaned server in the payload digest.
canonical::Value DigestEntry(const MCPServerStdio& s) {
  // The name still counts next to the authority digest, so renaming such a server changes the
  // payload digest while editing its arguments does not.
  if (!s.authority_digest.empty()) {
    return canonical::Object{{"authority_digest", s.authority_digest}, {"name", s.name}};
  }
  // Empty lists are digested as null, whereas Wire sends them as empty arrays. Making the two
  // alike would change the digest of servers without arguments or variables.
  canonical::Value args = canonical::Null{};
  if (!s.args.empty()) args = canonical::Array(s.args.begin(), s.args.end());
  canonical::Value env = canonical::Null{};
  if (!s.env.empty()) env = EnvArray(s.env);
  return canonical::Object{{"args", args}, {"command", s.command}, {"env", env}, {"name", s.name}};
}

// The checks of one server in payload order; the cleaned copy on success. A command is proved on
// the file system once per payload: proved holds those proved already.
errors::Result<MCPServerStdio> CleanServer(const MCPServerStdio& s, std::set<std::string>& proved) {
  // The proxy form is examined only above 64 arguments. For example, 72 arguments pass if
  // NativeToolProxyOverhead recognises them, while 73 are refused in either form.
  if (!Matches(Patterns().identifier, s.name) || !Absolute(s.command) ||
      platform::text::HasNul(s.command) ||
      (s.args.size() > kMaxMCPServerArgs && !NativeToolProxyOverhead(s)) ||
      s.env.size() > kMaxMCPServerEnv) {
    return errors::Fail("acp: invalid MCP stdio descriptor");
  }
  // Keyed by the command as given, before cleaning, so "/a/b" and "/a//b" are each proved. A
  // failure returns at once and is never recorded.
  if (!proved.contains(s.command)) {
    if (!RegularDirect(s.command, false)) {
      return errors::Fail("acp: MCP stdio command is unavailable or indirect");
    }
    proved.insert(s.command);
  }
  return s;
}

}  // namespace

void SetSelfExecutablePath(std::string path) {
  std::lock_guard lock(self_mu);
  SelfPath() = std::move(path);
}

std::string SelfExecutablePath() {
  // The result is copied while the lock is held, so the caller's string is unaffected by a later
  // set.
  std::lock_guard lock(self_mu);
  return SelfPath();
}

bool NativeToolProxyOverhead(const MCPServerStdio& s) {
  const std::string self = SelfExecutablePath();
  // Both sides are cleaned, so a different spelling of the same path still matches. An empty path
  // is ruled out first.
  if (self.empty() || platform::fs::Clean(s.command) != platform::fs::Clean(self)) return false;
  // Must come before the indexing below, which reads a[0] to a[7]. The upper bound leaves 72 - 8 =
  // 64 arguments after the "--".
  if (s.args.size() < 8 || s.args.size() > kMaxToolProxyArgs) return false;
  const std::vector<std::string>& a = s.args;
  return a[0] == "mcp-tool-proxy" && a[1] == "--config-file" && Absolute(a[2]) &&
         a[3] == "--config-digest" && Matches(Patterns().sha256, a[4]) && a[5] == "--command" &&
         Absolute(a[6]) && a[7] == "--";
}

std::optional<canonical::Array> MCPPayload::Wire() const {
  if (servers.empty()) return std::nullopt;
  canonical::Array out;
  out.reserve(servers.size());
  for (const MCPServerStdio& s : servers) {
    out.emplace_back(canonical::Object{{"name", s.name},
                                       {"command", s.command},
                                       {"args", canonical::Array(s.args.begin(), s.args.end())},
                                       {"env", EnvArray(s.env)}});
  }
  return out;
}

errors::Status MCPServerStdio::Validate() const {
  // The payload itself is dropped; only a failure matters, and DZ_TRY passes it on.
  MCPPayload p = DZ_TRY(MCPServerPayloadLimited({*this}, kMaxSessionMCPServers));
  return {};
}

errors::Result<MCPPayload> MCPServerPayloadLimited(const std::vector<MCPServerStdio>& servers,
                                                   size_t limit) {
  if (servers.empty()) return MCPPayload{};
  if (servers.size() > limit) return errors::Fail("acp: too many MCP servers");
  // Sorting a copy leaves the caller's list alone and makes the digest independent of the order
  // given. It also fixes which server's error is reported: the first bad one by name.
  std::vector<MCPServerStdio> sorted = servers;
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const MCPServerStdio& a, const MCPServerStdio& b) { return a.name < b.name; });
  MCPPayload out;
  canonical::Array entries;
  // The views point into sorted, which must therefore not be changed while the loop runs.
  std::set<std::string_view> names;
  std::set<std::string> proved;
  for (const MCPServerStdio& s : sorted) {
    MCPServerStdio checked = DZ_TRY(CleanServer(s, proved));
    // Comes after CleanServer but before the argument checks, so a repeated name is reported ahead
    // of a bad argument in the second server.
    if (!names.insert(s.name).second) return errors::Fail("acp: duplicate MCP server name");
    for (const std::string& a : s.args) {
      if (a.empty() || a.size() > kMaxMCPArgBytes || platform::text::HasNul(a)) {
        return errors::Fail("acp: invalid MCP server argument");
      }
    }
    std::vector<MCPEnvironmentVariable> env = s.env;
    std::stable_sort(env.begin(), env.end(),
                     [](const MCPEnvironmentVariable& a, const MCPEnvironmentVariable& b) {
                       return a.name < b.name;
                     });
    std::set<std::string> env_names;
    for (const MCPEnvironmentVariable& e : env) {
      if (!Matches(Patterns().mcp_env_name, e.name) || e.value.size() > kMaxMCPEnvValueBytes ||
          platform::text::HasNul(e.value)) {
        return errors::Fail("acp: invalid MCP server environment");
      }
      // Names are compared without case: "PATH" and "path" are distinct to the sort above, but
      // both become "path" here and the second insert fails.
      if (!env_names.insert(platform::text::AsciiLower(e.name)).second) {
        return errors::Fail("acp: duplicate MCP environment name");
      }
    }
    if (!s.authority_digest.empty() && !Matches(Patterns().sha256, s.authority_digest)) {
      return errors::Fail("acp: invalid MCP authority digest");
    }
    // Arguments keep their order, since a program reads them by position; only servers and
    // variables are sorted.
    MCPServerStdio clean{s.name, platform::fs::Clean(s.command), s.args, std::move(env),
                         s.authority_digest};
    // Must precede the next line, which moves clean away.
    entries.push_back(DigestEntry(clean));
    out.servers.push_back(std::move(clean));
  }
  errors::Result<std::string> digest =
      JSONDigest(canonical::Object{{"schema", kPayloadSchema}, {"servers", std::move(entries)}});
  if (!digest) return std::unexpected(digest.error());
  out.digest = std::move(*digest);
  return out;
}

errors::Result<MCPPayload> MCPServerPayloadForRoute(const std::vector<MCPServerStdio>& servers,
                                                    const Route& route) {
  if (servers.size() <= kMaxSessionMCPServers) {
    return MCPServerPayloadLimited(servers, kMaxSessionMCPServers);
  }
  // The slot is considered at exactly 33 servers; 34 are refused without asking. A granted list
  // still goes through the full builder, with the limit raised by one.
  if (servers.size() == kMaxSessionMCPServers + 1 &&
      CodexDirectBindingInternalSlot(servers, route)) {
    return MCPServerPayloadLimited(servers, kMaxSessionMCPServers + 1);
  }
  return errors::Fail("acp: too many MCP servers");
}

errors::Status ValidateVantorelLinkMCPServers(const std::vector<MCPServerStdio>& servers) {
  auto hex64 = [](std::string_view d) {
    return d.size() == 64 && std::all_of(d.begin(), d.end(), platform::text::IsLowerHexDigit);
  };
  // The count is tested first, so servers[0] is not read from an empty list.
  if (servers.size() != 1 || servers[0].name != "vantorel" || !hex64(servers[0].authority_digest)) {
    return errors::Fail("acp: VantorelLink requires exactly one owned limited MCP descriptor");
  }
  const MCPServerStdio& server = servers[0];
  DZ_TRY(server.Validate());
  static const std::set<std::string_view> kIdentity = {
      "--agent", "--session", "--workspace", "--runtime-workspace-root", "--workspace-root"};
  // Holds views of strings in server.args or of literals, both of which outlive the loop.
  std::set<std::string_view> seen;
  int role = 0;
  const std::vector<std::string>& args = server.args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepted at position 0 only; a later "mcp" falls through to the unowned-argument error.
    if (i == 0 && a == "mcp") continue;
    if (a == "--vantorel-link-only") {
      ++role;
      continue;
    }
    // Runs before the lookup, so "--agent=x" gets this message and not the unowned one.
    if (a.find('=') != std::string::npos)
      return errors::Fail("acp: VantorelLink requires canonical paired identity arguments");
    if (!kIdentity.contains(a))
      return errors::Fail("acp: VantorelLink descriptor contains an unowned argument");
    // "--workspace-root" is another spelling of "--runtime-workspace-root".
    const std::string_view flag = a == "--workspace-root"
                                      ? std::string_view("--runtime-workspace-root")
                                      : std::string_view(a);
    if (!seen.insert(flag).second)
      return errors::Fail("acp: VantorelLink descriptor repeats identity arguments");
    if (i + 1 == args.size())
      return errors::Fail("acp: VantorelLink descriptor identity value is missing");
    // The check above guarantees that a next element exists. Stepping i here means the value is
    // not read as a flag on the next pass.
    const std::string& value = args[++i];
    if (value.empty() || value.front() == '-')
      return errors::Fail("acp: VantorelLink descriptor identity value is invalid");
  }
  if (role != 1) return errors::Fail("acp: VantorelLink descriptor role is missing or duplicated");
  if (!seen.contains("--session"))
    return errors::Fail("acp: VantorelLink descriptor requires an exact canonical session");
  // Upper-casing first means "vantorel_computer_grant" is caught by the VANTOREL_COMPUTER_ prefix.
  // RUNTIME_CONTEXT is searched for anywhere in the name, the others only at its start.
  for (const MCPEnvironmentVariable& v : server.env) {
    std::string upper = v.name;
    for (char& c : upper) c = platform::text::AsciiUpper(c);
    const bool broader =
        upper.starts_with("VANTOREL_MCP_CAPABILITY") || upper.starts_with("VANTOREL_BROWSER_") ||
        upper.starts_with("VANTOREL_COMPUTER_") || upper.starts_with("VANTOREL_QUESTION_") ||
        upper.starts_with("VANTOREL_MCP_CONFIG_") ||
        upper.find("RUNTIME_CONTEXT") != std::string::npos;
    if (broader)
      return errors::Fail("acp: VantorelLink descriptor contains broader capability environment");
  }
  return {};
}

}  // namespace darovidiz::acp
