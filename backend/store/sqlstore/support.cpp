// Time texts, UUIDs and the advisory-lock key.
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "store/sqlstore/internal.h"

namespace darovidiz::store::sqlstore {

namespace time = platform::time;

std::string formatTime(Instant t) {
  const time::CivilTime c = time::ToCivilUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanos / 1000);
}

Result<Instant> parseTime(std::string_view text) {
  // Seconds end at byte 19 ("YYYY-MM-DDTHH:MM:SS"); a fraction follows there.
  if (text.size() > 19 && text[19] == '.') {
    size_t digits = 0;
    while (20 + digits < text.size() && text[20 + digits] >= '0' && text[20 + digits] <= '9') {
      ++digits;
    }
    if (digits > 9) {
      return errors::Fail(
          fmt::format("time text {} has more than nine fraction digits", errors::Quote(text)));
    }
  }
  return time::ParseRFC3339(text);
}

Result<std::string> newUUID() {
  std::string b = DZ_TRY(platform::crypto::RandomBytes(16));
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = platform::crypto::HexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

int64_t advisoryLockID(std::string_view workspace, std::string_view key) {
  std::string input;
  input.reserve(workspace.size() + 1 + key.size());
  input.append(workspace).append(1, '\0').append(key);
  const std::array<uint8_t, 8> digest = platform::crypto::BLAKE2b8(input);
  uint64_t n = 0;
  for (uint8_t byte : digest) n = (n << 8) | byte;
  return static_cast<int64_t>(n);
}

}  // namespace darovidiz::store::sqlstore
