/*
 * Exercises the framing, message and pending-request parts declared in jsonrpc.h, mostly with
 * tables of cases run through one loop. Helpers build frames whose size, depth or value count is
 * known exactly, so a case can sit on a bound and its neighbour one past it. Reader tests feed
 * such text through an in-memory source and usually read once more after a refusal, since a reader
 * must stay usable after an error. Writer tests collect what reaches the sink, and one compares
 * the encoding with text produced by Python. Message, pending table, write lock and field-table
 * tests follow, each building its own objects.
 */
#include "internal/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "internal/domain/fields.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::jsonrpc {
namespace {

using namespace std::chrono_literals;
namespace oracle = platform::oracle;

// A source over fixed bytes, handed out in pieces of at most `piece` bytes.
ReadFn BytesSource(std::string data, size_t piece = 7) {
  // ReadFn is a std::function, which copies its callable. Holding the text and position through a
  // shared_ptr keeps one position for all copies, so a copied source goes on where the other
  // stopped.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state, piece](char* buf, size_t size) -> Result<size_t> {
    auto& [d, pos] = *state;
    // When pos reaches the end the smallest term is 0, which is how a ReadFn reports end of input.
    // With the default piece of 7, the 11 bytes of {"next":1} and its line feed need at least two
    // calls, so the reader has to join frames across reads.
    const size_t n = std::min({size, piece, d.size() - pos});
    std::copy_n(d.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

// Calls value() on the result of New, so it suits valid bounds only; the test of refused options
// calls New itself.
std::unique_ptr<FrameReader> ReaderOver(std::string data, int64_t max_bytes = 1048576,
                                        RelaxFn relax = nullptr) {
  ReaderOptions o;
  o.bounds.max_bytes = max_bytes;
  o.relax = std::move(relax);
  return FrameReader::New(BytesSource(std::move(data)), std::move(o)).value();
}

// Default error values, the same ones a default ReaderOptions carries, so errors::Is can match
// what the readers here report.
const FrameErrors kErrs;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A JSON string literal whose frame is exactly n bytes.
std::string StringFrame(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

// The bound covers everything before the line feed, a carriage return included, although that is
// later trimmed as white space. With 1024, a text of 1023 bytes plus CR just fits, while 1024 plus
// CR counts 1025 and is refused.
TEST(FrameReaderTest, ByteBoundWithBothLineEnds) {
  constexpr int64_t kMax = 1024;
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  } cases[] = {
      {"exactly the bound, LF", StringFrame(kMax) + "\n", true},
      {"one more, LF", StringFrame(kMax + 1) + "\n", false},
      {"the bound minus one, CRLF", StringFrame(kMax - 1) + "\r\n", true},
      {"exactly the bound, CRLF (the CR counts)", StringFrame(kMax) + "\r\n", false},
      {"far beyond", StringFrame(10 * kMax) + "\n", false},
  };
  for (const Case& c : cases) {
    // The extra frame shows that a refused line is dropped up to its own line feed and no further,
    // even at ten times the bound.
    auto reader = ReaderOver(c.input + "{\"next\":1}\n", kMax);
    auto got = reader->Read();
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), kErrs.bounds)) << c.name;
      EXPECT_EQ(got.error().Message(), "jsonrpc: frame bounds exceeded: frame exceeds 1024 bytes");
    }
    // The refused line is consumed: the next frame reads whole.
    auto next = reader->Read();
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error().Message();
    EXPECT_EQ(*next, "{\"next\":1}");
  }
}

// The first Read passes over two blank lines and trims the tab, spaces and CR around the first
// frame. {}{} and {} x then fail as trailing JSON, "not json" fails in the decoder, and the last
// object counts as a frame although no line feed ends it.
TEST(FrameReaderTest, LinesBlanksTrailingJSONAndEnd) {
  auto reader =
      ReaderOver("\n   \r\n\t{\"a\":1}  \r\n{}{}\n{} x\nnot json\n[1,2]\n{\"last\":true}");
  EXPECT_EQ(reader->Read().value(), "{\"a\":1}");
  for (const char* want : {"jsonrpc: non-protocol line: trailing JSON in frame",
                           "jsonrpc: non-protocol line: trailing JSON in frame"}) {
    auto got = reader->Read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_TRUE(errors::Is(got.error(), kErrs.non_protocol));
  }
  auto bad = reader->Read();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), kErrs.non_protocol));
  // rfind with start position 0 can match only at the front, so this is a prefix test. The
  // decoder's own wording after the prefix is left open.
  EXPECT_EQ(bad.error().Message().rfind("jsonrpc: non-protocol line: ", 0), 0u);
  EXPECT_EQ(reader->Read().value(), "[1,2]");  // not an object: the caller decides
  EXPECT_EQ(reader->Read().value(), "{\"last\":true}");
  auto end = reader->Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), kErrEndOfInput));
  // The end is lasting: another Read reports it again.
  EXPECT_TRUE(errors::Is(reader->Read().error(), kErrEndOfInput));
}

// Unicode white space around a line goes with it, and a line of nothing else is blank (skipped,
// not a non-protocol line); other invisible characters are not white space.
TEST(FrameReaderTest, UnicodeWhiteSpaceAroundALine) {
  // What the first line should lead to: skipped without a result, returned trimmed, or refused.
  enum Want { kBlank, kFrame, kNonProtocol };
  struct Case {
    const char* name;
    std::string line;
    Want want;
  } cases[] = {
      {"no-break space", "\u00a0", kBlank},
      {"next line and a tab", "\u0085\t", kBlank},
      {"ideographic space and the separators", "\u3000\u2028 \u2029", kBlank},
      {"en quad to hair space", "\u2000\u2005\u200a", kBlank},
      {"around a frame", "\u00a0\u202f{\"a\":1}\u205f\u3000", kFrame},
      {"zero-width space", "\u200b", kNonProtocol},
      {"byte order mark", "\ufeff{}", kNonProtocol},
  };
  for (const Case& c : cases) {
    auto reader = ReaderOver(c.line + "\n{\"next\":1}\n");
    auto got = reader->Read();
    // For a blank line the first Read has already returned the following frame, so only the other
    // two outcomes need a second Read before the common check below.
    if (c.want == kFrame) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, "{\"a\":1}") << c.name;
      got = reader->Read();
    } else if (c.want == kNonProtocol) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), kErrs.non_protocol)) << c.name;
      got = reader->Read();
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, "{\"next\":1}") << c.name;
  }
}

TEST(FrameReaderTest, SourceErrorsPassThrough) {
  const Error broken("pipe broke");
  ReaderOptions o;
  auto reader =
      FrameReader::New([&](char*, size_t) -> Result<size_t> { return errors::Fail(broken); }, o)
          .value();
  auto got = reader->Read();
  ASSERT_FALSE(got.has_value());
  // SameAs rather than Is: the source's error must come back itself, not wrapped in one of the
  // reader's texts.
  EXPECT_TRUE(got.error().SameAs(broken));
  // New took its options by value, so changing o here affects only the next call. Zero is below
  // the smallest permitted bound of 1.
  o.bounds.max_bytes = 0;
  EXPECT_EQ(FrameReader::New(BytesSource(""), o).error().Message(),
            "jsonrpc: invalid frame reader");
  EXPECT_FALSE(FrameReader::New(nullptr, ReaderOptions{}).has_value());
}

// The outermost array is at depth 0, so the innermost of n arrays is at depth n - 1. Nested(33)
// therefore reaches depth 32, the default limit, and Nested(34) goes one past it.
std::string Nested(int arrays) { return Repeat("[", arrays) + Repeat("]", arrays); }

// Numbered names keep the members distinct, so none is a repeat: ObjectWith(2) gives
// {"k0":0,"k1":0}.
std::string ObjectWith(size_t members) {
  std::string s = "{";
  for (size_t i = 0; i < members; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

// The array itself counts as a value too: ArrayWith(3) gives [0,0,0], which is four values.
std::string ArrayWith(size_t items) {
  std::string s = "[";
  for (size_t i = 0; i < items; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// A top array of 64 arrays holding `items` zeros in all: 1 + 64 + items values.
std::string ValuesFrame(size_t total) {
  // Takes off the top array and its 64 inner arrays. The subtraction is unsigned, so total must be
  // at least 65.
  const size_t items = total - 65;
  std::string s = "[";
  for (size_t a = 0; a < 64; ++a) {
    // The first 63 inner arrays take up to 1023 zeros each and the last takes the rest. For 65536
    // values, items is 65471, the first 63 hold 64449 and the last 1022; for 65537 the last holds
    // 1023. No array passes the 1024-item bound, so the value count is the only limit such a frame
    // can break. The inner min keeps the unsigned subtraction from wrapping once the zeros have
    // run out.
    const size_t here = a < 63 ? std::min<size_t>(1023, items - std::min(items, a * 1023))
                               : items - std::min<size_t>(items, 63 * 1023);
    s += a ? ",[" : "[";
    for (size_t i = 0; i < here; ++i) s += i ? ",0" : "0";
    s += "]";
  }
  return s + "]";
}

// Runs under the default Bounds, with pairs on and just past each limit. A scalar counts as a
// level of its own: inside 33 arrays it sits at depth 33 and is refused, though the 33 arrays
// alone pass. Nested(5000) is also past kReadableDepth, yet must report the bounds error because
// max_depth is the smaller limit.
TEST(FrameReaderTest, ShapeBounds) {
  struct Case {
    const char* name;
    std::string frame;
    const char* failure;  // nullptr: accepted
  } cases[] = {
      {"64 members", ObjectWith(64), nullptr},
      {"65 members", ObjectWith(65), "JSON object exceeds 64 fields"},
      {"1024 items", ArrayWith(1024), nullptr},
      {"1025 items", ArrayWith(1025), "JSON array exceeds 1024 items"},
      {"key of 1024 bytes", "{\"" + std::string(1024, 'k') + "\":1}", nullptr},
      {"key of 1025 bytes", "{\"" + std::string(1025, 'k') + "\":1}", "JSON key is too long"},
      {"33 nested arrays", Nested(33), nullptr},
      {"34 nested arrays", Nested(34), "JSON nesting exceeds limit"},
      {"a scalar at depth 33", Repeat("[", 33) + "1" + Repeat("]", 33),
       "JSON nesting exceeds limit"},
      {"thousands of levels", Nested(5000), "JSON nesting exceeds limit"},
      {"65536 values", ValuesFrame(65536), nullptr},
      {"65537 values", ValuesFrame(65537), "JSON value count exceeds limit"},
  };
  for (const Case& c : cases) {
    // The temporary reader lives until the end of this statement, and the result owns its string,
    // so got stays valid afterwards.
    auto got = ReaderOver(c.frame + "\n")->Read();
    if (c.failure == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), kErrs.bounds)) << c.name;
    EXPECT_EQ(got.error().Message(), std::string("jsonrpc: frame bounds exceeded: ") + c.failure)
        << c.name;
  }
}

// Every bound at the maximum of its type means no bound of its own: lines are still cut at their
// line feed and nothing overflows; nesting deeper than the reader can decode is refused as text
// it cannot read (the frame keeps its bound), and the reader goes on with the next line.
TEST(FrameReaderTest, BoundsAtTheirTypesMaximum) {
  ReaderOptions o;
  o.bounds.max_bytes = std::numeric_limits<int64_t>::max();
  o.bounds.max_depth = std::numeric_limits<int>::max();
  o.bounds.max_values = std::numeric_limits<int64_t>::max();
  o.bounds.max_members = std::numeric_limits<size_t>::max();
  o.bounds.max_items = std::numeric_limits<size_t>::max();
  o.bounds.max_key_bytes = std::numeric_limits<size_t>::max();
  // Five lines, read in this order below: a wide object, 999 nested arrays, 1001 nested arrays,
  // 400000 nested arrays and a long flat array. The last one shows that reading goes on after both
  // refusals.
  const std::string input = ObjectWith(5000) + "\n" + Nested(kReadableDepth - 1) + "\n" +
                            Nested(kReadableDepth + 1) + "\n" + Nested(400000) + "\n" +
                            ArrayWith(100000) + "\n";
  // Large pieces keep the test quick: the line of 400000 arrays alone is 800000 bytes, which would
  // take over 114000 source calls at 7 bytes each.
  auto reader = FrameReader::New(BytesSource(input, 65536), o);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_TRUE((*reader)->Read().has_value());  // 5000 members
  auto deep_ok = (*reader)->Read();
  EXPECT_TRUE(deep_ok.has_value()) << deep_ok.error().Message();
  for (int i = 0; i < 2; ++i) {
    auto too_deep = (*reader)->Read();
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_TRUE(errors::Is(too_deep.error(), kErrs.non_protocol)) << too_deep.error().Message();
    // With max_depth at its maximum no configured bound was broken, so this refusal must not look
    // like a bounds failure to callers.
    EXPECT_FALSE(errors::Is(too_deep.error(), kErrs.bounds));
    EXPECT_EQ(too_deep.error().Message(),
              "jsonrpc: non-protocol line: JSON nested too deeply to read");
  }
  EXPECT_TRUE((*reader)->Read().has_value());  // 100000 items
  EXPECT_TRUE(errors::Is((*reader)->Read().error(), kErrEndOfInput));

  // A configured depth bound keeps its bounds failure past the readable depth.
  ReaderOptions bounded = o;
  bounded.bounds.max_depth = 32;
  // The same text under max_depth 32 must give the bounds error instead, so the configured limit
  // takes precedence over the readable depth.
  auto checked = CheckFrame(Nested(400000), bounded);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(errors::Is(checked.error(), kErrs.bounds));
}

// Relaxing lifts the member and item counts for the chosen value alone. "data" is already at depth
// 1, so Nested(32) inside it ends at depth 32 and passes, while Nested(33) ends at 33 and fails.
// The 5000 items under "x" fail although the kind is "bulk", since the hook returns only "data".
TEST(FrameReaderTest, RelaxedMembersSkipCountsButNotDepthOrKeys) {
  // The hook relaxes top.data when top.kind is "bulk".
  RelaxFn relax = [](const canonical::Value& top) -> std::vector<const canonical::Value*> {
    // Any JSON value can be the top of a frame, so its type is checked before AsObject; an empty
    // list relaxes nothing.
    if (!top.IsObject()) return {};
    const canonical::Value* kind = top.AsObject().Find("kind");
    const canonical::Value* data = top.AsObject().Find("data");
    if (kind == nullptr || !kind->IsString() || kind->AsString() != "bulk" || data == nullptr) {
      return {};
    }
    // Must point into top itself, as RelaxFn requires, not to a copy of the value.
    return {data};
  };
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
  } cases[] = {
      {"5000 members relaxed", "{\"kind\":\"bulk\",\"data\":" + ObjectWith(5000) + "}", true},
      {"5000 items relaxed", "{\"kind\":\"bulk\",\"data\":" + ArrayWith(5000) + "}", true},
      {"5000 members not relaxed", "{\"kind\":\"other\",\"data\":" + ObjectWith(5000) + "}", false},
      {"beside the relaxed member", "{\"kind\":\"bulk\",\"x\":" + ArrayWith(5000) + "}", false},
      {"relaxed member still bounded in depth (1 + 32 levels)",
       "{\"kind\":\"bulk\",\"data\":" + Nested(32) + "}", true},
      {"relaxed member too deep", "{\"kind\":\"bulk\",\"data\":" + Nested(33) + "}", false},
      {"relaxed key still bounded",
       "{\"kind\":\"bulk\",\"data\":{\"" + std::string(1025, 'k') + "\":1}}", false},
  };
  for (const Case& c : cases) {
    auto got = ReaderOver(c.frame + "\n", 1048576, relax)->Read();
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
}

TEST(FrameWriterTest, BoundHookAndOneWritePerFrame) {
  std::vector<std::string> writes;
  WriteFn sink = [&](const sync::Context&, std::string_view d) -> Status {
    // The view is copied into an owned string because it is looked at after the call has returned.
    writes.emplace_back(d);
    return {};
  };
  FrameWriter w(sink, 64);
  const auto ctx = sync::Background();
  ASSERT_TRUE(w.WriteEncoded(ctx, StringFrame(64)).has_value());
  // One entry means the text and its line feed went out in a single sink call. The line feed is
  // outside the bound: 64 bytes of JSON pass and 65 bytes are written.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], StringFrame(64) + "\n");
  Status over = w.WriteEncoded(ctx, StringFrame(65));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(errors::Is(over.error(), kErrs.bounds));
  EXPECT_EQ(over.error().Message(), "jsonrpc: frame bounds exceeded: frame exceeds 64 bytes");
  const Error refused("turn cancelled");
  Status hooked = w.WriteEncoded(ctx, "{}", [&]() -> Status { return errors::Fail(refused); });
  ASSERT_FALSE(hooked.has_value());
  EXPECT_TRUE(hooked.error().SameAs(refused));
  EXPECT_EQ(writes.size(), 1u);  // neither wrote anything
  bool ran = false;
  ASSERT_TRUE(w.WriteEncoded(ctx, "{}", [&]() -> Status {
                 ran = true;
                 // Still only the first frame here; the entry for {} appears once the hook has
                 // returned ok.
                 EXPECT_EQ(writes.size(), 1u);  // the hook runs before the bytes leave
                 return {};
               }).has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(writes.back(), "{}\n");
}

TEST(FrameWriterTest, EncodingMatchesPython) {
  // Sorted keys, compact, <>& and U+2028/U+2029 escaped, other non-ASCII raw, invalid UTF-8 as
  // U+FFFD written as an escape.
  canonical::Object params{{"z", "<b>&</b>"},
                           {"a", "line\u2028para\u2029"},
                           {"m", canonical::Array{1, 2.5, true, canonical::Null{}}},
                           {"u", "héllo \x01"},
                           {"bad", std::string("x\xff y")}};
  auto text = RequestText(7, "session/new", canonical::Value(params));
  ASSERT_TRUE(text.has_value());
  // A raw string literal, so the backslash escapes reach Python untouched and are read there. The
  // script's replacements add the HTML-safe escapes that json.dumps leaves out, and end="" keeps
  // print from adding a line feed that would break the exact comparison.
  auto want = oracle::RunPython(R"PY(
import json
msg = {"id": 7, "jsonrpc": "2.0", "method": "session/new", "params": {
  "z": "<b>&</b>", "a": "line\u2028para\u2029", "m": [1, 2.5, True, None],
  "u": "h\u00e9llo \x01", "bad": "x\ufffd y"}}
s = json.dumps(msg, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029"), ("\ufffd", "\\ufffd")):
  s = s.replace(a, b)
print(s, end="")
)PY");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*text, *want);
}

TEST(MessageTest, PartsAndKinds) {
  struct Case {
    const char* frame;
    bool request, reply;
    const char* method;
    const char* id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"fs/read","params":{}})", true, false, "fs/read", "0"},
      {R"({"id":"7","method":"x"})", true, false, "x", "\"7\""},
      {R"({"id":1.50,"method":"x"})", true, false, "x", "1.50"},
      {R"({"id":3,"result":{"a":[1,{"b":"}"}]}})", false, true, "", "3"},
      {R"({"id":3,"method":"","error":null})", false, true, "", "3"},
      {R"({"id":3,"method":5})", false, true, "", "3"},
      {R"({"method":"session/update","params":{"x":1}})", false, false, "session/update", ""},
      {R"({"m\u0065thod":"escaped"})", false, false, "escaped", ""},
  };
  for (const Case& c : cases) {
    auto m = ParseMessage(c.frame);
    ASSERT_TRUE(m.has_value()) << c.frame;
    EXPECT_EQ(m->IsRequest(), c.request) << c.frame;
    EXPECT_EQ(m->IsReply(), c.reply) << c.frame;
    EXPECT_EQ(m->method_name, c.method) << c.frame;
    EXPECT_EQ(m->id, c.id) << c.frame;
  }
  // White space around the name and value stays out of the raw result, and the brace inside the
  // string "}" must not end the object early.
  auto reply = ParseMessage(R"({"id":3, "result" : {"a":[1,{"b":"}"}]} })").value();
  EXPECT_EQ(reply.result, R"({"a":[1,{"b":"}"}]})");
  for (const char* not_object : {"[1]", "\"x\"", "3", "null"}) {
    EXPECT_FALSE(ParseMessage(not_object).has_value()) << not_object;
  }
}

// The two checks are independent. 9223372036854775808 is one past INT64_MAX and 1.0 has a
// fraction, so neither is an IntegerID, yet both are numbers and so valid request ids.
TEST(MessageTest, IDs) {
  struct Case {
    const char* raw;
    std::optional<int64_t> integer;
    bool request_id;
  } cases[] = {
      {"0", 0, true},
      {"7", 7, true},
      {"-3", -3, true},
      {"9223372036854775807", INT64_MAX, true},
      {"9223372036854775808", std::nullopt, true},
      {"1.0", std::nullopt, true},
      {"1e2", std::nullopt, true},
      {"\"7\"", std::nullopt, true},
      {"null", std::nullopt, false},
      {"true", std::nullopt, false},
      {"{}", std::nullopt, false},
      {"[7]", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntegerID(c.raw), c.integer) << c.raw;
    EXPECT_EQ(ValidRequestID(c.raw), c.request_id) << c.raw;
  }
}

// An id goes back as it was written, so 1.50 does not become 1.5, but "<" inside a string id is
// still escaped. The raw result loses its space after the colon, members come out sorted, and a
// default Value is written as null.
TEST(MessageTest, AnswersEchoTheIDAsReceived) {
  EXPECT_EQ(
      ErrorText("1.50", -32601, "Method not available").value(),
      R"({"error":{"code":-32601,"message":"Method not available"},"id":1.50,"jsonrpc":"2.0"})");
  EXPECT_EQ(ResultText("\"a<b\"", R"({"outcome": {"outcome":"cancelled"}})").value(),
            R"({"id":"a\u003cb","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(RequestText(1, "initialize", canonical::Value()).value(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":null})");
  EXPECT_EQ(NotificationText("session/cancel", canonical::Object{{"sessionId", "s"}}).value(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
}

TEST(PendingTableTest, IdsRepliesAndFailure) {
  PendingTable table;
  EXPECT_EQ(table.NextID(), 1);
  EXPECT_EQ(table.NextID(), 2);
  auto one = table.Register(1);
  auto two = table.Register(2);
  // Take hands out the same queue that Register returned: the reply sent through taken arrives at
  // one.
  auto taken = table.Take(1);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(table.Take(1).has_value());  // a late second reply finds nothing
  Reply r;
  r.result = "{}";
  // Sending and receiving happen on one thread, so this relies on the queue's one place: Send can
  // finish before anyone receives.
  taken->Send(r);
  EXPECT_EQ(one.Recv()->result, "{}");
  EXPECT_EQ(table.Size(), 1u);

  const Error first("first cause"), second("second cause");
  auto wrap = [](const Error& c) { return errors::Wrap(c, "conn failed"); };
  // Only request 2 is still pending and gets the wrapped error. The second Fail returns false and
  // leaves the recorded cause as it was.
  EXPECT_TRUE(table.Fail(first, wrap));
  EXPECT_FALSE(table.Fail(second, wrap));
  EXPECT_TRUE(table.FailureCause()->SameAs(first));
  auto failed = two.Recv();
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_TRUE(errors::Is(*failed->error, first));
  EXPECT_EQ(failed->error->Message(), "conn failed: first cause");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_TRUE(table.Done().Closed());
  // A failure does not reset the counter, so ids stay unique for the table's whole life.
  EXPECT_EQ(table.NextID(), 3);
}

TEST(WriteLockTest, WaitsUnderTheContext) {
  WriteLock lock;
  ASSERT_TRUE(lock.Lock(sync::Background()).has_value());
  EXPECT_FALSE(lock.TryLock());
  auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 20ms);
  // The lock is still held from above, so this wait can end only by the 20 ms deadline. The error
  // is stored before cancel runs, so cancelling cannot change which one is seen.
  Status s = lock.Lock(ctx);
  cancel();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), sync::kErrDeadlineExceeded));
  // Passes in either order: the thread waits until the Unlock below, or starts late and finds the
  // lock free.
  std::thread other([&] { EXPECT_TRUE(lock.Lock(sync::Background()).has_value()); });
  lock.Unlock();
  other.join();
  // Releases what the other thread acquired. WriteLock keeps a flag rather than thread ownership,
  // so this is allowed where a plain std::mutex would forbid it; the join ensures that the lock is
  // held by now.
  lock.Unlock();
  EXPECT_TRUE(lock.TryLock());
}

// A record with a field table as params and as a result.
struct Greeting {
  std::string name;
  int64_t count = 0;
  // Built once, on first use, and shared by encoding and decoding of the record.
  static const domain::Fields<Greeting>& Table() {
    static const domain::Fields<Greeting> table{
        domain::Text<&Greeting::name>("name", 1, 64),
        domain::Integer<&Greeting::count>("count", 0),
    };
    return table;
  }
};

TEST(RecordTest, ParamsAndResultsThroughFieldTables) {
  // The table lists name before count, but the encoded params are sorted by member name, so count
  // comes first.
  auto params = domain::Canonical(Greeting{"ann", 2});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(RequestText(4, "greet", *params).value(),
            R"({"id":4,"jsonrpc":"2.0","method":"greet","params":{"count":2,"name":"ann"}})");
  // Two stages that can each fail: the text must be JSON, then the value must fit the field table.
  // A decode error is passed on as it is.
  auto ResultOf = [](std::string_view raw) -> Result<Greeting> {
    Result<canonical::Value> v = canonical::Decode(raw);
    if (!v) return std::unexpected(v.error());
    return domain::Decode<Greeting>("result", *v);
  };
  auto back = ResultOf(R"({"name":"bo","count":5})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "bo");
  EXPECT_EQ(back->count, 5);
  // A member the table does not list is refused, not ignored. In the next case the empty name
  // falls below the table's lower limit of 1.
  EXPECT_FALSE(ResultOf(R"({"name":"bo","count":5,"extra":1})").has_value());
  EXPECT_FALSE(ResultOf(R"({"name":"","count":5})").has_value());
}

}  // namespace
}  // namespace darovidiz::jsonrpc
