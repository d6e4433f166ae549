#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "internal/canonical/canonical.h"
#include "internal/canonical/tokenizer.h"

namespace darovidiz::canonical {

using errors::Fail;

namespace {

const Error kErrAbsent("canonical JSON requires an explicit Null, not an untyped nil");
const Error kErrStringUTF8("canonical JSON strings must be valid UTF-8");
const Error kErrKeyUTF8("canonical JSON object keys must be valid UTF-8");
const Error kErrNonFinite("canonical JSON does not support NaN or infinity");

// What the quoting of a byte needs: 0 nothing, 1 an escape, 2 a check of the UTF-8 sequence it
// starts.
constexpr std::array<uint8_t, 256> kQuoteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes s quoted; false (with out partly written) when s is not valid UTF-8.
bool WriteQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p != end) {
    const uint8_t cls = kQuoteClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      const size_t m = detail::MultiByteLength(p, static_cast<size_t>(end - p));
      if (m == 0) return false;
      p += m;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    const unsigned char c = *p++;
    run = p;
    switch (c) {
      case '\b':
        out.append("\\b", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
  return true;
}

// Appends the float form of a finite d.
Status AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return Fail(kErrNonFinite);
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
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
  char digits[24];
  int n = 0;
  for (char c : form.substr(0, epos)) {
    if (c != '.') digits[n++] = c;
  }

  char buf[48];
  char* w = buf;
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
    w = std::to_chars(w, buf + sizeof buf, a).ptr;
  }
  out.append(buf, static_cast<size_t>(w - buf));
  return {};
}

Status EncodeValue(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::Null:
      if (v.IsAbsent()) return Fail(kErrAbsent);
      out.append("null", 4);
      return {};
    case Kind::Bool:
      if (v.AsBool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return {};
    case Kind::Int:
      v.AsInt().AppendTo(out);
      return {};
    case Kind::Float:
      return AppendFloat(out, v.AsFloat());
    case Kind::String:
      if (!WriteQuoted(out, v.AsString())) return Fail(kErrStringUTF8);
      return {};
    case Kind::Array: {
      if (depth >= kMaxDepth) return Fail(kErrTooDeep);
      const Array& arr = v.AsArray();
      out.push_back('[');
      bool first = true;
      for (const Value& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = EncodeValue(out, e, depth + 1); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case Kind::Object: {
      if (depth >= kMaxDepth) return Fail(kErrTooDeep);
      const Object& obj = v.AsObject();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (!WriteQuoted(out, key)) return Fail(kErrKeyUTF8);
        out.push_back(':');
        if (auto st = EncodeValue(out, value, depth + 1); !st) return st;
      }
      out.push_back('}');
      return {};
    }
  }
  return Fail(fmt::format("unsupported canonical JSON value: {}", static_cast<int>(v.kind())));
}

}  // namespace

Status EncodeInto(std::string& out, const Value& v) {
  const size_t mark = out.size();
  auto st = EncodeValue(out, v, 0);
  if (!st) out.resize(mark);
  return st;
}

Result<std::string> Encode(const Value& v) {
  std::string out;
  if (auto st = EncodeValue(out, v, 0); !st) return Fail(std::move(st).error());
  return out;
}

Result<std::string> FormatFloat(double d) {
  std::string out;
  if (auto st = AppendFloat(out, d); !st) return Fail(std::move(st).error());
  return out;
}

}  // namespace darovidiz::canonical
