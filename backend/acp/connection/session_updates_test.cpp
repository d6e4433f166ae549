/*
 * Exercises the command rules, the catalog's buffering and the text bound through their public
 * functions, using small JSON updates. Many inputs sit right at a limit or one step past it. The
 * catalog test is a single sequence on one object, so each expectation depends on the calls before
 * it and steps cannot be reordered freely.
 */
#include "acp/connection/session_updates.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

canonical::Value JSON(const std::string& text) { return canonical::DecodeLenient(text).value(); }

// Two limits are told apart here: 65 letters break the part limit though well under 128 bytes,
// while 64 + 1 + 64 = 129 bytes breaks only the total, each part being at its own maximum.
TEST(SlashCommandID, Table) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"review", true},
      {"review:pr", true},
      {"a-b_c:d9", true},
      {std::string(64, 'a'), true},
      {std::string(64, 'a') + ":" + std::string(63, 'b'), true},  // 128 bytes
      {"", false},
      {"Review", false},
      {"9lives", false},
      {"review:", false},
      {":review", false},
      {"a::b", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a') + ":" + std::string(64, 'b'), false},  // 129 bytes
      {"caf\xc3\xa9", false},
      {"a b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidSlashCommandID(c.id), c.valid) << c.id;
}

TEST(CommandDescription, CollapsesWhiteSpaceAndCutsAtACharacter) {
  EXPECT_EQ(BoundedCommandDescription("  run\t the\n\n tests  "), "run the tests");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xa0 escape.
  EXPECT_EQ(BoundedCommandDescription("a\xc2\xa0"
                                      "b"),
            "a b");  // no-break space is white space
  // 100 three-byte characters: cut below 240 bytes, never inside one.
  std::string wide;
  // These 300 bytes are cut at 240, exactly 80 characters, so nothing more has to be trimmed.
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";
  const std::string cut = BoundedCommandDescription(wide);
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_TRUE(platform::text::ValidUTF8(cut));
  std::string two;  // 150 two-byte characters after one ASCII letter: 239 bytes kept
  two = "x";
  // Of 301 bytes, the first 240 hold the "x", 119 whole characters and half of another; dropping
  // that half leaves 239.
  for (int i = 0; i < 150; ++i) two += "\xc3\xa9";
  EXPECT_EQ(BoundedCommandDescription(two).size(), 239u);
}

// The argument is inserted as raw JSON, which lets a case pass something other than an array.
std::string Announcement(const std::string& commands) {
  return R"({"sessionUpdate":"available_commands_update","availableCommands":)" + commands + "}";
}

TEST(AvailableCommands, ValidAnnouncements) {
  // The last two items have a bad bare name and an unknown scope; both commands are still
  // accepted, with an empty scope.
  auto got = ParseAvailableCommands(JSON(Announcement(R"([
      {"name":"review","description":"Review   the change"},
      {"name":"skill:fix","description":"x","_meta":{"bareName":"fix","scope":"repo"}},
      {"name":"other","description":"","_meta":{"bareName":"Bad","scope":"repo"}},
      {"name":"third","description":"","_meta":{"bareName":"third","scope":"global"}}])")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<SlashCommand>{{"review", "Review the change", ""},
                                             {"skill:fix", "x", "repo"},
                                             {"other", "", ""},
                                             {"third", "", ""}}));
  auto empty = ParseAvailableCommands(JSON(Announcement("[]")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(AvailableCommands, OneBadItemRefusesTheWholeAnnouncement) {
  std::string many = "[";
  // The names c0 to c256 are valid and distinct, so only the count, one over
  // kMaxAnnouncedCommands, can cause the refusal.
  for (int i = 0; i < 257; ++i) {
    many += (i ? "," : "") + std::string(R"({"name":"c)") + std::to_string(i) +
            R"(","description":""})";
  }
  many += "]";
  const std::string cases[] = {
      many,
      R"([{"name":"a","description":""},{"name":"a","description":""}])",
      R"([{"name":"a","description":"x\u0000y"}])",
      R"([{"name":"Bad","description":""}])",
      R"([{"name":"a"}])",
      R"([{"name":"a","description":1}])",
      R"(["a"])",
      R"({"name":"a"})",
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(ParseAvailableCommands(JSON(Announcement(c))).has_value()) << c.substr(0, 80);
  }
  // The list itself is acceptable here; the update's kind alone refuses it.
  EXPECT_FALSE(ParseAvailableCommands(JSON(R"({"sessionUpdate":"plan","availableCommands":[]})")));
}

TEST(CommandCatalog, PrebindWindows) {
  CommandCatalog cat;
  const std::vector<SlashCommand> one{{"a", "", ""}}, two{{"b", "", ""}};
  cat.Buffer("s0", one);  // no window open: lost
  EXPECT_FALSE(cat.Buffered("s0"));
  cat.BeginPrebindWindow();
  // s0 to s15 fill all sixteen places, so s16 is turned away while s3 can still be replaced.
  for (int i = 0; i < 16; ++i) cat.Buffer("s" + std::to_string(i), one);
  cat.Buffer("s16", one);  // a seventeenth session
  EXPECT_FALSE(cat.Buffered("s16"));
  cat.Buffer("s3", two);  // one of the sixteen: replaced
  EXPECT_EQ(cat.Buffered("s3"), two);
  cat.BufferControlInvalidation("s3");
  EXPECT_TRUE(cat.Bind("s3"));
  EXPECT_FALSE(cat.Bind("s3"));  // the flag is cleared by the bind
  EXPECT_EQ(cat.ForSession("s3"), two);
  EXPECT_EQ(cat.Buffered("s3"), two);  // stays until the last window ends
  // The count goes from 1 to 2 and back to 1, so the buffer survives this inner window.
  cat.BeginPrebindWindow();
  cat.EndPrebindWindow();
  EXPECT_TRUE(cat.Buffered("s3"));
  // The count reaches 0 and the buffer is emptied, but the copy made by Bind stays in the catalog.
  cat.EndPrebindWindow();
  EXPECT_FALSE(cat.Buffered("s3"));
  EXPECT_EQ(cat.ForSession("s3"), two);
  // Had the count dropped to -1, the Buffer call below would not see a closed window and would
  // store the list.
  cat.EndPrebindWindow();  // never below zero
  cat.Buffer("s1", one);
  EXPECT_FALSE(cat.Buffered("s1"));
}

TEST(AssistantTexts, CutToTheBoundAtACharacter) {
  AssistantTexts texts(10);
  texts.Append("s", "hello ");
  // Six bytes are held and six more arrive against a bound of 10, so only "worl" fits.
  texts.Append("s", "world!");
  EXPECT_EQ(texts.Text("s"), "hello worl");
  texts.Append("s", "more");
  EXPECT_EQ(texts.Text("s"), "hello worl");
  EXPECT_EQ(texts.Text("other"), "");

  AssistantTexts wide(10);
  wide.Append("s", "abcdefgh");
  wide.Append("s", "\xe2\x82\xac");  // would end at byte 11: dropped whole
  wide.Append("s", "z");             // nothing follows a cut
  // Eight bytes remain, under the bound, yet the "z" was refused because the cut had already
  // marked the text full.
  EXPECT_EQ(wide.Take("s"), "abcdefgh");
  EXPECT_EQ(wide.Text("s"), "");
}

}  // namespace
}  // namespace darovidiz::acp
