#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sessionhost/host_errors.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {
namespace {

using namespace std::chrono_literals;

host::TurnStatus StatusAt(int64_t cursor) {
  host::TurnStatus s;
  s.status = "pending";
  s.progress = sessionjournal::Progress{};
  s.progress->cursor = cursor;
  return s;
}

// The streams of one turn at one cursor share a read while it is fresh, those of another turn or
// cursor read their own, and a read that failed is read again by the next stream.
TEST(SharedProgressReadsTest, StreamsOfOneTurnShareAFreshRead) {
  SharedProgressReads reads;
  std::atomic<int> calls = 0;
  auto read = [&](int64_t cursor) {
    return [&, cursor]() -> Result<host::TurnStatus> {
      ++calls;
      return StatusAt(cursor + 1);
    };
  };
  std::vector<std::thread> streams;
  for (int i = 0; i < 16; ++i) {
    streams.emplace_back([&] {
      auto got = reads.Get("s-1", "turn-1", 0, 1h, 0, read(0));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->progress->cursor, 1);
    });
  }
  for (std::thread& t : streams) t.join();
  EXPECT_EQ(calls.load(), 1);

  struct Case {
    const char* session;
    const char* key;
    int64_t after;
  };
  for (const Case& c :
       {Case{"s-2", "turn-1", 0}, Case{"s-1", "turn-2", 0}, Case{"s-1", "turn-1", 5}}) {
    const int before = calls.load();
    auto got = reads.Get(c.session, c.key, c.after, 1h, 0, read(c.after));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->progress->cursor, c.after + 1);
    EXPECT_EQ(calls.load(), before + 1) << c.session << " " << c.key << " " << c.after;
  }

  // A stream that saw a later change notice than the shared read does not take it; one that
  // saw an earlier one does.
  {
    const int before = calls.load();
    ASSERT_TRUE(reads.Get("s-1", "turn-1", 0, 1h, 7, read(0)));
    EXPECT_EQ(calls.load(), before + 1);
    ASSERT_TRUE(reads.Get("s-1", "turn-1", 0, 1h, 3, read(0)));
    ASSERT_TRUE(reads.Get("s-1", "turn-1", 0, 1h, 7, read(0)));
    EXPECT_EQ(calls.load(), before + 1);
  }

  // A stale read is read again.
  const int before = calls.load();
  ASSERT_TRUE(reads.Get("s-3", "turn-1", 0, 1ns, 0, read(0)));
  std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(reads.Get("s-3", "turn-1", 0, 1ns, 0, read(0)));
  EXPECT_EQ(calls.load(), before + 2);

  // A failed read is not shared.
  int failures = 0;
  auto failing = [&]() -> Result<host::TurnStatus> {
    ++failures;
    return errors::Fail(kErrNotFound);
  };
  EXPECT_FALSE(reads.Get("s-4", "turn-1", 0, 1h, 0, failing));
  EXPECT_FALSE(reads.Get("s-4", "turn-1", 0, 1h, 0, failing));
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace darovidiz::sessionhost::routes
