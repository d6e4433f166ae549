// The browser bridge's grants, its /open route and the desktop's Pending and Ack.
#include "mcpbridge/browser_bridge.h"

#include "internal/canonical/canonical.h"
#include "mcpserver/bridge_input.h"
#include "platform/text/ascii.h"

namespace darovidiz::mcpbridge {

namespace {

constexpr int64_t kGrantLifetimeNanos = int64_t{600} * 1'000'000'000;
constexpr int64_t kEntryLifetimeNanos = int64_t{300} * 1'000'000'000;

void Plain(http::Response& response, int status, std::string_view text) {
  response.status = status;
  response.headers.clear();
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text) + "\n";
}

// Whether any header names Origin, Referer or begins with Sec-Fetch-.
bool BrowserHeaders(const http::Request& request) {
  for (const http::HeaderField& h : request.headers) {
    std::string lower;
    for (char c : h.name)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "origin" || lower == "referer" || lower.starts_with("sec-fetch-")) return true;
  }
  return false;
}

}  // namespace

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
  std::unique_ptr<BrowserBridge> b(new BrowserBridge());
  b->verifier_ = std::move(verifier);
  if (clock == nullptr) {
    b->own_clock_ = std::make_unique<platform::time::SystemClock>();
    clock = b->own_clock_.get();
  }
  b->clock_ = clock;
  auto l = Listener::Start(std::make_shared<Handler>(b.get()), kBrowserOpenBound);
  if (!l) return errors::Fail(l.error());
  b->listener_ = std::move(*l);
  return b;
}

BrowserBridge::~BrowserBridge() { Close(); }
void BrowserBridge::Close() {
  if (listener_) listener_->Close();
}
std::string BrowserBridge::URL() const { return listener_->URL(); }

void BrowserBridge::PruneLocked() {
  const auto now = clock_->Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expires < now ? entries_.erase(it) : std::next(it);
  }
}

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
    if (it == grants_.end() || it->second.lease != g.lease ||
        it->second.generation != g.generation || it->second.expires != g.expires) {
      continue;
    }
    grants_.erase(it);
    for (auto k = keys_.begin(); k != keys_.end();) {
      k = CapabilityDigest(k->second) == digest ? keys_.erase(k) : std::next(k);
    }
  }
}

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
  PruneRevoked(ctx);
  std::lock_guard lock(mu_);
  PruneLocked();
  std::string capability;
  if (auto it = keys_.find(key); it != keys_.end()) {
    capability = it->second;
  } else {
    if (grants_.size() >= kBrowserGrantCap) return errors::Fail("browser capacity reached");
    capability = DZ_TRY(NewBrowserID());
    keys_[key] = capability;
  }
  grants_[CapabilityDigest(capability)] =
      Grant{scope, generation, std::string(lease), std::string(authority),
            clock_->Now().AddNanos(kGrantLifetimeNanos)};
  return capability;
}

void BrowserBridge::Serve(const http::Request& request, http::Response& response) {
  if (request.method != "POST" || request.path != "/open" || !request.raw_query.empty() ||
      request.target.find('?') != std::string::npos ||
      !HostMatches(request, listener_->Address()) || BrowserHeaders(request)) {
    response = http::NotFound();
    return;
  }
  std::optional<std::string_view> auth;
  int count = 0;
  for (const http::HeaderField& h : request.headers) {
    if (platform::text::EqualFoldAscii(h.name, "authorization")) {
      ++count;
      auth = h.value;
    }
  }
  if (count != 1 || auth->size() != 71 || !auth->starts_with("Bearer ")) {
    return Plain(response, 403, "Forbidden");
  }
  const std::string digest = CapabilityDigest(auth->substr(7));
  Grant grant;
  {
    std::lock_guard lock(mu_);
    PruneLocked();
    auto it = grants_.find(digest);
    if (it == grants_.end()) return Plain(response, 403, "Forbidden");
    grant = it->second;
  }
  if (!verifier_->VerifyBrowserGrant(request.context, grant.scope, grant.generation, grant.lease)) {
    return Plain(response, 403, "Forbidden");
  }
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(digest);
    if (it != grants_.end() && it->second.lease == grant.lease &&
        it->second.generation == grant.generation) {
      it->second.expires = clock_->Now().AddNanos(kGrantLifetimeNanos);
    }
  }
  if (request.body_too_large) return Plain(response, 400, "Invalid request");
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return Plain(response, 400, "Invalid request");
  auto checked = mcpserver::BrowserRequest(*body);
  if (!checked) return Plain(response, 400, "Invalid request");
  const auto& [url, idem] = *checked;

  std::lock_guard lock(mu_);
  PruneLocked();
  const std::string key = GrantKey({grant.authority, grant.scope.session_id, idem});
  for (const auto& [id, e] : entries_) {
    if (e.key != key) continue;
    if (e.request.url != url) return Plain(response, 409, "Conflicting request");
    response.status = 200;
    response.SetHeader("Content-Type", "application/json");
    response.SetHeader("Cache-Control", "no-store");
    response.body = e.request.JSON() + "\n";
    return;
  }
  if (entries_.size() >= kBrowserEntryCap) return Plain(response, 503, "Browser capacity reached");
  auto id = NewBrowserID();
  if (!id) return Plain(response, 503, "Unavailable");
  Entry e;
  e.request = {*id, grant.scope.session_id, grant.scope.workspace.workspace_id, url, "queued"};
  e.grant = grant;
  e.key = key;
  e.expires = clock_->Now().AddNanos(kEntryLifetimeNanos);
  e.serial = next_serial_++;
  response.status = 200;
  response.SetHeader("Content-Type", "application/json");
  response.SetHeader("Cache-Control", "no-store");
  response.body = e.request.JSON() + "\n";
  entries_.emplace(*id, std::move(e));
}

std::vector<BrowserRequestRecord> BrowserBridge::Pending(const CallContext& ctx) {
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
    if (it == entries_.end() || it->second.serial != e.serial ||
        it->second.request.status != "queued" || it->second.expires < clock_->Now()) {
      continue;
    }
    if (!deliverable) {
      it->second.request.status = "failed";
      continue;
    }
    out.push_back(it->second.request);
  }
  return out;
}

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
  if (it->second.request.status != "queued" && it->second.request.status != status) {
    return errors::Fail("browser acknowledgement conflict");
  }
  it->second.request.status = std::string(status);
  return {};
}

}  // namespace darovidiz::mcpbridge
