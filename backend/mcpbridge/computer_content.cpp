// The computer result blocks' checks.
#include "mcpbridge/computer_content.h"

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/image/image.h"

namespace darovidiz::mcpbridge {

namespace {

// An empty value writes nothing and leaves first as it was, so the comma depends on the members
// actually written. ComputerContentJSONSize skips the same members; change both together.
void Append(std::string& out, bool& first, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out.append(first ? "" : ",");
  first = false;
  out.append(canonical::Encode(canonical::Value(name)).value_or("\"\""));
  out.push_back(':');
  out.append(canonical::Encode(canonical::Value(value)).value_or("\"\""));
}

// Cheap checks on the text come first, then the decoded size, the header, and last the full
// raster.
errors::Status Image(const ComputerContentBlock& b) {
  const errors::Error invalid("invalid image");
  if (!b.text.empty() || (b.mime_type != "image/png" && b.mime_type != "image/jpeg")) {
    return errors::Fail(invalid);
  }
  if (b.data.find_first_of("\r\n") != std::string::npos) return errors::Fail(invalid);
  auto bytes = platform::crypto::Base64Decode(b.data);
  if (!bytes || bytes->empty() || bytes->size() > kComputerImageBytesBound) {
    return errors::Fail(invalid);
  }
  // One form only: the padding present and nothing in the trailing bits, which is what
  // re-encoding gives; only the last group can differ, so only it is encoded again.
  const size_t n = bytes->size();
  // The bytes in the last group, 1 to 3. For 4 bytes the text must be 8 characters and the last
  // byte alone encodes to the final four. The length test runs first, so the text has at least
  // four characters when its end is taken.
  const size_t tail = n % 3 == 0 ? 3 : n % 3;
  if (b.data.size() != (n + 2) / 3 * 4 ||
      platform::crypto::Base64Encode(std::string_view(*bytes).substr(n - tail)) !=
          std::string_view(b.data).substr(b.data.size() - 4)) {
    return errors::Fail(invalid);
  }
  const platform::image::Limits limits;
  auto header = platform::image::DecodeHeader(*bytes);
  // Dimensions are bounded from the header before pixels are decoded. The product is taken in 64
  // bits so that it cannot wrap, and the format found in the bytes must agree with the declared
  // type.
  if (!header || header->width > limits.max_side || header->height > limits.max_side ||
      uint64_t{header->width} * header->height > limits.max_pixels ||
      "image/" + header->format != b.mime_type) {
    return errors::Fail(invalid);
  }
  if (!platform::image::DecodeRaster(*bytes, header->format, limits)) {
    return errors::Fail("invalid image raster");
  }
  return {};
}

}  // namespace

// Computes the length without building the text. One block of type "text" with text "hi" gives
// members of 14 and 12; less one comma, plus braces and brackets, that is 29.
size_t ComputerContentJSONSize(const std::vector<ComputerContentBlock>& blocks) {
  auto member = [](std::string_view name, std::string_view value) -> size_t {
    if (value.empty()) return 0;
    bool plain = true;
    // Plain ASCII needs no escapes, so its length plus two quotes is enough; this spares encoding
    // large base64 data.
    for (unsigned char c : value) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    const size_t v =
        plain ? value.size() + 2 : canonical::Encode(canonical::Value(value)).value_or("").size();
    return name.size() + 3 + v + 1;  // "name": value and its comma
  };
  size_t n = 2 + (blocks.empty() ? 0 : blocks.size() - 1);
  for (const ComputerContentBlock& b : blocks) {
    size_t fields = member("type", b.type) + member("text", b.text) +
                    member("mimeType", b.mime_type) + member("data", b.data);
    // Each member counted a comma after it; the last one has none.
    n += 2 + (fields > 0 ? fields - 1 : 0);
  }
  return n;
}

std::string ComputerContentJSON(const std::vector<ComputerContentBlock>& blocks) {
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    out.append(i > 0 ? ",{" : "{");
    bool first = true;
    Append(out, first, "type", blocks[i].type);
    Append(out, first, "text", blocks[i].text);
    Append(out, first, "mimeType", blocks[i].mime_type);
    Append(out, first, "data", blocks[i].data);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The count and total size are checked before the blocks, so oversized results are refused without
// decoding an image.
errors::Status ValidateComputerContent(const std::vector<ComputerContentBlock>& blocks) {
  if (blocks.size() > kComputerBlocksBound) return errors::Fail("computer result too large");
  if (ComputerContentJSONSize(blocks) > kComputerBlocksJSONBound) {
    return errors::Fail("computer result too large");
  }
  for (const ComputerContentBlock& b : blocks) {
    if (b.type == "text") {
      if (b.text.empty() || b.text.size() > kComputerTextBound || !b.mime_type.empty() ||
          !b.data.empty()) {
        return errors::Fail("invalid text");
      }
    } else if (b.type == "image") {
      DZ_TRY(Image(b));
    } else {
      return errors::Fail("invalid content");
    }
  }
  return {};
}

}  // namespace darovidiz::mcpbridge
