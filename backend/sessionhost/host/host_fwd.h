// The host's records and ports as other headers name them before their definitions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "acp/connection/failure_stage.h"
#include "acp/route/mcp.h"
#include "acp/route/readonly_context.h"
#include "core/contract.h"
#include "internal/canonical/value.h"
#include "internal/domain/context.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/server.h"
#include "platform/sync/channel.h"
#include "platform/sync/context.h"
#include "platform/sync/waitgroup.h"
#include "runtimepolicy/controller/host_ports.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/interactions/questions.h"
#include "sessionhost/host/models/project_skills.h"
#include "sessionhost/host/public_projections.h"
#include "sessionhost/host/turns/journal.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost::host {

struct MCPDescriptorRequest;
class ThirdPartyMCPResolver;
class ThirdPartyMCPTransportResolver;
class ComputerRouteResolver;
struct PreparedTurn;
struct ContextCaptureAdmission;
struct TurnStatus;
struct AcceptedTurn;
struct EditReview;
struct SubmitResult;
struct LegacyTurnRequest;
struct LegacyTurnResponse;
struct LegacyAdoptionResponse;
struct LegacyTurnStatusResponse;
struct LegacySessionDetailResponse;
struct LegacySessionPageResponse;
struct LegacySkillsResponse;
struct NativeSessionPage;
struct NativeSessionImportRequest;
struct NativeSessionImportResponse;
struct NativeSessionImportOutcome;
struct NativeSelection;
struct NativeImportRecord;
struct NativeSelectionRegistry;
struct NativeSubagentTasks;
struct ChildThreadResponse;

class EditVerification;
struct ContextCaptureStatus;
struct Lease;
struct ChildDispatchRequest;
struct TrustedMessageRequest;
struct TrustedDispatchOutcome;
class ChildOutcomeSink;
class MultiAgentService;
struct ChildInteractionScope;
struct FrontGoalScopeProjection;
class ContinuityControls;
class HarnessSwitches;
class WorkspaceMapCapture;
class SessionContexts;
class ChildThreads;

// The collaborators that each own one concern of the host.
class LegacyApi;
class MemoryActivities;
class ModelRefreshes;
class NativeImports;
class NativeSubagents;
class PublicReads;
class TurnInteractions;
class MultiAgentWork;
class TrustedWork;
class RuntimeListings;
class StartupRecovery;
class HistoryReads;
class TurnResets;

}  // namespace darovidiz::sessionhost::host
