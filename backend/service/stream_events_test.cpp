/*
 * Tests the cache of decoded events through its public calls. Payload builds the stored text of an
 * event and Decoded runs it through DecodeStreamEvent, so the cached pointers come from real
 * decoding; the cache tests fill a small cache with Put and look at what Find, LastOrder and the
 * counts answer. Events are compared as shared pointers, so a match means the very object that was
 * put and not an equal copy. The order of calls within a test matters, because a Find that meets
 * its stream also changes which stream is dropped next.
 */
#include "service/stream_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace darovidiz::service {
namespace {

namespace sql = platform::sql;

// The stored payload of an event of stream s-1 at the version, with a note.
sql::Value Payload(const std::string& id, int64_t version, const std::string& note = "n") {
  sql::Value v;
  v.kind = sql::Kind::kText;
  // The id and the note are pasted in without escaping, so they must not hold quotes or
  // backslashes. Another note gives other bytes under the same id, which is how the tests imitate
  // a row edited in place.
  v.bytes = R"({"event":{"actor":{"actor_id":"a-1","agent_id":"a-1","display_name":null,)"
            R"("kind":"agent","roles":[]},"causation_id":null,"correlation_id":null,"event_id":")" +
            id +
            R"(","event_type":"goal.updated","idempotency_key":null,)"
            R"("occurred_at":"2024-05-01T10:00:00.000250Z","payload":{"note":")" +
            note +
            R"("},"recorded_at":"2024-05-01T10:00:00.000250Z","schema_version":1,)"
            R"("stream_id":"s-1","stream_version":)" +
            std::to_string(version) + R"(,"workspace_id":"ws-1"}})";
  return v;
}

std::shared_ptr<const DecodedStreamEvent> Decoded(const std::string& id, int64_t version,
                                                  const std::string& note = "n") {
  auto d = DecodeStreamEvent(id, Payload(id, version, note));
  // The message is evaluated only when the check fails, so error() is not asked of a success. The
  // check does not stop the test; the null returned below is caught by the ASSERT_TRUE in each
  // caller.
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : nullptr;
}

TEST(StreamEventCache, AnswersOnlyForTheBytesItDecoded) {
  StreamEventCache cache(2, 100);
  const auto e1 = Decoded("e-1", 1);
  const auto e2 = Decoded("e-2", 2);
  ASSERT_TRUE(e1 && e2);
  EXPECT_TRUE(e1->fixed_projection);
  // Both positions count as decoded and the read is whole, so this fills the map and also sets the
  // order e-1, e-2.
  cache.Put("ws-1", "s-1", {e1, e2}, {0, 1}, true);
  constexpr size_t kNone = StreamEventCache::kNoPosition;
  // The positions pick the path through Find: e-2 at 1 is met in the order, kNone goes to the map,
  // and e-1 at 1 finds e-2 there first and falls back to the map. Each payload is built anew, so a
  // match rests on content and not on address.
  struct Case {
    const char* name;
    std::string workspace, root, id;
    sql::Value payload;
    size_t position;
    std::shared_ptr<const DecodedStreamEvent> want;
  } cases[] = {
      {"at its place", "ws-1", "s-1", "e-2", Payload("e-2", 2), 1, e2},
      {"by id", "ws-1", "s-1", "e-2", Payload("e-2", 2), kNone, e2},
      {"at another place", "ws-1", "s-1", "e-1", Payload("e-1", 1), 1, e1},
      {"edited in place", "ws-1", "s-1", "e-2", Payload("e-2", 2, "changed"), 1, nullptr},
      {"as a blob", "ws-1", "s-1", "e-1",
       sql::Value{sql::Kind::kBlob, 0, 0, Payload("e-1", 1).bytes}, 0, nullptr},
      {"another stream", "ws-1", "s-2", "e-1", Payload("e-1", 1), 0, nullptr},
      {"another workspace", "ws-2", "s-1", "e-1", Payload("e-1", 1), 0, nullptr},
      {"never read", "ws-1", "s-1", "e-3", Payload("e-3", 3), 2, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache.Find(c.workspace, c.root, c.id, c.payload, c.position), c.want) << c.name;
  }
}

// A read of the whole stream tests its rows against the order the last whole read met.
TEST(StreamEventCache, TheLastWholeReadsOrderHoldsOnlyTheBytesItDecoded) {
  StreamEventCache cache(2, 100);
  const auto e1 = Decoded("e-1", 1);
  const auto e2 = Decoded("e-2", 2);
  const auto e3 = Decoded("e-3", 3);
  ASSERT_TRUE(e1 && e2 && e3);
  EXPECT_EQ(cache.LastOrder("ws-1", "s-1"), nullptr);
  cache.Put("ws-1", "s-1", {e2}, {0}, false);
  EXPECT_EQ(cache.LastOrder("ws-1", "s-1"), nullptr) << "a partial read sets no order";
  // Only e-1 is listed as decoded; e-2 is already kept from the partial read, so the stream then
  // holds both.
  cache.Put("ws-1", "s-1", {e1, e2}, {0}, true);
  const auto order = cache.LastOrder("ws-1", "s-1");
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(*order, (StreamEventCache::Order{e1, e2}));
  EXPECT_EQ(cache.LastOrder("ws-1", "s-2"), nullptr);
  EXPECT_EQ(cache.LastOrder("ws-2", "s-1"), nullptr);
  // The same read again keeps the order it had; a read that met more replaces it, and what was
  // taken before stays as it was.
  cache.Put("ws-1", "s-1", {e1, e2}, {}, true);
  // This compares pointers: the order object itself is kept, not rebuilt with equal contents.
  EXPECT_EQ(cache.LastOrder("ws-1", "s-1"), order);
  cache.Put("ws-1", "s-1", {e1, e2, e3}, {2}, true);
  EXPECT_EQ(*cache.LastOrder("ws-1", "s-1"), (StreamEventCache::Order{e1, e2, e3}));
  // The test holds its own reference to the first order, so the replaced list lives on with its
  // two events.
  EXPECT_EQ(*order, (StreamEventCache::Order{e1, e2}));

  // Holds takes a view, whereas Find has an overload that builds one from a Value.
  const auto view = [](const sql::Value& v) {
    return sql::ValueView{v.kind, v.int64, v.real, v.bytes};
  };
  struct Case {
    const char* name;
    std::string id;
    sql::Value payload;
    bool want;
  } cases[] = {
      {"its row", "e-2", Payload("e-2", 2), true},
      {"edited in place", "e-2", Payload("e-2", 2, "changed"), false},
      {"one byte longer", "e-2", sql::Value{sql::Kind::kText, 0, 0, Payload("e-2", 2).bytes + " "},
       false},
      {"as a blob", "e-2", sql::Value{sql::Kind::kBlob, 0, 0, Payload("e-2", 2).bytes}, false},
      {"another row's id", "e-1", Payload("e-2", 2), false},
      {"another row", "e-1", Payload("e-1", 1), false},
  };
  // No cache is involved here: e2 alone is asked. The case with another row's id has the right
  // bytes, which shows that the id counts as well.
  for (const Case& c : cases) EXPECT_EQ(e2->Holds(c.id, view(c.payload)), c.want) << c.name;
}

TEST(StreamEventCache, AWholeReadDropsWhatItDidNotMeetAndStreamsAreBounded) {
  // The bound of 100 events is never reached here, so streams are dropped by their number alone.
  StreamEventCache cache(2, 100);
  const auto e1 = Decoded("e-1", 1);
  const auto e2 = Decoded("e-2", 2);
  ASSERT_TRUE(e1 && e2);
  cache.Put("ws-1", "s-1", {e1, e2}, {0, 1}, true);
  // A partial read adds; a whole read of a stream without e-1 drops it.
  const auto e3 = Decoded("e-3", 3);
  // The map now holds three events while the order still lists two, so the Find of e-3 at position
  // 2 below is past the order and is answered from the map.
  cache.Put("ws-1", "s-1", {e3}, {0}, false);
  EXPECT_EQ(cache.Find("ws-1", "s-1", "e-1", Payload("e-1", 1), 0), e1);
  EXPECT_EQ(cache.Find("ws-1", "s-1", "e-3", Payload("e-3", 3), 2), e3);
  // Nothing was decoded, but three events are kept against two in the read, so the map is rebuilt
  // without e-1.
  cache.Put("ws-1", "s-1", {e2, e3}, {}, true);
  EXPECT_EQ(cache.Find("ws-1", "s-1", "e-1", Payload("e-1", 1), 0), nullptr);
  EXPECT_EQ(cache.Find("ws-1", "s-1", "e-2", Payload("e-2", 2), 0), e2);
  // The least recently used stream goes first.
  cache.Put("ws-1", "s-2", {e1}, {0}, true);
  // This Find also makes s-1 the most recently used stream, which is why s-3 then pushes out s-2
  // and not s-1.
  EXPECT_EQ(cache.Find("ws-1", "s-1", "e-2", Payload("e-2", 2), 0), e2);
  cache.Put("ws-1", "s-3", {e1}, {0}, true);
  EXPECT_EQ(cache.streams(), 2u);
  EXPECT_EQ(cache.Find("ws-1", "s-2", "e-1", Payload("e-1", 1), 0), nullptr);
  EXPECT_EQ(cache.Find("ws-1", "s-1", "e-2", Payload("e-2", 2), 0), e2);
  EXPECT_EQ(cache.Find("ws-1", "s-3", "e-1", Payload("e-1", 1), 0), e1);
}

TEST(StreamEventCache, KeepsAtMostItsEventsButTheLastStreamWhole) {
  // Eight streams are never reached, so the bound of three events decides what goes.
  StreamEventCache cache(8, 3);
  const auto e1 = Decoded("e-1", 1);
  const auto e2 = Decoded("e-2", 2);
  const auto e3 = Decoded("e-3", 3);
  ASSERT_TRUE(e1 && e2 && e3);
  cache.Put("ws-1", "s-1", {e1, e2}, {0, 1}, true);
  EXPECT_EQ(cache.events(), 2u);
  cache.Put("ws-1", "s-2", {e1}, {0}, true);
  EXPECT_EQ(cache.events(), 3u);
  EXPECT_EQ(cache.streams(), 2u);
  // One more event goes past the bound: the least recently used stream goes.
  cache.Put("ws-1", "s-3", {e3}, {0}, true);
  // The total went to 4, past the bound of 3; dropping s-1 with its two events leaves 2.
  EXPECT_EQ(cache.streams(), 2u);
  EXPECT_EQ(cache.events(), 2u);
  EXPECT_EQ(cache.Find("ws-1", "s-1", "e-1", Payload("e-1", 1), 0), nullptr);
  // A stream as large as the bound pushes every other one out.
  cache.Put("ws-1", "s-4", {e1, e2, e3}, {0, 1, 2}, true);
  // The total went from 2 to 5; dropping s-2 gives 4 and dropping s-3 gives 3, which is within the
  // bound.
  EXPECT_EQ(cache.streams(), 1u);
  EXPECT_EQ(cache.events(), 3u);
  EXPECT_EQ(cache.Find("ws-1", "s-4", "e-3", Payload("e-3", 3), 2), e3);
  // Rereading a kept stream does not count its events twice.
  cache.Put("ws-1", "s-4", {e1, e2, e3}, {}, true);
  EXPECT_EQ(cache.events(), 3u);
}

TEST(StreamEventCache, AnUndecodablePayloadIsRefused) {
  // This is well-formed JSON, but its event has no member besides the id, so it is the decoding of
  // the event that has to fail.
  sql::Value bad{sql::Kind::kText, 0, 0, R"({"event":{"event_id":"e-1"}})"};
  EXPECT_FALSE(DecodeStreamEvent("e-1", bad));
  // An array has no members at all, so it is refused whatever it contains.
  sql::Value array{sql::Kind::kText, 0, 0, "[1]"};
  EXPECT_FALSE(DecodeStreamEvent("e-1", array));
}

}  // namespace
}  // namespace darovidiz::service
