// ResolveEach answers what one Resolve per address would, in order and stopping where such a
// walk stops, and reads the one entry's progress as Progress does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessionjournal/sessionjournal.h"
#include "sessionjournal/sessionjournal_testing.h"

namespace darovidiz::sessionjournal {
namespace {

// Checks that one ResolveEach call over a list of addresses gives the same answers as separate
// Resolve calls, and that the progress beside them matches what Progress gives. SetUp fills the
// journal with one pruned turn and two open turns that share the key turn-1. The tests build
// address lists from those handles and take Resolve and Progress on the same journal as the
// measure.
class ResolveEachTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // The code below begins five turns against room for three records, which is what pushes the
    // completed rs_old turn out.
    Reopen(Options{.max_records = 3, .retention = std::chrono::milliseconds(1000)});
    // turn-1 under rs_old is pruned (its receipt expired); under rs_live and rs_live2 it is
    // open, rs_live with two events.
    for (const char* key : {"old", "k-a", "k-b"}) {
      // key is a const char*, so the std::string makes this compare text and not pointers. "old"
      // only marks the round: the turn itself is stored under the key turn-1.
      const Identity id = key == std::string("old") ? TurnIdentity("turn-1", "rs_old")
                                                    : TurnIdentity(key, "rs_other");
      Begin(id);
      Complete(id);
      Advance(1);
    }
    Begin(TurnIdentity("turn-1", "rs_live"));
    Begin(TurnIdentity("turn-1", "rs_live2"));
    for (const char* text : {"one ", "two"}) {
      PublicEvent e;
      e.kind = std::string(kAssistantDelta);
      e.text = text;
      ASSERT_TRUE(journal_->AppendPublicEvent(ctx_, TurnIdentity("turn-1", "rs_live"), e));
    }
  }

  // Shares the scope of TurnIdentity(), so the addresses differ only in their handle.
  static Address At(std::string handle) { return Address{TurnIdentity().scope, handle}; }
};

TEST_F(ResolveEachTest, AnswersAsOneResolvePerAddressAndStopsWhereTheWalkStops) {
  const Address none = At("rs_none"), old = At("rs_old"), live = At("rs_live"),
                live2 = At("rs_live2"), bad = At("not a handle!");
  struct Case {
    std::string name;
    std::vector<Address> addresses;
    // The address that stops the walk is counted too: in {live, none, old, live2} the expired old
    // is the third answer and live2 gets none.
    size_t answered;  // how many addresses the walk reads before it stops
    // True only where the walk finds exactly one entry and meets no expired or malformed address.
    bool progress;    // whether the one entry's progress comes with it
  };
  const std::vector<Case> cases = {
      {"missing then found", {none, live}, 2, true},
      {"found alone", {live}, 1, true},
      {"expired stops the walk", {live, none, old, live2}, 3, false},
      {"expired first", {old, live}, 1, false},
      {"a bad address stops the walk", {bad, live}, 1, false},
      {"a second entry stops the walk", {live, none, live2, old}, 3, false},
      {"nothing found", {none, At("rs_none2")}, 2, false},
      {"no address", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = journal_->ResolveEach(ctx_, c.addresses, "turn-1", 1);
    ASSERT_TRUE(lookup.has_value()) << lookup.error().Message();
    ASSERT_EQ(lookup->entries.size(), c.answered);
    for (size_t i = 0; i < c.answered; ++i) {
      auto want =
          journal_->Resolve(ctx_, c.addresses[i].scope, c.addresses[i].session_handle, "turn-1");
      const auto& got = lookup->entries[i];
      ASSERT_EQ(got.has_value(), want.has_value()) << i;
      if (want) {
        EXPECT_EQ(got->identity, want->identity);
        EXPECT_EQ(got->status, want->status);
        EXPECT_EQ(got->receipt, want->receipt);
        EXPECT_EQ(got->updated_at, want->updated_at);
      } else {
        EXPECT_EQ(got.error().Message(), want.error().Message());
        // Equal messages do not prove that the error still matches the same sentinel, so both
        // sides are also asked through errors::Is.
        for (const Error* e : {&kErrTurnNotFound, &kErrReceiptExpired})
          EXPECT_EQ(errors::Is(got.error(), *e), errors::Is(want.error(), *e));
      }
    }
    ASSERT_EQ(lookup->progress.has_value(), c.progress);
    if (!c.progress) continue;
    ASSERT_TRUE(lookup->progress->has_value()) << lookup->progress->error().Message();
    auto want = journal_->Progress(ctx_, TurnIdentity("turn-1", "rs_live"), 1);
    ASSERT_TRUE(want.has_value());
    const Progress& got = **lookup->progress;
    // SetUp appended two events and the call asked for those after cursor 1. The snapshot still
    // reports the newest cursor, 2, and the text of both events, while events holds only the
    // second.
    EXPECT_EQ(got.cursor, 2);
    EXPECT_EQ(got.cursor, want->cursor);
    EXPECT_EQ(got.assistant_text, "one two");
    EXPECT_EQ(got.assistant_text, want->assistant_text);
    EXPECT_EQ(got.updated_at, want->updated_at);
    ASSERT_EQ(got.events.size(), 1u);  // only the event after the cursor
    ASSERT_EQ(want->events.size(), 1u);
    EXPECT_EQ(got.events[0].cursor, want->events[0].cursor);
    EXPECT_EQ(got.events[0].event.text, want->events[0].event.text);
  }
}

TEST_F(ResolveEachTest, ProgressOnlyWhenAskedAndItsCursorIsChecked) {
  const std::vector<Address> live = {At("rs_live")};
  auto unasked = journal_->ResolveEach(ctx_, live, "turn-1", std::nullopt);
  ASSERT_TRUE(unasked.has_value());
  EXPECT_EQ(unasked->entries.size(), 1u);
  EXPECT_FALSE(unasked->progress.has_value());

  // A refused cursor does not fail the whole lookup: the outer Result and the optional both hold a
  // value, and the error sits in the inner Result.
  auto negative = journal_->ResolveEach(ctx_, live, "turn-1", -1);
  ASSERT_TRUE(negative.has_value());
  ASSERT_TRUE(negative->progress.has_value());
  ASSERT_FALSE(negative->progress->has_value());
  EXPECT_EQ(negative->progress->error().Message(),
            journal_->Progress(ctx_, TurnIdentity("turn-1", "rs_live"), -1).error().Message());
}

}  // namespace
}  // namespace darovidiz::sessionjournal
