// Qualification of a durable Codex child read, the per-session registry cache and the two
// operations over it (the snapshot merged with the live observations, one child's thread).
#include "sessionhost/provider/durable_native_reads.h"

#include <re2/re2.h>

#include "acp/artifacts/adapters.h"
#include "acp/projection/projector.h"
#include "acp/route/framework_prompt.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::provider {

namespace {

// The key is used both for the supervisor's epoch and for the cache, so the two must be built
// alike. The NUL keeps the parts apart: "ab" with "c" and "a" with "bc" give different keys, and
// the session pattern in Qualify admits no NUL.
std::string EpochScope(std::string_view host, std::string_view session) {
  std::string scope(host);
  scope += '\0';
  scope += session;
  return scope;
}

// Every member of the route's launch (acp::LaunchSpec), in a fixed order: compared only within one
// process.
std::string LaunchJSON(const acp::LaunchSpec& l) {
  // The text goes into the launch part of the scope, so a changed argument or timeout makes the
  // scope unequal and the cached registry is not reused. A new launch member has to be written
  // here as well, or a change in it would go unnoticed.
  std::string out = "[";
  const auto text = [&](std::string_view s) {
    jsonwriter::AppendString(out, s);
    out += ',';
  };
  const auto list = [&](const std::vector<std::string>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      jsonwriter::AppendString(out, items[i]);
    }
    out += "],";
  };
  text(l.provider);
  text(l.profile_id);
  list(l.argv);
  text(l.dir);
  // An unset environment is written as null and an empty one as [], so the two do not compare
  // equal.
  if (l.env) {
    list(*l.env);
  } else {
    out += "null,";
  }
  jsonwriter::AppendInt(out, l.startup_timeout.count());
  out += ',';
  jsonwriter::AppendInt(out, l.request_timeout.count());
  out += ',';
  jsonwriter::AppendBool(out, l.supports_cancel);
  out += ',';
  jsonwriter::AppendBool(out, l.omit_empty_mcp_servers);
  out += ',';
  text(l.public_task_projection_policy);
  list(l.automatic_auth_method_ids);
  text(l.executable_sha256);
  text(l.framework_prompt_transport);
  jsonwriter::AppendBool(out, l.claude_model_registry.has_value());
  out += ',';
  jsonwriter::AppendBool(out, l.claude_sdk306_controls_proved);
  out += ']';
  return out;
}

// The read state of a refusal: its own text, or "read_unavailable" for an error of another kind.
std::string ReadState(const errors::Error& err) {
  // errors::Is also finds a known refusal inside a wrapping error, and the known text is returned
  // without the wrapper's. An error such as kErrInvalidRequest matches none and becomes
  // "read_unavailable".
  for (const errors::Error* known :
       {&kNativeReadUnavailable, &kNativeFrameworkMismatch, &kNativeRouteMismatch,
        &kNativeContextChanged, &kNativeReadFailed})
    if (errors::Is(err, *known)) return std::string(known->Message());
  return std::string(kNativeReadFailed.Message());
}

// Only the read state is set; the other members keep their defaults.
acp::NativeSubagentSnapshot Refused(const errors::Error& err) {
  acp::NativeSubagentSnapshot out;
  out.read_state = ReadState(err);
  return out;
}

}  // namespace

bool CodexPublicReader::MatchesRoute(const acp::Route& route) const {
  // The namespace is needed: the bare name would find this member function instead of the free
  // one.
  return acp::MatchesRoute(*client_, route);
}

errors::Result<acp::CodexThreadDetail> CodexPublicReader::ReadChild(const sync::Context& ctx,
                                                                    NativeChildRegistry& registry,
                                                                    std::string_view child_id) {
  // The child read needs the concrete Codex registry, so another implementation of the interface
  // is refused as an invalid request.
  auto* codex = dynamic_cast<CodexChildRegistry*>(&registry);
  if (codex == nullptr) return errors::Fail(kErrInvalidRequest);
  return acp::ReadRegisteredChild(*client_, ctx, &codex->registry(), child_id);
}

errors::Result<std::shared_ptr<NativeChildRegistry>> CodexPublicReader::ReadParent(
    const sync::Context& ctx, std::string_view parent, std::string_view profile) {
  acp::CodexPublicChildRegistry read =
      DZ_TRY(acp::ReadChildRegistry(*client_, ctx, parent, profile));
  return std::shared_ptr<NativeChildRegistry>(
      std::make_shared<CodexChildRegistry>(std::move(read)));
}

// Runs from cheap checks of the text to the route resolver and takes the epoch last. The step that
// fails decides the read state a snapshot shows. Nothing is cached here, so Recheck can call it
// again and see the current route and epoch.
errors::Result<DurableNativeReads::Qualified> DurableNativeReads::Qualify(const sync::Context& ctx,
                                                                          std::string_view host,
                                                                          std::string_view session,
                                                                          std::string_view handle,
                                                                          int64_t generation) {
  // Static patterns are compiled once. The first character is counted apart, so a session name has
  // at most 160 characters and a native session id at most 255.
  static const RE2 kSession("^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$");
  static const RE2 kNativeSession("^[A-Za-z0-9][A-Za-z0-9._:@-]{0,254}$");
  if (host != "codex" || !RE2::FullMatch(session, kSession) || generation < 1)
    return errors::Fail(kNativeReadUnavailable);
  auto decoded = DecodeACPHandle(handle);
  if (!decoded || decoded->host_id != host || !RE2::FullMatch(decoded->session_id, kNativeSession))
    return errors::Fail(kNativeFrameworkMismatch);
  // Only the exact spelling the encoder produces is accepted. The handle is compared as text in
  // the scope, so two spellings of one conversation would otherwise count as different reads.
  auto again = EncodeACPHandle(*decoded);
  if (!again || *again != handle) return errors::Fail(kNativeFrameworkMismatch);
  auto resolved = route_(ctx, host, session);
  if (!resolved) return errors::Fail(kNativeRouteMismatch);
  acp::Route route = std::move(*resolved);
  const auto& id = route.identity;
  // The identity is tested before its members are read; the order of these operands matters.
  if (route.provider != "codex" || !id || id->adapter_family != "codex-acp" ||
      id->adapter_version != acp::kReviewedCodexVersion ||
      route.launch.public_task_projection_policy != acp::kCodexSubagentPolicy ||
      !route.launch.profile_id.starts_with("codex-acp:"))
    return errors::Fail(kNativeRouteMismatch);
  auto digest = id->Digest();
  // Ties the handle to the route identity: a handle recorded under another identity stops here,
  // even if that one was also a Codex route.
  if (!digest || *digest != decoded->route_digest) return errors::Fail(kNativeRouteMismatch);
  const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  // The handle must record the framework as applied, in the version, hash and transport current
  // now. After the offer changes, handles with the older hash are refused.
  if (decoded->schema_version != 2 || !decoded->framework_applied ||
      decoded->framework_version != offer.version || decoded->framework_sha256 != offer.sha256 ||
      decoded->framework_transport != route.launch.framework_prompt_transport ||
      !acp::ValidateFrameworkRoute(offer, route))
    return errors::Fail(kNativeFrameworkMismatch);
  // The epoch is read after the route is resolved and becomes part of the scope, which is how a
  // later Recheck notices that the runtime moved on.
  const auto [epoch, valid] = supervisor_->PublicReadEpoch(EpochScope(host, session));
  if (!valid) return errors::Fail(kNativeContextChanged);
  NativeReadScope scope{std::string(host),   std::string(session),
                        std::string(handle), *digest,
                        decoded->session_id, Opaque("native_launch_", {LaunchJSON(route.launch)}),
                        generation,          epoch};
  // The scope is complete before the route is moved out, because the launch text is built from the
  // route.
  return Qualified{std::move(scope), std::move(route)};
}

// Repeats the whole qualification and compares every scope member. An epoch that went from 4 to 5
// gives "context_changed", while a step that now fails returns its own refusal, such as
// "route_mismatch".
errors::Status DurableNativeReads::Recheck(const sync::Context& ctx, const NativeReadScope& scope) {
  Qualified now = DZ_TRY(Qualify(ctx, scope.host, scope.session, scope.handle, scope.generation));
  if (!(now.scope == scope)) return errors::Fail(kNativeContextChanged);
  return {};
}

// Makes a new reader on each call and hands ownership to the caller. An empty factory is tested
// first, since calling an empty std::function throws.
errors::Result<std::unique_ptr<NativeChildReader>> DurableNativeReads::Reader(
    const acp::Route& route) {
  if (!reader_) return errors::Fail(kNativeReadFailed);
  auto reader = reader_();
  if (!reader || *reader == nullptr) return errors::Fail(kNativeReadFailed);
  if (!(*reader)->MatchesRoute(route)) return errors::Fail(kNativeRouteMismatch);
  return std::move(*reader);
}

size_t DurableNativeReads::CachedSessions() {
  std::lock_guard lock(mu_);
  // Counts entries that are still loading, or kept without a registry, as well as ready ones.
  return entries_.size();
}

// Returns the cached registry of a scope or loads it. The lock covers the lookup and the final
// store but not the slow reads between them; meanwhile the loading flag marks the entry as taken,
// and the serial tells this load whether the entry is still its own.
errors::Result<std::shared_ptr<NativeChildRegistry>> DurableNativeReads::Registry(
    const sync::Context& ctx, const NativeReadScope& scope, const acp::Route& route) {
  const std::string key = EpochScope(scope.host, scope.session);
  uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      const NativeReadScope& held = it->second.scope;
      // An older generation or epoch is stale. With generation 2 and epoch 5 held, the same handle
      // at generation 2 and epoch 6 is refused too, while generation 3 at epoch 6 goes on and
      // replaces the entry.
      if (scope.generation < held.generation || scope.epoch < held.epoch ||
          (scope.generation == held.generation && scope.handle == held.handle &&
           scope.epoch != held.epoch))
        return errors::Fail(kNativeContextChanged);
      // A second request for a scope being loaded fails at once instead of waiting. An equal scope
      // that is neither loading nor holding a registry, as a failed load can leave it, falls
      // through and loads again.
      if (scope == held) {
        if (it->second.loading) return errors::Fail(kNativeReadFailed);
        // splice moves the node without invalidating its iterator, so the stored position stays
        // good.
        recency_.splice(recency_.begin(), recency_, it->second.used);
        if (it->second.registry) return it->second.registry;
      }
    } else if (entries_.size() >= kMaxNativeReadSessions) {
      // A full cache makes room by dropping its least recently used ready session.
      auto victim = recency_.end();
      // Goes from the least recently used end and passes over loading entries, whose loads still
      // have to find them. If all 256 are loading there is no victim and the request fails.
      for (auto r = recency_.rbegin(); r != recency_.rend(); ++r) {
        auto held = entries_.find(*r);
        if (held != entries_.end() && !held->second.loading) {
          // base() of a reverse iterator points one past its element, so prev gives the forward
          // iterator that erase needs.
          victim = std::prev(r.base());
          break;
        }
      }
      if (victim == recency_.end()) return errors::Fail(kNativeReadFailed);
      // The map entry goes first because the list node holds the key used to find it.
      entries_.erase(*victim);
      recency_.erase(victim);
    }
    // A number per load lets an overtaken load see that a newer one has claimed the same key.
    serial = ++serial_;
    // After an eviction the iterator is still end(), since erasing from a map leaves end() valid,
    // so the new session gets its entry here.
    if (it == entries_.end()) {
      recency_.push_front(key);
      it = entries_.emplace(key, Entry{}).first;
      it->second.used = recency_.begin();
    } else {
      recency_.splice(recency_.begin(), recency_, it->second.used);
    }
    // A changed scope reuses the session's entry. The old registry is released by the cache, but
    // callers that hold it keep it alive.
    it->second.scope = scope;
    it->second.registry = nullptr;
    it->second.loading = true;
    it->second.serial = serial;
  }
  // A failed load leaves no entry behind while the runtime epoch is unchanged; one that met a
  // moved epoch keeps its entry (so older requests stay stale) without a registry.
  auto fail = [&](const errors::Error& err) -> errors::Error {
    // The epoch is read before the lock is taken, so the supervisor is not called with the cache
    // locked.
    const auto [epoch, valid] = supervisor_->PublicReadEpoch(key);
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // With another serial the entry belongs to a newer load and must be left alone.
    if (it != entries_.end() && it->second.serial == serial) {
      if (valid && epoch == scope.epoch) {
        // The list node is erased first, because its iterator is stored in the map entry that goes
        // next.
        recency_.erase(it->second.used);
        entries_.erase(it);
      } else {
        it->second.loading = false;
      }
    }
    return err;
  };
  auto reader = Reader(route);
  if (!reader) return errors::Fail(fail(reader.error()));
  // Making the reader may take time, so the scope is checked again before the parent is read, and
  // once more after it. Otherwise children read under an outdated context could be cached for this
  // scope.
  if (auto s = Recheck(ctx, scope); !s) return errors::Fail(fail(s.error()));
  auto read = (*reader)->ReadParent(ctx, scope.parent, route.launch.profile_id);
  if (!read || *read == nullptr) return errors::Fail(fail(kNativeReadFailed));
  if (auto s = Recheck(ctx, scope); !s) return errors::Fail(fail(s.error()));
  // A parent with 128 children is accepted and one with 129 is refused whole, not cut short.
  if ((*read)->Snapshot().size() > kMaxNativeRegistryChildren)
    return errors::Fail(fail(kNativeReadFailed));
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The entry was removed or claimed by another load during the read, so the result is dropped
  // instead of overwriting newer state.
  if (it == entries_.end() || it->second.serial != serial)
    return errors::Fail(kNativeContextChanged);
  it->second.registry = *read;
  it->second.loading = false;
  return *read;
}

errors::Status DurableNativeReads::MergeLive(NativeChildRegistry& registry,
                                             const NativeReadScope& scope) {
  auto* codex = dynamic_cast<CodexChildRegistry*>(&registry);
  // A registry of another kind has no retained observations to merge, which counts as success.
  if (codex == nullptr) return {};
  return codex->registry().MergeRetained(*supervisor_, scope.session, scope.route, scope.parent,
                                         scope.epoch);
}

errors::Result<acp::NativeSubagentSnapshot> DurableNativeReads::Snapshot(const sync::Context& ctx,
                                                                         std::string_view host,
                                                                         std::string_view session,
                                                                         std::string_view handle,
                                                                         int64_t generation) {
  // Live children reach the result in two steps: MergeLive puts retained observations into the
  // shared registry, and the loop below overlays the supervisor's current tasks on a copy of its
  // list.
  auto qualified = Qualify(ctx, host, session, handle, generation);
  if (!qualified) return Refused(qualified.error());
  const NativeReadScope& scope = qualified->scope;
  auto registry = Registry(ctx, scope, qualified->route);
  if (!registry) return Refused(registry.error());
  if (!MergeLive(**registry, scope)) return Refused(kNativeContextChanged);
  std::vector<acp::NativeSubagentObservation> merged = (*registry)->Snapshot();
  const acp::NativeSubagentSnapshot live = DZ_TRY(
      supervisor_->NativeSubagentsForRetainedSession(host, session, scope.route, scope.parent));
  // Maps each id to its place in the list. Known children keep their place and new ones go to the
  // end: [a, b] with live [b, c] gives [a, live b, c].
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < merged.size(); ++i) index[merged[i].id] = i;
  for (const acp::NativeSubagentObservation& o : live.tasks) {
    auto it = index.find(o.id);
    if (it == index.end()) {
      // The index is updated too, so a repeated id in the live list replaces this entry instead of
      // adding a second.
      index[o.id] = merged.size();
      merged.push_back(o);
      continue;
    }
    acp::NativeSubagentObservation replaced = o;
    const acp::NativeSubagentObservation& durable = merged[it->second];
    // The live observation wins, except that an empty requested model or effort is filled from the
    // registry's record, which would otherwise be lost.
    if (replaced.requested_model.empty()) replaced.requested_model = durable.requested_model;
    if (replaced.requested_effort.empty()) replaced.requested_effort = durable.requested_effort;
    merged[it->second] = std::move(replaced);
  }
  // The last check comes after the merge, so a list gathered while the context changed is refused
  // instead of being returned as "ready".
  if (auto s = Recheck(ctx, scope); !s) return Refused(s.error());
  acp::NativeSubagentSnapshot out;
  out.live = live.live;
  out.read_state = "ready";
  out.tasks = std::move(merged);
  return out;
}

errors::Result<acp::CodexThreadDetail> DurableNativeReads::Child(
    const sync::Context& ctx, std::string_view host, std::string_view session,
    std::string_view handle, std::string_view child_id, int64_t generation) {
  auto qualified = Qualify(ctx, host, session, handle, generation);
  // The reason for a refusal is not passed on here: unlike Snapshot, which reports a read state,
  // each failed qualification or recheck becomes the same conflict.
  if (!qualified) return errors::Fail(kErrConflict);
  const NativeReadScope& scope = qualified->scope;
  auto registry = Registry(ctx, scope, qualified->route);
  // The order matters: the registry may be dereferenced only after its result was found good.
  if (!registry || !MergeLive(**registry, scope)) return errors::Fail(kErrConflict);
  // The id must be listed with an available thread before a child read is tried; an unknown child
  // and one without a thread get the same error.
  bool listed = false;
  for (const acp::NativeSubagentObservation& o : (*registry)->Snapshot())
    listed = listed || (o.id == child_id && o.thread_available);
  if (!listed) return errors::Fail(kErrNotFound);
  auto reader = Reader(qualified->route);
  if (!reader || !Recheck(ctx, scope)) return errors::Fail(kErrConflict);
  auto child = (*reader)->ReadChild(ctx, **registry, child_id);
  // The reader's own error is replaced, so callers see the unsupported error whatever went wrong
  // in the read.
  if (!child) return errors::Fail(errors::Wrap(kErrUnsupported, "native public child read"));
  // A conversation that was read successfully is still discarded if the scope changed meanwhile.
  if (!Recheck(ctx, scope)) return errors::Fail(kErrConflict);
  return std::move(*child);
}

}  // namespace darovidiz::sessionhost::provider
