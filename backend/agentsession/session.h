// The agent session: goal-level operations an agent uses on top of the Core service. Start a
// goal, continue it, pause it, attempt a plain finish (always refused), complete it through the
// completion checkpoint handshake, remember a working note, and check a planned action against
// the goal.
//
// It owns no storage. Every change is one Core command under an idempotency key derived from the
// bound identity and the operation's inputs (keys.h), so a repeated call is replayed by the Core
// instead of acting twice. Core errors come back unchanged. A Session is read-only after New and
// may serve concurrent calls; callers build one per request from their bound identity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agentsession/keys.h"
#include "agentsession/results.h"
#include "core/contract.h"
#include "core/meta.h"
#include "internal/domain/drift.h"
#include "internal/domain/goal.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::agentsession {

inline constexpr std::string_view kValidationDetail = "Request validation failed.";
inline constexpr std::string_view kTerminalContinue = "terminal goal cannot be continued";
inline constexpr std::string_view kTerminalPause = "terminal goal cannot be paused";
inline constexpr std::string_view kFinishRefused =
    "A durable completion requires a verified completion checkpoint; use vantorel_complete.";
inline constexpr std::string_view kWorkingOnly =
    "Only working memory is currently representable by the agent facade.";
inline constexpr std::string_view kContinueReplayScope = "mcp_continue_v1";
inline constexpr std::string_view kContinueReason = "Agent session continued";
// Deepest chain of parent goals walked to find a root.
inline constexpr int kMaxGoalDepth = 256;

struct CompleteRequest {
  std::string goal_id;
  std::string attempt_id;                                // 1 to 128 bytes
  std::string progress_summary;                          // not empty
  std::vector<domain::CriterionEvidenceDraft> evidence;  // not empty
  std::optional<std::string> reason;
};

class Session {
 public:
  // Refuses a missing service or an empty workspace, actor or session id ("agentsession:
  // complete bound Core identity is required"). The service is not owned. The clock (null: the
  // system clock) stamps remembered notes; it must outlive the session.
  static errors::Result<Session> New(core::Service* service, domain::WorkspaceContext workspace,
                                     domain::ActorContext actor, std::string session_id,
                                     const platform::time::Clock* clock = nullptr);

  const Binding& binding() const { return binding_; }

  // Creates an active goal with one required, evidence-needing criterion per description. An
  // empty key derives one from the title and description.
  errors::Result<domain::Goal> StartGoal(const core::CallContext& ctx, std::string_view title,
                                         std::string_view description,
                                         const std::vector<std::string>& criteria,
                                         const std::vector<domain::GoalConstraint>& constraints,
                                         const std::vector<std::string>& tags,
                                         std::string_view key) const;

  // Resumes the goal (recovering an earlier resume under a supplied key) and activates it when
  // it was draft or paused.
  errors::Result<Continuation> Continue(const core::CallContext& ctx, std::string_view goal_id,
                                        std::string_view key) const;

  // Pauses the goal; a paused goal is returned as read, with nothing written.
  errors::Result<domain::Goal> Pause(const core::CallContext& ctx, std::string_view goal_id,
                                     const std::optional<std::string>& reason) const;

  // Always an error: the goal's read error, else completion_handshake_required.
  errors::Status Finish(const core::CallContext& ctx, std::string_view goal_id) const;

  // Records (or recovers) the completion checkpoint of the attempt and completes the goal on it.
  errors::Result<Completion> Complete(const core::CallContext& ctx,
                                      const CompleteRequest& request) const;

  // Writes a working note into the goal's root stream. Kind and visibility default to "working"
  // and "agent_private". A repeat of the same note on the same goal gives the note stored first.
  errors::Result<Remembered> Remember(const core::CallContext& ctx, std::string_view goal_id,
                                      std::string_view text, std::string_view kind,
                                      std::string_view visibility) const;

  // Checks the intent against the goal; without one, reports that no check ran.
  errors::Result<Track> AmIOnTrack(const core::CallContext& ctx, std::string_view goal_id,
                                   const std::optional<domain::ActionIntent>& intent) const;

 private:
  Session(core::Service* service, Binding binding, const platform::time::Clock* clock)
      : service_(service), binding_(std::move(binding)), clock_(clock) {}

  core::CommandMeta Meta(std::string key) const;
  errors::Result<domain::Goal> ReadGoal(const core::CallContext& ctx,
                                        std::string_view goal_id) const;
  errors::Result<domain::Goal> RootGoal(const core::CallContext& ctx, domain::Goal goal) const;
  errors::Result<std::optional<domain::MemoryRecord>> StoredNote(
      const core::CallContext& ctx, const domain::Goal& root,
      const domain::MemoryWrite& write) const;

  core::Service* service_;
  Binding binding_;
  const platform::time::Clock* clock_;
};

}  // namespace darovidiz::agentsession
