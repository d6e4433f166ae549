// The configuration of a daemon-running subcommand and the flags every one of them shares: the
// trusted workspace and agent identity, the packaged runtime's paths and the direct provider
// settings (authority digests, proved authentication methods and the pinned Codex, Claude,
// Grok and Qwen settings).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/entry.h"
#include "platform/flags/flags.h"
#include "providerconfig/flags.h"

namespace darovidiz::cmd {

namespace flags = platform::flags;

// The direct provider settings and the descriptor references, as the provider configuration
// reads them.
using PinnedProviderFlags = providerconfig::PinnedProviderFlags;
using GrokProviderFlags = providerconfig::GrokProviderFlags;
using QwenProviderFlags = providerconfig::QwenProviderFlags;
using ProviderFlags = providerconfig::ProviderFlags;
using RuntimeDescriptorRef = providerconfig::RuntimeDescriptorRef;

// One invocation's configuration: the flags fill the identity, paths and provider settings;
// the command and the composition fill the rest.
struct Config {
  bool prepare_switch_target = false;
  bool desktop_browser = false;
  bool desktop_computer = false;
  bool desktop_interactions = false;
  std::string workspace_root;
  std::string workspace_id;
  std::string agent_id;
  std::string dashboard;
  std::string node;
  ProviderFlags providers;
  std::string runtime_manifest;
  std::string generic_acp_registrations;
  std::string generic_acp_registrations_sha256;
  std::string mcp_global_catalog;
  // The daemon variables that external MCP servers' environment references may name
  // (comma-separated); empty: none.
  std::string mcp_env_passthrough;
  std::string runtime_root;
  std::string framework_rules_root;
  // The private directory of the socket the sessions' MCP servers announce themselves on; set by
  // the composition, never a flag (empty: none).
  std::string session_mcp_dir;
  std::vector<RuntimeDescriptorRef> descriptors;
};

// A repeatable text flag: each occurrence appends its text unchanged; a text that is empty
// after trimming white space is refused with "empty auth method". Its text form joins the
// elements with ",".
class AppendValues final : public flags::Value {
 public:
  explicit AppendValues(std::vector<std::string>* values) : values_(values) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::vector<std::string>* values_;
};

// Registers the common flags on set and returns the record they fill when set parses; the set
// points into the record, which must outlive its parse.
std::unique_ptr<Config> CommonFlags(flags::FlagSet& set);

// Registers the six flags "acp-<provider>-..." of a pinned provider bundle, writing to target.
void BindProviderFlags(flags::FlagSet& set, std::string_view provider, PinnedProviderFlags* target);

// The identity checks of a parsed configuration: an absolute workspace root ("runtime
// workspace root must be absolute"), then non-blank workspace and agent ids ("workspace and
// agent are required").
Status ValidateConfig(const Config& config);

}  // namespace darovidiz::cmd
