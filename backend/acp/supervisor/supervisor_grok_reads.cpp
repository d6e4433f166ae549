// Passive reads of a live native Grok session: its context-window fill (session/info) and its
// usage (session/usage), each under the Grok extension prefix.
#include <chrono>

#include "acp/config/patterns.h"
#include "acp/projection/json_members.h"
#include "acp/projection/usage.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"
#include "platform/text/ascii.h"
#include "platform/time/time.h"

namespace darovidiz::acp {
namespace {

// Bounds one read from the first check after the lookup to the agent's reply; a shorter deadline
// on the caller's context still applies.
constexpr auto kGrokReadTimeout = std::chrono::seconds(5);
// The limit is inclusive: a reply of 65536 bytes is decoded, one of 65537 is refused before
// decoding.
constexpr size_t kMaxGrokReplyBytes = 65536;

// Identity is tested before it is dereferenced, and ReadExistingGrok relies on a true result to
// use route.identity without testing again. The prefix must be non-empty because the method name
// is built from it.
bool GrokSessionRoute(const Route& route) {
  return route.provider == "grok" && route.launch.provider == "grok" && route.identity &&
         route.identity->adapter_family == "grok-build-native-acp" &&
         !route.vendor_extension_prefix.empty();
}

using json::Member;

// Both routes send the same immutable session configuration (or neither sends one).
bool SameImmutable(const Route& a, const Route& b) {
  // If one route has a configuration and the other has none they differ; once this has passed,
  // testing a alone is enough to dereference both.
  if (a.immutable.has_value() != b.immutable.has_value()) return false;
  if (!a.immutable) return true;
  errors::Result<std::string> x = canonical::Encode(canonical::Value(*a.immutable));
  errors::Result<std::string> y = canonical::Encode(canonical::Value(*b.immutable));
  // A configuration that cannot be encoded counts as different, even from itself, so a doubtful
  // comparison refuses the read.
  return x && y && *x == *y;
}

// Returns the whole reply object, leaving its members to the caller. Empty, oversized, undecodable
// and non-object replies all give the same error, so callers have one failure to handle.
errors::Result<canonical::Value> DecodeReply(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxGrokReplyBytes) return errors::Fail(kErrExistingGrokContext);
  errors::Result<canonical::Value> v = canonical::DecodeLenient(raw);
  if (!v || !v->IsObject()) return errors::Fail(kErrExistingGrokContext);
  return v;
}

}  // namespace

// Accepts a reading when the reply names the expected session and directory and its numbers make
// sense: 1200 of 200000 passes, 7 of 6 does not. Whether the model was advertised is left to
// ReadExistingGrokContext, which has the model lists.
errors::Result<ContextUsage> ParseGrokSessionContext(std::string_view raw,
                                                     std::string_view session_id,
                                                     std::string_view cwd, int64_t observed_at_ms) {
  const canonical::Value reply = DZ_TRY(DecodeReply(raw));
  const canonical::Value* error = Member(reply, "error");
  const canonical::Value* result = Member(reply, "result");
  // An error member that is null counts as no error, but any other error refuses the reply even
  // when a result stands beside it.
  if ((error != nullptr && !error->IsNull()) || result == nullptr || !result->IsObject()) {
    return errors::Fail(kErrExistingGrokContext);
  }
  const canonical::Value* id = Member(*result, "sessionId");
  const canonical::Value* dir = Member(*result, "cwd");
  const canonical::Value* model = Member(*result, "model");
  const canonical::Value* context = Member(*result, "context");
  const std::optional<int64_t> used = json::BoundedCount(Member(context, "used"), kMaxUsageTokens);
  const std::optional<int64_t> total =
      json::BoundedCount(Member(context, "total"), kMaxUsageTokens);
  // The pointers and optionals are tested ahead of their use within this one condition, so its
  // order matters. A total of 0 is refused, while a full window, with used equal to total, is
  // valid.
  if (id == nullptr || !id->IsString() || id->AsString() != session_id || dir == nullptr ||
      !dir->IsString() || dir->AsString() != cwd || !used || !total || *total < 1 ||
      *used > *total || model == nullptr || !model->IsString() ||
      !Matches(Patterns().slashed_identifier, model->AsString())) {
    return errors::Fail(kErrExistingGrokContext);
  }
  ContextUsage reading;
  reading.used = *used;
  reading.limit = *total;
  reading.observed_at_ms = observed_at_ms;
  reading.provenance = "provider_reported";
  reading.model_id = std::string(model->AsString());
  return reading;
}

// Decides whether the session captured at the start of a read is still the one the route
// describes. The caller must hold mu_, because the session, connection, generation and loading
// tables are consulted together. ReadExistingGrok asks again at several points, since any of these
// may change while the lock is free.
bool Supervisor::GrokReadCurrentLocked(const std::shared_ptr<SessionState>& state,
                                       const std::shared_ptr<Connection>& conn,
                                       const std::string& key, std::string_view scope,
                                       uint64_t generation, const Route& route,
                                       const std::string& identity_digest) {
  if (state == nullptr || conn == nullptr || closed_ || !conn->Usable() || conn->Stopped() ||
      !conn->Initialized()) {
    return false;
  }
  if (!platform::text::EqualFoldAscii(conn->Spec().executable_sha256,
                                      route.launch.executable_sha256)) {
    return false;
  }
  // Compares the object and not just the key: a session that was replaced under the same key, or
  // moved to another connection, no longer counts.
  auto registered = sessions_.find(key);
  if (registered == sessions_.end() || registered->second != state || state->conn != conn) {
    return false;
  }
  auto connected = connections_.find(RouteKey(route));
  if (connected == connections_.end() || connected->second != conn) return false;
  auto now = runtime_generations_.find(scope);
  // A scope without an entry has generation 0, the same default ReadExistingGrok starts from. If
  // the entry becomes 1 during a read that began at 0, this check fails and the reading is
  // dropped.
  const uint64_t current = now == runtime_generations_.end() ? 0 : now->second;
  if (state->runtime_scope != scope || state->runtime_generation != generation ||
      current != generation) {
    return false;
  }
  // The caller's launch must equal both the session's and the one the connection was started with,
  // so a route differing in one argument cannot read this session.
  if (!(route.launch == state->route.launch) || !(route.launch == conn->Spec()) ||
      !SameImmutable(route, state->route)) {
    return false;
  }
  // The version the agent itself reported must equal the one in the route's identity; an agent
  // that reported none is refused.
  if (!state->route.identity || conn->Cap().agent.version.empty() ||
      conn->Cap().agent.version != route.identity->provider_runtime_version ||
      !ProtocolVersionOne(conn->Cap().protocol_version)) {
    return false;
  }
  // The caller's digest was computed before the lock was taken, so just the session's own identity
  // is hashed here.
  errors::Result<std::string> digest = state->route.identity->Digest();
  if (!digest || *digest != identity_digest) return false;
  // A session still being loaded on this connection is not read.
  return !loading_.contains({conn.get(), std::string(state->session.id)});
}

// Checks the route, finds the live session, sends one passive request and hands the reply to
// parse. The session is checked at lookup, before the call, in the callback given to the call, and
// after parsing. No session is created here: when none matches, the read fails.
Status Supervisor::ReadExistingGrok(const sync::Context& ctx, std::string_view scope,
                                    std::string_view session_id, std::string_view path,
                                    const Route& route, const GrokReplyParser& parse) {
  const std::string& pin = route.launch.executable_sha256;
  // GrokSessionRoute has to come first, as the last operand dereferences route.identity.
  if (!GrokSessionRoute(route) || scope.empty() || !Matches(Patterns().session_id, session_id) ||
      route.launch.argv.empty() || !Matches(Patterns().sha256, pin) ||
      !platform::text::EqualFoldAscii(pin, route.identity->provider_runtime_artifact_digest)) {
    return errors::Fail(kErrExistingGrokContext);
  }
  errors::Result<std::string> identity_digest = route.identity->Digest();
  if (!identity_digest) return errors::Fail(kErrExistingGrokContext);
  const std::string key = SessionKey(route.launch.provider, route.launch.profile_id, session_id);
  std::shared_ptr<SessionState> state;
  std::shared_ptr<Connection> conn;
  uint64_t generation = 0;
  std::vector<Model> models;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) state = it->second;
    if (state != nullptr) conn = state->conn;
    if (auto g = runtime_generations_.find(scope); g != runtime_generations_.end()) {
      generation = g->second;
    }
    if (!GrokReadCurrentLocked(state, conn, key, scope, generation, route, *identity_digest)) {
      return errors::Fail(kErrExistingGrokContext);
    }
    // Copied under the lock so that parse can run without it. The connection's models and the
    // session's are simply joined, and duplicates do no harm to a membership search.
    models = conn->Cap().models;
    models.insert(models.end(), state->session.models.begin(), state->session.models.end());
  }
  // Takes mu_ itself, so it may be called only where the lock is not already held.
  auto current = [&] {
    std::lock_guard lock(mu_);
    return GrokReadCurrentLocked(state, conn, key, scope, generation, route, *identity_digest);
  };
  auto [timed, cancel] = sync::WithTimeout(ctx, kGrokReadTimeout);
  // If the caller's context has already ended, its own error is returned rather than the general
  // refusal.
  if (Status s = timed.Err(); !s) {
    cancel();
    return s;
  }
  if (!current()) {
    cancel();
    return errors::Fail(kErrExistingGrokContext);
  }
  // The callback tests the deadline and then the session once more, so a session that changes
  // after the check above can still stop the request.
  errors::Result<std::string> raw =
      conn->CallPassive(timed, route.vendor_extension_prefix + std::string(path),
                        canonical::Object{{"sessionId", std::string(session_id)}}, [&]() -> Status {
                          if (Status s = timed.Err(); !s) return s;
                          if (!current()) return errors::Fail(kErrExistingGrokContext);
                          return {};
                        });
  cancel();
  if (!raw) {
    // A busy or unavailable connection is reported as having no readable session. Other errors
    // pass through unchanged, which is how a caller gets to see a deadline error.
    if (errors::Is(raw.error(), kErrWriteBusy) || errors::Is(raw.error(), kErrUnavailable)) {
      return errors::Fail(kErrExistingGrokContext);
    }
    return std::unexpected(raw.error());
  }
  DZ_TRY(parse(*raw, models, platform::time::SystemClock().Now().UnixMillis()));
  // The reply may have arrived after the session changed. The parser has filled the caller's
  // variable by then, but this error keeps it from being returned.
  if (!current()) return errors::Fail(kErrExistingGrokContext);
  return {};
}

errors::Result<ContextUsage> Supervisor::ReadExistingGrokContext(const sync::Context& ctx,
                                                                 std::string_view scope,
                                                                 std::string_view session_id,
                                                                 const Route& route) {
  ContextUsage reading;
  DZ_TRY(ReadExistingGrok(
      ctx, scope, session_id, "session/info", route,
      [&](std::string_view raw, const std::vector<Model>& models, int64_t now) -> Status {
        // The directory comes from the route's launch, so a reply about another working directory
        // fails. Inside the lambda, DZ_TRY leaves the parser and not the outer method.
        reading = DZ_TRY(ParseGrokSessionContext(raw, session_id, route.launch.dir, now));
        // A well-formed model id is not enough: it must be among those the connection or the
        // session advertised.
        for (const Model& m : models) {
          if (m.id == reading.model_id) return {};
        }
        return errors::Fail(kErrExistingGrokContext);
      }));
  return reading;
}

// Shares the lookup and the repeated checks with the context read; only the path and the parser
// differ. The model list is ignored, as this reply is not matched against a model.
errors::Result<ProviderTurnUsage> Supervisor::ReadExistingGrokRuntimeUsage(
    const sync::Context& ctx, std::string_view scope, std::string_view session_id,
    const Route& route) {
  ProviderTurnUsage usage;
  DZ_TRY(ReadExistingGrok(
      ctx, scope, session_id, "session/usage", route,
      [&](std::string_view raw, const std::vector<Model>&, int64_t now) -> Status {
        const canonical::Value reply = DZ_TRY(DecodeReply(raw));
        const canonical::Value* u = Member(reply, "usage");
        // Usage sits at the top level of this reply, not under result. Any error or result member
        // found here refuses it, without the allowance for a null error that the context parser
        // makes.
        if (Member(reply, "error") != nullptr || Member(reply, "result") != nullptr ||
            u == nullptr) {
          return errors::Fail(kErrExistingGrokContext);
        }
        std::optional<ProviderTurnUsage> parsed = ParseGrokPromptTurnUsage(*u, now);
        if (!parsed) return errors::Fail(kErrExistingGrokContext);
        usage = *parsed;
        return {};
      }));
  return usage;
}

}  // namespace darovidiz::acp
