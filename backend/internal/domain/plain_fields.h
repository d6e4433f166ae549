// Readers for Custom entries of records read the way they are written (receipts and documents
// of other programs rather than Core requests): an absent or null key leaves the member's zero
// value, a value of another kind is refused, and a text is kept byte for byte (never trimmed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/reader.h"

namespace darovidiz::domain {

void ReadPlainString(Reader& r, std::string_view key, std::string& out);
void ReadPlainInt(Reader& r, std::string_view key, int64_t& out);
void ReadPlainBool(Reader& r, std::string_view key, bool& out);

}  // namespace darovidiz::domain
