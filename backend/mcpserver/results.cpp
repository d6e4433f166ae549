/*
 * Turns values and errors into tool results, and reads the request object out of a tool's
 * arguments. Errors take one path: Fault looks for a public fault, then for a Core fault, and
 * PublicFault puts the one found through ToolValue and marks it as an error. Whatever cannot be
 * classified or encoded ends in Internal, which carries only the fixed detail.
 */
#include "mcpserver/results.h"

#include <fmt/format.h>

#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Array;
using canonical::Object;
using canonical::Value;
using errors::Fail;

Value TextItem(std::string text) { return Object{{"type", "text"}, {"text", std::move(text)}}; }

ToolResult Internal() { return ToolError("internal_error", 500, kInternalDetail); }

// The first detail along the chain (causes and joined members, depth first) that offers a
// public fault and reports one.
std::optional<core::Fault> FindPublicFault(const errors::Error& err) {
  // The cast gives null when the error has no detail or one of another type. A source that reports
  // nothing does not end the search, which goes on to the cause and then the members.
  if (const auto* src = dynamic_cast<const PublicFaultSource*>(err.OwnDetail())) {
    if (auto f = src->PublicFault()) return f;
  }
  if (const errors::Error* c = err.Cause()) {
    if (auto f = FindPublicFault(*c)) return f;
  }
  for (const errors::Error& m : err.Members()) {
    if (auto f = FindPublicFault(m)) return f;
  }
  return std::nullopt;
}

}  // namespace

canonical::Value ToolResult::ToValue() const {
  // A structured value that was not set is written as null, so the member is present in every
  // result.
  return Object{
      {"content", content},
      {"structuredContent", structured.IsAbsent() ? Value(canonical::Null{}) : structured},
      {"isError", is_error}};
}

ToolResult ToolValue(const Value& value) {
  auto text = canonical::Encode(value);
  if (!text) return Internal();
  // The structured value is read from the encoded text, not copied from the input, so both forms
  // say the same. This must happen before the text is moved into the item below.
  auto generic = canonical::DecodeLenient(*text);
  if (!generic) return Internal();
  ToolResult r;
  r.content.push_back(TextItem(std::move(*text)));
  r.structured = std::move(*generic);
  return r;
}

ToolResult ToolError(std::string_view code, int64_t status, std::string_view detail) {
  Value fault =
      Object{{"code", std::string(code)},    {"status", status},    {"detail", std::string(detail)},
             {"current_versions", Object{}}, {"blockers", Array{}}, {"metadata", Object{}}};
  std::string text;
  // If the fault cannot be written, the text item is left empty and the structured value still
  // carries the fault.
  if (auto st = jsonwriter::AppendValue(text, fault); !st) text.clear();
  ToolResult r;
  r.content.push_back(TextItem(std::move(text)));
  r.structured = std::move(fault);
  r.is_error = true;
  return r;
}

ToolResult PublicFault(const core::Fault& fault) {
  auto payload = domain::Canonical(fault.Payload());
  if (!payload) return Internal();
  ToolResult r = ToolValue(*payload);
  r.is_error = true;
  return r;
}

ToolResult Fault(const errors::Error& err) {
  if (auto pub = FindPublicFault(err)) return PublicFault(*pub);
  if (const core::Fault* f = core::FindFault(err)) return PublicFault(*f);
  return Internal();
}

errors::Result<Object> ParseRequest(std::string_view arguments) {
  if (arguments.empty()) return Fail("arguments required");
  auto v = canonical::Decode(arguments);
  if (!v) return Fail(std::move(v).error());
  // The size check refuses extra members beside request: {"request":{},"x":1} fails here.
  if (!v->IsObject() || v->AsObject().size() != 1) return Fail("arguments object");
  const Value* request = v->AsObject().Find("request");
  if (request == nullptr || !request->IsObject()) return Fail("request object");
  return Object(request->AsObject());
}

errors::Result<Object> ParseToolRequest(std::string_view name, std::string_view arguments) {
  auto request = ParseRequest(arguments);
  if (request) return request;
  const bool may_be_empty =
      name == "vantorel_get_link_skill" || name == "vantorel_multiagent_list" ||
      name == "vantorel_get_session_binding" || name == "vantorel_rsi_child_task_context";
  // Reached only after the normal form has failed, so {"request":{}} works for these tools too.
  // Anything other than {} keeps the first error.
  if (may_be_empty && !arguments.empty()) {
    auto v = canonical::Decode(arguments);
    if (v && v->IsObject() && v->AsObject().empty()) return Object{};
  }
  return request;
}

errors::Result<std::string> RequiredText(const Object& request, std::string_view name, int64_t min,
                                         int64_t max) {
  const Value* v = request.Find(name);
  if (v == nullptr || !v->IsString()) return Fail("string required");
  // Counts code points, not bytes: 100 euro signs count as 100, though they take 300 bytes.
  const auto n = static_cast<int64_t>(platform::text::RuneCount(v->AsString()));
  if (n < min || n > max) return Fail(fmt::format("string length outside {}\u2013{}", min, max));
  return std::string(v->AsString());
}

errors::Result<int64_t> IntOptional(const Object& request, std::string_view name, int64_t def) {
  const Value* v = request.Find(name);
  // Only a missing member gives the default; a null is present, is no integer and fails below.
  if (v == nullptr) return def;
  if (!v->IsInt()) return Fail("integer");
  auto [n, ok] = v->AsInt().Int64();
  // ok is false when the number does not fit in int64_t, so n is tested only after it.
  if (!ok || n < 1 || n > 2000) return Fail("range");
  return n;
}

}  // namespace darovidiz::mcpserver
