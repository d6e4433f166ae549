/*
 * Builds the session provider that the settings call for. ConfiguredProvider applies a named
 * runtime manifest if that has not been done, then chooses between resolvers built from
 * descriptors and registrations, fixed routes built from pinned flags, and a disabled provider.
 * Both real paths gather what they create in one Holder, start a supervisor, build the provider
 * over it and finish in Made, which attaches the session preparer and readers. The objects refer
 * to each other by raw pointer, so the Holder must live as long as the provider, and the returned
 * shared pointer sees to that.
 */
#include "providerconfig/provider.h"

#include <chrono>
#include <map>
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/bundle.h"
#include "acp/route/bundle_route.h"
#include "acp/supervisor/grok_proof.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "providerconfig/diagnostics.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/codex_app_server_reader.h"
#include "sessionhost/provider/descriptor_resolvers.h"
#include "sessionhost/provider/generic_resolver.h"
#include "sessionhost/provider/grok_resolver.h"
#include "sessionhost/provider/native_import_readers.h"
#include "sessionhost/provider/qwen_resolver.h"

namespace darovidiz::providerconfig {

namespace host = sessionhost::host;
namespace fs = platform::fs;

namespace {

// Everything a configured provider owns, released in reverse: the provider first, then its
// supervisor, then the resolvers the provider routes through.
struct Holder {
  // The authorities the members consult, released after them.
  std::vector<std::shared_ptr<provider::ACPAuthorityResolver>> authorities;
  // Owns the resolvers that the composite reaches by raw pointer. The vector may grow, since that
  // moves the shared pointers and not the resolvers they point to.
  std::vector<std::shared_ptr<provider::ACPRouteResolver>> members;
  // Set only for descriptor and registration routes; with fixed routes it stays null.
  std::unique_ptr<provider::CompositeRouteResolver> composite;
  std::unique_ptr<acp::Supervisor> supervisor;
  // The supervisor as the provider's preparer of harness-switch target sessions.
  std::unique_ptr<provider::SupervisorSessionPreparer> preparer;
  // The readers of the harnesses' own stores and, for fixed routes, the verified bundles they
  // are built from.
  std::unique_ptr<provider::AppServerReaderFactory> readers;
  // The Grok import reader over the supervisor's live connections, and the OpenCode one.
  std::unique_ptr<provider::SupervisorGrokReader> grok_reader;
  std::unique_ptr<provider::RefusingOpenCodeReader> opencode_reader;
  // Set only for fixed routes.
  std::unique_ptr<provider::ReadBundleResolver> read_bundles;
  std::unique_ptr<provider::ACPProvider> acp;
  // The provider goes first because it was given raw pointers to the preparer, the readers and the
  // supervisor. Whatever is not reset here follows in reverse order of declaration, which releases
  // the members before the authorities they consult.
  ~Holder() {
    acp.reset();
    preparer.reset();
    supervisor.reset();
    composite.reset();
  }
};

// Still names a host and a default, so callers have one to show; available is what tells them that
// nothing can be run.
ProviderRuntime Disabled() {
  ProviderRuntime out;
  out.provider = std::make_shared<DisabledProvider>();
  out.hosts = {"codex"};
  out.default_host = "codex";
  out.available = false;
  return out;
}

// Last step of both building paths. The holder's supervisor and provider must already be set, and
// hosts must not be empty, because its first entry becomes the default.
ProviderRuntime Made(std::shared_ptr<Holder> holder, std::vector<std::string> hosts) {
  holder->preparer =
      std::make_unique<provider::SupervisorSessionPreparer>(holder->supervisor.get());
  holder->acp->SetSessionPreparer(holder->preparer.get());
  holder->readers = std::make_unique<provider::AppServerReaderFactory>();
  holder->grok_reader = std::make_unique<provider::SupervisorGrokReader>(
      holder->supervisor.get(), acp::QualifiedGrokImportRelease());
  holder->opencode_reader = std::make_unique<provider::RefusingOpenCodeReader>();
  // The factory gets bare pointers to the two import readers, so all three are kept in the holder.
  holder->readers->SetImportReaders(holder->grok_reader.get(), holder->opencode_reader.get());
  holder->acp->SetNativeReaders(holder->readers.get());
  ProviderRuntime out;
  // Taken before the holder is moved from, since holder is null afterwards.
  host::Provider* p = holder->acp.get();
  // The shared pointer points at the provider but owns the whole Holder, so dropping the last copy
  // releases the supervisor, resolvers and readers along with it.
  out.provider = std::shared_ptr<host::Provider>(std::move(holder), p);
  out.hosts = std::move(hosts);
  out.default_host = out.hosts.front();
  out.available = true;
  return out;
}

// Fixed routes are passed in here. Descriptor providers pass an empty list, because their routes
// are resolved through the composite.
acp::SupervisorOptions SupervisorOptionsOf(const Settings& s, std::vector<acp::Route> routes) {
  acp::SupervisorOptions o;
  o.framework_rules_root = s.framework_rules_root;
  o.session_mcp_dir = s.session_mcp_dir;
  o.session_mcp_socket = s.session_mcp_socket;
  // The build's reviewed Devin executables: the provider's framework set-up judges by the same.
  o.reviewed_devin_artifacts = acp::ReviewedDevinArtifacts();
  o.debug = s.debug;
  o.diagnostics = s.diagnostics;
  o.routes = std::move(routes);
  return o;
}

// The verified bundles of fixed routes, by host.
class StaticReadBundles final : public provider::ReadBundleResolver {
 public:
  std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) override {
    auto it = bundles.find(host_id);
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
  // The transparent comparison lets a string_view be looked up without first building a string.
  std::map<std::string, acp::LoadedBundle, std::less<>> bundles;
};

// Builds a route and a table entry for each pinned provider that has any flag set, then one
// supervisor over all the routes. A provider with only some of its flags fails the whole call and
// is not silently left out.
errors::Result<ProviderRuntime> StaticProvider(const sync::Context& ctx, const Settings& s) {
  const ProviderFlags& p = s.runtime.providers;
  // Only the Codex and Claude bundles are loaded with Node; Grok is started from its own
  // executable, so a Grok-only set-up needs no Node path.
  if ((p.codex.Any() || p.claude.Any()) && !RegularFile(s.runtime.node)) {
    return errors::Fail(kErrIncomplete);
  }
  // These go into the identity of every route, so they are required whichever provider is set.
  if (p.workspace_digest.empty() || p.os_digest.empty() || p.provider_home_digest.empty() ||
      p.mcp_digest.empty() || p.auth_methods.empty()) {
    return errors::Fail(kErrIncomplete);
  }
  std::vector<acp::Route> routes;
  routes.reserve(3);
  auto read_bundles = std::make_unique<StaticReadBundles>();
  std::map<std::string, provider::ACPRouteConfig> table;
  // Filled by position: workspace, operating system, provider home, then MCP.
  const acp::RouteAuthorities authorities{p.workspace_digest, p.os_digest, p.provider_home_digest,
                                          p.mcp_digest};
  // The bundle loader and the route table use different names for one provider: "claude" is the
  // loader's key, "claude_code" the host.
  struct Row {
    const char* key;
    const char* host;
    const PinnedProviderFlags* flags;
  };
  for (const Row& row :
       {Row{"codex", "codex", &p.codex}, Row{"claude", "claude_code", &p.claude}}) {
    if (!row.flags->Any()) continue;
    if (!row.flags->Complete()) return errors::Fail(kErrIncomplete);
    std::vector<host::ModelCapability> models = DZ_TRY(ReadModels(row.flags->model_catalog));
    acp::LoadedBundle bundle = DZ_TRY(acp::LoadPinnedBundle(
        ctx, row.flags->manifest, row.flags->manifest_sha256, row.flags->artifact_root,
        s.runtime.node, row.flags->working_directory, row.key, s.environment));
    acp::Route route = DZ_TRY(acp::BundleRoute(bundle, authorities, p.auth_methods, {}));
    // Both hosts' own sessions are read from their verified bundles.
    read_bundles->bundles.emplace(row.host, bundle);
    // Copied for the supervisor before the original is moved into the table, so both sides hold
    // the same route.
    routes.push_back(route);
    provider::ACPRouteConfig config;
    config.route = std::move(route);
    config.models = std::move(models);
    config.authenticated = true;
    table[row.host] = std::move(config);
  }
  if (p.grok.Any()) {
    if (!p.grok.Complete()) return errors::Fail(kErrIncomplete);
    std::vector<host::ModelCapability> models = DZ_TRY(ReadModels(p.grok.model_catalog));
    std::shared_ptr<const acp::PinnedAdapter> adapter =
        DZ_TRY(acp::NewGrokAdapter(p.grok.executable, p.grok.working_directory, p.grok.model,
                                   p.grok.effort, p.grok.artifact_digest, "", {}));
    // Grok has no bundle to derive an identity from, so it is put together here. One executable is
    // both adapter and runtime, which is why the same digest appears twice.
    acp::DurableRouteIdentity id;
    id.schema_version = 3;
    id.host = "grok_build";
    id.adapter_family = "grok-cli-acp";
    id.adapter_version = "native";
    id.adapter_artifact_digest = p.grok.artifact_digest;
    id.provider_runtime_family = "grok-cli";
    id.provider_runtime_version = "native";
    id.provider_runtime_artifact_digest = p.grok.artifact_digest;
    id.workspace_authority_digest = p.workspace_digest;
    id.os_principal_authority_digest = p.os_digest;
    id.provider_home_authority_digest = p.provider_home_digest;
    id.mcp_authority_digest = p.mcp_digest;
    id.launch_policy_revision = "grok-cli-launch-v1";
    id.auth_policy_revision = "grok-auth-v1";
    id.auth_policy_allowlist = p.auth_methods;
    acp::Route route;
    route.adapter = adapter;
    route.identity = std::move(id);
    // The resolved route replaces the one built by hand and must do so before it is copied, or the
    // supervisor and the table would hold the unresolved one.
    route = DZ_TRY(acp::ResolveRoute(std::move(route)));
    routes.push_back(route);
    provider::ACPRouteConfig config;
    config.route = std::move(route);
    config.models = std::move(models);
    config.authenticated = true;
    // The model and effort the adapter was created with, so that the provider's entry agrees with
    // what is launched.
    config.immutable_model = p.grok.model;
    config.immutable_effort = p.grok.effort;
    table["grok_build"] = std::move(config);
  }
  auto holder = std::make_shared<Holder>();
  holder->supervisor = DZ_TRY(NewProductACPSupervisor(SupervisorOptionsOf(s, routes)));
  auto made = provider::ACPProvider::New(holder->supervisor.get(), table);
  // On failure the supervisor is closed explicitly. The result of that close is dropped so that
  // the caller sees why the provider could not be made.
  if (!made) {
    (void)holder->supervisor->Close();
    return errors::Fail(made.error());
  }
  holder->acp = std::move(*made);
  // Moved into the holder before its pointer is handed out, so the bundles live on after this
  // function returns.
  holder->read_bundles = std::move(read_bundles);
  holder->acp->SetReadBundles(holder->read_bundles.get());
  std::vector<std::string> hosts;
  // The table is sorted by name, which would put "claude_code" first. This list keeps "codex"
  // ahead, and the first host present becomes the default.
  for (const char* h : {"codex", "claude_code", "grok_build"}) {
    if (table.contains(h)) hosts.push_back(h);
  }
  return Made(std::move(holder), std::move(hosts));
}

// The Grok route resolver of a discovery, keeping the authority it consults.
class DiscoveredGrokResolver final : public provider::ACPRouteResolver,
                                     public provider::ACPReadOnlyRouteResolver {
 public:
  DiscoveredGrokResolver(std::shared_ptr<provider::ACPAuthorityResolver> authority,
                         std::unique_ptr<provider::GrokRouteResolver> resolver)
      : authority_(std::move(authority)), resolver_(std::move(resolver)) {}
  errors::Result<provider::ACPRouteConfig> ResolveACPRoute(
      const sync::Context& ctx, const provider::ACPRouteRequest& request) override {
    return resolver_->ResolveACPRoute(ctx, request);
  }
  errors::Result<provider::ACPRouteConfig> ResolveACPRouteReadOnly(
      const sync::Context& ctx, const provider::ACPRouteRequest& request) override {
    return resolver_->ResolveACPRouteReadOnly(ctx, request);
  }

 private:
  // Declared before the resolver so that it is destroyed after it: the resolver was built with
  // only a raw pointer to this authority.
  std::shared_ptr<provider::ACPAuthorityResolver> authority_;
  std::unique_ptr<provider::GrokRouteResolver> resolver_;
};

GrokResolverFactory DiscoveredGrokResolverFactory() {
  return [](const std::string& workspace_root,
            std::shared_ptr<provider::ACPAuthorityResolver> authority,
            const acp::RuntimeDescriptor& descriptor, const acp::GrokDiscovery& discovery)
             -> errors::Result<std::shared_ptr<provider::ACPRouteResolver>> {
    // The resolver is built from the raw pointer first; only then is the shared pointer moved into
    // the wrapper that keeps it alive.
    std::unique_ptr<provider::GrokRouteResolver> resolver = DZ_TRY(
        provider::GrokRouteResolver::New(workspace_root, authority.get(), descriptor, discovery));
    return std::shared_ptr<provider::ACPRouteResolver>(
        std::make_shared<DiscoveredGrokResolver>(std::move(authority), std::move(resolver)));
  };
}

GrokDiscoverer DefaultGrokDiscovery(const Settings& s) {
  std::string home = s.getenv ? s.getenv("HOME") : "";
  // The home directory is read once, when the discoverer is made, and kept by value; later changes
  // to the environment are not seen.
  return [home](const sync::Context& ctx, const acp::RuntimeDescriptor& d, const std::string& root,
                const std::vector<std::string>& env) {
    return acp::DiscoverGrok(ctx, d, root, env, acp::FixedGrokLookup(home));
  };
}

// The verifier of a bundled descriptor: loads it and its pinned bundle under the runtime root
// with the packaged Node, and records the attestation's start-up stage on the debug log and its
// attestation event on the diagnostic log.
provider::DescriptorVerifier BundledDescriptorVerifier(const Settings& s,
                                                       const RuntimeDescriptorRef& ref,
                                                       const acp::RuntimeDescriptor& d) {
  // The values are copied out of the settings because the verifier runs later, when the settings
  // may be gone. The debug log is copied as a pointer only and must outlive the verifier.
  return [ref, host = d.host_id, version = d.version, root = s.runtime.runtime_root,
          node = s.runtime.node, workspace = s.workspace_root, env = s.environment,
          log = s.diagnostics, debug = s.debug](
             const sync::Context& ctx) -> errors::Result<acp::LoadedRuntimeDescriptor> {
    const SteadyTime start = std::chrono::steady_clock::now();
    auto loaded = acp::LoadRuntimeDescriptor(ctx, ref.path, ref.sha256, root, node, workspace, env);
    // Stays empty on success, so both logs get a record of the attempt either way, with the same
    // start time.
    std::optional<errors::Error> err;
    if (!loaded) err = loaded.error();
    if (debug != nullptr) debug->StartupStage("provider_attestation", start, err);
    ProviderAttestationDiagnostic(log, host, node, ref.path, version, start, err);
    return loaded;
  };
}

// Sorts the descriptors into Node bundles and external command-line hosts, adds the generic
// registrations, and gives each host one resolver in the composite. A bad reference, a repeated
// host or a host that cannot be served fails the whole call.
errors::Result<ProviderRuntime> DescriptorProvider(
    const sync::Context& ctx, std::shared_ptr<const runtimepolicy::Authority> authority,
    const Settings& s) {
  const RuntimeSettings& rt = s.runtime;
  // An authority is needed in every case; the runtime root and Node only when there are
  // descriptors, so registrations can be used without a packaged runtime.
  if (authority == nullptr ||
      (!rt.descriptors.empty() &&
       (rt.runtime_root.empty() || rt.node.empty() || !RegularFile(rt.node)))) {
    return errors::Fail(kErrDescriptorRuntime);
  }
  std::vector<GenericACPRouteRegistration> registrations = DZ_TRY(LoadGenericACPRegistrations(
      s.generic_acp_registrations, s.generic_acp_registrations_sha256, s.workspace_root));
  const std::string cursor_home = s.getenv ? s.getenv("VANTOREL_CURSOR_PROFILE_HOME") : "";
  if (!cursor_home.empty()) {
    bool found = false;
    for (GenericACPRouteRegistration& r : registrations) {
      if (r.host_id == "cursor") {
        r.options.cursor_profile_home = cursor_home;
        found = true;
      }
    }
    // A Cursor profile home with no Cursor registration to receive it is an error, so the setting
    // is not quietly ignored.
    if (!found) return errors::Fail(kErrCursorProfile);
  }
  auto holder = std::make_shared<Holder>();
  // Host to resolver, by raw pointer; the holder's members own the resolvers, so each one is
  // pushed there before it is entered here.
  std::map<std::string, provider::ACPRouteResolver*, std::less<>> composite;
  // The semantic digest of each Node bundle by host, from which the authorities' artifact tables
  // start.
  std::map<std::string, std::string> artifacts;
  std::set<std::string> seen;
  std::vector<std::pair<acp::RuntimeDescriptor, RuntimeDescriptorRef>> bundled;
  auto local = [&](std::map<std::string, std::string> table) {
    return std::make_shared<LocalACPAuthority>(authority, s.workspace_id, s.agent_id,
                                               s.workspace_root, std::move(table), s.environment);
  };
  for (const RuntimeDescriptorRef& ref : rt.descriptors) {
    if (ref.path.empty() || ref.sha256.empty()) return errors::Fail(kErrDescriptorRef);
    acp::RuntimeDescriptor d =
        DZ_TRY(acp::ReadRuntimeDescriptor(ref.path, ref.sha256, rt.runtime_root));
    // Each host may have one descriptor. The set is used again below to keep registrations off
    // these hosts.
    if (!seen.insert(d.host_id).second) return errors::Fail(kErrDescriptorRepeats);
    if (d.runtime_kind != "external_cli_acp") {
      artifacts[d.host_id] = d.semantic_digest;
      // The digest is read on the line above because the descriptor is moved from here. Its
      // resolver is made after the loop, once artifacts holds every bundle.
      bundled.emplace_back(std::move(d), ref);
      continue;
    }
    if (d.host_id == "qwen_code") {
      const provider::QwenDigests& reviewed = s.qwen_digests;
      // A build without the reviewed Qwen Code bundle cannot serve the host at all.
      if (reviewed.Empty()) return errors::Fail(kErrNoVerifiedBundle);
      // Neither of the bundle's paths given: the bundle packaged beside the runtime manifest.
      // Either given: both as given, so a missing one fails the proof below.
      QwenProviderFlags q = rt.providers.qwen;
      if (q.bundle_root.empty() && q.archive.empty()) q = PackagedQwenBundle(rt.runtime_root);
      // The paths may come from flags, but the digests they are held to come from the reviewed
      // set.
      acp::QwenBundle bundle{q.bundle_root, q.archive,     reviewed.archive,
                             reviewed.tree, reviewed.node, reviewed.entry};
      std::map<std::string, std::string> table = artifacts;
      table["qwen_code"] = reviewed.archive;
      holder->authorities.push_back(local(std::move(table)));
      holder->members.push_back(DZ_TRY(provider::QwenRouteResolver::New(
          s.workspace_root, s.environment, holder->authorities.back().get(), d,
          std::move(bundle))));
      composite["qwen_code"] = holder->members.back().get();
    } else if (d.host_id == "grok_build") {
      std::map<std::string, std::string> so_far = artifacts;
      GrokAuthorityFactory factory = [local, so_far](const std::string& digest) {
        std::map<std::string, std::string> table = so_far;
        table["grok_build"] = digest;
        return std::shared_ptr<provider::ACPAuthorityResolver>(local(std::move(table)));
      };
      std::unique_ptr<LazyGrokRouteResolver> lazy = DZ_TRY(LazyGrokRouteResolver::New(
          s.workspace_root, s.environment,
          s.discover_grok ? s.discover_grok : DefaultGrokDiscovery(s), std::move(factory),
          s.grok_resolver ? s.grok_resolver : DiscoveredGrokResolverFactory(), d));
      holder->members.push_back(std::move(lazy));
      composite["grok_build"] = holder->members.back().get();
    } else {
      // Of the external command-line hosts, only Qwen Code and Grok can be served from a
      // descriptor.
      return errors::Fail(kErrNoVerifiedBundle);
    }
  }
  // Reached with nothing to serve when registrations were named but none were loaded and there are
  // no descriptors.
  if (bundled.empty() && composite.empty() && registrations.empty()) return Disabled();
  // Generic registrations: one resolver each, refused where a packaged route has the host.
  std::vector<provider::GenericACPRouteRegistration> generic;
  std::map<std::string, std::string> generic_artifacts = artifacts;
  for (const GenericACPRouteRegistration& r : registrations) {
    // Each accepted registration joins seen below, so two registrations for one host end in this
    // same error.
    if (seen.contains(r.host_id) || composite.contains(r.host_id)) {
      return errors::Fail(kErrRegistrationConflict);
    }
    seen.insert(r.host_id);
    generic.push_back({r.host_id, r.options});
    generic_artifacts[r.host_id] = r.options.artifact_digest;
  }
  if (!generic.empty()) {
    // One authority serves all the generic resolvers; its table holds the Node bundles' digests
    // and those of every registration.
    holder->authorities.push_back(local(std::move(generic_artifacts)));
    auto resolvers =
        DZ_TRY(provider::NewGenericACPRouteRegistry(generic, holder->authorities.back().get()));
    for (auto& [host_id, resolver] : resolvers) {
      // Once the resolver is moved, the loop's own pointer is empty, so the composite entry is
      // taken from the member just stored.
      holder->members.push_back(std::move(resolver));
      composite[host_id] = holder->members.back().get();
    }
  }
  // Node bundle descriptors: each verified in the background, its routes served once proved.
  if (!bundled.empty()) {
    // Every Node bundle shares this authority. The descriptor loop is over, so its table is
    // complete, whatever order the descriptors came in.
    holder->authorities.push_back(local(artifacts));
    provider::ACPAuthorityResolver* bundle_authority = holder->authorities.back().get();
    for (const auto& [d, ref] : bundled) {
      std::unique_ptr<provider::DeferredDescriptorRouteResolver> deferred =
          DZ_TRY(provider::DeferredDescriptorRouteResolver::New(
              ctx, bundle_authority, BundledDescriptorVerifier(s, ref, d), d));
      holder->members.push_back(std::move(deferred));
      composite[d.host_id] = holder->members.back().get();
    }
  }
  std::vector<std::string> hosts;
  // Listed in the fixed order and not in the composite's sorted one. A host missing from that
  // order is not listed, even if it has a resolver.
  for (const std::string& h : DynamicHostOrder()) {
    if (composite.contains(h)) hosts.push_back(h);
  }
  holder->composite = std::make_unique<provider::CompositeRouteResolver>(composite);
  holder->supervisor = DZ_TRY(NewProductACPSupervisor(SupervisorOptionsOf(s, {})));
  // The provider gets the composite by raw pointer, so it is built after the composite is stored
  // in the holder.
  auto made =
      provider::ACPProvider::NewDynamic(holder->supervisor.get(), hosts, holder->composite.get());
  if (!made) {
    (void)holder->supervisor->Close();
    return errors::Fail(made.error());
  }
  holder->acp = std::move(*made);
  return Made(std::move(holder), std::move(hosts));
}

}  // namespace

// Fixes both the order in which hosts are offered and the default, which is the first one present:
// with only "cursor" and "qwen_code" set up, "qwen_code" is the default. A new dynamic host has to
// be added here to be offered. The list is built once, on first use.
const std::vector<std::string>& DynamicHostOrder() {
  static const std::vector<std::string> order{
      "codex",    "claude_code",    "grok_build", "qwen_code", "opencode",    "kilocode",
      "openclaw", "kimi_code",      "qoder",      "devin",     "cursor",      "cline",
      "gemini",   "github_copilot", "goose",      "auggie",    "mistral_vibe"};
  return order;
}

// Describes "codex" whichever host is asked about, matching the one host that Disabled lists.
errors::Result<host::Capability> DisabledProvider::Capabilities(const sync::Context&,
                                                                std::string_view) {
  host::Capability c;
  c.host_id = "codex";
  return c;
}
errors::Result<host::ProviderOutcome> DisabledProvider::Submit(const sync::Context&,
                                                               host::ProviderRequest) {
  return errors::Fail(sessionhost::kErrUnsupported);
}
errors::Result<host::ProviderOutcome> DisabledProvider::Observe(const sync::Context&,
                                                                std::string_view) {
  return errors::Fail(sessionhost::kErrUnsupported);
}
errors::Result<bool> DisabledProvider::Cancel(const sync::Context&, std::string_view) {
  return errors::Fail(sessionhost::kErrUnsupported);
}
// Nothing is held, so closing succeeds and may be repeated.
errors::Status DisabledProvider::Close(const sync::Context&) { return {}; }

errors::Result<std::unique_ptr<acp::Supervisor>> NewProductACPSupervisor(
    acp::SupervisorOptions options) {
  // Passes a copy, because the options are needed again if this attempt fails.
  auto first = acp::Supervisor::New(options);
  // A failure is final when no framework rules root was set. Otherwise one more attempt is made
  // without the root, whatever the first error was, and the caller sees only the second result.
  if (first || options.framework_rules_root.empty()) return first;
  options.framework_rules_root.clear();
  return acp::Supervisor::New(std::move(options));
}

// Only joins names under the root; whether the files exist is not checked here.
QwenProviderFlags PackagedQwenBundle(const std::string& runtime_root) {
  return {fs::Join(runtime_root, "qwen_code"),
          fs::Join(runtime_root, "qwen-code-qwen-code-0.23.4.tgz")};
}

errors::Result<ProviderRuntime> ConfiguredProvider(
    const sync::Context& ctx, std::shared_ptr<const runtimepolicy::Authority> authority,
    Settings settings) {
  // A runtime root that is already set marks the manifest as applied. Applying it again would meet
  // the provider flags filled the first time, which may not be mixed with a manifest.
  if (!settings.runtime.runtime_manifest.empty() && settings.runtime.runtime_root.empty()) {
    settings.runtime = DZ_TRY(ApplyRuntimeManifest(std::move(settings.runtime)));
  }
  // Descriptors or registrations take precedence: the pinned Codex, Claude and Grok flags are not
  // used on that path.
  if (!settings.runtime.descriptors.empty() || !settings.generic_acp_registrations.empty()) {
    return DescriptorProvider(ctx, std::move(authority), settings);
  }
  const ProviderFlags& p = settings.runtime.providers;
  // Qwen flags alone do not enable a provider, since they only locate the bundle for a Qwen Code
  // descriptor.
  if (!p.codex.Any() && !p.claude.Any() && !p.grok.Any()) return Disabled();
  return StaticProvider(ctx, settings);
}

}  // namespace darovidiz::providerconfig
