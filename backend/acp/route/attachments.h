// User attachments of a turn: text and image attachments with their bounds, the canonical
// base64 and sniffed media type of images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/fields.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// Every refusal of a prompt's attachments.
inline const errors::Error kErrInvalidAttachments = errors::Error("acp: invalid user attachments");

inline constexpr size_t kMaxAttachments = 8;
inline constexpr size_t kMaxAttachmentNameBytes = 256;
inline constexpr size_t kMaxAttachmentTextBytes = 32768;     // all text attachments together
inline constexpr size_t kMaxAttachmentImageBase64 = 716800;  // all image data together

struct Attachment {
  std::string type;       // "text" or "image"
  std::string name;       // shown to the user
  std::string mime_type;  // images: image/png, image/jpeg, image/gif or image/webp
  std::string data;       // images: canonical standard base64 with padding
  std::string text;       // text attachments

  static const domain::Fields<Attachment>& Table();
};

// "acp: invalid user attachments" at the first attachment that breaks a rule.
errors::Status ValidateAttachments(const std::vector<Attachment>& attachments);
// The same, keeping in images the decoded bytes of each image attachment, at its index (empty
// for a text attachment), so that no one decodes them again.
errors::Status ValidateAttachments(const std::vector<Attachment>& attachments,
                                   std::vector<std::string>* images);

// The media type the WHATWG image signatures give the bytes: "image/png", "image/jpeg",
// "image/gif", "image/webp", or empty.
std::string SniffImageType(std::string_view bytes);

}  // namespace darovidiz::acp
