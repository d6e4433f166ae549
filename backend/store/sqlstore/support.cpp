// Time texts and the advisory-lock key.
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "store/sqlstore/internal.h"

namespace darovidiz::store::sqlstore {

namespace time = platform::time;

// Counts the fraction digits before the parser sees the text, so that ".123456789" passes and a
// tenth digit fails with an error quoting the whole text.
Result<Instant> ParseTime(std::string_view text) {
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

int64_t AdvisoryLockID(std::string_view workspace, std::string_view key) {
  std::string input;
  input.reserve(workspace.size() + 1 + key.size());
  // The zero byte marks where the workspace ends: without it ("a", "bc") and ("ab", "c") would
  // hash the same input and share a lock.
  input.append(workspace).append(1, '\0').append(key);
  const std::array<uint8_t, 8> digest = platform::crypto::BLAKE2b8(input);
  uint64_t n = 0;
  // The first digest byte becomes the most significant, so a first byte of 0x80 or more gives a
  // negative key.
  for (uint8_t byte : digest) n = (n << 8) | byte;
  return static_cast<int64_t>(n);
}

}  // namespace darovidiz::store::sqlstore
