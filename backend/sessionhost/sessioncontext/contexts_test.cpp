// The sessions' contexts through the real host, the real Core, the journal and the scripted
// agent: the session-context commands, the Side projection with its supplement and its frame in
// a Side turn, and the reference context.
#include "internal/canonical/canonical.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/sessioncontext/sessioncontext_testing.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

class ContextsTest : public testing::ContextFixture {
 protected:
  static std::string Outcome(const errors::Error& err) {
    if (errors::Is(err, kErrInvalidRequest)) return "invalid";
    if (errors::Is(err, kErrConflict)) return "conflict";
    if (errors::Is(err, kErrUnsupported)) return "unsupported";
    if (errors::Is(err, kErrNotFound)) return "not found";
    if (const core::Fault* f = core::FindFault(err)) return f->code;
    return "plain: " + err.Message();
  }
  int64_t Version(const std::string& session) {
    auto s = service().GetSession(core::CallContext(), Meta("", session), session);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->version : 0;
  }
};

// The capture-policy body: the two words exactly, a revision of 0 or more, a key of the pattern.
TEST_P(ContextsTest, ThePolicyCommand) {
  const std::string s = NewSession("make-1");
  struct Case {
    std::string policy;
    int64_t revision;
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Enabled", 0, "policy-a", "invalid"},
      {"enabled", -1, "policy-a", "invalid"},
      {"enabled", 0, "-policy", "invalid"},
      {"", 0, "policy-a", "invalid"},
      {"enabled", 0, "policy-a", "true 1"},
      {"enabled", 0, "policy-a", "true 1"},  // replayed under its key
      {"disabled", 1, "policy-b", "false 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " " + std::to_string(c.revision) + " " + c.key);
    auto set = contexts_.SetCapturePolicy(sync::Background(), s, {c.policy, c.revision, c.key});
    EXPECT_EQ(set ? std::string(set->enabled ? "true " : "false ") + std::to_string(set->revision)
                  : Outcome(set.error()),
              c.want);
  }
}

// A new Side session: a parent version of 1 or more; the reply nests the Side session's public
// receipt as canonical JSON.
TEST_P(ContextsTest, ANewSideSession) {
  const std::string main = NewSession("make-main");
  auto refused = contexts_.CreateSide(sync::Background(), main, {0, "side-1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Outcome(refused.error()), "invalid");
  auto made = contexts_.CreateSide(sync::Background(), main, {Version(main), "side-1"});
  ASSERT_TRUE(made) << made.error().Message();
  auto reply = canonical::Decode(*made);
  ASSERT_TRUE(reply && reply->IsObject()) << *made;
  const canonical::ObjectView o = reply->AsObject();
  ASSERT_NE(o.Find("session"), nullptr);
  ASSERT_TRUE(o.Find("session")->IsObject()) << *made;
  EXPECT_EQ(o.Find("parent_session_id")->AsString(), main);
  EXPECT_EQ(*made, R"({"session":)" + canonical::Encode(*o.Find("session")).value() +
                       R"(,"parent_session_id":")" + main + R"(","relation_version":1})");
}

// Adoption with pending work on the Side session is refused; once adopted, a repeat replays the
// Core's result without the check.
TEST_P(ContextsTest, AdoptionGuardsPendingWork) {
  const std::string main = NewSession("make-main");
  const std::string side = NewSession("make-side");
  auto* preparations = dynamic_cast<TurnPreparationStore*>(runtime_store_.get());
  ASSERT_NE(preparations, nullptr);
  auto begun = preparations->BeginTurnPreparation(sync::Background(),
                                                  {.session_id = side,
                                                   .host_id = "opencode",
                                                   .idempotency_key = "turn-1",
                                                   .request_fingerprint = std::string(64, 'a'),
                                                   .expected_generation = 0,
                                                   .owner_id = "owner-1"});
  ASSERT_TRUE(begun) << begun.error().Message();
  const host::AdoptSideContextBody body{side, Version(main), Version(side), "adopt-1"};
  auto busy = contexts_.AdoptSide(sync::Background(), main, body);
  ASSERT_FALSE(busy);
  EXPECT_EQ(Outcome(busy.error()), "conflict");
  // Another session without pending work is adopted.
  const std::string free = NewSession("make-free");
  const host::AdoptSideContextBody free_body{free, Version(main), Version(free), "adopt-2"};
  auto adopted = contexts_.AdoptSide(sync::Background(), main, free_body);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  // Pending work again: the repeat of the adoption is answered by the Core's record.
  auto again_begun = preparations->BeginTurnPreparation(
      sync::Background(), {.session_id = free,
                           .host_id = "opencode",
                           .idempotency_key = "turn-2",
                           .request_fingerprint = std::string(64, 'b'),
                           .expected_generation = 0,
                           .owner_id = "owner-1"});
  ASSERT_TRUE(again_begun) << again_begun.error().Message();
  auto again = contexts_.AdoptSide(sync::Background(), main, free_body);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *adopted);
  // The bodies out of their patterns.
  for (const host::AdoptSideContextBody& bad :
       {host::AdoptSideContextBody{"", 1, 1, "adopt-3"},
        host::AdoptSideContextBody{side, 0, 1, "adopt-3"},
        host::AdoptSideContextBody{side, 1, 0, "adopt-3"},
        host::AdoptSideContextBody{side, 1, 1, "adopt 3"}}) {
    auto refused = contexts_.AdoptSide(sync::Background(), main, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(Outcome(refused.error()), "invalid");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ContextsTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::sessioncontext
