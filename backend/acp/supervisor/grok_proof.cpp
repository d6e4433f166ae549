/*
 * Runs the Grok probes and, where their catalog is not enough, asks the agent itself for its
 * models through a temporary supervisor. The probes' result is kept throughout; a successful proof
 * replaces just its model list. A proof that fails, or a supervisor that does not close properly,
 * fails the whole discovery, with no fallback to the catalog's models.
 */
#include "acp/supervisor/grok_proof.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/grok_releases.h"
#include "acp/connection/failure_stage.h"

namespace darovidiz::acp {

namespace sync = platform::sync;

namespace {

errors::Error Staged(const errors::Error& err, std::string_view stage) {
  return *WithFailureStage(err, stage);
}

}  // namespace

errors::Result<GrokDiscovery> DiscoverGrok(const sync::Context& ctx,
                                           const RuntimeDescriptor& descriptor,
                                           const std::string& working_dir,
                                           const std::vector<std::string>& env,
                                           const GrokLookup& lookup, SupervisorOptions options) {
  ShellFreeRunner runner;
  GrokDiscovery d =
      DZ_TRY(DiscoverGrokWithRunner(ctx, descriptor, working_dir, env, &runner, lookup));
  if (!d.authenticated) return d;
  const GrokRelease* row = GrokDiscoveryRelease(d.version, d.build_revision);
  // A release with a row and a rules transport goes on to the proof even if its version is
  // compatible. Without either, a compatible version ends here with the catalog's models, and an
  // incompatible one goes on.
  if ((row == nullptr || row->rules_transport.empty()) &&
      GrokVersionCompatible(descriptor.version, d.version, d.build_revision)) {
    return d;
  }
  std::shared_ptr<const PinnedAdapter> adapter = DZ_TRY(NewGrokAdapter(
      d.executable, working_dir, d.default_model, "", d.artifact_digest, "", d.environment));
  Route route;
  route.provider = "grok";
  route.launch = adapter->Launch();
  route.launch.automatic_auth_method_ids = descriptor.automatic_auth_method_ids;
  // The one route needed is passed to Capability directly, so the caller's routes are dropped.
  options.routes.clear();
  std::unique_ptr<Supervisor> supervisor = DZ_TRY(Supervisor::New(std::move(options)));
  errors::Result<Capability> cap = supervisor->Capability(ctx, route);
  // Closed before the capability is looked at, so a failed proof also closes the supervisor and
  // both errors can be joined.
  errors::Status closed = supervisor->Close();
  std::vector<errors::Error> failures;
  if (!cap) failures.push_back(cap.error());
  if (!closed) failures.push_back(closed.error());
  if (std::optional<errors::Error> joined = errors::Join(std::move(failures))) {
    return errors::Fail(*joined);
  }
  // The agent must report the version the probes found; an empty model list counts as no proof.
  if (!ProtocolVersionOne(cap->protocol_version) || cap->agent.version != d.version ||
      cap->models.empty()) {
    return errors::Fail(
        Staged(errors::Error("acp: Grok native model proof is unavailable"), "catalog_parse"));
  }
  d.models.clear();
  for (const Model& m : cap->models) {
    d.models.push_back({m.id, m.display_name, m.default_effort, m.efforts, m.context_window_tokens,
                        m.context_window_options});
  }
  return d;
}

}  // namespace darovidiz::acp
