// The provider side of a front goal's scope: whether a session's retained handle still names a
// live, framework-receipted route of its host, and a fingerprint of everything its next turn
// would run on. Every doubt is an unknown scope with its reason; nothing is changed anywhere.
#include <memory>
#include <optional>
#include <span>

#include "acp/route/framework_prompt.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"

namespace darovidiz::sessionhost::provider {

namespace {

// The launch settings a scope fingerprint hashes, each under its member name and in the launch
// settings' own order; the timeouts in milliseconds and the pinned Claude registry whole.
struct PinnedModel {
  std::string model_id;
  std::string display_name;

  static const domain::Fields<PinnedModel>& Table() {
    using M = PinnedModel;
    static const domain::Fields<M> table{
        domain::Written<&M::model_id>("ModelID"),
        domain::OmitEmpty(domain::Written<&M::display_name>("DisplayName")),
    };
    return table;
  }
};

struct PinnedRegistry {
  int64_t schema_version = 0;
  std::string source;
  std::string runtime_version;
  std::string source_registry_sha256;
  std::string source_artifact_sha256;
  std::vector<PinnedModel> models;

  static const domain::Fields<PinnedRegistry>& Table() {
    using R = PinnedRegistry;
    using domain::Written;
    static const domain::Fields<R> table{
        Written<&R::schema_version>("SchemaVersion"),
        Written<&R::source>("Source"),
        Written<&R::runtime_version>("RuntimeVersion"),
        Written<&R::source_registry_sha256>("SourceRegistrySHA256"),
        Written<&R::source_artifact_sha256>("SourceArtifactSHA256"),
        Written<&R::models>("Models"),
    };
    return table;
  }
};

struct LaunchSettings {
  std::string provider;
  std::string profile_id;
  std::vector<std::string> argv;
  std::string dir;
  std::optional<std::vector<std::string>> env;
  int64_t startup_timeout_ms = 0;
  int64_t request_timeout_ms = 0;
  bool supports_cancel = false;
  bool omit_empty_mcp_servers = false;
  std::string public_task_projection_policy;
  std::vector<std::string> automatic_auth_method_ids;
  std::string executable_sha256;
  std::string framework_prompt_transport;
  std::optional<PinnedRegistry> claude_model_registry;
  bool claude_sdk306_controls_proved = false;

  static LaunchSettings Of(const acp::LaunchSpec& l) {
    LaunchSettings s{l.provider,
                     l.profile_id,
                     l.argv,
                     l.dir,
                     l.env,
                     static_cast<int64_t>(l.startup_timeout.count()),
                     static_cast<int64_t>(l.request_timeout.count()),
                     l.supports_cancel,
                     l.omit_empty_mcp_servers,
                     l.public_task_projection_policy,
                     l.automatic_auth_method_ids,
                     l.executable_sha256,
                     l.framework_prompt_transport,
                     std::nullopt,
                     l.claude_sdk306_controls_proved};
    if (const auto& r = l.claude_model_registry) {
      PinnedRegistry pinned{r->schema_version,         r->source,
                            r->runtime_version,        r->source_registry_sha256,
                            r->source_artifact_sha256, {}};
      for (const acp::ClaudeModelCandidate& m : r->models)
        pinned.models.push_back({m.model_id, m.display_name});
      s.claude_model_registry = std::move(pinned);
    }
    return s;
  }

  static const domain::Fields<LaunchSettings>& Table() {
    using L = LaunchSettings;
    using domain::Written;
    static const domain::Fields<L> table{
        Written<&L::provider>("Provider"),
        Written<&L::profile_id>("ProfileID"),
        Written<&L::argv>("Argv"),
        Written<&L::dir>("Dir"),
        Written<&L::env>("Env"),
        Written<&L::startup_timeout_ms>("StartupTimeout"),
        Written<&L::request_timeout_ms>("RequestTimeout"),
        Written<&L::supports_cancel>("SupportsCancel"),
        Written<&L::omit_empty_mcp_servers>("OmitEmptyMCPServers"),
        Written<&L::public_task_projection_policy>("PublicTaskProjectionPolicy"),
        Written<&L::automatic_auth_method_ids>("AutomaticAuthMethodIDs"),
        Written<&L::executable_sha256>("ExecutableSHA256"),
        Written<&L::framework_prompt_transport>("FrameworkPromptTransport"),
        Written<&L::claude_model_registry>("ClaudeModelRegistry"),
        Written<&L::claude_sdk306_controls_proved>("ClaudeSDK306ControlsProved"),
    };
    return table;
  }
};

// The object a scope fingerprint hashes, its members in this order. The launch settings may
// hold an environment: the text is only ever hashed.
struct ScopeObject {
  std::string host;
  std::string session;
  std::string handle;
  std::string route;
  int64_t generation = 0;
  int64_t retirement_epoch = 0;
  LaunchSettings launch;
  jsonwriter::RawJSON immutable;

  static const domain::Fields<ScopeObject>& Table() {
    using S = ScopeObject;
    using domain::Written;
    static const domain::Fields<S> table{
        Written<&S::host>("Host"),
        Written<&S::session>("Session"),
        Written<&S::handle>("Handle"),
        Written<&S::route>("Route"),
        Written<&S::generation>("Generation"),
        Written<&S::retirement_epoch>("RetirementEpoch"),
        Written<&S::launch>("Launch"),
        Written<&S::immutable>("Immutable"),
    };
    return table;
  }
};

bool SameImmutable(const std::optional<canonical::Object>& a,
                   const std::optional<canonical::Object>& b) {
  if (!a || !b) return !a && !b;
  return canonical::Equal(canonical::Value(*a), canonical::Value(*b));
}

host::FrontGoalProviderScope Unknown(std::string reason) {
  host::FrontGoalProviderScope s;
  s.state = "unknown";
  s.reason = std::move(reason);
  return s;
}

}  // namespace

// Everything one scope's two digests were computed from, and the digests.
struct ACPProvider::RememberedScope {
  // The route the scope was ready on; a fixed route's completed route is shared, so the very
  // same object is the very same route.
  std::shared_ptr<const ACPRouteConfig> config;
  // The Grok release table the route's checks were judged against.
  std::span<const acp::GrokRelease> releases;
  std::string route_digest;
  std::string handle;
  ACPHandle decoded_handle;  // what the handle's text decodes to
  int64_t generation = 0;
  uint64_t retirement_epoch = 0;
  std::string fingerprint;
};

namespace {

// Sessions whose scope is remembered at most; past it the memory starts again.
constexpr size_t kMaxRememberedScopes = 256;

}  // namespace

host::FrontGoalProviderScope ACPProvider::FrontGoalScope(const sync::Context& ctx,
                                                         std::string_view host_id,
                                                         std::string_view session_id,
                                                         std::string_view provider_handle,
                                                         int64_t generation) {
  if (!Matches(Patterns().host_id, host_id) || !Matches(Patterns().identifier, session_id) ||
      generation < 1)
    return Unknown("scope_unavailable");
  std::string scope(host_id);
  scope.push_back('\0');
  scope.append(session_id);
  std::shared_ptr<const RememberedScope> remembered;
  {
    std::lock_guard lock(scope_memo_mu_);
    if (auto it = scope_memo_.find(scope); it != scope_memo_.end()) remembered = it->second;
  }
  // Only the canonical text of a handle is accepted. Decoding and the canonical check are
  // functions of the text alone, so the text a ready scope was made of is not read again.
  std::optional<ACPHandle> read;
  const ACPHandle* handle = nullptr;
  if (remembered && remembered->handle == provider_handle) {
    handle = &remembered->decoded_handle;
  } else {
    auto decoded = DecodeACPHandle(provider_handle);
    if (!decoded) return Unknown("framework_mismatch");
    auto again = EncodeACPHandle(*decoded);
    if (!again || *again != provider_handle) return Unknown("framework_mismatch");
    handle = &read.emplace(std::move(*decoded));
  }
  if (handle->host_id != host_id) return Unknown("framework_mismatch");
  ACPRouteRequest request;
  request.host_id = std::string(host_id);
  request.session_id = std::string(session_id);
  request.mode = handle->grok_requested_mode;
  auto routed = ScopeRoute(ctx, request);
  if (!routed || (*routed)->basic_acp_only) return Unknown("route_unavailable");
  const acp::Route& route = (*routed)->route;
  if (!route.identity) return Unknown("route_mismatch");
  // The route a ready scope was made on, the same object: its digest and its checks hold as
  // they did then.
  const std::span<const acp::GrokRelease> releases = acp::GrokReleases();
  const bool same_route = remembered && remembered->config == *routed &&
                          remembered->releases.data() == releases.data() &&
                          remembered->releases.size() == releases.size();
  const acp::Route* before = remembered ? &remembered->config->route : nullptr;
  const bool same_identity =
      same_route || (before != nullptr && before->identity->SameAs(*route.identity));
  auto digest =
      same_identity ? Result<std::string>(remembered->route_digest) : route.identity->Digest();
  if (!digest || *digest != handle->route_digest) return Unknown("route_mismatch");
  // The offer is made of constants: made and checked once.
  static const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  static const bool offer_valid = acp::ValidateOffer(offer).has_value();
  const acp::FrameworkInstructionReceipt receipt{
      1, handle->framework_version, handle->framework_sha256, handle->framework_transport,
      handle->framework_applied};
  if (handle->schema_version != 2 || !offer_valid ||
      !acp::ReceiptMatchesValidOffer(receipt, offer, route.launch.framework_prompt_transport))
    return Unknown("framework_mismatch");
  if (!same_route && !acp::ValidateFrameworkRoute(offer, route, releases))
    return Unknown("framework_mismatch");
  const auto [epoch, open] = supervisor_->PublicReadEpoch(scope);
  if (!open) return Unknown("scope_unavailable");

  host::FrontGoalProviderScope ready;
  ready.state = "ready";
  ready.route_digest = *digest;
  ready.framework_version = handle->framework_version;
  ready.framework_sha256 = handle->framework_sha256;
  ready.framework_transport = handle->framework_transport;
  // The fingerprint hashes the host, the session, the handle, the generation, the epoch, the
  // route's digest, its launch settings and its immutable settings, nothing else.
  if (same_identity && remembered->handle == provider_handle &&
      remembered->generation == generation && remembered->retirement_epoch == epoch &&
      (same_route ||
       (before->launch == route.launch && SameImmutable(before->immutable, route.immutable)))) {
    ready.fingerprint = remembered->fingerprint;
    return ready;
  }

  ScopeObject object;
  object.host = std::string(host_id);
  object.session = std::string(session_id);
  object.handle = std::string(provider_handle);
  object.route = *digest;
  object.generation = generation;
  object.retirement_epoch = static_cast<int64_t>(epoch);
  object.launch = LaunchSettings::Of(route.launch);
  auto immutable =
      canonical::Encode(canonical::Value(route.immutable.value_or(canonical::Object{})));
  if (!immutable) return Unknown("route_unavailable");
  object.immutable.text = std::move(*immutable);
  auto text = domain::TaggedJSON(object);
  if (!text) return Unknown("route_unavailable");

  ready.fingerprint = platform::crypto::SHA256Hex(*text);

  auto kept = std::make_shared<RememberedScope>();
  kept->config = *routed;
  kept->releases = releases;
  kept->route_digest = *digest;
  kept->handle = std::string(provider_handle);
  kept->decoded_handle = *handle;
  kept->generation = generation;
  kept->retirement_epoch = epoch;
  kept->fingerprint = ready.fingerprint;
  std::lock_guard lock(scope_memo_mu_);
  if (scope_memo_.size() >= kMaxRememberedScopes && !scope_memo_.contains(scope))
    scope_memo_.clear();
  scope_memo_[scope] = std::move(kept);
  return ready;
}

}  // namespace darovidiz::sessionhost::provider
