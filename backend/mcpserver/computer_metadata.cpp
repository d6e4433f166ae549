#include "mcpserver/computer_metadata.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/canonical/canonical.h"
#include "mcpserver/results.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Object;
using canonical::Value;

// o without key.
Object Without(canonical::ObjectView o, std::string_view key) {
  Object out;
  for (const auto& [k, v] : o) {
    if (k != key) out.Set(std::string(k), v);
  }
  return out;
}

// The member under key, when it is an object holding heavy, replaced by a copy without heavy
// that points to the full member in the first content block.
void Summarize(Object& summary, std::string_view key, std::string_view heavy) {
  const Value* member = summary.Find(key);
  if (member == nullptr || !member->IsObject() || !member->AsObject().Contains(heavy)) return;
  Object light = Without(member->AsObject(), heavy);
  light.Set("metadata_ref", Object{{"content_block", 0}, {"json_pointer", "/" + std::string(key)}});
  summary.Set(std::string(key), std::move(light));
}

}  // namespace

ToolResult ComputerToolValue(const Value& reply) {
  if (!reply.IsObject()) return ToolError("internal_error", 500, "Invalid computer result.");
  const Object full = Without(reply.AsObject(), "arguments");
  ToolResult result = ToolValue(full);
  if (result.is_error) return result;
  Object summary = full;
  Summarize(summary, "operation_catalog", "tools");
  Summarize(summary, "operation_error", "inputSchema");
  auto text = canonical::Encode(Value(std::move(summary)));
  if (!text) return ToolError("internal_error", 500, "Invalid computer metadata summary.");
  auto generic = canonical::DecodeLenient(*text);
  if (!generic) return ToolError("internal_error", 500, "Invalid computer metadata summary.");
  result.structured = std::move(*generic);
  return result;
}

}  // namespace darovidiz::mcpserver
