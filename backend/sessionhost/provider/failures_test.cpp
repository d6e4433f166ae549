/*
 * Checks how errors become provider failures and how an answered turn becomes an outcome. The
 * tests build errors with a chosen kind, operation, cause and stage, send them through
 * WrapACPFailure, WrapACPDiscoveryFailure or TurnOutcomeOf, and compare code, ambiguity and stage.
 * Classify is the shared path for plain classification and also checks that the text and the chain
 * survive. The turn test replaces the handle encoder with a counting lambda, so it pins when a
 * handle is made as well as what the outcome says.
 */
#include "sessionhost/provider/failures.h"

#include <gtest/gtest.h>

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

// The kind gives the default code ("timeout" becomes acp_timeout) and the operation decides the
// ambiguity. A cause puts a known error in the chain, where a more specific rule can find it.
errors::Error ACPErr(std::string_view kind, std::string_view op,
                     std::optional<errors::Error> cause = std::nullopt,
                     std::string_view stage = "") {
  return acp::MakeError(kind, op, std::move(cause), stage);
}

// A default Want has an empty code, which no table row expects, so a missing failure also shows up
// as a mismatch in the caller.
struct Want {
  std::string code;
  bool ambiguous;
  std::string stage;
};

// Uses EXPECT throughout because gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one. The strings are returned by value, so the result does not depend
// on the wrapped error's lifetime.
Want Classify(const errors::Error& err) {
  const errors::Error wrapped = WrapACPFailure(err);
  EXPECT_EQ(wrapped.Message(), err.Message());  // the text is the cause's, unchanged
  EXPECT_TRUE(errors::Is(wrapped, err));
  const ACPProviderFailure* f = AsACPProviderFailure(wrapped);
  EXPECT_NE(f, nullptr);
  // EXPECT_NE does not stop the function, so a null must leave here before the reads below.
  if (f == nullptr) return {};
  // The host looks failures up through its own interface, so the record must be found that way
  // too, not only by its concrete type.
  EXPECT_NE(host::AsProviderFailure(wrapped), nullptr);
  return {f->FailureCode(), f->OutcomeAmbiguous(), f->FailureStage()};
}

// Pins which rule wins when several could apply. "devin over acp error" is a process error on
// session/prompt, yet its cause gives the code.
TEST(ProviderFailures, RulesInOrder) {
  const errors::Error link = acp::kErrVantorelLinkAcceptanceHeld;
  struct Case {
    const char* name;
    errors::Error err;
    Want want;
  };
  // Code and ambiguity come from separate decisions for ACP errors. The frame bounds row takes its
  // code from the cause instead of acp_protocol, while "initialize" makes it unambiguous; the
  // image row also takes its code from the cause, but "session/prompt" makes it ambiguous. An
  // empty operation and an error from outside the ACP layer prove nothing about dispatch, so both
  // count as ambiguous.
  const std::vector<Case> cases = {
      {"link", errors::Wrap(link, "turn"), {"vantorel_link_acceptance_uncertain", true, ""}},
      {"devin", acp::kErrDevinAcceptanceHeld, {"devin_framework_acceptance_uncertain", true, ""}},
      {"claude model",
       errors::Wrap(acp::kErrClaudeModelUncertain, "x"),
       {"claude_model_selection_uncertain", true, ""}},
      {"bridge models", acp::kErrBridgeNoModels, {"acp_model_selection_unsupported", false, ""}},
      {"route changed", acp::kErrComputerRouteChanged, {"computer_route_changed", false, ""}},
      {"route uncertain",
       acp::kErrComputerRouteAcceptanceUncertain,
       {"computer_route_acceptance_uncertain", false, ""}},
      {"route unavailable",
       acp::kErrComputerRouteUnavailable,
       {"computer_route_unenforceable", false, ""}},
      // The earlier rule wins over a later one in the same chain.
      {"devin over acp error",
       ACPErr("process", "session/prompt", acp::kErrDevinAcceptanceHeld),
       {"devin_framework_acceptance_uncertain", true, ""}},
      {"discovery failed", acp::kErrDiscoveryFailed, {"acp_capability_unavailable", false, ""}},
      {"live catalog", acp::kErrLiveCatalogUnavailable, {"acp_capability_unavailable", false, ""}},
      {"plain error", errors::Error("something else"), {"acp_rejected", true, ""}},
      {"timeout before prompt",
       ACPErr("timeout", "session/new", std::nullopt, "session_new_rpc"),
       {"acp_timeout", false, "session_new_rpc"}},
      {"timeout in prompt", ACPErr("timeout", "session/prompt"), {"acp_timeout", true, ""}},
      {"empty operation", ACPErr("protocol", ""), {"acp_protocol", true, ""}},
      {"frame bounds initialize",
       ACPErr("protocol", "initialize", acp::kErrFrameBounds),
       {"acp_frame_bounds", false, ""}},
      {"attachments",
       ACPErr("protocol", "before prompt dispatch", acp::kErrInvalidAttachments),
       {"acp_attachments_invalid", false, ""}},
      {"image",
       ACPErr("protocol", "session/prompt", acp::kErrImagePromptUnavailable),
       {"acp_image_unsupported", true, ""}},
      {"canceled", ACPErr("canceled", "session/prompt"), {"acp_canceled", true, ""}},
  };
  for (const Case& c : cases) {
    const Want got = Classify(c.err);
    // EXPECT with the row's name lets one run report each wrong field of each row.
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.ambiguous, c.want.ambiguous) << c.name;
    EXPECT_EQ(got.stage, c.want.stage) << c.name;
  }
}

// The kind stays "process" throughout, so only the operation can change the ambiguity. Adding an
// operation to this list claims that the runtime cannot have acted on the prompt when it fails.
TEST(ProviderFailures, ElevenOperationsBeforeDispatch) {
  const std::vector<std::string> before = {"verify_executable",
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
  for (const std::string& op : before) {
    EXPECT_FALSE(Classify(ACPErr("process", op)).ambiguous) << op;
  }
  // The last two entries differ from listed operations by case and by a trailing space: the match
  // is exact, and an operation that is not recognised falls on the ambiguous side.
  for (std::string op : {"session/prompt", "session/cancel", "Initialize", "start "}) {
    EXPECT_TRUE(Classify(ACPErr("process", op)).ambiguous) << op;
  }
}

TEST(ProviderFailures, MCPPreflight) {
  // The code sits in the error's detail and the stage "session_new" in its cause, so the test can
  // tell which of the two reaches the failure.
  auto preflight = [](std::string code) {
    return errors::Error::WithDetail("mcp preflight failed",
                                     std::make_shared<MCPPreflightFailure>(std::move(code)),
                                     acp::WithFailureStage(errors::Error("inner"), "session_new"));
  };
  Want deadline = Classify(preflight("mcp_start_deadline"));
  EXPECT_EQ(deadline.code, "mcp_start_deadline");
  EXPECT_FALSE(deadline.ambiguous);
  // The stage of the cause is not taken over for a preflight failure.
  EXPECT_EQ(deadline.stage, "");
  // A code outside the known set is replaced, so arbitrary text in the detail does not become a
  // failure code.
  Want unknown = Classify(preflight("mcp_other"));
  EXPECT_EQ(unknown.code, "mcp_preflight_invalid");
  EXPECT_EQ(unknown.stage, "");
}

TEST(ProviderFailures, DiscoveryFailures) {
  // Carries both a known cause and a stage: the cause decides the code, and the stage is passed on
  // as it is.
  const errors::Error mismatch =
      *acp::WithFailureStage(acp::kErrGrokVersionMismatch, "version_probe");
  const errors::Error wrapped = WrapACPDiscoveryFailure(mismatch);
  // Stops the test on a null, because the lines below dereference the result.
  ASSERT_NE(AsACPProviderFailure(wrapped), nullptr);
  EXPECT_EQ(AsACPProviderFailure(wrapped)->FailureCode(), "acp_runtime_unsupported");
  EXPECT_EQ(AsACPProviderFailure(wrapped)->FailureStage(), "version_probe");
  EXPECT_FALSE(AsACPProviderFailure(wrapped)->OutcomeAmbiguous());
  // With a stage but no known cause, the general discovery code applies.
  const errors::Error probe =
      *acp::WithFailureStage(errors::Error("probe failed"), "version_probe");
  EXPECT_EQ(AsACPProviderFailure(WrapACPDiscoveryFailure(probe))->FailureCode(),
            "grok_discovery_failed");
  // Package errors, faults and errors outside the ACP layer pass unchanged, whatever stage.
  const std::vector<errors::Error> unchanged = {
      *acp::WithFailureStage(errors::Wrap(kErrNotFound, "resolve"), "version_probe"),
      errors::Wrap(kErrUnsupported, "read-only"),
      MakeFault("runtime_unavailable", 503, "x"),
      core::AsError(core::Fault("authorization_denied", 403, "x")),
      errors::Error("plain"),
      ACPErr("process", "start", acp::kErrGrokRuntimeUnavailable),
  };
  // The first row has the same stage as the probe above but holds a package error, so the package
  // check must come before the stage check. The last row is an ACP error that still passes
  // through, because of its cause.
  for (const errors::Error& e : unchanged) {
    const errors::Error out = WrapACPDiscoveryFailure(e);
    // SameAs rather than Is: a wrapped copy would still satisfy Is, but here no new record may be
    // put around the error.
    EXPECT_TRUE(out.SameAs(e)) << e.Message();
  }
  // Without a stage or a special cause, an ACP error falls through to the ordinary classification.
  const errors::Error acp_error = ACPErr("timeout", "initialize");
  EXPECT_EQ(AsACPProviderFailure(WrapACPDiscoveryFailure(acp_error))->FailureCode(), "acp_timeout");
}

// Every way a turn the supervisor answered can end, including the results a runtime gives that
// prove no terminal state or no session.
TEST(TurnOutcome, EveryResultOfTheSupervisor) {
  const errors::Error handle_failed("handle cannot be encoded");
  const errors::Error canceled = ACPErr("canceled", "prompt");
  // Of kind "canceled" but with the model uncertainty in its chain: it must be held as ambiguous,
  // not reported as interrupted.
  const errors::Error uncertain_cancel =
      ACPErr("canceled", "prompt", acp::kErrClaudeModelUncertain);
  const errors::Error ambiguous = errors::Wrap(acp::kErrClaudeModelUncertain, "prompt");
  // Classified as not ambiguous, so the turn fails without an outcome even though a session is
  // named.
  const errors::Error plain = acp::kErrBridgeNoModels;
  // Rows fill this by position; a leading {} means that the supervisor gave no error.
  struct In {
    std::optional<errors::Error> error = std::nullopt;
    std::string session = {}, outcome = {}, stop = {};
    bool handle_fails = false;
  };
  // The error the turn ends with (none: an outcome), and the outcome (carried in the error's
  // chain when there is one).
  struct Out {
    std::optional<errors::Error> error = std::nullopt;
    // True by default, so a row that expects a bare error has to say so.
    bool outcome = true;
    std::string status = {};
    bool ambiguous = false;
    std::string reason = {};
    // True expects the encoded handle in the outcome and exactly one call to make it.
    bool handle = false;
    std::string classification = {};
    bool text = false;
  };
  struct Case {
    const char* name;
    In in;
    Out want;
  };
  // A cancel error ends as interrupted only with both a session and the outcome "canceled". With
  // outcome "failed" it is held as ambiguous, and without a session the error comes back alone. A
  // missing session without an error is different: "completed" then gives an ambiguous outcome
  // with acp_session_unproved and no handle.
  const std::vector<Case> cases = {
      {"cancelled on a session",
       {canceled, "s-1", "canceled"},
       {.status = "interrupted", .handle = true}},
      {"cancelled, other outcome",
       {canceled, "s-1", "failed"},
       {.error = canceled, .ambiguous = true, .reason = "acp_canceled", .handle = true}},
      {"cancelled without a session",
       {canceled, "", "canceled"},
       {.error = canceled, .outcome = false}},
      {"the model uncertainty is no cancel",
       {uncertain_cancel, "s-1", "canceled"},
       {.error = acp::kErrClaudeModelUncertain,
        .ambiguous = true,
        .reason = "claude_model_selection_uncertain",
        .handle = true}},
      {"ambiguous on a session",
       {ambiguous, "s-1", "unknown"},
       {.error = ambiguous,
        .ambiguous = true,
        .reason = "claude_model_selection_uncertain",
        .handle = true}},
      {"ambiguous without a session", {ambiguous, "", ""}, {.error = ambiguous, .outcome = false}},
      {"ambiguous, handle unencodable",
       {ambiguous, "s-1", "unknown", "", true},
       {.error = handle_failed, .outcome = false}},
      {"a plain failure", {plain, "s-1", "failed"}, {.error = plain, .outcome = false}},
      {"completed",
       {{}, "s-1", "completed", "end_turn"},
       {.status = "completed", .handle = true, .text = true}},
      {"interrupted",
       {{}, "s-1", "canceled", "cancelled"},
       {.status = "interrupted", .handle = true, .text = true}},
      {"failed",
       {{}, "s-1", "failed", "refusal"},
       {.status = "failed", .handle = true, .text = true}},
      {"failed for its login",
       {{}, "s-1", "failed", "auth_required"},
       {.status = "failed",
        .handle = true,
        .classification = "authentication_required",
        .text = true}},
      {"no terminal state",
       {{}, "s-1", "unknown"},
       {.ambiguous = true, .reason = "acp_terminal_unproved", .handle = true}},
      {"an empty outcome",
       {{}, "s-1", ""},
       {.ambiguous = true, .reason = "acp_terminal_unproved", .handle = true}},
      {"no session",
       {{}, "", "completed", "end_turn"},
       {.ambiguous = true, .reason = "acp_session_unproved"}},
      {"completed, handle unencodable",
       {{}, "s-1", "completed", "", true},
       {.error = handle_failed, .outcome = false}},
  };
  for (const Case& c : cases) {
    acp::SubmitOutcome answer;
    answer.result.session_id = c.in.session;
    answer.result.outcome = c.in.outcome;
    answer.result.stop_reason = c.in.stop;
    // Padded with white space so that the expected "done" proves trimming. It is set for every
    // row, so rows with text = false prove that the answer's text is left out.
    answer.result.text = "  done\n";
    answer.error = c.in.error;
    // Starts again for each row, so the count below belongs to one call of TurnOutcomeOf.
    int calls = 0;
    auto got = TurnOutcomeOf(answer, [&]() -> errors::Result<std::string> {
      ++calls;
      if (c.in.handle_fails) return errors::Fail(handle_failed);
      return std::string("acph_next");
    });
    const host::ProviderOutcome* outcome = nullptr;
    if (c.want.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), *c.want.error))
          << c.name << ": " << got.error().Message();
      // The supervisor's error must stay reachable even when another one ends the turn: in
      // "ambiguous, handle unencodable" the chain must hold both the encoding error and the
      // original.
      if (c.in.error) {
        EXPECT_TRUE(errors::Is(got.error(), *c.in.error)) << c.name;
      }
      outcome = host::OutcomeOfProviderError(got.error());
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      outcome = &*got;
    }
    // Separates a turn held as ambiguous, whose error carries an outcome, from a plain failure,
    // whose error carries none.
    ASSERT_EQ(outcome != nullptr, c.want.outcome) << c.name;
    if (outcome == nullptr) continue;
    // Ambiguous rows expect an empty status, since no terminal state is claimed for them.
    EXPECT_EQ(outcome->status, c.want.status) << c.name;
    EXPECT_EQ(outcome->ambiguous, c.want.ambiguous) << c.name;
    EXPECT_EQ(outcome->reason_code, c.want.reason) << c.name;
    EXPECT_EQ(outcome->provider_handle, c.want.handle ? "acph_next" : "") << c.name;
    // Zero calls for "no session" shows that the encoder is not run and its result then dropped.
    EXPECT_EQ(calls, c.want.handle ? 1 : 0) << c.name;
    EXPECT_EQ(outcome->failure_classification, c.want.classification) << c.name;
    EXPECT_EQ(outcome->assistant,
              c.want.text ? std::vector<std::string>{"done"} : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
