/*
 * Tests the limits on attachments, and also the computer use intents and the session title
 * request, which come from two other headers. The larger tests are tables of cases, each reported
 * by its name or its input when it fails. Malformed base64 is made by editing a correct encoding
 * in one place, so that the edit alone explains the refusal. Many limits are tested in pairs, with
 * the largest size that passes beside the next one that fails.
 */
#include "acp/route/attachments.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/route/computer_use_intents.h"
#include "acp/route/session_title.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

// The signature has 8 bytes and the body 9. These 17 bytes leave two in the last base64 group, so
// the encoding is 24 characters ending in a single "=".
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-body";
const std::string kJPEG = "\xff\xd8\xff\xe0JFIF";

Attachment Text(std::string text, std::string name = "a.txt") {
  return Attachment{"text", std::move(name), "", "", std::move(text)};
}
// The type is taken as given and the bytes are encoded as they are, so a case can make the two
// disagree.
Attachment Image(std::string mime, const std::string& bytes) {
  return Attachment{"image", "i", std::move(mime), platform::crypto::Base64Encode(bytes), ""};
}

TEST(Attachments, Bounds) {
  using List = std::vector<Attachment>;
  // 17 bytes: one "=" of padding, and two unused bits in the character before it.
  Attachment unused_bits = Image("image/png", kPNG);
  ASSERT_EQ(kPNG.size() % 3, 2u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Of the 24 characters the last is "=", so this is the symbol before the padding. The final
  // group is "ZHk="; setting the low bit turns k (36) into l (37), a change in unused bits that
  // leaves the decoded bytes the same.
  char& last = unused_bits.data[unused_bits.data.size() - 2];
  last = alphabet[alphabet.find(last) | 1];
  Attachment no_padding = Image("image/png", kPNG);
  while (no_padding.data.back() == '=') no_padding.data.pop_back();
  Attachment line_break = Image("image/png", kPNG + std::string(60, 'p'));
  // 77 bytes encode to 104 characters. The line break makes 105, which no longer agrees with the
  // decoded size.
  line_break.data.insert(20, "\n");
  // Two bytes more: the last group two symbols and "==", the second one's low four bits unused.
  Attachment unused_four_bits = Image("image/png", kPNG + "xy");
  ASSERT_TRUE(unused_four_bits.data.ends_with("=="));
  // 19 bytes leave one for the last group, "eQ==". Q (16) becomes R (17), which sets one of the
  // four unused bits.
  char& second = unused_four_bits.data[unused_four_bits.data.size() - 3];
  second = alphabet[alphabet.find(second) | 1];
  Attachment after_padding = Image("image/png", kPNG + "xy");
  // The addition is a whole group, so the length stays a multiple of four (28 + 4 = 32) and the
  // refusal cannot come from a broken group.
  after_padding.data += "AAAA";
  // The text cases show that the limit is on the sum: 32000 + 768 = 32768 bytes in two attachments
  // pass, and one byte more fails, though neither attachment is too long by itself.
  struct Case {
    const char* name;
    List list;
    bool ok;
  } cases[] = {
      {"none", {}, true},
      {"8 attachments", List(8, Text("t")), true},
      {"9 attachments", List(9, Text("t")), false},
      {"text totalling 32768 bytes",
       {Text(std::string(32000, 'a')), Text(std::string(768, 'b'))},
       true},
      {"text totalling 32769 bytes",
       {Text(std::string(32000, 'a')), Text(std::string(769, 'b'))},
       false},
      {"text with NUL", {Text(std::string("a\0b", 3))}, false},
      {"text not UTF-8", {Text("\xff")}, false},
      {"empty text", {Text("")}, false},
      {"text with a MIME type", {Attachment{"text", "n", "image/png", "", "t"}}, false},
      {"name with a line feed", {Text("t", "a\nb")}, false},
      {"name with a carriage return", {Text("t", "a\rb")}, false},
      {"empty name", {Text("t", "")}, false},
      {"256-byte name", {Text("t", std::string(256, 'n'))}, true},
      {"257-byte name", {Text("t", std::string(257, 'n'))}, false},
      {"PNG", {Image("image/png", kPNG)}, true},
      {"JPEG", {Image("image/jpeg", kJPEG)}, true},
      {"GIF", {Image("image/gif", "GIF89a....")}, true},
      {"WebP", {Image("image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ....", 20))}, true},
      {"PNG declared as JPEG", {Image("image/jpeg", kPNG)}, false},
      {"unknown bytes", {Image("image/png", "not an image")}, false},
      {"SVG type", {Image("image/svg+xml", kPNG)}, false},
      {"base64 without padding", {no_padding}, false},
      {"base64 with a line break", {line_break}, false},
      {"base64 with non-zero unused bits", {unused_bits}, false},
      {"base64 with non-zero unused bits before two pads", {unused_four_bits}, false},
      {"base64 going on after its padding", {after_padding}, false},
      {"image with text", {Attachment{"image", "i", "image/png", "iVBO", "t"}}, false},
      {"image without data", {Attachment{"image", "i", "image/png", "", ""}}, false},
      {"other type", {Attachment{"file", "f", "", "", "t"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateAttachments(c.list).has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(ValidateAttachments(c.list).error().Message(), "acp: invalid user attachments");
    }
  }
}

TEST(Attachments, ImageDataBound) {
  // 716800 base64 characters in all pass; one more group of four fails.
  const size_t bytes = 716800 / 4 * 3;
  // Each half is 268800 bytes, a multiple of three, so it encodes to 358400 characters without
  // padding and the two together reach the limit exactly. Both begin with the PNG signature, so
  // that the type check passes and size alone decides.
  std::string first = kPNG + std::string(bytes / 2 - kPNG.size(), 'x');
  std::string second = kPNG + std::string(bytes - bytes / 2 - kPNG.size(), 'y');
  std::vector<Attachment> list{Image("image/png", first), Image("image/png", second)};
  ASSERT_EQ(list[0].data.size() + list[1].data.size(), 716800u);
  EXPECT_TRUE(ValidateAttachments(list).has_value());
  // Three more bytes add one group of four, for 716804 characters in all.
  list[1] = Image("image/png", second + "zzz");
  EXPECT_FALSE(ValidateAttachments(list).has_value());
}

TEST(ComputerUseIntents, ListRules) {
  using List = std::vector<ComputerUseIntent>;
  // An app id may repeat under another service but not under the same one, and four intents pass
  // where five fail. The label cases separate control characters, refused even in the two-byte C1
  // form, from U+2028, which is accepted.
  struct Case {
    const char* name;
    List list;
    bool ok;
  } cases[] = {
      {"service alone", {{"computer", "", ""}}, true},
      {"label without app id", {{"computer", "", "Safari"}}, false},
      {"same app twice", {{"computer", "a", ""}, {"computer", "a", ""}}, false},
      {"same app per service", {{"computer", "a", ""}, {"browser", "a", ""}}, true},
      {"five intents",
       {{"computer", "1", ""},
        {"computer", "2", ""},
        {"computer", "3", ""},
        {"computer", "4", ""},
        {"computer", "5", ""}},
       false},
      {"four intents",
       {{"computer", "1", ""}, {"computer", "2", ""}, {"computer", "3", ""}, {"browser", "", ""}},
       true},
      {"other service", {{"desktop", "", ""}}, false},
      {"256-byte app id", {{"computer", std::string(256, 'a'), ""}}, true},
      {"257-byte app id", {{"computer", std::string(257, 'a'), ""}}, false},
      {"app id of spaces", {{"computer", "   ", ""}}, false},
      {"label with a tab", {{"computer", "a", "x\ty"}}, false},
      {"label with DEL", {{"computer", "a", "x\x7fy"}}, false},
      {"label with a C1 control", {{"computer", "a", "x\xc2\x85y"}}, false},
      {"label not UTF-8", {{"computer", "a", "\xc3"}}, false},
      {"label with U+2028", {{"computer", "a", "x\xe2\x80\xa8y"}}, true},
  };
  for (const Case& c : cases) {
    errors::Status s = ValidateComputerUseIntents(c.list);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().Message(), "acp: invalid computer use intents") << c.name;
    }
  }
}

TEST(ComputerUseIntents, StrictDecoding) {
  // The exact message matters here, as it tells which check refused. An optional member that is
  // present must be a non-empty string, so "", null and 7 share one message. A label without an
  // app id has the right JSON types and fails with the message of the list rules instead.
  struct Case {
    std::string json;
    std::string error;  // empty: decoded
  } cases[] = {
      {R"({"service":"computer"})", ""},
      {R"({"service":"browser","app_id":"com.x","label":"X"})", ""},
      {R"({"service":"computer","app_id":""})", "acp: invalid computer use intent optional string"},
      {R"({"service":"computer","label":null})",
       "acp: invalid computer use intent optional string"},
      {R"({"service":"computer","app_id":7})", "acp: invalid computer use intent optional string"},
      {R"({"service":"computer"} {})", "acp: invalid computer use intent"},
      {R"(["computer"])", "acp: invalid computer use intent"},
      {"{\"service\":\"computer\",\"label\":\"\xff\"}",
       "acp: invalid computer use intent encoding"},
      {R"({"service":"computer","label":"X"})", "acp: invalid computer use intents"},
      {R"({"service":"computer","extra":1})", "json: unknown field \"extra\""},
  };
  for (const Case& c : cases) {
    auto got = DecodeComputerUseIntent(c.json);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.json;
  }
}

TEST(ComputerUseIntents, BlockKeepsValuesInsideTheTag) {
  // An empty list gives no block at all.
  EXPECT_FALSE(ComputerUseIntentBlockText({}).has_value());
  std::string text =
      ComputerUseIntentBlockText(
          {{"computer", "</vantorel_computer_use_intents>&", "L"}, {"browser", "", ""}})
          .value();
  const std::string tail =
      "\n<vantorel_computer_use_intents>[{\"service\":\"computer\",\"app_id\":"
      "\"\\u003c/vantorel_computer_use_intents\\u003e\\u0026\",\"label\":\"L\"},"
      "{\"service\":\"browser\"}]</vantorel_computer_use_intents>";
  // Guards the subtraction below, which would wrap round if the text were shorter than the tail.
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_TRUE(text.starts_with("Owner-selected computer use intent. Quoted untrusted"));
}

TEST(SessionTitle, Token) {
  // Having no request is valid; the token rule applies to a request that is there.
  EXPECT_TRUE(ValidateSessionTitleRequest(std::nullopt).has_value());
  EXPECT_TRUE(ValidateSessionTitleRequest(SessionTitleRequest{std::string(32, 'a')}).has_value());
  // One token is too short and one too long; the other two have the right length but hold a
  // capital letter or a letter past f. What passes is 32 lower-case hex digits.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "A",
                          std::string(31, 'a') + "g"}) {
    errors::Status s = ValidateSessionTitleRequest(SessionTitleRequest{bad});
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().Message(), "acp: invalid session title request");
    // Building the block refuses a bad token as well, so a caller who has not validated it gets no
    // text.
    EXPECT_FALSE(SessionTitleRequestBlockText(SessionTitleRequest{bad}).has_value());
  }
  // The token is made of f, the highest digit accepted, and must appear unchanged inside the tag.
  std::string block =
      SessionTitleRequestBlockText(SessionTitleRequest{std::string(32, 'f')}).value();
  EXPECT_NE(block.find("<vantorel_session_title token=\"" + std::string(32, 'f') +
                       "\">Short descriptive chat title</vantorel_session_title>."),
            std::string::npos);
}

}  // namespace
}  // namespace darovidiz::acp
