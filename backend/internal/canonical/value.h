// The one JSON value model of the system: null, boolean, string, exact integer of any size,
// binary64 float, array and object; and, for readers that must see a number as it was written,
// a number held as its exact text. Values are immutable plain data; copies are cheap (arrays
// and objects are shared, never mutated once built).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::canonical {

namespace errors = platform::errors;

class Value;
using errors::Error;
using errors::Result;
using errors::Status;

// An exact integer of any size. An Int holding no integer reads as zero everywhere.
class Int {
 public:
  Int() = default;
  static Int NewInt(int64_t v);
  // Decimal text: an optional "-", then digits. Leading zeros are accepted and dropped; "-0" is
  // zero. Fails with "invalid JSON integer %q" on anything else.
  static Result<Int> FromDecimal(std::string_view text);

  // The value and true when it lies in the signed 64-bit range; otherwise 0 and false.
  std::pair<int64_t, bool> Int64() const;
  // Decimal text, "-" for negatives, no leading zeros, "0" for zero.
  std::string String() const;
  // Appends the text of String to out.
  void AppendTo(std::string& out) const;
  bool IsZero() const;
  int Sign() const;  // -1, 0 or 1

  // Both representations are normalized, so equal integers have equal fields.
  friend bool operator==(const Int& a, const Int& b) {
    if (a.big_ == nullptr || b.big_ == nullptr) return a.big_ == b.big_ && a.small_ == b.small_;
    return *a.big_ == *b.big_;
  }

 private:
  friend class Value;
  // Either small holds the value (big null) or big holds the normalized decimal text of a value
  // outside the signed 64-bit range (immutable, so copies may share it).
  int64_t small_ = 0;
  std::shared_ptr<const std::string> big_;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// NumberText: a number kept as its exact JSON text (only a decoder option makes one).
enum class Kind { Null, Bool, String, Int, Float, Array, Object, NumberText };

class Value;
class Object;
class ObjectView;
// Arrays are built as vectors of values; a value's array is read as a span.
using Array = std::vector<Value>;
using ArrayView = std::span<const Value>;

namespace detail {
struct Block;
struct ObjectAccess;
struct ValueAccess;
}  // namespace detail

// A JSON value. A default-constructed Value is "no value at all": it is not null and cannot be
// encoded ("canonical JSON requires an explicit Null, not an untyped nil").
//
// A value is 16 bytes: null, booleans, integers of 64 bits, floats and strings of up to 14 bytes
// sit in the value itself; longer strings, larger integers, arrays and objects are nodes in a
// reference-counted block that copies share. A decoded document is one block.
class Value {
 public:
  Value() noexcept { SetTag(kAbsent); }
  Value(Null) noexcept { SetTag(kNull); }
  Value(bool b) noexcept {
    SetTag(kBool);
    raw_[0] = b ? 1 : 0;
  }
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Int i);
  Value(double d) noexcept {
    SetTag(kFloat);
    std::memcpy(raw_, &d, sizeof d);
  }
  Value(Array a);
  Value(Object o);
  // Integers of the machine's sizes become Int, never bool or Float.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
  noexcept { SetSmallInt(static_cast<int64_t>(v)); }

  Value(const Value& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    Retain();
  }
  Value(Value&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.SetTag(kAbsent);
  }
  Value& operator=(const Value& o) noexcept {
    Value copy(o);
    Swap(copy);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value moved(std::move(o));
    Swap(moved);
    return *this;
  }
  ~Value() { Release(); }

  bool IsAbsent() const { return tag() == kAbsent; }
  // Kind of a present value (Null for an absent one; test IsAbsent first where it matters).
  Kind kind() const { return KindOf(tag()); }
  bool IsNull() const { return tag() == kNull; }
  bool IsBool() const { return tag() == kBool; }
  bool IsString() const { return tag() == kShortString || tag() == kLongString; }
  bool IsInt() const { return tag() == kSmallInt || tag() == kBigInt; }
  bool IsFloat() const { return tag() == kFloat; }
  bool IsNumberText() const { return tag() == kNumberText; }
  bool IsArray() const { return tag() == kArray; }
  bool IsObject() const { return tag() == kObject; }

  // Accessors; calling one for another kind is a programming error (checked: the process
  // aborts). Strings, arrays and objects are read through views into the value: they stay
  // valid while the value (or another copy of it) lives.
  bool AsBool() const {
    if (tag() != kBool) WrongKind();
    return raw_[0] != 0;
  }
  std::string_view AsString() const;
  Int AsInt() const;
  double AsFloat() const {
    if (tag() != kFloat) WrongKind();
    double d;
    std::memcpy(&d, raw_, sizeof d);
    return d;
  }
  ArrayView AsArray() const;
  ObjectView AsObject() const;
  // The exact JSON text of a number kept as written.
  std::string_view AsNumberText() const;
  // A number held as its text; text must be one JSON number literal (the caller's promise:
  // the encoder writes it as it is).
  static Value NumberText(std::string_view text);

 private:
  friend struct detail::ValueAccess;
  // Node tags come last: those values hold a reference to their block.
  enum Tag : uint8_t {
    kAbsent,
    kNull,
    kBool,
    kShortString,
    kSmallInt,
    kFloat,
    kLongString,
    kBigInt,
    kNumberText,
    kArray,
    kObject,
  };
  static constexpr size_t kShortMax = 14;  // bytes of a string held in the value itself
  static constexpr size_t kTagAt = 15;
  static constexpr size_t kShortSizeAt = 14;

  static constexpr Kind KindOf(uint8_t t) {
    constexpr Kind kinds[] = {Kind::Null,       Kind::Null,  Kind::Bool,   Kind::String,
                              Kind::Int,        Kind::Float, Kind::String, Kind::Int,
                              Kind::NumberText, Kind::Array, Kind::Object};
    return kinds[t];
  }
  uint8_t tag() const { return raw_[kTagAt]; }
  void SetTag(uint8_t t) { raw_[kTagAt] = t; }
  void SetSmallInt(int64_t v) {
    SetTag(kSmallInt);
    std::memcpy(raw_, &v, sizeof v);
  }
  bool HoldsNode() const { return tag() >= kLongString; }
  const void* node() const {
    const void* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  void SetNode(uint8_t t, const void* p) {
    SetTag(t);
    std::memcpy(raw_, &p, sizeof p);
  }
  void Retain() const;
  void Release();
  void Swap(Value& o) noexcept {
    unsigned char t[sizeof raw_];
    std::memcpy(t, raw_, sizeof raw_);
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memcpy(o.raw_, t, sizeof raw_);
  }
  [[noreturn]] static void WrongKind();

  alignas(8) unsigned char raw_[16] = {};
};

static_assert(sizeof(Value) == 16);

// A map from text key to value, built by a caller. Iteration is in ascending bytewise order of
// the keys.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // A repeated key keeps the last of its values.
  Object(std::initializer_list<Member> members);
  // A copy of the members of a value's object, to change.
  explicit Object(ObjectView view);

  // The value under key, or nullptr.
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Inserts or replaces.
  void Set(std::string key, Value value);
  // Inserts; false (and nothing changed) when the key is already present.
  bool Insert(std::string key, Value value);
  // Builds from members in any order (one sort). When a key repeats, the error case is the key
  // whose second occurrence comes first in the given order.
  static std::variant<Object, std::string> FromMembers(std::vector<Member> members);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

 private:
  friend struct detail::ObjectAccess;
  std::vector<Member> members_;  // sorted by key, bytewise, no repeats
  // The length of the text this object was read from, or 0: lets Encode size its output at
  // once. Any change clears it.
  size_t text_size_hint_ = 0;
};

// A value's object, read: the same lookups and ascending key order as Object. A member reads
// as m.first (the key) and m.second (the value), and binds as auto& [key, value].
class ObjectView {
 public:
  struct Member {
    std::string_view first;
    Value second;
  };
  using const_iterator = const Member*;
  using iterator = const_iterator;

  // The value under key, or nullptr.
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return members_; }
  const_iterator end() const { return members_ + size_; }

 private:
  friend class Value;
  ObjectView(const Member* members, size_t size) : members_(members), size_(size) {}
  const Member* members_;
  size_t size_;
};

namespace detail {

// The reference-counted allocation that nodes live in: one per decoded document (an arena of
// chunks), or one per node built by a caller.
struct Block {
  enum Kind : uint8_t { kArena, kSingle, kStatic };
  std::atomic<size_t> refs;
  Kind kind;
  // Every string and key in the block is known to be valid UTF-8 (the decoder made them).
  bool checked;
  uint8_t root_tag;  // kSingle: the tag of the node, whose values hold references to release
  void* root;        // kSingle: the node
  void* chunks;      // kArena: further chunks, each starting with a pointer to the next
};

// Every node starts with its block.
struct StringNode {
  Block* block;
  size_t size;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

// An array's values or an object's members, in order.
template <class Item>
struct ContainerNode {
  Block* block;
  size_t size;
  size_t text_size_hint;  // the length of the text the container was read from, or 0
  const Item* items() const { return reinterpret_cast<const Item*>(this + 1); }
  Item* items() { return reinterpret_cast<Item*>(this + 1); }
};
using ArrayNode = ContainerNode<Value>;
using ObjectNode = ContainerNode<ObjectView::Member>;

void FreeBlock(Block* b);

}  // namespace detail

inline void Value::Retain() const {
  if (HoldsNode()) {
    static_cast<const detail::StringNode*>(node())->block->refs.fetch_add(
        1, std::memory_order_relaxed);
  }
}

inline void Value::Release() {
  if (HoldsNode()) {
    detail::Block* b = static_cast<const detail::StringNode*>(node())->block;
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::FreeBlock(b);
  }
}

inline std::string_view Value::AsString() const {
  if (tag() == kShortString) {
    return std::string_view(reinterpret_cast<const char*>(raw_), raw_[kShortSizeAt]);
  }
  if (tag() != kLongString) WrongKind();
  const auto* n = static_cast<const detail::StringNode*>(node());
  return std::string_view(n->data(), n->size);
}

inline std::string_view Value::AsNumberText() const {
  if (tag() != kNumberText) WrongKind();
  const auto* n = static_cast<const detail::StringNode*>(node());
  return std::string_view(n->data(), n->size);
}

inline ArrayView Value::AsArray() const {
  if (tag() != kArray) WrongKind();
  const auto* n = static_cast<const detail::ArrayNode*>(node());
  return ArrayView(n->items(), n->size);
}

inline ObjectView Value::AsObject() const {
  if (tag() != kObject) WrongKind();
  const auto* n = static_cast<const detail::ObjectNode*>(node());
  return ObjectView(n->items(), n->size);
}

// A built object, or a value's object read: both look up and list their members alike.
template <class O>
concept AnyObject = std::same_as<O, Object> || std::same_as<O, ObjectView>;

// The text of a string member; nothing when the member is missing or not a string.
template <AnyObject O>
std::optional<std::string_view> FindString(const O& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return v->AsString();
}

// The text of a string member; empty when the member is missing or not a string.
template <AnyObject O>
std::string_view StringMember(const O& o, std::string_view key) {
  return FindString(o, key).value_or(std::string_view());
}

// Kind names as messages print them: "string", "integer", "float", "boolean", "array",
// "object", "null".
std::string_view KindName(Kind k);

}  // namespace darovidiz::canonical
