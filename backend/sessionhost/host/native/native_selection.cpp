// The session catalogue of native imports and its selection tokens: every listed session and
// every next page is named by a "native_" token that stands for it under the lease generation
// it was listed in, for ten minutes after its newest listing. Nothing of it is persisted.
#include <set>

#include "platform/crypto/crypto.h"
#include "sessionhost/host/legacy/legacy_api.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/patterns.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {

namespace {

// Turns a provider's session listing into a page of tokens and turns a token back into the
// selection it stands for. ListNativeSessions takes a lease, resolves the caller's cursor token,
// asks the provider for a page and mints a token for each session and for the next cursor. Tokens
// live in one registry inside the host's state: MintNativeSelection changes it under the exclusive
// lock, NativeSelectionOf reads it under the shared one. The lease generation ties the two
// together, since a token resolves only under the generation it was minted for.
errors::Error SelectionExpired() {
  return MakeFault("native_import_selection_expired", 409,
                   "Refresh the session catalogue and select a session.");
}

// An empty id is refused because an empty native_id marks a cursor selection, and a NUL because
// Key() ends its parts with one.
bool ValidNativeID(std::string_view id) {
  return !id.empty() && id.size() <= 255 && id.find('\0') == std::string_view::npos;
}

}  // namespace

// Every part is closed by a NUL, so "ab" then "c" and "a" then "bc" give different keys. The
// expiry is left out, which lets a later listing of the same session find its earlier token.
std::string NativeSelection::Key() const {
  std::string modes;
  if (!continuation_modes.empty()) {
    modes = "[";
    for (size_t i = 0; i < continuation_modes.size(); ++i) {
      if (i > 0) modes += ',';
      jsonwriter::AppendString(modes, continuation_modes[i]);
    }
    modes += ']';
  }
  std::string key;
  for (std::string_view part :
       {std::string_view(host), std::string_view(native_id), std::string_view(source_digest),
        std::string_view(cursor), std::string_view(workspace), std::string_view(modes)}) {
    key += part;
    key += '\0';
  }
  key += std::to_string(lease_generation);
  return key;
}

Result<std::string> NativeImports::MintNativeSelection(NativeSelection selection) {
  // Drawn before the lock is taken; the token is simply dropped when a live selection with the
  // same key already has one.
  const std::string token = "native_" + DZ_TRY(host_.DrawID());
  std::unique_lock lock(host_.state_.mu);
  const bool fresh = host_.state_.native_selections == nullptr;
  if (fresh) host_.state_.native_selections = std::make_shared<NativeSelectionRegistry>();
  NativeSelectionRegistry& r = *host_.state_.native_selections;
  const int64_t now = host_.NowMS();
  // A host not seen before starts at 0 here, so its first positive generation counts as an
  // advance.
  int64_t& recorded = r.leases[selection.host];
  // A listing that began under an older lease may finish after a newer one has minted; it must not
  // add tokens that the newer generation has already outdated.
  if (selection.lease_generation < recorded) return errors::Fail(SelectionExpired());
  const bool advanced = selection.lease_generation > recorded;
  if (advanced) recorded = selection.lease_generation;
  // A full sweep runs for a new registry, on a generation advance, or once the prune interval has
  // passed, so most mints avoid walking the whole map.
  if (fresh || advanced || now - r.pruned_at_ms >= kNativeSelectionPruneMS) {
    for (auto it = r.selections.begin(); it != r.selections.end();) {
      const auto host = r.leases.find(it->second.host);
      const bool stale = it->second.expires_at_ms <= now ||
                         (host != r.leases.end() && it->second.lease_generation < host->second);
      it = stale ? r.selections.erase(it) : std::next(it);
    }
    // Rebuilt from the survivors, so no index entry is left pointing at an erased token.
    r.index.clear();
    for (const auto& [t, s] : r.selections) r.index[s.Key()] = t;
    r.pruned_at_ms = now;
  }
  // Computed before the selection is moved into the map below.
  const std::string key = selection.Key();
  if (auto it = r.index.find(key); it != r.index.end()) {
    auto existing = r.selections.find(it->second);
    // A repeated listing extends the live token and returns it, so clients keep the same name and
    // the registry does not grow.
    if (existing != r.selections.end() && existing->second.expires_at_ms > now) {
      existing->second.expires_at_ms = now + kNativeSelectionLifetimeMS;
      return existing->first;
    }
    if (existing != r.selections.end()) r.selections.erase(existing);
    r.index.erase(it);
  }
  // Checked after the reuse above, so a full registry can still renew what it holds.
  if (r.selections.size() >= kMaxNativeSelections) {
    return errors::Fail(MakeFault("native_import_catalog_full", 409,
                                  "The session catalogue exceeded the local discovery limit."));
  }
  selection.expires_at_ms = now + kNativeSelectionLifetimeMS;
  r.selections.emplace(token, std::move(selection));
  r.index.emplace(key, token);
  return token;
}

Result<NativeSelection> NativeImports::NativeSelectionOf(std::string_view token,
                                                         std::string_view host_id, bool cursor,
                                                         const Lease& lease) {
  const int64_t now = host_.NowMS();
  std::shared_lock lock(host_.state_.mu);
  if (host_.state_.native_selections == nullptr) return errors::Fail(SelectionExpired());
  const auto& selections = host_.state_.native_selections->selections;
  auto it = selections.find(token);
  // Each mismatch gives the same answer. The last test keeps the two kinds apart: a session token
  // has a native_id and fails when a cursor is wanted, and the reverse. A token expiring at 5000
  // is already refused at 5000.
  if (it == selections.end() || it->second.host != host_id ||
      it->second.lease_generation != lease.generation || now >= it->second.expires_at_ms ||
      it->second.native_id.empty() != cursor)
    return errors::Fail(SelectionExpired());
  return it->second;
}

Result<NativeSessionPage> NativeImports::ListNativeSessions(const sync::Context& ctx,
                                                            std::string_view host_id, int limit,
                                                            std::string_view cursor) {
  NativeSessionPage page;
  page.harness = NativeImportHarness(host_id);
  if (page.harness.empty() || limit < 1 || limit > 50 ||
      (!cursor.empty() && !Matches(Patterns().idempotency_key, cursor)))
    return errors::Fail(kErrInvalidRequest);
  const Lease lease = DZ_TRY(host_.BeginRuntimeOperation(host_id));
  // Declared only after the operation has begun, so its destructor ends the operation on every
  // later return, including the early ones inside DZ_TRY.
  struct End {
    Host* host;
    std::string id;
    ~End() { host->EndRuntimeOperation(id); }
  } end{&host_, std::string(host_id)};
  page.receipt = lease;
  auto* provider = Offers<NativeImportProvider>(host_.provider_);
  // A host without import support gets a page with no sessions and no capability, not an error.
  if (provider == nullptr || !provider->SupportsNativeImport(host_id)) return page;
  std::string provider_cursor;
  if (!cursor.empty())
    provider_cursor = DZ_TRY(NativeSelectionOf(cursor, host_id, true, lease)).cursor;
  auto listed = provider->ListNativeImportSessions(ctx, host_id, limit, provider_cursor);
  if (!listed && errors::Is(listed.error(), kErrUnsupported)) return page;
  if (!listed) return errors::Fail(listed.error());
  if (listed->sources.size() > static_cast<size_t>(limit) || listed->next_cursor.size() > 8192)
    return errors::Fail(kErrConflict);
  page.catalog_partial = listed->catalog_partial;
  // The provider call may take long, so the lease is renewed before any token is minted; a failed
  // renewal fails the listing.
  page.receipt = DZ_TRY(host_.legacy_api_->RenewLegacyLease(host_id, lease));
  std::set<std::string, std::less<>> seen;
  for (NativeImportSource& source : listed->sources) {
    // One malformed or repeated id fails the whole page.
    if (!ValidNativeID(source.native_id) || !Matches(Patterns().hex_digest, source.source_digest) ||
        !seen.insert(source.native_id).second)
      return errors::Fail(kErrConflict);
    NativeSessionCandidate c;
    c.metadata = DZ_TRY(ValidateImportCatalogMetadata(std::move(source.metadata)));
    if (source.resume_available) c.continuation_modes.emplace_back(kNativeResume);
    if (source.context_available) c.continuation_modes.emplace_back(kHistoryContinuation);
    const std::string workspace = c.metadata.workspace.value_or("");
    c.selection_token =
        DZ_TRY(MintNativeSelection({std::string(host_id), source.native_id, source.source_digest,
                                    "", workspace, lease.generation, 0, c.continuation_modes}));
    const std::string& digest =
        source.catalog_digest.empty() ? source.source_digest : source.catalog_digest;
    if (!Matches(Patterns().hex_digest, digest)) return errors::Fail(kErrConflict);
    // Neither token nor generation enters the hash, so the locator stays the same across leases
    // while its inputs do.
    c.source_locator = platform::crypto::SHA256Hex(
        Opaque("native_locator_v1_", {host_id, digest, source.native_id, workspace}));
    c.resume_available = source.resume_available;
    page.sessions.push_back(std::move(c));
  }
  // The provider's own cursor stays in the registry; the empty native_id marks this selection as a
  // page.
  if (!listed->next_cursor.empty()) {
    page.next_cursor = DZ_TRY(MintNativeSelection(
        {std::string(host_id), "", "", listed->next_cursor, "", lease.generation, 0, {}}));
  }
  page.capability = "available";
  return page;
}

}  // namespace darovidiz::sessionhost::host
