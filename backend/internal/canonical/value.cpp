#include "internal/canonical/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "internal/canonical/members.h"

namespace darovidiz::canonical {

using errors::Fail;

Int Int::NewInt(int64_t v) {
  Int i;
  i.small_ = v;
  return i;
}

Result<Int> Int::FromDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("invalid JSON integer " + errors::Quote(text));
  }
  const size_t nonzero = digits.find_first_not_of('0');
  if (nonzero == std::string_view::npos) return Int{};
  digits.remove_prefix(nonzero);

  Int out;
  if (digits.size() <= 18) {
    int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    out.small_ = negative ? -v : v;
    return out;
  }
  // 19 digits and more: let from_chars tell whether the value fits. The sign has to be part of
  // the text it reads, since the negative range reaches one further than the positive one.
  std::string signed_digits;
  signed_digits.reserve(digits.size() + 1);
  if (negative) signed_digits += '-';
  signed_digits += digits;
  int64_t v = 0;
  const auto [ptr, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec == std::errc() && ptr == signed_digits.data() + signed_digits.size()) {
    out.small_ = v;
  } else {
    out.big_ = std::make_shared<const std::string>(std::move(signed_digits));
  }
  return out;
}

std::pair<int64_t, bool> Int::Int64() const {
  if (big_ != nullptr) return {0, false};
  return {small_, true};
}

std::string Int::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Int::AppendTo(std::string& out) const {
  if (big_ != nullptr) {
    out += *big_;
    return;
  }
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, small_);
  out.append(buf, res.ptr);
}

bool Int::IsZero() const { return big_ == nullptr && small_ == 0; }

int Int::Sign() const {
  if (big_ != nullptr) return big_->front() == '-' ? -1 : 1;
  return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
}

Value::Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
Value::Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}

void Value::WrongKind() { std::abort(); }

namespace detail {

namespace {

// The first eight bytes of a key as a big-endian number (zero-padded): comparing two prefixes
// orders the keys as bytewise comparison does, unless the prefixes are equal.
inline uint64_t KeyPrefix(const std::string& k) {
  unsigned char b[8] = {};
  std::memcpy(b, k.data(), std::min<size_t>(k.size(), 8));
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

size_t SortMembers(Object::Member* first, size_t n, Object& out, std::vector<SortEntry>& scratch) {
  std::vector<Object::Member>& dst = ObjectAccess::Members(out);
  dst.clear();
  std::vector<SortEntry>& order = scratch;
  order.resize(n);
  bool ordered = true;
  for (size_t i = 0; i < n; ++i) {
    order[i] = SortEntry{KeyPrefix(first[i].first), i};
    if (i > 0 && ordered) {
      const SortEntry& prev = order[i - 1];
      ordered = prev.prefix < order[i].prefix ||
                (prev.prefix == order[i].prefix && first[i - 1].first < first[i].first);
    }
  }
  // Input that is already in order (canonical text read back) needs no sort at all.
  if (!ordered) {
    // By (key, position): repeats become neighbours, the earlier occurrence first.
    auto less = [first](const SortEntry& a, const SortEntry& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = first[a.index].first.compare(first[b.index].first);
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
      if (order[i].prefix == order[i - 1].prefix &&
          first[order[i].index].first == first[order[i - 1].index].first) {
        repeat = std::min(repeat, order[i].index);
      }
    }
    if (repeat != kNoRepeat) return repeat;
  }
  dst.reserve(n);
  for (const SortEntry& e : order) dst.push_back(std::move(first[e.index]));
  return kNoRepeat;
}

}  // namespace detail

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) Set(m.first, m.second);
}

Object::Object(ObjectView view) {
  members_.reserve(view.size());
  for (const auto& [key, value] : view) members_.emplace_back(std::string(key), value);
}

namespace {

std::vector<Object::Member>::const_iterator LowerBound(const std::vector<Object::Member>& v,
                                                       std::string_view key) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [](const Object::Member& m, std::string_view k) { return m.first < k; });
}

}  // namespace

const Value* Object::Find(std::string_view key) const {
  auto it = LowerBound(members_, key);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

void Object::Set(std::string key, Value value) {
  text_size_hint_ = 0;
  auto it = members_.begin() + (LowerBound(members_, key) - members_.cbegin());
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  members_.emplace(it, std::move(key), std::move(value));
}

bool Object::Insert(std::string key, Value value) {
  text_size_hint_ = 0;
  auto it = members_.begin() + (LowerBound(members_, key) - members_.cbegin());
  if (it != members_.end() && it->first == key) return false;
  members_.emplace(it, std::move(key), std::move(value));
  return true;
}

std::variant<Object, std::string> Object::FromMembers(std::vector<Member> members) {
  Object out;
  std::vector<detail::SortEntry> scratch;
  const size_t repeat = detail::SortMembers(members.data(), members.size(), out, scratch);
  if (repeat != detail::kNoRepeat) return std::move(members[repeat].first);
  return out;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::String:
      return "string";
    case Kind::Int:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

}  // namespace darovidiz::canonical
