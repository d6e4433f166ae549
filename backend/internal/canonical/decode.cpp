#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <string>
#include <tuple>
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

Result<Value> DecodeNumber(const Token& tok) {
  const std::string_view lit = tok.number;
  if (!tok.is_float) {
    if (lit.size() <= 18) {  // fits in 64 bits whatever the digits
      const bool negative = lit.front() == '-';
      int64_t v = 0;
      for (size_t k = negative ? 1 : 0; k < lit.size(); ++k) v = v * 10 + (lit[k] - '0');
      return Value(Int::NewInt(negative ? -v : v));
    }
    auto i = Int::FromDecimal(lit);
    if (!i) return Fail(std::move(i).error());
    return Value(*std::move(i));
  }
  double d = 0;
  const char* end = lit.data() + lit.size();
  const auto [ptr, ec] = std::from_chars(lit.data(), end, d);
  if (ptr == end) {
    if (ec == std::errc()) return Value(d);
    if (ec == std::errc::result_out_of_range) {
      if (BelowRange(lit)) return Value(lit.front() == '-' ? -0.0 : 0.0);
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
Result<Value> LenientNumber(const Token& tok, bool numbers_as_float) {
  if (!tok.is_float && !numbers_as_float) return DecodeNumber(tok);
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
  return Value(d);
}

// Moves members [first, first + n) into out, sorted bytewise by key; of a repeated key only
// the last value is kept.
void SortMembersLastWins(Object::Member* first, size_t n, Object& out) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable: the occurrences of one key stay in reading order, the last one at the end.
  std::stable_sort(order.begin(), order.end(),
                   [first](size_t a, size_t b) { return first[a].first < first[b].first; });
  std::vector<Object::Member>& dst = detail::ObjectAccess::Members(out);
  dst.clear();
  dst.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && first[order[i]].first == first[order[i + 1]].first) continue;
    dst.push_back(std::move(first[order[i]]));
  }
}

// Assembles one document from the tokenizer's tokens without recursion: open arrays keep their
// elements on one shared stack, open objects their members on another.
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
      : input_(input), tok_(input), eager_keys_(eager_keys), options_(options) {}

  Result<Value> Run() {
    Token tok;
    if (!tok_.Next(tok)) return Fail(TokenError());
    if (tok.kind == TokenKind::kEnd) return Fail(kLenient ? kErrLenientEnd : kErrUnexpectedEnd);
    for (;;) {
      Frame* top = frames_.empty() ? nullptr : &frames_.back();
      if (top != nullptr && top->object && top->expect_key) {
        if (tok.kind == TokenKind::kString) {
          tok_.TakeStringInto(key_);
          if (eager_keys_ && !key_sets_.back().insert(key_).second) {
            return Fail(DuplicateKey(key_));
          }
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
          std::string key;
          if (top != nullptr && top->object) key = std::move(key_);
          frames_.push_back(Frame{object, true, object ? members_.size() : values_.size(),
                                  tok_.Offset() - 1, std::move(key)});
          if (object && eager_keys_) key_sets_.emplace_back();
          break;
        }
        case TokenKind::kEndArray: {
          if (top == nullptr || top->object) return Fail(UnexpectedDelimiter("]"));
          Array arr;
          arr.reserve(values_.size() - top->start);
          for (size_t i = top->start; i < values_.size(); ++i) arr.push_back(std::move(values_[i]));
          values_.erase(values_.begin() + static_cast<ptrdiff_t>(top->start), values_.end());
          key_ = std::move(top->key);
          frames_.pop_back();
          if (Place(std::move(arr))) return Finish();
          break;
        }
        case TokenKind::kEndObject: {
          if (top == nullptr || !top->object || !top->expect_key) {
            return Fail(UnexpectedDelimiter("}"));
          }
          Object obj;
          const size_t n = members_.size() - top->start;
          const size_t repeat = detail::SortMembers(members_.data() + top->start, n, obj, order_);
          if (repeat != detail::kNoRepeat) {
            if (!kLenient || !options_.last_duplicate_wins) {
              return Fail(DuplicateKey(members_[top->start + repeat].first));
            }
            SortMembersLastWins(members_.data() + top->start, n, obj);
          }
          members_.erase(members_.begin() + static_cast<ptrdiff_t>(top->start), members_.end());
          if constexpr (!kLenient) {
            detail::ObjectAccess::SetTextSizeHint(obj, tok_.Offset() - top->text_start);
          }
          key_ = std::move(top->key);
          frames_.pop_back();
          if (eager_keys_) key_sets_.pop_back();
          if (Place(std::move(obj))) return Finish();
          break;
        }
        case TokenKind::kString:
          if (Place(tok_.TakeString())) return Finish();
          break;
        case TokenKind::kNumber: {
          auto num = kLenient ? LenientNumber(tok, options_.numbers_as_float) : DecodeNumber(tok);
          if (!num) return Fail(std::move(num).error());
          if (Place(*std::move(num))) return Finish();
          break;
        }
        case TokenKind::kTrue:
          if (Place(true)) return Finish();
          break;
        case TokenKind::kFalse:
          if (Place(false)) return Finish();
          break;
        case TokenKind::kNull:
          if (Place(Null{})) return Finish();
          break;
        case TokenKind::kEnd:
          return Fail(fmt::format("unsupported JSON token {}", TokenKindName(tok)));
      }
      if (!tok_.Next(tok)) return Fail(TokenError());
    }
  }

 private:
  struct Frame {
    bool object;
    bool expect_key;    // an object waiting for a key or its end
    size_t start;       // first slot of this container on values_ or members_
    size_t text_start;  // input offset of its opening delimiter
    std::string key;    // the key this container is the value of, in an enclosing object
  };

  // Puts a complete value into the open container (under key_ in an object); true when it is
  // the whole document.
  template <class A>
  bool Place(A&& a) {
    if (frames_.empty()) {
      result_ = Value(std::forward<A>(a));
      return true;
    }
    Frame& f = frames_.back();
    if (f.object) {
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key_)),
                            std::forward_as_tuple(std::forward<A>(a)));
      f.expect_key = true;
    } else {
      values_.emplace_back(std::forward<A>(a));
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

  // After the document: only the end of the input may follow.
  Result<Value> Finish() {
    if constexpr (kLenient) {
      size_t i = tok_.Offset();
      while (i < input_.size() && detail::IsSpace(input_[i])) ++i;
      if (i < input_.size()) {
        return Fail(fmt::format("invalid character {} after top-level value",
                                QuoteChar(static_cast<unsigned char>(input_[i]))));
      }
      return std::move(result_);
    }
    Token tok;
    if (!tok_.Next(tok)) {
      const Error cause = tok_.TakeError();
      return Fail(
          Error::WithMembers("canonical JSON must contain exactly one document: " + cause.Message(),
                             {kErrTrailingData, cause}));
    }
    if (tok.kind != TokenKind::kEnd) return Fail(kErrTrailingData);
    return std::move(result_);
  }

  static Error UnexpectedDelimiter(std::string_view delim) {
    return Error("unexpected JSON delimiter " + errors::Quote(delim));
  }

  std::string_view input_;
  detail::Tokenizer tok_;
  bool eager_keys_;
  LenientOptions options_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Object::Member> members_;
  std::string key_;  // the key read last, waiting for its value
  Value result_;
  std::vector<detail::SortEntry> order_;                   // working space of SortMembers
  std::vector<std::unordered_set<std::string>> key_sets_;  // eager_keys_ only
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
