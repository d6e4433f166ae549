// Tool results and faults, and the argument forms shared by every tool.
//
// A tool failure is a tool result whose is_error is set and whose value is a fault object with
// always six members: code, status, detail, current_versions, blockers, metadata. Core faults
// (and errors that offer a public fault) keep their code, status, detail and context; every
// other error becomes "internal_error", 500, with a fixed detail, so that no internal error text
// reaches an agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/value.h"
#include "mcpserver/server.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

// An error that can report a fault fit for agents (a bridge's operation fault); found along the
// cause chain by Fault before any Core fault.
class PublicFaultSource : public errors::Detail {
 public:
  virtual std::optional<core::Fault> PublicFault() const = 0;
};

inline constexpr std::string_view kInternalDetail =
    "Vantorel could not complete this operation safely.";

// A successful result: the canonical text as the text item, the text read back by the generic
// JSON reader as the structured value.
ToolResult ToolValue(const canonical::Value& value);
// A fault result with no versions, blockers or metadata.
ToolResult ToolError(std::string_view code, int64_t status, std::string_view detail);
// The fault result of any error: its public fault, else its Core fault, else internal_error.
ToolResult Fault(const errors::Error& err);
ToolResult PublicFault(const core::Fault& fault);

// The request object of a tool's arguments, {"request": {...}}. ParseToolRequest also accepts
// {} for the tools that take no arguments.
errors::Result<canonical::Object> ParseRequest(std::string_view arguments);
errors::Result<canonical::Object> ParseToolRequest(std::string_view name,
                                                   std::string_view arguments);

// A required string member whose length in code points lies in [min, max].
errors::Result<std::string> RequiredText(const canonical::Object& request, std::string_view name,
                                         int64_t min, int64_t max);
// An optional integer member in 1..2000, or def when absent.
errors::Result<int64_t> IntOptional(const canonical::Object& request, std::string_view name,
                                    int64_t def);

}  // namespace darovidiz::mcpserver
