/*
 * Exercises the error tree from the outside: wrapping, joining, typed lookup, quoting, list
 * formatting and early return through DZ_TRY. One file-wide sentinel serves the identity checks,
 * and two small helper functions give DZ_TRY a chain of calls to leave.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace darovidiz::platform::errors {
namespace {

const Error kErrSentinel("sentinel failure");

// A detail type known only to these tests, which shows that As finds types the library has never
// heard of.
struct CodeDetail : Detail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(Errors, WrapKeepsSentinelReachableAndText) {
  Error wrapped = Wrap(Wrap(kErrSentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: sentinel failure");
  EXPECT_TRUE(Is(wrapped, kErrSentinel));
  EXPECT_FALSE(Is(wrapped, Error("sentinel failure")));  // same text, other identity
}

TEST(Errors, JoinExposesMembersAndFindsThroughThem) {
  EXPECT_FALSE(Join({}).has_value());
  auto detailed = Error::WithDetail("coded", std::make_shared<CodeDetail>(7));
  // The detail sits under a wrap that is itself a member, so As must go through a member and then
  // its cause to find 7.
  auto joined = Join({Error("a"), Wrap(detailed, "ctx"), kErrSentinel});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Message(), "a\nctx: coded\nsentinel failure");
  EXPECT_EQ(joined->Members().size(), 3u);
  EXPECT_TRUE(Is(*joined, kErrSentinel));
  const CodeDetail* d = As<CodeDetail>(*joined);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_EQ(As<CodeDetail>(Error("plain")), nullptr);
}

// The case with a zero byte passes its length, since a plain literal would end at that byte.
TEST(Errors, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable stays raw
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                           // invalid bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Errors, ListFormsGoSlice) {
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"allow", "warn", "block"}), "[allow warn block]");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Wrap(kErrSentinel, "odd"));
  return v / 2;
}

// Quarter(8) goes 8, 4, 2. Quarter(6) gets 3 from the first Half, and the second Half refuses 3,
// so its error leaves through the later DZ_TRY.
Result<int> Quarter(int v) {
  int h = DZ_TRY(Half(v));
  return DZ_TRY(Half(h));
}

TEST(Errors, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrSentinel));
}

}  // namespace
}  // namespace darovidiz::platform::errors
