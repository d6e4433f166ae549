/*
 * Tests how a host stops taking new work ahead of a desktop restart and takes it up again after an
 * abort. A begin can be refused by work held in memory, by pending work found in the store, by a
 * failing store query or by an ended context. The fixture's store_ wraps the real store and counts
 * the pending-work queries, so the count shows whether a begin got as far as the store. Connect
 * serves as the probe: it succeeds when the host is accepting and gives runtime_busy while it is
 * quiescing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sessionhost/host/host.h"
#include "sessionhost/host/host_testing.h"

namespace darovidiz::sessionhost::host {
namespace {

using testing::CodeOf;
using testing::DetailOf;

class Quiescence : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Build();
  }
};

// The second begin succeeds on the state the first one left, without asking the store again.
TEST_F(Quiescence, BeginTwiceQueriesOnce) {
  ASSERT_TRUE(host_->BeginDesktopQuiescence(ctx_));
  ASSERT_TRUE(host_->BeginDesktopQuiescence(ctx_));
  EXPECT_EQ(store_->queries, 1);
}

TEST_F(Quiescence, RefusesNewWorkUntilAborted) {
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up);
  ASSERT_TRUE(host_->BeginDesktopQuiescence(ctx_));
  // Reusing the runtime connected above is refused just like a fresh connect.
  for (bool reuse : {true, false}) {
    auto again = host_->Connect(ctx_, "codex", reuse);
    EXPECT_EQ(CodeOf(again), "runtime_busy");
    EXPECT_EQ(DetailOf(again), "The Session Host is preparing to restart.");
  }
  EXPECT_EQ(DetailOf(host_->BeginRuntimeOperation("codex")),
            "The Session Host is preparing to restart.");
  // A lease refresh is refused with a different text from the other calls: stop, not restart.
  EXPECT_EQ(DetailOf(host_->RefreshRuntimeLease(ctx_, "codex", "", 0)),
            "The Session Host is preparing to stop.");
  EXPECT_TRUE(host_->CurrentLease("codex"));  // reads under a lease go on
  ASSERT_TRUE(host_->AbortDesktopQuiescence(ctx_));
  EXPECT_TRUE(host_->Connect(ctx_, "codex", false));
}

TEST_F(Quiescence, AbortWithoutBeginSucceeds) { EXPECT_TRUE(host_->AbortDesktopQuiescence(ctx_)); }

// The pending row is written straight to the store, so after the restart no host memory knows of
// it and the refusal can come from the database alone.
TEST_F(Quiescence, PreparationRowOfEarlierRun) {
  BeginPreparationRequest req{"sess_1", "codex", "key_1", std::string(64, 'a'), 0, "owner_1", ""};
  ASSERT_TRUE(sqlite_store_->BeginTurnPreparation(ctx_, req));
  // The daemon restarts: a new store on the same file and a new host.
  host_.reset();
  // The host goes first because it works on the store, and the store is closed before the same
  // file is opened again.
  ASSERT_TRUE(sqlite_store_->Close());
  auto reopened =
      OpenRuntimeStore(ctx_, dir_.Join("runtime/session-runtime.db"), {"codex", "claude_code"});
  ASSERT_TRUE(reopened) << reopened.error().Message();
  sqlite_store_ = std::move(*reopened);
  store_ = std::make_unique<testing::CountingStore>(sqlite_store_.get());
  Build();
  Status begun = host_->BeginDesktopQuiescence(ctx_);
  EXPECT_EQ(CodeOf(begun), "runtime_busy");
  EXPECT_EQ(DetailOf(begun), "Finish or stop pending runtime work before restarting Vantorel.");
  EXPECT_TRUE(host_->Connect(ctx_, "codex", false));  // a refused begin leaves it accepting
}

TEST_F(Quiescence, InMemoryWorkRefuses) {
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up);
  ASSERT_TRUE(host_->BeginRuntimeOperation("codex"));
  EXPECT_EQ(CodeOf(host_->BeginDesktopQuiescence(ctx_)), "runtime_busy");
  host_->EndRuntimeOperation("codex");
  // Makes the disconnect fail, which leaves the runtime in a state that also blocks a begin,
  // although the operation has ended.
  provider_.stay_connected = true;
  EXPECT_FALSE(host_->Disconnect(ctx_, "codex", up->receipt.lease_id, 1));
  EXPECT_EQ(CodeOf(host_->BeginDesktopQuiescence(ctx_)), "runtime_busy");
  // Both refusals were decided in memory, before the store was asked.
  EXPECT_EQ(store_->queries, 0);
}

// Quiescence and runtime operations never both hold: once a begin of quiescence succeeds, no
// operation is running and none can start until the abort.
TEST_F(Quiescence, ExcludesRuntimeOperationsUnderLoad) {
  ASSERT_TRUE(host_->Connect(ctx_, "codex", false));
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::atomic<int> quiesced{0}, violations{0};
  std::vector<std::thread> ops;
  for (int i = 0; i < 4; ++i) {
    ops.emplace_back([&] {
      while (!stop) {
        if (host_->BeginRuntimeOperation("codex")) {
          // Raised only between a granted operation and its end, so a non-zero value seen while
          // quiescing is an overlap.
          ++inside;
          --inside;
          host_->EndRuntimeOperation("codex");
        }
        std::this_thread::yield();
      }
    });
  }
  for (int j = 0; j < 2000; ++j) {
    if (host_->BeginDesktopQuiescence(ctx_)) {
      ++quiesced;
      if (inside != 0) ++violations;
      if (host_->BeginRuntimeOperation("codex")) ++violations;
      // Needed in each round: without it the next begin would succeed without a query and the
      // operation threads could not get in again.
      ASSERT_TRUE(host_->AbortDesktopQuiescence(ctx_));
    }
  }
  stop = true;
  for (auto& t : ops) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(host_->RuntimeOps("codex"), 0);
  // A refused begin stops before the query and a granted one queries once, so the counts match.
  // How many rounds succeed depends on scheduling, hence the number is recorded and not asserted.
  EXPECT_EQ(store_->queries, quiesced.load());
  RecordProperty("quiesced", quiesced.load());
}

// After Close, abort gives a conflict too, whereas on an open host it succeeds even without a
// begin.
TEST_F(Quiescence, ClosedAndUnsupported) {
  ASSERT_TRUE(host_->Close(ctx_));
  Status begun = host_->BeginDesktopQuiescence(ctx_);
  ASSERT_FALSE(begun);
  EXPECT_TRUE(errors::Is(begun.error(), kErrConflict));
  Status aborted = host_->AbortDesktopQuiescence(ctx_);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(errors::Is(aborted.error(), kErrConflict));
}

// The store's answer and the caller's context decide last: a query error is returned and an
// ended context refuses; neither leaves the host quiescing.
TEST_F(Quiescence, StoreErrorAndEndedContext) {
  store_->pending_error = errors::Error("store unavailable");
  Status failed = host_->BeginDesktopQuiescence(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "store unavailable");
  store_->pending_error.reset();
  // A connect that succeeds shows the failed begin did not leave the host quiescing.
  EXPECT_TRUE(host_->Connect(ctx_, "codex", false));
  auto ended = sync::WithCancel(ctx_);
  ended.cancel();
  Status late = host_->BeginDesktopQuiescence(ended.ctx);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), sync::kErrCanceled)) << late.error().Message();
  EXPECT_TRUE(host_->Connect(ctx_, "codex", false));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
