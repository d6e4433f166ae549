/*
 * Checks how an agent process is to be started, filters the environment it may receive, and turns
 * the raw text of its initialize result into a Capability. LaunchSpec::Validate stops at its first
 * refusal and relies on the identifier and digest checks here. ParseCapability decodes the text
 * once, then keeps two trees: one with the numbers as sent, for configuration rows and the Claude
 * addendum, and one normalised for the rest. Its lookups accept null, so a missing branch ends as
 * a false flag or an empty string rather than an error. The LaunchSpec decides which
 * provider-specific members are looked at.
 */
#include "acp/connection/launch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "acp/config/grok_models.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

// Accepts null and non-objects, so lookups can be nested without checks between them: in
// Find(Find(meta, "a"), "b") a missing "a" simply gives null. The pointer returned points into the
// tree passed in.
const canonical::Value* Find(const canonical::Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject()) return nullptr;
  return v->AsObject().Find(key);
}

// Strict about the type: a missing member, the text "true" and the number 1 all count as false.
bool IsTrue(const canonical::Value* v) { return v != nullptr && v->IsBool() && v->AsBool(); }
bool IsObject(const canonical::Value* v) { return v != nullptr && v->IsObject(); }
// Missing, null and non-string values all become the empty string. A caller that must refuse a
// wrong type has to test IsString itself, as the Grok version checks do.
std::string StringOf(const canonical::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}
// Matches by value across both number kinds, so 1 and 1.0 both equal 1. An integer whose Int64
// conversion reports failure is unequal to everything. Where the written form matters, the caller
// must also test the value's own IsInt.
bool IsInt(const canonical::Value* v, int64_t want) {
  if (v == nullptr) return false;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    return ok && n == want;
  }
  return v->IsFloat() && v->AsFloat() == static_cast<double>(want);
}

// A JSON number equal to 1 (1 and 1.0; never the text "1").
bool IsNumberOne(const canonical::Value* v) { return IsInt(v, 1); }

}  // namespace

bool ValidIdentifier(std::string_view s) {
  // The empty test must come before s[0] is read. The cast to unsigned char is needed because
  // std::isalnum is undefined for negative char values, which bytes from 0x80 up are where char is
  // signed.
  if (s.empty() || s.size() > 160 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  // Punctuation is accepted from the second character on, so "a-" passes and "-a" does not.
  for (char c : s.substr(1)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' ||
          c == '@' || c == '+' || c == '-')) {
      return false;
    }
  }
  // isalnum under the C locale: ASCII letters and digits only.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool ValidSHA256(std::string_view s) { return platform::text::IsLowerHexDigest(s); }

// Returns at the first broken rule, so the order of the checks decides which message a spec with
// several faults gets: an empty argument is reported ahead of a malformed environment entry.
errors::Status LaunchSpec::Validate() const {
  if (omit_empty_mcp_servers && provider != "openclaw") {
    return errors::Fail("acp: only the reviewed OpenClaw bridge may omit empty mcpServers");
  }
  // The empty-vector test has to stay first, since argv[0] is read right after it and again on the
  // next check.
  if (argv.empty() || platform::text::IsAsciiBlank(argv[0]))
    return errors::Fail("acp: launch argv is required");
  if (argv[0].front() != '/') return errors::Fail("acp: launch executable must be absolute");
  if (!executable_sha256.empty() && !ValidSHA256(executable_sha256)) {
    return errors::Fail("acp: executable digest must be SHA-256");
  }
  // Covers the program path as well as its arguments. A NUL would end the C string handed to exec
  // early, so the child would get a shorter argument than the one checked here.
  for (const std::string& a : argv) {
    if (a.empty() || platform::text::HasNul(a))
      return errors::Fail("acp: launch argv contains invalid value");
  }
  // An absent environment passes here; the entry rules apply just to one that is present.
  if (env) {
    std::set<std::string> names;
    for (const std::string& e : *env) {
      if (platform::text::HasNul(e)) return errors::Fail("acp: launch environment contains NUL");
      const size_t eq = e.find('=');
      // The first '=' splits the entry, so "A=b=c" is the name A with the value "b=c", and "A=" is
      // a valid empty value. Names are lower-cased before the insert, which makes "PATH=/a" and
      // "path=/b" a repeat. The position tests come first so that substr gets a real name length.
      if (eq == std::string::npos || eq == 0 ||
          !names.insert(platform::text::AsciiLower(e.substr(0, eq))).second) {
        return errors::Fail("acp: launch environment is invalid");
      }
    }
  }
  if (platform::text::HasNul(dir)) return errors::Fail("acp: launch directory is invalid");
  // Unlike environment names, these ids are compared with their case: "a" and "A" may stand
  // together, "a" twice may not.
  std::set<std::string> ids;
  for (const std::string& id : automatic_auth_method_ids) {
    if (!ValidIdentifier(id))
      return errors::Fail("acp: automatic authentication method is invalid");
    if (!ids.insert(id).second) return errors::Fail("acp: automatic authentication method repeats");
  }
  if (!framework_prompt_transport.empty() && !ValidIdentifier(framework_prompt_transport)) {
    return errors::Fail("acp: framework prompt transport is invalid");
  }
  return {};
}

// A negative value falls back just as zero does: -1 ms gives 90000 ms. StartupTimeout follows the
// same rule with its own default.
std::chrono::milliseconds LaunchSpec::RequestTimeout() const {
  return request_timeout.count() > 0 ? request_timeout : kDefaultRequestTimeout;
}

std::chrono::milliseconds LaunchSpec::StartupTimeout() const {
  return startup_timeout.count() > 0 ? startup_timeout : kDefaultStartupTimeout;
}

// Text has to be exactly "1", so the string "1.0" fails while the number 1.0 passes through IsInt.
bool ProtocolVersionOne(const canonical::Value& v) {
  if (v.IsAbsent()) return false;
  if (v.IsString()) return v.AsString() == "1";
  return IsInt(&v, 1);
}

namespace {

// Entries must be written in lower case, because Listed lowers the name it is asked about and
// compares it with these as they stand. The array size must equal the number of entries: a larger
// one would leave empty views at the end, and an empty name would then match.
constexpr std::array<std::string_view, 21> kInheritedEnvironment = {"appdata",
                                                                    "claude_config_dir",
                                                                    "codex_home",
                                                                    "comspec",
                                                                    "grok_home",
                                                                    "grok_max_concurrent_subagents",
                                                                    "grok_subagent_limit_behavior",
                                                                    "grok_subagents",
                                                                    "grok_subagents_max_depth",
                                                                    "home",
                                                                    "initial_agent_mode",
                                                                    "lang",
                                                                    "lc_all",
                                                                    "localappdata",
                                                                    "no_browser",
                                                                    "path",
                                                                    "systemroot",
                                                                    "temp",
                                                                    "tmp",
                                                                    "userprofile",
                                                                    "windir"};

constexpr std::array<std::string_view, 5> kLaunchEnvironment = {
    "augment_disable_auto_update", "claude_code_disable_auto_memory", "codex_config",
    "disable_mcp_config_filtering", "qwen_code_legacy_mcp_blocking"};

// Compares whole names, not prefixes: "Path" is found, "PATH_X" is not. The size is a template
// parameter so that both lists can share the search.
template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view name) {
  const std::string lower = platform::text::AsciiLower(name);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace

bool InheritedEnvironmentName(std::string_view name) { return Listed(kInheritedEnvironment, name); }

bool LaunchEnvironmentName(std::string_view name) { return Listed(kLaunchEnvironment, name); }

std::optional<std::vector<std::string>> ChildEnvironment(
    const std::optional<std::vector<std::string>>& env) {
  // Absent and empty stay distinct: an environment with no listed name gives an empty vector, not
  // nullopt.
  if (!env) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& e : *env) {
    // Without an '=' find gives npos and the whole entry is taken as the name. An entry that
    // passes is copied unchanged, with its own case and value.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (InheritedEnvironmentName(name) || LaunchEnvironmentName(name)) out.push_back(e);
  }
  return out;
}

errors::Result<Capability> ParseCapability(std::string_view raw, const LaunchSpec& spec) {
  // One JSON object with exact numbers; nothing after it.
  const size_t end = jsonrpc::FirstValueEnd(raw);
  // When no end of the first value is found this check is skipped and the decoder below judges the
  // text.
  if (end != std::string_view::npos && !jsonrpc::Blank(raw.substr(end))) {
    return errors::Fail("acp: trailing model catalog data");
  }
  // Numbers as written and no repeated member name, as every catalog is read.
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  exact.keep_number_text = true;
  exact.last_duplicate_wins = false;
  errors::Result<canonical::Value> decoded = canonical::DecodeLenient(raw, exact);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->IsObject()) return errors::Fail("acp: model catalog is not a JSON object");
  // The rows are read as written (their digests see every number as sent); everything else
  // with the numbers normalised.
  const canonical::Value exact_top = *decoded;
  const canonical::Value normal = NormalizeCatalogNumbers(*decoded);
  // Pointers from Find lead into these local trees and end with this call, so whatever the
  // Capability keeps is copied out of them.
  const canonical::Value* top = &normal;

  Capability cap;
  cap.provider = spec.provider;
  cap.profile_id = spec.profile_id;
  cap.supports_cancel = spec.supports_cancel;
  const canonical::Value* version = Find(top, "protocolVersion");
  // The snake-case spelling is consulted when the first is missing or null. Any other value under
  // "protocolVersion", even an unsupported one, wins.
  if (version == nullptr || version->IsNull()) version = Find(top, "protocol_version");
  if (version != nullptr) cap.protocol_version = *version;
  const bool v1 = ProtocolVersionOne(cap.protocol_version);
  // Needs protocol version 1 and a launch that does not omit empty server lists; the agent's own
  // capabilities are not consulted.
  cap.supports_mcp_stdio = v1 && !spec.omit_empty_mcp_servers;

  // "agentInfo" comes second and replaces the whole identity, not just the fields it has:
  // {"agent":{"version":"2"},"agentInfo":{"name":"x"}} ends with the name "x" and an empty
  // version.
  for (std::string_view key : {"agent", "agentInfo"}) {
    const canonical::Value* a = Find(top, key);
    if (IsObject(a)) {
      cap.agent.name = StringOf(Find(a, "name"));
      cap.agent.version = StringOf(Find(a, "version"));
    }
  }
  const canonical::Value* meta = Find(top, "_meta");
  if (spec.provider == "grok") {
    const canonical::Value* info = Find(top, "agentInfo");
    // StringOf has already turned a wrong type into an empty version above, so the member is
    // looked at again here: a version of 7 fails the result instead of passing as unknown.
    if (const canonical::Value* v = Find(info, "version"); IsObject(info) && v != nullptr) {
      if (!v->IsString() || !ValidIdentifier(v->AsString())) {
        return errors::Fail("acp: invalid Grok agent version");
      }
    }
    if (IsObject(meta)) {
      // Any object under "_meta" fixes the name, whatever "agentInfo" called the agent.
      cap.agent.name = "grok";
      if (const canonical::Value* v = Find(meta, "agentVersion"); v != nullptr) {
        if (!v->IsString() || !ValidIdentifier(v->AsString())) {
          return errors::Fail("acp: invalid Grok native agent version");
        }
        // Compared before the assignment below overwrites it. An empty earlier version is no
        // conflict, but "9.9.0" against "9.9.1" is refused.
        if (!cap.agent.version.empty() && cap.agent.version != v->AsString()) {
          return errors::Fail("acp: inconsistent Grok agent version");
        }
        cap.agent.version = v->AsString();
      }
      // The runtime's own catalog: its models, or a failed initialize.
      if (const canonical::Value* state = Find(meta, "modelState"); state != nullptr) {
        cap.models = DZ_TRY(GrokNativeModels(*state));
      }
    }
  }
  if (spec.provider == "codex" &&
      spec.framework_prompt_transport == "codex-acp-1.13.1-addendum-v1") {
    const canonical::Value* origin = Find(meta, "vantorelMemoryOrigin");
    // A size of 2 with both names found leaves no room for a third member. The text comparison
    // must precede the last term, which dereferences the lookup: it can hold just for a string
    // that is present.
    cap.supports_memory_origin =
        IsObject(origin) && origin->AsObject().size() == 2 &&
        IsInt(Find(origin, "schemaVersion"), 1) &&
        StringOf(Find(origin, "transport")) == "vantorel-codex-memory-origin-v1" &&
        Find(origin, "transport")->IsString();
    // Each confirmation is exactly the object offered: one member too many, or a value of
    // another type, confirms nothing.
    auto exactly = [&](std::string_view key, size_t members) {
      const canonical::Value* v = Find(meta, key);
      return IsObject(v) && v->AsObject().size() == members &&
             IsNumberOne(Find(v, "schemaVersion"));
    };
    cap.supports_native_connections = exactly("vantorelConnections", 1);
    cap.computer_route = exactly("vantorelCodexComputerRoute", 1);
    const canonical::Value* transport = Find(Find(meta, "vantorelMcpRefresh"), "transport");
    // The two members are the schema number and the transport, so an extra one fails the size test
    // even when both of those are right.
    cap.computer_refresh = exactly("vantorelMcpRefresh", 2) && transport != nullptr &&
                           transport->IsString() &&
                           transport->AsString() == "vantorel-codex-mcp-refresh-v1";
    cap.supports_computer_route_control = cap.computer_route && cap.computer_refresh;
  }
  const canonical::Value* caps = Find(top, "agentCapabilities");
  if (IsObject(caps)) {
    cap.supports_load = IsTrue(Find(caps, "loadSession"));
    cap.supports_resume = IsTrue(Find(caps, "resumeSession"));
    const canonical::Value* prompt = Find(caps, "promptCapabilities");
    if (IsObject(prompt)) cap.supports_image = IsTrue(Find(prompt, "image"));
    const canonical::Value* session = Find(caps, "sessionCapabilities");
    if (IsObject(session)) {
      // Session features are announced by an object, which may be empty: "close":{} counts and
      // "close":true does not. The load, resume and image flags are the reverse and need a JSON
      // true.
      cap.supports_session_close = IsObject(Find(session, "close"));
      cap.supports_session_delete = IsObject(Find(session, "delete"));
      cap.supports_session_list = IsObject(Find(session, "list"));
      cap.supports_system_prompt_append = v1 && IsObject(Find(session, "systemPrompt"));
      cap.supports_additional_directories = v1 && IsObject(Find(session, "additionalDirectories"));
    }
  }
  if (const canonical::Value* methods = Find(top, "authMethods");
      methods != nullptr && methods->IsArray()) {
    for (const canonical::Value& item : methods->AsArray()) {
      if (!item.IsObject()) continue;
      const canonical::Value* type = Find(&item, "type");
      const std::string id = StringOf(Find(&item, "id"));
      // A missing type is a null pointer here, while an explicit "type":null is not, so the latter
      // does not count for Grok either.
      const bool counts = (type != nullptr && type->IsString() && type->AsString() == "agent") ||
                          (spec.provider == "grok" && type == nullptr && id == "cached_token");
      // A malformed id is dropped without failing the result. Order and repeats are kept as sent.
      if (counts && ValidIdentifier(id)) cap.auth_methods.push_back(id);
    }
  }
  // The reviewed Claude adapter advertises the explicit-model path by an addendum of exactly one
  // member whose number is written 1 (read from the numbers as sent: 1.0 is not it).
  if (spec.provider == "claude" &&
      spec.framework_prompt_transport == "claude-acp-0.70.0-addendum-v1") {
    const canonical::Value* addendum =
        Find(Find(Find(&exact_top, "agentCapabilities"), "_meta"), "vantorelClaudeExplicitModel");
    const canonical::Value* version = Find(addendum, "schemaVersion");
    // The value's own IsInt is tested next to the helper because the helper alone would also take
    // 1.0.
    cap.supports_claude_explicit_model = IsObject(addendum) && addendum->AsObject().size() == 1 &&
                                         version != nullptr && version->IsInt() &&
                                         IsInt(version, 1);
  }
  // Codex runtimes that report their auth status can tell whether the user is signed in.
  if (spec.provider == "codex" && IsObject(caps)) {
    const canonical::Value* caps_meta = Find(caps, "_meta");
    // An empty object is enough. This does not depend on the framework prompt transport, unlike
    // the other Codex flags.
    cap.supports_provider_account_state = IsObject(Find(caps_meta, "authStatus"));
  }
  // Configuration rows that do not parse are left out, and so are the models they would give.
  if (const canonical::Value* rows = Find(&exact_top, "configOptions"); rows != nullptr) {
    if (errors::Result<std::vector<ConfigOption>> parsed = ParseConfigMap(*rows)) {
      cap.config_options = std::move(*parsed);
      // Models already set at this point came from the Grok model state, and they win over those
      // the rows would give. The rows are read from the Capability because parsed has been moved
      // from.
      if (cap.models.empty()) cap.models = ModelsFromConfig(cap.config_options);
    }
  }
  // Runs last so that it sees the models of either source.
  cap.models = RouteModelContexts(spec.provider, std::move(cap.models));
  return cap;
}

}  // namespace darovidiz::acp
