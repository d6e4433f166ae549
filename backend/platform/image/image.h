// PNG and JPEG images held in memory: what their headers say, whether their whole raster
// decodes, and the encoders the tests and benchmarks make images with. Every decode is bounded
// by the caller's limits before any raster memory is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::image {

namespace errors = platform::errors;

// The decoders' refusals; the message names what failed.
inline const errors::Error kErrInvalidImage = errors::Error("image: invalid image");

struct Header {
  std::string format;  // "png" or "jpeg"
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Limits {
  uint32_t max_side = 8192;
  uint64_t max_pixels = 16'000'000;
};

// The format (by its signature) and size from the header alone; kErrInvalidImage for anything
// else, a truncated header, or a side of zero.
errors::Result<Header> DecodeHeader(std::string_view bytes);

// Decodes the whole raster of an image whose header is within limits; kErrInvalidImage when the
// header is out of bounds, the format is not want_format, or any part of the data is corrupt.
errors::Status DecodeRaster(std::string_view bytes, std::string_view want_format,
                            const Limits& limits = {});

// An 8-bit RGB raster (3 bytes per pixel, rows top to bottom) as PNG, and as baseline JPEG of
// the quality (1 to 100).
errors::Result<std::string> EncodePNG(uint32_t width, uint32_t height, std::string_view rgb);
errors::Result<std::string> EncodeJPEG(uint32_t width, uint32_t height, std::string_view rgb,
                                       int quality = 90);

}  // namespace darovidiz::platform::image
