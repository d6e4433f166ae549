/*
 * Builds the error for a failed MCP start check so that its text and detail agree, both coming
 * from one MCPPreflightFailure. A code outside the table is replaced when read, not when stored,
 * so the code field can still hold other text.
 */
#include "acp/connection/mcp_preflight_failure.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace darovidiz::acp {

namespace {

constexpr std::array<std::string_view, 6> kCodes = {
    "mcp_descriptor_missing", "mcp_start_failed",          "mcp_start_cancelled",
    "mcp_start_deadline",     "mcp_preflight_unavailable", "mcp_preflight_invalid"};

}  // namespace

std::string MCPPreflightFailure::FailureCode() const {
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end() ? code
                                                                       : "mcp_preflight_invalid";
}

std::string MCPPreflightFailure::Text() const {
  return "acp: Vantorel tool host unavailable (" + FailureCode() + ")";
}

platform::errors::Error MCPPreflightError(std::string code) {
  auto failure = std::make_shared<MCPPreflightFailure>(std::move(code));
  // Taken first, because failure is moved into the error next.
  std::string text = failure->Text();
  return platform::errors::Error::WithDetail(std::move(text), std::move(failure));
}

}  // namespace darovidiz::acp
