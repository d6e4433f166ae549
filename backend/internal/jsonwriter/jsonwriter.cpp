/*
 * Appends single values to a string the caller owns, as JSON text. Raw JSON text goes through
 * Compactor, a loop with its own stack of open brackets, while canonical values go through
 * AppendValueAt, a recursion that hands strings, booleans and floats to the public functions
 * below. AppendRaw and AppendValue note the length of out before they start and cut back to it on
 * failure; AppendFloat instead refuses before its first write. StringSize and IntSize must agree
 * byte for byte with AppendString and AppendInt, so a changed escape has to be changed in both
 * places.
 */
#include "internal/jsonwriter/jsonwriter.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/text/text.h"

namespace darovidiz::jsonwriter {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Whether the byte needs no escape inside a string.
constexpr bool PlainByte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// PlainByte of every byte value, looked up once per byte on the long runs of plain text.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = PlainByte(static_cast<unsigned char>(b));
  return t;
}();

// Whether s holds U+2028 or U+2029 at i (E2 80 A8 / E2 80 A9).
bool LineSeparatorAt(std::string_view s, size_t i) {
  // The length test comes first so that a sequence cut off at the end of s is never read past.
  // Clearing the lowest bit of the third byte maps both A8 and A9 to A8, so one comparison covers
  // both separators.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Compacts one raw JSON value into out, validating its syntax as it goes.
class Compactor {
 public:
  // Keeps a view and a reference, so both arguments must outlive the object. src must not point
  // into out, because growing out may move its buffer.
  Compactor(std::string_view src, std::string& out) : src_(src), out_(out) {}

  // Alternates between two states: a value is due, or one has just ended. Nesting lives in stack_
  // and not in calls, so deep input does not use up the call stack. For [1, 2] it pushes the
  // bracket, copies 1, sees the comma and expects a value again, copies 2, then pops at the
  // closing bracket and ends with [1,2].
  Status Run() {
    enum class Step { Value, AfterValue };
    Step step = Step::Value;
    for (;;) {
      if (step == Step::Value) {
        SkipSpace();
        if (AtEnd()) return Bad("unexpected end of input");
        const char c = src_[i_];
        if (c == '{' || c == '[') {
          if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
            return Bad(fmt::format("nesting deeper than {} levels", kMaxDepth));
          }
          stack_.push_back(c);
          out_ += c;
          ++i_;
          SkipSpace();
          const char close = c == '{' ? '}' : ']';
          // An empty container is closed here because this is the one place where a closing
          // bracket may stand instead of a value or key. After a comma it is refused, so [1,] and
          // {"a":1,} both fail.
          if (!AtEnd() && src_[i_] == close) {
            stack_.pop_back();
            out_ += close;
            ++i_;
            step = Step::AfterValue;
            continue;
          }
          if (c == '{') {
            if (Status s = Key(); !s) return s;
          }
          continue;  // the first member's value
        }
        if (Status s = Scalar(); !s) return s;
        step = Step::AfterValue;
        continue;
      }
      SkipSpace();
      // With no bracket open the single top-level value is complete, and only white space may
      // follow. The text 1 2 therefore fails at offset 2.
      if (stack_.empty()) {
        if (!AtEnd()) return Unexpected();
        return {};
      }
      if (AtEnd()) return Bad("unexpected end of input");
      const char c = src_[i_];
      const char open = stack_.back();
      if (c == ',') {
        out_ += ',';
        ++i_;
        if (open == '{') {
          SkipSpace();
          if (Status s = Key(); !s) return s;
        }
        step = Step::Value;
        continue;
      }
      // The closing bracket must match the innermost open one, so [1} is refused.
      if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
        stack_.pop_back();
        out_ += c;
        ++i_;
        continue;  // still after a value
      }
      return Unexpected();
    }
  }

 private:
  bool AtEnd() const { return i_ >= src_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(src_[i_])) ++i_;
  }

  Status Bad(std::string what) const {
    return errors::Fail(fmt::format("jsonwriter: invalid raw JSON: {} at offset {}", what, i_));
  }
  Status Unexpected() const {
    if (AtEnd()) return Bad("unexpected end of input");
    return Bad("unexpected character " + errors::Quote(src_.substr(i_, 1)));
  }

  // A member key and its colon.
  Status Key() {
    // Callers skip white space first, so i_ must already stand on the opening quote.
    if (AtEnd() || src_[i_] != '"') return Unexpected();
    if (Status s = String(); !s) return s;
    SkipSpace();
    if (AtEnd() || src_[i_] != ':') return Unexpected();
    out_ += ':';
    ++i_;
    return {};
  }

  Status Scalar() {
    const char c = src_[i_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    for (std::string_view word : {"true", "false", "null"}) {
      // substr shortens itself near the end of the input, so a cut-off word such as tru simply
      // does not match. Only the prefix is compared: in truex the word is taken and Run then
      // refuses the x.
      if (src_.substr(i_, word.size()) == word) {
        out_ += word;
        i_ += word.size();
        return {};
      }
    }
    return Unexpected();
  }

  Status String() {
    out_ += '"';
    ++i_;
    while (!AtEnd()) {
      const auto b = static_cast<unsigned char>(src_[i_]);
      if (b == '"') {
        out_ += '"';
        ++i_;
        return {};
      }
      // Control characters must be escaped in JSON strings, so a raw line break is an error here
      // and not something to repair.
      if (b < 0x20) return Unexpected();
      if (b == '\\') {
        if (i_ + 1 >= src_.size()) {
          // Moves to the end so that the reported offset is where the input stops and not where
          // the escape began.
          i_ = src_.size();
          return Bad("unexpected end of input");
        }
        const char e = src_[i_ + 1];
        if (e == 'u') {
          for (size_t k = 2; k < 6; ++k) {
            if (i_ + k >= src_.size()) {
              i_ = src_.size();
              return Bad("unexpected end of input");
            }
            if (!IsHex(src_[i_ + k])) {
              i_ += k;
              return Unexpected();
            }
          }
          out_.append(src_.substr(i_, 6));
          i_ += 6;
          continue;
        }
        // strchr also finds the terminating zero of its list, so a NUL byte after the backslash
        // needs its own test.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          ++i_;
          return Unexpected();
        }
        out_.append(src_.substr(i_, 2));
        i_ += 2;
        continue;
      }
      if (b == '<' || b == '>' || b == '&') {
        AppendUnicodeEscape(out_, b);
        ++i_;
        continue;
      }
      if (LineSeparatorAt(src_, i_)) {
        // The lowest bit of the third byte tells the two apart: A8 gives 0x2028 and A9 gives
        // 0x2029.
        AppendUnicodeEscape(out_, 0x2028 | (static_cast<unsigned char>(src_[i_ + 2]) & 1u));
        i_ += 3;
        continue;
      }
      // Bytes of multi-byte characters pass through here one at a time. They are all 0x80 or
      // above, so none can be mistaken for a quote or a backslash.
      out_ += static_cast<char>(b);
      ++i_;
    }
    return Bad("unexpected end of input");
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  Status Number() {
    const size_t start = i_;
    if (src_[i_] == '-') ++i_;
    if (AtEnd()) return Bad("unexpected end of input");
    // A leading zero ends the integer part. In 01 the number is just 0, and Run then refuses the 1
    // at offset 1.
    if (src_[i_] == '0') {
      ++i_;
    } else if (IsDigit(src_[i_])) {
      while (!AtEnd() && IsDigit(src_[i_])) ++i_;
    } else {
      return Unexpected();
    }
    if (!AtEnd() && src_[i_] == '.') {
      ++i_;
      if (AtEnd() || !IsDigit(src_[i_])) return Unexpected();
      while (!AtEnd() && IsDigit(src_[i_])) ++i_;
    }
    if (!AtEnd() && (src_[i_] == 'e' || src_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (src_[i_] == '+' || src_[i_] == '-')) ++i_;
      if (AtEnd() || !IsDigit(src_[i_])) return Unexpected();
      while (!AtEnd() && IsDigit(src_[i_])) ++i_;
    }
    // Copied as spelled, never converted, so 1.0 and 1E5 keep their form and long numbers lose no
    // precision.
    out_.append(src_.substr(start, i_ - start));
    return {};
  }

  std::string_view src_;
  std::string& out_;
  // Next unread byte of src_, and also the offset that error messages report.
  size_t i_ = 0;
  // Opening brackets not yet closed, innermost last.
  std::vector<char> stack_;
};

// depth is the number of containers around v, 0 at the top. A failure may leave partial text in
// out, which AppendValue removes.
Status AppendValueAt(std::string& out, const canonical::Value& v, int depth) {
  if (v.IsAbsent()) {
    out += "null";
    return {};
  }
  switch (v.kind()) {
    case canonical::Kind::Null:
      out += "null";
      return {};
    case canonical::Kind::Bool:
      AppendBool(out, v.AsBool());
      return {};
    case canonical::Kind::String:
      AppendString(out, v.AsString());
      return {};
    case canonical::Kind::Int:
      v.AsInt().AppendTo(out);
      return {};
    case canonical::Kind::Float:
      return AppendFloat(out, v.AsFloat());
    case canonical::Kind::NumberText:
      // Copied verbatim, so the number keeps its own spelling.
      out += v.AsNumberText();
      return {};
    case canonical::Kind::Array: {
      if (depth >= kMaxDepth) {
        return errors::Fail(fmt::format("jsonwriter: nesting deeper than {} levels", kMaxDepth));
      }
      out += '[';
      bool first = true;
      for (const canonical::Value& item : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        if (Status s = AppendValueAt(out, item, depth + 1); !s) return s;
      }
      out += ']';
      return {};
    }
    case canonical::Kind::Object: {
      if (depth >= kMaxDepth) {
        return errors::Fail(fmt::format("jsonwriter: nesting deeper than {} levels", kMaxDepth));
      }
      out += '{';
      bool first = true;
      // Members are written in the order AsObject yields them; nothing is sorted here.
      for (const auto& [key, member] : v.AsObject()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        if (Status s = AppendValueAt(out, member, depth + 1); !s) return s;
      }
      out += '}';
      return {};
    }
  }
  return errors::Fail("jsonwriter: unknown value kind");
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    while (i + 4 <= s.size() && kPlain[bytes[i]] && kPlain[bytes[i + 1]] && kPlain[bytes[i + 2]] &&
           kPlain[bytes[i + 3]]) {
      i += 4;
    }
    while (i < s.size() && kPlain[bytes[i]]) ++i;
    if (i == s.size()) break;
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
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
        default:
          AppendUnicodeEscape(out, b);
      }
      start = ++i;
      continue;
    }
    const platform::text::Rune r = platform::text::DecodeRune(s.substr(i));
    // The length separates a broken byte from a genuine U+FFFD in the text, which takes three
    // bytes and is kept. Only one byte is skipped, so decoding resumes at the very next one.
    if (r.cp == platform::text::kReplacement && r.len == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.substr(start, i - start));
      AppendUnicodeEscape(out, r.cp);
      i += r.len;
      start = i;
      continue;
    }
    // start stays put, so a valid multi-byte character joins the current run and is copied with
    // it.
    i += r.len;
  }
  out.append(s.substr(start));
  out += '"';
}

// Whether the eight bytes at p are all PlainByte. Each test below sets the top bit of the lowest
// byte it matches (a borrow only runs upwards from a matched byte), so a word holding any byte
// that is not plain is never taken for a plain one.
bool PlainWord(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t v;
  // memcpy allows any alignment. Byte order does not matter, since the result only says whether
  // some byte matched.
  std::memcpy(&v, p, 8);
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x; };
  // XOR turns a matching byte into 0, and subtracting 1 from 0 sets its top bit. Subtracting 0x20
  // does the same for control bytes: 0x0A becomes 0xEA, while 0x41 becomes 0x21. The final v
  // catches bytes from 0x80 up.
  const uint64_t flagged = ((v - kOnes * 0x20) & ~v) | zero_byte(v ^ (kOnes * '"')) |
                           zero_byte(v ^ (kOnes * '\\')) | zero_byte(v ^ (kOnes * '<')) |
                           zero_byte(v ^ (kOnes * '>')) | zero_byte(v ^ (kOnes * '&')) | v;
  return (flagged & kHigh) == 0;
}

size_t StringSize(std::string_view s) {
  // AppendString's walk, counting what it appends.
  size_t n = 2;
  size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const size_t run = i;
    while (i + 8 <= s.size() && PlainWord(bytes + i)) i += 8;
    while (i < s.size() && kPlain[bytes[i]]) ++i;
    n += i - run;
    if (i == s.size()) break;
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      const bool short_escape =
          b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t';
      n += short_escape ? 2 : 6;
      ++i;
      continue;
    }
    const platform::text::Rune r = platform::text::DecodeRune(s.substr(i));
    if (r.cp == platform::text::kReplacement && r.len == 1) {
      n += 6;
      ++i;
      continue;
    }
    n += (r.cp == 0x2028 || r.cp == 0x2029) ? 6 : r.len;
    i += r.len;
  }
  return n;
}

size_t IntSize(int64_t v) {
  // The longest value, the smallest int64_t, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return static_cast<size_t>(end - buf);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

Status AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) return errors::Fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return errors::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back as d, from the scientific form d[.ddd]e±XX.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return errors::Fail("jsonwriter: cannot format float");
  std::string_view sci(buf, end - buf);
  // The sign is read from the text because negative zero does not compare below zero.
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);

  if (negative) out += '-';
  const double abs = std::fabs(d);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent is written anew because to_chars pads it to two digits: 1.5e-07 becomes 1.5e-7.
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10 && exp > 0) out += '0';
    AppendInt(out, mag);
    return {};
  }
  if (abs == 0) {
    out += '0';
    return {};
  }
  const int n = static_cast<int>(digits.size());
  // exp is the power of ten of the first digit. 0.00123 has digits 123 and exp -3, giving two
  // zeros after the point. 1500 has digits 15 and exp 3, so two zeros follow them. 1234.5 has
  // digits 12345 and exp 3, so the point goes after the fourth digit.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return {};
}

void AppendInstant(std::string& out, platform::time::Instant t) {
  out += '"';
  out += platform::time::FormatRFC3339Nano(t);
  out += '"';
}

Status AppendRaw(std::string& out, std::string_view raw) {
  // Only a text of length zero means null; one of white space alone reaches Compactor and fails as
  // unexpected end of input.
  if (raw.empty()) {
    out += "null";
    return {};
  }
  const size_t mark = out.size();
  Compactor c(raw, out);
  if (Status s = c.Run(); !s) {
    // Drops the half-written value and leaves what out held before the call.
    out.resize(mark);
    return s;
  }
  return {};
}

Status AppendValue(std::string& out, const canonical::Value& v) {
  const size_t mark = out.size();
  if (Status s = AppendValueAt(out, v, 0); !s) {
    out.resize(mark);
    return s;
  }
  return {};
}

}  // namespace darovidiz::jsonwriter
