/*
 * Builds the host's refusals as errors that carry a Fault, so a caller gets both a readable text
 * and fields to act on. Each factory makes the fault, joins its code and detail into the error
 * text, and hands both to Error::WithDetail. The two turn refusals share one record type and go
 * through HoldingTurn, which also ties them to kErrConflict. AsFault is the way back from an error
 * to its fault.
 */
#include "sessionhost/fault.h"

#include <memory>

#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost {

errors::Error MakeFault(std::string code, int status, std::string detail) {
  // The text must be built before code and detail are moved into the Fault. For example, code
  // "busy" and detail "Try later." give "busy: Try later.".
  std::string text = code + ": " + detail;
  return errors::Error::WithDetail(
      std::move(text), std::make_shared<Fault>(std::move(code), status, std::move(detail)));
}

UnresolvedTurnFault::UnresolvedTurnFault(std::string idempotency_key, std::string turn_id,
                                         int64_t generation, std::string phase)
    : Fault(std::string(kUnresolvedTurnCode), 409,
            "Another turn of this session is unresolved: it was accepted and has no answer "
            "yet. Re-send that turn with its idempotency key, or cancel it, then send this turn "
            "again."),
      idempotency_key(std::move(idempotency_key)),
      turn_id(std::move(turn_id)),
      generation(generation),
      phase(std::move(phase)) {}

// Takes code and detail from the caller, so that RunningTurn can reuse the record with its own
// wording; the status stays 409.
UnresolvedTurnFault::UnresolvedTurnFault(std::string code, std::string detail,
                                         std::string idempotency_key, std::string turn_id,
                                         int64_t generation, std::string phase)
    : Fault(std::move(code), 409, std::move(detail)),
      idempotency_key(std::move(idempotency_key)),
      turn_id(std::move(turn_id)),
      generation(generation),
      phase(std::move(phase)) {}

namespace {

errors::Error HoldingTurn(std::shared_ptr<UnresolvedTurnFault> fault) {
  // Reads through fault, so it has to come before the pointer is moved into the error.
  std::string text = fault->code + ": " + fault->detail;
  return errors::Error::WithDetail(std::move(text), std::move(fault), kErrConflict);
}

}  // namespace

errors::Error UnresolvedTurn(std::string idempotency_key, std::string turn_id, int64_t generation,
                             std::string phase) {
  return HoldingTurn(std::make_shared<UnresolvedTurnFault>(
      std::move(idempotency_key), std::move(turn_id), generation, std::move(phase)));
}

errors::Error RunningTurn(std::string idempotency_key, std::string turn_id, int64_t generation,
                          std::string phase) {
  return HoldingTurn(std::make_shared<UnresolvedTurnFault>(
      std::string(kRunningTurnCode),
      "Another turn of this session is running. Wait for it to end, or cancel it, then send "
      "this turn again.",
      std::move(idempotency_key), std::move(turn_id), generation, std::move(phase)));
}

UnconfirmedReconnectFault::UnconfirmedReconnectFault(std::string idempotency_key,
                                                     int64_t expected_generation)
    : Fault(std::string(kTeardownUncertainCode), 409,
            "Reconnect retirement is not confirmed. Retry the same reconnect before starting new "
            "work."),
      idempotency_key(std::move(idempotency_key)),
      expected_generation(expected_generation) {}

errors::Error UnconfirmedReconnect(std::string idempotency_key, int64_t expected_generation) {
  auto fault =
      std::make_shared<UnconfirmedReconnectFault>(std::move(idempotency_key), expected_generation);
  // No kErrConflict goes with this error, although its status is 409; its code and its fault type
  // tell it apart.
  std::string text = fault->code + ": " + fault->detail;
  return errors::Error::WithDetail(std::move(text), std::move(fault));
}

// The result is a plain pointer that owns nothing; use it only while the error holding the fault
// lives.
const Fault* AsFault(const errors::Error& err) { return errors::As<Fault>(err); }

}  // namespace darovidiz::sessionhost
