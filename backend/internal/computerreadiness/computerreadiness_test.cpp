/*
 * Checks the C++ digest against one that Python's hashlib computes at run time, and checks which
 * URLs and tokens are refused. No expected digest is written down, so the tests need a Python
 * interpreter they can run. Each table row names the port value that must enter the digest, or 0
 * for a refusal, and one loop handles both outcomes.
 */
#include "internal/computerreadiness/computerreadiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::computerreadiness {
namespace {

// The digest as Python's hashlib makes it from the label, the port's value and the token.
std::string PythonDigest(std::string_view label, int port, std::string_view token) {
  // The inputs travel as arguments, not as part of the script, so they need no escaping for
  // Python. The doubled backslash leaves \0 for Python to turn into the NUL byte.
  auto out = platform::oracle::RunPython(
      "import hashlib, sys\n"
      "label, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
      "data = label.encode() + b'\\0' + ('http://127.0.0.1:%d' % port).encode() + b'\\0' + "
      "token.encode()\n"
      "print(hashlib.sha256(data).hexdigest())\n",
      {std::string(label), std::to_string(port), std::string(token)});
  // The ASSERT macros need a function returning void, so a failed run is recorded here and an
  // empty string returned, which cannot equal a digest.
  EXPECT_TRUE(out);
  return out ? platform::oracle::Lines(*out).at(0) : "";
}

TEST(BridgeDigest, TheLabelsAreFixedAndDistinct) {
  EXPECT_EQ(kComputerLabel.size(), 37u);
  EXPECT_EQ(kQuestionLabel.size(), 37u);
  const std::string token(32, 't');
  auto computer = BridgeDigest(kComputerLabel, "http://127.0.0.1:8080", token);
  auto question = BridgeDigest(kQuestionLabel, "http://127.0.0.1:8080", token);
  ASSERT_TRUE(computer && question);
  // URL and token are the same in both calls, so only the label can make the difference.
  EXPECT_NE(*computer, *question);
  EXPECT_EQ(*question, PythonDigest(kQuestionLabel, 8080, token));
}

TEST(BridgeDigest, OnlyABarePlainLoopbackOriginAndABoundedToken) {
  struct Case {
    std::string url;
    std::string token;
    int port;  // 0: refused
  };
  const std::string token(64, 'c');
  // Several rows sit on either side of a limit: tokens of 256 and 257 bytes, ports 65535 and
  // 65536.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", std::string(256, 'k'), 8080},
      {"HTTP://127.0.0.1:8080", token, 8080},  // the scheme is folded
      {"http://127.0.0.1:08080", token, 8080},  // the port's value counts
      {"http://127.0.0.1:1", token, 1},
      {"http://127.0.0.1:65535", token, 65535},
      {"http://127.0.0.1:8080", std::string(257, 'k'), 0},
      {"http://127.0.0.1:8080", "", 0},
      {"http://127.0.0.1:8080/", token, 0},
      {"http://127.0.0.1:8080/x", token, 0},
      {"http://127.0.0.1:8080?", token, 0},
      {"http://127.0.0.1:8080?a=b", token, 0},
      {"http://127.0.0.1:8080#f", token, 0},
      {"http://user@127.0.0.1:8080", token, 0},
      {"http://@127.0.0.1:8080", token, 0},
      {"http://localhost:8080", token, 0},
      {"http://[::1]:8080", token, 0},
      {"http://127.0.0.2:8080", token, 0},
      {"https://127.0.0.1:8080", token, 0},
      {"http://127.0.0.1:0", token, 0},
      {"http://127.0.0.1:65536", token, 0},
      {"http://127.0.0.1:99999999999999999999", token, 0},
      {"http://127.0.0.1", token, 0},
      {"http://127.0.0.1:", token, 0},
      {"http://127.0.0.1:+80", token, 0},
      {"http:127.0.0.1:8080", token, 0},
      {"127.0.0.1:8080", token, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = BridgeDigest(kComputerLabel, c.url, c.token);
    if (c.port == 0) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    // Python gets the row's port number, not the URL text, so ":08080" must hash as 8080.
    EXPECT_EQ(*d, PythonDigest(kComputerLabel, c.port, c.token));
  }
}

}  // namespace
}  // namespace darovidiz::computerreadiness
