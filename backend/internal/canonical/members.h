// What the decoder and the encoder see of the value model: a value's raw form, the blocks
// nodes live in, the arena a decoded document is built in, and sorting members by key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"

namespace darovidiz::canonical::detail {

struct ObjectAccess {
  static std::vector<Object::Member>& Members(Object& o) { return o.members_; }
  static size_t TextSizeHint(const Object& o) { return o.text_size_hint_; }
  static void SetTextSizeHint(Object& o, size_t n) { o.text_size_hint_ = n; }
};

// The 16 bytes of a value that does not exist yet: the decoder moves these about freely, and
// places them as values once their container is complete. A slot counts no reference.
struct Slot {
  alignas(8) unsigned char raw[16];
};

struct ValueAccess {
  using Tag = Value::Tag;
  static constexpr Tag kNull = Value::kNull;
  static constexpr Tag kBool = Value::kBool;
  static constexpr Tag kShortString = Value::kShortString;
  static constexpr Tag kSmallInt = Value::kSmallInt;
  static constexpr Tag kFloat = Value::kFloat;
  static constexpr Tag kLongString = Value::kLongString;
  static constexpr Tag kBigInt = Value::kBigInt;
  static constexpr Tag kNumberText = Value::kNumberText;
  static constexpr Tag kArray = Value::kArray;
  static constexpr Tag kObject = Value::kObject;
  static constexpr size_t kShortMax = Value::kShortMax;

  static uint8_t TagOf(const Value& v) { return v.tag(); }
  static const void* NodeOf(const Value& v) { return v.node(); }
  static int64_t SmallIntOf(const Value& v) {
    int64_t i;
    std::memcpy(&i, v.raw_, sizeof i);
    return i;
  }

  static uint8_t SlotTag(const Slot& s) { return s.raw[Value::kTagAt]; }
  static const void* SlotNode(const Slot& s) {
    const void* p;
    std::memcpy(&p, s.raw, sizeof p);
    return p;
  }

  static Slot Make(uint8_t tag) {
    Slot s{};
    s.raw[Value::kTagAt] = tag;
    return s;
  }
  static Slot ShortString(std::string_view text) {  // text.size() <= kShortMax
    Slot s = Make(kShortString);
    if (!text.empty()) std::memcpy(s.raw, text.data(), text.size());
    s.raw[Value::kShortSizeAt] = static_cast<unsigned char>(text.size());
    return s;
  }
  template <class T>
  static Slot Scalar(uint8_t tag, T payload) {
    Slot s = Make(tag);
    std::memcpy(s.raw, &payload, sizeof payload);
    return s;
  }
  static Slot NodeSlot(uint8_t tag, const void* node) { return Scalar(tag, node); }

  // Makes the slot a value at p; the value takes over no reference (its block is the one it
  // is placed in, or it refers to no node).
  static void PlaceAt(void* p, const Slot& s) {
    Value* v = new (p) Value();
    std::memcpy(v->raw_, s.raw, sizeof s.raw);
  }
  // The value of a slot whose block's one reference it takes over.
  static Value Adopt(const Slot& s) {
    Value v;
    std::memcpy(v.raw_, s.raw, sizeof s.raw);
    return v;
  }
};

// The empty array and object, shared by every value that holds one.
const ArrayNode* EmptyArrayNode();
const ObjectNode* EmptyObjectNode();

// The block of one decoded document: nodes are carved from chunks that grow as needed, and all
// are freed at once with the block.
class Arena {
 public:
  // first_chunk: the bytes of the first chunk, made with the first allocation.
  explicit Arena(size_t first_chunk) : next_size_(first_chunk) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Frees the block unless Keep handed it over.
  ~Arena() {
    if (block_ != nullptr) FreeBlock(block_);
  }

  // n bytes, aligned for any node. When they need a new chunk, next_size() is asked how large
  // it should be (at least n bytes are taken whatever it says).
  template <class NextSize>
  void* Alloc(size_t n, NextSize next_size) {
    n = (n + 7) & ~size_t{7};
    if (static_cast<size_t>(end_ - cur_) < n) [[unlikely]] {
      Grow(n, block_ == nullptr ? next_size_ : next_size());
    }
    void* p = cur_;
    cur_ += n;
    return p;
  }
  // The bytes of the chunks so far.
  size_t Reserved() const { return reserved_; }
  // The block the nodes belong to (made with the first allocation).
  Block* block() {
    if (block_ == nullptr) Grow(0, next_size_);
    return block_;
  }
  bool Owns(const Block* b) const { return b != nullptr && b == block_; }
  // Hands the block over with one reference, for the value of the document; nullptr when
  // nothing was allocated.
  Block* Keep() {
    Block* b = block_;
    block_ = nullptr;
    if (b != nullptr) b->refs.store(1, std::memory_order_relaxed);
    return b;
  }

 private:
  void Grow(size_t n, size_t size);

  Block* block_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_;  // the first chunk's size, then the last one's
  size_t reserved_ = 0;
};

inline constexpr size_t kNoRepeat = static_cast<size_t>(-1);

struct SortEntry {
  uint64_t prefix;  // the key's first bytes, for quick comparison
  size_t index;
};

// The first eight bytes of a key as a big-endian number (zero-padded): comparing two prefixes
// orders the keys as bytewise comparison does, unless the prefixes are equal.
inline uint64_t KeyPrefix(std::string_view k) {
  uint64_t v = 0;
  if (k.size() >= 8) {
    std::memcpy(&v, k.data(), 8);
    return __builtin_bswap64(v);
  }
  unsigned char b[8] = {};
  if (!k.empty()) std::memcpy(b, k.data(), k.size());
  std::memcpy(&v, b, 8);
  return __builtin_bswap64(v);
}

// Orders the n keys key(0) … key(n-1) bytewise into order (indices); kNoRepeat, or when a key
// repeats the index of the earliest member whose key already occurred before it (order is
// then unspecified).
template <class KeyOf>
size_t SortKeys(size_t n, KeyOf key, std::vector<SortEntry>& order) {
  order.resize(n);
  bool ordered = true;
  for (size_t i = 0; i < n; ++i) {
    order[i] = SortEntry{KeyPrefix(key(i)), i};
    if (i > 0 && ordered) {
      const SortEntry& prev = order[i - 1];
      ordered =
          prev.prefix < order[i].prefix || (prev.prefix == order[i].prefix && key(i - 1) < key(i));
    }
  }
  // Input that is already in order (canonical text read back) needs no sort at all.
  if (ordered) return kNoRepeat;
  // By (key, position): repeats become neighbours, the earlier occurrence first.
  auto less = [&key](const SortEntry& a, const SortEntry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = key(a.index).compare(key(b.index));
    return c < 0 || (c == 0 && a.index < b.index);
  };
  if (n <= 24) {
    // Objects are mostly small: a plain insertion sort beats the general one there.
    for (size_t i = 1; i < n; ++i) {
      const SortEntry e = order[i];
      size_t j = i;
      for (; j > 0 && less(e, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = e;
    }
  } else {
    std::sort(order.begin(), order.end(), less);
  }
  size_t repeat = kNoRepeat;
  for (size_t i = 1; i < n; ++i) {
    if (order[i].prefix == order[i - 1].prefix && key(order[i].index) == key(order[i - 1].index)) {
      repeat = std::min(repeat, order[i].index);
    }
  }
  return repeat;
}

}  // namespace darovidiz::canonical::detail
