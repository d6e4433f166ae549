// The provider runtime of the composed daemon, configured once from the daemon's settings: the
// disabled provider when nothing is configured, the static provider over pinned Codex and Claude
// Code bundles and a pinned Grok executable, or the dynamic provider whose routes are resolved
// per request from runtime descriptors and generic ACP registrations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/debug.h"
#include "acp/supervisor/supervisor.h"
#include "providerconfig/authority.h"
#include "providerconfig/catalogs.h"
#include "providerconfig/manifest.h"
#include "runtimediag/log.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/provider/release_data.h"

namespace darovidiz::providerconfig {

inline const errors::Error kErrIncomplete("incomplete verified ACP provider configuration");
inline const errors::Error kErrDescriptorRuntime("verified descriptor runtime is unavailable");
inline const errors::Error kErrCursorProfile("Cursor profile requires a registered Cursor runtime");
inline const errors::Error kErrDescriptorRef("runtime descriptor reference is invalid");
inline const errors::Error kErrDescriptorRepeats("runtime descriptor repeats host");
inline const errors::Error kErrNoVerifiedBundle("bundled descriptor has no verified bundle");
inline const errors::Error kErrRegistrationConflict(
    "generic ACP registration conflicts with packaged route");

// The fixed host order of the dynamic provider.
const std::vector<std::string>& DynamicHostOrder();

// What configuring the provider reads.
struct Settings {
  std::string workspace_root;
  std::string workspace_id;
  std::string agent_id;
  RuntimeSettings runtime;
  std::string generic_acp_registrations;
  std::string generic_acp_registrations_sha256;
  std::string framework_rules_root;
  // The socket the sessions' MCP servers announce themselves on (acp::SupervisorOptions).
  std::string session_mcp_dir, session_mcp_socket;
  acp::DebugLog* debug = nullptr;           // not owned
  runtimediag::Log* diagnostics = nullptr;  // not owned
  // The daemon's process environment (NAME=value) and a reader of one variable.
  std::vector<std::string> environment;
  std::function<std::string(std::string_view)> getenv;
  // Builds the session host's Grok route resolver from a discovery; the Grok Build route
  // resolver by default.
  GrokResolverFactory grok_resolver;
  // The Grok discovery; acp::DiscoverGrok with the fixed lookup below the home when empty.
  GrokDiscoverer discover_grok;
  // The reviewed Qwen Code bundle digests; the build's (none in a plain build) unless set.
  sessionhost::provider::QwenDigests qwen_digests = sessionhost::provider::BuildReleaseData().qwen;
};

struct ProviderRuntime {
  // What the session host drives; it owns the supervisor, the resolvers and their members.
  std::shared_ptr<sessionhost::host::Provider> provider;
  std::vector<std::string> hosts;
  std::string default_host;
  bool available = false;
};

// Every operation answers "session host operation is unsupported", Capabilities a bare "codex"
// capability, Close nothing. It never runs a runtime, and says so: no host's runtime is
// connected (so a start-up host's saved connection can be disabled or removed).
class DisabledProvider final : public sessionhost::host::Provider,
                               public sessionhost::host::ProviderRuntimeStatus {
 public:
  bool RuntimeConnected(std::string_view) override { return false; }
  errors::Result<sessionhost::host::Capability> Capabilities(const sync::Context& ctx,
                                                             std::string_view host_id) override;
  errors::Result<sessionhost::host::ProviderOutcome> Submit(
      const sync::Context& ctx, sessionhost::host::ProviderRequest request) override;
  errors::Result<sessionhost::host::ProviderOutcome> Observe(const sync::Context& ctx,
                                                             std::string_view turn_id) override;
  errors::Result<bool> Cancel(const sync::Context& ctx, std::string_view turn_id) override;
  errors::Status Close(const sync::Context& ctx) override;
};

// Configures the provider. authority is the runtime policy authority (only the dynamic provider
// needs it). The background work of the dynamic provider lives in ctx.
errors::Result<ProviderRuntime> ConfiguredProvider(
    const sync::Context& ctx, std::shared_ptr<const runtimepolicy::Authority> authority,
    Settings settings);

// The reviewed Qwen Code bundle as the build packages it in the runtime folder: the unpacked
// tree and the archive it came from. A Qwen Code descriptor configured without either of the
// bundle's paths is served from there.
QwenProviderFlags PackagedQwenBundle(const std::string& runtime_root);

// Builds the supervisor; when that fails with a framework rules root, once more without it.
errors::Result<std::unique_ptr<acp::Supervisor>> NewProductACPSupervisor(
    acp::SupervisorOptions options);

}  // namespace darovidiz::providerconfig
