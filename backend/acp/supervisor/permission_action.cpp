// The permission actions of a daemon-owned Grok Build session: which sessions qualify, the scope
// captured when a permission request is queued, and the action derived again at every listing.
#include <algorithm>
#include <regex>

#include "acp/connection/debug_permission_shape.h"
#include "acp/supervisor/active_turn.h"
#include "acp/supervisor/grok_computer_refresh.h"
#include "acp/supervisor/native_routes.h"
#include "internal/computerreadiness/computerreadiness.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

constexpr std::string_view kDaemonServer = "vantorel";
constexpr std::string_view kGrokRulesTransport = "grok-native-session-rules-v1";

// Upper-case digits are refused, as is the empty string, so an unset digest does not pass.
bool HexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// The text JSONDigest hashes for the servers and their authorities, written directly: members in
// bytewise order, strings as jsonwriter writes them (the digest's escaping).
namespace {
// A string as the digest writes it: bytes that are not UTF-8 become U+FFFD itself.
void AppendText(std::string& out, std::string_view s) {
  // Valid text goes straight to the writer; only invalid text pays for a repaired copy.
  if (platform::text::ValidUTF8(s)) return jsonwriter::AppendString(out, s);
  jsonwriter::AppendString(out, platform::text::ToValidUTF8(s));
}
}  // namespace

// One server named "a" with command "c", no arguments, no environment and authority "d" gives
// {"authorities":["d"],"servers":[{"args":[],"command":"c","env":[],"name":"a"}]}. Order counts
// throughout, so reordering servers or arguments changes the digest, as does a changed environment
// value. An empty list gives two empty arrays.
std::string PermissionWireDigestInput(const std::vector<MCPServerStdio>& servers) {
  std::string out = R"({"authorities":[)";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += ',';
    AppendText(out, servers[i].authority_digest);
  }
  out += R"(],"servers":[)";
  for (size_t i = 0; i < servers.size(); ++i) {
    const MCPServerStdio& s = servers[i];
    if (i > 0) out += ',';
    out += R"({"args":[)";
    for (size_t j = 0; j < s.args.size(); ++j) {
      if (j > 0) out += ',';
      AppendText(out, s.args[j]);
    }
    out += R"(],"command":)";
    AppendText(out, s.command);
    out += R"(,"env":[)";
    for (size_t j = 0; j < s.env.size(); ++j) {
      if (j > 0) out += ',';
      out += R"({"name":)";
      AppendText(out, s.env[j].name);
      out += R"(,"value":)";
      AppendText(out, s.env[j].value);
      out += '}';
    }
    out += R"(],"name":)";
    AppendText(out, s.name);
    out += '}';
  }
  out += "]}";
  return out;
}

namespace {

// The question grant of the session's daemon server: a question bridge marker and exactly one
// "--question-host grok_build".
bool QuestionGrant(const SessionState& state) {
  // Looks at the first server of the daemon's name; PermissionActionStateLocked is what refuses a
  // session with more than one, and it runs before both calls made to this function.
  const auto& servers = state.supplied_mcp_servers;
  auto it = std::find_if(servers.begin(), servers.end(),
                         [](const MCPServerStdio& s) { return s.name == kDaemonServer; });
  if (it == servers.end()) return false;
  std::optional<std::string> marker = GrokQuestionMarker(*it);
  if (!marker || !HexDigest(*marker)) return false;
  int hosts = 0;
  for (size_t i = 0; i < it->args.size(); ++i) {
    if (it->args[i] != "--question-host") continue;
    // A flag without a value, or naming another host, refuses at once even if a correct pair came
    // earlier. A repeated correct pair is caught by the final count.
    if (i + 1 >= it->args.size() || it->args[i + 1] != "grok_build") return false;
    ++hosts;
  }
  return hosts == 1;
}

}  // namespace

// Decides from the present state whether the turn's session qualifies, and returns that state with
// a fresh digest of its servers. It takes no lock itself while reading sessions_. It serves both
// the capture of a scope and the later comparison, so the two apply the same conditions.
std::optional<Supervisor::PermissionActionState> Supervisor::PermissionActionStateLocked(
    const ActiveTurn& turn) {
  if (turn.conn == nullptr || turn.interactions_closed || turn.canceled.load()) return std::nullopt;
  const Connection& conn = *turn.conn;
  const std::string key = SessionKey(conn.Spec().provider, conn.Spec().profile_id, turn.session_id);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  const std::shared_ptr<SessionState>& state = it->second;
  // The entry found under the key must still belong to this connection and to this provider
  // session; a route that qualifies is not enough once the supplied Computer descriptors are
  // uncertain.
  if (!NativeConnectionStateCurrentLocked(turn.conn, key, *state) ||
      state->session.id != turn.session_id ||
      !GrokComputerRefreshRoute(conn, state->route, grok_releases_) ||
      !state->grok_owned_native_created || state->computer_supplied_uncertain.load()) {
    return std::nullopt;
  }
  // No Computer refresh of a Grok session is ever reserved by this build, so none is in flight.
  const std::string& scope = state->runtime_scope;
  // The scope must be "grok_build", one NUL, then a non-empty runtime name without another NUL.
  // With "rt-1" after the NUL, runtime becomes "rt-1", which the daemon server's "--session"
  // argument must repeat below.
  const size_t nul = scope.find('\0');
  if (nul == std::string::npos || scope.substr(0, nul) != "grok_build" || nul + 1 >= scope.size() ||
      scope.find('\0', nul + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string runtime = scope.substr(nul + 1);
  const FrameworkInstructionReceipt& f = state->session.framework;
  if (f.schema_version != 1 || !f.applied || f.transport != kGrokRulesTransport ||
      !HexDigest(f.sha256) || !HexDigest(state->session.mcp_digest)) {
    return std::nullopt;
  }
  int daemon_servers = 0;
  for (const MCPServerStdio& s : state->supplied_mcp_servers) {
    // Servers of other names are not judged here, but they still enter the wire digest, so
    // changing one invalidates a captured scope.
    if (s.name != kDaemonServer) continue;
    if (++daemon_servers > 1 || !HexDigest(s.authority_digest) || s.args.empty() ||
        s.args[0] != "mcp") {
      return std::nullopt;
    }
    int sessions = 0;
    for (size_t i = 0; i < s.args.size(); ++i) {
      const std::string& a = s.args[i];
      // Any one of these flags disqualifies the whole session, wherever it stands among the
      // arguments.
      if (a == "--binding-only" || a == "--interaction-only" || a == "--computer-only" ||
          a == "--multiagent-child" || a == "--private-bridge") {
        return std::nullopt;
      }
      if (a != "--session") continue;
      if (i + 1 >= s.args.size() || s.args[i + 1] != runtime) return std::nullopt;
      ++sessions;
    }
    // Missing and repeated "--session" flags both refuse, even when each repetition names the
    // right runtime.
    if (sessions != 1) return std::nullopt;
  }
  if (daemon_servers != 1) return std::nullopt;
  return PermissionActionState{
      state, platform::crypto::SHA256Hex(PermissionWireDigestInput(state->supplied_mcp_servers))};
}

// Takes the snapshot that PermissionActionAgainst later compares with the live session. An empty
// result means that no action can be derived for the request afterwards.
std::optional<Supervisor::PermissionActionScope> Supervisor::PermissionActionScopeLocked(
    const ActiveTurn& turn, std::string_view method, std::string_view raw_params) {
  if (method != "session/request_permission" && method != "session/requestPermission") {
    return std::nullopt;
  }
  std::optional<PermissionActionState> qualified = PermissionActionStateLocked(turn);
  if (!qualified) return std::nullopt;
  PermissionActionScope scope;
  scope.evidence = PermissionActionShape(raw_params);
  scope.evidence.qualified_route = true;
  scope.evidence.current_owned_session = true;
  // The grant is looked up only when the request's shape names the question tool exactly.
  if (scope.evidence.exact_question_target) {
    scope.evidence.current_question_grant = QuestionGrant(*qualified->state);
  }
  // Must come after the evidence is complete, because the operation is derived from the flags set
  // above.
  scope.qualified_operation = PermissionQualifiedOperation(method, scope.evidence);
  // The shared pointer keeps the session state alive and gives later comparisons its identity. The
  // fields below are copied because the state itself may change while the request is queued.
  scope.state = qualified->state;
  scope.wire_digest = qualified->wire_digest;
  scope.mcp_digest = qualified->state->session.mcp_digest;
  scope.framework = qualified->state->session.framework;
  scope.runtime_scope = qualified->state->runtime_scope;
  scope.runtime_generation = qualified->state->runtime_generation;
  return scope;
}

std::optional<PermissionAction> Supervisor::PermissionActionLocked(
    const ActiveTurn& turn, const std::optional<PermissionActionScope>& scope) {
  if (!scope) return std::nullopt;
  return PermissionActionAgainst(PermissionActionStateLocked(turn), scope);
}

std::optional<PermissionAction> Supervisor::PermissionActionAgainst(
    const std::optional<PermissionActionState>& now,
    const std::optional<PermissionActionScope>& scope) {
  // Comparing pointers means that a replacement session state does not match even if its fields
  // are equal; the remaining comparisons catch changes made within the same state object.
  if (!scope || !now || now->state != scope->state || now->wire_digest != scope->wire_digest ||
      now->state->session.mcp_digest != scope->mcp_digest ||
      now->state->session.framework != scope->framework ||
      now->state->runtime_scope != scope->runtime_scope ||
      now->state->runtime_generation != scope->runtime_generation) {
    return std::nullopt;
  }
  // The grant is read again from the current state and not taken from the captured evidence.
  if (scope->qualified_operation == "vantorel_ask_user" && !QuestionGrant(*now->state)) {
    return std::nullopt;
  }
  return PermissionActionFor(scope->qualified_operation, scope->evidence);
}

// Emits an event only for a request whose scope still yields an action now, in a turn that has
// started and has an open debug wait with a correlation. Each other case returns silently and
// leaves the permission itself untouched.
void Supervisor::DebugPermissionShapeLocked(ActiveTurn& turn,
                                            const std::optional<PermissionActionScope>& scope,
                                            std::string_view method, std::string_view raw_params) {
  if (options_.debug == nullptr || method != "session/request_permission") return;
  if (!turn.debug_wait || turn.debug_wait->closed) return;
  if (!scope || !scope->evidence.qualified_route || !scope->evidence.current_owned_session) return;
  const std::optional<DebugContextValue> dc = DebugContextOf(turn.debug_wait->ctx);
  if (!dc || dc->correlation.empty() || dc->host != "grok_build" || !dc->turn_started) return;
  if (!PermissionActionLocked(turn, scope)) return;
  DebugEvent e;
  e.event = "native_permission_shape";
  e.correlation = dc->correlation;
  e.host = dc->host;
  e.outcome = "ok";
  e.counts = DebugPermissionShape(raw_params);  // small numbers, no request text
  options_.debug->Emit(std::move(e));
}

}  // namespace darovidiz::acp
