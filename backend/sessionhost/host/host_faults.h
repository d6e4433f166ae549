// The host's own errors and faults, and the stable diagnostic codes of errors.
#pragma once

#include <string>
#include <string_view>

#include "acp/connection/failure_stage.h"
#include "platform/errors/errors.h"
#include "sessionhost/host/host_fwd.h"

namespace darovidiz::sessionhost::host {

inline const errors::Error kErrHostClosed = errors::Error("session host is closed");
inline const errors::Error kErrUnsafeID =
    errors::Error("session host ID generator returned an unsafe value");
inline const errors::Error kErrTrustedUnavailable =
    errors::Error("trusted runtime capability is unavailable");
inline const errors::Error kErrShutdownNotStarted =
    errors::Error("session host shutdown has not started");

// "runtime_teardown_uncertain" (409): a saved host connection kept because its start-up runtime
// could not be proved stopped.
errors::Error StartupTeardownUncertain();

// The faults of a refused attestation status: "failed", "checking", anything else.
errors::Error AttestationFault(std::string_view status);
// The fault of a host whose runtime is not confirmed stopped ("runtime_teardown_uncertain").
errors::Error TeardownFault();

// The stable snake_case code of an error: a host Fault's code, a Core Fault's code, a provider
// failure's non-empty code, the package sentinels' codes, "store_no_rows", "store_scan", else
// "unclassified".
std::string DiagnosticCode(const errors::Error& err);

// Wraps an error handed to the timings: same text, its cause reachable, and its diagnostic code.
// The connection's debug reason reads the code.
class DiagnosticError : public acp::DiagnosticCodeDetail {
 public:
  explicit DiagnosticError(std::string code) : acp::DiagnosticCodeDetail(std::move(code)) {}
};
errors::Error WithDiagnosticCode(const errors::Error& cause);

}  // namespace darovidiz::sessionhost::host
