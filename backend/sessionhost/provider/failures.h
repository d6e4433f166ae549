// Provider failures: every error the ACP provider returns for a capability read or a turn
// carries a snake_case failure code, whether the runtime may have acted on the request, and the
// stage where the ACP layer knows it. The text is the cause's, unchanged.
#pragma once

#include <functional>
#include <string>

#include "acp/supervisor/codex_mcp_preflight.h"
#include "acp/supervisor/supervisor.h"
#include "platform/errors/errors.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;

class ACPProviderFailure final : public host::ProviderFailure, public host::ProviderFailureStage {
 public:
  ACPProviderFailure(bool ambiguous, std::string code, std::string stage)
      : ambiguous_(ambiguous), code_(std::move(code)), stage_(std::move(stage)) {}
  std::string FailureCode() const override { return code_; }
  bool OutcomeAmbiguous() const override { return ambiguous_; }
  std::string FailureStage() const override { return stage_; }

 private:
  bool ambiguous_;
  std::string code_;
  std::string stage_;
};

// A failure record around cause: same text, cause reachable.
errors::Error MakeProviderFailure(const errors::Error& cause, bool ambiguous, std::string code,
                                  std::string stage);
// The failure of err, or nullptr.
const ACPProviderFailure* AsACPProviderFailure(const errors::Error& err);

// An MCP preflight failure of the ACP layer, with its own code.
using MCPPreflightFailure = acp::MCPPreflightFailure;

// Classifies an error of a turn or runtime operation; always a failure.
errors::Error WrapACPFailure(const errors::Error& err);
// Classifies the error of a route resolution made for capability discovery: Grok discovery
// stages, package errors and faults passed through, the rest as WrapACPFailure.
errors::Error WrapACPDiscoveryFailure(const errors::Error& err);

// The outcome of a turn the supervisor answered, by its result and error: interrupted,
// completed or failed with the handle next_handle encodes, held ambiguous (with the handle when
// the runtime named a session), or the classified failure. next_handle is called only for an
// outcome that carries a handle; its error is the turn's.
errors::Result<host::ProviderOutcome> TurnOutcomeOf(
    const acp::SubmitOutcome& answer,
    const std::function<errors::Result<std::string>()>& next_handle);

}  // namespace darovidiz::sessionhost::provider
