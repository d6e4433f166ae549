/*
 * Turns errors from the ACP layer into provider failures that carry a code, a stage and an
 * ambiguity flag, with the original message and cause kept. WrapACPFailure looks for known errors
 * first and falls back to the kind and operation in the error's detail. WrapACPDiscoveryFailure
 * gives Grok discovery failures their own codes, returns faults and package errors unchanged, and
 * hands other detailed ACP errors to WrapACPFailure.
 */
#include "sessionhost/provider/failures.h"

#include <array>
#include <memory>
#include <string_view>

#include "acp/artifacts/grok_discovery.h"
#include "acp/connection/failure_stage.h"
#include "acp/connection/framing.h"
#include "acp/route/attachments.h"
#include "acp/route/framework_prompt.h"
#include "acp/supervisor/native_routes.h"
#include "acp/supervisor/supervisor.h"
#include "core/fault.h"
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Whether err is target or reaches it.
bool Wraps(const errors::Error& err, const errors::Error& target) {
  return errors::Is(err, target);
}

// Operations that come before a prompt is sent, compared by exact text with the error's op. An
// operation left out of this list has its failures reported as ambiguous.
constexpr std::array<std::string_view, 11> kBeforeDispatch = {"verify_executable",
                                                              "start",
                                                              "initialize",
                                                              "authenticate",
                                                              "session/new",
                                                              "session/resume",
                                                              "session/load",
                                                              "session/set_config_option",
                                                              "session/set_model",
                                                              "session/set_mode",
                                                              "before prompt dispatch"};

bool IsPackageError(const errors::Error& err) {
  for (const errors::Error* e :
       {&kErrNotFound, &kErrAmbiguous, &kErrConflict, &kErrUnsupported, &kErrInvalidRequest}) {
    if (errors::Is(err, *e)) return true;
  }
  return false;
}

// Either fault type counts, whether the session host's own or the core one.
bool IsFault(const errors::Error& err) {
  return AsFault(err) != nullptr || errors::As<core::Fault>(err) != nullptr;
}

}  // namespace

errors::Error MakeProviderFailure(const errors::Error& cause, bool ambiguous, std::string code,
                                  std::string stage) {
  return errors::Error::WithDetail(
      cause.Message(),
      std::make_shared<ACPProviderFailure>(ambiguous, std::move(code), std::move(stage)), cause);
}

const ACPProviderFailure* AsACPProviderFailure(const errors::Error& err) {
  return errors::As<ACPProviderFailure>(err);
}

errors::Error WrapACPFailure(const errors::Error& err) {
  const std::string stage = acp::FailureStageOf(err);
  auto fail = [&](bool ambiguous, std::string code) {
    return MakeProviderFailure(err, ambiguous, std::move(code), stage);
  };
  // The named errors must be tested before the generic detail below: an error that also carries a
  // detail would otherwise get only a code made from its kind.
  if (Wraps(err, acp::kErrVantorelLinkAcceptanceHeld)) {
    return fail(true, "vantorel_link_acceptance_uncertain");
  }
  if (Wraps(err, acp::kErrDevinAcceptanceHeld))
    return fail(true, "devin_framework_acceptance_uncertain");
  if (Wraps(err, acp::kErrClaudeModelUncertain))
    return fail(true, "claude_model_selection_uncertain");
  if (Wraps(err, acp::kErrBridgeNoModels)) return fail(false, "acp_model_selection_unsupported");
  if (Wraps(err, acp::kErrComputerRouteChanged)) {
    return fail(false, "computer_route_changed");
  }
  if (Wraps(err, acp::kErrComputerRouteAcceptanceUncertain)) {
    return fail(false, "computer_route_acceptance_uncertain");
  }
  if (Wraps(err, acp::kErrComputerRouteUnavailable))
    return fail(false, "computer_route_unenforceable");
  if (const auto* preflight = errors::As<MCPPreflightFailure>(err)) {
    // The preflight failure brings its own code, and its stage is left empty instead of using the
    // one worked out above.
    return MakeProviderFailure(err, false, preflight->FailureCode(), "");
  }
  if (Wraps(err, acp::kErrDiscoveryFailed) || Wraps(err, acp::kErrLiveCatalogUnavailable)) {
    return fail(false, "acp_capability_unavailable");
  }
  const acp::ErrorDetail* acp_error = errors::As<acp::ErrorDetail>(err);
  // Without a detail there is no operation to show how far the call got, so the failure counts as
  // ambiguous.
  if (acp_error == nullptr) return fail(true, "acp_rejected");
  std::string code;
  if (Wraps(err, acp::kErrInvalidAttachments)) {
    code = "acp_attachments_invalid";
  } else if (Wraps(err, acp::kErrImagePromptUnavailable)) {
    code = "acp_image_unsupported";
  } else if (Wraps(err, acp::kErrFrameBounds)) {
    code = "acp_frame_bounds";
  } else {
    code = "acp_" + acp_error->kind;
  }
  bool before = false;
  // An op of "session/new" is in the list and gives a failure that is not ambiguous;
  // "session/prompt" is not, so the prompt may have been sent and the failure is ambiguous.
  for (std::string_view op : kBeforeDispatch) before = before || acp_error->op == op;
  return fail(!before, std::move(code));
}

errors::Error WrapACPDiscoveryFailure(const errors::Error& err) {
  const std::string stage = acp::GrokDiscoveryFailureStage(err);
  if (!stage.empty() && !IsFault(err) && !IsPackageError(err)) {
    const bool mismatch = errors::Is(err, acp::kErrGrokVersionMismatch);
    return MakeProviderFailure(
        err, false, mismatch ? "acp_runtime_unsupported" : "grok_discovery_failed", stage);
  }
  // Errors without an ACP detail leave here unchanged; WrapACPFailure could turn them into an
  // ambiguous "acp_rejected".
  if (errors::As<acp::ErrorDetail>(err) == nullptr || IsFault(err) ||
      errors::Is(err, acp::kErrGrokRuntimeUnavailable) || IsPackageError(err)) {
    return err;
  }
  return WrapACPFailure(err);
}

}  // namespace darovidiz::sessionhost::provider
