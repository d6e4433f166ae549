// A streaming RFC 8259 tokenizer over bytes held in memory. It checks the whole grammar (so the
// decoder above it only assembles values), hides commas and colons, unescapes strings and hands
// numbers over as their literal text.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/canonical/bytes.h"
#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::canonical::detail {

using errors::Fail;

enum class TokenKind : uint8_t {
  kEnd,  // end of input where a new document could start
  kBeginArray,
  kEndArray,
  kBeginObject,
  kEndObject,
  kString,  // a value or a member key; its text is String()
  kNumber,  // the literal is in Token::number
  kTrue,
  kFalse,
  kNull,
};

// Where in the grammar a byte was refused, for readers that word their own messages (the
// tokenizer's own errors name only the byte and its offset).
enum class Fault : uint8_t {
  kNone,           // no byte refused: the input ended early (or nothing failed)
  kValue,          // where a value must start
  kKey,            // where an object key must start
  kAfterKey,       // where the colon after a key must come
  kAfterMember,    // after a member's value: "," or "}"
  kAfterElement,   // after an array element: "," or "]"
  kStringControl,  // a control character inside a string
  kEscape,         // the letter after a backslash
  kHexEscape,      // a digit of a \u escape
  kLiteral,        // inside true, false or null (see FaultLiteral)
  kNumber,         // the first digit of a number, after its "-"
  kFraction,       // the first digit after a decimal point
  kExponent,       // the first digit of an exponent
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // kNumber: the literal has a fraction or an exponent.
  bool is_float = false;
  std::string_view number;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input);

  // The next token, or false with the error kept for TakeError. After a complete top-level
  // value the tokenizer accepts the start of another one, so a caller that wants a single
  // document asks once more and expects kEnd.
  bool Next(Token& tok);
  Error TakeError() { return std::move(*err_); }
  // Bytes consumed so far.
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

  // After a failure: where a byte was refused (kNone when the input ended early), and that
  // byte, at offset Offset().
  Fault fault() const { return fault_; }
  unsigned char FaultByte() const { return static_cast<unsigned char>(*p_); }
  // For Fault::kLiteral: the literal being read and the character it needed.
  std::string_view FaultLiteral() const { return fault_literal_; }
  char FaultExpected() const { return fault_expected_; }

  // The unescaped text of the last kString token, valid until the next token.
  std::string_view String() const { return escaped_ ? std::string_view(str_) : raw_; }

 private:
  enum State : uint8_t {
    kTopValue,     // a value may start (or the input may end)
    kArrayStart,   // after "[": a value or "]"
    kArrayComma,   // after an element: "," or "]"
    kObjectStart,  // after "{": a key or "}"
    kObjectColon,  // after a key: ":"
    kObjectComma,  // after a member value: "," or "}"
  };

  void SkipSpace();
  bool ReadValue(Token& tok);
  bool ReadString();
  bool ReadNumber(Token& tok);
  bool ReadLiteral(std::string_view word);
  bool Close(Token& tok, TokenKind kind);
  void AfterValue();
  [[gnu::cold]] Error Invalid() const;
  [[gnu::cold]] bool Stop(Error e) {
    err_ = std::move(e);
    return false;
  }
  // Refuses the byte at p_.
  [[gnu::cold]] bool Refuse(Fault where) {
    fault_ = where;
    return Stop(Invalid());
  }
  [[gnu::cold]] bool RefuseLiteral(std::string_view word, char expected) {
    fault_literal_ = word;
    fault_expected_ = expected;
    return Refuse(Fault::kLiteral);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  State state_ = kTopValue;
  std::vector<uint8_t> stack_;  // 1 for an object, 0 for an array

  bool escaped_ = false;
  std::string_view raw_;  // the string's bytes when it needed no unescaping
  std::string str_;       // the unescaped string otherwise
  std::optional<Error> err_;
  Fault fault_ = Fault::kNone;
  std::string_view fault_literal_;
  char fault_expected_ = 0;
};

// Implementation (this header is included by the decoder only).

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p, or -1 when fewer remain or one is not a hex digit.
inline int32_t Hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

inline Tokenizer::Tokenizer(std::string_view input)
    : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

inline void Tokenizer::SkipSpace() {
  while (p_ != end_ && IsSpace(*p_)) ++p_;
}

inline Error Tokenizer::Invalid() const {
  const auto* u = reinterpret_cast<const unsigned char*>(p_);
  size_t len = 1;
  if (*u >= 0x80) {
    const size_t m = MultiByteLength(u, static_cast<size_t>(end_ - p_));
    if (m > 0) len = m;
  }
  return errors::WrapText(fmt::format("canonical JSON: invalid character {} at offset {}",
                                      errors::Quote(std::string_view(p_, len)), p_ - begin_),
                          kErrSyntax);
}

inline void Tokenizer::AfterValue() {
  if (stack_.empty()) {
    state_ = kTopValue;
  } else {
    state_ = stack_.back() != 0 ? kObjectComma : kArrayComma;
  }
}

inline bool Tokenizer::Close(Token& tok, TokenKind kind) {
  ++p_;
  stack_.pop_back();
  tok.kind = kind;
  AfterValue();
  return true;
}

inline bool Tokenizer::Next(Token& tok) {
  SkipSpace();
  if (p_ == end_) {
    if (state_ == kTopValue) {
      tok.kind = TokenKind::kEnd;
      return true;
    }
    return Stop(kErrUnexpectedEnd);
  }
  const char c = *p_;
  switch (state_) {
    case kTopValue:
      return ReadValue(tok);
    case kArrayStart:
      if (c == ']') return Close(tok, TokenKind::kEndArray);
      return ReadValue(tok);
    case kArrayComma:
      if (c == ']') return Close(tok, TokenKind::kEndArray);
      if (c != ',') return Refuse(Fault::kAfterElement);
      ++p_;
      SkipSpace();
      if (p_ == end_) return Stop(kErrUnexpectedEnd);
      return ReadValue(tok);
    case kObjectStart:
      if (c == '}') return Close(tok, TokenKind::kEndObject);
      break;
    case kObjectComma:
      if (c == '}') return Close(tok, TokenKind::kEndObject);
      if (c != ',') return Refuse(Fault::kAfterMember);
      ++p_;
      SkipSpace();
      if (p_ == end_) return Stop(kErrUnexpectedEnd);
      break;
    case kObjectColon:
      if (c != ':') return Refuse(Fault::kAfterKey);
      ++p_;
      SkipSpace();
      if (p_ == end_) return Stop(kErrUnexpectedEnd);
      return ReadValue(tok);
  }
  // A member key.
  if (*p_ != '"') return Refuse(Fault::kKey);
  if (!ReadString()) return false;
  tok.kind = TokenKind::kString;
  state_ = kObjectColon;
  return true;
}

inline bool Tokenizer::ReadValue(Token& tok) {
  switch (*p_) {
    case '{':
      ++p_;
      stack_.push_back(1);
      state_ = kObjectStart;
      tok.kind = TokenKind::kBeginObject;
      return true;
    case '[':
      ++p_;
      stack_.push_back(0);
      state_ = kArrayStart;
      tok.kind = TokenKind::kBeginArray;
      return true;
    case '"':
      if (!ReadString()) return false;
      tok.kind = TokenKind::kString;
      break;
    case 't':
      if (!ReadLiteral("true")) return false;
      tok.kind = TokenKind::kTrue;
      break;
    case 'f':
      if (!ReadLiteral("false")) return false;
      tok.kind = TokenKind::kFalse;
      break;
    case 'n':
      if (!ReadLiteral("null")) return false;
      tok.kind = TokenKind::kNull;
      break;
    default:
      if (*p_ != '-' && !IsDigit(*p_)) return Refuse(Fault::kValue);
      if (!ReadNumber(tok)) return false;
      tok.kind = TokenKind::kNumber;
      break;
  }
  AfterValue();
  return true;
}

inline bool Tokenizer::ReadLiteral(std::string_view word) {
  for (char w : word) {
    if (p_ == end_) return Stop(kErrUnexpectedEnd);
    if (*p_ != w) return RefuseLiteral(word, w);
    ++p_;
  }
  return true;
}

inline bool Tokenizer::ReadNumber(Token& tok) {
  const char* start = p_;
  tok.is_float = false;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return Stop(kErrUnexpectedEnd);
  if (*p_ == '0') {
    ++p_;
  } else if (IsDigit(*p_)) {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  } else {
    return Refuse(Fault::kNumber);
  }
  if (p_ != end_ && *p_ == '.') {
    tok.is_float = true;
    ++p_;
    if (p_ == end_) return Stop(kErrUnexpectedEnd);
    if (!IsDigit(*p_)) return Refuse(Fault::kFraction);
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    tok.is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return Stop(kErrUnexpectedEnd);
    if (!IsDigit(*p_)) return Refuse(Fault::kExponent);
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  tok.number = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

inline bool Tokenizer::ReadString() {
  const char* const start = p_ + 1;  // after the opening quote
  // Fast path: no escapes and valid UTF-8, so the text is the input's bytes. The position is
  // kept in a local here, the loop's only state.
  const char* p = start;
  for (;;) {
    p = SkipPlain(p, end_);
    if (p == end_) {
      p_ = p;
      return Stop(kErrUnexpectedEnd);
    }
    const auto u = static_cast<unsigned char>(*p);
    if (u == '"') {
      raw_ = std::string_view(start, static_cast<size_t>(p - start));
      escaped_ = false;
      p_ = p + 1;
      return true;
    }
    if (u < 0x80) break;
    const size_t m = MultiByteLength(p, end_);
    if (m == 0) break;
    p += m;
  }
  p_ = p;

  escaped_ = true;
  // The unescaped text is at most as long as the input up to the closing quote; the next quote
  // is where that usually is, so one allocation mostly holds the whole text.
  const void* quote = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
  const size_t ahead =
      quote == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(quote) - p_);
  str_.clear();
  str_.reserve(static_cast<size_t>(p_ - start) + ahead + 4);
  str_.append(start, static_cast<size_t>(p_ - start));
  for (;;) {
    const char* run = p_;
    p_ = SkipPlain(p_, end_);
    str_.append(run, static_cast<size_t>(p_ - run));
    if (p_ == end_) return Stop(kErrUnexpectedEnd);
    const auto u = static_cast<unsigned char>(*p_);
    if (u == '"') {
      ++p_;
      return true;
    }
    if (u >= 0x80) {
      const size_t m = MultiByteLength(p_, end_);
      if (m == 0) {
        platform::text::AppendRune(str_, platform::text::kReplacement);
        ++p_;
      } else {
        str_.append(p_, m);
        p_ += m;
      }
      continue;
    }
    if (u < 0x20) return Refuse(Fault::kStringControl);
    // A backslash escape.
    ++p_;
    if (p_ == end_) return Stop(kErrUnexpectedEnd);
    char simple = 0;
    switch (*p_) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return Refuse(Fault::kEscape);
    }
    if (simple != 0) {
      str_.push_back(simple);
      ++p_;
      continue;
    }
    ++p_;  // the 'u'
    int32_t cp = Hex4(p_, end_);
    if (cp < 0) {
      // Point at the first offending digit (or report the early end).
      for (int i = 0; i < 4; ++i, ++p_) {
        if (p_ == end_) return Stop(kErrUnexpectedEnd);
        if (HexValue(*p_) < 0) return Refuse(Fault::kHexEscape);
      }
    }
    p_ += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      // A high surrogate pairs with an immediately following \u escape of a low one; any other
      // surrogate stands for U+FFFD (the following escape is then read on its own).
      int32_t low = -1;
      if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = Hex4(p_ + 2, end_);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        cp = platform::text::kReplacement;
      }
    }
    platform::text::AppendRune(str_, static_cast<char32_t>(cp));
  }
}

}  // namespace darovidiz::canonical::detail
