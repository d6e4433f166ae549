// The host's error with an HTTP meaning: a stable snake_case code, an HTTP status and a detail
// for the user. Its text is "<code>: <detail>"; it is found again through wrapping and joining
// with AsFault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;

struct Fault : errors::Detail {
  Fault(std::string code, int status, std::string detail)
      : code(std::move(code)), status(status), detail(std::move(detail)) {}
  std::string code;
  int status;
  std::string detail;
};

errors::Error MakeFault(std::string code, int status, std::string detail);

// The refusal of a turn while another turn of the same session is still unresolved: accepted,
// its answer never given (a crash before the answer, a failed preparation), and nothing of it
// settled yet. It names that turn so that a client that lost the request can settle it: re-send
// it with its idempotency key, or cancel it at the generation named here.
struct UnresolvedTurnFault : Fault {
  UnresolvedTurnFault(std::string idempotency_key, std::string turn_id, int64_t generation,
                      std::string phase);
  UnresolvedTurnFault(std::string code, std::string detail, std::string idempotency_key,
                      std::string turn_id, int64_t generation, std::string phase);
  std::string idempotency_key;
  std::string turn_id;
  int64_t generation = 0;
  std::string phase;  // "preparing", "preparation_retryable" or "stopping"
};
inline constexpr std::string_view kUnresolvedTurnCode = "runtime_turn_unresolved";

// The refusal above; errors::Is(err, kErrConflict) holds for it.
errors::Error UnresolvedTurn(std::string idempotency_key, std::string turn_id, int64_t generation,
                             std::string phase);

// The refusal of a turn while another turn of the session runs (the host holds it live): the
// same record, naming the running turn, with what to do: wait for its end or cancel it.
inline constexpr std::string_view kRunningTurnCode = "runtime_turn_running";
errors::Error RunningTurn(std::string idempotency_key, std::string turn_id, int64_t generation,
                          std::string phase);

// The refusal of new work while a reconnect of the session is recorded and its retirement of
// the old runtime never confirmed (the daemon stopped during it, or the retirement failed). It
// names that reconnect, so that its client (or another) can finish it: re-send it exactly, with
// this idempotency key and expected generation.
struct UnconfirmedReconnectFault : Fault {
  UnconfirmedReconnectFault(std::string idempotency_key, int64_t expected_generation);
  std::string idempotency_key;
  int64_t expected_generation = 0;
};
inline constexpr std::string_view kTeardownUncertainCode = "runtime_teardown_uncertain";

// The refusal above.
errors::Error UnconfirmedReconnect(std::string idempotency_key, int64_t expected_generation);

// The first Fault in err's chain, or nullptr.
const Fault* AsFault(const errors::Error& err);

}  // namespace darovidiz::sessionhost
