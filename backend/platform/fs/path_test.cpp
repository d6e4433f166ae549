/*
 * Checks the lexical path functions against literal inputs and expected texts, without touching
 * the file system. Clean and Rel are driven by tables of rows, while Join, Base and Dir are
 * checked by single calls. A further case for Clean or Rel needs just one more row.
 */
#include "platform/fs/path.h"

#include <gtest/gtest.h>

namespace darovidiz::platform::fs {
namespace {

TEST(CleanTest, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"/Users/user/src/./My Project/", "/Users/user/src/My Project"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/b/../../..", ".."},
      {"/a/b/c/../../d", "/a/d"},
      {"abc/def/../../..", ".."},
      {"..a/.b", "..a/.b"},
  };
  // The input is printed with a mismatch, and the remaining rows still run.
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(JoinBaseDirTest, Elements) {
  EXPECT_EQ(Join("/home", "workspaces", "key"), "/home/workspaces/key");
  // Cleaning comes after joining, so the ".." removes "home" across the doubled slash.
  EXPECT_EQ(Join("/home/", "../x"), "/x");
  EXPECT_EQ(Join("", "a"), "a");
  // Stays empty, although Clean on its own would give ".".
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("name"), "name");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("/"), "/");
  EXPECT_EQ(Dir("name"), ".");
}

TEST(RelTest, RelativePaths) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/", "/a/b", "a/b"},
      {"/", "/", "."},
      {"/home", "/home/workspaces/k", "workspaces/k"},
      {"/home/", "/home", "."},
      {"/home", "/homer", "../homer"},
      {"/home/a", "/other/b", "../../other/b"},
      {"/a/b/c", "/a", "../.."},
      {"a/b", "a/b/c/d", "c/d"},
      {"a", "b", "../b"},
      {".", "a", "a"},
      {"/a", "b", nullptr},
      {"a", "/b", nullptr},
      {"..", "a", nullptr},
  };
  for (const Case& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << " " << c.target;
    } else {
      // Ends the test on failure, because the next check reads the value.
      ASSERT_TRUE(got) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
  // The message names the target first, the reverse of the argument order.
  EXPECT_EQ(Rel("a", "/b").error().Message(), "Rel: can't make /b relative to a");
}

}  // namespace
}  // namespace darovidiz::platform::fs
