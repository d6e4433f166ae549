// PNG through libpng's simplified API; JPEG through libjpeg with an error manager that returns
// to the caller instead of exiting.
#include "platform/image/image.h"

#include <png.h>
#include <stdio.h>  // jpeglib.h needs FILE and size_t first
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace darovidiz::platform::image {

namespace {

// Neither signature holds a zero byte, so a view built from the literal covers all of it.
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJPEGSignature = "\xff\xd8\xff";

// Wrapping keeps kErrInvalidImage findable with errors::Is, whatever the message says.
auto Invalid(std::string_view what) {
  return errors::Fail(errors::Wrap(kErrInvalidImage, std::string(what)));
}

// libjpeg's errors end in a longjmp back to the call that set it; nothing with a destructor
// lives between the setjmp and the calls that may jump.
struct JPEGError {
  // Must stay the first member: libjpeg only knows a pointer to mgr, and JPEGErrorExit casts that
  // pointer back to the whole JPEGError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return to it, hence the jump.
void JPEGErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JPEGError*>(info->err)->jump, 1);
}
// Warnings (a premature end, corrupt data the library could step over) are counted, not shown.
void JPEGSilent(j_common_ptr info, int level) {
  // Negative levels are warnings; the others are trace messages and are ignored. ReadJPEG relies
  // on this count to refuse patched data.
  if (level < 0) ++info->err->num_warnings;
}
void JPEGNoOutput(j_common_ptr) {}

// Reads the JPEG's header, and when raster is set decodes every scanline into it (3 bytes per
// pixel) after limits accepted the size. 0: decoded; 1: corrupt; 2: out of limits.
int ReadJPEG(std::string_view bytes, Header* header, const Limits* limits,
             std::vector<unsigned char>* raster) {
  jpeg_decompress_struct info;
  JPEGError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JPEGErrorExit;
  err.mgr.emit_message = JPEGSilent;
  err.mgr.output_message = JPEGNoOutput;
  // Changed after setjmp and read after a jump, so it has to be volatile to have a defined value
  // there. It stays 1 (corrupt) until everything has succeeded.
  volatile int result = 1;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return result;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return 1;
  }
  header->format = "jpeg";
  header->width = info.image_width;
  header->height = info.image_height;
  if (raster != nullptr) {
    // Checked before jpeg_start_decompress, which allocates working memory according to the
    // image's size.
    if (info.image_width == 0 || info.image_height == 0 || info.image_width > limits->max_side ||
        info.image_height > limits->max_side ||
        uint64_t{info.image_width} * info.image_height > limits->max_pixels) {
      jpeg_destroy_decompress(&info);
      return 2;
    }
    // jpeg_read_header picks a default output colour space, so this must come after it and before
    // decompression starts.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // Holds a single row that each scanline overwrites, 192 bytes for a width of 64. output_width
    // is only settled once decompression has started. The vector belongs to the caller, so a jump
    // out of here skips no destructor.
    raster->resize(size_t{info.output_width} * info.output_components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = raster->data();
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    // The raster must decode as stored: a warning means the data was patched over.
    if (err.mgr.num_warnings > 0) {
      jpeg_destroy_decompress(&info);
      return 1;
    }
  }
  result = 0;
  jpeg_destroy_decompress(&info);
  return 0;
}

// Ties libpng's image to a scope, so each early return frees what a begun read allocated. The
// simplified API wants the struct zeroed and its version set before the first call.
struct PNGImage {
  png_image image;
  PNGImage() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PNGImage() { png_image_free(&image); }
};

}  // namespace

// Picks the decoder by signature alone. The PNG branch only begins a read, and the JPEG branch
// passes no raster, so no pixels are decoded and no limits apply.
errors::Result<Header> DecodeHeader(std::string_view bytes) {
  Header h;
  if (bytes.starts_with(kPNGSignature)) {
    PNGImage png;
    if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) {
      return Invalid("png header");
    }
    h = {"png", png.image.width, png.image.height};
  } else if (bytes.starts_with(kJPEGSignature)) {
    if (ReadJPEG(bytes, &h, nullptr, nullptr) != 0) return Invalid("jpeg header");
  } else {
    return Invalid("unknown format");
  }
  if (h.width == 0 || h.height == 0) return Invalid("empty image");
  return h;
}

// Checks run from cheap to costly: header, format, size, then pixels. The decoded pixels are
// dropped on return; only whether decoding worked is reported.
errors::Status DecodeRaster(std::string_view bytes, std::string_view want_format,
                            const Limits& limits) {
  Header h = DZ_TRY(DecodeHeader(bytes));
  if (h.format != want_format) return Invalid("format");
  // The product is taken in 64 bits because a caller may raise max_side: 65536 x 65536 would wrap
  // to 0 in 32 bits and pass.
  if (h.width > limits.max_side || h.height > limits.max_side ||
      uint64_t{h.width} * h.height > limits.max_pixels) {
    return Invalid("size");
  }
  if (h.format == "jpeg") {
    std::vector<unsigned char> row;
    if (ReadJPEG(bytes, &h, &limits, &row) != 0) return Invalid("jpeg raster");
    return {};
  }
  PNGImage png;
  if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) {
    return Invalid("png header");
  }
  // Set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format: 64 x 31 at 4 bytes
  // per pixel is 7936 bytes.
  png.image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> raster(PNG_IMAGE_SIZE(png.image));
  if (png_image_finish_read(&png.image, nullptr, raster.data(), 0, nullptr) == 0) {
    return Invalid("png raster");
  }
  return {};
}

errors::Result<std::string> EncodePNG(uint32_t width, uint32_t height, std::string_view rgb) {
  // libpng gets only a pointer to the pixels, so their length has to match here: 64 x 31 needs
  // exactly 5952 bytes.
  if (width == 0 || height == 0 || rgb.size() != size_t{width} * height * 3) {
    return Invalid("raster size");
  }
  PNGImage png;
  png.image.width = width;
  png.image.height = height;
  png.image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no output buffer this call only computes the size; the second call writes the file into a
  // string of that size.
  if (png_image_write_to_memory(&png.image, nullptr, &size, 0, rgb.data(), 0, nullptr) == 0) {
    return Invalid("png encode");
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&png.image, out.data(), &size, 0, rgb.data(), 0, nullptr) == 0) {
    return Invalid("png encode");
  }
  out.resize(size);
  return out;
}

errors::Result<std::string> EncodeJPEG(uint32_t width, uint32_t height, std::string_view rgb,
                                       int quality) {
  // 65500 is libjpeg's own limit on a side.
  if (width == 0 || height == 0 || width > 65500 || height > 65500 ||
      rgb.size() != size_t{width} * height * 3 || quality < 1 || quality > 100) {
    return Invalid("raster size");
  }
  jpeg_compress_struct info;
  JPEGError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JPEGErrorExit;
  err.mgr.output_message = JPEGNoOutput;
  // jpeg_mem_dest allocates the output with malloc when it starts from a null buffer, and leaves
  // it to the caller to free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&info);
    free(buffer);
    return Invalid("jpeg encode");
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so they come after it, and the quality comes after them
  // because they would reset it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // Rows are packed without padding: at width 64, row 2 starts at byte 384. The cast drops const
    // only because libjpeg's row type lacks it.
    JSAMPROW row = const_cast<JSAMPROW>(reinterpret_cast<const unsigned char*>(rgb.data()) +
                                        size_t{info.next_scanline} * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Flushes the last bytes and settles buffer and size, so the copy into out must come after it.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  free(buffer);
  return out;
}

}  // namespace darovidiz::platform::image
