// The selection checks of a turn that look into the runtime: the native connections and the
// runtime commands a live runtime session offers (each read under its lease and closed by a
// read fence) and the provider's check that its route can enforce the turn's computer-use
// intents.
#include <algorithm>
#include <set>

#include "acp/connection/session_updates.h"
#include "acp/projection/public_text.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/runtime_listings.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host {

// Compares the session as stored now with the copy read before the provider was asked. Both need
// an active segment, the generation and ordinal must match, the segment must sit on this host, and
// the stored handle must be the one the listing used. Otherwise the answer is a conflict, so a
// list read from a runtime session replaced during the call is not handed out: a listing begun at
// generation 3 fails once the session stands at 4.
Status RuntimeListings::CatalogReadFence(const sync::Context& ctx, std::string_view host_id,
                                         std::string_view session_id,
                                         std::string_view provider_handle, const Session& before) {
  Session now = DZ_TRY(host_.store_->Get(ctx, session_id));
  if (!before.active || !now.active || now.generation != before.generation ||
      now.active->ordinal != before.active->ordinal || now.active->host_id != host_id)
    return errors::Fail(kErrConflict);
  // A handle that cannot be read counts as a changed one; its own error is dropped for the
  // conflict.
  auto handle = host_.store_->ProviderHandle(ctx, session_id, now.generation);
  if (!handle || *handle != provider_handle) return errors::Fail(kErrConflict);
  return {};
}

// Gathers what a listing call needs: the session, the model selection of its active segment and
// the provider's handle. None means there is nothing to ask the runtime about, which the callers
// turn into an empty list; a failing store read of the session or the selection stays an error.
Result<std::optional<RuntimeListings::RuntimeListTarget>> RuntimeListings::RuntimeListTargetOf(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id) {
  using None = std::optional<RuntimeListTarget>;
  auto read = host_.store_->Get(ctx, session_id);
  if (!read) {
    if (errors::Is(read.error(), kErrNotFound)) return None{};
    return errors::Fail(read.error());
  }
  if (!read->active || read->active->host_id != host_id) return None{};
  auto* selections = dynamic_cast<DispatchSelectionStore*>(host_.store_);
  if (selections == nullptr) return None{};
  auto selection = selections->DispatchSelection(ctx, session_id, host_id, read->active->ordinal);
  if (!selection) {
    if (errors::Is(selection.error(), kErrNotFound)) return None{};
    return errors::Fail(selection.error());
  }
  if (selection->model.empty()) return None{};
  // Unlike the two reads above, a failure of this one gives None whatever its error is.
  auto handle = host_.store_->ProviderHandle(ctx, session_id, read->generation);
  if (!handle) return None{};
  // The session is moved from last, after its ordinal and generation served the lookups above. The
  // copy kept here is the one the closing fence compares with.
  return RuntimeListTarget{std::move(*read), std::move(*selection), std::move(*handle)};
}

Status RuntimeListings::CloseRuntimeListRead(const sync::Context& ctx, std::string_view host_id,
                                             std::string_view session_id,
                                             const RuntimeListTarget& target, const Lease& lease) {
  DZ_TRY(host_.ValidateLease(host_id, lease.lease_id, lease.generation));
  return CatalogReadFence(ctx, host_id, session_id, target.handle, target.session);
}

Result<std::vector<NativeConnectionEntry>> RuntimeListings::SessionRuntimeConnections(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id) {
  using List = std::vector<NativeConnectionEntry>;
  const std::optional<RuntimeListTarget> target =
      DZ_TRY(RuntimeListTargetOf(ctx, host_id, session_id));
  if (!target) return List{};
  auto* catalog = Offers<ProviderSessionConnectionCatalog>(host_.provider_);
  if (catalog == nullptr) return List{};
  // Taken before the provider is asked and validated after it; a lease first read afterwards would
  // not show a change during the call.
  const Lease lease = DZ_TRY(host_.CurrentLease(host_id));
  const sessionhost::DispatchSelection& selection = target->selection;
  List listed = DZ_TRY(catalog->ListSessionRuntimeConnections(
      ctx, host_id, session_id, target->handle, selection.model, selection.effort, selection.mode));
  // The list leaves this method only when the fence holds; on a conflict it is dropped and the
  // caller has to ask again.
  DZ_TRY(CloseRuntimeListRead(ctx, host_id, session_id, *target, lease));
  return listed;
}

// Skips entries that are not runtime commands with a valid id and a native invocation, and cleans
// the texts of the rest in place. A repeated id among the kept entries fails the whole list, since
// an id could then not tell which command is meant.
Result<std::vector<CatalogEntry>> SanitizeRuntimeCommands(std::vector<CatalogEntry> entries) {
  static const std::set<std::string_view> kScopes = {"repo",   "user",   "local",
                                                     "plugin", "server", "bundled"};
  std::vector<CatalogEntry> out;
  std::set<std::string> seen;
  for (CatalogEntry& e : entries) {
    // The limit counts kept entries, not those read: 300 entries of which 60 are skipped give 240.
    if (out.size() == 256) break;
    if (!acp::ValidSlashCommandID(e.id) || e.provenance != "runtime" || !e.native_invocation)
      continue;
    if (!seen.insert(e.id).second) return errors::Fail(kErrConflict);
    e.label = SafeLegacyMetadata(e.label, e.id, 120);
    e.description = SafeLegacyMetadata(e.description, "", 240);
    // An unknown scope is only blanked; the command itself stays in the list.
    if (!kScopes.contains(e.skill_scope)) e.skill_scope.clear();
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<CatalogEntry>> RuntimeListings::SessionRuntimeCommands(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id) {
  using List = std::vector<CatalogEntry>;
  const std::optional<RuntimeListTarget> target =
      DZ_TRY(RuntimeListTargetOf(ctx, host_id, session_id));
  if (!target) return List{};
  auto* catalog = Offers<ProviderSessionCommandCatalog>(host_.provider_);
  if (catalog == nullptr) return List{};
  const Lease lease = DZ_TRY(host_.CurrentLease(host_id));
  const sessionhost::DispatchSelection& selection = target->selection;
  List listed = DZ_TRY(catalog->ListSessionRuntimeCommands(
      ctx, host_id, session_id, target->handle, selection.model, selection.effort, selection.mode));
  DZ_TRY(CloseRuntimeListRead(ctx, host_id, session_id, *target, lease));
  // Cleaned after the fence, so a changed session is reported before a repeated id could be.
  return SanitizeRuntimeCommands(std::move(listed));
}

// A turn that selects no connection passes without a read of the runtime. For the others, a
// session with no runtime to list gives an empty list, so a selection there is refused as an
// invalid request.
Status Host::ValidateNativeConnectionSelection(const sync::Context& ctx, std::string_view host_id,
                                               std::string_view session_id,
                                               const TurnRequest& request) {
  if (request.native_connections.empty()) return {};
  const std::vector<NativeConnectionEntry> listed =
      DZ_TRY(runtime_listings_->SessionRuntimeConnections(ctx, host_id, session_id));
  for (const NativeConnection& selected : request.native_connections) {
    const bool offered =
        std::any_of(listed.begin(), listed.end(), [&](const NativeConnectionEntry& c) {
          // Id and kind must both match: a listed id under another kind does not count as offered.
          return c.id == selected.id && c.kind == selected.kind;
        });
    if (!offered) return errors::Fail(kErrInvalidRequest);
  }
  return {};
}

Status Host::ValidateComputerUseRoute(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id, const TurnRequest& request) {
  // A Codex turn with a route resolver has its route checked by the preparation itself.
  if (host_id == "codex" && options_.computer_route_resolver != nullptr) return {};
  if (request.computer_use_intents.empty()) return {};
  auto* validator = Offers<ComputerUseRouteValidator>(provider_);
  // A provider that does not offer the check lets the intents through here; the turn is not
  // refused for that.
  if (validator == nullptr) return {};
  return validator->ValidateComputerUseRoute(ctx, host_id, session_id, request);
}

}  // namespace darovidiz::sessionhost::host
