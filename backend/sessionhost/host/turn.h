// The records of a prompt turn between preparation and execution: the prepared turn, the
// accepted-turn receipt, the status a submission answers with, and the small interfaces the
// pipeline asks of its optional collaborators (private MCP descriptors, external MCP servers,
// the Codex Computer Use route).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "core/session.h"
#include "runtimepolicy/controller/host_ports.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/framework.h"
#include "sessionhost/host/turn_request.h"
#include "sessionhost/runtime_records.h"
#include "sessionjournal/records.h"
#include "vantorellink/offer.h"

namespace darovidiz::sessionhost::host {

struct Lease;

struct MCPDescriptorRequest {
  std::string host_id;
  std::string session_id;
  int64_t expected_generation = 0;
  runtimepolicy::controller::Lease lease;
  core::SessionReceipt core_session;
  bool child = false;
  bool vantorel_link = false;
  std::optional<ForcedInterruption> forced_interruption;
};

// The user's external MCP servers of a session.
class ThirdPartyMCPResolver {
 public:
  virtual ~ThirdPartyMCPResolver() = default;
  virtual Result<std::vector<acp::MCPServerStdio>> Servers(const sync::Context& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view host_id,
                                                           std::string_view session_id) = 0;
};

// The Codex Computer Use route policy; only its provider is read here.
struct ComputerRoutePolicy {
  std::string provider;  // "vantorel" or "harness_native"
  int64_t revision = 0;
  std::string source_sha256;
};
class ComputerRouteResolver {
 public:
  virtual ~ComputerRouteResolver() = default;
  virtual Result<std::optional<ComputerRoutePolicy>> Resolve(const sync::Context& ctx,
                                                             std::string_view host_id) = 0;
};

// What the provider proved about a turn, as the client and the journal see it.
struct AcceptedTurn {
  std::string id;
  std::string session_id;
  int64_t segment_ordinal = 0;
  int64_t generation = 0;
  std::string status;
  std::vector<std::string> assistant;
  std::string input_fingerprint;
  int64_t created_at_ms = 0;
  bool claude_ultracode = false;
  std::string failure_classification;
  ContinuityReceipt continuity;

  static const domain::Fields<AcceptedTurn>& Table();
};

struct PreparedTurn {
  std::optional<ComputerRoutePolicy> computer_route;
  std::vector<Attachment> attachments;
  int64_t execution_started_at_ms = 0;
  std::optional<int64_t> execution_elapsed_ms;
  Session session;
  Segment segment;
  std::optional<Transition> transition;
  TurnRequest request;
  ContinuityReceipt continuity;
  std::string prompt;
  std::string application_prompt;
  acp::PromptContext prompt_context;
  std::string fingerprint;
  sessionjournal::Identity identity;
  TurnAdmission admission;
  std::string model, effort, mode;
  std::optional<PromptHandoff> handoff;
  std::optional<runtimepolicy::controller::BudgetPreparedTurn> budget;
  std::vector<acp::MCPServerStdio> mcp_servers;
  SessionMCPRole verified_mcp_role = SessionMCPRole::kNone;
  acp::FrameworkInstructionOffer framework;
  vantorellink::Offer vantorel_link;
  int64_t created_at_ms = 0;
};

// The answer of a submission.
struct TurnStatus {
  std::string status;  // "pending", "completed", "ambiguous", "failed", "cancelled", ...
  std::optional<AcceptedTurn> turn;
  Session session;
  std::optional<Transition> transition;
  std::optional<sessionjournal::Progress> progress;
  std::string lease_id;
  int64_t lease_generation = 0;
  // The journal's terminal receipt of the turn (an accepted-turn JSON); empty while none.
  std::string receipt;
};

// A status with the error it answers with: held outcomes carry both, refusals only the error.
struct SubmitResult {
  TurnStatus status;
  std::optional<errors::Error> error;
};

// What the claim puts into the context of the rest of a preparation, so that in-process services
// it calls can tell a running preparation.
struct TrustedTurnPreparation {
  std::string preparation_id, owner_id, session_id, host_id, idempotency_key, lease_id;
  int64_t generation = 0, ordinal = 0, lease_generation = 0;
};
inline constexpr char kTrustedTurnPreparationKey{};
// The trusted preparation of the context, or nullptr.
const TrustedTurnPreparation* TrustedPreparationOf(const sync::Context& ctx);

// "completed", "ambiguous", "failed" and "cancelled".
bool TerminalStatus(std::string_view status);

// opaque("rs_", session id, ordinal, "1"): the journal's session handle of a segment.
std::string RuntimeSegmentJournalKey(std::string_view session_id, int64_t ordinal);

// The request fingerprint: the SHA-256 of the canonical object of the request's significant
// fields; kErrInvalidRequest for an invalid part.
Result<std::string> RequestFingerprint(const TurnRequest& request);

// The request rules of the host (shape, ids, bounds); kErrInvalidRequest.
Status ValidateTurnRequest(std::string_view host_id, const TurnRequest& request);

// A policy intent must be one JSON object of valid UTF-8 without duplicate keys, and must not
// ask for a retired RSI mode ("rsi_retired", 410).
Status ValidateBasePolicyIntent(std::string_view raw);

}  // namespace darovidiz::sessionhost::host
