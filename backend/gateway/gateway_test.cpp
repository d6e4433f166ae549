/*
 * Checks the token reader and the two stop signals against real inputs. The token cases go through
 * a lookup function, so the process environment plays no part. The signal tests block in Recv
 * until the channel is closed, so a signal that never fires shows up as a hang rather than a
 * failed expectation.
 */
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace darovidiz::gateway {
namespace {

TEST(TokenTest, OnlyFortyThreeBase64URLCharactersPass) {
  // 26 lower-case letters, 10 capitals, 4 digits and "-_Z" make 43, so both non-alphanumeric
  // characters of the alphabet are covered.
  const std::string good = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
  ASSERT_EQ(good.size(), 43u);
  struct Case {
    std::string value;
    bool ok;
  };
  // Apart from the short, long and empty values, the bad ones keep the length at 43 bytes, so the
  // alphabet alone refuses them; 41 characters plus the two bytes of one accented letter is such a
  // case.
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
  // The istream catches this exception and sets its bad bit, so the reader sees a failed stream,
  // not a throw.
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

TEST(ParentWatchTest, FiresAtEndOfInputAndOnAnInvalidDescriptorAndStopsWhenAsked) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto watch = ParentWatch::Start(p[0]);
  ASSERT_TRUE(watch);
  // The bytes must be drained before the closed write end is seen as end of input.
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  ::close(p[1]);
  EXPECT_FALSE((*watch)->Signal().Recv().has_value());
  (*watch)->Stop();
  ::close(p[0]);

  // A descriptor that is not open: the error fires it like end of input.
  const int unused = 1 << 20;
  // Makes sure the number really is not open, or the next watch would test something else.
  ASSERT_EQ(::fcntl(unused, F_GETFD), -1);
  auto invalid = ParentWatch::Start(unused);
  ASSERT_TRUE(invalid);
  EXPECT_FALSE((*invalid)->Signal().Recv().has_value());

  // A parent still there: the owner's stop wakes and joins the watcher, which has not fired.
  int r[2];
  ASSERT_EQ(::pipe(r), 0);
  // The write end r[1] stays open, so no end of input can fire the signal before Stop.
  auto open = ParentWatch::Start(r[0]);
  ASSERT_TRUE(open);
  (*open)->Stop();
  EXPECT_FALSE((*open)->Signal().Closed());
  // Destroys the watch after an explicit Stop, so stopping twice must work; the descriptor is
  // closed only afterwards.
  open->reset();
  ::close(r[0]);
  ::close(r[1]);
}

}  // namespace
}  // namespace darovidiz::gateway
