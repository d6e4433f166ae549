// ACP failures as values: Error (kind, operation, cause, stage), staged failures, the agent's
// error replies, and the closed set of failure stages that the session host records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using errors::Result;
using errors::Status;
using Err = errors::Error;

// The five kinds; compared byte for byte by the session host.
inline constexpr std::string_view kKindProcess = "process";
inline constexpr std::string_view kKindProtocol = "protocol";
inline constexpr std::string_view kKindTimeout = "timeout";
inline constexpr std::string_view kKindCanceled = "canceled";
inline constexpr std::string_view kKindPermissionDenied = "permission_denied";

// The detail of an ACP Error. Its text is "<kind>: <op>" and, with a cause, ": <cause>"; the
// stage never appears in the text.
class ErrorDetail : public errors::Detail {
 public:
  ErrorDetail(std::string kind, std::string op, std::string stage)
      : kind(std::move(kind)), op(std::move(op)), stage(std::move(stage)) {}
  std::string kind, op, stage;
  // The stage when it is one of the known ones, else empty.
  std::string FailureStage() const;
};

Err MakeError(std::string_view kind, std::string_view op, std::optional<Err> cause,
              std::string_view stage);
inline Err MakeError(std::string_view kind, std::string_view op, std::string_view cause,
                     std::string_view stage) {
  return MakeError(kind, op, Err(std::string(cause)), stage);
}

// A cause with a stage attached; its text is the cause's.
class StagedFailure : public errors::Detail {
 public:
  explicit StagedFailure(std::string stage) : stage(std::move(stage)) {}
  std::string stage;
};
std::optional<Err> WithFailureStage(std::optional<Err> err, std::string_view stage);

// An agent's error reply as the waiting caller sees it.
class ProviderError : public errors::Detail {
 public:
  std::string message;  // "acp provider error: " + the bounded, redacted error member text
  std::string diagnostic_message;  // the member's "message", only for the diagnostics log
  // The failing service and error name of an OpenCode provider failure; empty otherwise.
  std::string diagnostic_service, diagnostic_error_name;
  std::optional<int32_t> code;
  std::string guard;  // kGuardComputerRouting, kGuardMCPRefresh or empty
};

// The failure every waiting request gets when its connection ends (the agent's output closed or
// broke, or a write stalled): the agent process is gone with it.
class ConnectionEnded : public errors::Detail {};

// A prompt that went quiet past its deadline, whose agent then answered the cancel that the
// deadline sent: the runtime is done with the prompt.
class QuietPromptAnswered : public errors::Detail {};

inline constexpr std::string_view kGuardComputerRouting = "computer_routing_unavailable";
inline constexpr std::string_view kGuardMCPRefresh = "vantorel_mcp_refresh_unavailable";

// What the connection's logs want of an error reply.
struct ProviderErrorOptions {
  bool diagnostics = false;  // the diagnostics log is on: keep the diagnostic message
  bool timing = false;       // a debug or diagnostics log is on: read the guard
  std::string provider;      // the launch provider (OpenCode failures are recognised)
};
// Builds the provider error of a raw error member. The member's text is cut to kMaxAgentErrorText
// bytes (at a character boundary) and redacted before it becomes part of the message.
inline constexpr size_t kMaxAgentErrorText = 4096;
Err ProviderErrorOf(std::string_view raw_error_member, ProviderErrorOptions options = {});
// The guard word of a raw error member: code -32600 with data "Computer routing unavailable" or
// "Vantorel MCP refresh unavailable", in a member of at most 256 bytes; else empty.
std::string RPCGuardFromFrame(std::string_view raw_error_member);
// The member's "message" when it is a string of at most 65536 bytes; else empty (not redacted).
std::string RPCDiagnosticMessage(std::string_view raw_error_member);
// ("session", "APIError") for an OpenCode error member of at most 4096 bytes with code -32603 and
// data of exactly those two members; two empty texts for anything else or another provider.
std::pair<std::string, std::string> OpenCodeRPCDiagnostic(std::string_view provider,
                                                          std::string_view raw_error_member);
// The guard of the first provider error along the chain, when it is a guard word.
std::string RPCGuardOf(const Err& err);

// A failure before a prompt is dispatched: unchanged when the chain holds an ACP Error, else a
// protocol Error of "before prompt dispatch" with the failure's stage (before_prompt_validation
// when it has none).
Err BeforePromptDispatchError(const Err& err);

// The refusals of the terminal handling (no terminal request is ever accepted).
inline const Err kErrTerminalUnauthorized = Err("terminal command is not authorized");
inline const Err kErrTerminalEnvironment = Err("terminal environment is not authorized");
inline const Err kErrTerminalHostShell = Err("terminal host shell is unavailable");
inline const Err kErrTerminalCwd = Err("terminal cwd is invalid");
inline const Err kErrTerminalLimits = Err("terminal request exceeds limits");

// One snake_case word naming the cause of a failure for the debug and diagnostic logs, with the
// agent's RPC error code and the operating-system error number where the error carries them.
struct FailureReason {
  std::string reason;
  std::optional<int32_t> rpc_code;
  std::optional<uint32_t> errno_value;
};
// The reason is the error's own diagnostic code when no classification of this layer applies:
// "unclassified" for a code that is not one snake_case word of at most 64 bytes, "unknown" when
// the error carries none.
FailureReason DebugReason(const Err& err);

// A diagnostic code a layer above the connection attaches to an error it hands to the debug
// stages.
class DiagnosticCodeDetail : public errors::Detail {
 public:
  explicit DiagnosticCodeDetail(std::string code) : code_(std::move(code)) {}
  const std::string& Code() const { return code_; }

 private:
  std::string code_;
};

// Whether stage is one of the 37 failure stages.
bool KnownFailureStage(std::string_view stage);
// The stage of the first error along the chain that carries one (an ErrorDetail or a
// StagedFailure), when known; empty otherwise. The search stops at that first error.
std::string FailureStageOf(const Err& err);
// The stage of a failed request by method and whether it was sent; empty for other methods.
std::string RPCFailureStage(std::string_view method, bool sent);

}  // namespace darovidiz::acp
