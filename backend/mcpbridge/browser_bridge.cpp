// The browser bridge's grants, its /open route and the desktop's Pending and Ack.
#include "mcpbridge/browser_bridge.h"

#include "internal/canonical/canonical.h"
#include "mcpserver/bridge_input.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpbridge {

namespace {

// The int64_t operand makes the product 64 bits wide: 600 * 1'000'000'000 does not fit in 32 bits.
// A grant lasts ten minutes, counted again from each admitted request.
constexpr int64_t kGrantLifetimeNanos = int64_t{600} * 1'000'000'000;
// Five minutes, used both for queued open requests and for memory tokens.
constexpr int64_t kEntryLifetimeNanos = int64_t{300} * 1'000'000'000;

}  // namespace

// The members are appended by hand, which fixes their order; names and values still go through the
// canonical encoder for quoting. A text that fails to encode is written as "" so that the object
// stays well formed.
std::string BrowserRequestRecord::JSON() const {
  auto field = [](std::string& out, std::string_view name, std::string_view value) {
    out.append(canonical::Encode(canonical::Value(name)).value_or("\"\""));
    out.push_back(':');
    out.append(canonical::Encode(canonical::Value(value)).value_or("\"\""));
  };
  std::string out = "{";
  field(out, "request_id", request_id);
  out.push_back(',');
  field(out, "session_id", session_id);
  out.push_back(',');
  field(out, "workspace_id", workspace_id);
  out.push_back(',');
  field(out, "url", url);
  out.push_back(',');
  field(out, "status", status);
  out.push_back('}');
  return out;
}

// Connects the listener to the bridge's private Serve. It holds a plain pointer and does not own
// the bridge, so the bridge must exist for as long as requests can arrive.
class BrowserBridge::Handler final : public http::Handler {
 public:
  explicit Handler(BrowserBridge* b) : b_(b) {}
  void Serve(const http::Request& request, http::Response& response) override {
    b_->Serve(request, response);
  }

 private:
  BrowserBridge* b_;
};

errors::Result<std::unique_ptr<BrowserBridge>> BrowserBridge::New(
    std::shared_ptr<BrowserVerifier> verifier, const platform::time::Clock* clock) {
  if (verifier == nullptr) return errors::Fail("browser verifier required");
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<BrowserBridge> b(new BrowserBridge());
  b->verifier_ = std::move(verifier);
  // A clock passed in is not owned and must outlive the bridge. Without one, own_clock_ keeps the
  // system clock alive behind the same clock_ pointer.
  if (clock == nullptr) {
    b->own_clock_ = std::make_unique<platform::time::SystemClock>();
    clock = b->own_clock_.get();
  }
  b->clock_ = clock;
  // The listener starts last, after the verifier and clock that the handlers use are in place.
  auto l = Listener::Start(std::make_shared<Handler>(b.get()), kBrowserOpenBound);
  if (!l) return errors::Fail(l.error());
  b->listener_ = std::move(*l);
  return b;
}

// Closing comes first, while the members that handlers reach through the bridge pointer still
// exist.
BrowserBridge::~BrowserBridge() { Close(); }
void BrowserBridge::Close() {
  // listener_ is null when New failed to start it and the half-built bridge is being destroyed.
  if (listener_) listener_->Close();
}
std::string BrowserBridge::URL() const { return listener_->URL(); }

// The caller must hold mu_. Drops open requests of whatever status once their time has passed; one
// that expires exactly now is kept. Grants and memory tokens are not touched here.
void BrowserBridge::PruneLocked() {
  const auto now = clock_->Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expires < now ? entries_.erase(it) : std::next(it);
  }
}

// Makes room among the grants once the cap is reached. A grant goes when it has both expired and
// been refused by the verifier, so an idle session that is still current keeps its capability. The
// caller must not hold mu_, because this method locks it itself and calls the verifier between the
// two locked parts.
void BrowserBridge::PruneRevoked(const CallContext& ctx) {
  std::vector<std::pair<std::string, Grant>> expired;
  {
    std::lock_guard lock(mu_);
    if (grants_.size() < kBrowserGrantCap) return;
    const auto now = clock_->Now();
    for (const auto& [digest, g] : grants_) {
      if (g.expires < now) expired.emplace_back(digest, g);
    }
  }
  for (const auto& [digest, g] : expired) {
    if (verifier_->VerifyBrowserGrant(ctx, g.scope, g.generation, g.lease)) continue;
    std::lock_guard lock(mu_);
    auto it = grants_.find(digest);
    // The lock was released during the verifier call, so the grant may have been renewed or
    // replaced meanwhile. A changed lease, generation or expiry means that the refusal concerned
    // an older state, and the grant stays.
    if (it == grants_.end() || it->second.lease != g.lease ||
        it->second.generation != g.generation || it->second.expires != g.expires) {
      continue;
    }
    grants_.erase(it);
    for (auto k = keys_.begin(); k != keys_.end();) {
      // keys_ holds the capabilities themselves while grants_ is keyed by digest, so each one is
      // hashed to find the match. A key left behind would keep handing out the capability of an
      // erased grant.
      k = CapabilityDigest(k->second) == digest ? keys_.erase(k) : std::next(k);
    }
  }
}

// Returns the same capability each time the same authority, workspace, actor, session and host
// ask, for as long as the key is kept. Generation and lease are not part of the key, so a renewed
// session keeps its capability while the grant behind it is updated.
errors::Result<std::string> BrowserBridge::GrantStable(const CallContext& ctx,
                                                       std::string_view authority,
                                                       int64_t generation, std::string_view lease,
                                                       const Scope& scope) {
  if (!scope.Validate(true) || scope.host_id.empty() || authority.size() != 64 || generation <= 0 ||
      lease.empty()) {
    return errors::Fail("invalid browser grant");
  }
  DZ_TRY(verifier_->VerifyBrowserGrant(ctx, scope, generation, lease));
  const std::string key = GrantKey({authority, scope.workspace.workspace_id, scope.actor.actor_id,
                                    scope.session_id, scope.host_id});
  // Must run before mu_ is taken below: std::mutex is not recursive, and PruneRevoked locks it
  // too.
  PruneRevoked(ctx);
  std::lock_guard lock(mu_);
  PruneLocked();
  std::string capability;
  if (auto it = keys_.find(key); it != keys_.end()) {
    capability = it->second;
  } else {
    // The cap applies to new keys alone. With 256 grants held, a known key is still renewed while
    // a new one is refused.
    if (grants_.size() >= kBrowserGrantCap) return errors::Fail("browser capacity reached");
    capability = DZ_TRY(NewBrowserID());
    keys_[key] = capability;
  }
  // On a repeat this overwrites the grant under the same digest. Requests still working with a
  // copy of the old generation or lease then fail the later grant comparisons.
  grants_[CapabilityDigest(capability)] =
      Grant{scope, generation, std::string(lease), std::string(authority),
            clock_->Now().AddNanos(kGrantLifetimeNanos)};
  return capability;
}

// Unknown paths, other methods, queries, a wrong Host and requests flagged by BrowserHeaders all
// get the same 404, before the capability is looked at. What passes goes through Admit once and
// then to its route with a copy of the grant.
void BrowserBridge::Serve(const http::Request& request, http::Response& response) {
  const std::string& path = request.path;
  const bool known = path == "/open" || path == "/memory/begin" || path == "/memory/complete" ||
                     path == "/context/search" || path == "/thread/read";
  if (request.method != "POST" || !known || !request.raw_query.empty() ||
      request.target.find('?') != std::string::npos ||
      !HostMatches(request, listener_->Address()) || BrowserHeaders(request)) {
    response = http::NotFound();
    return;
  }
  std::string digest;
  Grant grant;
  if (!Admit(request, response, &digest, &grant)) return;
  if (path == "/open") return Open(request, response, grant);
  if (path == "/context/search") return Search(request, response, grant);
  if (path == "/thread/read") return Thread(request, response, digest, grant);
  // The two memory paths remain at this point; Memory tells them apart by request.path.
  Memory(request, response, digest, grant);
}

// Looks the grant up under the lock, asks the verifier without it, then locks again to extend the
// expiry. A missing bearer, an unknown capability and a refused grant give the same 403. The
// expiry is not tested here: a grant past its time is admitted and extended if it is still stored
// and the verifier accepts it.
bool BrowserBridge::Admit(const http::Request& request, http::Response& response,
                          std::string* digest, Grant* grant) {
  const std::optional<std::string_view> bearer = BearerCapability(request);
  if (!bearer) {
    WritePlain(response, 403, "Forbidden");
    return false;
  }
  *digest = CapabilityDigest(*bearer);
  {
    std::lock_guard lock(mu_);
    PruneLocked();
    auto it = grants_.find(*digest);
    if (it == grants_.end()) {
      WritePlain(response, 403, "Forbidden");
      return false;
    }
    *grant = it->second;
  }
  if (!verifier_->VerifyBrowserGrant(request.context, grant->scope, grant->generation,
                                     grant->lease)) {
    WritePlain(response, 403, "Forbidden");
    return false;
  }
  std::lock_guard lock(mu_);
  auto it = grants_.find(*digest);
  // If the grant was reissued during the verifier call, the new one keeps the expiry that
  // GrantStable gave it.
  if (it != grants_.end() && it->second.lease == grant->lease &&
      it->second.generation == grant->generation) {
    it->second.expires = clock_->Now().AddNanos(kGrantLifetimeNanos);
  }
  return true;
}

// Queues a page request, at most once per authority, session and idempotency value while the entry
// lives. Lookup and insertion happen under one lock, so two equal requests arriving together can't
// both be queued.
void BrowserBridge::Open(const http::Request& request, http::Response& response,
                         const Grant& grant) {
  if (request.body_too_large) return WritePlain(response, 400, "Invalid request");
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return WritePlain(response, 400, "Invalid request");
  auto checked = mcpserver::BrowserRequest(*body);
  if (!checked) return WritePlain(response, 400, "Invalid request");
  const auto& [url, idem] = *checked;

  std::lock_guard lock(mu_);
  PruneLocked();
  const std::string key = GrantKey({grant.authority, grant.scope.session_id, idem});
  for (const auto& [id, e] : entries_) {
    if (e.key != key) continue;
    // The same idempotency value with another URL is a conflict. With the same URL the stored
    // record is returned with its present status, which may already be "opened", and its expiry is
    // not extended.
    if (e.request.url != url) return WritePlain(response, 409, "Conflicting request");
    return WriteNoStoreJSON(response, e.request.JSON() + "\n");
  }
  // Tested after the search for an equal key, so a repeat is still answered when 128 entries are
  // held.
  if (entries_.size() >= kBrowserEntryCap)
    return WritePlain(response, 503, "Browser capacity reached");
  auto id = NewBrowserID();
  if (!id) return WritePlain(response, 503, "Unavailable");
  Entry e;
  e.request = {*id, grant.scope.session_id, grant.scope.workspace.workspace_id, url, "queued"};
  e.grant = grant;
  e.key = key;
  e.expires = clock_->Now().AddNanos(kEntryLifetimeNanos);
  // Pending and Ack compare this number after relocking, to be sure that the entry under the id is
  // the one they copied.
  e.serial = next_serial_++;
  WriteNoStoreJSON(response, e.request.JSON() + "\n");
  entries_.emplace(*id, std::move(e));
}

// Leaves out expires on purpose: Admit extends the stored grant after copying it, so the two
// expiry times normally differ for the same grant.
bool BrowserBridge::SameMemoryGrant(const Grant& a, const Grant& b) {
  return a.generation == b.generation && a.lease == b.lease && a.authority == b.authority &&
         a.scope.workspace == b.scope.workspace && a.scope.actor == b.scope.actor &&
         a.scope.session_id == b.scope.session_id && a.scope.host_id == b.scope.host_id;
}

// Serves both memory routes. The body is checked under the lock, the receiver is called without
// it, and the grant is compared again before success is reported. A begin returns a token; a
// complete must present that token under the same capability and an unchanged grant.
void BrowserBridge::Memory(const http::Request& request, http::Response& response,
                           const std::string& digest, const Grant& grant) {
  auto [timed, cancel] = platform::sync::WithTimeout(request.context, std::chrono::seconds(5));
  // Cancels the five-second context on every return path, so its resources are released as soon as
  // the request is done.
  struct CancelOnReturn {
    platform::sync::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } release{cancel};
  // Memory activity is optional for a verifier. One that does not also implement the receiver
  // interface makes both routes answer 503.
  auto* receiver = dynamic_cast<MemoryActivityReceiver*>(verifier_.get());
  if (receiver == nullptr) return WritePlain(response, 503, "Unavailable");
  if (request.Header("Content-Type").value_or("") != "application/json" || request.body_too_large ||
      request.body.size() > kMemoryBodyBound) {
    return WritePlain(response, 400, "Invalid request");
  }
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return WritePlain(response, 400, "Invalid request");
  const bool begin = request.path == "/memory/begin";

  std::string operation, token;
  mcpserver::MemoryOrigin origin;
  publicactivity::Memory memory;
  {
    // The lock ends with this block, before the receiver is called, so a slow receiver does not
    // hold up the other routes.
    std::unique_lock lock(mu_);
    auto it = grants_.find(digest);
    if (it == grants_.end() || !SameMemoryGrant(it->second, grant)) {
      return WritePlain(response, 403, "Forbidden");
    }
    const auto now = clock_->Now();
    for (auto t = memory_tokens_.begin(); t != memory_tokens_.end();) {
      t = t->second.expires <= now ? memory_tokens_.erase(t) : std::next(t);
    }
    if (begin) {
      const canonical::Value* op = body->Find("operation");
      const canonical::Value* o = body->Find("origin");
      // The size tests, together with the lookups of each expected name, reject bodies with
      // additional members.
      if (body->size() != 2 || op == nullptr || !op->IsString() || o == nullptr || !o->IsObject() ||
          o->AsObject().size() != 3) {
        return WritePlain(response, 400, "Invalid request");
      }
      operation = op->AsString();
      if (operation != "vantorel_remember" && operation != "vantorel_query_memory" &&
          operation != "vantorel_write_memory" && operation != "vantorel_get_session_binding") {
        return WritePlain(response, 400, "Invalid request");
      }
      const canonical::ObjectView ov = o->AsObject();
      for (auto [key, member] :
           {std::pair{"thread_id", &origin.thread_id}, std::pair{"turn_id", &origin.turn_id},
            std::pair{"call_id", &origin.call_id}}) {
        const canonical::Value* v = ov.Find(key);
        if (v == nullptr || !v->IsString()) return WritePlain(response, 400, "Invalid request");
        *member = v->AsString();
      }
      if (!origin.Valid()) return WritePlain(response, 400, "Invalid request");
      // Begins still waiting for the receiver count too; otherwise several at once could pass the
      // test and overshoot the cap. With 120 tokens and 8 reservations the sum is 128 and the next
      // begin gets 503.
      if (memory_tokens_.size() + memory_reservations_ >= kMemoryTokenCap) {
        return WritePlain(response, 503, "Unavailable");
      }
      ++memory_reservations_;
    } else {
      const canonical::Value* t = body->Find("token");
      const canonical::Value* m = body->Find("memory");
      if (body->size() != 2 || t == nullptr || !t->IsString() ||
          t->AsString().size() != kMemoryTokenLength || m == nullptr || !m->IsObject()) {
        return WritePlain(response, 400, "Invalid request");
      }
      const canonical::ObjectView mv = m->AsObject();
      const canonical::Value* op = mv.Find("operation");
      const canonical::Value* outcome = mv.Find("outcome");
      const canonical::Value* count = mv.Find("accepted_count");
      // accepted_count may be left out, but a third member under another name is refused: count is
      // then null while the size is 3.
      if (mv.size() < 2 || mv.size() > 3 || op == nullptr || !op->IsString() ||
          outcome == nullptr || !outcome->IsString() || (count == nullptr && mv.size() != 2)) {
        return WritePlain(response, 400, "Invalid request");
      }
      memory.operation = op->AsString();
      memory.outcome = outcome->AsString();
      if (count != nullptr) {
        if (!count->IsInt()) return WritePlain(response, 400, "Invalid request");
        // fits is false for an integer outside the 64-bit range, so n is used only after that
        // test. Both 0 and 500 are accepted.
        const auto [n, fits] = count->AsInt().Int64();
        if (!fits || n < 0 || n > 500) return WritePlain(response, 400, "Invalid request");
        memory.accepted_count = n;
      }
      if (!publicactivity::ValidMemory(memory.operation, memory.outcome, memory.accepted_count)) {
        return WritePlain(response, 400, "Invalid request");
      }
      token = t->AsString();
      auto held = memory_tokens_.find(token);
      // A token belongs to the capability that began the activity, so another session can't
      // complete it. It also stops matching once the grant has a new generation or lease.
      if (held == memory_tokens_.end() || held->second.capability_digest != digest ||
          !SameMemoryGrant(held->second.grant, grant)) {
        return WritePlain(response, 403, "Forbidden");
      }
    }
  }

  if (begin) {
    errors::Result<std::string> began = receiver->BeginMemoryActivity(
        timed, grant.scope, grant.generation, grant.lease, operation, origin);
    std::lock_guard lock(mu_);
    // Given back before the result is examined, so a failed begin frees its place as well. The
    // lock is held until the token is stored, so no other begin can take the place in between.
    --memory_reservations_;
    // The grant may have been reissued or removed during the call. The token is then neither
    // stored nor returned, although the receiver has already begun the activity.
    auto it = grants_.find(digest);
    if (!began || began->size() != kMemoryTokenLength || it == grants_.end() ||
        !SameMemoryGrant(it->second, grant)) {
      return WritePlain(response, 503, "Unavailable");
    }
    memory_tokens_[*began] =
        MemoryToken{digest, grant, clock_->Now().AddNanos(kEntryLifetimeNanos)};
    return WriteNoStoreJSON(response, *canonical::Encode(canonical::Value(
                                          canonical::Object{{"token", canonical::Value(*began)}})) +
                                          "\n");
  }
  if (!receiver->CompleteMemoryActivity(timed, grant.scope, grant.generation, grant.lease, token,
                                        memory)) {
    return WritePlain(response, 503, "Unavailable");
  }
  // The receiver has accepted the completion by now, so a 503 from this check does not mean that
  // nothing was recorded.
  std::lock_guard lock(mu_);
  auto it = grants_.find(digest);
  if (it == grants_.end() || !SameMemoryGrant(it->second, grant)) {
    return WritePlain(response, 503, "Unavailable");
  }
  WriteNoStoreJSON(response, "{}\n");
}

// Runs a main-context query for the granted scope if the verifier also implements that host
// interface. Admit has already verified the grant, so the check here follows the search, keeping
// back results for a session that ended meanwhile.
void BrowserBridge::Search(const http::Request& request, http::Response& response,
                           const Grant& grant) {
  auto* host = dynamic_cast<mcpserver::MainContextHost*>(verifier_.get());
  if (host == nullptr) return WritePlain(response, 503, "Unavailable");
  if (request.body_too_large || request.body.size() > kSearchBodyBound) {
    return WritePlain(response, 400, "Invalid request");
  }
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return WritePlain(response, 400, "Invalid request");
  auto query = mcpserver::DecodeMainContextQuery(*body);
  if (!query || !mcpserver::ValidateMainContextQuery(*query)) {
    return WritePlain(response, 400, "Invalid request");
  }
  auto result = host->SearchMainContext(request.context, grant.scope, *query);
  if (!result) return WritePlain(response, 503, "Unavailable");
  if (!verifier_->VerifyBrowserGrant(request.context, grant.scope, grant.generation, grant.lease)) {
    return WritePlain(response, 403, "Forbidden");
  }
  auto encoded = canonical::Encode(*result);
  // An oversized reply is refused whole rather than cut, since a shortened text would not be valid
  // JSON.
  if (!encoded || encoded->size() > kSearchReplyBound)
    return WritePlain(response, 503, "Unavailable");
  WriteNoStoreJSON(response, std::move(*encoded));
}

// Stricter than asking the verifier alone: the grant stored under the digest must also still match
// the copy. A reissue with a new lease therefore fails here even if the verifier would accept the
// old one. The verifier is called before mu_ is taken. Workspace and actor are compared by id.
bool BrowserBridge::CurrentThreadGrant(const CallContext& ctx, const std::string& digest,
                                       const Grant& grant) {
  if (!verifier_->VerifyBrowserGrant(ctx, grant.scope, grant.generation, grant.lease)) {
    return false;
  }
  std::lock_guard lock(mu_);
  auto it = grants_.find(digest);
  if (it == grants_.end()) return false;
  const Grant& now = it->second;
  return now.scope.workspace.workspace_id == grant.scope.workspace.workspace_id &&
         now.scope.actor.actor_id == grant.scope.actor.actor_id &&
         now.scope.session_id == grant.scope.session_id &&
         now.scope.host_id == grant.scope.host_id && now.generation == grant.generation &&
         now.lease == grant.lease && now.authority == grant.authority;
}

// Checks the grant both before and after the read: the first check stops a stale request from
// reaching the host, the second keeps back a thread whose grant changed during the read.
void BrowserBridge::Thread(const http::Request& request, http::Response& response,
                           const std::string& digest, const Grant& grant) {
  auto* host = dynamic_cast<mcpserver::ThreadHost*>(verifier_.get());
  if (host == nullptr) return WritePlain(response, 503, "Unavailable");
  if (request.body_too_large || request.body.size() > kSearchBodyBound) {
    return WritePlain(response, 400, "Invalid request");
  }
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return WritePlain(response, 400, "Invalid request");
  auto limit = mcpserver::DecodeThreadQuery(*body);
  if (!limit) return WritePlain(response, 400, "Invalid request");
  if (!CurrentThreadGrant(request.context, digest, grant)) {
    return WritePlain(response, 403, "Forbidden");
  }
  auto result = host->ReadThread(request.context, grant.scope, mcpserver::ThreadQuery{*limit});
  if (!result) return WritePlain(response, 503, "Unavailable");
  if (!CurrentThreadGrant(request.context, digest, grant)) {
    return WritePlain(response, 403, "Forbidden");
  }
  auto encoded = canonical::Encode(*result);
  if (!encoded || encoded->size() > kThreadReplyBound)
    return WritePlain(response, 503, "Unavailable");
  WriteNoStoreJSON(response, std::move(*encoded));
}

// Lists the requests that are ready for delivery without marking them, so a request appears again
// on the next call until Ack changes its status. The order is that of the request ids, not of
// arrival.
std::vector<BrowserRequestRecord> BrowserBridge::Pending(const CallContext& ctx) {
  // Copies are taken so that the verifier can be called for each entry without holding mu_.
  std::vector<Entry> queued;
  {
    std::lock_guard lock(mu_);
    PruneLocked();
    for (const auto& [id, e] : entries_) {
      if (e.request.status == "queued") queued.push_back(e);
    }
  }
  std::vector<BrowserRequestRecord> out;
  for (const Entry& e : queued) {
    const bool deliverable =
        verifier_->VerifyBrowserDelivery(ctx, e.grant.scope, e.grant.generation).has_value();
    std::lock_guard lock(mu_);
    auto it = entries_.find(e.request.request_id);
    // While unlocked, the entry may have expired, been replaced or been acknowledged; such an
    // entry is skipped and its status left alone.
    if (it == entries_.end() || it->second.serial != e.serial ||
        it->second.request.status != "queued" || it->second.expires < clock_->Now()) {
      continue;
    }
    if (!deliverable) {
      // A refused request is not offered again, and a repeated open with the same idempotency
      // value now gets the "failed" record.
      it->second.request.status = "failed";
      continue;
    }
    out.push_back(it->second.request);
  }
  return out;
}

// Records what became of a request. The entry is copied, verified without the lock and then looked
// up again, as in Pending. An unknown, expired, replaced or no longer deliverable request gives
// the same "stale" error.
errors::Status BrowserBridge::Ack(const CallContext& ctx, std::string_view request_id,
                                  std::string_view status) {
  if (status != "opened" && status != "failed") return errors::Fail("invalid browser status");
  Entry copy;
  {
    std::lock_guard lock(mu_);
    PruneLocked();
    auto it = entries_.find(std::string(request_id));
    if (it == entries_.end()) return errors::Fail("stale browser request");
    copy = it->second;
  }
  if (!verifier_->VerifyBrowserDelivery(ctx, copy.grant.scope, copy.grant.generation)) {
    return errors::Fail("stale browser request");
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(request_id));
  if (it == entries_.end() || it->second.serial != copy.serial ||
      it->second.expires < clock_->Now()) {
    return errors::Fail("stale browser request");
  }
  // Repeating the same status succeeds, so a lost reply can be retried. A different one is a
  // conflict: after "opened", a "failed" is refused and the status stays "opened".
  if (it->second.request.status != "queued" && it->second.request.status != status) {
    return errors::Fail("browser acknowledgement conflict");
  }
  it->second.request.status = std::string(status);
  return {};
}

}  // namespace darovidiz::mcpbridge
