// ACP failures as values: Error (kind, operation, cause, stage), staged failures, the agent's
// error replies, and the closed set of failure stages that the session host records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  std::optional<int32_t> code;
};
// Builds the provider error of a raw error member. The member's text is cut to kMaxAgentErrorText
// bytes (at a character boundary) and redacted before it becomes part of the message.
inline constexpr size_t kMaxAgentErrorText = 4096;
Err ProviderErrorOf(std::string_view raw_error_member);

// Whether stage is one of the 37 failure stages.
bool KnownFailureStage(std::string_view stage);
// The stage of the first error along the chain that carries one (an ErrorDetail or a
// StagedFailure), when known; empty otherwise. The search stops at that first error.
std::string FailureStageOf(const Err& err);
// The stage of a failed request by method and whether it was sent; empty for other methods.
std::string RPCFailureStage(std::string_view method, bool sent);

}  // namespace darovidiz::acp
