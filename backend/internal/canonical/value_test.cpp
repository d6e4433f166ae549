/*
 * Pins the behaviour of the canonical value types with tables of literal cases: integers parsed
 * from decimal text, the tagged value that wraps one JSON kind at a time, and the object that
 * keeps its keys sorted. Integers are compared through their text, so numbers far beyond 64 bits
 * are still checked digit by digit. Object tests read the keys back by iterating, which makes the
 * iteration order itself part of what is asserted.
 */
#include "internal/canonical/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace darovidiz::canonical {
namespace {

TEST(IntTest, FromDecimalNormalizes) {
  struct Case {
    std::string text;
    std::string want;
    bool fits;
    int64_t value;
    int sign;
  };
  const std::vector<Case> cases = {
      {"0", "0", true, 0, 0},
      {"-0", "0", true, 0, 0},
      {"-000", "0", true, 0, 0},
      {"007", "7", true, 7, 1},
      {"-42", "-42", true, -42, -1},
      {"999999999999999999", "999999999999999999", true, 999999999999999999, 1},
      {"9223372036854775807", "9223372036854775807", true, INT64_MAX, 1},
      {"-9223372036854775808", "-9223372036854775808", true, INT64_MIN, -1},
      {"9223372036854775808", "9223372036854775808", false, 0, 1},
      {"-9223372036854775809", "-9223372036854775809", false, 0, -1},
      {"0001234567890123456789012345678901234567890", "1234567890123456789012345678901234567890",
       false, 0, 1},
      {"-1234567890123456789012345678901234567890", "-1234567890123456789012345678901234567890",
       false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto i = Int::FromDecimal(c.text);
    // Fatal on failure, because the lines below dereference the result.
    ASSERT_TRUE(i) << i.error().Message();
    EXPECT_EQ(i->String(), c.want);
    // Int64 answers with a value and a flag that says whether the number fits. Outside the 64-bit
    // range the value must be 0, not a truncated remainder: 9223372036854775808, one past
    // INT64_MAX, gives {0, false} while its sign stays 1.
    EXPECT_EQ(i->Int64(), std::make_pair(c.fits ? c.value : int64_t{0}, c.fits));
    EXPECT_EQ(i->Sign(), c.sign);
    EXPECT_EQ(i->IsZero(), c.sign == 0);
    // Equal values compare equal however they were spelled.
    EXPECT_EQ(*i, *Int::FromDecimal(c.want));
  }
}

TEST(IntTest, FromDecimalRefusesNonDecimal) {
  for (std::string text : {"", "-", "+1", "1a", " 1", "1.0", "1e3", "--1", "0x10"}) {
    auto i = Int::FromDecimal(text);
    ASSERT_FALSE(i) << text;
    // The message quotes the refused text whole, so an empty input still shows up as a pair of
    // quotes.
    EXPECT_EQ(i.error().Message(), "invalid JSON integer " + errors::Quote(text));
  }
}

TEST(IntTest, DefaultIsZero) {
  Int i;
  EXPECT_EQ(i.String(), "0");
  EXPECT_TRUE(i.IsZero());
  EXPECT_EQ(i.Int64(), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(i, Int::NewInt(0));
  // Same magnitude, opposite sign: equality has to take the sign into account.
  EXPECT_FALSE(Int::NewInt(1) == Int::NewInt(-1));
}

TEST(ValueTest, KindsAndAccessors) {
  EXPECT_TRUE(Value().IsAbsent());
  EXPECT_FALSE(Value(Null{}).IsAbsent());
  EXPECT_EQ(Value(Null{}).kind(), Kind::Null);
  EXPECT_EQ(Value(true).kind(), Kind::Bool);
  // A string literal decays to a pointer, and the language prefers turning a pointer into bool
  // over building a string class from it. This pins that a literal still becomes a String.
  EXPECT_EQ(Value("x").kind(), Kind::String);
  EXPECT_EQ(Value(std::string_view("x")).AsString(), "x");
  // Machine integers are Ints, never booleans or floats.
  EXPECT_EQ(Value(7).kind(), Kind::Int);
  // uint8_t is usually an alias of unsigned char, so this checks that it is read as the number 7
  // and not as a character.
  EXPECT_EQ(Value(uint8_t{7}).AsInt().String(), "7");
  EXPECT_EQ(Value(int64_t{-7}).AsInt().String(), "-7");
  EXPECT_EQ(Value(1.5).kind(), Kind::Float);
  EXPECT_EQ(Value(Array{1, "a"}).AsArray().size(), 2u);
  EXPECT_EQ(Value(Object{{"k", 1}}).AsObject().size(), 1u);
}

TEST(ValueTest, KindNames) {
  EXPECT_EQ(KindName(Kind::Null), "null");
  EXPECT_EQ(KindName(Kind::Bool), "boolean");
  EXPECT_EQ(KindName(Kind::String), "string");
  EXPECT_EQ(KindName(Kind::Int), "integer");
  EXPECT_EQ(KindName(Kind::Float), "float");
  EXPECT_EQ(KindName(Kind::Array), "array");
  EXPECT_EQ(KindName(Kind::Object), "object");
}

// Returns the keys in iteration order without sorting them, so callers can assert the order.
std::vector<std::string> Keys(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  return keys;
}

TEST(ObjectTest, KeepsBytewiseOrder) {
  Object o;
  // Bytes compare as unsigned: "B" (0x42) comes before "a" (0x61), and the key starting with 0xc3
  // comes last, where a signed comparison would put it first. A prefix such as "a" sorts before
  // "aa".
  for (std::string k : {"b", "a", "B", "\xc3\xa9", "aa", ""}) o.Set(k, 1);
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"", "B", "a", "aa", "b", "\xc3\xa9"}));
  ASSERT_NE(o.Find("aa"), nullptr);
  EXPECT_EQ(o.Find("aa")->AsInt().String(), "1");
  EXPECT_EQ(o.Find("c"), nullptr);
  EXPECT_FALSE(o.Contains("A"));
}

TEST(ObjectTest, SetReplacesInsertKeeps) {
  Object o;
  EXPECT_TRUE(o.Insert("k", 1));
  EXPECT_FALSE(o.Insert("k", 2));
  EXPECT_EQ(o.Find("k")->AsInt().String(), "1");
  o.Set("k", 3);
  EXPECT_EQ(o.Find("k")->AsInt().String(), "3");
  EXPECT_EQ(o.size(), 1u);
  // A key repeated in a literal behaves like Set, not Insert: the last value, 4, wins and the size
  // stays 2.
  Object lit{{"k", 1}, {"j", 2}, {"k", 4}};
  EXPECT_EQ(lit.size(), 2u);
  EXPECT_EQ(lit.Find("k")->AsInt().String(), "4");
}

TEST(ObjectTest, FromMembers) {
  struct Case {
    std::vector<std::string> keys;
    std::string repeat;  // empty: no repeat expected
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"a", "b", "c"}, ""},
      {{"c", "a", "b"}, ""},
      {{"a", "a"}, "a"},
      // "b" repeats at position 2, "a" only at position 3: the first repeat met in order is "b",
      // although "a" sorts first.
      {{"b", "a", "b", "a"}, "b"},
      {{"z", "y", "x", "y", "z"}, "y"},
      {{"a", "b", "c", "d", "c", "b", "a"}, "c"},
  };
  for (const Case& c : cases) {
    std::vector<Object::Member> members;
    // Each value is the member's position in the input. For {"c", "a", "b"} the key "c" must still
    // hold 0 after ordering, which proves that values move together with their keys.
    for (size_t i = 0; i < c.keys.size(); ++i) members.emplace_back(c.keys[i], Value(int(i)));
    auto r = Object::FromMembers(std::move(members));
    // FromMembers yields either the object or the repeated key as a string.
    if (c.repeat.empty()) {
      ASSERT_TRUE(std::holds_alternative<Object>(r));
      const Object& o = std::get<Object>(r);
      std::vector<std::string> want = c.keys;
      // std::string also orders by unsigned bytes, so a plain sort gives the order the object must
      // have.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(Keys(o), want);
      for (size_t i = 0; i < c.keys.size(); ++i) {
        EXPECT_EQ(o.Find(c.keys[i])->AsInt().String(), std::to_string(i));
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.repeat);
    }
  }
}

}  // namespace
}  // namespace darovidiz::canonical
