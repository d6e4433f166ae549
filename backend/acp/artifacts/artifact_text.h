// Small text helpers of the artifact checks: white-space trimming, SHA-256 in hex.
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp::artifact_text {

// s without leading and trailing ASCII white space.
inline std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && platform::text::IsAsciiSpace(s[b])) ++b;
  while (e > b && platform::text::IsAsciiSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

inline std::string Hex(const std::array<uint8_t, 32>& digest) {
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

using platform::crypto::SHA256Hex;

}  // namespace darovidiz::acp::artifact_text
