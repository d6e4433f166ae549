/*
 * Holds the constant table of operations and answers questions about it by name. FindOperation
 * scans the table, and ResponseModelName builds on it to give the name a command's receipt is kept
 * under. The table is never written, so its rows can be handed out by pointer or span for the life
 * of the program. OperationUnavailableFault does not consult the table and works for any name.
 */
#include "core/operations.h"

#include <array>
#include <string>

#include "core/contract.h"
#include "platform/errors/errors.h"

namespace darovidiz::core {
namespace {

constexpr OperationKind kCommand = OperationKind::kCommand;
constexpr OperationKind kRead = OperationKind::kRead;

// A row gives a status only where success is not 200; otherwise the default in Operation applies.
// Methods may repeat: kOpFreezeFrontGoalAdmission and kOpFreezeFrontGoalStart are both served by
// FreezeFrontGoalAdmission but keep their receipts under different models. Where the model is the
// operation's own constant, receipts are kept under the operation name. Changing a command's model
// therefore changes the name its receipts are stored under. A new command also needs a row in the
// operations test, which compares the counts.
constexpr std::array kOperations = {
    // Commands.
    Operation{kOpAdmitRSIChildSession, "AdmitChild", kCommand, "SessionChildAdmissionReceipt"},
    Operation{kOpAdmitExplicitChild, "AdmitExplicitChild", kCommand, kOpAdmitExplicitChild,
              kStatusCreated},
    Operation{kOpAdoptSideContextSession, "AdoptSideContextSession", kCommand,
              kOpAdoptSideContextSession},
    Operation{kOpBindBasePolicyRoot, "BindBasePolicyRoot", kCommand, "SessionReceipt"},
    Operation{kOpBindSessionRoot, "BindSessionRoot", kCommand, "SessionReceipt"},
    Operation{kOpCaptureSessionWorkingContext, "CaptureSessionWorkingContext", kCommand,
              kOpCaptureSessionWorkingContext},
    Operation{kOpCheckDrift, "CheckDrift", kCommand, "DriftCheckResponse"},
    Operation{kOpCheckpoint, "Checkpoint", kCommand, "CheckpointReceipt", kStatusCreated},
    Operation{kOpCreateGoal, "CreateGoal", kCommand, "Goal", kStatusCreated},
    Operation{kOpCreateSession, "CreateSession", kCommand, "SessionReceipt", kStatusCreated},
    Operation{kOpCreateSideContextSession, "CreateSideContextSession", kCommand,
              kOpCreateSideContextSession, kStatusCreated},
    Operation{kOpFreezeFrontGoalAdmission, "FreezeFrontGoalAdmission", kCommand,
              kOpFreezeFrontGoalAdmission},
    Operation{kOpFreezeFrontGoalStart, "FreezeFrontGoalAdmission", kCommand,
              kOpFreezeFrontGoalStart},
    Operation{kOpResolveConflict, "ResolveConflict", kCommand, "Conflict"},
    Operation{kOpResolveDrift, "ResolveDrift", kCommand, "DriftResolutionReceipt"},
    Operation{kOpResumeGoal, "ResumeGoal", kCommand, "ResumeBundle"},
    Operation{kOpReviseRSIPolicy, "ReviseRSIPolicy", kCommand, "SessionReceipt"},
    Operation{kOpSetSessionContextCapturePolicy, "SetSessionContextCapturePolicy", kCommand,
              kOpSetSessionContextCapturePolicy},
    Operation{kOpTransitionGoal, "TransitionGoal", kCommand, "Goal"},
    Operation{kOpUpdateGoal, "UpdateGoal", kCommand, "Goal"},
    Operation{kOpWriteMemories, "WriteMemory", kCommand, "_MemoryBatch", kStatusCreated},
    // Reads.
    Operation{kOpGetGoal, "GetGoal", kRead, "Goal"},
    Operation{kOpGetGoalActiveTime, "GetGoalActiveTime", kRead, "GoalActiveTime"},
    Operation{kOpGetOwnSessionContext, "GetOwnSessionContext", kRead, "SessionContextProjection"},
    Operation{kOpGetRSIChildTaskContext, "GetRSIChildTaskContext", kRead, "RSIChildTaskContext"},
    Operation{kOpGetRSIPolicy, "GetRSIPolicy", kRead, "RSIPolicyReceipt"},
    Operation{kOpGetRSIPolicyAuthority, "GetRSIPolicyAuthority", kRead,
              "RSIPolicyAuthorityProjection"},
    Operation{kOpGetSession, "GetSession", kRead, "SessionReceipt"},
    Operation{kOpGetSessionAuthority, "GetSessionAuthority", kRead, "SessionAuthorityPolicy"},
    Operation{kOpGetSessionBinding, "GetSessionBinding", kRead, "SessionBindingReceipt"},
    Operation{kOpGetSessionContext, "GetSessionContext", kRead, "SessionContextProjection"},
    Operation{kOpHistory, "History", kRead, "EventRecord"},
    Operation{kOpListConflicts, "ListConflicts", kRead, "Conflict"},
    Operation{kOpListGoals, "ListGoals", kRead, "Goal"},
    Operation{kOpListRSIChildSessions, "ListRSIChildSessions", kRead,
              "SessionChildRelationReceipt"},
    Operation{kOpQueryMemories, "QueryMemories", kRead, "MemoryRecord"},
    Operation{kOpRecoverCompletionCheckpoint, "RecoverCompletionCheckpoint", kRead,
              "CheckpointReceipt"},
    Operation{kOpRecoverResume, "RecoverResume", kRead, "ResumeBundle"},
    Operation{kOpSearchSessionSharedContext, "SearchSessionSharedContext", kRead,
              "SessionContextProjection"},
    Operation{kOpTimeline, "Timeline", kRead, "TimelineItem"},
};

}  // namespace

// The span views the table itself, so the addresses of its elements are those FindOperation
// returns.
std::span<const Operation> Operations() { return kOperations; }

// The match is exact and case-sensitive, and the first row that fits wins, which is why names must
// be unique. The pointer refers to the table row, not to a copy, so callers must not free it.
const Operation* FindOperation(std::string_view name) {
  for (const Operation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// For a command the result views the table. For a read or an unknown name it is the argument
// itself, valid only as long as the caller's characters are. So kOpCreateGoal gives "Goal", while
// kOpGetGoal, whose row also says "Goal", gives its own name back.
std::string_view ResponseModelName(std::string_view name) {
  const Operation* op = FindOperation(name);
  return op != nullptr && op->kind == OperationKind::kCommand ? op->response_model : name;
}

Fault OperationUnavailableFault(std::string_view name) {
  // The status is passed in beside the code, so this fault does not depend on a lookup from code
  // to status.
  Fault fault(std::string(kCodeOperationUnavailable), kOperationUnavailableStatus,
              "operation " + platform::errors::Quote(name) + " is not available");
  // The bare name goes into the metadata, so a client can compare it without parsing the quoted
  // one out of the detail.
  fault.metadata.Set("operation", canonical::Value(name));
  return fault;
}

}  // namespace darovidiz::core
