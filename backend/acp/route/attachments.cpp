/*
 * Checks a turn's attachments against limits on count, names and total size, and can hand back the
 * decoded images. ValidateAttachments walks the list once with running totals and stops at the
 * first breach, with the same error for each rule. An image has to pass CanonicalBase64, which
 * yields its bytes, and then SniffImageType has to find the declared media type in them. The form
 * without an images argument runs the same checks and drops the bytes.
 */
#include "acp/route/attachments.h"

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

bool ValidName(std::string_view name) {
  // The search set needs its explicit length of 3, as a literal read up to its first NUL would be
  // empty. The size limit counts bytes, not characters.
  return !name.empty() && name.size() <= kMaxAttachmentNameBytes &&
         platform::text::ValidUTF8(name) &&
         name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool AllowedImageType(std::string_view t) {
  return t == "image/gif" || t == "image/png" || t == "image/jpeg" || t == "image/webp";
}

// The value of a standard base64 symbol, -1 for another character.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The data is exactly the padded standard base64 of what it decodes to. The decoder refuses
// anything after the padding; it skips line breaks, so their length is not the bytes' encoding's;
// and it ignores the unused low bits of the last symbol before the padding, which must be zero.
bool CanonicalBase64(std::string_view data, std::string& bytes) {
  errors::Result<std::string> decoded = platform::crypto::Base64Decode(data);
  if (!decoded) return false;
  // Each group of up to three bytes takes four characters, so 17 bytes need (17 + 2) / 3 * 4 = 24.
  // Missing padding or a line break gives another length.
  if (data.size() != (decoded->size() + 2) / 3 * 4) return false;
  const size_t rest = decoded->size() % 3;
  if (rest != 0) {
    // With rest 2 there is one "=" and the last symbol is at size - 2; with rest 1 there are two
    // and it is at size - 3. One byte fills 8 of 12 bits and leaves four unused (mask 0x0F); two
    // bytes fill 16 of 18 and leave two (mask 0x03).
    const int last = Base64Value(data[data.size() - (3 - rest) - 1]);
    if (last < 0 || (last & (rest == 1 ? 0x0F : 0x03)) != 0) return false;
  }
  bytes = std::move(*decoded);
  return true;
}

}  // namespace

const domain::Fields<Attachment>& Attachment::Table() {
  using A = Attachment;
  using domain::OmitEmpty;
  using domain::Written;
  static const domain::Fields<A> table{
      Written<&A::type>("type"),
      Written<&A::name>("name"),
      OmitEmpty(Written<&A::mime_type>("mime_type")),
      OmitEmpty(Written<&A::data>("data")),
      OmitEmpty(Written<&A::text>("text")),
  };
  return table;
}

std::string SniffImageType(std::string_view b) {
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length and are passed over. The size test comes first because
  // substr throws when its start lies beyond the end.
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

errors::Status ValidateAttachments(const std::vector<Attachment>& attachments) {
  return ValidateAttachments(attachments, nullptr);
}

errors::Status ValidateAttachments(const std::vector<Attachment>& attachments,
                                   std::vector<std::string>* images) {
  // Sized before the checks, so that each index exists when bytes are stored. After a refusal it
  // can still hold images from earlier in the list.
  if (images != nullptr) images->assign(attachments.size(), std::string());
  if (attachments.size() > kMaxAttachments) return std::unexpected(kErrInvalidAttachments);
  size_t text_bytes = 0, image_chars = 0;
  for (const Attachment& a : attachments) {
    if (!ValidName(a.name)) return std::unexpected(kErrInvalidAttachments);
    if (a.type == "text") {
      if (!a.data.empty() || !a.mime_type.empty() || a.text.empty() ||
          !platform::text::ValidUTF8(a.text) || a.text.find('\0') != std::string::npos) {
        return std::unexpected(kErrInvalidAttachments);
      }
      text_bytes += a.text.size();
      if (text_bytes > kMaxAttachmentTextBytes) return std::unexpected(kErrInvalidAttachments);
    } else if (a.type == "image") {
      if (!a.text.empty() || a.data.empty()) return std::unexpected(kErrInvalidAttachments);
      // Counted in base64 characters before decoding, so data over the limit is refused without
      // being decoded.
      image_chars += a.data.size();
      if (image_chars > kMaxAttachmentImageBase64 || !AllowedImageType(a.mime_type)) {
        return std::unexpected(kErrInvalidAttachments);
      }
      std::string bytes;
      if (!CanonicalBase64(a.data, bytes) || SniffImageType(bytes) != a.mime_type) {
        return std::unexpected(kErrInvalidAttachments);
      }
      if (images != nullptr)
        (*images)[static_cast<size_t>(&a - attachments.data())] = std::move(bytes);
    } else {
      return std::unexpected(kErrInvalidAttachments);
    }
  }
  return {};
}

}  // namespace darovidiz::acp
