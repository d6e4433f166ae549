// Memory activity: the live turn in the daemon shows when a memory tool call started and how it
// ended. The origin of a call (the runtime's thread, turn and call ids) comes from the _meta of
// the raw tools/call line; an envelope is opened around a memory tool call when the server has a
// memory observer, fed with what the Core answered and closed with one outcome. Observation never
// changes a tool's result, and each of its failures is silent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.h"
#include "core/meta.h"
#include "internal/domain/memory.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;
using CallContext = platform::sync::Context;

// The request behind a memory tool call; the zero origin (three empty texts) stands for none.
struct MemoryOrigin {
  std::string thread_id;
  std::string turn_id;
  std::string call_id;

  // Each text 1 to 256 bytes of valid UTF-8, without surrounding white space and without control
  // characters (U+0000 to U+001F, U+007F to U+009F).
  bool Valid() const;
  friend bool operator==(const MemoryOrigin&, const MemoryOrigin&) = default;
};

// The origin of a raw request line: params._meta.threadId, the turn_id of
// params._meta["x-codex-turn-metadata"] and params._meta.callId of a tools/call line that the
// canonical reader accepts; the zero origin when any step fails or the origin is not valid.
MemoryOrigin MemoryOriginFromRequest(std::string_view line);

// Where memory activities are reported (in the mcp process, the browser bridge client).
class MemoryObserver {
 public:
  virtual ~MemoryObserver() = default;
  // Starts an activity for the tool call; the token names it afterwards.
  virtual errors::Result<std::string> BeginMemory(const CallContext& ctx, std::string_view tool,
                                                  const MemoryOrigin& origin) = 0;
  // Ends it with its outcome.
  virtual errors::Status CompleteMemory(const CallContext& ctx, std::string_view token,
                                        const publicactivity::Memory& memory) = 0;
};

// The detail of a refused memory write: "Request validation failed." and then, for each field
// error of err in order whose path (MemoryValidationPath) is one of the known memory write
// paths and not yet named, "<path>: <message>", at most eight of them, joined by single spaces.
std::string MemoryWriteValidationDetail(const errors::Error& err);
// A field path with the index of a procedure step dropped (write.payload.steps.3.guard:
// write.payload.steps.guard) and a participant's index dropped (write.payload.participants.0);
// any other path unchanged.
std::string MemoryValidationPath(std::string_view path);

// The call's context with the request's origin attached; the origin a context carries, or null.
CallContext WithMemoryOrigin(const CallContext& ctx, MemoryOrigin origin);
const MemoryOrigin* MemoryOriginOf(const CallContext& ctx);

// The call's context with the Core service that its handlers use (the recording wrapper of an
// observed memory call); the service a context carries, or null for the server's own.
CallContext WithCallService(const CallContext& ctx, core::Service* service);
core::Service* CallServiceOf(const CallContext& ctx);

// The envelope of one observed memory tool call.
class MemoryEnvelope {
 public:
  // The envelope of a call of tool, or none: only for the memory tools (vantorel_remember,
  // vantorel_query_memory, vantorel_write_memory, vantorel_get_session_binding), with an
  // observer, outside catalog and child servers, and for a valid origin in ctx. The binding tool's
  // begin is held back (BeginParentContext); every other tool's begins here, and a failed begin
  // or an empty token gives none.
  static std::unique_ptr<MemoryEnvelope> Begin(const CallContext& ctx,
                                               std::shared_ptr<MemoryObserver> observer,
                                               std::string_view tool);

  // The held-back begin of the binding tool; a second call does nothing.
  void BeginParentContext(const CallContext& ctx);
  // A successful read of n memories ("accepted", or "empty" for 0; above 500 nothing more).
  void ReadCount(int64_t n);
  // What a memory query through the Core answered: on success, the active records are counted
  // as read (only for a read envelope).
  void RecordQuery(const errors::Result<std::vector<domain::MemoryRecord>>& records);
  // What a memory write through the Core answered: on success "replayed", or the active stored
  // records as accepted ("not_accepted" for none; above 100 nothing more).
  void RecordWrite(const errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>>& written);
  // Ends the activity with the tool result's fate (failed: "failed", or "unknown" once the Core
  // did its part); nothing without a begun activity.
  void Complete(const CallContext& ctx, bool result_is_error);

  // The envelope is attached to the call's context under its own key.
  CallContext Attach(const CallContext& ctx);
  static MemoryEnvelope* Of(const CallContext& ctx);

  const publicactivity::Memory& outcome() const { return outcome_; }

 private:
  MemoryEnvelope() = default;
  std::shared_ptr<MemoryObserver> observer_;
  std::string token_;
  publicactivity::Memory outcome_;
  bool core_succeeded_ = false;
  std::optional<MemoryOrigin> binding_origin_;
};

// The completion of an observed call held back until its answer is known to fit the line it is
// written on: a call whose context carries a slot leaves its envelope there instead of completing
// it, and the writer completes it with the answer as written (a result too large for its line is
// an error result, whatever the tool answered). An envelope still held when the slot goes is
// completed as an error.
//
// A call may also leave steps for the call's end (AtEnd): they run once, when the slot goes (after
// the answer's write, outside the writer's lock), told whether the answer was written, so that a
// call whose client gave it up can take back what it had taken for it.
class HeldCompletion {
 public:
  HeldCompletion() = default;
  HeldCompletion(const HeldCompletion&) = delete;
  HeldCompletion& operator=(const HeldCompletion&) = delete;
  ~HeldCompletion();

  void Hold(std::unique_ptr<MemoryEnvelope> envelope, const CallContext& ctx);
  // The answer is about to be written: completes the held envelope, if any, once.
  void Complete(bool result_is_error);
  // A step for the call's end, told whether Complete came first (the answer was written).
  void AtEnd(std::function<void(bool answered)> step);

 private:
  void CompleteEnvelope(bool result_is_error);
  std::unique_ptr<MemoryEnvelope> envelope_;
  std::optional<CallContext> ctx_;
  bool answered_ = false;
  std::vector<std::function<void(bool)>> at_end_;
};

// The call's context with a slot for its held completion; the slot a context carries, or null.
CallContext WithHeldCompletion(const CallContext& ctx, HeldCompletion* slot);
HeldCompletion* HeldCompletionOf(const CallContext& ctx);

// The Core service as the handlers of one observed memory tool call reach it: every operation
// is the wrapped service's, with the same arguments and results; memory queries and writes are
// also recorded in the call's envelope. It lives for the one call and borrows both.
class MemoryResultService final : public core::Service {
 public:
  MemoryResultService(core::Service& inner, MemoryEnvelope& envelope)
      : inner_(inner), envelope_(envelope) {}

  errors::Result<core::Outcome<core::SessionChildAdmissionReceipt>> AdmitChild(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::AdmitChildCommand& cmd) override {
    return inner_.AdmitChild(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::SessionReceipt>> BindSessionRoot(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::BindSessionRootCommand& cmd) override {
    return inner_.BindSessionRoot(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::DriftCheckReceipt>> CheckDrift(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::CheckDriftCommand& cmd) override {
    return inner_.CheckDrift(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::CheckpointReceipt>> Checkpoint(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::CheckpointCommand& cmd) override {
    return inner_.Checkpoint(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<domain::Goal>> CreateGoal(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateGoalCommand& cmd) override {
    return inner_.CreateGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::SessionReceipt>> CreateSession(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::CreateSessionCommand& cmd) override {
    return inner_.CreateSession(ctx, meta, cmd);
  }
  errors::Result<domain::Goal> GetGoal(const CallContext& ctx, const core::CommandMeta& meta,
                                       const core::GoalQuery& query) override {
    return inner_.GetGoal(ctx, meta, query);
  }
  errors::Result<core::RSIChildTaskContext> GetRSIChildTaskContext(
      const CallContext& ctx, const core::CommandMeta& meta) override {
    return inner_.GetRSIChildTaskContext(ctx, meta);
  }
  errors::Result<core::RSIPolicyReceipt> GetRSIPolicy(const CallContext& ctx,
                                                      const core::CommandMeta& meta) override {
    return inner_.GetRSIPolicy(ctx, meta);
  }
  errors::Result<core::RSIPolicyAuthorityProjection> GetRSIPolicyAuthority(
      const CallContext& ctx, const core::CommandMeta& meta) override {
    return inner_.GetRSIPolicyAuthority(ctx, meta);
  }
  errors::Result<core::SessionReceipt> GetSession(const CallContext& ctx,
                                                  const core::CommandMeta& meta,
                                                  std::string_view session_id) override {
    return inner_.GetSession(ctx, meta, session_id);
  }
  errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const CallContext& ctx, const core::CommandMeta& meta) override {
    return inner_.GetSessionAuthority(ctx, meta);
  }
  errors::Result<core::SessionBindingReceipt> GetSessionBinding(
      const CallContext& ctx, const core::CommandMeta& meta) override {
    return inner_.GetSessionBinding(ctx, meta);
  }
  errors::Result<std::vector<domain::EventRecord>> History(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::HistoryQuery& query) override {
    return inner_.History(ctx, meta, query);
  }
  errors::Result<std::vector<domain::Conflict>> ListConflicts(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::ConflictQuery& query) override {
    return inner_.ListConflicts(ctx, meta, query);
  }
  errors::Result<std::vector<domain::Goal>> ListGoals(const CallContext& ctx,
                                                      const core::CommandMeta& meta,
                                                      const core::GoalListQuery& query) override {
    return inner_.ListGoals(ctx, meta, query);
  }
  errors::Result<std::vector<core::SessionChildRelationReceipt>> ListRSIChildSessions(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::RSIChildSessionQuery& query) override {
    return inner_.ListRSIChildSessions(ctx, meta, query);
  }
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::MemoryQuery& query) override;
  errors::Result<std::optional<core::CheckpointReceipt>> RecoverCompletionCheckpoint(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::RecoverCompletionCheckpointQuery& query) override {
    return inner_.RecoverCompletionCheckpoint(ctx, meta, query);
  }
  errors::Result<std::optional<core::ResumeBundle>> RecoverResume(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::RecoverResumeQuery& query) override {
    return inner_.RecoverResume(ctx, meta, query);
  }
  errors::Result<core::Outcome<domain::Conflict>> ResolveConflict(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::ResolveConflictCommand& cmd) override {
    return inner_.ResolveConflict(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::DriftResolutionReceipt>> ResolveDrift(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::ResolveDriftCommand& cmd) override {
    return inner_.ResolveDrift(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::ResumeBundle>> ResumeGoal(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::ResumeGoalCommand& cmd) override {
    return inner_.ResumeGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<core::SessionReceipt>> ReviseRSIPolicy(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::ReviseRSIPolicyCommand& cmd) override {
    return inner_.ReviseRSIPolicy(ctx, meta, cmd);
  }
  errors::Result<std::vector<core::TimelineItem>> Timeline(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::HistoryQuery& query) override {
    return inner_.Timeline(ctx, meta, query);
  }
  errors::Result<core::Outcome<domain::Goal>> TransitionGoal(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::TransitionGoalCommand& cmd) override {
    return inner_.TransitionGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<domain::Goal>> UpdateGoal(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::UpdateGoalCommand& cmd) override {
    return inner_.UpdateGoal(ctx, meta, cmd);
  }
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const CallContext& ctx, const core::CommandMeta& meta,
      const core::WriteMemoryCommand& cmd) override;

 private:
  core::Service& inner_;
  MemoryEnvelope& envelope_;
};

}  // namespace darovidiz::mcpserver
