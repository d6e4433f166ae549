#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "internal/canonical/bytes.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/members.h"

namespace darovidiz::canonical {

using errors::Fail;

namespace {

const Error kErrAbsent("canonical JSON requires an explicit Null, not an untyped nil");
const Error kErrStringUTF8("canonical JSON strings must be valid UTF-8");
const Error kErrKeyUTF8("canonical JSON object keys must be valid UTF-8");
const Error kErrNonFinite("canonical JSON does not support NaN or infinity");

constexpr char kHexDigits[] = "0123456789abcdef";

// The output text, written through a pointer: the string is kept sized ahead of what is
// written (n_ bytes), and cut to size at the end.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), mark_(s.size()), n_(s.size()) {}

  // Where to write k more bytes (valid until the next Room).
  char* Room(size_t k) {
    if (s_.size() - n_ < k) Grow(k);
    return s_.data() + n_;
  }
  void Wrote(size_t k) { n_ += k; }
  void Put(char c) {
    *Room(1) = c;
    ++n_;
  }
  void Put(const char* p, size_t k) {
    std::memcpy(Room(k), p, k);
    n_ += k;
  }
  // Leaves the string holding what was written, or as it was before.
  void Finish() { s_.resize(n_); }
  void Abandon() { s_.resize(mark_); }

 private:
  // The new bytes are left as they are, not zeroed: everything below n_ is written before
  // Finish cuts the string there.
  [[gnu::noinline]] void Grow(size_t k) {
    s_.resize_and_overwrite(std::max(n_ + k, 2 * s_.size() + 64),
                            [](char*, size_t size) { return size; });
  }

  std::string& s_;
  size_t mark_;
  size_t n_;
};

// Writes s quoted; false when s is not valid UTF-8. kChecked: s is known to be valid UTF-8.
template <bool kChecked>
bool WriteQuoted(Out& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  char* base = out.Room(s.size() + 2);
  char* w = base;
  *w++ = '"';
  const char* run = p;
  for (;;) {
    p = kChecked ? detail::SkipUnescaped(p, end) : detail::SkipPlain(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (!kChecked && c >= 0x80) {
      const size_t m = detail::MultiByteLength(p, end);
      if (m == 0) return false;
      p += m;
      continue;
    }
    std::memcpy(w, run, static_cast<size_t>(p - run));
    w += p - run;
    out.Wrote(static_cast<size_t>(w - base));
    // Room for this escape, the rest of the string unescaped and the closing quote.
    base = out.Room(6 + static_cast<size_t>(end - p));
    w = base;
    ++p;
    run = p;
    char short_form = 0;
    switch (c) {
      case '\b':
        short_form = 'b';
        break;
      case '\t':
        short_form = 't';
        break;
      case '\n':
        short_form = 'n';
        break;
      case '\f':
        short_form = 'f';
        break;
      case '\r':
        short_form = 'r';
        break;
      case '"':
        short_form = '"';
        break;
      case '\\':
        short_form = '\\';
        break;
      default:
        break;
    }
    *w++ = '\\';
    if (short_form != 0) {
      *w++ = short_form;
    } else {
      *w++ = 'u';
      *w++ = '0';
      *w++ = '0';
      *w++ = kHexDigits[c >> 4];
      *w++ = kHexDigits[c & 0xF];
    }
  }
  std::memcpy(w, run, static_cast<size_t>(end - run));
  w += end - run;
  *w++ = '"';
  out.Wrote(static_cast<size_t>(w - base));
  return true;
}

// Appends the float form of a finite d.
Status AppendFloat(Out& out, double d) {
  if (!std::isfinite(d)) return Fail(kErrNonFinite);
  const bool negative = std::signbit(d);
  if (negative) d = -d;
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::string_view form(sci, static_cast<size_t>(res.ptr - sci));
  const size_t epos = form.find('e');
  if (epos == std::string_view::npos) {
    return Fail("unexpected shortest float form " + errors::Quote(form));
  }
  std::string_view exp_text = form.substr(epos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int e = 0;
  const auto er = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), e);
  if (er.ec != std::errc() || er.ptr != exp_text.data() + exp_text.size()) {
    return Fail(fmt::format("unexpected float exponent {}: invalid syntax",
                            errors::Quote(form.substr(epos + 1))));
  }
  char digits[24] = {};
  int n = 0;
  for (char c : form.substr(0, epos)) {
    if (c != '.') digits[n++] = c;
  }

  // At most a sign and 17 digits with "0.000" before them or an exponent after them.
  char* const buf = out.Room(32);
  char* w = buf;
  if (negative) *w++ = '-';
  if (e >= -4 && e <= 15) {
    if (e < 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -e - 1; ++i) *w++ = '0';
      for (int i = 0; i < n; ++i) *w++ = digits[i];
    } else if (n > e + 1) {
      for (int i = 0; i < e + 1; ++i) *w++ = digits[i];
      *w++ = '.';
      for (int i = e + 1; i < n; ++i) *w++ = digits[i];
    } else {
      for (int i = 0; i < n; ++i) *w++ = digits[i];
      for (int i = 0; i < e + 1 - n; ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    }
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      for (int i = 1; i < n; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    *w++ = e < 0 ? '-' : '+';
    const int a = e < 0 ? -e : e;
    if (a < 10) *w++ = '0';
    w = std::to_chars(w, buf + 32, a).ptr;
  }
  out.Wrote(static_cast<size_t>(w - buf));
  return {};
}

size_t DecimalDigits(uint64_t u) {
  size_t n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

using detail::ValueAccess;

// About the length of the canonical text of v (escapes not counted, floats at their longest),
// so that the output grows once rather than by doubling: large texts then take one allocation
// instead of a chain of ever larger ones.
size_t EstimateSize(const Value& v, int depth) {
  switch (ValueAccess::TagOf(v)) {
    case ValueAccess::kNull:
      return 4;
    case ValueAccess::kBool:
      return 5;
    case ValueAccess::kSmallInt: {
      const int64_t small = ValueAccess::SmallIntOf(v);
      const uint64_t mag =
          small < 0 ? 0 - static_cast<uint64_t>(small) : static_cast<uint64_t>(small);
      return DecimalDigits(mag) + (small < 0 ? 1 : 0);
    }
    case ValueAccess::kBigInt:
      return 48;
    case ValueAccess::kNumberText:
      return v.AsNumberText().size();
    case ValueAccess::kFloat:
      return 24;
    case ValueAccess::kShortString:
    case ValueAccess::kLongString:
      return v.AsString().size() + 2;
    case ValueAccess::kArray: {
      if (depth >= kMaxDepth) return 0;
      // A decoded array's text is about as long as its canonical text.
      const auto* node = static_cast<const detail::ArrayNode*>(ValueAccess::NodeOf(v));
      if (node->text_size_hint != 0) return node->text_size_hint;
      size_t n = 2;
      for (const Value& e : v.AsArray()) n += 1 + EstimateSize(e, depth + 1);
      return n;
    }
    case ValueAccess::kObject: {
      if (depth >= kMaxDepth) return 0;
      const auto* node = static_cast<const detail::ObjectNode*>(ValueAccess::NodeOf(v));
      if (node->text_size_hint != 0) return node->text_size_hint;
      size_t n = 2;
      for (const auto& [key, value] : v.AsObject()) {
        n += key.size() + 4 + EstimateSize(value, depth + 1);
      }
      return n;
    }
  }
  return 0;
}

// Writes v; checked: v sits in a container of a block whose strings are known to be valid
// UTF-8 (a string held in the value itself is then too).
Status EncodeValue(Out& out, const Value& v, int depth, bool checked) {
  switch (ValueAccess::TagOf(v)) {
    case ValueAccess::kNull:
      out.Put("null", 4);
      return {};
    case ValueAccess::kBool:
      if (v.AsBool()) {
        out.Put("true", 4);
      } else {
        out.Put("false", 5);
      }
      return {};
    case ValueAccess::kSmallInt: {
      char* w = out.Room(20);
      out.Wrote(static_cast<size_t>(std::to_chars(w, w + 20, ValueAccess::SmallIntOf(v)).ptr - w));
      return {};
    }
    case ValueAccess::kBigInt: {
      const auto* node = static_cast<const detail::StringNode*>(ValueAccess::NodeOf(v));
      out.Put(node->data(), node->size);
      return {};
    }
    case ValueAccess::kNumberText: {
      const std::string_view text = v.AsNumberText();
      out.Put(text.data(), text.size());
      return {};
    }
    case ValueAccess::kFloat:
      return AppendFloat(out, v.AsFloat());
    case ValueAccess::kShortString:
      if (!(checked ? WriteQuoted<true>(out, v.AsString())
                    : WriteQuoted<false>(out, v.AsString()))) {
        return Fail(kErrStringUTF8);
      }
      return {};
    case ValueAccess::kLongString: {
      const auto* node = static_cast<const detail::StringNode*>(ValueAccess::NodeOf(v));
      const std::string_view s(node->data(), node->size);
      if (!(node->block->checked ? WriteQuoted<true>(out, s) : WriteQuoted<false>(out, s))) {
        return Fail(kErrStringUTF8);
      }
      return {};
    }
    case ValueAccess::kArray: {
      if (depth >= kMaxDepth) return Fail(kErrTooDeep);
      const auto* node = static_cast<const detail::ArrayNode*>(ValueAccess::NodeOf(v));
      const bool inner_checked = node->block->checked;
      out.Put('[');
      for (size_t i = 0; i < node->size; ++i) {
        if (i > 0) out.Put(',');
        if (auto st = EncodeValue(out, node->items()[i], depth + 1, inner_checked); !st) {
          return st;
        }
      }
      out.Put(']');
      return {};
    }
    case ValueAccess::kObject: {
      if (depth >= kMaxDepth) return Fail(kErrTooDeep);
      const auto* node = static_cast<const detail::ObjectNode*>(ValueAccess::NodeOf(v));
      const bool inner_checked = node->block->checked;
      out.Put('{');
      for (size_t i = 0; i < node->size; ++i) {
        const ObjectView::Member& m = node->items()[i];
        if (i > 0) out.Put(',');
        if (!(inner_checked ? WriteQuoted<true>(out, m.first) : WriteQuoted<false>(out, m.first))) {
          return Fail(kErrKeyUTF8);
        }
        out.Put(':');
        if (auto st = EncodeValue(out, m.second, depth + 1, inner_checked); !st) return st;
      }
      out.Put('}');
      return {};
    }
    default:
      if (v.IsAbsent()) return Fail(kErrAbsent);
      break;
  }
  return Fail(fmt::format("unsupported canonical JSON value: {}", static_cast<int>(v.kind())));
}

}  // namespace

Status EncodeInto(std::string& text, const Value& v) {
  Out out(text);
  if (v.IsArray() || v.IsObject()) {
    const size_t estimate = EstimateSize(v, 0);
    out.Room(estimate + estimate / 16);
  }
  auto st = EncodeValue(out, v, 0, false);
  if (st) {
    out.Finish();
  } else {
    out.Abandon();
  }
  return st;
}

Result<std::string> Encode(const Value& v) {
  std::string text;
  DZ_TRY(EncodeInto(text, v));
  return text;
}

Result<std::string> FormatFloat(double d) {
  std::string text;
  Out out(text);
  DZ_TRY(AppendFloat(out, d));
  out.Finish();
  return text;
}

std::string EscapeHTMLSensitive(std::string_view text) {
  // Runs between the bytes that may need an escape are copied whole.
  auto special = [](char c) { return c == '<' || c == '>' || c == '&' || c == '\xe2'; };
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!special(c)) continue;
    const char* escape = nullptr;
    size_t width = 1;
    if (c == '<') {
      escape = "\\u003c";
    } else if (c == '>') {
      escape = "\\u003e";
    } else if (c == '&') {
      escape = "\\u0026";
    } else if (i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      escape = text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      width = 3;
    }
    if (escape == nullptr) continue;
    out.append(text.substr(run, i - run));
    out += escape;
    i += width - 1;
    run = i + 1;
  }
  out.append(text.substr(run));
  return out;
}

}  // namespace darovidiz::canonical
