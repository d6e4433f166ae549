/*
 * Builds the JSON objects of the session record, the session binding and the timeline item. Each
 * projection first converts the parts that can fail, timestamps and nested domain records, and
 * returns the first error before any object is assembled. Absent optional fields keep their key
 * with a null value, so the set of keys does not vary between answers.
 */
#include "httpapi/project.h"

#include <utility>

namespace darovidiz::httpapi {

namespace {

// A present but empty string is sent as "", not as null.
Value OptionalText(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(canonical::Null{});
}

}  // namespace

// A time that is set but has sub-microsecond digits is an error, never null.
Result<Value> NullTime(const std::optional<platform::time::Instant>& t) {
  if (!t) return Value(canonical::Null{});
  return Value(DZ_TRY(canonical::Timestamp(*t)));
}

Result<Value> ProjectSession(const core::SessionRecord& s) {
  std::string started_at = DZ_TRY(canonical::Timestamp(s.started_at));
  Value ended_at = DZ_TRY(NullTime(s.ended_at));
  return Value(canonical::Object{
      {"session_id", Value(s.session_id)},
      {"workspace_id", Value(s.workspace_id)},
      {"root_goal_id", OptionalText(s.root_goal_id)},
      {"parent_session_id", OptionalText(s.parent_session_id)},
      {"actor_id", OptionalText(s.actor_id)},
      {"status", Value(s.status)},
      {"version", Value(s.version)},
      {"rsi_policy_revision", Value(s.rsi_policy_revision)},
      {"context", Value(s.context)},
      {"started_at", Value(std::move(started_at))},
      {"ended_at", std::move(ended_at)},
  });
}

Result<Value> ProjectBinding(const core::SessionBindingReceipt& b) {
  Value session = DZ_TRY(domain::Canonical(b.session));
  Value actor = DZ_TRY(domain::Canonical(b.actor));
  Value root = DZ_TRY(domain::Canonical(b.root));
  std::string started_at = DZ_TRY(canonical::Timestamp(b.started_at));
  // Spelled out by hand, unlike session, actor and root, so a new workspace field is not sent
  // until it gets a key here.
  Value workspace(canonical::Object{
      {"workspace_id", Value(b.workspace.workspace_id)},
      {"name", OptionalText(b.workspace.name)},
      {"timezone", Value(b.workspace.timezone)},
      {"policy_version", OptionalText(b.workspace.policy_version)},
  });
  return Value(canonical::Object{
      {"schema_version", Value(b.schema_version)},
      {"session", std::move(session)},
      {"workspace", std::move(workspace)},
      {"actor", std::move(actor)},
      {"root", std::move(root)},
      {"started_at", Value(std::move(started_at))},
  });
}

Result<Value> ProjectTimeline(const core::TimelineItem& item) {
  std::string occurred_at = DZ_TRY(canonical::Timestamp(item.occurred_at));
  // A stream version that is present is sent even when it is 0; only an absent one becomes null.
  return Value(canonical::Object{
      {"source_kind", Value(item.source_kind)},
      {"resource_id", Value(item.resource_id)},
      {"occurred_at", Value(std::move(occurred_at))},
      {"stream_version",
       item.stream_version ? Value(*item.stream_version) : Value(canonical::Null{})},
      {"payload", Value(item.payload)},
  });
}

}  // namespace darovidiz::httpapi
