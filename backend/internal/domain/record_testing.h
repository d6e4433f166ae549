// Helpers for record decoder tests: JSON text in, edits at dotted paths, and the decoder's
// outcome as text (the combined error, or the canonical text of the decoded record).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "internal/domain/reader.h"

namespace darovidiz::domain::record_testing {

// The value of one JSON document; a test that passes malformed JSON is itself broken.
inline canonical::Value ParseJSON(std::string_view text) {
  Result<canonical::Value> v = canonical::Decode(text);
  if (!v) {
    ADD_FAILURE() << "bad JSON in test: " << v.error().Message() << "\n" << text;
    return canonical::Value(canonical::Null{});
  }
  return *v;
}

inline std::string EncodeText(const canonical::Value& v) {
  Result<std::string> text = canonical::Encode(v);
  if (!text) return "<encode failed: " + text.error().Message() + ">";
  return *text;
}

// The canonical text of a record, or a text that no expectation matches.
template <class R>
std::string CanonicalText(const R& rec) {
  Result<canonical::Value> v = domain::Canonical(rec);
  if (!v) return "<canonical failed: " + v.error().Message() + ">";
  return EncodeText(*v);
}

// One change to a document: the JSON text at the dotted path (list items by index), or the
// key at path removed when json is kDrop. Setting a missing key of an object adds it.
inline constexpr std::string_view kDrop = "<drop>";
struct Edit {
  std::string path;
  std::string json;
};

namespace detail {

inline std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t dot = path.find('.');
    out.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

inline canonical::Value Apply(const canonical::Value& v, const std::vector<std::string>& segs,
                              size_t at, const std::optional<canonical::Value>& repl) {
  if (at == segs.size()) return *repl;
  const std::string& seg = segs[at];
  const bool last = at + 1 == segs.size();
  if (v.IsObject()) {
    canonical::Object out;
    bool found = false;
    for (const auto& [key, member] : v.AsObject()) {
      if (key != seg) {
        out.Set(std::string(key), member);
        continue;
      }
      found = true;
      if (last && !repl) continue;
      out.Set(std::string(key), Apply(member, segs, at + 1, repl));
    }
    if (!found && last && repl) out.Set(seg, *repl);
    if (!found && !last) ADD_FAILURE() << "edit path misses at " << seg;
    return canonical::Value(std::move(out));
  }
  if (v.IsArray()) {
    const size_t index = std::strtoul(seg.c_str(), nullptr, 10);
    canonical::Array out;
    const canonical::ArrayView items = v.AsArray();
    if (index >= items.size()) ADD_FAILURE() << "edit index out of range at " << seg;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i != index) {
        out.push_back(items[i]);
      } else if (!(last && !repl)) {
        out.push_back(Apply(items[i], segs, at + 1, repl));
      }
    }
    return canonical::Value(std::move(out));
  }
  ADD_FAILURE() << "edit path enters a scalar at " << seg;
  return v;
}

}  // namespace detail

// base with every edit applied in order.
inline canonical::Value Edited(std::string_view base, const std::vector<Edit>& edits) {
  canonical::Value v = ParseJSON(base);
  for (const Edit& e : edits) {
    std::optional<canonical::Value> repl;
    if (e.json != kDrop) repl = ParseJSON(e.json);
    v = detail::Apply(v, detail::Segments(e.path), 0, repl);
  }
  return v;
}

// The value at the dotted path of v, or an absent value.
inline canonical::Value At(const canonical::Value& v, std::string_view path) {
  canonical::Value cur = v;
  for (const std::string& seg : detail::Segments(path)) {
    if (cur.IsObject()) {
      const canonical::Value* next = cur.AsObject().Find(seg);
      if (next == nullptr) return canonical::Value();
      cur = *next;
    } else if (cur.IsArray()) {
      const size_t index = std::strtoul(seg.c_str(), nullptr, 10);
      if (index >= cur.AsArray().size()) return canonical::Value();
      cur = cur.AsArray()[index];
    } else {
      return canonical::Value();
    }
  }
  return cur;
}

// What a decoder made of v: the error text on failure, else the canonical text of the decoded
// record at the dotted path show (the whole record when empty), prefixed with "= ".
template <class T>
std::string Outcome(Decoder<T> decode, std::string_view path, const canonical::Value& v,
                    std::string_view show = {}) {
  Result<T> rec = decode(path, v);
  if (!rec) return rec.error().Message();
  Result<canonical::Value> c = Canonical(*rec);
  if (!c) return "<canonical failed: " + c.error().Message() + ">";
  canonical::Value shown = At(*c, show);
  if (shown.IsAbsent()) return "<no canonical value at " + std::string(show) + ">";
  return "= " + EncodeText(shown);
}

// A decoded record's canonical text decodes again to an equal record with the same text.
template <class T>
void ExpectRoundTrip(Decoder<T> decode, std::string_view path, const canonical::Value& v) {
  Result<T> first = decode(path, v);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  Result<canonical::Value> c1 = Canonical(*first);
  ASSERT_TRUE(c1.has_value()) << c1.error().Message();
  const std::string text = EncodeText(*c1);
  Result<T> second = decode(path, ParseJSON(text));
  ASSERT_TRUE(second.has_value()) << second.error().Message() << "\n" << text;
  EXPECT_TRUE(*first == *second) << text;
  Result<canonical::Value> c2 = Canonical(*second);
  ASSERT_TRUE(c2.has_value()) << c2.error().Message();
  EXPECT_EQ(EncodeText(*c2), text);
}

// JSON text helpers for building cases.
inline std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}
inline std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}
// A JSON array of n copies of item.
inline std::string Items(std::string_view item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

// One decoder case: edits on a base document, and the wanted Outcome (the error text, or "= "
// and the canonical text at show).
struct Case {
  std::string name;
  std::vector<Edit> edits;
  std::string want;
  std::string show = {};
};

// Runs every case at the top-level path; accepted cases must also round-trip.
template <class T>
void RunCases(Decoder<T> decode, std::string_view base, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const canonical::Value v = Edited(base, c.edits);
    const std::string got = Outcome(decode, "", v, c.show);
    EXPECT_EQ(got, c.want);
    if (got.starts_with("= ")) ExpectRoundTrip(decode, "", v);
  }
}

}  // namespace darovidiz::domain::record_testing
