// The advisory-lock key against Python's hashlib.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "store/sqlstore/internal.h"

namespace darovidiz::store::sqlstore {
namespace {

TEST(AdvisoryLockIDTest, MatchesPythonBlake2bWithAnEightByteDigest) {
  // Covers an empty workspace and an empty key, a zero byte inside a workspace (the explicit
  // length 3 keeps the literal from ending there), multi-byte UTF-8, and texts longer than one
  // 128-byte BLAKE2b block.
  const std::pair<std::string, std::string> inputs[] = {
      {"ws", "key-1"},
      {"ws", "key-2"},
      {"workspace:alpha@example", "9f0c6a52-1d2e-4f7b-8a90-3c1b2d4e5f60"},
      {"w", ""},
      {"", "k"},
      {std::string("a\0b", 3), "c"},
      {"r\xc3\xa9sum\xc3\xa9", "\xe6\x97\xa5\xe5\xbf\x97"},
      {std::string(300, 'x'), std::string(512, 'y')},
  };
  // Each pair travels as hex because a process argument cannot hold a zero byte; the colon is no
  // hex digit, so {"w", ""} arrives as "77:" and still splits in two.
  const std::string script =
      "import hashlib, sys\n"
      "for pair in sys.argv[1:]:\n"
      "    w, k = (bytes.fromhex(x) for x in pair.split(':'))\n"
      "    d = hashlib.blake2b(w + b'\\0' + k, digest_size=8).digest()\n"
      "    print(int.from_bytes(d, 'big', signed=True))\n";
  std::vector<std::string> args;
  for (const auto& [w, k] : inputs) {
    args.push_back(platform::crypto::HexEncode(w) + ":" + platform::crypto::HexEncode(k));
  }
  auto out = platform::oracle::RunPython(script, args);
  ASSERT_TRUE(out) << "python3 did not run";
  std::istringstream lines(*out);
  bool negative = false;
  bool positive = false;
  for (const auto& [w, k] : inputs) {
    int64_t want = 0;
    // The script prints one number per pair in argument order, so reading in step with inputs
    // matches them up; missing output stops the test here.
    ASSERT_TRUE(lines >> want);
    const int64_t got = AdvisoryLockID(w, k);
    EXPECT_EQ(got, want) << platform::crypto::HexEncode(w) << " " << platform::crypto::HexEncode(k);
    (got < 0 ? negative : positive) = true;
  }
  EXPECT_TRUE(negative && positive) << "the inputs should cover both signs";
}

}  // namespace
}  // namespace darovidiz::store::sqlstore
