/*
 * Builds, shares and frees JSON values. Small payloads are written straight into a Value, while
 * longer strings, big integers, number texts and containers go into nodes inside counted blocks.
 * The Value constructors place one node in a block of its own, whose first reference they keep;
 * when the last reference goes, FreeBlock ends that block. An Arena instead packs many nodes into
 * one block made of linked chunks. Object is the editable form, a key-sorted vector, and turning
 * it into a Value keeps that order, on which both Find methods rely for their binary search.
 */
#include "internal/canonical/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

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
  // Text of zeros alone, such as "000" or "-0", becomes the default Int, so zero has one form and
  // no sign.
  if (nonzero == std::string_view::npos) return Int{};
  digits.remove_prefix(nonzero);

  Int out;
  // Eighteen digits reach at most 999999999999999999, below the 64-bit limit of
  // 9223372036854775807, so this loop and the negation cannot overflow.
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
  // "-9223372036854775808" fits and is stored small; "9223372036854775808" is out of range and
  // stays text.
  if (ec == std::errc() && ptr == signed_digits.data() + signed_digits.size()) {
    out.small_ = v;
  } else {
    // Only values outside the 64-bit range arrive here, with leading zeros already dropped.
    // Equality compares this text directly and IsZero treats it as nonzero, so both depend on
    // that.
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
  // The longest 64-bit text is 20 characters, "-9223372036854775808", so to_chars has room. It
  // writes no terminator, hence the append by end pointer.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, small_);
  out.append(buf, res.ptr);
}

bool Int::IsZero() const { return big_ == nullptr && small_ == 0; }

int Int::Sign() const {
  if (big_ != nullptr) return big_->front() == '-' ? -1 : 1;
  return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
}

void Value::WrongKind() { std::abort(); }

namespace detail {

namespace {

// A block holding a single node of node_size bytes (plus extra bytes after it), counted once.
template <class NodeT>
NodeT* NewSingle(uint8_t tag, size_t extra) {
  // One allocation holds block, node and payload in that order; the payload starts right after the
  // node, where data() and items() look for it.
  void* mem = ::operator new(sizeof(Block) + sizeof(NodeT) + extra);
  auto* b = new (mem) Block{};
  // This first reference passes to the Value whose SetNode stores the node, so the constructors
  // call no Retain.
  b->refs.store(1, std::memory_order_relaxed);
  b->kind = Block::kSingle;
  // The bytes come from a caller and are not examined here, so they are not marked as known UTF-8.
  b->checked = false;
  b->root_tag = tag;
  auto* n = new (b + 1) NodeT{};
  n->block = b;
  b->root = n;
  return n;
}

struct StaticArray {
  Block block;
  ArrayNode node;
};
struct StaticObject {
  Block block;
  ObjectNode node;
};

// Never freed: their count starts far above what copies can take away.
constexpr size_t kStaticRefs = size_t{1} << 62;
StaticArray empty_array{{kStaticRefs, Block::kStatic, true, 0, nullptr, nullptr},
                        {&empty_array.block, 0, 0}};
StaticObject empty_object{{kStaticRefs, Block::kStatic, true, 0, nullptr, nullptr},
                          {&empty_object.block, 0, 0}};

}  // namespace

// Empty containers share these static nodes and need no allocation. Having a real block, they go
// through the same Retain and Release as other nodes.
const ArrayNode* EmptyArrayNode() { return &empty_array.node; }
const ObjectNode* EmptyObjectNode() { return &empty_object.node; }

void FreeBlock(Block* b) {
  switch (b->kind) {
    case Block::kStatic:
      // The block is not heap memory, so a count that runs out is refilled instead of being
      // deleted.
      b->refs.store(kStaticRefs, std::memory_order_relaxed);
      return;
    case Block::kSingle:
      // The values of a node built by a caller hold references of their own.
      if (b->root_tag == ValueAccess::kArray) {
        auto* n = static_cast<ArrayNode*>(b->root);
        // Destroying an item may drop the last reference to a nested block and enter FreeBlock
        // again. Items must go before the memory they stand in; string nodes have none.
        for (size_t i = 0; i < n->size; ++i) n->items()[i].~Value();
      } else if (b->root_tag == ValueAccess::kObject) {
        auto* n = static_cast<ObjectNode*>(b->root);
        for (size_t i = 0; i < n->size; ++i) n->items()[i].~Member();
      }
      b->~Block();
      ::operator delete(b);
      return;
    case Block::kArena: {
      // The values of a document refer only to nodes of the same block: nothing to release.
      void* chunk = b->chunks;
      while (chunk != nullptr) {
        void* next;
        // The link lives inside the chunk, so it is read before the chunk is deleted.
        std::memcpy(&next, chunk, sizeof next);
        ::operator delete(chunk);
        chunk = next;
      }
      // The block stands at the start of the first chunk, which is not on the chunks list, so
      // deleting the block frees that chunk too.
      b->~Block();
      ::operator delete(b);
      return;
    }
  }
}

// Starts a new chunk with room for at least n bytes after its header; what was left of the
// previous chunk is no longer handed out. With an 8-byte link, n = 100 and size = 64 give a chunk
// of 108 bytes.
void Arena::Grow(size_t n, size_t size) {
  // The first chunk starts with the block, each further one with a link to the one before.
  const size_t header = block_ == nullptr ? sizeof(Block) : sizeof(void*);
  size = std::max(size, header + n);
  char* const mem = static_cast<char*>(::operator new(size));
  if (block_ == nullptr) {
    block_ = new (mem) Block{};
    // Starts at zero, unlike NewSingle, because no value refers to the block yet.
    block_->refs.store(0, std::memory_order_relaxed);
    block_->kind = Block::kArena;
    block_->checked = true;
  } else {
    void* const before = block_->chunks;
    std::memcpy(mem, &before, sizeof before);
    block_->chunks = mem;
  }
  cur_ = mem + header;
  end_ = mem + size;
  next_size_ = size;
  reserved_ += size;
}

}  // namespace detail

using detail::ValueAccess;

Value::Value(std::string_view s) {
  if (s.size() <= kShortMax) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    // Fourteen bytes fill places 0 to 13, the length takes 14 and the tag 15. A string of 15 bytes
    // therefore needs a node.
    raw_[kShortSizeAt] = static_cast<unsigned char>(s.size());
    SetTag(kShortString);
    return;
  }
  auto* n = detail::NewSingle<detail::StringNode>(kLongString, s.size());
  n->size = s.size();
  std::memcpy(n->data(), s.data(), s.size());
  SetNode(kLongString, n);
}

Value::Value(Int i) {
  if (i.big_ == nullptr) {
    SetSmallInt(i.small_);
    return;
  }
  const std::string& digits = *i.big_;
  auto* n = detail::NewSingle<detail::StringNode>(kBigInt, digits.size());
  n->size = digits.size();
  std::memcpy(n->data(), digits.data(), digits.size());
  SetNode(kBigInt, n);
}

Value Value::NumberText(std::string_view text) {
  Value v;
  auto* n = detail::NewSingle<detail::StringNode>(kNumberText, text.size());
  n->size = text.size();
  std::memcpy(n->data(), text.data(), text.size());
  v.SetNode(kNumberText, n);
  return v;
}

Int Value::AsInt() const {
  if (tag() == kSmallInt) return Int::NewInt(ValueAccess::SmallIntOf(*this));
  if (tag() != kBigInt) WrongKind();
  const auto* n = static_cast<const detail::StringNode*>(node());
  Int out;
  // The digits are copied, so the Int stays valid after this value is gone.
  out.big_ = std::make_shared<const std::string>(n->data(), n->size);
  return out;
}

Value::Value(Array a) {
  if (a.empty()) {
    SetNode(kArray, detail::EmptyArrayNode());
    return;
  }
  auto* n = detail::NewSingle<detail::ArrayNode>(kArray, a.size() * sizeof(Value));
  n->size = a.size();
  n->text_size_hint = 0;
  Value* dst = n->items();
  // The slots are raw memory, so values are constructed in place; assignment would first release
  // whatever the garbage bytes seemed to hold. Moved-from values turn absent, and the vector then
  // releases nothing.
  for (size_t i = 0; i < a.size(); ++i) new (dst + i) Value(std::move(a[i]));
  SetNode(kArray, n);
}

Value::Value(Object o) {
  std::vector<Object::Member>& members = detail::ObjectAccess::Members(o);
  if (members.empty()) {
    SetNode(kObject, detail::EmptyObjectNode());
    return;
  }
  // Key bytes are packed behind the member array. For keys "a" and "bc" that is 3 extra bytes,
  // with views at offsets 0 and 1.
  size_t key_bytes = 0;
  for (const Object::Member& m : members) key_bytes += m.first.size();
  const size_t n_members = members.size();
  auto* n = detail::NewSingle<detail::ObjectNode>(
      kObject, n_members * sizeof(ObjectView::Member) + key_bytes);
  n->size = n_members;
  n->text_size_hint = detail::ObjectAccess::TextSizeHint(o);
  ObjectView::Member* dst = n->items();
  char* keys = reinterpret_cast<char*>(dst + n_members);
  for (size_t i = 0; i < n_members; ++i) {
    Object::Member& m = members[i];
    std::memcpy(keys, m.first.data(), m.first.size());
    new (dst + i) ObjectView::Member{std::string_view(keys, m.first.size()), std::move(m.second)};
    keys += m.first.size();
  }
  SetNode(kObject, n);
}

const Value* ObjectView::Find(std::string_view key) const {
  const Member* it =
      std::lower_bound(members_, members_ + size_, key,
                       [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_ + size_ || it->first != key) return nullptr;
  return &it->second;
}

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) Set(m.first, m.second);
}

// The view's members begin directly after their node, so stepping back one ObjectNode from begin()
// reaches its header. This holds for an empty view too, since it points into the static node.
Object::Object(ObjectView view) {
  members_.reserve(view.size());
  // The view is already sorted and free of repeats, so appending keeps the order without
  // searching.
  for (const auto& [key, value] : view) members_.emplace_back(std::string(key), value);
  // The members are those of the view's node, so its text still fits them.
  const auto* node = reinterpret_cast<const detail::ObjectNode*>(view.begin()) - 1;
  text_size_hint_ = node->text_size_hint;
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
  // LowerBound gives a const iterator; its distance from the start yields a mutable one, at the
  // key or where it belongs.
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
  std::vector<detail::SortEntry> order;
  // The sort reads keys as views into members, so nothing may be moved out of members until it is
  // done.
  const size_t repeat = detail::SortKeys(
      members.size(), [&members](size_t i) -> std::string_view { return members[i].first; }, order);
  if (repeat != detail::kNoRepeat) return std::move(members[repeat].first);
  Object out;
  out.members_.reserve(members.size());
  // Entries name members by their original index, so each is moved straight to its sorted place.
  for (const detail::SortEntry& e : order) out.members_.push_back(std::move(members[e.index]));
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
    case Kind::NumberText:
      return "number";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

}  // namespace darovidiz::canonical
