// The checkpoint metadata of the current session's bound goal: a read that checks itself. Every
// record is tested against the others and the binding (or the session) and the context are read
// a second time; any failed read, misfit or difference answers one fixed refusal.
#include <set>

#include "core/fault.h"
#include "dashboardbridge/internal.h"
#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::dashboardbridge {

namespace {

// The timeline items one answer reads: the Core's latest hundred of the root's stream.
constexpr int64_t kTimelineLimit = 100;

// Wraps a plain integer in the canonical integer type that the answers are built from.
Value Int(int64_t v) { return Value(canonical::Int::NewInt(v)); }

void Refuse(http::Response& w) {
  Respond(w, 409,
          Value(canonical::Object{{"code", Value("checkpoint_metadata_unavailable")},
                                  {"status", Int(409)}}));
}

// Zero, negative numbers and anything above kMaxSafeInteger are refused; both ends of the range
// are allowed.
bool SafeVersion(int64_t v) { return v >= 1 && v <= kMaxSafeInteger; }

// True only for the Core's own 404 about the binding of this very session. Another fault, or a
// not-found for another resource or session, must not pass as "unbound", since the caller would
// then report an empty checkpoint list for a session whose state is unknown.
bool IsBindingNotFound(const errors::Error& err, std::string_view session) {
  const core::Fault* f = core::FindFault(err);
  if (f == nullptr || f->code != core::kCodeNotFound || f->status != 404) return false;
  const Value* type = f->metadata.Find("resource_type");
  const Value* id = f->metadata.Find("resource_id");
  return type != nullptr && type->IsString() && type->AsString() == "session binding" &&
         id != nullptr && id->IsString() && id->AsString() == session;
}

// A failed read counts as a misfit. With unbound set, the context must also carry no root, so that
// it agrees with the missing binding.
bool OwnContext(const errors::Result<core::SessionContextProjection>& c, bool unbound) {
  if (!c || c->scope != "own_session") return false;
  return !unbound || !c->root.has_value();
}

// The session has to be a root session of the fixed workspace and agent, named alike in the
// session and in the receipt around it, and it must hold no root goal, because this check serves
// only the unbound answer.
bool SessionFits(const Server& s, const core::SessionReceipt& r, std::string_view session) {
  const domain::SessionContext& c = r.session.session;
  return c.session_id == session && c.workspace_id == s.workspace && c.actor.actor_id == s.agent &&
         !c.parent_session_id.has_value() && r.workspace.workspace_id == s.workspace &&
         r.actor.actor_id == s.agent && !r.root_goal_id.has_value() && !r.root.has_value() &&
         SafeVersion(r.version);
}

// Both versions are checked here because they become the upper bounds for each checkpoint in
// Entry, which therefore needs no check against kMaxSafeInteger of its own.
bool BindingFits(const Server& s, const core::SessionBindingReceipt& b, std::string_view session) {
  return b.session.session_id == session && !b.session.parent_session_id.has_value() &&
         b.root.workspace_id == s.workspace && SafeID(b.root.goal_id, 1, 160) &&
         SafeVersion(b.root.goal_version) && SafeVersion(b.root.stream_version);
}

std::optional<std::string_view> TextOf(const canonical::Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return v->AsString();
}

// An integer too large for 64 bits is treated like a missing one, never cut down to fit.
std::optional<int64_t> IntOf(const canonical::Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr || !v->IsInt()) return std::nullopt;
  const auto [value, fits] = v->AsInt().Int64();
  if (!fits) return std::nullopt;
  return value;
}

// RFC 3339 with at most nine fraction digits, the fraction whole microseconds.
std::optional<Instant> CreatedAt(std::string_view text) {
  // The date and time up to the seconds take 19 characters, so a fraction's point stands at index
  // 19. The digits are counted before parsing, so an overlong fraction is refused whatever the
  // parser would do with it.
  if (text.size() > 19 && text[19] == '.') {
    size_t digits = 0;
    while (20 + digits < text.size() && text[20 + digits] >= '0' && text[20 + digits] <= '9') {
      ++digits;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
  }
  errors::Result<Instant> t = platform::time::ParseRFC3339(text);
  // ".123456Z" gives 123456000 nanoseconds and passes; ".1234567Z" gives 123456700, leaves a
  // remainder of 700 and is refused.
  if (!t || t->nanos % 1000 != 0) return std::nullopt;
  return *t;
}

// One checkpoint entry of an item, none when the item is passed over; false on a misfit.
bool Entry(const core::TimelineItem& item, const domain::Goal& root, std::set<std::string>& seen,
           canonical::Array& out) {
  if (item.source_kind != "checkpoint") return true;
  const canonical::Object& p = item.payload;
  // A checkpoint that names another goal is passed over, not refused. One whose goal_id is missing
  // or no string goes on to the reads below and is a misfit there.
  if (const Value* g = p.Find("goal_id");
      g != nullptr && g->IsString() && g->AsString() != root.goal_id) {
    return true;
  }
  const auto id = TextOf(p, "checkpoint_id");
  const auto goal = TextOf(p, "goal_id");
  const auto hash = TextOf(p, "state_hash");
  const auto created = TextOf(p, "created_at");
  const auto goal_version = IntOf(p, "goal_version");
  const auto stream_version = IntOf(p, "stream_version");
  if (!id || !goal || !hash || !created || !goal_version || !stream_version) return false;
  const std::optional<Instant> at = CreatedAt(*created);
  // The hash must be 64 lowercase hex digits; an uppercase digit is a misfit.
  bool hex = hash->size() == 64;
  for (char c : *hash) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  // The payload must agree with the item that carries it, in time and in id, and may not run ahead
  // of the goal: with the root at goal version 3, a checkpoint at version 3 passes and one at
  // version 4 is a misfit. A checkpoint id that comes twice is a misfit too, which is why seen is
  // shared by all items of one answer.
  if (!at || *at != item.occurred_at || !SafeID(*id, 1, 160) || *id != item.resource_id ||
      *goal != root.goal_id || !hex || *goal_version < 1 || *goal_version > root.goal_version ||
      *stream_version < 1 || *stream_version > root.stream_version ||
      !seen.insert(std::string(*id)).second) {
    return false;
  }
  out.emplace_back(canonical::Object{
      {"checkpointId", Value(*id)},
      {"goalId", Value(root.goal_id)},
      {"goalVersion", Int(*goal_version)},
      {"streamVersion", Int(*stream_version)},
      {"stateHash", Value(*hash)},
      {"createdAt", Value(*created)},
  });
  return true;
}

// The root stream's timeline, read once under the answer's limit; none on a failed read or a
// Core that answers more items than it was asked for.
std::optional<std::vector<core::TimelineItem>> Timeline(const Server& s, const http::Request& r,
                                                        const core::CommandMeta& meta,
                                                        const std::string& goal_id) {
  core::HistoryQuery query;
  query.goal_id = goal_id;
  query.after_version = 0;
  query.limit = kTimelineLimit;
  auto items = s.core->Timeline(r.context, meta, query);
  if (!items || static_cast<int64_t>(items->size()) > kTimelineLimit) return std::nullopt;
  return std::move(*items);
}

}  // namespace

void CheckpointMetadata(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") return NotFound(w);
  // A bare "?" at the end leaves raw_query empty, so the target is searched as well.
  if (!r.raw_query.empty() || r.target.find('?') != std::string::npos) return Invalid(w);
  const std::optional<std::string_view> length = r.Header("Content-Length");
  // A body marked as present is accepted only with a Content-Length of exactly "0"; without that
  // header the request is refused.
  if (r.has_body && (!length || *length != "0")) return Invalid(w);
  // Header lines are counted without regard to case, so a repeated session header is refused
  // whatever single value SessionHeader picks.
  size_t session_lines = 0;
  for (const http::HeaderField& h : r.headers) {
    if (platform::text::ToLower(h.name) == "x-vantorel-bridge-session") ++session_lines;
  }
  std::optional<std::string> session = SessionHeader(r);
  if (!session || session_lines != 1) return Invalid(w);

  // Reading the session context is an extra interface of the Core; a Core without it gets the
  // fixed refusal, as the checks below cannot be made.
  auto* contexts = core::Narrow<core::SessionContextReader>(s.core);
  if (contexts == nullptr) return Refuse(w);
  const core::CommandMeta meta = s.Meta(*session);
  // Whether the session is bound is not known yet, so the context may or may not have a root here.
  if (!OwnContext(contexts->GetSessionContext(r.context, meta), false)) return Refuse(w);

  auto binding = s.core->GetSessionBinding(r.context, meta);
  if (!binding) {
    if (!IsBindingNotFound(binding.error(), *session)) return Refuse(w);
    auto first = s.core->GetSession(r.context, meta, *session);
    if (!first || !SessionFits(s, *first, *session)) return Refuse(w);
    // The binding is asked for again between the two session reads. If it now exists, the session
    // was bound in the meantime and the unbound answer would be out of date.
    auto again = s.core->GetSessionBinding(r.context, meta);
    if (again || !IsBindingNotFound(again.error(), *session)) return Refuse(w);
    auto second = s.core->GetSession(r.context, meta, *session);
    // The context is now held to having no root, and the session version must not have moved:
    // version 4 on the first read and 5 on the second is refused.
    if (!second || !OwnContext(contexts->GetSessionContext(r.context, meta), true) ||
        !SessionFits(s, *second, *session) || second->version != first->version) {
      return Refuse(w);
    }
    return Respond(s, w, 200,
                   Value(canonical::Object{{"state", Value("unbound")},
                                           {"sessionId", Value(*session)},
                                           {"timelineLimit", Int(kTimelineLimit)},
                                           {"goal", Value(canonical::Null{})},
                                           {"checkpoints", Value(canonical::Array{})}}));
  }

  // The binding is checked before its goal id is used to query the timeline.
  if (!BindingFits(s, *binding, *session)) return Refuse(w);
  // Refers into binding, which must stay alive and unchanged until the answer is built; the second
  // read therefore goes into a variable of its own.
  const domain::Goal& root = binding->root;
  std::optional<std::vector<core::TimelineItem>> items = Timeline(s, r, meta, root.goal_id);
  if (!items) return Refuse(w);
  std::set<std::string> seen;
  canonical::Array checkpoints;
  for (const core::TimelineItem& item : *items) {
    // One misfit refuses the whole answer, so the page never gets a list with a bad entry silently
    // left out.
    if (!Entry(item, root, seen, checkpoints)) return Refuse(w);
  }
  // Read after the timeline, so that a change made while it was being read shows up: a stream
  // version of 12 before and 13 after is refused. The caller can simply ask again, as nothing here
  // writes.
  auto again = s.core->GetSessionBinding(r.context, meta);
  if (!again || !OwnContext(contexts->GetSessionContext(r.context, meta), false) ||
      again->session.session_id != *session || again->session.parent_session_id.has_value() ||
      again->root.goal_id != root.goal_id || again->root.workspace_id != root.workspace_id ||
      again->root.goal_version != root.goal_version ||
      again->root.stream_version != root.stream_version || again->root.status != root.status) {
    return Refuse(w);
  }
  Respond(s, w, 200,
          Value(canonical::Object{
              {"state", Value("bound")},
              {"sessionId", Value(*session)},
              {"timelineLimit", Int(kTimelineLimit)},
              {"goal", Value(canonical::Object{{"goalId", Value(root.goal_id)},
                                               {"status", Value(root.status)},
                                               {"goalVersion", Int(root.goal_version)},
                                               {"streamVersion", Int(root.stream_version)}})},
              {"checkpoints", Value(std::move(checkpoints))},
          }));
}

}  // namespace darovidiz::dashboardbridge
