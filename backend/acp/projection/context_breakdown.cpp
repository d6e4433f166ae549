#include "acp/projection/context_breakdown.h"

#include <re2/re2.h>

#include <array>
#include <set>
#include <string>
#include <utility>

#include "acp/projection/json_members.h"
#include "acp/projection/usage.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;
using json::Member;
using json::StringMember;

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kCategories = {{
    {"System prompt", "used"},
    {"System tools", "used"},
    {"MCP tools", "used"},
    {"Custom agents", "used"},
    {"Memory files", "used"},
    {"Skills", "used"},
    {"Messages", "used"},
    {"MCP tools (deferred)", "deferred"},
    {"System tools (deferred)", "deferred"},
    {"Autocompact buffer", "buffer"},
    {"Compact buffer", "buffer"},
    {"Free space", "free"},
}};

bool NumberOne(const Value* v) {
  return v != nullptr && ((v->IsInt() && v->AsInt().Int64() == std::pair<int64_t, bool>{1, true}) ||
                          (v->IsFloat() && v->AsFloat() == 1.0));
}

}  // namespace

std::string_view ContextCategoryKind(std::string_view label) {
  for (const auto& [l, kind] : kCategories) {
    if (l == label) return kind;
  }
  return {};
}

bool ValidContextBreakdown(const std::optional<ContextBreakdown>& b) {
  if (!b || b->source != "claude_sdk_context_usage" ||
      b->window_semantics != "reported_context_window" ||
      b->categories.size() > kMaxContextCategories) {
    return false;
  }
  std::set<std::string_view> seen;
  for (const ContextCategory& c : b->categories) {
    const std::string_view kind = ContextCategoryKind(c.label);
    if (kind.empty() || kind != c.kind || !seen.insert(c.label).second || c.tokens < 0 ||
        c.tokens > kMaxUsageTokens) {
      return false;
    }
  }
  return true;
}

bool ValidContextReportModel(std::string_view id) {
  static const RE2 kModel(R"([A-Za-z0-9][A-Za-z0-9_.:/-]{0,159}(?:\[1m\])?)");
  if (id.size() > 160 || !RE2::FullMatch(id, kModel)) return false;
  if (id.find("..") != std::string_view::npos) return false;
  return !(id.size() >= 2 && platform::text::IsAsciiLetter(id[0]) && id[1] == ':');
}

std::optional<ContextUsage> ParseClaudeContextEstimate(const Value& v, int64_t used, int64_t size) {
  if (!v.IsObject() || !NumberOne(Member(v, "schema_version")) ||
      StringMember(v, "provenance") != "estimated") {
    return std::nullopt;
  }
  const std::string_view model = StringMember(v, "model_id");
  const std::optional<int64_t> observed =
      json::BoundedCount(Member(v, "observed_at_ms"), kMaxUsageInstantMS);
  if (!ValidContextReportModel(model) || !observed || *observed == 0) return std::nullopt;
  const Value* list = Member(v, "categories");
  if (list == nullptr || !list->IsArray() || list->AsArray().size() > kMaxContextCategories) {
    return std::nullopt;
  }
  ContextBreakdown b{.source = std::string(StringMember(v, "source")),
                     .window_semantics = std::string(StringMember(v, "window_semantics"))};
  for (const Value& entry : list->AsArray()) {
    if (!entry.IsObject()) return std::nullopt;
    const std::optional<int64_t> tokens =
        json::BoundedCount(Member(entry, "tokens"), kMaxUsageTokens);
    if (!tokens) return std::nullopt;
    b.categories.push_back(ContextCategory{.label = std::string(StringMember(entry, "label")),
                                           .tokens = *tokens,
                                           .kind = std::string(StringMember(entry, "kind"))});
  }
  if (!ValidContextBreakdown(b)) return std::nullopt;
  return ContextUsage{.used = used,
                      .limit = size,
                      .observed_at_ms = *observed,
                      .provenance = "estimated",
                      .model_id = std::string(model),
                      .breakdown = std::move(b)};
}

}  // namespace darovidiz::acp
