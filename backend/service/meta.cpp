/*
 * Decides whether a request's meta may go on, turning each problem into a validation fault. After
 * the presence checks, the actor and workspace are encoded as canonical values and run through the
 * domain decoders, whose rules then need no second copy here. The last accepted pair is kept per
 * thread, so a repeat skips that decoding.
 */
#include "service/meta.h"

#include <optional>

#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "service/faults.h"

namespace darovidiz::service {

namespace {

errors::Status Refuse(std::string detail) {
  return errors::Fail(core::AsError(ValidationFault(std::move(detail))));
}

// Absent text becomes an explicit null, so the key is still set; present but empty text stays a
// string.
canonical::Value OptionalText(const std::optional<std::string>& text) {
  if (!text) return canonical::Value(canonical::Null{});
  return canonical::Value(*text);
}

// The last workspace and actor of this thread that passed their checks below. The checks read
// those two values alone, and a meta is matched against them member by member, so a match would
// pass them again.
struct CheckedContexts {
  domain::WorkspaceContext workspace;
  domain::ActorContext actor;
};
thread_local std::optional<CheckedContexts> last_checked;

}  // namespace

errors::Status ValidateMeta(const core::CommandMeta& meta, bool command) {
  if (meta.workspace.workspace_id.empty() || meta.actor.actor_id.empty()) {
    return Refuse("workspace and actor identity are required");
  }
  // Must run before the lookup below: the remembered pair holds neither session nor key, so a
  // match says nothing about them.
  if (command && (meta.session_id.empty() || meta.idempotency_key.empty())) {
    return Refuse("session identity and idempotency_key are required");
  }
  if (last_checked && last_checked->actor == meta.actor &&
      last_checked->workspace == meta.workspace) {
    return {};
  }
  errors::Result<canonical::Value> actor = domain::Canonical(meta.actor);
  if (!actor) return Refuse(actor.error().Message());
  if (auto decoded = domain::DecodeActorContext("actor", *actor); !decoded) {
    return Refuse(decoded.error().Message());
  }
  canonical::Object workspace;
  workspace.Set("workspace_id", canonical::Value(meta.workspace.workspace_id));
  workspace.Set("name", OptionalText(meta.workspace.name));
  workspace.Set("timezone", canonical::Value(meta.workspace.timezone));
  workspace.Set("policy_version", OptionalText(meta.workspace.policy_version));
  if (auto decoded = domain::DecodeWorkspaceContext("workspace", canonical::Value(workspace));
      !decoded) {
    return Refuse(decoded.error().Message());
  }
  // Reached only once both decoders have accepted; a refusal leaves the earlier pair in place.
  last_checked = CheckedContexts{meta.workspace, meta.actor};
  return {};
}

// A missing workspace is reported before a missing session.
errors::Status RequireSessionMeta(const core::CommandMeta& meta) {
  if (auto ok = ValidateMeta(meta, false); !ok) return ok;
  if (meta.session_id.empty()) return Refuse("session identity is required");
  return {};
}

}  // namespace darovidiz::service
