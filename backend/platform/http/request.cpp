// Request and response helpers that need no network code.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::platform::http {

namespace text = platform::text;

using text::EqualFoldAscii;

// The first field whose name matches in any ASCII case wins when a name repeats. The view points
// into headers, so it lasts only while that field is unchanged.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const HeaderField& f : headers) {
    if (EqualFoldAscii(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

// Returns the first usable pair's value: for x, "a;b=1&x&x=2" skips the first pair and gives an
// empty string from the second, not nullopt.
std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Without the npos check, amp + 1 would wrap to 0 on the last pair and the loop would never
    // end.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::optional<std::string> key = text::PercentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    // Only the first '=' splits, so "a=b=c" has the value "b=c".
    const std::optional<std::string> value = text::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

// Drops every field of that name before appending, so exactly one remains, now last.
void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const HeaderField& f) { return EqualFoldAscii(f.name, name); });
  headers.push_back(HeaderField{std::string(name), std::move(value)});
}

// A later SetHeader may invalidate the returned view.
std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const HeaderField& f : headers) {
    if (EqualFoldAscii(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

Response NotFound() {
  Response r;
  r.status = 404;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = "404 page not found\n";
  return r;
}

Response Busy() {
  Response r;
  r.status = 503;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // The client is asked to wait one second.
  r.SetHeader("Retry-After", "1");
  r.body = "503 Service Unavailable\n";
  return r;
}

}  // namespace darovidiz::platform::http
