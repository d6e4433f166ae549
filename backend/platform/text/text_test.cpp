/*
 * Checks the text helpers in two ways: against hand-written tables of inputs and wanted results,
 * and against Python, run through the oracle helper. An oracle test writes a small script, lets
 * Python print one line per item, and builds or parses the same lines on the C++ side before
 * comparing. Strings that may hold invalid UTF-8 or control bytes cross over as hexadecimal text,
 * so neither the script nor the output can be spoiled by them. Where a Python run fails,
 * value_or("") turns it into empty output, which then differs from what the test expects.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::platform::text {
namespace {

// The loop variable is unsigned so that the shift gives 0..15 for bytes from 0x80 up; as a signed
// char it could index before the table. Byte 0xC3 gives "c3", the same lower-case form that
// Python's bytes.hex() prints.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(Text, DecodeRuneTable) {
  // The length matters as much as the code point: U+FFFD comes back for a real replacement
  // character (3), an invalid sequence (1) and an empty string (0), and len alone tells them
  // apart. The NUL case passes its size because a plain literal would end at the zero byte.
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {std::string("\0x", 2), 0, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},      // a real U+FFFD is three bytes
      {"\xC0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1},          // overlong
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},  // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", 0xFFFD, 1},      // surrogate U+DFFF
      {"\xED\x9F\xBF", 0xD7FF, 3},      // just below the surrogates
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},      // stray continuation
      {"\xE2\x82", 0xFFFD, 1},  // truncated
      {"\xE2\x82z", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << Hex(c.in);
    EXPECT_EQ(r.len, c.len) << Hex(c.in);
  }
}

// What reaches a terminal as one line: controls and stray bytes as escapes, the rest unchanged.
TEST(Text, EscapeControlsTable) {
  // The C1 case is split into two literals because a hex escape takes every hex digit that
  // follows, so "\x9b2J" would not end after 9b. A real U+FFFD in the input stays as it is, while
  // stray bytes become escapes, so the two remain distinct in the output.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/home/ann/my project", "/home/ann/my project"},
      {"caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbd", "caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbd"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b]0;owned\x07x", "\\x1b]0;owned\\x07x"},
      {"\x7f\x01", "\\x7f\\x01"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},  // U+009B, a C1 control
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

// Encodes and decodes the whole range, more than a million values, which is why the checks in the
// loop are ASSERTs: the first failure ends the test instead of flooding the log.
TEST(Text, AppendRuneRoundTripsEveryCodePoint) {
  std::string s;
  for (char32_t cp = 0; cp <= kMaxRune; ++cp) {
    s.clear();
    AppendRune(s, cp);
    Rune r = DecodeRune(s);
    // Surrogates have no UTF-8 form, so they cannot round-trip; what must hold is that each comes
    // out as the three bytes of U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      ASSERT_EQ(s, "\xEF\xBF\xBD") << static_cast<uint32_t>(cp);
      continue;
    }
    ASSERT_EQ(r.cp, cp);
    ASSERT_EQ(r.len, s.size());
    ASSERT_TRUE(ValidUTF8(s)) << static_cast<uint32_t>(cp);
  }
  // The first value past the range, which the loop cannot reach, is replaced in the same way.
  s.clear();
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
}

TEST(Text, AppendRuneMatchesPython) {
  // The values sit where the encoded length changes: 0x7F and 0x80 (one to two bytes), 0x7FF and
  // 0x800 (two to three), 0xFFFF and 0x10000 (three to four). 0xD7FF and 0xE000 are the neighbours
  // of the surrogates, which Python itself refuses to encode.
  const char32_t cps[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  std::string script = "for cp in [";
  std::vector<std::string> mine;
  for (char32_t cp : cps) {
    script += std::to_string(cp) + ",";
    std::string s;
    AppendRune(s, cp);
    mine.push_back(Hex(s));
  }
  script += "]:\n  print(chr(cp).encode('utf-8').hex())\n";
  EXPECT_EQ(oracle::Lines(oracle::RunPython(script).value_or("")), mine);
}

// Byte strings built from bytes at the edges of the UTF-8 ranges, checked against Python's
// strict decoder (validity) and a decoder that replaces one invalid byte at a time.
TEST(Text, ValidityReplacementAndCountMatchPython) {
  // Several second bytes are valid only after certain lead bytes: 0x9F and 0xA0 separate good from
  // bad after E0 and ED, 0x8F and 0x90 after F0 and F4. Random picks from this small pool hit such
  // pairs far more often than picks from all 256 bytes would.
  const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA9, 0xBF,
                                0xC0, 0xC1, 0xC2, 0xC3, 0xDF, 0xE0, 0xE1, 0xE2, 0xEC, 0xED,
                                0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  std::vector<std::string> inputs;
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failing input comes back on the next
  // run. The unsigned product wraps by design, and the shift drops the low bits, which repeat with
  // short periods.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Lengths run from 0 to 8, so empty strings are among the inputs.
    size_t len = next() % 9;
    for (size_t k = 0; k < len; ++k) s.push_back(static_cast<char>(pool[next() % sizeof pool]));
    inputs.push_back(s);
  }
  // The error handler resumes one byte after the start of the error, giving one U+FFFD per invalid
  // byte. Python's built-in "replace" would turn the truncated pair E2 82 into a single U+FFFD,
  // where ToValidUTF8 must give two.
  std::string script =
      "import codecs, sys\n"
      "codecs.register_error('onebyte', lambda e: ('\\ufffd', e.start + 1))\n"
      "for line in sys.stdin.read().split():\n"
      "  b = bytes.fromhex(line[1:])\n"
      "  try:\n"
      "    b.decode('utf-8'); ok = 1\n"
      "  except UnicodeDecodeError:\n"
      "    ok = 0\n"
      "  t = b.decode('utf-8', 'onebyte')\n"
      "  print(ok, len(t), 'x' + t.encode('utf-8').hex())\n";
  // Feed the inputs through a here-document so the script stays small.
  std::string data;
  // The leading "x" keeps an empty input visible: split() drops blank lines, and the later lines
  // would then be matched with the wrong inputs.
  for (const auto& s : inputs) data.append("x").append(Hex(s)).append("\n");
  // The data holds only hex digits, "x" and newlines, so it cannot close the triple-quoted string.
  std::string wrapped = "import io, sys\nsys.stdin = io.StringIO('''" + data + "''')\n" + script;
  auto lines = oracle::Lines(oracle::RunPython(wrapped).value_or(""));
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& s = inputs[i];
    // Same layout as the Python line: validity, character count, repaired bytes. For E2 82 41 both
    // sides give "0 3 xefbfbdefbfbd41".
    std::string mine = std::string(ValidUTF8(s) ? "1" : "0") + " " + std::to_string(RuneCount(s)) +
                       " x" + Hex(ToValidUTF8(s));
    ASSERT_EQ(mine, lines[i]) << "input " << Hex(s);
  }
}

TEST(Text, IsSpaceMatchesWhiteSpaceProperty) {
  // Python's str.isspace is the White_Space property plus the separators U+001C..U+001F.
  auto lines = oracle::Lines(
      oracle::RunPython("for cp in range(0x110000):\n"
                        "  if chr(cp).isspace() and not 0x1c <= cp <= 0x1f: print(cp)\n")
          .value_or(""));
  // Both sets cover the whole code point range, so a character wrongly accepted shows up as well
  // as one that is missed.
  std::set<char32_t> want;
  for (const auto& l : lines) want.insert(static_cast<char32_t>(std::stoul(l)));
  std::set<char32_t> got;
  for (char32_t cp = 0; cp <= kMaxRune; ++cp) {
    if (IsSpace(cp)) got.insert(cp);
  }
  EXPECT_EQ(got, want);
  // Pins the size of the set independently of the Python run.
  EXPECT_EQ(got.size(), 25u);
}

TEST(Text, IsFormatCharMatchesUnicodeData) {
  auto lines =
      oracle::Lines(oracle::RunPython("import unicodedata\n"
                                      "for cp in range(0x110000):\n"
                                      "  if unicodedata.category(chr(cp)) == 'Cf': print(cp)\n")
                        .value_or(""));
  std::set<char32_t> want;
  for (const auto& l : lines) want.insert(static_cast<char32_t>(std::stoul(l)));
  std::set<char32_t> got;
  for (char32_t cp = 0; cp <= kMaxRune; ++cp) {
    if (IsFormatChar(cp)) got.insert(cp);
  }
  // The two directions are judged differently: an extra character here may be excused by an older
  // Unicode database in Python, a missing one may not.
  std::vector<uint32_t> only_got, only_want;
  for (char32_t cp : got) {
    if (!want.contains(cp)) only_got.push_back(cp);
  }
  for (char32_t cp : want) {
    if (!got.contains(cp)) only_want.push_back(cp);
  }
  // Characters newer than Python's Unicode database are unassigned (Cn) there.
  std::vector<std::string> args;
  // With no extra characters the argument list is empty, and Python's all() of nothing is True, so
  // the check still passes.
  for (uint32_t cp : only_got) args.push_back(std::to_string(cp));
  EXPECT_EQ(oracle::RunPython("import sys, unicodedata\n"
                              "print(all(unicodedata.category(chr(int(a))) == 'Cn'"
                              " for a in sys.argv[1:]))\n",
                              args)
                .value_or(""),
            "True\n");
  EXPECT_EQ(only_want, std::vector<uint32_t>{});
  // Fixed examples that need no Python. Tab, blank and U+00A0 are control or space characters, not
  // format characters.
  for (char32_t cp : {0xADu, 0x200Bu, 0x202Eu, 0x2060u, 0xFEFFu}) EXPECT_TRUE(IsFormatChar(cp));
  for (char32_t cp : {0x41u, 0x09u, 0x20u, 0xA0u}) EXPECT_FALSE(IsFormatChar(cp));
}

TEST(Text, TrimSpaceTable) {
  // C2 is the lead byte of both U+0085 and U+00A0, so the "a\xC2" case catches a backward scan
  // that judges a byte without decoding the whole sequence. U+001C stays in place although
  // Python's isspace accepts it; its literal is split because "a" is also a hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},      // U+3000 and U+00A0
      {"\xE2\x80\xA8 x \xC2\x85", "x"},    // U+2028 and U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xFF a \xFF", "\xFF a \xFF"},      // invalid bytes stop the trim
      {" a\xC2", "a\xC2"},                 // a lone lead byte is not a space
      {"\x1C"
       "a",
       "\x1C"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Hex(c.in);
}

TEST(Text, CutUTF8Table) {
  // The characters take 1, 2, 3, 4 and 1 bytes, so the permitted cuts are at 0, 1, 3, 6, 10 and
  // 11. A limit of 9 falls inside the emoji and goes back to 6; a limit beyond the end returns the
  // whole string.
  const std::string s = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";  // h é € 😀 !
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {s, 0, ""},
      {s, 1, "h"},
      {s, 2, "h"},
      {s, 3, "h\xC3\xA9"},
      {s, 4, "h\xC3\xA9"},
      {s, 5, "h\xC3\xA9"},
      {s, 6, "h\xC3\xA9\xE2\x82\xAC"},
      {s, 9, "h\xC3\xA9\xE2\x82\xAC"},
      {s, 10, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {s, 11, s},
      {s, 100, s},
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},  // invalid bytes are one-byte units
      {"a\xC3\xA9\x80z", 4, "a\xC3\xA9\x80"},
      {"a\xE2\x82z", 2, "a\xE2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << Hex(c.in) << " " << c.max;
  }
}

TEST(Text, NormalizationAndFoldingMatchPython) {
  const std::vector<std::string> inputs = {
      "",
      "e\xCC\x81",                             // e + combining acute
      "\xC3\xA9",                              // é composed
      "\xEF\xAC\x81",                          // ﬁ ligature
      "\xE2\x91\xA0",                          // ① circled one
      "\xED\x95\x9C\xEA\xB8\x80",              // 한글
      "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB",  // conjoining jamo of 한
      "\xE2\x84\xAB",                          // Å angstrom sign
      "A\xCC\x8A",                             // A + ring above
      "Stra\xC3\x9F"
      "e \xCE\xA3\xCE\xB1\xCF\x82 \xE1\xBA\x9E",  // Straße Σας ẞ
      "q\xCC\x87\xCC\xA3",                        // reordering of combining marks
  };
  std::string script = "import unicodedata\nfor h in [";
  // Inputs go in as hex so that the script stays plain ASCII.
  for (const auto& s : inputs) script.append("'").append(Hex(s)).append("',");
  script +=
      "]:\n"
      "  t = bytes.fromhex(h).decode('utf-8')\n"
      "  print('x' + unicodedata.normalize('NFC', t).encode().hex(),\n"
      "        'x' + unicodedata.normalize('NFKD', t).encode().hex(),\n"
      "        'x' + t.casefold().encode().hex())\n";
  auto lines = oracle::Lines(oracle::RunPython(script).value_or(""));
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto nfc = NFC(inputs[i]);
    auto nfkd = NFKD(inputs[i]);
    auto fold = CaseFold(inputs[i]);
    // All three results must hold a value before they are dereferenced below.
    ASSERT_TRUE(nfc && nfkd && fold) << Hex(inputs[i]);
    // The "x" marks keep three fields on the line even for the empty input. The ligature gives
    // "xefac81 x6669 x6669": NFC keeps it, while NFKD and folding both turn it into "fi".
    EXPECT_EQ(std::string("x")
                  .append(Hex(*nfc))
                  .append(" x")
                  .append(Hex(*nfkd))
                  .append(" x")
                  .append(Hex(*fold)),
              lines[i])
        << Hex(inputs[i]);
  }
}

TEST(Text, NormalizationRefusesInvalidUTF8) {
  // A byte that never occurs in UTF-8, a surrogate after a good character, an overlong NUL and a
  // truncated sequence.
  const std::string bad[] = {"\xFF", "a\xED\xA0\x80", "\xC0\x80", "\xE2\x82"};
  for (const auto& s : bad) {
    for (auto fn : {&NFC, &NFKD, &CaseFold}) {
      auto r = fn(s);
      ASSERT_FALSE(r) << Hex(s);
      EXPECT_EQ(r.error().Message(), "text: invalid UTF-8");
    }
  }
  auto nul = NFC(std::string("a\0b", 3));  // NUL is a character like any other
  ASSERT_TRUE(nul);
  EXPECT_EQ(*nul, std::string("a\0b", 3));
}

}  // namespace
}  // namespace darovidiz::platform::text

namespace darovidiz::platform::text {
namespace {

// Python's unicodedata decides the letters and numbers; the simple lower case of a character is
// the first character of Python's full lower case (U+0130 lowers to "i" and a combining dot).
TEST(TextOracle, LowerCaseAndLettersMatchPython) {
  const std::string sample =
      "Aa\u00c9\u00e9\u0130\u03a3\u0416\u00df\u1e9e\u2160\u00bd5\u0663_-. \t\u3000"
      "\u2028\u00aa\u02b0\u4e2d\u0301\u212a\U0001d400";
  const auto want = oracle::RunPython(
      "import sys, unicodedata\n"
      "for ch in sys.argv[1]:\n"
      "    low = ch.lower()[0]\n"
      "    cat = unicodedata.category(ch)\n"
      "    print('%04X %04X %d' % (ord(ch), ord(low), cat[0] in 'LN'))\n",
      {sample});
  ASSERT_TRUE(want);
  std::string got;
  std::string_view rest = sample;
  // Lowers one character at a time to give one line each, as the Python loop does. "A" gives "0041
  // 0061 1" and U+0130 gives "0130 0069 1".
  while (!rest.empty()) {
    const Rune r = DecodeRune(rest);
    const std::string lower = ToLower(rest.substr(0, r.len));
    char line[64];
    std::snprintf(line, sizeof line, "%04X %04X %d\n", static_cast<unsigned>(r.cp),
                  static_cast<unsigned>(DecodeRune(lower).cp), IsLetterOrNumber(r.cp) ? 1 : 0);
    got += line;
    rest.remove_prefix(r.len);
  }
  EXPECT_EQ(got, *want);
  EXPECT_EQ(ToLower("ABC\xff"), "abc\xef\xbf\xbd");
  // Upper case one character for one: a sharp s becomes the capital sharp s, not "SS".
  EXPECT_EQ(ToUpper("abc\xff"), "ABC\xef\xbf\xbd");
  EXPECT_EQ(ToUpper("\u0131\u00e9\u03c2\u00df"), "I\u00c9\u03a3\u1e9e");
}

}  // namespace
TEST(PercentDecode, EscapesAndPlus) {
  // An empty optional stands for a malformed escape, which differs from the empty string that an
  // empty input decodes to. An escaped NUL must survive as a one-byte string, and "%2B" yields a
  // plus sign, not a blank.
  const struct {
    const char* in;
    bool plus_is_space;
    std::optional<std::string> want;
  } cases[] = {
      {"g%5F1", true, "g_1"}, {"a+b", true, "a b"}, {"a+b", false, "a+b"},
      {"%2B", false, "+"},    {"%zz", true, {}},    {"%4", true, {}},
      {"%", false, {}},       {"", true, ""},       {"%00", true, std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
}

}  // namespace darovidiz::platform::text
