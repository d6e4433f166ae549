// The MCP configuration bridge's grants, its routes and the desktop's Pending and Respond.
#include "mcpbridge/mcp_config_bridge.h"

#include "internal/canonical/canonical.h"
#include "mcpbridge/clients.h"
#include "mcpserver/bridge_input.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpbridge {

namespace {

// Answers a retry whose key is already held for a request with other content.
void Conflict(http::Response& response) {
  response.status = 409;
  response.headers.clear();
  response.SetHeader("Content-Type", "application/json");
  response.body = R"({"code":"request_conflict"})";
}

}  // namespace

// Passes requests from the listener to the bridge through a plain pointer. The bridge must outlive
// the handlers, which its destructor ensures by closing the listener first.
class MCPConfigBridge::Handler final : public http::Handler {
 public:
  explicit Handler(MCPConfigBridge* b) : b_(b) {}
  void Serve(const http::Request& request, http::Response& response) override {
    b_->Serve(request, response);
  }

 private:
  MCPConfigBridge* b_;
};

// The bridge is built on the heap before the listener starts, because the handler keeps its
// address; returning the unique_ptr does not move the object. Verifier, clock and options are set
// first, since requests can arrive as soon as Start succeeds.
errors::Result<std::unique_ptr<MCPConfigBridge>> MCPConfigBridge::New(
    std::shared_ptr<BrowserVerifier> verifier, MCPConfigOptions options) {
  if (verifier == nullptr) return errors::Fail("MCP config verifier required");
  std::unique_ptr<MCPConfigBridge> b(new MCPConfigBridge());
  b->verifier_ = std::move(verifier);
  // options_ holds a plain pointer to the clock, so a clock made here is owned by own_clock_,
  // while one from the caller must outlive the bridge.
  if (options.clock == nullptr) {
    b->own_clock_ = std::make_unique<platform::time::SystemClock>();
    options.clock = b->own_clock_.get();
  }
  b->options_ = options;
  // Every proposal keeps a handler waiting: room for all of them and for the refusals beyond.
  auto l = Listener::Start(std::make_shared<Handler>(b.get()), kMCPConfigBodyBound,
                           kBridgeHandlerThreads + kMCPConfigProposalCap);
  if (!l) return errors::Fail(l.error());
  b->listener_ = std::move(*l);
  return b;
}

MCPConfigBridge::~MCPConfigBridge() { Close(); }
void MCPConfigBridge::Close() {
  // listener_ is null when Start failed in New, and the destructor still passes through here.
  if (listener_) listener_->Close();
}
std::string MCPConfigBridge::URL() const { return listener_->URL(); }

// The verifier may be set or replaced while requests run, so its users copy the shared_ptr under
// mu_ and call it after unlocking. A null verifier turns renaming off.
void MCPConfigBridge::EnableSessionRename(std::shared_ptr<QuestionVerifier> verifier) {
  std::lock_guard lock(mu_);
  rename_verifier_ = std::move(verifier);
}

bool MCPConfigBridge::SessionRenameEnabled() {
  std::lock_guard lock(mu_);
  return rename_verifier_ != nullptr;
}

size_t MCPConfigBridge::GrantCount() {
  std::lock_guard lock(mu_);
  return grants_.size();
}
size_t MCPConfigBridge::ProposalCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Must be called without mu_, which PruneUnverifiedGrants takes itself. Below the cap it does
// nothing, so grants that no longer verify may stay in the map until then.
void MCPConfigBridge::PruneGrants(const CallContext& ctx) {
  PruneUnverifiedGrants(mu_, grants_, keys_, kMCPConfigGrantCap, [&](const Grant& g) {
    return verifier_->VerifyBrowserGrant(ctx, g.scope, g.generation, g.lease).has_value();
  });
}

// Gives the same capability for the same authority, workspace, actor, session and host, and binds
// it to the newest generation and lease. An agent can so keep its capability when the runtime
// behind it changes.
errors::Result<std::string> MCPConfigBridge::GrantStable(const CallContext& ctx,
                                                         std::string_view authority,
                                                         int64_t generation, std::string_view lease,
                                                         const Scope& scope) {
  if (authority.size() != 64 || !scope.Validate(true) || scope.host_id.empty() || generation <= 0 ||
      lease.empty()) {
    return errors::Fail(kErrInvalidMCPConfigGrant);
  }
  if (!verifier_->VerifyBrowserGrant(ctx, scope, generation, lease)) {
    return errors::Fail(kErrInvalidMCPConfigGrant);
  }
  // Generation and lease are left out of the key on purpose: with them, a new lease would give a
  // new capability instead of rebinding the old one.
  const std::string key = GrantKey({authority, scope.workspace.workspace_id, scope.actor.actor_id,
                                    scope.session_id, scope.host_id});
  PruneGrants(ctx);
  std::lock_guard lock(mu_);
  std::string capability;
  if (auto it = keys_.find(key); it != keys_.end()) {
    capability = it->second;
  } else {
    // Only a new key needs room. A known one is rebound even when the map is full.
    if (grants_.size() >= kMCPConfigGrantCap) return errors::Fail(kErrMCPConfigCapacity);
    capability = DZ_TRY(NewBrowserID());
    keys_[key] = capability;
  }
  grants_[CapabilityDigest(capability)] =
      Grant{scope, generation, std::string(lease), std::string(authority)};
  return capability;
}

// The caller must hold mu_. An entry with a waiter stays even past its time, because Await looks
// it up by id when it wakes.
void MCPConfigBridge::PruneLocked() {
  const auto now = options_.clock->Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // A waiting proposal leaves with its last waiter; a relayed answer once its retries end.
    const bool gone = e.waiters == 0 && (e.relayed ? e.kept_until <= now : e.expires <= now);
    it = gone ? entries_.erase(it) : std::next(it);
  }
}

// The caller must hold mu_. Relayed entries with waiters count towards the cap but are not
// dropped, so the number can stay above it for a while. One removal per call keeps pace, since
// Await calls this once for each entry that becomes relayed.
void MCPConfigBridge::ForgetOldestKeptLocked() {
  size_t kept = 0;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->second.relayed) continue;
    ++kept;
    if (it->second.waiters == 0 &&
        (oldest == entries_.end() || it->second.kept_until < oldest->second.kept_until)) {
      oldest = it;
    }
  }
  if (kept > kMCPConfigProposalCap && oldest != entries_.end()) entries_.erase(oldest);
}

// Looks up and copies the grant under mu_, then verifies the copy unlocked, so a slow verifier
// does not hold up other requests. An unknown digest and a grant that no longer verifies look the
// same to the caller.
std::optional<MCPConfigBridge::Grant> MCPConfigBridge::Current(const CallContext& ctx,
                                                               const std::string& digest) {
  Grant grant;
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(digest);
    if (it == grants_.end()) return std::nullopt;
    grant = it->second;
  }
  if (!verifier_->VerifyBrowserGrant(ctx, grant.scope, grant.generation, grant.lease)) {
    return std::nullopt;
  }
  return grant;
}

// Other operations pass unchecked. A rename passes only while the session is still in the turn
// that asked: binding and turn key are read afresh and compared with those stored in the entry.
// Takes mu_, so the caller must not hold it.
bool MCPConfigBridge::ValidRename(const CallContext& ctx, const Entry& e) {
  if (e.request.operation != "rename_session") return true;
  std::shared_ptr<QuestionVerifier> v;
  {
    std::lock_guard lock(mu_);
    v = rename_verifier_;
  }
  if (v == nullptr) return false;
  const Grant& g = e.grant;
  if (!v->VerifyQuestionBinding(ctx, g.scope, g.generation, g.lease)) return false;
  auto binding = v->QuestionTurnBinding(ctx, g.scope, g.generation, g.lease);
  if (!binding || binding->empty() || *binding != e.turn) return false;
  auto key = v->QuestionTurnKey(ctx, g.scope, g.generation, g.lease);
  return key && *key == e.request.turn_key;
}

// Refuses in stages: a wrong route, query, host or a browser's header gives a plain not-found, and
// only then is the capability looked at, with 403. A wrong body gives 400 once the grant stands.
void MCPConfigBridge::Serve(const http::Request& request, http::Response& response) {
  const std::string& path = request.path;
  const bool get = request.method == "GET" && path == "/capabilities";
  const bool post =
      request.method == "POST" && (path == "/list" || path == "/configure" || path == "/rename");
  // The target is searched as well because a bare "?" at its end can leave raw_query empty.
  if ((!get && !post) || !request.raw_query.empty() ||
      request.target.find('?') != std::string::npos ||
      !HostMatches(request, listener_->Address()) || BrowserHeaders(request)) {
    response = http::NotFound();
    return;
  }
  const std::optional<std::string_view> bearer = BearerCapability(request);
  if (!bearer) return WritePrivateError(response, 403);
  const std::string digest = CapabilityDigest(*bearer);
  std::optional<Grant> grant = Current(request.context, digest);
  if (!grant) return WritePrivateError(response, 403);
  if (get) {
    // A GET may state a Content-Length of exactly "0"; other lengths, a transfer encoding or
    // actual bytes are refused.
    const auto length = request.Header("Content-Length");
    if ((length && *length != "0") || request.Header("Transfer-Encoding") ||
        !request.body.empty() || request.body_too_large) {
      return WritePrivateError(response, 400);
    }
    const bool rename = SessionRenameEnabled();
    // The grant is checked a second time after the rename state was read, so a grant that ended in
    // between gets no answer.
    if (!Current(request.context, digest)) return WritePrivateError(response, 403);
    return WriteJSON(
        response,
        rename ? R"({"session_rename":")" + std::string(kSessionRenameCapability) + "\"}" : "{}");
  }
  Propose(request, response, digest, *grant);
}

// Turns a checked POST into an entry for the desktop, or joins the entry an earlier try left, and
// then waits in Await. Verifier calls come before mu_ is taken for the entries.
void MCPConfigBridge::Propose(const http::Request& request, http::Response& response,
                              const std::string& digest, const Grant& grant) {
  if (request.body_too_large || request.body.size() > kMCPConfigBodyBound) {
    return WritePrivateError(response, 400);
  }
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return WritePrivateError(response, 400);
  // The path without its slash is the operation, for example "/configure" gives "configure". Serve
  // has already limited it to three values.
  const std::string operation = request.path.substr(1);
  if (operation == "list" && !body->empty()) return WritePrivateError(response, 400);
  // This encoding is both what the desktop receives and what a later retry is compared with.
  auto encoded = canonical::Encode(canonical::Value(*body));
  if (!encoded) return WritePrivateError(response, 400);
  auto id = NewBrowserID();
  if (!id) return WritePrivateError(response, 503);

  Entry e;
  e.request = {*id,
               grant.scope.session_id,
               grant.scope.workspace.workspace_id,
               grant.scope.host_id,
               grant.generation,
               operation,
               "",
               std::move(*encoded)};
  e.grant = grant;
  e.capability_digest = digest;
  e.expires = options_.clock->Now().AddNanos(options_.wait.count());
  // Only a configuration's request_key and a rename's request_id name a retry.
  std::string_view named = operation == "configure" ? "request_key" : "request_id";
  if (auto key = canonical::FindString(*body, named); key && operation != "list") {
    // The digest keeps equal keys from two capabilities apart, and the operation keeps a
    // configuration's key from matching a rename's.
    e.retry_key = GrantKey({digest, operation, *key});
  }
  if (operation == "rename") {
    if (!mcpserver::SessionTitleInput(*body)) return WritePrivateError(response, 400);
    std::shared_ptr<QuestionVerifier> v;
    {
      std::lock_guard lock(mu_);
      v = rename_verifier_;
    }
    if (v == nullptr) return WritePrivateError(response, 403);
    // Set before ValidRename is called below, which lets other operation names through unchecked.
    e.request.operation = "rename_session";
    auto binding =
        v->QuestionTurnBinding(request.context, grant.scope, grant.generation, grant.lease);
    if (!binding || binding->empty()) return WritePrivateError(response, 403);
    e.turn = std::move(*binding);
    auto key = v->QuestionTurnKey(request.context, grant.scope, grant.generation, grant.lease);
    if (!key || key->empty()) return WritePrivateError(response, 403);
    e.request.turn_key = std::move(*key);
    // Reads binding and key once more, so a turn that changed between the two reads above is
    // refused instead of stored as a mixed pair.
    if (!ValidRename(request.context, e)) return WritePrivateError(response, 403);
    // A rename's request id names a retry within the turn that asked: the same id in a later
    // turn is a new proposal.
    if (!e.retry_key.empty()) e.retry_key = GrantKey({e.retry_key, e.turn});
  }

  std::string joined;
  {
    std::lock_guard lock(mu_);
    // Pruning comes first, so that expired entries neither take a place under the cap nor match a
    // retry.
    PruneLocked();
    if (!e.retry_key.empty()) {
      for (auto& [rid, held] : entries_) {
        if (held.retry_key != e.retry_key) continue;
        // The content is compared before the expiry, so a reused key with other content is a
        // conflict even if the held entry has expired and only its waiters keep it.
        if (held.request.request != e.request.request) return Conflict(response);
        // An expired entry without a relayed answer can give a new caller nothing, so the search
        // goes on and a fresh proposal may be made.
        if (!held.relayed && held.expires <= options_.clock->Now()) continue;
        // Counted under the same lock that found the entry: from here on pruning leaves it alone
        // until Await has looked it up.
        ++held.waiters;
        joined = rid;
        break;
      }
    }
    if (joined.empty()) {
      size_t waiting = 0;
      // Relayed entries are kept for retries and take no place here; an answered one that no
      // waiter has picked up yet still does.
      for (const auto& [rid, held] : entries_) waiting += held.relayed ? 0 : 1;
      if (waiting >= kMCPConfigProposalCap) return WritePrivateError(response, 503);
      e.waiters = 1;
      // The id is copied before e is moved into the map.
      joined = e.request.request_id;
      entries_.emplace(joined, std::move(e));
    }
  }
  Await(request, response, joined);
}

// The caller must already be counted in the entry's waiters, which is why the entry can be looked
// up without a check. Ends in one of three ways: the answer, a 503 when the time runs out, or
// nothing written when the agent has gone.
void MCPConfigBridge::Await(const http::Request& request, http::Response& response,
                            const std::string& id) {
  const CallContext& ctx = request.context;
  std::optional<std::string> answer;
  Entry copy;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    const auto now = options_.clock->Now();
    // A relayed entry already has its answer, so its retry needs no waiting time, even if the
    // proposal's own time is long over.
    const int64_t left = it->second.relayed ? 0 : it->second.expires.MicrosSince(now);
    auto [timed, cancel] =
        platform::sync::WithTimeout(ctx, std::chrono::microseconds(std::max<int64_t>(left, 0)));
    lock.unlock();
    // Locking and releasing mu_ before the notify closes a gap: otherwise the time could run out
    // after a waiter tested its condition but before it slept, and the wake-up would be lost. As
    // the callback takes mu_, it is registered with the lock released.
    auto wake = timed.OnDone([this] {
      { std::lock_guard l(mu_); }
      answered_.notify_all();
    });
    lock.lock();
    // One condition variable serves all entries, so a waiter may be woken by another proposal's
    // answer and must test its own.
    answered_.wait(lock, [&] { return entries_.at(id).answer.has_value() || timed.Done(); });
    // The wake-up takes mu_: end the timer without holding it.
    lock.unlock();
    cancel();
    wake = {};
    lock.lock();
    Entry& e = entries_.at(id);
    --e.waiters;
    // The answer is tested before the time, so one that arrives just as the time runs out is still
    // relayed.
    if (e.answer) {
      answer = e.answer;
      // Only the first waiter to pick up the answer starts the keeping time; later retries do not
      // extend it.
      if (!e.relayed) {
        e.relayed = true;
        e.kept_until = options_.clock->Now().AddNanos(options_.keep.count());
        ForgetOldestKeptLocked();
      }
    }
    copy = e;
    // The last waiter removes an unanswered entry. With two waiters, the first to give up lowers
    // the count to 1 and the entry stays for the other.
    if (!e.relayed && e.waiters == 0) entries_.erase(id);
  }
  if (!answer) {
    if (ctx.Done()) return;  // the agent gave up: nothing is written
    return WritePrivateError(response, 503);
  }
  // The answer is relayed only while the grant the proposal came under still verifies: a
  // capability rebound to a later runtime meanwhile does not carry it over.
  const Grant& g = copy.grant;
  if (!verifier_->VerifyBrowserGrant(ctx, g.scope, g.generation, g.lease) ||
      !ValidRename(ctx, copy)) {
    return WritePrivateError(response, 403);
  }
  WriteJSON(response, std::move(*answer));
}

// Copies the open entries under mu_ and verifies the copies unlocked, since ValidRename takes mu_
// itself. Entries that fail a check are skipped, not removed. The ids are random, so the order
// says nothing about arrival.
std::vector<MCPConfigRecord> MCPConfigBridge::Pending(const CallContext& ctx) {
  std::vector<Entry> waiting;
  {
    std::lock_guard lock(mu_);
    const auto now = options_.clock->Now();
    for (const auto& [id, e] : entries_) {
      if (!e.answer && e.expires > now) waiting.push_back(e);
    }
  }
  std::vector<MCPConfigRecord> out;
  for (const Entry& e : waiting) {
    const Grant& g = e.grant;
    if (!verifier_->VerifyBrowserDelivery(ctx, g.scope, g.generation) ||
        !verifier_->VerifyBrowserGrant(ctx, g.scope, g.generation, g.lease) ||
        !ValidRename(ctx, e)) {
      continue;
    }
    out.push_back(e.request);
  }
  return out;
}

// Checks a copy of the entry unlocked, then takes mu_ again to store the answer. An unknown,
// expired or no longer verified proposal is stale; a second answer is a conflict.
errors::Status MCPConfigBridge::Respond(const CallContext& ctx, std::string_view request_id,
                                        const canonical::Value& answer) {
  auto encoded = canonical::Encode(answer);
  if (!encoded || encoded->size() > kMCPConfigBodyBound) {
    return errors::Fail(kErrInvalidMCPResponse);
  }
  Entry copy;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(request_id));
    if (it == entries_.end()) return errors::Fail(kErrStaleMCPResponse);
    copy = it->second;
  }
  // One answer per proposal, also while its answer is kept for retries.
  if (copy.answer) return errors::Fail(kErrMCPResponseConflict);
  const Grant& g = copy.grant;
  // The counterpart of the test in Pending: at the exact moment of expiry a proposal is no longer
  // listed and no longer answerable.
  if (copy.expires <= options_.clock->Now() ||
      !verifier_->VerifyBrowserDelivery(ctx, g.scope, g.generation) ||
      !verifier_->VerifyBrowserGrant(ctx, g.scope, g.generation, g.lease) ||
      !ValidRename(ctx, copy)) {
    return errors::Fail(kErrStaleMCPResponse);
  }
  {
    std::lock_guard lock(mu_);
    // mu_ was released during the checks, so the entry may have gone or been answered by another
    // call. Without this second look, two concurrent answers could both succeed.
    auto it = entries_.find(std::string(request_id));
    if (it == entries_.end()) return errors::Fail(kErrStaleMCPResponse);
    if (it->second.answer) return errors::Fail(kErrMCPResponseConflict);
    it->second.answer = std::move(*encoded);
  }
  // All waiters are woken, because waking a single one might reach a waiter of another proposal,
  // and several retries may wait for this answer.
  answered_.notify_all();
  return {};
}

}  // namespace darovidiz::mcpbridge
