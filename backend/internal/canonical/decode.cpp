#include <fmt/format.h>

#include <charconv>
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

// Assembles one document from the tokenizer's tokens without recursion: open arrays keep their
// elements on one shared stack, open objects their members on another.
//
// Objects are sorted once when they close, which also finds repeated keys. That is fast but
// finds a repeat late; so when the fast pass fails for any reason, Decode reads the input again
// with eager_keys set, checking each key as it is read, and reports the fault met first.
class Decoder {
 public:
  Decoder(std::string_view input, bool eager_keys) : tok_(input), eager_keys_(eager_keys) {}

  Result<Value> Run() {
    Token tok;
    if (!tok_.Next(tok)) return Fail(tok_.TakeError());
    if (tok.kind == TokenKind::kEnd) return Fail(kErrUnexpectedEnd);
    for (;;) {
      Frame* top = frames_.empty() ? nullptr : &frames_.back();
      if (top != nullptr && top->object && top->expect_key) {
        if (tok.kind == TokenKind::kString) {
          tok_.TakeStringInto(key_);
          if (eager_keys_ && !key_sets_.back().insert(key_).second) {
            return Fail(DuplicateKey(key_));
          }
          top->expect_key = false;
          if (!tok_.Next(tok)) return Fail(tok_.TakeError());
          continue;
        }
        if (tok.kind != TokenKind::kEndObject) {
          return Fail(fmt::format("JSON object keys must be strings, got {}", TokenKindName(tok)));
        }
      }
      switch (tok.kind) {
        case TokenKind::kBeginArray:
        case TokenKind::kBeginObject: {
          if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return Fail(kErrTooDeep);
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
            return Fail(DuplicateKey(members_[top->start + repeat].first));
          }
          members_.erase(members_.begin() + static_cast<ptrdiff_t>(top->start), members_.end());
          detail::ObjectAccess::SetTextSizeHint(obj, tok_.Offset() - top->text_start);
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
          auto num = DecodeNumber(tok);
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
      if (!tok_.Next(tok)) return Fail(tok_.TakeError());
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

  // After the document: only the end of the input may follow.
  Result<Value> Finish() {
    Token tok;
    if (!tok_.Next(tok)) {
      const Error cause = tok_.TakeError();
      return Fail(errors::WrapText(
          "canonical JSON must contain exactly one document: " + cause.Message(), cause));
    }
    if (tok.kind != TokenKind::kEnd) {
      return Fail("canonical JSON must contain exactly one document");
    }
    return std::move(result_);
  }

  static Error UnexpectedDelimiter(std::string_view delim) {
    return Error("unexpected JSON delimiter " + errors::Quote(delim));
  }

  detail::Tokenizer tok_;
  bool eager_keys_;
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
    Decoder fast(text, false);
    auto r = fast.Run();
    if (r) return r;
  }
  Decoder exact(text, true);
  return exact.Run();
}

}  // namespace darovidiz::canonical
