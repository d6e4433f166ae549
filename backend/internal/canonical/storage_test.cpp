// How values hold their data: strings in the value or in a node, documents in one block shared
// by every copy, values built by callers from parts of other documents. These tests run under
// the address sanitizer, which reports a node used after its block was freed and a block never
// freed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/canonical/canonical.h"

namespace darovidiz::canonical {
namespace {

Value MustDecode(std::string_view text) {
  auto v = Decode(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : Value();
}

std::string MustEncode(const Value& v) {
  auto text = Encode(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// Strings on both sides of the length a value holds itself, read and written as values and as
// keys, built and decoded, plain and escaped.
TEST(ValueStorage, StringsAroundTheInlineLength) {
  for (size_t n : {0, 1, 13, 14, 15, 16, 64}) {
    for (const std::string fill : {"a", "é", "\n"}) {
      std::string s;
      while (s.size() < n) s += fill;
      SCOPED_TRACE(testing::Message() << n << " bytes of " << errors::Quote(fill));
      const Value built(s);
      EXPECT_EQ(built.AsString(), s);
      Object o;
      o.Set(s, Value(s));
      const Value object(std::move(o));
      const std::string text = MustEncode(object);
      const Value decoded = MustDecode(text);
      ASSERT_TRUE(decoded.IsObject());
      ASSERT_EQ(decoded.AsObject().size(), 1u);
      EXPECT_EQ(decoded.AsObject().begin()->first, s);
      EXPECT_EQ(decoded.AsObject().begin()->second.AsString(), s);
      ASSERT_NE(decoded.AsObject().Find(s), nullptr);
      EXPECT_EQ(MustEncode(decoded), text);
      const Value top = MustDecode(MustEncode(built));
      EXPECT_EQ(top.AsString(), s);
    }
  }
}

// Parts of a document copied out stay valid after the document's own value is gone, and a
// value built from parts of several documents keeps each of them.
TEST(ValueStorage, PartsOutliveTheirDocument) {
  Value items, name, big, nested;
  {
    const Value doc =
        MustDecode(R"({"items":[1,"a string longer than fourteen bytes",{"k":[]}],"name":"short",)"
                   R"("big":123456789012345678901234567890,"nested":{"deeper":{"x":"y"}}})");
    items = doc.AsObject().Find("items")->AsArray()[1];
    name = *doc.AsObject().Find("name");
    big = *doc.AsObject().Find("big");
    nested = doc.AsObject().Find("nested")->AsObject().Find("deeper")->AsObject().begin()->second;
  }
  EXPECT_EQ(items.AsString(), "a string longer than fourteen bytes");
  EXPECT_EQ(name.AsString(), "short");
  EXPECT_EQ(big.AsInt().String(), "123456789012345678901234567890");
  EXPECT_EQ(nested.AsString(), "y");

  Value mixed;
  {
    const Value a = MustDecode(R"({"list":[true,null,2.5],"s":"from the first document"})");
    const Value b = MustDecode(R"(["from the second document",{"z":{}}])");
    Object o;
    o.Set("a", *a.AsObject().Find("list"));
    o.Set("b", b.AsArray()[1]);
    o.Set("c", Array{a.AsObject().Find("s")->AsString(), b.AsArray()[0], Value(Null{})});
    mixed = Value(std::move(o));
  }
  EXPECT_EQ(MustEncode(mixed),
            R"({"a":[true,null,2.5],"b":{"z":{}},"c":["from the first document",)"
            R"("from the second document",null]})");
  // A changeable copy of a decoded object keeps what it did not change.
  Object changed(mixed.AsObject());
  changed.Set("d", 1);
  EXPECT_EQ(MustEncode(Value(std::move(changed))),
            R"({"a":[true,null,2.5],"b":{"z":{}},"c":["from the first document",)"
            R"("from the second document",null],"d":1})");
}

// Strings a caller built are checked when written, even inside containers and beside parts of
// decoded documents (whose strings were checked when read).
TEST(ValueStorage, BuiltStringsAreCheckedWhereverTheyStand) {
  const Value decoded = MustDecode(R"({"ok":"fine, and checked once already"})");
  const std::string bad_short = "bad \xff";
  const std::string bad_long = "a longer string that ends badly \xc3";
  struct Case {
    const char* name;
    Value value;
    std::string_view want;
  } cases[] = {
      {"short string", Value(bad_short), "canonical JSON strings must be valid UTF-8"},
      {"long string", Value(bad_long), "canonical JSON strings must be valid UTF-8"},
      {"short string in an array beside a document", Value(Array{decoded, Value(bad_short)}),
       "canonical JSON strings must be valid UTF-8"},
      {"long string in an object", Value(Object{{"k", Value(bad_long)}}),
       "canonical JSON strings must be valid UTF-8"},
      {"short key", Value(Object{{bad_short, decoded}}),
       "canonical JSON object keys must be valid UTF-8"},
      {"long key", Value(Object{{bad_long, Value(1)}}),
       "canonical JSON object keys must be valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto text = Encode(c.value);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Message(), c.want) << c.name;
  }
}

// A document whose nodes take many times its text grows its arena several times.
TEST(ValueStorage, DocumentsOfSmallPartsGrowTheirArena) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += i == 0 ? "[1]" : ",[1]";
  text += "]";
  std::string objects = "{";
  for (int i = 0; i < 3000; ++i) {
    objects += (i == 0 ? "" : ",") + ("\"" + std::to_string(100000 + i) + "\":{\"k\":0}");
  }
  objects += "}";
  for (const std::string& doc : {text, objects}) {
    const Value v = MustDecode(doc);
    EXPECT_EQ(MustEncode(v), doc);
  }
}

// Copies of one document's parts are made and dropped on several threads at once; the last one
// frees the block exactly once (the sanitizer reports a double free or a leak).
TEST(ValueStorage, CopiesAcrossThreads) {
  std::vector<Value> kept;
  {
    const Value doc = MustDecode(
        R"({"a":[{"x":"a string longer than fourteen bytes"},[],{}],"b":"another long string here"})");
    std::vector<std::thread> threads;
    std::vector<std::vector<Value>> per_thread(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&doc, &out = per_thread[t]] {
        for (int i = 0; i < 2000; ++i) {
          Value a = *doc.AsObject().Find("a");
          Value x = a.AsArray()[0].AsObject().begin()->second;
          Value empty = a.AsArray()[1];
          if (i % 500 == 0) out.push_back(x);
          Value copy = doc;
          copy = empty;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (auto& v : per_thread) kept.insert(kept.end(), v.begin(), v.end());
  }
  ASSERT_EQ(kept.size(), 32u);
  for (const Value& v : kept) EXPECT_EQ(v.AsString(), "a string longer than fourteen bytes");
}

}  // namespace
}  // namespace darovidiz::canonical
