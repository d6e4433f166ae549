/*
 * Pins down which result blocks ValidateComputerContent accepts and the exact message it gives for
 * the rest. The first test builds one good PNG and one good JPEG, bends the PNG into refused forms
 * and runs the table through one loop. The second reaches the JSON bound by escaping alone and
 * holds ComputerContentJSONSize to the length ComputerContentJSON really writes. The third stands
 * on both sides of the pixel bound. The images are encoded at run time, so no stored files are
 * needed.
 */
#include "mcpbridge/computer_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/image/image.h"

namespace darovidiz::mcpbridge {
namespace {

namespace crypto = platform::crypto;
namespace image = platform::image;

// Three bytes per pixel, all 0x40. The cast widens w before the product, so it is not computed in
// 32 bits.
std::string Base64PNG(uint32_t w, uint32_t h) {
  return crypto::Base64Encode(*image::EncodePNG(w, h, std::string(size_t{w} * h * 3, '\x40')));
}

TEST(ComputerContentTest, BlocksAreCheckedWithTheirTexts) {
  // A PNG whose base64 ends in padding, so that leaving it out changes the text.
  std::string png = Base64PNG(4, 3);
  // Padding depends on the encoded length modulo 3, so the width grows until the length is no
  // multiple of 3.
  for (uint32_t w = 5; !png.ends_with('='); ++w) png = Base64PNG(w, 3);
  const std::string jpeg = crypto::Base64Encode(*image::EncodeJPEG(4, 3, std::string(36, '\x40')));
  std::string broken_png = *crypto::Base64Decode(png);
  // The closing IEND chunk takes 12 bytes, so cutting 16 also removes the last four bytes of the
  // chunk before it.
  broken_png.resize(broken_png.size() - 16);  // IDAT cut short, header intact
  const ComputerContentBlock text{"text", "clicked", "", ""};
  struct Case {
    std::string name;
    std::vector<ComputerContentBlock> blocks;
    std::string message;  // empty: accepted
  };
  std::string wrapped = png;
  wrapped.insert(8, "\n");
  // The last character before the padding with its unused low bits set: decodes the same.
  std::string trailing = png;
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t last = trailing.find_last_not_of('=');
    // An encoder leaves the unused low bits zero, so the index is even and setting bit 0 changes
    // the character: 'A' (0) would become 'B' (1).
    trailing[last] = alphabet[alphabet.find(trailing[last]) | 1];
  }
  std::string unpadded = png;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  const std::vector<Case> cases = {
      {"text and png", {text, {"image", "", "image/png", png}}, ""},
      {"jpeg", {{"image", "", "image/jpeg", jpeg}}, ""},
      {"16 blocks", std::vector<ComputerContentBlock>(16, text), ""},
      {"17 blocks", std::vector<ComputerContentBlock>(17, text), "computer result too large"},
      {"empty text", {{"text", "", "", ""}}, "invalid text"},
      {"text with a type", {{"text", "x", "text/plain", ""}}, "invalid text"},
      {"text of 131,073 bytes", {{"text", std::string(131073, 't'), "", ""}}, "invalid text"},
      {"a png labelled jpeg", {{"image", "", "image/jpeg", png}}, "invalid image"},
      {"gif", {{"image", "", "image/gif", png}}, "invalid image"},
      {"image with text", {{"image", "caption", "image/png", png}}, "invalid image"},
      {"line break in base64", {{"image", "", "image/png", wrapped}}, "invalid image"},
      {"padding missing", {{"image", "", "image/png", unpadded}}, "invalid image"},
      {"trailing bits set", {{"image", "", "image/png", trailing}}, "invalid image"},
      {"no data", {{"image", "", "image/png", ""}}, "invalid image"},
      {"raster cut short",
       {{"image", "", "image/png", crypto::Base64Encode(broken_png)}},
       "invalid image raster"},
      {"audio", {{"audio", "", "", ""}}, "invalid content"},
  };
  for (const Case& c : cases) {
    auto st = ValidateComputerContent(c.blocks);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
}

TEST(ComputerContentTest, TheJSONBoundCountsEscapes) {
  // 16 texts of 131,072 bytes pass as they are; as control characters each byte is six in JSON.
  const std::vector<ComputerContentBlock> plain(16, {"text", std::string(131072, 'a'), "", ""});
  EXPECT_TRUE(ValidateComputerContent(plain));
  const std::vector<ComputerContentBlock> escaped(16,
                                                  {"text", std::string(131072, '\x01'), "", ""});
  EXPECT_GT(ComputerContentJSON(escaped).size(), kComputerBlocksJSONBound);
  auto refused = ValidateComputerContent(escaped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "computer result too large");
  // The counted size is the written one.
  const std::vector<ComputerContentBlock> mixed = {{"text", "a\"b\\c\n\x01", "", ""},
                                                   {"image", "", "image/png", "AAAA"}};
  EXPECT_EQ(ComputerContentJSONSize(mixed), ComputerContentJSON(mixed).size());
  EXPECT_EQ(ComputerContentJSONSize(escaped), ComputerContentJSON(escaped).size());
  // No blocks still make the two brackets of an empty array.
  EXPECT_EQ(ComputerContentJSONSize({}), 2u);
}

// 8192 * 1953 is 15,998,976 pixels and 8192 * 1954 is 16,007,168, so the bound lies between them.
// The message is the one for the header, not for the raster.
TEST(ComputerContentTest, AnImageAtThePixelBound) {
  EXPECT_TRUE(ValidateComputerContent({{"image", "", "image/png", Base64PNG(8192, 1953)}}));
  auto over = ValidateComputerContent({{"image", "", "image/png", Base64PNG(8192, 1954)}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "invalid image");
}

}  // namespace
}  // namespace darovidiz::mcpbridge
