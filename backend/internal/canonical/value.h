// The one JSON value model of the system: null, boolean, string, exact integer of any size,
// binary64 float, array and object. Values are immutable plain data; copies are cheap (arrays
// and objects are shared, never mutated once built).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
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
  // Either small holds the value (big null) or big holds the normalized decimal text of a value
  // outside the signed 64-bit range (immutable, so copies may share it).
  int64_t small_ = 0;
  std::shared_ptr<const std::string> big_;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

enum class Kind { Null, Bool, String, Int, Float, Array, Object };

class Value;
class Object;
class ObjectView;
// Arrays are built as vectors of values; a value's array is read as a span.
using Array = std::vector<Value>;
using ArrayView = std::span<const Value>;

namespace detail {
struct ObjectAccess;
}

// A JSON value. A default-constructed Value is "no value at all": it is not null and cannot be
// encoded ("canonical JSON requires an explicit Null, not an untyped nil").
class Value {
 public:
  Value() = default;
  Value(Null) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Int i) : v_(std::move(i)) {}
  Value(double d) : v_(d) {}
  Value(Array a);
  Value(Object o);
  // Integers of the machine's sizes become Int, never bool or Float.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(Int::NewInt(static_cast<int64_t>(v))) {}

  bool IsAbsent() const { return v_.index() == 0; }
  // Kind of a present value (Null for an absent one; test IsAbsent first where it matters).
  Kind kind() const {
    const size_t i = v_.index();  // the alternatives below follow the order of Kind
    return static_cast<Kind>(i == 0 ? 0 : i - 1);
  }
  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsInt() const { return std::holds_alternative<Int>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsArray() const { return std::holds_alternative<std::shared_ptr<const Array>>(v_); }
  bool IsObject() const { return std::holds_alternative<std::shared_ptr<const Object>>(v_); }

  // Accessors; calling one for another kind is a programming error (checked: the process
  // aborts). Strings, arrays and objects are read through views into the value: they stay
  // valid while the value (or another copy of it) lives.
  bool AsBool() const { return Get<bool>(); }
  std::string_view AsString() const { return Get<std::string>(); }
  Int AsInt() const { return Get<Int>(); }
  double AsFloat() const { return Get<double>(); }
  ArrayView AsArray() const { return *Get<std::shared_ptr<const Array>>(); }
  ObjectView AsObject() const;

 private:
  friend struct detail::ObjectAccess;
  struct Absent {};
  [[noreturn]] static void WrongKind();
  template <class T>
  const T& Get() const {
    const T* p = std::get_if<T>(&v_);
    if (p == nullptr) WrongKind();
    return *p;
  }
  std::variant<Absent, Null, bool, std::string, Int, double, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>>
      v_;
};

// A map from text key to value. Iteration is in ascending bytewise order of the keys.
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
  // The length of the text this object was decoded from, or 0: lets Encode size its output at
  // once. Any change clears it.
  size_t text_size_hint_ = 0;
};

// A value's object, read: the same lookups and ascending key order as Object. A member reads
// as m.first (the key) and m.second (the value), and binds as auto& [key, value].
class ObjectView {
 public:
  struct Member {
    std::string_view first;
    const Value& second;
  };
  class const_iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = Member;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    Member operator*() const { return {i_->first, i_->second}; }
    struct Arrow {
      Member m;
      const Member* operator->() const { return &m; }
    };
    Arrow operator->() const { return {{i_->first, i_->second}}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class ObjectView;
    explicit const_iterator(Object::const_iterator i) : i_(i) {}
    Object::const_iterator i_;
  };
  using iterator = const_iterator;

  // The value under key, or nullptr.
  const Value* Find(std::string_view key) const { return o_->Find(key); }
  bool Contains(std::string_view key) const { return o_->Contains(key); }
  size_t size() const { return o_->size(); }
  bool empty() const { return o_->empty(); }
  const_iterator begin() const { return const_iterator(o_->begin()); }
  const_iterator end() const { return const_iterator(o_->end()); }

 private:
  friend class Value;
  friend struct detail::ObjectAccess;
  explicit ObjectView(const Object& o) : o_(&o) {}
  const Object* o_;
};

inline ObjectView Value::AsObject() const {
  return ObjectView(*Get<std::shared_ptr<const Object>>());
}

// Kind names as messages print them: "string", "integer", "float", "boolean", "array",
// "object", "null".
std::string_view KindName(Kind k);

}  // namespace darovidiz::canonical
