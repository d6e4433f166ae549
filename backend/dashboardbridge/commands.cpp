// The goal commands: start, update and continue, each one idempotent Core command under a key
// derived from the operation, the session and the caller's key.
#include <map>

#include "agentsession/session.h"
#include "dashboardbridge/internal.h"
#include "internal/domain/plain_fields.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::dashboardbridge {

namespace {

struct StartInput {
  std::string expected_workspace_id, expected_agent_id;
  std::string title, description;
  std::vector<std::string> criteria, constraints, tags;

  // The table is built on the first call and shared by all later ones; C++ makes that
  // initialization safe across threads.
  static const domain::Fields<StartInput>& Table() {
    using R = StartInput;
    static const domain::Fields<R> table{
        domain::Custom<&R::expected_workspace_id>("expected_workspace_id",
                                                  &domain::ReadPlainString),
        domain::Custom<&R::expected_agent_id>("expected_agent_id", &domain::ReadPlainString),
        domain::Custom<&R::title>("title", &domain::ReadPlainString),
        domain::Custom<&R::description>("description", &domain::ReadPlainString),
        domain::Custom<&R::criteria>("criteria", &ReadStringList),
        domain::Custom<&R::constraints>("constraints", &ReadStringList),
        domain::Custom<&R::tags>("tags", &ReadStringList),
    };
    return table;
  }
};

// An edit carries just an id and a text. An empty id asks for a new criterion; the other fields of
// a criterion are filled in by UpdateGoal.
struct CriterionEdit {
  std::string criterion_id, description;

  static const domain::Fields<CriterionEdit>& Table() {
    using R = CriterionEdit;
    static const domain::Fields<R> table{
        domain::Custom<&R::criterion_id>("criterion_id", &domain::ReadPlainString),
        domain::Custom<&R::description>("description", &domain::ReadPlainString),
    };
    return table;
  }
};

// Keeps "not given" apart from "given but empty": an absent or null member leaves out unset, []
// sets an empty list, which UpdateGoal refuses, and a value that is no list is an error. The
// result is assigned only once every item has been read, so a failure leaves out untouched.
void ReadEdits(domain::Reader& r, std::string_view key,
               std::optional<std::vector<CriterionEdit>>& out) {
  const Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected a list");
  std::vector<CriterionEdit> edits;
  for (const Value& item : v->AsArray()) {
    // A null item becomes an edit with empty fields and keeps its place in the list, so the
    // positions of later edits do not shift.
    if (item.IsNull()) {
      edits.emplace_back();
      continue;
    }
    // Items are decoded through a child reader for this key, and an item's error is added to the
    // reader under the same key.
    errors::Result<CriterionEdit> edit = domain::Decode<CriterionEdit>(r.Child(key), item);
    if (!edit) return r.Add(key, std::move(edit).error());
    edits.push_back(std::move(*edit));
  }
  out = std::move(edits);
}

// The writing counterpart that the field table takes next to ReadEdits; these records are only
// decoded, so writing one is an error.
errors::Status WriteEdits(canonical::Object&, std::string_view,
                          const std::optional<std::vector<CriterionEdit>>&) {
  return errors::Fail("bridge: request records are not written");
}

// The optional members tell "leave as it is" from "set to this": an unset one stays unset in the
// Core command, while a list given as [] is a value.
struct UpdateInput {
  std::string expected_workspace_id, expected_agent_id;
  std::string goal_id;
  std::optional<std::string> title, description;
  std::optional<std::vector<std::string>> tags, constraints;
  std::optional<std::vector<CriterionEdit>> criteria;
  int64_t expected_stream_version = 0;
  int64_t expected_goal_version = 0;

  static const domain::Fields<UpdateInput>& Table() {
    using R = UpdateInput;
    static const domain::Fields<R> table{
        domain::Custom<&R::expected_workspace_id>("expected_workspace_id",
                                                  &domain::ReadPlainString),
        domain::Custom<&R::expected_agent_id>("expected_agent_id", &domain::ReadPlainString),
        domain::Custom<&R::goal_id>("goal_id", &domain::ReadPlainString),
        domain::Custom<&R::title>("title", &ReadOptionalString),
        domain::Custom<&R::description>("description", &ReadOptionalString),
        domain::Custom<&R::tags>("tags", &ReadOptionalStringList),
        domain::Custom<&R::constraints>("constraints", &ReadOptionalStringList),
        domain::Custom<&R::criteria>("criteria", &ReadEdits, &WriteEdits),
        domain::Custom<&R::expected_stream_version>("expected_stream_version",
                                                    &domain::ReadPlainInt),
        domain::Custom<&R::expected_goal_version>("expected_goal_version", &domain::ReadPlainInt),
    };
    return table;
  }
};

struct ContinueInput {
  std::string expected_workspace_id, expected_agent_id;
  std::string goal_id;

  static const domain::Fields<ContinueInput>& Table() {
    using R = ContinueInput;
    static const domain::Fields<R> table{
        domain::Custom<&R::expected_workspace_id>("expected_workspace_id",
                                                  &domain::ReadPlainString),
        domain::Custom<&R::expected_agent_id>("expected_agent_id", &domain::ReadPlainString),
        domain::Custom<&R::goal_id>("goal_id", &domain::ReadPlainString),
    };
    return table;
  }
};

// The constraint every dashboard constraint text becomes.
domain::GoalConstraint Constraint(const std::string& text) {
  domain::GoalConstraint c;
  // The id depends on the text alone, so the same text gets the same id in StartGoal and
  // UpdateGoal, in each goal and on each retry.
  c.constraint_id = Derived("browser-constraint", {text});
  c.description = text;
  c.kind = "soft";
  c.field = "parameters.vantorel_constraints_acknowledged";
  c.operator_ = "present";
  c.value = Value(canonical::Null{});
  c.enabled = true;
  return c;
}

// The id of the criterion that edit `position` of the request creates.
std::string NewCriterionID(std::string_view key, size_t position, std::string_view description) {
  // The zero bytes keep the parts apart. Without them, position 1 with the text "2x" and position
  // 12 with the text "x" would both end in "criterion:12x" and share an id.
  std::string data(key);
  data.push_back('\0');
  data += "criterion:" + std::to_string(position);
  data.push_back('\0');
  data += description;
  const auto digest = platform::crypto::SHA256(data);
  // Only the first 16 of the 32 digest bytes are used, which gives an id of 32 hex digits.
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

// Workspace and actor come from the server's own Meta, not from the request body, whose expected
// ids are only compared.
errors::Result<agentsession::Session> Facade(const Server& s, const std::string& session) {
  const core::CommandMeta meta = s.Meta(session);
  return agentsession::Session::New(s.core, meta.workspace, meta.actor, session);
}

}  // namespace

// Checks the whole request before the first call to the Core, so a 422 means that nothing was
// started. The command then goes through the session facade.
void StartGoal(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "POST") return NotFound(w);
  std::optional<StartInput> in = DecodeBody<StartInput>(r);
  // At least one criterion is needed, while constraints and tags may be empty; each list holds at
  // most 100 entries.
  if (!in || !s.EchoMatches(in->expected_workspace_id, in->expected_agent_id) ||
      !SafeText(in->title, 300) || !SafeText(in->description, 10000) || in->criteria.empty() ||
      in->criteria.size() > 100 || in->constraints.size() > 100 || in->tags.size() > 100) {
    return Invalid(w);
  }
  std::optional<std::string> session = SessionHeader(r);
  std::optional<std::string> key = KeyHeader(r);
  if (!session || !key) return Invalid(w);
  for (const std::string& c : in->criteria) {
    if (!SafeText(c, 2000)) return Invalid(w);
  }
  std::vector<domain::GoalConstraint> constraints;
  for (const std::string& c : in->constraints) {
    if (!SafeText(c, 2000)) return Invalid(w);
    constraints.push_back(Constraint(c));
  }
  for (const std::string& t : in->tags) {
    if (!SafeText(t, 160)) return Invalid(w);
  }
  errors::Result<agentsession::Session> facade = Facade(s, *session);
  if (!facade) return Fault(s, w, facade.error());
  // The operation name and the session are part of the key, so a caller's key used for start_goal
  // and again for update_goal, or in two sessions, gives different Core keys, while a repeat of
  // the same call gives the same one.
  auto goal = facade->StartGoal(r.context, in->title, in->description, in->criteria, constraints,
                                in->tags, Derived(kKeyPrefix, {"start_goal", *session, *key}));
  if (!goal) return Fault(s, w, goal.error());
  Respond(s, w, 201,
          Value(canonical::Object{{"operation", Value("start_goal")},
                                  {"result", agentsession::GoalSummary{*goal}.Canonical()}}));
}

// Turns a partial edit into one Core command. Only an edit of criteria needs the current goal, so
// the Core is read first in that case alone; everything else is passed on without a read.
void UpdateGoal(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "POST") return NotFound(w);
  std::optional<UpdateInput> in = DecodeBody<UpdateInput>(r);
  if (!in || !s.EchoMatches(in->expected_workspace_id, in->expected_agent_id) ||
      !SafeID(in->goal_id, 1, 160)) {
    return Invalid(w);
  }
  // A request that changes nothing is refused: at least one of the five optional members must be
  // set.
  if ((!in->title && !in->description && !in->tags && !in->constraints && !in->criteria) ||
      (in->title && !SafeText(*in->title, 300)) ||
      (in->description && !SafeText(*in->description, 10000)) ||
      (in->tags && in->tags->size() > 100)) {
    return Invalid(w);
  }
  std::optional<std::string> session = SessionHeader(r);
  std::optional<std::string> key = KeyHeader(r);
  if (!session || !key) return Invalid(w);
  const std::string derived = Derived(kKeyPrefix, {"update_goal", *session, *key});

  core::UpdateGoalCommand cmd;
  cmd.goal_id = in->goal_id;
  cmd.title = in->title;
  cmd.description = in->description;
  cmd.tags = in->tags;
  // Both expected versions reach the Core as the caller sent them; the goal read below for
  // criteria does not replace them.
  cmd.expected_stream_version = in->expected_stream_version;
  cmd.expected_goal_version = in->expected_goal_version;
  // An empty list is allowed here and sets an empty constraint list in the command, unlike
  // criteria, where an empty list is refused.
  if (in->constraints) {
    if (in->constraints->size() > 100) return Invalid(w);
    std::vector<domain::GoalConstraint> built;
    for (const std::string& c : *in->constraints) {
      if (!SafeText(c, 2000)) return Invalid(w);
      built.push_back(Constraint(c));
    }
    cmd.constraints = std::move(built);
  }
  if (in->criteria) {
    if (in->criteria->empty() || in->criteria->size() > 100) return Invalid(w);
    core::GoalQuery query;
    query.goal_id = in->goal_id;
    // Edits carry only id and text, so the remaining fields of a known criterion have to come from
    // the stored goal. This is a read and goes without the idempotency key.
    auto goal = s.core->GetGoal(r.context, s.Meta(*session), query);
    if (!goal) return Fault(s, w, goal.error());
    std::map<std::string, const domain::CompletionCriterion*> existing;
    // The map points into goal->criteria, so goal must stay alive and unchanged until the loop
    // below has copied what it needs. Should an id occur twice, the first one is kept.
    for (const auto& c : goal->criteria) existing.emplace(c.criterion_id, &c);
    // Taken once, so all criteria of one request carry the same time, cut to whole microseconds.
    const Instant now = s.clock->Now().TruncateToMicros();
    std::vector<domain::CompletionCriterion> criteria;
    for (size_t i = 0; i < in->criteria->size(); ++i) {
      const CriterionEdit& edit = (*in->criteria)[i];
      // A refusal in the middle of the loop leaves nothing half done, because the Core has only
      // been read so far.
      if (!SafeText(edit.description, 2000)) return Invalid(w);
      if (!edit.criterion_id.empty() && !SafeID(edit.criterion_id, 1, 160)) return Invalid(w);
      domain::CompletionCriterion c;
      // With "a" and "b" stored, the edits {a, "x"}, {"", "y"} and {zz, "w"} give "a" with its new
      // text and two new criteria at positions 1 and 2. The unknown id "zz" is not kept, and "b"
      // is not in the list that is sent.
      if (auto it = existing.find(edit.criterion_id);
          !edit.criterion_id.empty() && it != existing.end()) {
        c = *it->second;
      } else {
        // The position counts every edit in the request, not just the new ones, so two new
        // criteria with equal text still get different ids. The caller's own key goes in, not the
        // derived one.
        c.criterion_id = NewCriterionID(*key, i, edit.description);
        c.required = true;
        c.evidence_required = true;
        c.status = "pending";
      }
      // Text and time are set for known and new criteria alike; a known one keeps its other
      // fields, its status among them.
      c.description = edit.description;
      c.updated_at = now;
      criteria.push_back(std::move(c));
    }
    cmd.criteria = std::move(criteria);
  }
  // The single write of this handler, and the only call here that carries the derived key.
  auto updated = s.core->UpdateGoal(r.context, s.Meta(*session, derived), cmd);
  if (!updated) return Fault(s, w, updated.error());
  Respond(s, w, 200,
          Value(canonical::Object{{"operation", Value("update_goal")},
                                  {"result", GoalView(updated->value)}}));
}

void ContinueGoal(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "POST") return NotFound(w);
  std::optional<ContinueInput> in = DecodeBody<ContinueInput>(r);
  if (!in || !s.EchoMatches(in->expected_workspace_id, in->expected_agent_id) ||
      !SafeID(in->goal_id, 1, 160)) {
    return Invalid(w);
  }
  std::optional<std::string> session = SessionHeader(r);
  std::optional<std::string> key = KeyHeader(r);
  if (!session || !key) return Invalid(w);
  // The goal must be the one this session is bound to. A session without a binding answers with
  // the Core's fault, while a binding to another goal is a 422 like any other invalid request.
  auto binding = s.core->GetSessionBinding(r.context, s.Meta(*session));
  if (!binding) return Fault(s, w, binding.error());
  if (binding->root.goal_id != in->goal_id) return Invalid(w);
  errors::Result<agentsession::Session> facade = Facade(s, *session);
  if (!facade) return Fault(s, w, facade.error());
  auto continued =
      facade->Continue(r.context, in->goal_id, Derived(kKeyPrefix, {"continue", *session, *key}));
  if (!continued) return Fault(s, w, continued.error());
  // The briefing goes out as its canonical value, so integers stay exact at any size.
  errors::Result<Value> view = continued->Canonical();
  // The conversion can fail after the Core has already carried out the command; the caller then
  // gets a fault instead of a 200.
  if (!view) return Fault(s, w, view.error());
  Respond(s, w, 200, Value(canonical::Object{{"operation", Value("continue")}, {"result", *view}}));
}

}  // namespace darovidiz::dashboardbridge
