// Building an Object from a list of members: shared by Object::FromMembers and the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/canonical/value.h"

namespace darovidiz::canonical::detail {

struct ObjectAccess {
  static std::vector<Object::Member>& Members(Object& o) { return o.members_; }
  static size_t TextSizeHint(const Object& o) { return o.text_size_hint_; }
  static size_t TextSizeHint(ObjectView o) { return o.o_->text_size_hint_; }
  static void SetTextSizeHint(Object& o, size_t n) { o.text_size_hint_ = n; }
};

inline constexpr size_t kNoRepeat = static_cast<size_t>(-1);

struct SortEntry {
  uint64_t prefix;  // the key's first bytes, for quick comparison
  size_t index;
};

// Moves members [first, first + n) into out, sorted bytewise by key, and gives kNoRepeat. When
// a key repeats, nothing is moved and the result is the index (relative to first) of the
// earliest member whose key already occurred before it. scratch is working space, kept by
// callers that sort often.
size_t SortMembers(Object::Member* first, size_t n, Object& out, std::vector<SortEntry>& scratch);

}  // namespace darovidiz::canonical::detail
