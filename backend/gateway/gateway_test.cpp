#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace darovidiz::gateway {
namespace {

TEST(TokenTest, OnlyFortyThreeBase64URLCharactersPass) {
  const std::string good = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
  ASSERT_EQ(good.size(), 43u);
  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {good, true},
      {good.substr(0, 42), false},
      {good + "A", false},
      {good.substr(0, 42) + "=", false},
      {good.substr(0, 42) + "+", false},
      {good.substr(0, 42) + "/", false},
      {" " + good.substr(1), false},
      {good.substr(1) + "\n", false},
      {good.substr(0, 41) + "\xc3\xa9", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto token = TokenFromEnvironment([&](std::string_view name) {
      return name == "VANTOREL_DESKTOP_TOKEN" ? tc.value : std::string();
    });
    if (tc.ok) {
      ASSERT_TRUE(token);
      EXPECT_EQ(*token, tc.value);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Message(), "gateway: desktop capability is unavailable");
    }
  }
}

// A stream whose reads fail rather than end.
class FailingBuf : public std::streambuf {
 protected:
  int_type underflow() override { throw std::ios_base::failure("read failed"); }
};

TEST(ParentEOFTest, FiresAtEndOfInputOnAReadErrorAndAtOnceWithoutInput) {
  StopSignal none = ParentEOF(nullptr);
  EXPECT_FALSE(none.Recv().has_value());  // closed: Recv ends without a value

  std::istringstream in(std::string(100000, 'x'));
  StopSignal eof = ParentEOF(&in);
  EXPECT_FALSE(eof.Recv().has_value());
  EXPECT_TRUE(eof.Closed());

  FailingBuf buf;
  std::istream failing(&buf);
  StopSignal err = ParentEOF(&failing);
  EXPECT_FALSE(err.Recv().has_value());
}

}  // namespace
}  // namespace darovidiz::gateway
