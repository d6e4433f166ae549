/*
 * Checks the image decoders against images made by this library's encoders and by a separate
 * Python writer, so that an error shared by encoder and decoder would not go unnoticed. One
 * table-driven test runs each image through DecodeHeader and then DecodeRaster, including damaged
 * and truncated data. A second test probes the default limits on both sides of their edge. The
 * Python image needs an interpreter that RunPython can start.
 */
#include "platform/image/image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::platform::image {
namespace {

std::string Raster(uint32_t w, uint32_t h) {
  std::string rgb(size_t{w} * h * 3, '\0');
  // The values step by 7 and wrap at 256, so neighbouring bytes differ and the raster is not flat.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>(i * 7);
  return rgb;
}

// A PNG written by Python's zlib and struct alone, as hex.
std::string PythonPNG(int w, int h) {
  auto out = oracle::RunPython(R"(
import struct, sys, zlib
w, h = int(sys.argv[1]), int(sys.argv[2])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\x00" + bytes((x * 40 + y) % 256 for x in range(w * 3)) for y in range(h))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
sys.stdout.write(png.hex())
)",
                               {std::to_string(w), std::to_string(h)});
  EXPECT_TRUE(out);
  std::string bytes;
  // When the script failed, out is empty and the loop is skipped, leaving an empty string after
  // the failed expectation. Otherwise two hex digits make one byte.
  for (size_t i = 0; out && i + 1 < out->size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(out->substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(ImageTest, HeadersAndRastersOfBothFormats) {
  const std::string png = *EncodePNG(64, 31, Raster(64, 31));
  const std::string jpeg = *EncodeJPEG(64, 31, Raster(64, 31));
  const std::string tall = *EncodePNG(64, 32, Raster(64, 32));
  const std::string python = PythonPNG(3, 2);
  std::string corrupt = python;
  // The file ends with a 12-byte IEND chunk, preceded by the 4-byte CRC of IDAT. The byte 20 from
  // the end is thus the first of the zlib stream's 4-byte checksum; the header stays readable.
  corrupt[corrupt.size() - 20] ^= 0x55;  // inside the IDAT data
  // Allows exactly 1984 pixels: 64 x 31 just fits, and 64 x 32 is within the side limit but has
  // 2048.
  const Limits small{64, 64 * 31};
  struct Case {
    std::string name, bytes, format;
    uint32_t width, height;  // 0: no header
    bool raster;
  };
  const std::vector<Case> cases = {
      {"png", png, "png", 64, 31, true},
      {"jpeg", jpeg, "jpeg", 64, 31, true},
      {"python's png", python, "png", 3, 2, true},
      {"one pixel too many", tall, "png", 64, 32, false},
      {"corrupt data", corrupt, "png", 3, 2, false},
      {"truncated png", png.substr(0, png.size() / 2), "png", 64, 31, false},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "jpeg", 64, 31, false},
      {"signature only", png.substr(0, 8), "", 0, 0, false},
      {"gif", "GIF89a\x01\x00\x01\x00", "", 0, 0, false},
      {"empty", "", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    auto h = DecodeHeader(c.bytes);
    if (c.width == 0) {
      EXPECT_FALSE(h) << c.name;
      EXPECT_FALSE(DecodeRaster(c.bytes, "png", small)) << c.name;
      continue;
    }
    ASSERT_TRUE(h) << c.name << ": " << h.error().Message();
    EXPECT_EQ(h->format, c.format) << c.name;
    EXPECT_EQ(h->width, c.width) << c.name;
    EXPECT_EQ(h->height, c.height) << c.name;
    auto r = DecodeRaster(c.bytes, c.format, small);
    EXPECT_EQ(r.has_value(), c.raster) << c.name << ": " << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), kErrInvalidImage)) << c.name;
    }
  }
  // The format must be the one asked for.
  EXPECT_FALSE(DecodeRaster(png, "jpeg", small));
  EXPECT_FALSE(DecodeRaster(jpeg, "png", small));
}

TEST(ImageTest, TheDefaultLimitsAtTheirEdge) {
  // 8192 x 1953 is within 16,000,000 pixels; one row more is not.
  const std::string edge = *EncodePNG(8192, 1953, std::string(size_t{8192} * 1953 * 3, '\0'));
  EXPECT_TRUE(DecodeRaster(edge, "png"));
  const std::string over = *EncodePNG(8192, 1954, std::string(size_t{8192} * 1954 * 3, '\0'));
  // The header still decodes, as DecodeHeader applies no limits; only the raster is refused.
  auto h = DecodeHeader(over);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->height, 1954u);
  EXPECT_FALSE(DecodeRaster(over, "png"));
  // Breaks the side limit alone: 8193 pixels are far below the pixel limit.
  const std::string wide = *EncodePNG(8193, 1, std::string(size_t{8193} * 3, '\0'));
  EXPECT_FALSE(DecodeRaster(wide, "png"));
}

}  // namespace
}  // namespace darovidiz::platform::image
