// The computer bridge's grants, its /execute route and the desktop's queue operations.
#include "mcpbridge/computer_bridge.h"

#include <algorithm>
#include <set>

#include "internal/canonical/canonical.h"
#include "mcpbridge/computer_catalog.h"
#include "mcpserver/computer_input.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpbridge {

namespace {

// One member of a JSON object being written; false when the value has no JSON text.
bool Member(std::string& out, std::string_view key, const canonical::Value& v) {
  // Encoding comes before any write, so a value without JSON text leaves the object being built
  // untouched.
  auto text = canonical::Encode(v);
  if (!text) return false;
  // The buffer starts as "{", so a length of 1 means that no member has been written yet and no
  // comma is due.
  if (out.size() > 1) out.push_back(',');
  out.append(*canonical::Encode(canonical::Value(key)));
  out.push_back(':');
  out.append(*text);
  return true;
}

// With always false, an empty text counts as written: the member is left out and the chain of
// calls goes on.
bool Text(std::string& out, std::string_view key, std::string_view v, bool always = true) {
  return (!always && v.empty()) || Member(out, key, canonical::Value(v));
}

}  // namespace

// The length test comes first and makes the cut at 5 valid: 5 characters of prefix and 64 digits
// make 69.
bool CanonicalComputerApp(std::string_view app) {
  return app.size() == 69 && app.starts_with("ocu1:") &&
         platform::text::IsLowerHexDigest(app.substr(5));
}

// The texts are written even when empty, while absent tools leave their member out. RetainedSize
// measures this same output, so a change of its shape also changes what counts against the
// retention bound.
errors::Result<std::string> ComputerCatalogJSON(const ComputerCatalogRecord& c) {
  std::string out = "{";
  bool ok =
      Member(out, "schema_version", canonical::Value(canonical::Int::NewInt(c.schema_version))) &&
      Text(out, "digest", c.digest) && Text(out, "installation_digest", c.installation_digest) &&
      Text(out, "scope_token", c.scope_token) &&
      (c.tools.IsAbsent() || Member(out, "tools", c.tools));
  if (!ok) return errors::Fail("computer catalog has no JSON text");
  return out + "}";
}

errors::Result<std::string> ComputerErrorJSON(const ComputerErrorRecord& e) {
  std::string out = "{";
  bool ok = Text(out, "code", e.code) && Text(out, "tool", e.tool) &&
            (e.input_schema.IsAbsent() || Member(out, "inputSchema", e.input_schema));
  if (!ok) return errors::Fail("computer operation error has no JSON text");
  return out + "}";
}

namespace {

// The JSON of everything but the content blocks, with the content's place marked.
errors::Result<std::pair<std::string, std::string>> RecordJSONParts(
    const ComputerRequestRecord& r) {
  // The record is split where the content belongs. The head stays open, without a closing brace,
  // and each piece of the tail brings its own leading comma. Arguments are written in every case,
  // so the tail is never empty and holds the final brace.
  const errors::Error unwritable("computer request has no JSON text");
  std::string out = "{";
  bool ok = Text(out, "app", r.app, false) && Text(out, "request_id", r.request_id) &&
            Text(out, "session_id", r.session_id) && Text(out, "workspace_id", r.workspace_id) &&
            Text(out, "host_id", r.host_id) &&
            Member(out, "generation", canonical::Value(canonical::Int::NewInt(r.generation))) &&
            Text(out, "scope_token", r.scope_token) && Text(out, "route", r.route) &&
            Text(out, "kind", r.kind) && Text(out, "tool", r.tool) &&
            Text(out, "status", r.status) && Text(out, "claim_token", r.claim_token, false) &&
            Text(out, "observation_token", r.observation_token, false) &&
            Text(out, "observation_request_id", r.observation_request_id, false);
  if (!ok) return errors::Fail(unwritable);
  std::string tail;
  if (r.operation_catalog) {
    tail += ",\"operation_catalog\":" + DZ_TRY(ComputerCatalogJSON(*r.operation_catalog));
  }
  if (r.operation_error) {
    tail += ",\"operation_error\":" + DZ_TRY(ComputerErrorJSON(*r.operation_error));
  }
  auto args = canonical::Encode(canonical::Value(r.arguments));
  if (!args) return errors::Fail(unwritable);
  tail += ",\"arguments\":" + *args + "}";
  return std::pair{std::move(out), std::move(tail)};
}

// The length of the record's JSON, the content blocks counted without being written.
errors::Result<size_t> RecordJSONSize(const ComputerRequestRecord& r) {
  // This has to agree with JSON(): the same two parts, plus the content member only when there are
  // blocks. Ack relies on it to refuse an oversized record before storing it.
  auto [head, tail] = DZ_TRY(RecordJSONParts(r));
  size_t n = head.size() + tail.size();
  if (!r.content.empty())
    n += std::string_view(",\"content\":").size() + ComputerContentJSONSize(r.content);
  return n;
}

// What an entry retains beside its request: {"Content":...,"Catalog":...,"Error":...}, the
// content's JSON length given.
errors::Result<size_t> RetainedSize(size_t content_json,
                                    const std::optional<ComputerCatalogRecord>& catalog,
                                    const std::optional<ComputerErrorRecord>& error) {
  // The empty frame is 32 bytes and a missing part counts as the 4 bytes of null. An
  // acknowledgement with no content, catalog or error therefore retains 32 + 4 + 4 + 4 = 44 bytes.
  size_t n = std::string_view("{\"Content\":,\"Catalog\":,\"Error\":}").size() + content_json;
  n += catalog ? DZ_TRY(ComputerCatalogJSON(*catalog)).size() : 4;
  n += error ? DZ_TRY(ComputerErrorJSON(*error)).size() : 4;
  return n;
}

// The token changes with the capability, lease, turn or route, so a catalog stored under it in
// catalogs_ is not found by requests of another turn or route.
std::string ScopeToken(std::string_view capability, std::string_view lease, std::string_view turn,
                       std::string_view route) {
  return platform::crypto::SHA256Hex(GrantKey({capability, lease, turn, route}));
}

// Only the open-computer-use route ties an action to an app. There, launch_app needs an
// observation that named no app, since its target is not running under a canonical name yet; any
// other tool must name exactly the canonical app that was observed.
bool AppMatches(const ComputerRequestRecord& r, std::string_view observed) {
  if (r.route != mcpserver::kComputerRouteOpenComputerUse) return true;
  if (r.tool == "launch_app") return mcpserver::InstalledComputerApp(r.app) && observed.empty();
  return CanonicalComputerApp(r.app) && r.app == observed;
}

}  // namespace

errors::Result<std::string> ComputerRequestRecord::JSON() const {
  // The head already holds members, so the content can be added with a leading comma, and the tail
  // then closes the object.
  auto [head, tail] = DZ_TRY(RecordJSONParts(*this));
  if (!content.empty()) head += ",\"content\":" + ComputerContentJSON(content);
  return head + tail;
}

// Being nested, the handler can reach the private Serve. It holds a plain pointer and does not
// keep the bridge alive.
class ComputerBridge::Handler final : public http::Handler {
 public:
  explicit Handler(ComputerBridge* b) : b_(b) {}
  void Serve(const http::Request& request, http::Response& response) override {
    b_->Serve(request, response);
  }

 private:
  ComputerBridge* b_;
};

errors::Result<std::unique_ptr<ComputerBridge>> ComputerBridge::New(
    std::shared_ptr<ComputerVerifier> verifier, ComputerBridgeOptions options) {
  // The verifier is required here because every later check calls it without a null test.
  if (verifier == nullptr) return errors::Fail(kErrComputerVerifierRequired);
  std::unique_ptr<ComputerBridge> b(new ComputerBridge());
  b->verifier_ = std::move(verifier);
  b->options_ = options;
  // After this the clock pointer is never null, and the freshness and pruning code uses it
  // unchecked. A clock passed in by the caller is only borrowed and must outlive the bridge.
  if (b->options_.clock == nullptr) {
    b->own_clock_ = std::make_unique<platform::time::SystemClock>();
    b->options_.clock = b->own_clock_.get();
  }
  auto l = Listener::Start(std::make_shared<Handler>(b.get()), kComputerExecuteBodyBound);
  if (!l) return errors::Fail(l.error());
  b->listener_ = std::move(*l);
  return b;
}

// The listener's handler points back at this bridge, so it is closed before any member is
// destroyed.
ComputerBridge::~ComputerBridge() { Close(); }
void ComputerBridge::Close() {
  // The listener is null when New fails to start it and the half-built bridge is destroyed.
  if (listener_) listener_->Close();
}
std::string ComputerBridge::URL() const { return listener_->URL(); }

size_t ComputerBridge::GrantCount() {
  std::lock_guard lock(mu_);
  return grants_.size();
}
size_t ComputerBridge::EntryCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}
size_t ComputerBridge::ObservationCount() {
  std::lock_guard lock(mu_);
  return observations_.size();
}
size_t ComputerBridge::RetainedBytes() {
  std::lock_guard lock(mu_);
  return retained_;
}

// Asks the verifier again about the grant copied into the entry, then compares the live turn with
// the one it was posted in. Callers hold mu_ meanwhile, so a verifier must not call back into the
// bridge, or it would deadlock.
bool ComputerBridge::ValidLocked(const CallContext& ctx, const Entry& e) {
  const Grant& g = e.grant;
  if (!verifier_->VerifyComputerGrant(ctx, g.scope, g.generation, g.lease, e.request.route)) {
    return false;
  }
  auto turn = verifier_->ComputerTurnBinding(ctx, g.scope, g.generation, g.lease, e.request.route);
  return turn && *turn == e.turn;
}

bool ComputerBridge::FreshLocked(const Observation& o) const {
  // The age limit is inclusive: an observation recorded at second 100 still serves at second 130
  // and is stale one nanosecond later.
  return !o.consumed && options_.clock->Now() <= o.at.AddNanos(kComputerObservationAgeNanos);
}

// The caller holds mu_. Entries go first, because which catalogs stay depends on the entries that
// remain.
void ComputerBridge::PruneLocked(const CallContext& ctx) {
  const auto now = options_.clock->Now();
  // Every removal goes through here so that both byte counters fall with the entry. They are
  // unsigned, and erasing an entry directly would leave its bytes counted against the bounds for
  // good.
  auto forget = [&](std::map<std::string, Entry>::iterator it) {
    fingerprints_ -= it->second.fingerprint.size();
    retained_ -= it->second.retained;
    return entries_.erase(it);
  };
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // Only settled entries age out; a queued or claimed one has no settled time. One settled at
    // second 10 is kept through second 310.
    const bool expired =
        e.settled && it->first != active_ && now > e.settled->AddNanos(kComputerSettledKeepNanos);
    it = expired ? forget(it) : std::next(it);
  }
  // At capacity, requests whose session moved on can never be delivered again.
  if (entries_.size() >= kComputerEntryCap) {
    // The active request is spared even when its scope is gone, because Ack and Quiesce still have
    // to find it to end the claim.
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->first != active_ && !ValidLocked(ctx, it->second) ? forget(it) : std::next(it);
    }
  }
  for (auto it = observations_.begin(); it != observations_.end();) {
    it = FreshLocked(it->second) ? std::next(it) : observations_.erase(it);
  }
  // A catalog state serves its turn scope: it goes once no request of that scope is left.
  std::set<std::string_view> scopes;
  // The set holds views into the entries' own strings, so entries_ must not change until the
  // catalogs have been swept.
  for (const auto& [id, e] : entries_) scopes.insert(e.request.scope_token);
  for (auto it = catalogs_.begin(); it != catalogs_.end();) {
    it = scopes.contains(it->first) ? std::next(it) : catalogs_.erase(it);
  }
}

void ComputerBridge::PruneGrants(const CallContext& ctx) {
  // A grant is not bound to one route, so only its session identity, generation and lease are
  // checked here.
  PruneUnverifiedGrants(mu_, grants_, keys_, kComputerGrantCap, [&](const Grant& g) {
    return verifier_->VerifyComputerBinding(ctx, g.scope, g.generation, g.lease).has_value();
  });
}

errors::Result<std::string> ComputerBridge::GrantStable(const CallContext& ctx,
                                                        std::string_view authority,
                                                        int64_t generation, std::string_view lease,
                                                        const Scope& scope) {
  // The authority is checked for its length of 64 only, not for its characters.
  if (!scope.Validate(true) || scope.host_id.empty() || authority.size() != 64 || generation <= 0 ||
      lease.empty()) {
    return errors::Fail(kErrInvalidComputerGrant);
  }
  // A stale session is refused before anything is stored.
  DZ_TRY(verifier_->VerifyComputerBinding(ctx, scope, generation, lease));
  const std::string gen = std::to_string(generation);
  // The same identity, generation and lease lead to the same key and so to the same capability. A
  // new generation or lease makes a new key and a new capability.
  const std::string key = GrantKey({authority, scope.workspace.workspace_id, scope.actor.actor_id,
                                    scope.session_id, scope.host_id, gen, lease});
  // Pruning comes before the lock because it is handed mu_ itself, and it may free room for the
  // capacity check below.
  PruneGrants(ctx);
  std::lock_guard lock(mu_);
  std::string capability;
  if (auto it = keys_.find(key); it != keys_.end()) {
    capability = it->second;
  } else {
    // Only a new key meets the cap, so a known session can renew its grant when the table is full.
    if (grants_.size() >= kComputerGrantCap) return errors::Fail(kErrComputerCapacity);
    // The capability is made before keys_ is written, so a failure here leaves no empty key
    // behind.
    capability = DZ_TRY(NewBrowserID());
    keys_[key] = capability;
  }
  // Serve looks a grant up by the digest of the bearer it receives. Writing it on each call
  // restores or refreshes the grant of a known key.
  grants_[CapabilityDigest(capability)] =
      Grant{scope, generation, std::string(lease), std::string(authority)};
  return capability;
}

// Cheap refusals come first, then the grant and the turn, and only then the state under one lock.
// A post either finds its earlier entry or queues a new one.
void ComputerBridge::Serve(const http::Request& request, http::Response& response) {
  // The target is searched as well as the query, because a bare "?" at its end leaves the query
  // empty.
  if (request.method != "POST" || request.path != "/execute" || !request.raw_query.empty() ||
      request.target.find('?') != std::string::npos ||
      !HostMatches(request, listener_->Address()) || BrowserHeaders(request)) {
    response = http::NotFound();
    return;
  }
  const std::optional<std::string_view> bearer = BearerCapability(request);
  if (!bearer) return WritePlain(response, 403, "Forbidden");
  const std::string capability(*bearer);
  if (request.body_too_large) return WritePlain(response, 400, "Invalid request");
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return WritePlain(response, 400, "Invalid request");
  auto input = mcpserver::ComputerInput(*body);
  if (!input) return WritePlain(response, 400, "Invalid request");
  // The fingerprint is taken from the decoded body, so a retry that differs only in spacing still
  // counts as the same request.
  auto fingerprint = canonical::Encode(canonical::Value(*body));
  if (!fingerprint) return WritePlain(response, 400, "Invalid request");

  const std::string digest = CapabilityDigest(capability);
  // The grant is copied out so that the two verifier calls below run without holding mu_.
  Grant grant;
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(digest);
    if (it == grants_.end()) return WritePlain(response, 403, "Forbidden");
    grant = it->second;
  }
  const CallContext& ctx = request.context;
  if (!verifier_->VerifyComputerGrant(ctx, grant.scope, grant.generation, grant.lease,
                                      input->route)) {
    return WritePlain(response, 403, "Forbidden");
  }
  auto turn =
      verifier_->ComputerTurnBinding(ctx, grant.scope, grant.generation, grant.lease, input->route);
  // An empty turn is refused too, so no entry is stored without a turn to compare later.
  if (!turn || turn->empty()) return WritePlain(response, 403, "Forbidden");

  // The lock is held to the end, so two identical posts at once cannot both miss the search below
  // and queue the action twice.
  std::lock_guard lock(mu_);
  PruneLocked(ctx);
  // The agent's request id counts only within its capability, so two sessions may use the same
  // one.
  const std::string key = GrantKey({digest, input->request_id});
  // Entries are keyed by the bridge's own id, hence the scan. A repeated post gets the record as
  // it stands now, with its result once acknowledged. The same id with another body, or in another
  // turn, is a conflict.
  for (const auto& [id, e] : entries_) {
    if (e.input != key) continue;
    if (e.fingerprint != *fingerprint || e.turn != *turn) {
      return WritePlain(response, 409, "Conflicting request");
    }
    auto json = e.request.JSON();
    if (!json) return WritePlain(response, 503, "Unavailable");
    return WriteNoStoreJSON(response, *json + "\n");
  }
  // This comes after the search, so a retry of a stored request is answered even at capacity. With
  // 8,388,600 bytes held, a fingerprint of 8 bytes fits and one of 9 is refused.
  if (entries_.size() >= kComputerEntryCap ||
      fingerprints_ + fingerprint->size() > kComputerFingerprintBound) {
    return WritePlain(response, 503, "Computer capacity reached");
  }
  auto id = NewBrowserID();
  if (!id) return WritePlain(response, 503, "Unavailable");
  Entry e;
  ComputerRequestRecord& r = e.request;
  r.request_id = *id;
  r.session_id = grant.scope.session_id;
  r.workspace_id = grant.scope.workspace.workspace_id;
  r.host_id = grant.scope.host_id;
  r.generation = grant.generation;
  // The token is derived from the raw capability, while the entry itself keeps only the digest.
  r.scope_token = ScopeToken(capability, grant.lease, *turn, input->route);
  r.route = input->route;
  r.kind = input->kind;
  r.tool = input->tool;
  r.status = "queued";
  r.observation_token = input->observation_token;
  r.arguments = input->arguments;
  if (r.route == mcpserver::kComputerRouteOpenComputerUse) {
    if (const canonical::Value* app = r.arguments.Find("app"); app != nullptr && app->IsString()) {
      r.app = app->AsString();
    }
  }
  // An action is refused at once unless its observation is fresh and of the same turn, route,
  // capability and app. Claim looks again, since the observation may be gone by then.
  if (r.kind == "action") {
    auto o = observations_.find(r.observation_token);
    if (o == observations_.end() || !FreshLocked(o->second) || o->second.turn != *turn ||
        o->second.route != r.route || o->second.capability_digest != digest ||
        !AppMatches(r, o->second.app)) {
      return WritePlain(response, 409, "Fresh observation required");
    }
    r.observation_request_id = o->second.id;
  }
  // The record is encoded before it is stored, so one without JSON text leaves no entry and no
  // counted bytes.
  auto json = r.JSON();
  if (!json) return WritePlain(response, 400, "Invalid request");
  e.grant = grant;
  e.capability_digest = digest;
  e.input = key;
  e.turn = *turn;
  e.fingerprint = std::move(*fingerprint);
  // Ids do not tell the order of arrival; this number lets Pending list the oldest first.
  e.sequence = ++next_sequence_;
  // The size is added before the entry is moved into the map, after which e no longer holds the
  // fingerprint.
  fingerprints_ += e.fingerprint.size();
  entries_.emplace(*id, std::move(e));
  WriteNoStoreJSON(response, *json + "\n");
}

ComputerRequestRecord ComputerBridge::Copy(const Entry& e) { return e.request; }

std::vector<ComputerRequestRecord> ComputerBridge::Pending(const CallContext& ctx) {
  std::lock_guard lock(mu_);
  PruneLocked(ctx);
  // The pointers stay valid because nothing is inserted into or erased from entries_ before the
  // copies are made, all under one lock.
  std::vector<const Entry*> queued;
  for (auto& [id, e] : entries_) {
    if (e.request.status != "queued" || !ValidLocked(ctx, e)) continue;
    if (e.request.kind == "action") {
      auto o = observations_.find(e.request.observation_token);
      if (o == observations_.end() || !FreshLocked(o->second)) {
        // The failed request gets a settled time, so pruning forgets it later, and a repeated post
        // sees the failure until then.
        e.request.status = "failed";
        e.settled = options_.clock->Now();
        continue;
      }
    }
    queued.push_back(&e);
  }
  std::sort(queued.begin(), queued.end(),
            [](const Entry* a, const Entry* b) { return a->sequence < b->sequence; });
  // The cut follows the sort, so the oldest requests are kept and later ones wait for a following
  // call.
  if (queued.size() > kComputerPendingCap) queued.resize(kComputerPendingCap);
  std::vector<ComputerRequestRecord> out;
  out.reserve(queued.size());
  for (const Entry* e : queued) {
    out.push_back(Copy(*e));
    out.back().claim_token.clear();
  }
  return out;
}

errors::Result<ComputerRequestRecord> ComputerBridge::Claim(const CallContext& ctx,
                                                            std::string_view request_id) {
  std::lock_guard lock(mu_);
  PruneLocked(ctx);
  auto it = entries_.find(std::string(request_id));
  // Claiming the active request again returns the same record and token, so a caller that lost the
  // first answer can repeat the call.
  if (it != entries_.end() && it->second.request.status == "claimed" && active_ == it->first &&
      ValidLocked(ctx, it->second)) {
    return Copy(it->second);
  }
  // Any active claim blocks this one, whichever session it belongs to.
  if (it == entries_.end() || it->second.request.status != "queued" || !active_.empty() ||
      !ValidLocked(ctx, it->second)) {
    return errors::Fail(kErrStaleOrBusyComputerRequest);
  }
  Entry& e = it->second;
  if (e.request.kind == "action") {
    // Another action claimed since the post has cleared every observation, so this one may no
    // longer have its own.
    auto o = observations_.find(e.request.observation_token);
    if (o == observations_.end() || !FreshLocked(o->second) || o->second.turn != e.turn) {
      return errors::Fail(kErrStaleObservation);
    }
  }
  // The token is made before anything changes: on failure the request stays queued and the
  // observations stay usable.
  std::string token = DZ_TRY(NewBrowserID());
  if (e.request.kind == "action") {
    // Acting changes the screen: no earlier observation describes it any more.
    observations_.clear();
  }
  e.request.claim_token = std::move(token);
  e.request.status = "claimed";
  // Token, status and active_ change together under the lock, and Ack demands that all three
  // agree.
  active_ = it->first;
  return Copy(e);
}

// The checks run first and the changes last. Apart from the scope check, a refusal before the
// commit leaves the request claimed, so the desktop can acknowledge it again, for example with a
// smaller result.
errors::Result<ComputerRequestRecord> ComputerBridge::Ack(const CallContext& ctx,
                                                          std::string_view request_id,
                                                          const ComputerAckRecord& ack) {
  if (ack.status != "completed" && ack.status != "failed" && ack.status != "unknown") {
    return errors::Fail(kErrInvalidStatus);
  }
  DZ_TRY(ValidateComputerContent(ack.content));
  std::lock_guard lock(mu_);
  PruneLocked(ctx);
  auto it = entries_.find(std::string(request_id));
  // A second acknowledgement of a finished request fails here, because its status is no longer
  // "claimed".
  if (it == entries_.end() || it->second.request.status != "claimed" || ack.claim_token.empty() ||
      it->second.request.claim_token != ack.claim_token || active_ != it->first) {
    return errors::Fail(kErrStaleClaim);
  }
  Entry& e = it->second;
  ComputerRequestRecord& r = e.request;
  const bool completed = ack.status == "completed";
  const bool app_observation =
      r.route == mcpserver::kComputerRouteOpenComputerUse && r.kind == "observe" && !r.app.empty();
  // The app is checked both ways: a completed app observation must report a canonical app, and any
  // other acknowledgement must leave it empty, a failed app observation included.
  if (completed && app_observation ? !CanonicalComputerApp(ack.app) : !ack.app.empty()) {
    return errors::Fail(kErrInvalidCanonicalApp);
  }
  // Actions cite what an observation showed, so a completed one needs an image; list_apps is
  // exempt.
  if (completed && r.kind == "observe" && r.tool != "list_apps" &&
      std::none_of(ack.content.begin(), ack.content.end(),
                   [](const ComputerContentBlock& b) { return b.type == "image"; })) {
    return errors::Fail(kErrObservationNeedsImage);
  }
  // The blocks are measured once: every bound below reuses the length.
  const size_t content_json = ack.content.empty() ? 4 : ComputerContentJSONSize(ack.content);
  const size_t retained =
      DZ_TRY(RetainedSize(content_json, ack.operation_catalog, ack.operation_error));
  // The entry's old share is taken off before the new one is added, so it is not counted twice.
  if (retained_ - e.retained + retained > kComputerRetainedBound) {
    return errors::Fail(kErrComputerRetention);
  }
  // The result is dropped when the session has moved on. The request keeps the screen as "unknown"
  // until Quiesce releases it.
  if (!ValidLocked(ctx, e)) {
    r.status = "unknown";
    return errors::Fail(kErrStaleComputerScope);
  }
  // The state is worked on as a copy, so a refusal further down leaves the stored catalog as it
  // was.
  std::optional<ComputerCatalogState> state;
  if (auto s = catalogs_.find(r.scope_token); s != catalogs_.end()) state = s->second;
  std::optional<ComputerCatalogState> next =
      DZ_TRY(OperationMetadata(r, state, ack.status, ack.operation_catalog, ack.operation_error));
  std::optional<ComputerCatalogRecord> catalog = ack.operation_catalog;
  std::optional<ComputerErrorRecord> error = ack.operation_error;
  DZ_TRY(ComputerMetadataCopy(catalog, error));

  // The result is put together in a copy and replaces the stored record only after every bound has
  // passed.
  ComputerRequestRecord formed = r;
  formed.status = ack.status;
  // The content is left out here and its size added by hand, which spares copying large blocks
  // that may yet be refused.
  formed.content.clear();
  formed.operation_catalog = catalog;
  formed.operation_error = error;
  if (completed && app_observation) formed.app = ack.app;
  auto size = RecordJSONSize(formed);
  const size_t content_size = ack.content.empty() ? 0
                                                  : std::string_view(",\"content\":").size() +
                                                        ComputerContentJSONSize(ack.content);
  if (!size || *size + content_size > kComputerRecordBound) {
    return errors::Fail(kErrComputerResponseBound);
  }
  const size_t kept = DZ_TRY(RetainedSize(content_json, catalog, error));

  // The commit starts here; without a next state the stored catalog stays unchanged.
  if (next) catalogs_[r.scope_token] = std::move(*next);
  formed.content = ack.content;
  r = std::move(formed);
  retained_ = retained_ - e.retained + kept;
  e.retained = kept;
  // An "unknown" outcome does not free the screen: active_ stays set and the entry unsettled until
  // Quiesce is called.
  if (ack.status != "unknown") {
    active_.clear();
    e.settled = options_.clock->Now();
  }
  if (completed && r.kind == "observe") {
    auto token = NewBrowserID();
    if (!token) return errors::Fail(token.error());
    r.observation_token = *token;
    // The age counts from the acknowledgement, not from the post. The app is the canonical one
    // just stored, which AppMatches compares with a later action.
    observations_[*token] = Observation{
        it->first, e.turn, r.route, e.capability_digest, r.app, options_.clock->Now(), false};
  }
  return Copy(e);
}

// Gives up a claim without a result. The scope is not checked, so a claim can be released even
// after its session has moved on.
errors::Result<ComputerRequestRecord> ComputerBridge::Quiesce(const CallContext&,
                                                              std::string_view request_id,
                                                              std::string_view claim_token) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(request_id));
  if (it == entries_.end() || claim_token.empty() ||
      it->second.request.claim_token != claim_token ||
      (it->second.request.status != "claimed" && it->second.request.status != "unknown")) {
    return errors::Fail(kErrStaleComputerClaim);
  }
  it->second.request.status = "unknown";
  // The claim may already have been released, and another request may be active by now; that one
  // must keep the screen.
  if (active_ == it->first) active_.clear();
  // A released request is never claimed again; it is kept as long as a settled one.
  it->second.settled = options_.clock->Now();
  return Copy(it->second);
}

// Changes nothing and prunes nothing. A completed or failed request still passes while its token
// matches and its scope is live; only "unknown" is refused by status.
errors::Status ComputerBridge::Validate(const CallContext& ctx, std::string_view request_id,
                                        std::string_view claim_token) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(request_id));
  if (it == entries_.end() || claim_token.empty() ||
      it->second.request.claim_token != claim_token || it->second.request.status == "unknown" ||
      !ValidLocked(ctx, it->second)) {
    return errors::Fail(kErrStaleComputerScope);
  }
  return {};
}

errors::Result<ComputerRequestRecord> ComputerBridge::Recover(const CallContext& ctx,
                                                              std::string_view request_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(request_id));
  // An empty token means the request was never claimed, so there is no claim to give back.
  if (it == entries_.end() || it->second.request.claim_token.empty()) {
    return errors::Fail(kErrComputerClaimUnavailable);
  }
  ComputerRequestRecord out = Copy(it->second);
  // Only the returned copy is marked "unknown"; the stored status stays, so reading a claim does
  // not end it.
  if (!ValidLocked(ctx, it->second)) out.status = "unknown";
  return out;
}

}  // namespace darovidiz::mcpbridge
