/*
 * Exercises the linking of a Main session to a Side session, on the dialects that CoreDialects()
 * gives, and compares the context lock key with a Python computation. A test makes its sessions
 * through the fixture, sends create or adopt commands to the service, and then reads the rows
 * directly to see what was stored. The idempotency key decides whether a call is a replay or a new
 * attempt, so tests that want a new attempt pass a key of their own. Refusals are compared as
 * whole texts: code, status and detail.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/contract.h"
#include "core/working_context.h"
#include "platform/oracle/oracle.h"
#include "service/session_context.h"
#include "service/session_testing.h"

namespace darovidiz::service {
namespace {

// Create and Adopt read the expected versions at the moment of the call, so a test that wants a
// stale version has to build the command itself.
class SideContextTest : public SessionTestBase {
 protected:
  auto Create(const std::string& main, std::string key = "side-1") {
    core::CreateSideContextSessionCommand c{main, VersionOf(main)};
    return service().CreateSideContextSession(core::CallContext{}, Meta(key, main), c);
  }

  auto Adopt(const std::string& main, const std::string& side, std::string key = "adopt-1") {
    core::AdoptSideContextSessionCommand c{main, side, VersionOf(main), VersionOf(side)};
    return service().AdoptSideContextSession(core::CallContext{}, Meta(key, main), c);
  }

  int64_t Links() {
    // The count is cast to text because QueryText hands back a string on both dialects.
    return std::stoll(QueryText("SELECT CAST(COUNT(*) AS TEXT) FROM session_context_links"));
  }
};

TEST_P(SideContextTest, CreateLinksANewSessionAndReplays) {
  const std::string main = NewSession("c-main");
  // Kept so that the last check on the Main can show that gaining a Side leaves its version where
  // it was.
  const std::string before = SessionRowText(main).at("version");
  auto made = Create(main);
  ASSERT_TRUE(made) << FaultText(made);
  EXPECT_EQ(made->http_status, 201);
  EXPECT_EQ(made->value.parent_session_id, main);
  EXPECT_EQ(made->value.relation_version, 1);
  const std::string side = made->value.session.session.session.session_id;
  EXPECT_NE(side, main);
  const auto link = RowText("SELECT * FROM session_context_links");
  EXPECT_EQ(link.at("side_session_id"), side);
  EXPECT_EQ(link.at("parent_session_id"), main);
  EXPECT_EQ(link.at("owner_actor_id"), "user-1");
  EXPECT_EQ(link.at("status"), "active");
  EXPECT_EQ(link.at("version"), "1");
  // The relation is held in the link row alone: the new session's own parent column stays NULL
  // although the result names main as the parent.
  EXPECT_EQ(SessionRowText(side).at("parent_session_id"), "NULL");
  EXPECT_EQ(Revision(side, 1).at("revision"), "1");
  EXPECT_EQ(SessionRowText(main).at("version"), before);

  // The stored envelope holds the session receipt's own text.
  auto receipt = EncodeSessionReceipt(made->value.session);
  ASSERT_TRUE(receipt);
  // Python's json.loads keeps the order of keys, so list(e) also pins the envelope's key order,
  // while the == on the session ignores order.
  const auto same = platform::oracle::RunPython(
      "import json, sys\n"
      "e = json.loads(sys.argv[1])\n"
      "print(list(e), e['session'] == json.loads(sys.argv[2]), e['relation_version'])\n",
      {made->canonical_json, *receipt});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "['session', 'parent_session_id', 'relation_version'] True 1\n");

  auto again = Create(main);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->http_status, 201);
  EXPECT_EQ(again->value.session.session.session.session_id, side);
  EXPECT_EQ(again->canonical_json, made->canonical_json);

  // A second key makes a second Side of the same Main.
  ASSERT_EQ(FaultText(Create(main, "side-2")), "ok");
  // Three calls have succeeded by now but there are two links, because the replay added none.
  EXPECT_EQ(Links(), 2);

  // A replay re-checks that the Side is still open.
  ASSERT_NO_FATAL_FAILURE(
      MustExec("UPDATE sessions SET status = 'closed' WHERE id = '" + side + "'"));
  EXPECT_EQ(FaultText(Create(main)),
            "authorization_denied 403: session context requires an open canonical session");
}

TEST_P(SideContextTest, TheLinkRulesHold) {
  // main and a become the linked pair; b stays free, so each refusal below comes from the role of
  // the other session.
  const std::string main = NewSession("c-main");
  const std::string a = NewSession("c-a");
  const std::string b = NewSession("c-b");
  ASSERT_EQ(FaultText(Adopt(main, a)), "ok");
  constexpr std::string_view kImmutable =
      "authorization_denied 403: context relation is immutable and Side cannot be a Main";
  EXPECT_EQ(FaultText(Adopt(b, a, "again-side")), kImmutable);       // a is a Side already
  EXPECT_EQ(FaultText(Adopt(b, main, "main-as-side")), kImmutable);  // main is a Main
  EXPECT_EQ(FaultText(Adopt(a, b, "side-as-main")), kImmutable);     // a is a Side
  EXPECT_EQ(FaultText(Create(a, "create-from-side")), kImmutable);
  EXPECT_EQ(FaultText(Adopt(b, b, "self")),
            "domain_validation_failed 422: Main and Side sessions must differ");
  EXPECT_EQ(Links(), 1);

  // The expected version of the Side is one too high. main is already a Main, so this pair also
  // breaks the link rule, and getting the conflict instead shows that versions are checked first.
  core::AdoptSideContextSessionCommand stale{b, main, VersionOf(b), VersionOf(main) + 1};
  auto r = service().AdoptSideContextSession(core::CallContext{}, Meta("stale", b), stale);
  EXPECT_EQ(FaultText(r), "session_version_conflict 409: The session version has changed.");
  // error() is read only on a failed result, and the assertion stops the test before a null f is
  // used.
  const core::Fault* f = r ? nullptr : core::FindFault(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->current_versions.at("session_version"), VersionOf(main));

  // The owner-selected parent: letter case counts, and the check comes first.
  core::CreateSideContextSessionCommand other_case{main, 1};
  for (char& ch : other_case.parent_session_id) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(FaultText(service().CreateSideContextSession(core::CallContext{}, Meta("case", main),
                                                         other_case)),
            "authorization_denied 403: session context owner commands require the exact "
            "owner-selected parent session");
  // Another actor's session reads as missing.
  core::AdoptSideContextSessionCommand foreign{main, b, VersionOf(main), VersionOf(b)};
  EXPECT_EQ(FaultText(service().AdoptSideContextSession(core::CallContext{},
                                                        Meta("foreign", main, "user-2"), foreign)),
            "not_found 404: session \"" + main + "\" was not found.");
}

TEST_P(SideContextTest, AdoptReplaysWhileTheLinkStands) {
  const std::string main = NewSession("c-main");
  const std::string side = NewSession("c-side");
  auto adopted = Adopt(main, side);
  ASSERT_TRUE(adopted) << FaultText(adopted);
  EXPECT_EQ(adopted->http_status, 200);
  auto again = Adopt(main, side);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->canonical_json, adopted->canonical_json);
  // The receipt outlives the link row, so the same key still finds its stored answer, but the
  // replay is refused instead of linking the two again.
  ASSERT_NO_FATAL_FAILURE(MustExec("DELETE FROM session_context_links"));
  EXPECT_EQ(FaultText(Adopt(main, side)),
            "authorization_denied 403: context relation is unavailable");
}

TEST(ContextLockKey, MatchesPython) {
  // The key is the first eight bytes of a SHA-256, read as a big-endian signed integer. Zero bytes
  // separate the parts, so "ab" with "c" and "a" with "bc" hash differently. The doubled
  // backslashes leave the escape for Python to read.
  const auto want = platform::oracle::RunPython(
      "import hashlib\n"
      "for ws, s in [('ws-1', 'session-1'), ('abcde', 'xy'), ('', '')]:\n"
      "    d = hashlib.sha256(b'vantorel.session-context.v1\\0' + ws.encode() + b'\\0' +"
      " s.encode()).digest()\n"
      "    print(int.from_bytes(d[:8], 'big', signed=True))\n",
      {});
  ASSERT_TRUE(want);
  EXPECT_EQ(*want, std::to_string(ContextLockKey("ws-1", "session-1")) + "\n" +
                       std::to_string(ContextLockKey("abcde", "xy")) + "\n" +
                       std::to_string(ContextLockKey("", "")) + "\n");
}

// Only the TEST_P cases run per dialect; the lock key test is a plain TEST and needs no database.
INSTANTIATE_TEST_SUITE_P(Dialects, SideContextTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
