#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/canonical/members.h"
#include "internal/canonical/tokenizer.h"

namespace darovidiz::canonical {

using errors::Fail;

const Error kErrUnexpectedEnd("canonical JSON: unexpected end of input");
const Error kErrSyntax("canonical JSON: syntax error");
const Error kErrTrailingData("canonical JSON must contain exactly one document");
const Error kErrTooDeep(fmt::format("canonical JSON: nesting deeper than {} levels", kMaxDepth));
const Error kErrFloatRange("value out of range");

namespace {

using detail::Token;
using detail::TokenKind;

const Error kErrFloatSyntax("invalid syntax");

// The kind a token stands for, as messages name it.
std::string_view TokenKindName(const Token& tok) {
  switch (tok.kind) {
    case TokenKind::kBeginArray:
    case TokenKind::kEndArray:
      return KindName(Kind::Array);
    case TokenKind::kBeginObject:
    case TokenKind::kEndObject:
      return KindName(Kind::Object);
    case TokenKind::kString:
      return KindName(Kind::String);
    case TokenKind::kNumber:
      return KindName(tok.is_float ? Kind::Float : Kind::Int);
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return KindName(Kind::Bool);
    case TokenKind::kNull:
      return KindName(Kind::Null);
    case TokenKind::kEnd:
      break;
  }
  return "end of input";
}

// Whether a float literal that from_chars found out of range lies below the binary64 range
// (it then reads as a zero of its sign) rather than above it.
bool BelowRange(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  bool found = false;
  int64_t lead = 0;  // decimal exponent of the first nonzero digit, before the exponent part
  int64_t int_digits = 0;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i, ++int_digits) {
    if (!found && lit[i] != '0') {
      found = true;
      lead = -int_digits;  // completed below once the count of integer digits is known
    }
  }
  if (found) lead += int_digits - 1;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (int64_t k = 1; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i, ++k) {
      if (!found && lit[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  if (!found) return true;
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

using detail::Slot;
using detail::ValueAccess;

// The slot of a string: in the value when short, else a node in the document's arena (arena
// has Alloc(n) and block(), as the decoder below).
template <class Arena>
Slot StringSlot(Arena& arena, std::string_view text, uint8_t node_tag) {
  if (text.size() <= ValueAccess::kShortMax && node_tag == ValueAccess::kLongString) {
    return ValueAccess::ShortString(text);
  }
  auto* n = static_cast<detail::StringNode*>(arena.Alloc(sizeof(detail::StringNode) + text.size()));
  n->block = arena.block();
  n->size = text.size();
  std::memcpy(n->data(), text.data(), text.size());
  return ValueAccess::NodeSlot(node_tag, n);
}

template <class Arena>
Result<Slot> DecodeNumber(Arena& arena, const Token& tok) {
  const std::string_view lit = tok.number;
  if (!tok.is_float) {
    if (lit.size() <= 18) {  // fits in 64 bits whatever the digits
      const bool negative = lit.front() == '-';
      int64_t v = 0;
      for (size_t k = negative ? 1 : 0; k < lit.size(); ++k) v = v * 10 + (lit[k] - '0');
      return ValueAccess::Scalar(ValueAccess::kSmallInt, negative ? -v : v);
    }
    auto i = Int::FromDecimal(lit);
    if (!i) return Fail(std::move(i).error());
    if (const auto [small, fits] = i->Int64(); fits) {
      return ValueAccess::Scalar(ValueAccess::kSmallInt, small);
    }
    return StringSlot(arena, i->String(), ValueAccess::kBigInt);
  }
  double d = 0;
  const char* end = lit.data() + lit.size();
  const auto [ptr, ec] = std::from_chars(lit.data(), end, d);
  if (ptr == end) {
    if (ec == std::errc()) return ValueAccess::Scalar(ValueAccess::kFloat, d);
    if (ec == std::errc::result_out_of_range) {
      if (BelowRange(lit))
        return ValueAccess::Scalar(ValueAccess::kFloat, lit.front() == '-' ? -0.0 : 0.0);
      return Fail(errors::WrapText(
          fmt::format("invalid JSON float {}: {}", errors::Quote(lit), kErrFloatRange.Message()),
          kErrFloatRange));
    }
  }
  return Fail(errors::WrapText(
      fmt::format("invalid JSON float {}: {}", errors::Quote(lit), kErrFloatSyntax.Message()),
      kErrFloatSyntax));
}

Error DuplicateKey(std::string_view key) {
  return Error("duplicate JSON object key " + errors::Quote(key));
}

// DecodeLenient words its faults as a general-purpose JSON reader does.
const Error kErrLenientEnd("unexpected end of JSON input");
const Error kErrLenientDepth("exceeded max depth");

// The character in a lenient syntax message: 'x', or its escaped form for others.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  const std::string q = errors::Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  // The quoted form without its double quotes, in single quotes.
  return fmt::format("'{}'", std::string_view(q).substr(1, q.size() - 2));
}

Error LenientSyntaxError(const detail::Tokenizer& tok) {
  using detail::Fault;
  std::string context;
  switch (tok.fault()) {
    case Fault::kNone:
      return kErrLenientEnd;
    case Fault::kValue:
      context = "looking for beginning of value";
      break;
    case Fault::kKey:
      context = "looking for beginning of object key string";
      break;
    case Fault::kAfterKey:
      context = "after object key";
      break;
    case Fault::kAfterMember:
      context = "after object key:value pair";
      break;
    case Fault::kAfterElement:
      context = "after array element";
      break;
    case Fault::kStringControl:
      context = "in string literal";
      break;
    case Fault::kEscape:
      context = "in string escape code";
      break;
    case Fault::kHexEscape:
      context = "in \\u hexadecimal character escape";
      break;
    case Fault::kLiteral:
      context = fmt::format("in literal {} (expecting {})", tok.FaultLiteral(),
                            QuoteChar(static_cast<unsigned char>(tok.FaultExpected())));
      break;
    case Fault::kNumber:
      context = "in numeric literal";
      break;
    case Fault::kFraction:
      context = "after decimal point in numeric literal";
      break;
    case Fault::kExponent:
      context = "in exponent of numeric literal";
      break;
  }
  return Error(fmt::format("invalid character {} {}", QuoteChar(tok.FaultByte()), context));
}

// A number as DecodeLenient reads it: a binary64 Float, correctly rounded from the literal
// (integers too, unless they are to stay exact). A magnitude below the binary64 range reads as
// the nearest value (a subnormal or zero); one above it is refused.
template <class Arena>
Result<Slot> LenientNumber(Arena& arena, const Token& tok, const LenientOptions& options) {
  if (!options.numbers_as_float) {
    if (!tok.is_float) return DecodeNumber(arena, tok);
    if (options.keep_number_text) return StringSlot(arena, tok.number, ValueAccess::kNumberText);
  }
  const std::string_view lit = tok.number;
  const char* end = lit.data() + lit.size();
  double d = 0;
  const auto [ptr, ec] = std::from_chars(lit.data(), end, d);
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(lit);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) {
      return Fail(fmt::format("json: cannot unmarshal number {} into a binary64 value", lit));
    }
  } else if (ec != std::errc() || ptr != end) {
    return Fail(fmt::format("json: invalid number {}", lit));
  }
  return ValueAccess::Scalar(ValueAccess::kFloat, d);
}

// A member of an open object: its key (in the arena) and its value.
struct OpenMember {
  std::string_view key;
  Slot value;
};

// The first chunk of a document's arena: a document's nodes take about two to three times
// the bytes of its text.
size_t FirstChunk(size_t text_size) { return sizeof(detail::Block) + 128 + 3 * text_size; }

// Assembles one document from the tokenizer's tokens without recursion: open arrays keep their
// elements on one shared stack, open objects their members on another, and a container's node
// is made in the document's arena when it closes.
//
// Objects are sorted once when they close, which also finds repeated keys. That is fast but
// finds a repeat late; so when the fast pass fails for any reason, Decode reads the input again
// with eager_keys set, checking each key as it is read, and reports the fault met first.
//
// kLenient selects DecodeLenient's rules (options_) and messages; the strict reader is the
// other instance, untouched by them.
template <bool kLenient>
class Decoder {
 public:
  Decoder(std::string_view input, bool eager_keys, LenientOptions options = {})
      : input_(input),
        tok_(input),
        eager_keys_(eager_keys),
        options_(options),
        arena_(FirstChunk(input.size())) {}

  Result<Value> Run() {
    Token tok;
    if (!tok_.Next(tok)) return Fail(TokenError());
    if (tok.kind == TokenKind::kEnd) return Fail(kLenient ? kErrLenientEnd : kErrUnexpectedEnd);
    for (;;) {
      Frame* top = frames_.empty() ? nullptr : &frames_.back();
      if (top != nullptr && top->object && top->expect_key) {
        if (tok.kind == TokenKind::kString) {
          key_ = Intern(tok_.String());
          if (eager_keys_ && RepeatedKey(*top, key_)) return Fail(DuplicateKey(key_));
          top->expect_key = false;
          if (!tok_.Next(tok)) return Fail(TokenError());
          continue;
        }
        if (tok.kind != TokenKind::kEndObject) {
          return Fail(fmt::format("JSON object keys must be strings, got {}", TokenKindName(tok)));
        }
      }
      switch (tok.kind) {
        case TokenKind::kBeginArray:
        case TokenKind::kBeginObject: {
          if constexpr (kLenient) {
            if (frames_.size() >= static_cast<size_t>(std::max(options_.max_depth, 0))) {
              return Fail(kErrLenientDepth);
            }
          } else {
            if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return Fail(kErrTooDeep);
          }
          const bool object = tok.kind == TokenKind::kBeginObject;
          std::string_view key;
          if (top != nullptr && top->object) key = key_;
          frames_.push_back(Frame{object, true, object ? members_.size() : values_.size(),
                                  tok_.Offset() - 1, key});
          if (object && eager_keys_) key_sets_.emplace_back();
          break;
        }
        case TokenKind::kEndArray: {
          if (top == nullptr || top->object) return Fail(UnexpectedDelimiter("]"));
          const Slot arr = CloseArray(*top);
          key_ = top->key;
          frames_.pop_back();
          if (Place(arr)) return Finish();
          break;
        }
        case TokenKind::kEndObject: {
          if (top == nullptr || !top->object || !top->expect_key) {
            return Fail(UnexpectedDelimiter("}"));
          }
          auto obj = CloseObject(*top);
          if (!obj) return Fail(std::move(obj).error());
          key_ = top->key;
          frames_.pop_back();
          if (eager_keys_) key_sets_.pop_back();
          if (Place(*obj)) return Finish();
          break;
        }
        case TokenKind::kString:
          if (Place(StringSlot(*this, tok_.String(), ValueAccess::kLongString))) return Finish();
          break;
        case TokenKind::kNumber: {
          auto num = kLenient ? LenientNumber(*this, tok, options_) : DecodeNumber(*this, tok);
          if (!num) return Fail(std::move(num).error());
          if (Place(*num)) return Finish();
          break;
        }
        case TokenKind::kTrue:
          if (Place(ValueAccess::Scalar(ValueAccess::kBool, static_cast<unsigned char>(1)))) {
            return Finish();
          }
          break;
        case TokenKind::kFalse:
          if (Place(ValueAccess::Scalar(ValueAccess::kBool, static_cast<unsigned char>(0)))) {
            return Finish();
          }
          break;
        case TokenKind::kNull:
          if (Place(ValueAccess::Make(ValueAccess::kNull))) return Finish();
          break;
        case TokenKind::kEnd:
          return Fail(fmt::format("unsupported JSON token {}", TokenKindName(tok)));
      }
      if (!tok_.Next(tok)) return Fail(TokenError());
    }
  }

  // n bytes of the arena. A new chunk is sized for the rest of the text, at the rate at which
  // the text read so far took bytes.
  void* Alloc(size_t n) {
    return arena_.Alloc(n, [this] {
      const size_t read = std::max<size_t>(tok_.Offset(), 1);
      const size_t rest = input_.size() - std::min(tok_.Offset(), input_.size());
      const double rate = static_cast<double>(arena_.Reserved()) / static_cast<double>(read);
      return static_cast<size_t>(1.25 * rate * static_cast<double>(rest)) + 256;
    });
  }

  detail::Block* block() { return arena_.block(); }

 private:
  struct Frame {
    bool object;
    bool expect_key;       // an object waiting for a key or its end
    size_t start;          // first slot of this container on values_ or members_
    size_t text_start;     // input offset of its opening delimiter
    std::string_view key;  // the key this container is the value of, in an enclosing object
  };

  // Whether the object being read already has the key: its members so far are compared one by
  // one while they are few, and kept in a set of their own once there are many.
  bool RepeatedKey(const Frame& f, std::string_view key) {
    constexpr size_t kScannedKeys = 32;
    const size_t have = members_.size() - f.start;
    if (have < kScannedKeys) {
      for (size_t i = f.start; i < members_.size(); ++i) {
        if (members_[i].key == key) return true;
      }
      return false;
    }
    std::unordered_set<std::string_view>& seen = key_sets_.back();
    if (seen.empty()) {
      for (size_t i = f.start; i < members_.size(); ++i) seen.insert(members_[i].key);
    }
    return !seen.insert(key).second;
  }

  // The key's bytes, kept in the arena.
  std::string_view Intern(std::string_view key) {
    if (key.empty()) return std::string_view("", 0);  // never a null pointer
    char* p = static_cast<char*>(Alloc(key.size()));
    std::memcpy(p, key.data(), key.size());
    return std::string_view(p, key.size());
  }

  Slot CloseArray(const Frame& f) {
    const size_t n = values_.size() - f.start;
    if (n == 0) return ValueAccess::NodeSlot(ValueAccess::kArray, detail::EmptyArrayNode());
    auto* node =
        static_cast<detail::ArrayNode*>(Alloc(sizeof(detail::ArrayNode) + n * sizeof(Value)));
    node->block = block();
    node->size = n;
    node->text_size_hint = kLenient ? 0 : tok_.Offset() - f.text_start;
    Value* dst = node->items();
    for (size_t i = 0; i < n; ++i) ValueAccess::PlaceAt(dst + i, values_[f.start + i]);
    values_.resize(f.start);
    return ValueAccess::NodeSlot(ValueAccess::kArray, node);
  }

  Result<Slot> CloseObject(const Frame& f) {
    const size_t n = members_.size() - f.start;
    if (n == 0) return ValueAccess::NodeSlot(ValueAccess::kObject, detail::EmptyObjectNode());
    const OpenMember* first = members_.data() + f.start;
    auto key_of = [first](size_t i) { return first[i].key; };
    size_t kept = n;
    const size_t repeat = detail::SortKeys(n, key_of, order_);
    if (repeat != detail::kNoRepeat) {
      if (!kLenient || !options_.last_duplicate_wins) return Fail(DuplicateKey(first[repeat].key));
      kept = LastOfEachKey(first, n);
    }
    auto* node = static_cast<detail::ObjectNode*>(
        Alloc(sizeof(detail::ObjectNode) + kept * sizeof(ObjectView::Member)));
    node->block = block();
    node->size = kept;
    node->text_size_hint = kLenient ? 0 : tok_.Offset() - f.text_start;
    ObjectView::Member* dst = node->items();
    for (size_t i = 0; i < kept; ++i) {
      const OpenMember& m = first[order_[i].index];
      ObjectView::Member* slot = new (dst + i) ObjectView::Member{m.key, Value()};
      ValueAccess::PlaceAt(&slot->second, m.value);
    }
    members_.resize(f.start);
    return ValueAccess::NodeSlot(ValueAccess::kObject, node);
  }

  // Orders the members by key keeping, of a repeated key, only its last value: order_ then
  // holds the members kept, whose count is the result.
  size_t LastOfEachKey(const OpenMember* first, size_t n) {
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = detail::SortEntry{0, i};
    // Stable: the occurrences of one key stay in reading order, the last one at the end.
    std::stable_sort(order_.begin(), order_.end(),
                     [first](const detail::SortEntry& a, const detail::SortEntry& b) {
                       return first[a.index].key < first[b.index].key;
                     });
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && first[order_[i].index].key == first[order_[i + 1].index].key) continue;
      order_[kept++] = order_[i];
    }
    return kept;
  }

  // Puts a complete value into the open container (under key_ in an object); true when it is
  // the whole document.
  bool Place(const Slot& s) {
    if (frames_.empty()) {
      result_ = s;
      return true;
    }
    Frame& f = frames_.back();
    if (f.object) {
      members_.push_back(OpenMember{key_, s});
      f.expect_key = true;
    } else {
      values_.push_back(s);
    }
    return false;
  }

  Error TokenError() {
    if constexpr (kLenient) {
      return LenientSyntaxError(tok_);
    } else {
      return tok_.TakeError();
    }
  }

  // The document's value: it holds the arena's one reference when it is a node of it.
  Value TakeResult() {
    if (ValueAccess::SlotTag(result_) >= ValueAccess::kLongString &&
        arena_.Owns(
            static_cast<const detail::StringNode*>(ValueAccess::SlotNode(result_))->block)) {
      arena_.Keep();
    }
    return ValueAccess::Adopt(result_);
  }

  // After the document: only the end of the input may follow.
  Result<Value> Finish() {
    if constexpr (kLenient) {
      size_t i = tok_.Offset();
      while (i < input_.size() && detail::IsSpace(input_[i])) ++i;
      if (i < input_.size()) {
        return Fail(fmt::format("invalid character {} after top-level value",
                                QuoteChar(static_cast<unsigned char>(input_[i]))));
      }
      return TakeResult();
    }
    Token tok;
    if (!tok_.Next(tok)) {
      const Error cause = tok_.TakeError();
      return Fail(
          Error::WithMembers("canonical JSON must contain exactly one document: " + cause.Message(),
                             {kErrTrailingData, cause}));
    }
    if (tok.kind != TokenKind::kEnd) return Fail(kErrTrailingData);
    return TakeResult();
  }

  static Error UnexpectedDelimiter(std::string_view delim) {
    return Error("unexpected JSON delimiter " + errors::Quote(delim));
  }

  std::string_view input_;
  detail::Tokenizer tok_;
  bool eager_keys_;
  LenientOptions options_;
  detail::Arena arena_;  // before the stacks that point into it
  std::vector<Frame> frames_;
  std::vector<Slot> values_;
  std::vector<OpenMember> members_;
  std::string_view key_;  // the key read last, waiting for its value
  Slot result_{};
  std::vector<detail::SortEntry> order_;                        // working space of sorting
  std::vector<std::unordered_set<std::string_view>> key_sets_;  // eager_keys_ only
};

}  // namespace

Result<Value> Decode(std::string_view text) {
  {
    Decoder<false> fast(text, false);
    auto r = fast.Run();
    if (r) return r;
  }
  Decoder<false> exact(text, true);
  return exact.Run();
}

Result<Value> DecodeLenient(std::string_view text, LenientOptions options) {
  // A repeated key is checked as it is read when it is refused, so the first fault is reported.
  Decoder<true> decoder(text, !options.last_duplicate_wins, options);
  return decoder.Run();
}

}  // namespace darovidiz::canonical
