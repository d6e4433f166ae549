// `darovidiz prompt`: one prompt turn on a packaged agent runtime, without the gateway. It
// composes the daemon in its own process, binds the turn to a Core session, connects the
// harness host once its runtime's attestation allows, checks model, effort and mode against the
// runtime's proved catalog, submits the turn under the caller's key and follows it to its end.
// Permission requests are written out and may be answered from an operator-written file.
// Progress and outcome are JSON lines on standard output; a run again under the same key
// reports the recorded turn instead of running it twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/compose.h"
#include "cmd/darovidiz/entry.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_request.h"

namespace darovidiz::cmd {

inline const Error kErrPromptFlags(
    "prompt requires host, model, effort, key, and exactly one of session-key or session");
inline const Error kErrPromptManifest(
    "prompt requires a packaged runtime manifest without direct provider flags");
inline const Error kErrPromptNode("packaged Node executable is unavailable");
inline const Error kErrPromptPinned("packaged prompt requires its pinned runtime manifest");
inline const Error kErrPromptFileUnavailable("prompt file is unavailable");
inline const Error kErrPromptFileRegular("prompt file must be regular");
inline const Error kErrPromptInput("prompt input must contain 1 to 32000 bytes of text");
inline const Error kErrPromptBaseOnly("headless prompt currently supports Base sessions only");
inline const Error kErrPromptPreflight("prompt preflight failed");
inline const Error kErrInteractionFileInvalid("interaction response file is invalid");
inline const Error kErrInteractionFileUnavailable("interaction response file is unavailable");

// The validated request of one run.
struct PromptChoice {
  std::string host_id, model, effort, mode, key, session_key, session_id;
  std::string input;
  std::string interaction_file;
  int64_t generation = 0;
};

// The waits of one run; tests shorten them.
struct PromptTimings {
  std::chrono::milliseconds attestation_wait{120000};
  std::chrono::milliseconds attestation_poll{100};
  std::chrono::milliseconds tick{350};
  std::chrono::milliseconds deadline{660000};
  std::chrono::milliseconds stop_limit{5000};
};

Status PromptCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err, const Getenv& getenv);

// The prompt text from the file, or from in without one.
Result<std::string> ReadPromptInput(std::istream& in, const std::string& file);

// The operator's answer: none while the file does not exist.
Result<std::optional<acp::InteractionResponse>> ReadPromptInteractionResponse(
    const std::string& path);

// The status record of s, one JSON line.
Status WritePromptStatus(std::ostream& out, const PromptChoice& choice,
                         const sessionhost::host::TurnStatus& s);
// The outcome of a terminal status: success only for "completed" with an accepted turn that
// completed.
Status PromptOutcome(const sessionhost::host::TurnStatus& s);

// Runs the turn on the composed daemon; the outcome error.
Status ExecutePrompt(const sync::Context& ctx, Composed& daemon, std::ostream& out,
                     const PromptTimings& timings, const Config& config, PromptChoice& choice);

// Connects the host once its attestation allows, within wait.
Result<sessionhost::host::RuntimeResponse> ConnectPromptRuntime(const sync::Context& ctx,
                                                                sessionhost::host::Host& host,
                                                                std::string_view host_id,
                                                                std::chrono::milliseconds wait,
                                                                std::chrono::milliseconds poll);

}  // namespace darovidiz::cmd
