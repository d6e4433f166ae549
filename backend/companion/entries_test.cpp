// The text search the TOML entries use, against the standard library's own find.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "companion/internal.h"

namespace darovidiz::companion {
namespace {

// The generator has a fixed seed, so each run checks the same cases and a failure can be repeated.
TEST(FindTest, AnswersWhatTheStandardFindAnswers) {
  std::mt19937 random(7);
  // With only five characters, the first and last bytes often match where the middle does not,
  // which exercises the full comparison.
  const std::string_view alphabet = "#\n[ab";
  auto text_of = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[random() % alphabet.size()]);
    return s;
  };
  size_t found = 0;
  for (int round = 0; round < 20000; ++round) {
    // Lengths up to 299 reach both the 64-place loop and the byte-by-byte one.
    const std::string text = text_of(random() % 300);
    std::string what;
    if (random() % 2 == 0 && !text.empty()) {
      // A piece of the text itself, so that it is found.
      const size_t at = random() % text.size();
      what = text.substr(at, random() % (text.size() - at + 1));
    } else {
      what = text_of(random() % 6);
    }
    // Up to two past the end, where both searches must answer npos.
    const size_t from = random() % (text.size() + 3);
    const size_t want = std::string_view(text).find(what, from);
    ASSERT_EQ(Find(text, what, from), want)
        << "text \"" << text << "\", what \"" << what << "\", from " << from;
    found += want != std::string_view::npos;
  }
  EXPECT_GT(found, 5000u) << "the cases find something often enough to mean something";
}

// With SSE2, places 0 to 127 fall to two 64-place rounds and 128 to 149 to the byte loop.
TEST(FindTest, AWordAtEveryPlaceOfALongText) {
  const std::string_view word = "# vantorel-go-companion-v1";
  for (size_t at = 0; at < 150; ++at) {
    std::string text(at, '#');
    text += word;
    text += std::string(150 - at, '1');
    SCOPED_TRACE(at);
    EXPECT_EQ(Find(text, word), at);
    EXPECT_EQ(Find(text, word, at), at);
    EXPECT_EQ(Find(text, word, at + 1), std::string_view::npos);
    // Cut one byte short of the word's end: not there.
    EXPECT_EQ(Find(std::string_view(text).substr(0, at + word.size() - 1), word),
              std::string_view::npos);
    EXPECT_EQ(Count(text, word), 1u);
  }
  std::string lines;
  while (lines.size() < (1 << 20)) lines += "# " + std::string(74, 'x') + "\n";
  EXPECT_EQ(Find(lines, word), std::string_view::npos);
  // Lines are 77 bytes, so 13618 of them pass 1 MiB; the first has no line feed before it, leaving
  // 13617.
  EXPECT_EQ(Count(lines, "\n#"), lines.size() / 77 - 1);
  lines += word;
  EXPECT_EQ(Find(lines, word), lines.size() - word.size());
  // Count resumes one byte after each hit: 0, 1, 2.
  EXPECT_EQ(Count("aaaa", "aa"), 3u) << "overlapping occurrences count";
}

}  // namespace
}  // namespace darovidiz::companion
