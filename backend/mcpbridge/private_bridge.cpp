// The private multi-agent bridge and its client.
#include "mcpbridge/private_bridge.h"

#include <array>
#include <cctype>
#include <utility>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/sync/context.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::mcpbridge {

namespace {

// One line of the fault table in constexpr form. The views point at string literals, so the rows
// need no construction at startup; Table() turns them into core::Fault values.
struct Row {
  std::string_view code;
  int64_t status;
  std::string_view detail;
};

// Both ends of the bridge read these rows. Serve sends a row's code, status and detail, and
// PrivateClient::Call accepts a fault only if all three equal its own row, so a changed text or
// status here must reach both processes together.
constexpr std::array<Row, 8> kRows = {{
    {"multi_agent_reservation_failed", 409, "The child reservation could not be persisted."},
    {"multi_agent_core_authority_failed", 409, "The parent Core authority could not be verified."},
    {"multi_agent_marker_failed", 409,
     "The admitted child could not be reconciled with its reservation."},
    {"multi_agent_policy_root_binding_failed", 409,
     "The parent Base policy could not be bound to its canonical root."},
    {"multi_agent_guard_failed", 409, "The explicit child admission guard could not be issued."},
    {"multi_agent_core_admission_failed", 409, "Core did not admit the explicit child session."},
    {kCodePrivateTimeout, 504,
     "The private multi-agent operation timed out before its outcome could be confirmed."},
    {kCodePrivateCanceled, 409,
     "The private multi-agent operation was canceled before its outcome could be confirmed."},
}};

// Built once, on the first call, and never changed afterwards. That is why
// PrivateOperationFaultRow can hand out pointers into the vector that stay valid.
const std::vector<core::Fault>& Table() {
  static const std::vector<core::Fault> table = [] {
    std::vector<core::Fault> t;
    for (const Row& r : kRows) {
      t.emplace_back(std::string(r.code), r.status, std::string(r.detail));
    }
    return t;
  }();
  return table;
}

// Error detail that carries one table row. OfferedFault and callers of PrivateClient find it
// through errors::As on the PublicFaultSource base.
class OperationFault final : public mcpserver::PublicFaultSource {
 public:
  explicit OperationFault(core::Fault f) : fault_(std::move(f)) {}
  std::optional<core::Fault> PublicFault() const override { return fault_; }

 private:
  core::Fault fault_;
};

// The public fault an error offers along its chain: a bridge's own first, then a Core fault.
std::optional<core::Fault> OfferedFault(const errors::Error& err) {
  // A source may offer nothing; the search then goes on to a plain core::Fault in the chain.
  if (const auto* src = errors::As<mcpserver::PublicFaultSource>(err)) {
    if (auto f = src->PublicFault()) return f;
  }
  if (const auto* f = errors::As<core::Fault>(err)) return *f;
  return std::nullopt;
}

// Serve checks a route against this list first and then picks the host method by an if chain whose
// final else is find-models. A route added here without its own branch there would run
// MultiAgentFindModels.
const std::array<std::string_view, 5> kRoutes = {"list", "stop", "message", "delegate",
                                                 "find-models"};

// Takes upper and lower case digits. The cast matters because isxdigit is undefined for a negative
// char.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Linear search by exact code; null means the code may not cross the bridge.
const core::Fault* PrivateOperationFaultRow(std::string_view code) {
  for (const core::Fault& f : Table()) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

// The row is dereferenced unchecked, so code has to be in the table. The row gives the message
// text, and a copy of it travels as the error's detail.
errors::Error PrivateOperationFault(std::string_view code) {
  const core::Fault* row = PrivateOperationFaultRow(code);
  return errors::Error::WithDetail(row->Error(), std::make_shared<OperationFault>(*row));
}

// Nested in PrivateBridge so that it can reach the private Serve. It holds a plain pointer, so the
// bridge has to outlive the listener's use of the handler; the destructor closes the listener for
// that reason.
class PrivateBridge::Handler final : public http::Handler {
 public:
  explicit Handler(PrivateBridge* bridge) : bridge_(bridge) {}
  void Serve(const http::Request& request, http::Response& response) override {
    bridge_->Serve(request, response);
  }

 private:
  PrivateBridge* bridge_;
};

errors::Result<std::unique_ptr<PrivateBridge>> PrivateBridge::NewWithVerifier(
    std::shared_ptr<mcpserver::MultiAgentHost> host,
    std::shared_ptr<MultiAgentGrantVerifier> verifier, const platform::time::Clock* clock) {
  std::unique_ptr<PrivateBridge> b(new PrivateBridge());
  b->host_ = std::move(host);
  b->verifier_ = std::move(verifier);
  // With no clock given, own_clock_ keeps the system clock alive behind the raw clock_ pointer. A
  // clock passed in stays the caller's and has to outlive the bridge.
  if (clock == nullptr) {
    b->own_clock_ = std::make_unique<platform::time::SystemClock>();
    clock = b->own_clock_.get();
  }
  b->clock_ = clock;
  auto l = Listener::Start(std::make_shared<Handler>(b.get()), kPrivateBodyBound);
  if (!l) return errors::Fail(l.error());
  b->listener_ = std::move(*l);
  return b;
}

PrivateBridge::~PrivateBridge() { Close(); }

// listener_ is null when Listener::Start failed and NewWithVerifier drops the half-built bridge,
// hence the check.
void PrivateBridge::Close() {
  if (listener_) listener_->Close();
}

std::string PrivateBridge::URL() const { return listener_->URL(); }

size_t PrivateBridge::KeyCount() const {
  std::lock_guard lock(mu_);
  return grant_keys_.size();
}

// Binding happens once. A host given to NewWithVerifier counts as bound, and null is refused
// before that is looked at, so it can't clear an existing host.
errors::Status PrivateBridge::BindMultiAgent(std::shared_ptr<mcpserver::MultiAgentHost> host) {
  if (host == nullptr) return errors::Fail("mcpserver: multi-agent host is unavailable");
  std::lock_guard lock(mu_);
  if (host_ != nullptr) return errors::Fail("mcpserver: multi-agent host is already bound");
  host_ = std::move(host);
  return {};
}

errors::Result<PrivateGrantIssue> PrivateBridge::GrantMultiAgentStable(
    const CallContext& ctx, std::string_view authority_digest, bool child, int64_t generation,
    std::string_view lease_id, const Scope& scope, std::chrono::nanoseconds lifetime) {
  // The verifier is asked before the arguments are checked and before mu_ is taken, so a refused
  // grant gets this message whatever its arguments are, and a slow verifier does not hold up
  // requests.
  if (verifier_ == nullptr || !verifier_->VerifyMultiAgentGrant(ctx, scope, child, authority_digest,
                                                                generation, lease_id)) {
    return errors::Fail("mcpserver: private multi-agent grant is not current");
  }
  // Nothing is stored until these checks pass. The lifetime must be above zero and at most 600
  // seconds: 600s is accepted, 601s is not.
  if (!IsHex64(authority_digest) || !scope.Validate(true) ||
      platform::text::IsBlank(scope.host_id) || generation <= 0 || lease_id.empty() ||
      lifetime <= std::chrono::nanoseconds::zero() || lifetime > kPrivateMaxLifetime) {
    return errors::Fail("mcpserver: invalid private multi-agent grant");
  }
  // Generation, lease and lifetime are left out of the key, so a renewed lease keeps its
  // capability. A different child flag or authority digest makes another identity with its own
  // capability.
  std::string key =
      GrantKey({"multiagent", authority_digest, scope.workspace.workspace_id, scope.actor.actor_id,
                scope.session_id, scope.host_id, child ? "true" : "false"});
  std::lock_guard lock(mu_);
  std::string capability;
  // One capability per identity for the bridge's life, however many identities there are: a
  // parent session's descriptor keeps working whatever other sessions came since.
  if (auto it = grant_keys_.find(key); it != grant_keys_.end()) {
    capability = it->second;
  } else {
    auto cap = NewPrivateCapability();
    // Returning before emplace leaves no key behind for an identity that got no capability.
    if (!cap) return errors::Fail(cap.error());
    capability = std::move(*cap);
    grant_keys_.emplace(key, capability);
  }
  Grant g{scope,
          child,
          generation,
          std::string(lease_id),
          std::string(authority_digest),
          clock_->Now().AddNanos(lifetime.count()),
          key};
  // The same capability gives the same digest, so a new grant replaces the identity's earlier
  // generation, lease and expiry instead of adding a second entry.
  grants_[CapabilityDigest(capability)] = std::move(g);
  return PrivateGrantIssue{URL(), std::move(capability)};
}

void PrivateBridge::Serve(const http::Request& request, http::Response& response) {
  auto origin = request.Header("origin");
  // A missing or empty Origin passes, a valued one does not. The answer is the same 404 as for an
  // unknown route.
  if (request.method != "POST" || !HostMatches(request, listener_->Address()) ||
      (origin && !origin->empty())) {
    response = http::NotFound();
    return;
  }
  constexpr std::string_view kPrefix = "/multiagent/";
  // Stays empty when the prefix is absent, and an empty route matches nothing in kRoutes. The
  // comparison is on the whole rest of the path, so "list/x" is unknown too.
  std::string_view route;
  if (std::string_view(request.path).starts_with(kPrefix)) {
    route = std::string_view(request.path).substr(kPrefix.size());
  }
  bool known = false;
  for (std::string_view r : kRoutes) known = known || r == route;
  if (!known) {
    response = http::NotFound();
    return;
  }
  // The first Authorization value, with or without the "Bearer " prefix.
  std::optional<std::string_view> auth;
  for (const http::HeaderField& h : request.headers) {
    if (platform::text::EqualFoldAscii(h.name, "authorization")) {
      auth = h.value;
      break;
    }
  }
  std::string_view capability;
  if (auth) {
    capability = *auth;
    // The prefix is matched exactly, 7 characters with its space. "Bearer abc" gives "abc", while
    // "bearer abc" keeps its space and is refused just below.
    if (capability.starts_with("Bearer ")) capability.remove_prefix(7);
  }
  if (capability.empty() || capability.find(' ') != std::string_view::npos) {
    return WritePrivateError(response, 401);
  }
  Grant grant;
  std::shared_ptr<mcpserver::MultiAgentHost> host;
  {
    // Grant and host are copied out under the lock, so the verifier and the host operation run
    // without mu_, and the copied shared_ptr keeps the host alive during the call.
    std::lock_guard lock(mu_);
    auto it = grants_.find(CapabilityDigest(capability));
    if (it == grants_.end()) return WritePrivateError(response, 401);
    // A grant still works at the exact instant of expiry. Only its grants_ entry is erased;
    // grant_keys_ keeps the capability for the next grant to the same identity.
    if (clock_->Now() > it->second.expires) {
      grants_.erase(it);
      return WritePrivateError(response, 401);
    }
    grant = it->second;
    host = host_;
  }
  // Asked again on each request that gets this far, because the lease or role may have ended since
  // the grant was issued.
  if (verifier_ == nullptr ||
      !verifier_->VerifyMultiAgentGrant(request.context, grant.scope, grant.child,
                                        grant.authority_digest, grant.generation, grant.lease_id)) {
    return WritePrivateError(response, 401);
  }
  // A child may only send messages; its other routes get the same 401 as an unknown capability.
  if (grant.child && route != "message") return WritePrivateError(response, 401);
  if (request.body_too_large) return WritePrivateError(response, 400);
  std::optional<canonical::Object> object = DecodeObject(request.body);
  if (!object) return WritePrivateError(response, 400);
  // Checked after the body, so a malformed body gets 400 even while no host is bound.
  if (host == nullptr) return WritePrivateError(response, 503);
  errors::Result<canonical::Value> out;
  const CallContext& ctx = request.context;
  if (route == "list") {
    out = host->MultiAgentList(ctx, grant.scope, *object);
  } else if (route == "stop") {
    out = host->MultiAgentStop(ctx, grant.scope, *object);
  } else if (route == "message") {
    out = host->MultiAgentMessage(ctx, grant.scope, *object);
  } else if (route == "delegate") {
    out = host->MultiAgentDelegate(ctx, grant.scope, *object);
  } else {
    out = host->MultiAgentFindModels(ctx, grant.scope, *object);
  }
  if (!out) {
    if (auto f = OfferedFault(out.error())) {
      // Only the code is taken from the host's fault; the text sent is the table's. A code outside
      // the table falls through to the plain 503, so its detail stays on this side.
      if (const core::Fault* row = PrivateOperationFaultRow(f->code)) {
        canonical::Object body{
            {"code", row->code}, {"status", row->status}, {"detail", row->detail}};
        auto text = canonical::Encode(canonical::Value(std::move(body)));
        if (text) {
          // The HTTP status is 409 for all rows, and the row's own status travels in the body. A
          // timeout arrives as HTTP 409 with "status":504.
          response.status = 409;
          response.SetHeader("Content-Type", "application/json");
          response.body = *text + "\n";
          return;
        }
      }
    }
    return WritePrivateError(response, 503);
  }
  auto text = canonical::Encode(*out);
  if (!text) return WritePrivateError(response, 500);
  WriteJSON(response, std::move(*text));
}

errors::Result<std::shared_ptr<PrivateClient>> PrivateClient::New(std::string_view base_url,
                                                                  std::string_view capability) {
  auto frame = ClientFrame::Parse(base_url, capability);
  if (!frame) return errors::Fail(frame.error());
  // The constructor is private, which std::make_shared can't reach, hence the plain new.
  return std::shared_ptr<PrivateClient>(new PrivateClient(std::move(*frame)));
}

errors::Result<canonical::Value> PrivateClient::Call(const CallContext& ctx, std::string_view route,
                                                     const canonical::Object& args) {
  auto body = canonical::Encode(canonical::Value(args));
  if (!body) return errors::Fail(body.error());
  auto res = frame_.Send(ctx, "POST", std::string("/multiagent/").append(route), std::move(*body),
                         kPrivateBodyBound);
  if (!res) {
    const errors::Error& e = res.error();
    // The HTTP client's own timeout and the context's deadline become one fault, since in both
    // cases the host may or may not have acted.
    if (errors::Is(e, http::kErrClientTimeout) ||
        errors::Is(e, platform::sync::kErrDeadlineExceeded)) {
      return errors::Fail(PrivateOperationFault(kCodePrivateTimeout));
    }
    if (errors::Is(e, platform::sync::kErrCanceled)) {
      return errors::Fail(PrivateOperationFault(kCodePrivateCanceled));
    }
    return errors::Fail(e);
  }
  if (res->status == 200) {
    if (res->body_too_large) return errors::Fail(kErrPrivateResponseInvalid);
    return canonical::Decode(res->body);
  }
  // A fault body is believed only if it is small, has exactly three members of the right types,
  // and repeats the local row word for word. Anything else ends as kErrPrivateUnavailable.
  if (res->status == 409 && !res->body_too_large && res->body.size() <= 1025) {
    if (auto v = canonical::Decode(res->body); v && v->IsObject()) {
      const auto o = v->AsObject();
      const auto* code = o.Find("code");
      const auto* status = o.Find("status");
      const auto* detail = o.Find("detail");
      if (o.size() == 3 && code && code->IsString() && status && status->IsInt() && detail &&
          detail->IsString()) {
        if (const core::Fault* row = PrivateOperationFaultRow(code->AsString())) {
          if (status->AsInt().Int64() == std::pair<int64_t, bool>{row->status, true} &&
              detail->AsString() == row->detail) {
            // Rebuilt from the local row, so callers see the same error whether the fault came
            // over the bridge or arose in this client.
            return errors::Fail(PrivateOperationFault(row->code));
          }
        }
      }
    }
  }
  // Also reached by the bridge's 401, 404 and 503 answers, which the caller can't tell apart.
  return errors::Fail(kErrPrivateUnavailable);
}

// The scope is not sent, here or in the four methods below: the bridge uses the one stored with
// the grant, so a caller can't choose another session by passing a different scope.
errors::Result<canonical::Value> PrivateClient::MultiAgentDelegate(const CallContext& ctx,
                                                                   const Scope&,
                                                                   const canonical::Object& args) {
  return Call(ctx, "delegate", args);
}
errors::Result<canonical::Value> PrivateClient::MultiAgentFindModels(
    const CallContext& ctx, const Scope&, const canonical::Object& args) {
  return Call(ctx, "find-models", args);
}
errors::Result<canonical::Value> PrivateClient::MultiAgentList(const CallContext& ctx, const Scope&,
                                                               const canonical::Object& args) {
  return Call(ctx, "list", args);
}
errors::Result<canonical::Value> PrivateClient::MultiAgentMessage(const CallContext& ctx,
                                                                  const Scope&,
                                                                  const canonical::Object& args) {
  return Call(ctx, "message", args);
}
errors::Result<canonical::Value> PrivateClient::MultiAgentStop(const CallContext& ctx, const Scope&,
                                                               const canonical::Object& args) {
  return Call(ctx, "stop", args);
}

}  // namespace darovidiz::mcpbridge
