/*
 * Takes a bridge URL apart, refuses it at the first part that does not fit, and hashes an origin
 * rebuilt from the parsed port, so that two spellings of one port give the same digest.
 */
#include "internal/computerreadiness/computerreadiness.h"

#include <charconv>

#include "platform/crypto/crypto.h"
#include "platform/http/client.h"

namespace darovidiz::computerreadiness {

std::optional<std::string> BridgeDigest(std::string_view label, std::string_view bridge_url,
                                        std::string_view token) {
  auto url = platform::http::ParseURL(bridge_url);
  if (!url || url->scheme != "http" || url->has_user) return std::nullopt;
  if (url->host != "127.0.0.1") return std::nullopt;
  if (!url->path.empty() || !url->opaque.empty() || url->has_query || url->has_fragment ||
      bridge_url.ends_with('?')) {
    return std::nullopt;
  }
  if (token.empty() || token.size() > 256) return std::nullopt;
  if (url->port.empty()) return std::nullopt;
  for (char c : url->port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros may make the text long; only its value counts.
  std::string_view digits = url->port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // "08080" has become "8080" here, while "000" keeps one digit and is refused below as port 0.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // An overflowing number such as 99999999999999999999 is reported through ec, not through the
  // value.
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  if (url->HostPort() != "127.0.0.1:" + url->port) return std::nullopt;
  std::string input(label);
  // The NULs mark where one field ends and the next begins; the token comes last and needs none.
  input += '\0';
  input += "http://127.0.0.1:" + std::to_string(port);
  input += '\0';
  input += token;
  return platform::crypto::SHA256Hex(input);
}

}  // namespace darovidiz::computerreadiness
