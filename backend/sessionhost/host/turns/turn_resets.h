// The cancels, forced resets and reconnects of a session's turns, each under the session's reset
// lock held for writing.
#pragma once

#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

class TurnResets {
 public:
  explicit TurnResets(Host& host) : host_(host) {}
  TurnResets(const TurnResets&) = delete;
  TurnResets& operator=(const TurnResets&) = delete;

  // The cancel of a turn: one still in preparation is cancelled and settled as interrupted; an
  // admitted one has the request recorded in the journal, its side channels fenced and the
  // provider asked to stop the runtime turn. Generation 0 repeats the cancel of a turn settled
  // as interrupted.
  Result<CancelTurnResponse> RequestCanonicalCancel(const sync::Context& ctx,
                                                    std::string_view host_id,
                                                    std::string_view session_id,
                                                    std::string_view idempotency_key,
                                                    int64_t expected_generation);
  // The cancel of an admitted turn for in-process callers: its journal entry, found across the
  // session's segments, must not be completed or ambiguous (a conflict); the cancel is recorded,
  // the live turn's memory and computer activity stopped, and the answer is whether the
  // provider delivered the cancel to the agent.
  Result<bool> CancelCanonicalTurn(const sync::Context& ctx, std::string_view session_id,
                                   std::string_view idempotency_key);
  // The forced reset of a stuck turn: records the interruption (the session moves to the next
  // generation with a fresh preparing segment), retires the provider's runtime of the session,
  // marks the journal entry ambiguous ("forced_interruption"), cancels the live turn and, in a
  // background clean-up of at most 2 s, holds its budget reservation as ambiguous and resets
  // the provider's session. Gives the session; "runtime_teardown_uncertain" (409) while the
  // retirement fails, which a repeat of the reset retries.
  Result<Session> ForceResetCanonicalTurn(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view session_id,
                                          std::string_view idempotency_key,
                                          int64_t expected_generation);
  // The reconnect of a session onto a fresh native conversation on the host (which must hold a
  // current lease): recorded by the store, then the provider's old runtime session is retired
  // and the reconnect confirmed. A repeat of the same request finishes an unconfirmed one;
  // "runtime_teardown_uncertain" (409) while the retirement fails.
  Result<Session> ReconnectCanonicalSession(const sync::Context& ctx, std::string_view host_id,
                                            std::string_view session_id,
                                            const ReconnectRequest& request);
  // The reconnect a client asks for: as above, except that a move onto a fresh conversation
  // the daemon made from the request's generation for a turn that was never recorded (serve
  // stopped between the two), with nothing done since, is taken as this reconnect (recorded
  // under its key, so that a repeat replays it) rather than refused as stale.
  Result<Session> ReconnectSession(const sync::Context& ctx, std::string_view host_id,
                                   std::string_view session_id, const ReconnectRequest& request);
  // A turn on a session whose retained conversation the runtime can no longer resume (it was
  // restarted, or ended after its page's lease lapsed) would only fail: the session is moved
  // onto a fresh conversation first, as the reconnect above moves it (operation
  // "fresh_" over the session and the turn's key, so that a repeat of the turn finds its move),
  // and the request then expects the generation the move gave the session. A turn begun before
  // that provably never reached the runtime (a retryable preparation, at most a pending
  // journal entry) is carried along and begins on the fresh conversation. True when the
  // session was moved for this turn (now or by an earlier attempt of it); false, with the
  // request unchanged, when the turn goes on as sent; the reconnect's error when its runtime
  // retirement is not confirmed.
  Result<bool> FreshConversationForTurn(const sync::Context& ctx, std::string_view host_id,
                                        std::string_view session_id, TurnRequest& request);
  // The fingerprint a turn moved onto a fresh conversation had at the generation it was first
  // sent at (what it claimed there is bound to that one); the given fingerprint for any other
  // turn.
  Result<std::string> FingerprintBeforeMove(const sync::Context& ctx, std::string_view host_id,
                                            std::string_view session_id, const TurnRequest& request,
                                            std::string fingerprint);
  // The reconnect's work, with the session's reset lock held for writing: recorded, the old
  // runtime session retired, confirmed.
  Result<Session> ReplaceNativeSession(const sync::Context& ctx, std::string_view host_id,
                                       std::string_view session_id,
                                       const ReconnectRequest& request);

 private:
  // Whether the session's move from own's generation onto a fresh conversation, made for
  // another turn that was never recorded and unused since, is taken as own (finished first when
  // its retirement was left unconfirmed): own's key then replays it.
  Result<bool> AdoptUnusedMove(const sync::Context& ctx, std::string_view host_id,
                               std::string_view session_id, const ReconnectRequest& own);
  // The reconnect that carries a turn's retryable preparation onto the fresh conversation, its
  // pending journal entry (begun) dropped first: the turn then begins there as a new one.
  Result<Session> CarryTurnOnto(const sync::Context& ctx, std::string_view host_id,
                                std::string_view session_id, const ReconnectRequest& move,
                                const TurnPreparation& carried,
                                const std::optional<sessionjournal::Identity>& begun);

  Host& host_;
};

}  // namespace darovidiz::sessionhost::host
