/*
 * Gives a live Grok session new capability values for its computer bridge without starting a new
 * session. GrokComputerRotation first establishes that nothing else in the server list changed and
 * yields the marker to expect. The supervisor method then reserves the session, sends the new list
 * and polls the agent's listing until GrokComputerReady finds that marker; only then does it store
 * the new servers and digest. The session counts as uncertain from the moment the update may leave
 * until that commit, so a failure in between blocks further refreshes of it. Shared state is
 * guarded by mu_, which is not held during a request.
 */
#include "acp/supervisor/grok_computer_refresh.h"

#include <algorithm>
#include <thread>

#include "acp/route/computer_route.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/on_exit.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"
#include "internal/computerreadiness/computerreadiness.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

using platform::text::EqualFoldAscii;
using namespace std::chrono_literals;

constexpr size_t kMaxListingBytes = 1048576;
constexpr std::string_view kObserveTool = "vantorel_computer_observe";
constexpr std::string_view kRulesTransport = "grok-native-session-rules-v1";
// Covers the update and all polling together. With a pause of 50 ms this leaves room for at most
// about 200 listings.
constexpr auto kRefreshDeadline = 10s;
constexpr auto kListingPoll = 50ms;

// The marker of one bridge kind: the address after flag (once, not last) and the variable
// spelled exactly (once); refused when either rule breaks. Neither given: an empty marker when
// allowed.
std::optional<std::string> BridgeMarker(const MCPServerStdio& s, std::string_view flag,
                                        std::string_view variable, std::string_view label,
                                        bool empty_allowed) {
  std::string address, capability;
  for (size_t i = 0; i < s.args.size(); ++i) {
    if (s.args[i] != flag) continue;
    if (i + 1 == s.args.size() || !address.empty()) return std::nullopt;
    // Steps over the address, so that an address spelled like the flag is not read as a second
    // flag.
    address = s.args[++i];
  }
  for (const MCPEnvironmentVariable& e : s.env) {
    // A name that differs only in case refuses the entry instead of being passed over, so a
    // near-duplicate cannot sit unnoticed beside the real variable.
    if (!EqualFoldAscii(e.name, variable)) continue;
    if (e.name != variable || !capability.empty()) return std::nullopt;
    capability = e.value;
  }
  if (address.empty() && capability.empty() && empty_allowed) return std::string();
  std::optional<std::string> digest = computerreadiness::BridgeDigest(label, address, capability);
  if (!digest) return std::nullopt;
  return digest;
}

// The entry with its computer and question capability values set to empty.
MCPServerStdio WithoutCapabilities(MCPServerStdio s) {
  // Only values are emptied; names and positions stay. Two entries that are equal after this
  // differ at most in these two values.
  for (MCPEnvironmentVariable& e : s.env) {
    if (e.name == "VANTOREL_COMPUTER_CAPABILITY" || e.name == "VANTOREL_QUESTION_CAPABILITY") {
      e.value.clear();
    }
  }
  return s;
}

// A member by name without regard to case; a repeated one keeps its last value.
const canonical::Value* Member(const canonical::Value* v, std::string_view key) {
  // Null in gives null out, so lookups can be nested without a check between them. The result
  // points into the decoded value and lives no longer than it.
  if (v == nullptr || !v->IsObject()) return nullptr;
  const canonical::Value* found = nullptr;
  for (const auto& [k, value] : v->AsObject()) {
    if (EqualFoldAscii(k, key)) found = &value;
  }
  return found;
}

bool Is(const canonical::Value* v, bool want) {
  // An absent member is not the same as false: authRequired, for example, has to be present and
  // false.
  return v != nullptr && v->IsBool() && v->AsBool() == want;
}

bool TextIs(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

bool NumberOne(const canonical::Value* v) {
  if (v == nullptr) return false;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    return ok && n == 1;
  }
  return v->IsFloat() && v->AsFloat() == 1.0;
}

// An empty marker may also be written as an absent member.
bool MarkerIs(const canonical::Value* v, std::string_view want) {
  // A listing without a question marker therefore passes only when no question bridge is expected.
  if (v == nullptr || v->IsNull()) return want.empty();
  return TextIs(v, want);
}

}  // namespace

std::optional<std::string> GrokComputerMarker(const MCPServerStdio& server) {
  if (!ComputerSupplyingDescriptor(server)) return std::nullopt;
  return BridgeMarker(server, "--computer-bridge", "VANTOREL_COMPUTER_CAPABILITY",
                      computerreadiness::kComputerLabel, /*empty_allowed=*/false);
}

// Has three outcomes: no value for a malformed entry, an empty text for an entry without a
// question bridge, and otherwise the digest.
std::optional<std::string> GrokQuestionMarker(const MCPServerStdio& server) {
  return BridgeMarker(server, "--question-bridge", "VANTOREL_QUESTION_CAPABILITY",
                      computerreadiness::kQuestionLabel, /*empty_allowed=*/true);
}

// Returns the computer entry's name and its new marker when the lists agree in all but capability
// values. Entries are compared by position, so a mere reordering of different servers is refused.
// Identical lists also pass; the caller notices that case by the digest.
std::optional<std::pair<std::string, std::string>> GrokComputerRotation(
    const std::vector<MCPServerStdio>& retained, const std::vector<MCPServerStdio>& requested) {
  if (retained.empty() || retained.size() != requested.size()) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> rotated;
  for (size_t i = 0; i < requested.size(); ++i) {
    const MCPServerStdio& a = retained[i];
    const MCPServerStdio& b = requested[i];
    if (!ComputerSupplyingDescriptor(b)) {
      if (a != b) return std::nullopt;
      continue;
    }
    // Refuses a second computer entry, and one that stands where another kind of server stood.
    if (rotated || !ComputerSupplyingDescriptor(a)) return std::nullopt;
    std::optional<std::string> old_marker = GrokComputerMarker(a), marker = GrokComputerMarker(b);
    std::optional<std::string> old_question = GrokQuestionMarker(a),
                               question = GrokQuestionMarker(b);
    // The question capability may change but not appear or vanish. This needs its own test,
    // because WithoutCapabilities empties both sides and would hide the step from no value to some
    // value.
    if (!old_marker || !marker || !old_question || !question ||
        old_question->empty() != question->empty() ||
        WithoutCapabilities(a) != WithoutCapabilities(b)) {
      return std::nullopt;
    }
    rotated = std::pair{b.name, *marker};
  }
  return rotated;
}

// False means "not yet" as well as "malformed"; the caller polls again in both cases until its
// deadline.
bool GrokComputerReady(std::string_view raw, std::string_view name, std::string_view marker,
                       std::string_view question_marker) {
  if (raw.empty() || raw.size() > kMaxListingBytes) return false;
  errors::Result<canonical::Value> v = canonical::DecodeLenient(raw, {.numbers_as_float = false});
  if (!v || !v->IsObject()) return false;
  const canonical::Value* error = Member(&*v, "error");
  if (error != nullptr && !error->IsNull()) return false;
  const canonical::Value* result = Member(&*v, "result");
  if (result == nullptr || !result->IsObject()) return false;
  const canonical::Value* resolved = Member(result, "sessionMcpResolved");
  // Only the type is checked here; absent, true and false are all accepted.
  if (resolved != nullptr && !resolved->IsBool()) return false;
  const canonical::Value* servers = Member(result, "servers");
  if (servers == nullptr || !servers->IsArray()) return false;
  int named = 0;
  for (const canonical::Value& server : servers->AsArray()) {
    if (!TextIs(Member(&server, "name"), name)) continue;
    ++named;
    const canonical::Value* session = Member(&server, "session");
    if (session == nullptr || !session->IsObject() || !Is(Member(session, "enabled"), true) ||
        !TextIs(Member(session, "status"), "ready") ||
        !Is(Member(session, "authRequired"), false) ||
        !Is(Member(session, "setupRequired"), false)) {
      return false;
    }
    const canonical::Value* tools = Member(session, "tools");
    if (tools == nullptr || !tools->IsArray()) return false;
    int observe = 0;
    for (const canonical::Value& tool : tools->AsArray()) {
      if (!TextIs(Member(&tool, "name"), kObserveTool)) continue;
      ++observe;
      // The markers tie the listing to the new bridge. A server that is ready but still carries
      // the previous marker does not count.
      const canonical::Value* readiness =
          Member(Member(&tool, "_meta"), "vantorelComputerBridgeReadiness");
      if (!Is(Member(&tool, "enabled"), true) || readiness == nullptr || !readiness->IsObject() ||
          !NumberOne(Member(readiness, "schemaVersion")) ||
          !MarkerIs(Member(readiness, "sha256"), marker) ||
          !MarkerIs(Member(readiness, "questionBridgeSha256"), question_marker)) {
        return false;
      }
    }
    if (observe != 1) return false;
  }
  // No entry of that name, or two of them, is not ready, even if each is fine by itself.
  return named == 1;
}

errors::Result<std::shared_ptr<SessionState>> Supervisor::RefreshGrokComputerSuppliedReceipt(
    const sync::Context& caller, const std::shared_ptr<SessionState>& state,
    const std::string& payload_digest, const SubmitRequest& request, const Route& route) {
  const Err unavailable = kErrGrokComputerAcceptanceUnavailable;
  // An own reference, so the connection outlives the calls below even if the session lets go of
  // it.
  const std::shared_ptr<Connection> conn = state->conn;
  if (conn == nullptr) return errors::Fail(unavailable);
  const std::string key = KeyOf(*state);
  Session session;
  std::vector<MCPServerStdio> retained;
  {
    std::lock_guard lock(mu_);
    // Checks and reserves under one lock, so two refreshes of the same session cannot both get
    // past this point. A refusal here returns before the guard below exists and so leaves another
    // refresh's reservation alone.
    if (!NativeConnectionStateCurrentLocked(conn, key, *state) ||
        computer_refreshes_.contains(key) || state->computer_supplied_uncertain.load() ||
        state->runtime_scope.empty() || state->runtime_scope != request.runtime_scope ||
        TurnRunsOnSessionLocked(conn.get(), state->session.id)) {
      return errors::Fail(unavailable);
    }
    computer_refreshes_.insert(key);
    session = state->session;
    retained = state->supplied_mcp_servers;
  }
  const OnExit unreserve([&] {
    std::lock_guard lock(mu_);
    computer_refreshes_.erase(key);
  });
  const std::string& prefix = route.vendor_extension_prefix;
  // The reservation is already held, so a refusal from here on gives it back through the guard.
  if (prefix.empty() || !GrokComputerRefreshRoute(*conn, route, grok_releases_) ||
      !state->grok_owned_native_created || request.codex_computer_route ||
      !SameIdentity(route, state->route) || RouteKey(route) != RouteKey(state->route) ||
      request.provider_session_handle != session.id || payload_digest != session.mcp_digest ||
      !ValidateOffer(request.framework) ||
      !ReceiptMatches(session.framework, request.framework, kRulesTransport)) {
    return errors::Fail(unavailable);
  }
  std::optional<std::pair<std::string, std::string>> rotation =
      GrokComputerRotation(retained, request.mcp_servers);
  if (!rotation) return errors::Fail(unavailable);
  const auto& [name, marker] = *rotation;
  std::optional<std::string> question;
  for (const MCPServerStdio& s : request.mcp_servers) {
    if (s.name == name) question = GrokQuestionMarker(s);
  }
  if (!question) return errors::Fail(unavailable);
  errors::Result<MCPPayload> payload = MCPServerPayloadForRoute(request.mcp_servers, route);
  // The servers must reproduce the digest that the caller gave and the session already has; the
  // difference shows only in the computer digest computed next.
  if (!payload || payload->digest != payload_digest) return errors::Fail(unavailable);
  errors::Result<std::string> digest = ComputerSuppliedDigest(request.mcp_servers, route);
  if (!digest || digest->empty() || session.computer_supplied_digest.empty()) {
    return errors::Fail(unavailable);
  }
  // The session already has these capabilities, so nothing is sent and the state is not marked
  // uncertain.
  if (*digest == session.computer_supplied_digest) return state;

  const std::pair<const Connection*, std::string> mark{conn.get(), session.id};
  {
    std::lock_guard lock(mu_);
    // If the mark is already there, this returns before the guard is made and does not erase a
    // mark that belongs to someone else.
    if (!loading_.insert(mark).second) return errors::Fail(unavailable);
  }
  const OnExit unmark([&] {
    std::lock_guard lock(mu_);
    loading_.erase(mark);
  });
  auto [ctx, cancel] = sync::WithTimeout(caller, kRefreshDeadline);
  const OnExit cancel_on_exit([cancel = cancel] { cancel(); });
  // Whether the refresh may go on: the caller still waits, the turn was not cancelled, and the
  // session is still the current, reserved one of the turn's scope.
  auto current = [&] {
    // The caller's check runs before mu_ is taken, so it may be slow or use the supervisor itself.
    if (caller.Done() || (request.cancel_check && request.cancel_check())) return false;
    std::lock_guard lock(mu_);
    return NativeConnectionStateCurrentLocked(conn, key, *state) &&
           computer_refreshes_.contains(key) && state->runtime_scope == request.runtime_scope;
  };
  // One request that never waits for the write lock; the frame leaves only while current.
  auto call = [&](std::string_view method, canonical::Object params,
                  bool mark_uncertain) -> errors::Result<std::string> {
    if (ctx.Done() || !current()) return errors::Fail(unavailable);
    errors::Result<std::string> raw = conn->CallPassive(
        ctx, prefix + std::string(method), canonical::Value(std::move(params)), [&]() -> Status {
          if (ctx.Done() || !current()) return errors::Fail(unavailable);
          // Set after the last check, just before the frame may leave. A refusal before this point
          // leaves the flag as it was, while a lost answer leaves it set.
          if (mark_uncertain) state->computer_supplied_uncertain.store(true);
          return {};
        });
    // Errors that mean the connection cannot take the request now become the one unavailable
    // error; others are passed on unchanged.
    if (!raw &&
        (errors::Is(raw.error(), kErrWriteBusy) || errors::Is(raw.error(), kErrUnavailable) ||
         errors::Is(raw.error(), unavailable))) {
      return errors::Fail(unavailable);
    }
    return raw;
  };
  errors::Result<std::string> updated =
      call("session/update_mcp_servers",
           canonical::Object{{"sessionId", session.id},
                             {"mcpServers", payload->Wire().value_or(canonical::Array{})}},
           /*mark_uncertain=*/true);
  if (!updated) return std::unexpected(updated.error());
  {
    errors::Result<canonical::Value> v = canonical::Decode(*updated);
    // Accepts exactly {"result":{"ok":true}}; a further member at either level is a refusal, and
    // the session then stays uncertain.
    const canonical::Value* inner =
        v && v->IsObject() && v->AsObject().size() == 1 ? v->AsObject().Find("result") : nullptr;
    const canonical::Value* ok =
        inner != nullptr && inner->IsObject() && inner->AsObject().size() == 1
            ? inner->AsObject().Find("ok")
            : nullptr;
    if (ok == nullptr || !ok->IsBool() || !ok->AsBool()) return errors::Fail(unavailable);
  }
  for (;;) {
    errors::Result<std::string> listed =
        call("mcp/list", canonical::Object{{"sessionId", session.id}, {"cache", true}},
             /*mark_uncertain=*/false);
    if (!listed) return std::unexpected(listed.error());
    if (GrokComputerReady(*listed, name, marker, *question)) {
      // Must run before the lock below, since it takes mu_ itself. The session could change in
      // between, so it is checked once more under the lock that covers the commit.
      if (!current()) return errors::Fail(unavailable);
      std::lock_guard lock(mu_);
      if (!NativeConnectionStateCurrentLocked(conn, key, *state)) {
        return errors::Fail(unavailable);
      }
      // Digest, servers and question servers change together under the lock, and only then is the
      // uncertainty lifted. The lock belongs to this inner block and is released before the guards
      // above take mu_ again on return.
      state->session.computer_supplied_digest = *digest;
      state->supplied_mcp_servers = request.mcp_servers;
      state->question_servers = OwnQuestionServers(request.mcp_servers);
      state->computer_supplied_uncertain.store(false);
      return state;
    }
    // Ends the polling once the deadline or the caller's context is done. The update was sent but
    // not confirmed, so the uncertain flag stays set.
    if (ctx.WaitFor(kListingPoll)) return errors::Fail(unavailable);
  }
}

}  // namespace darovidiz::acp
