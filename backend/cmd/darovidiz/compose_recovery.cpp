// The session host's recovery of what an earlier run left behind.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

Status RecoverSessionHost(ComposeRun& run, Composition* c) {
  const core::CallContext& ctx = run.ctx;
  acp::DebugLog* debug = run.debug;
  runtimediag::Log* diagnostics = run.diagnostics;
  const auto recovery_start = std::chrono::steady_clock::now();
  // The result is kept instead of returned at once, so a failed step skips Recover but still
  // reaches both reports below.
  Status recovered = run.Step("recovery");
  if (recovered) recovered = c->host_port->Recover(ctx);
  std::optional<Error> recovery_error;
  if (!recovered) recovery_error = recovered.error();
  // The debug log is optional. An empty recovery_error marks success in both reports, which share
  // one start time.
  if (debug != nullptr) debug->StartupStage("session_recovery", recovery_start, recovery_error);
  providerconfig::StartupDiagnostic(diagnostics, "session_recovery", recovery_start,
                                    recovery_error);
  DZ_TRY(recovered);
  return {};
}

}  // namespace darovidiz::cmd
