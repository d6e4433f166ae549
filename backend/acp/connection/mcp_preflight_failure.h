// Why the check that a runtime's MCP servers have started, made before a turn's first prompt,
// failed: the detail of its error, read wherever the error is classified.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace darovidiz::acp {

// One of the six codes (any other text reads as "mcp_preflight_invalid").
class MCPPreflightFailure : public platform::errors::Detail {
 public:
  explicit MCPPreflightFailure(std::string code) : code(std::move(code)) {}
  // The code when it is one of the six, else "mcp_preflight_invalid".
  std::string FailureCode() const;
  // "acp: Vantorel tool host unavailable (<FailureCode>)".
  std::string Text() const;
  std::string code;
};

// The error of a failure with the code: its own text, the failure as its detail.
platform::errors::Error MCPPreflightError(std::string code);

}  // namespace darovidiz::acp
