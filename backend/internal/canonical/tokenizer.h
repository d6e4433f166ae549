// A streaming RFC 8259 tokenizer over bytes held in memory. It checks the whole grammar (so the
// decoder above it only assembles values), hides commas and colons, unescapes strings and hands
// numbers over as their literal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"

namespace darovidiz::canonical::detail {

enum class TokenKind : uint8_t {
  kEnd,  // end of input where a new document could start
  kBeginArray,
  kEndArray,
  kBeginObject,
  kEndObject,
  kString,  // a value or a member key; the text is taken with TakeString
  kNumber,  // the literal is in Token::number
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // kNumber: the literal has a fraction or an exponent.
  bool is_float = false;
  std::string_view number;
};

// Whether the n bytes at p start with a well-formed UTF-8 sequence of two to four bytes; its
// length, or 0. (No overlong forms, no surrogates, nothing above U+10FFFF.)
inline size_t MultiByteLength(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input);

  // The next token. After a complete top-level value the tokenizer accepts the start of another
  // one, so a caller that wants a single document asks once more and expects kEnd.
  Status Next(Token& tok);

  // The unescaped text of the last kString token (once).
  std::string TakeString() {
    if (escaped_) return std::move(str_);
    return std::string(raw_);
  }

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
  Status ReadValue(Token& tok);
  Status ReadString();
  Status ReadNumber(Token& tok);
  Status ReadLiteral(std::string_view word);
  Status Close(Token& tok, TokenKind kind);
  void AfterValue();
  Error Invalid() const;

  const char* begin_;
  const char* p_;
  const char* end_;
  State state_ = kTopValue;
  std::vector<bool> stack_;  // true for an object

  bool escaped_ = false;
  std::string_view raw_;  // the string's bytes when it needed no unescaping
  std::string str_;       // the unescaped string otherwise
};

}  // namespace darovidiz::canonical::detail
