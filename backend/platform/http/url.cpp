// The URL parser.
#include <string>
#include <string_view>

#include "platform/http/client.h"

namespace darovidiz::platform::http {

namespace {

const Error kErrInvalidURL = Error("http: invalid URL");

// A scheme must open with a letter; digits, '+', '-' and '.' count only after it, so "h2" passes
// and "2h" does not.
bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  // Bytes are read as unsigned so that those from 0x80 up pass: as a signed char they would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return errors::Fail(kErrInvalidURL);
  }
  URL u;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return errors::Fail(kErrInvalidURL);
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return errors::Fail(kErrInvalidURL);
  }
  u.scheme.assign(text.substr(0, colon));
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the rest is split, so a '?', '/' or '@' after the '#' is not
  // taken for a delimiter.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Without "//" there is no authority: "x:/p?q" gives path "/p" and query "q", while "x:a?q"
  // gives opaque "a".
  if (!rest.starts_with("//")) {
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
      u.has_query = true;
      u.raw_query.assign(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    if (rest.starts_with("/")) {
      u.path.assign(rest);
    } else {
      u.opaque.assign(rest);
    }
    return u;
  }
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the user part: "a@b@h" gives user "a@b" and host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    u.user.assign(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets shield the colons of an IPv6 address from the port split: "[::1]:80" gives host
  // "[::1]", brackets kept, and port "80".
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return errors::Fail(kErrInvalidURL);
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return errors::Fail(kErrInvalidURL);
      port = after.substr(1);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port passes, so "h:" and "h" both leave u.port empty.
  for (char c : port) {
    if (c < '0' || c > '9') return errors::Fail(kErrInvalidURL);
  }
  u.host.assign(host);
  u.port.assign(port);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path.assign(rest);
  return u;
}

}  // namespace darovidiz::platform::http
