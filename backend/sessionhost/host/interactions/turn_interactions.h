// The interactions of a host's running turns: the lease an interaction request acts under, whether
// a turn may list and answer its questions, the provider's pending interactions and answers, the
// headless prompt command's own, and the bindings of the computer-use and question grants.
#pragma once

#include "acp/connection/interactions.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

class TurnInteractions {
 public:
  explicit TurnInteractions(Host& host) : host_(host) {}
  TurnInteractions(const TurnInteractions&) = delete;
  TurnInteractions& operator=(const TurnInteractions&) = delete;

  // The pending questions (permission requests and forms) of a running turn, for its owner.
  // The lease a request may act under for the turn of turn_key: the retained lease named
  // exactly by lease_id and generation_text (a positive base-10 integer, else
  // "runtime_lease_required" before any other check), unchanged while unexpired; an expired
  // one only while a runtime operation runs on the host and the live turn of turn_key, with
  // its private MCP server and the given idempotency key on this host, workspace and agent,
  // holds it, and then renewed in place ("runtime_lease_expired" otherwise).
  Result<Lease> InteractionAuthority(std::optional<std::string_view> generation_text,
                                     std::string_view lease_id, std::string_view host_id,
                                     std::string_view turn_key, std::string_view idempotency_key);
  // Whether the turn of the key may list and answer questions: its journal entry, found across
  // the session's segments (kErrNotFound without one, kErrConflict for two or one on another
  // host), neither completed nor ambiguous and its cancel not requested. The Core session must
  // exist.
  Result<bool> InteractionTurnActive(const sync::Context& ctx, std::string_view host_id,
                                     std::string_view session_id, std::string_view idempotency_key);
  // The same for a version-1 turn, whose session id is its own journal handle.
  Result<bool> LegacyInteractionTurnActive(const sync::Context& ctx, std::string_view host_id,
                                           std::string_view session_id, std::string_view turn_id);
  // The provider's pending interactions of the turn; empty for an inactive turn or a provider
  // without them.
  std::vector<acp::Interaction> PendingInteractions(std::string_view turn_key, bool active);
  // What a session waits on, for a page that does not hold the runtime: whether a turn of the
  // session runs live on host_id, and how many permissions and questions ask the user (the
  // agent's own questions and the daemon's ask-user tool's); and whether the lease named by
  // lease_id and generation_text is the runtime's current one ("current"), another holds it
  // ("other") or none ("none"). It renews no lease and says nothing of what is asked.
  struct Waiting {
    bool running = false;
    int64_t permissions = 0;
    int64_t questions = 0;
    std::string lease;
    // The running turn's idempotency key, named only to the current lease's holder (who may
    // follow and answer it); empty otherwise.
    std::string turn_key;
    // While the session's running turn asks nothing itself: the other sessions whose turns on
    // host_id ask a permission now, in byte order. A runtime that asks one permission at a time
    // (Qwen Code chains them per client) holds this session's next permission back until those
    // are answered.
    std::vector<std::string> behind;
  };
  Result<Waiting> SessionWaiting(const sync::Context& ctx, std::string_view host_id,
                                 std::string_view session_id, std::string_view lease_id,
                                 std::string_view generation_text);
  // The turn an answer goes to: its host, session (for a version-1 turn its own journal
  // handle), idempotency key and provider turn key.
  struct AnsweredTurn {
    std::string host_id;
    std::string session_id;
    std::string idempotency_key;
    std::string turn_key;
    bool legacy = false;
  };
  // The provider's answer, its error unchanged; kErrConflict for an inactive turn or a provider
  // without interactions, acp::kErrInteractionNotPending for a request the turn does not hold.
  // The answer is first recorded in the turn's journal (a "phase" event
  // "interaction_answered"): an answer whose record cannot be written never reaches the agent,
  // and the error (kErrInteractionUnrecorded with the journal's error, a full store among them)
  // says so.
  Status AnswerInteraction(const sync::Context& ctx, const AnsweredTurn& turn, bool active,
                           const acp::InteractionResponse& response);
  // The in-process list and answer of the headless prompt command: the ids checked
  // (kErrInvalidRequest), the lease checked as above for the "turn_" key of the turn, then the
  // turn as InteractionTurnActive finds it (kErrNotFound while its journal entry is not begun).
  Result<std::vector<acp::Interaction>> HeadlessInteractions(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view idempotency_key, std::string_view lease_id, int64_t generation);
  Status RespondHeadlessInteraction(const sync::Context& ctx, std::string_view host_id,
                                    std::string_view session_id, std::string_view idempotency_key,
                                    std::string_view lease_id, int64_t generation,
                                    const acp::InteractionResponse& response);
  // The grants of the computer-use and question bridges, bound to the live turn that carries
  // the bridge. The binding key of a computer grant (host, session, runtime generation, lease
  // id, backend: "playwright", "windows-mcp" or "open-computer-use"): the Core session an open
  // root session of the host's workspace, the runtime session at the grant's generation
  // ("runtime_generation_stale") with its segment on the grant's host, the grant's lease
  // current ("runtime_lease_mismatch", "runtime_lease_expired"), the host authenticated with a
  // runtime operation running, and a live turn of that segment carrying the bridge, not
  // cancelled, its journal entry pending or accepted; kErrConflict otherwise.
  Result<std::string> ComputerTurnBinding(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, int64_t generation,
                                          std::string_view lease_id, std::string_view backend);
  // The same for a question grant (no backend), but a question is its turn's: the grant holds
  // under the lease its live turn was dispatched under, or the current one, expired or not, for
  // as long as that turn runs and whatever the host's connects do meanwhile, and the key names
  // the turn alone ("runtime_lease_mismatch" for a grant of neither lease). A turn whose memory
  // origin conflicted carries no questions.
  Result<std::string> QuestionTurnBinding(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id, int64_t generation,
                                          std::string_view lease_id);
  // The idempotency key of the live turn a question grant binds to.
  Result<std::string> QuestionTurnKey(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id, int64_t generation,
                                      std::string_view lease_id);

 private:
  enum class GrantKind : uint8_t { kComputer, kQuestion };
  Result<std::string> TurnGrantBinding(const sync::Context& ctx, GrantKind kind,
                                       std::string_view host_id, std::string_view session_id,
                                       int64_t generation, std::string_view lease_id,
                                       std::string_view backend);
  // The turn key and active flag of a headless interaction call.
  Result<std::pair<std::string, bool>> HeadlessInteractionScope(
      const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
      std::string_view idempotency_key, std::string_view lease_id, int64_t generation);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
