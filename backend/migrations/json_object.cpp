#include "migrations/json_object.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace darovidiz::migrations {

namespace {

namespace errors = platform::errors;
using canonical::Array;
using canonical::Int;
using canonical::Kind;
using canonical::Object;
using canonical::Value;
using errors::Error;
using errors::Result;

// The character in a syntax error: 'x', or its escaped form for others.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  const std::string q = errors::Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  // The quoted form without its double quotes, in single quotes.
  return fmt::format("'{}'", std::string_view(q).substr(1, q.size() - 2));
}

// Appends the UTF-8 form of a code point.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length, or U+FFFD and 1 for
// an invalid sequence (overlong forms, surrogates and values above U+10FFFF included).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + n > s.size()) return {kReplacement, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, n};
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> Document() {
    SkipSpace();
    Value v = DZ_TRY(ParseValue(0));
    SkipSpace();
    if (pos_ < s_.size()) return Bad("after top-level value");
    return v;
  }

 private:
  static Error EndOfInput() { return Error("unexpected end of JSON input"); }

  std::unexpected<Error> Bad(std::string_view context) const {
    if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
    return errors::Fail(fmt::format("invalid character {} {}",
                                    QuoteChar(static_cast<unsigned char>(s_[pos_])), context));
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  Result<Value> ParseValue(int depth) {
    if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(depth + 1);
      case '[':
        return ParseArray(depth + 1);
      case '"': {
        std::string text = DZ_TRY(ParseString());
        return Value(std::move(text));
      }
      case 't':
        DZ_TRY(Literal("true"));
        return Value(true);
      case 'f':
        DZ_TRY(Literal("false"));
        return Value(false);
      case 'n':
        DZ_TRY(Literal("null"));
        return Value(canonical::Null{});
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Bad("looking for beginning of value");
    }
  }

  errors::Status Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (s_[pos_] != word[k]) {
        return Bad(fmt::format("in literal {} (expecting {})", word,
                               QuoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    return {};
  }

  Result<Value> ParseObject(int depth) {
    if (depth > kMaxStoredJSONDepth) return errors::Fail("exceeded max depth");
    ++pos_;  // {
    Object object;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(object));
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (s_[pos_] != '"') return Bad("looking for beginning of object key string");
      std::string key = DZ_TRY(ParseString());
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (s_[pos_] != ':') return Bad("after object key");
      ++pos_;
      SkipSpace();
      Value member = DZ_TRY(ParseValue(depth));
      object.Set(std::move(key), std::move(member));  // a repeated key keeps its last value
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Value(std::move(object));
      }
      return Bad("after object key:value pair");
    }
  }

  Result<Value> ParseArray(int depth) {
    if (depth > kMaxStoredJSONDepth) return errors::Fail("exceeded max depth");
    ++pos_;  // [
    Array items;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      SkipSpace();
      items.push_back(DZ_TRY(ParseValue(depth)));
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Value(std::move(items));
      }
      return Bad("after array element");
    }
  }

  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  Result<Value> ParseNumber() {
    const size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (!Digit()) return Bad("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (!Digit()) return Bad("after decimal point in numeric literal");
      while (Digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      if (!Digit()) return Bad("in exponent of numeric literal");
      while (Digit()) ++pos_;
    }
    const std::string_view literal = s_.substr(start, pos_ - start);
    double d = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest value (zero or a subnormal); overflow is refused.
      const std::string copy(literal);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) {
        return errors::Fail(
            fmt::format("json: cannot unmarshal number {} into a binary64 value", literal));
      }
    } else if (ec != std::errc() || end != literal.data() + literal.size()) {
      return errors::Fail(fmt::format("json: invalid number {}", literal));
    }
    return Value(d);
  }

  // Four hexadecimal digits of a \u escape, or -1.
  int32_t Hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  Result<std::string> ParseString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return errors::Fail(EndOfInput());
        const char e = s_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            ++pos_;
            continue;
          case 'b':
            out += '\b';
            ++pos_;
            continue;
          case 'f':
            out += '\f';
            ++pos_;
            continue;
          case 'n':
            out += '\n';
            ++pos_;
            continue;
          case 'r':
            out += '\r';
            ++pos_;
            continue;
          case 't':
            out += '\t';
            ++pos_;
            continue;
          case 'u':
            break;
          default:
            return Bad("in string escape code");
        }
        ++pos_;  // u
        const int32_t unit = Hex4();
        if (unit < 0) return BadHex();
        pos_ += 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs with an immediately following low surrogate escape.
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            const size_t save = pos_;
            pos_ += 2;
            const int32_t low = Hex4();
            if (low < 0) return BadHex();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              pos_ += 4;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            } else {
              pos_ = save;
              cp = kReplacement;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacement;
        }
        AppendUTF8(out, cp);
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const auto [cp, n] = DecodeRune(s_, pos_);
      if (cp == kReplacement && n == 1) {
        AppendUTF8(out, kReplacement);
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  std::unexpected<Error> BadHex() {
    // Point at the first character that is not a hexadecimal digit.
    while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return Bad("in \\u hexadecimal character escape");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [cp, n] = DecodeRune(s, i);
    if (cp == kReplacement && n == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

errors::Status Write(std::string& out, const Value& v) {
  if (v.IsAbsent()) return errors::Fail("stored JSON value is absent");
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return {};
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Kind::String:
      WriteString(out, v.AsString());
      return {};
    case Kind::Int:
      out += v.AsInt().String();
      return {};
    case Kind::Float:
      if (!std::isfinite(v.AsFloat())) {
        return errors::Fail(fmt::format("json: unsupported value: {}", v.AsFloat()));
      }
      out += formatStoredFloat(v.AsFloat());
      return {};
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        DZ_TRY(Write(out, item));
      }
      out += ']';
      return {};
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.AsObject()) {  // already in bytewise key order
        if (!first) out += ',';
        first = false;
        WriteString(out, key);
        out += ':';
        DZ_TRY(Write(out, member));
      }
      out += '}';
      return {};
    }
  }
  return errors::Fail("stored JSON value has an unknown kind");
}

}  // namespace

Result<Value> parseStoredJSON(std::string_view text) { return Parser(text).Document(); }

Result<Object> decodeJSONObject(const platform::sql::Value& stored) {
  using platform::sql::Kind;
  if (stored.kind != Kind::kText && stored.kind != Kind::kBlob) {
    // NULL and numbers encode as JSON null or a number: never an object.
    return errors::Fail(kErrNotJSONObject);
  }
  Value v = DZ_TRY(parseStoredJSON(stored.bytes));
  if (!v.IsObject()) return errors::Fail(kErrNotJSONObject);
  return v.AsObject();
}

Result<std::string> writeStoredJSON(const Value& value) {
  std::string out;
  DZ_TRY(Write(out, value));
  return out;
}

std::string formatStoredFloat(double d) {
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // The shortest digits that read back as d, in exponent form: [-]D[.DDD]e[+-]XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  if (exponent) {
    // A negative exponent loses its leading zero: 1e-07 becomes 1e-7.
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
    return out;
  }
  // Laid out without an exponent: the same digits, padded with zeros (never more digits, as a
  // fixed-format conversion of the exact binary value would give).
  const size_t e = out.find('e');
  const std::string_view mantissa(out.data(), e);
  const int exp = std::stoi(out.substr(e + 1));
  std::string fixed;
  std::string digits;
  for (char c : mantissa) {
    if (c == '-') {
      fixed += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  if (exp >= 0) {
    const auto whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      fixed.append(digits).append(whole - digits.size(), '0');
    } else {
      fixed.append(digits, 0, whole).append(1, '.').append(digits, whole);
    }
  } else {
    fixed.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  }
  return fixed;
}

}  // namespace darovidiz::migrations
