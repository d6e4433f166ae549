#include "runtimediag/runtimediag.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace darovidiz::runtimediag {
namespace {

struct Row {
  std::unique_ptr<RE2> pattern;
  std::string replacement;  // RE2 rewrite: \1, \2 for the groups
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    const std::pair<const char*, const char*> table[] = {
        // Authorization headers and assignments.
        {R"((?i)\b(authorization|proxy-authorization)\s*([:=])\s*(?:\[REDACTED\]|"[^"\r\n]*"|'[^'\r\n]*'|(?:(?:bearer|basic)\s+)?[^\s,;"'<>\r\n}]+))",
         R"(\1\2[REDACTED])"},
        // Bearer and basic credentials.
        {R"((?i)\b(bearer|basic)\s+[^\s,;"'<>\r\n}]+)", R"(\1 [REDACTED])"},
        // User information in URLs.
        {R"((?i)(\b[a-z][a-z0-9+.-]*://)[^\s/@]+@)", R"(\1[REDACTED]@)"},
        // Credential assignments, also in options and percent-encoded query text.
        {R"((?i)((?:\b|--)(?:api[_-]?key|api[_-]?token|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|authorization|password|passwd|pwd|client[_-]?secret|aws[_-]?access[_-]?key[_-]?id|aws[_-]?secret[_-]?access[_-]?key|aws[_-]?session[_-]?token|secret|token)(?:["']|%22|%27)?\s*(?:=|:|%3[dDaA])\s*)(?:\[REDACTED\]|"[^"\r\n]*"|'[^'\r\n]*'|%22[^\r\n]*?%22|%27[^\r\n]*?%27|[^\s&;,"'<>\r\n}\]]*))",
         R"(\1[REDACTED])"},
        // Credential options followed by their value.
        {R"((?i)(--(?:api[_-]?key|access[_-]?token|refresh[_-]?token|password|secret|token)\s+)(?:\[REDACTED\]|"[^"\r\n]*"|'[^'\r\n]*'|[^\s]+))",
         R"(\1[REDACTED])"},
        // Signing and key query parameters.
        {R"((?i)([?&](?:key|auth|signature|sig)=)[^\s&#"'<>]*)", R"(\1[REDACTED])"},
        // JSON Web Tokens.
        {R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)", "[REDACTED]"},
        // OpenAI keys (also project and service-account keys), GitHub classic and fine-grained
        // tokens.
        {R"(\b(?:sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,}))",
         "[REDACTED]"},
        // AWS access key ids, long-term and temporary.
        {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[REDACTED]"},
    };
    std::vector<Row> out;
    for (const auto& [pattern, replacement] : table) {
      auto re = std::make_unique<RE2>(pattern);
      if (!re->ok()) std::abort();  // fixed patterns: a typo must stop the daemon at once
      out.push_back({std::move(re), replacement});
    }
    return out;
  }();
  return rows;
}

// Invalid UTF-8: each run of invalid bytes becomes one U+FFFD.
std::string CollapseInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  while (!s.empty()) {
    const platform::text::Rune r = platform::text::DecodeRune(s);
    const bool invalid = r.cp == platform::text::kReplacement && r.len == 1;
    if (invalid) {
      if (!in_run) platform::text::AppendRune(out, platform::text::kReplacement);
      in_run = true;
    } else {
      out.append(s.substr(0, r.len));
      in_run = false;
    }
    s.remove_prefix(std::max<size_t>(r.len, 1));
  }
  return out;
}

}  // namespace

std::string SanitizeText(std::string_view text, size_t max_bytes) {
  max_bytes = std::min(max_bytes, kMaxSanitizeInput);
  if (text.size() > kMaxSanitizeInput) {
    return std::string(platform::text::CutUTF8(kInputLimitText, max_bytes));
  }
  std::string out = CollapseInvalid(text);
  for (const Row& row : Rows()) RE2::GlobalReplace(&out, *row.pattern, row.replacement);
  if (out.size() > max_bytes) out = std::string(platform::text::CutUTF8(out, max_bytes));
  return out;
}

}  // namespace darovidiz::runtimediag
