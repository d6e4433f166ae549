// The result blocks the desktop reports for a computer request: a text, or a PNG or JPEG image
// in standard base64 whose header and whole raster must decode within the bounds.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::mcpbridge {

namespace errors = platform::errors;

struct ComputerContentBlock {
  std::string type;  // "text" or "image"
  std::string text, mime_type, data;
};

inline constexpr size_t kComputerBlocksBound = 16;
inline constexpr size_t kComputerBlocksJSONBound = 12'509'184;
inline constexpr size_t kComputerTextBound = 131'072;
inline constexpr size_t kComputerImageBytesBound = 8'388'608;

// The blocks' checks, in order: "computer result too large" (more than 16 blocks, or their JSON
// over 12,509,184 bytes), "invalid text", "invalid image" (base64 not in its one standard form,
// decoded size, header size, a format other than its MIME type), "invalid image raster", and
// "invalid content" for another type.
errors::Status ValidateComputerContent(const std::vector<ComputerContentBlock>& blocks);

// The blocks as a JSON array: {"type", "text"?, "mimeType"?, "data"?} each, empty texts left out.
std::string ComputerContentJSON(const std::vector<ComputerContentBlock>& blocks);
// Its length, without building it (base64 data is counted, never copied).
size_t ComputerContentJSONSize(const std::vector<ComputerContentBlock>& blocks);

}  // namespace darovidiz::mcpbridge
