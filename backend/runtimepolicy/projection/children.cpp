// The child tasks of a parent: the Core's admitted relations joined with the reservations kept
// here and the message store's relation facts, and the way from a public task id back to its
// child session.
#include <unordered_map>

#include "runtimepolicy/child.h"
#include "runtimepolicy/policy.h"
#include "runtimepolicy/projection/base_public.h"

namespace darovidiz::runtimepolicy::projection {

using errors::Result;
using errors::Status;

namespace {

auto Capability() { return errors::Fail(kErrCapabilityUnavailable); }

constexpr int64_t kMostRelations = 256;

// Several stored statuses may share a public one, so the mapping cannot be reversed. A status not
// named here, such as "reserved", gives nullopt, which the caller turns into
// kErrInvalidChildState. The views point at literals and so stay valid.
std::optional<std::string_view> PublicStatus(std::string_view status) {
  if (status == kChildCoreAdmitted || status == kChildDispatching) return "pending";
  if (status == kChildRunning) return "in_progress";
  if (status == kChildCompleted) return "completed";
  if (status == kChildRejected) return "failed";
  if (status == kChildAmbiguous) return "unknown";
  if (status == kChildTombstoned) return "interrupted";
  return std::nullopt;
}

using FactIndex = std::unordered_map<std::string, childstore::ProjectionFact>;

Result<FactIndex> IndexFacts(std::vector<childstore::ProjectionFact> facts) {
  FactIndex index;
  index.reserve(facts.size());
  for (childstore::ProjectionFact& f : facts) {
    // The id is copied out before the fact is moved, since the moved fact holds the same string.
    // Two facts for one child refuse the whole set; neither is silently preferred.
    std::string id = f.child_id;
    if (!index.emplace(std::move(id), std::move(f)).second) return Capability();
  }
  return index;
}

// The fact agrees with the Core's relation it stands for.
Status CheckFact(const childstore::ProjectionFact& fact,
                 const core::SessionChildRelationReceipt& relation) {
  // The marker is computed afresh from the Core's relation and compared with the stored one, so a
  // reservation counts only if it was written for this very relation.
  Result<std::string> marker = ChildRelationMarker(relation);
  if (!marker || *marker != fact.core_admission_marker ||
      fact.parent_session_id != relation.parent_session_id) {
    return Capability();
  }
  return {};
}

host::ChildMessageProjection MessageOf(const delegation::MessageProjection& m) {
  return host::ChildMessageProjection{m.direction,     m.kind,
                                      m.sequence,      m.delivery_state,
                                      m.body_digest,   m.acknowledgement_digest,
                                      m.created_at_ms, m.acknowledged_at_ms};
}

}  // namespace

Result<std::vector<core::SessionChildRelationReceipt>> BasePublic::Relations(
    const Context& ctx, std::string_view parent) {
  // Asking for one more than the limit makes an overfull parent visible: 256 relations pass, while
  // a 257th leads to an error instead of a list cut short without notice.
  core::RSIChildSessionQuery query{std::string(parent), kMostRelations + 1};
  std::vector<core::SessionChildRelationReceipt> relations =
      DZ_TRY(o_.core->ListRSIChildSessions(ctx, Meta(parent), query));
  if (static_cast<int64_t>(relations.size()) > kMostRelations) return Capability();
  return relations;
}

Status BasePublic::CheckRelation(const core::SessionChildRelationReceipt& r,
                                 std::string_view parent) const {
  // The guard digest is what tells the children of one parent apart in PublicTaskID, so an empty
  // one cannot be accepted.
  if (r.parent_session_id != parent || r.workspace_id != o_.workspace.workspace_id ||
      r.admission_guard_digest.empty() || r.admitted_at.IsZero() ||
      r.admitted_at.UnixMillis() < 0) {
    return Capability();
  }
  return {};
}

Result<host::ChildTasksProjection> BasePublic::ProjectChildTasks(const Context& ctx,
                                                                 std::string_view host_id,
                                                                 std::string_view parent) {
  if (!Supported(host_id) || parent.empty()) return Capability();
  const std::vector<core::SessionChildRelationReceipt> relations = DZ_TRY(Relations(ctx, parent));
  FactIndex facts;
  if (o_.children != nullptr) {
    // Facts are looked up by child session id while the loop below keeps the Core's order.
    facts = DZ_TRY(IndexFacts(DZ_TRY(o_.children->ListProjectionFacts(ctx, parent))));
  }
  host::ChildTasksProjection out;
  out.configured = o_.children != nullptr;
  for (const core::SessionChildRelationReceipt& r : relations) {
    DZ_TRY(CheckRelation(r, parent));
    host::ChildTaskProjection task;
    task.id = PublicTaskID(parent, r.admission_guard_digest);
    // Stands for a child the Core admitted without a reservation here; a matching fact replaces it
    // below.
    task.status = "pending";
    task.admitted_at_ms = r.admitted_at.UnixMillis();
    if (auto found = facts.find(r.child_session_id); found != facts.end()) {
      // The fact is moved out before its entry is erased, as erasing ends the life of what `found`
      // points to. Taking matched facts out leaves only those without a relation for the test
      // after the loop.
      const childstore::ProjectionFact fact = std::move(found->second);
      facts.erase(found);
      DZ_TRY(CheckFact(fact, r));
      // The update time is held against the Core's admission time, not the fact's own: with
      // admission at 1000, an update at 1000 passes and one at 999 is refused.
      if (fact.admitted_at_ms < 0 || fact.updated_at_ms < task.admitted_at_ms) return Capability();
      const std::optional<std::string_view> status = PublicStatus(fact.status);
      if (!status) return errors::Fail(kErrInvalidChildState);
      task.display_name = DZ_TRY(NormalizeDisplayName(fact.display_name));
      if (!Supported(fact.source_host_id)) return Capability();
      task.source_host_id = fact.source_host_id;
      task.status = std::string(*status);
      task.updated_at_ms = fact.updated_at_ms;
    }
    // The message facts are asked for once per relation, whether or not the child has a
    // reservation.
    if (o_.messages != nullptr) {
      const delegation::RelationProjection m =
          DZ_TRY(o_.messages->ProjectRelation(ctx, parent, r.child_session_id));
      task.message_count = m.count;
      if (m.latest) task.latest_message = MessageOf(*m.latest);
    }
    out.tasks.push_back(std::move(task));
  }
  // A reservation admitted here that the Core does not list.
  if (!facts.empty()) return Capability();
  return out;
}

Result<host::ChildThreadBinding> BasePublic::ResolveChildThread(const Context& ctx,
                                                                std::string_view parent,
                                                                std::string_view task_id) {
  if (o_.children == nullptr || parent.empty() || task_id.empty()) return Capability();
  Result<std::vector<core::SessionChildRelationReceipt>> relations = Relations(ctx, parent);
  // Whatever error the Core gave becomes the capability error here, whereas ProjectChildTasks
  // passes it on.
  if (!relations) return Capability();
  const FactIndex facts = DZ_TRY(IndexFacts(DZ_TRY(o_.children->ListProjectionFacts(ctx, parent))));
  std::optional<host::ChildThreadBinding> match;
  for (const core::SessionChildRelationReceipt& r : *relations) {
    DZ_TRY(CheckRelation(r, parent));
    // A task id is a digest and cannot be turned back into a child, so the id of each relation is
    // computed and compared.
    if (PublicTaskID(parent, r.admission_guard_digest) != task_id) continue;
    const auto found = facts.find(r.child_session_id);
    // The loop goes on after a match so that a second relation with the same id is noticed and
    // refused. A relation without a reservation is refused too.
    if (found == facts.end() || match) return Capability();
    DZ_TRY(CheckFact(found->second, r));
    std::string name = DZ_TRY(NormalizeDisplayName(found->second.display_name));
    if (!Supported(found->second.source_host_id)) return Capability();
    match = host::ChildThreadBinding{std::string(parent), r.child_session_id, std::string(task_id),
                                     std::move(name), found->second.source_host_id};
  }
  if (!match) return Capability();
  return std::move(*match);
}

Result<bool> BasePublic::VerifyChildParentDelivery(const Context& ctx, std::string_view parent,
                                                   std::string_view task_id,
                                                   std::string_view idempotency_key) {
  if (o_.messages == nullptr) return false;
  // The message store knows children by session id, so the public id is resolved first. A task
  // that does not resolve is an error, not a false.
  const host::ChildThreadBinding binding = DZ_TRY(ResolveChildThread(ctx, parent, task_id));
  return o_.messages->ProvesDeliveredChildToParent(ctx, binding.child_session_id, parent,
                                                   idempotency_key);
}

}  // namespace darovidiz::runtimepolicy::projection
