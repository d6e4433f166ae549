// How one agent process is started (the LaunchSpec and its checks) and what it
// advertised at initialisation (Capability).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/connection/claude_candidates.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// "^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,159}$": identifiers and versions.
bool ValidIdentifier(std::string_view s);
// "^[0-9a-f]{64}$": a lower-case hex SHA-256.
bool ValidSHA256(std::string_view s);

inline constexpr std::chrono::seconds kDefaultStartupTimeout{60};
inline constexpr std::chrono::seconds kDefaultRequestTimeout{90};

struct LaunchSpec {
  std::string provider;
  std::string profile_id;
  std::vector<std::string> argv;  // program first, absolute
  std::string dir;
  // "NAME=value" entries: the child's whole environment (never inherited; nullopt refuses the
  // launch). Entries named VANTOREL_* never reach a child.
  std::optional<std::vector<std::string>> env;
  std::chrono::milliseconds startup_timeout{0};  // zero or less: 60 s
  std::chrono::milliseconds request_timeout{0};  // zero or less: 90 s
  bool supports_cancel = false;
  bool omit_empty_mcp_servers = false;
  std::string public_task_projection_policy;
  std::vector<std::string> automatic_auth_method_ids;
  std::string executable_sha256;  // 64 lower-case hex digits or empty
  std::string framework_prompt_transport;
  // Claude bundles: the pinned model registry (nullopt: none) and whether the SDK 0.3.306 model
  // and effort controls are proved.
  std::optional<ClaudeModelCandidates> claude_model_registry;
  bool claude_sdk306_controls_proved = false;

  // The first refusal of the LaunchSpec's rules, in their fixed order.
  errors::Status Validate() const;
  std::chrono::milliseconds RequestTimeout() const;
  std::chrono::milliseconds StartupTimeout() const;
  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

struct AgentIdentity {
  std::string name, version;
};

struct Capability {
  std::string provider;
  std::string profile_id;
  canonical::Value protocol_version;  // absent when the agent gave none
  std::vector<Model> models;
  std::vector<ConfigOption> config_options;
  bool supports_load = false;
  bool supports_resume = false;
  bool supports_cancel = false;
  bool supports_session_close = false;
  bool supports_session_delete = false;
  bool supports_session_list = false;
  bool supports_image = false;
  bool supports_memory_origin = false;
  bool supports_mcp_stdio = false;
  // The Codex addendum confirmations of initialize: native connections (a session's own
  // connection catalog), the Computer Use route request, and the MCP refresh of a retained
  // session. Route control needs both of the last two.
  bool supports_native_connections = false;
  bool computer_route = false;
  bool computer_refresh = false;
  bool supports_computer_route_control = false;
  bool supports_claude_explicit_model = false;
  // The explicit Claude candidates a discovery session reported and proved against the pinned
  // registry, less those the proved models already offer (nullopt: none).
  std::optional<ClaudeModelCandidates> claude_model_candidates;
  bool supports_system_prompt_append = false;
  bool supports_additional_directories = false;
  AgentIdentity agent;
  bool authenticated = false;
  std::vector<std::string> auth_methods;
  bool supports_provider_account_state = false;
  std::string provider_account_state;
};

// Whether a protocol version value, printed in its shortest plain form, is "1" (1, 1.0 and the
// string "1" are; 2 and an absent value are not).
bool ProtocolVersionOne(const canonical::Value& v);

// The capability of a raw initialize result under a LaunchSpec, or why it is not one.
errors::Result<Capability> ParseCapability(std::string_view raw_result, const LaunchSpec& spec);

// The one allow-list of an agent child's environment, names compared without regard to case.
// Inherited: what a child may take from the daemon's own environment (its home and path, the
// locale, the temporary directories, the agents' own homes and settings). Set by a launch: the
// switches a route's launch adds itself (the providers' memory, MCP filtering, MCP discovery and
// update switches). Nothing else reaches a child: no key, token or database address of the daemon.
bool InheritedEnvironmentName(std::string_view name);
bool LaunchEnvironmentName(std::string_view name);

// The child's environment: the entries of env whose names are on the allow-list (inherited or
// set by a launch), in their order. nullopt stays nullopt.
std::optional<std::vector<std::string>> ChildEnvironment(
    const std::optional<std::vector<std::string>>& env);

}  // namespace darovidiz::acp
