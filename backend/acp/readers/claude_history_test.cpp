// The Claude history reader against the fake Claude agent SDK (a Node module of the test peers)
// inside a pinned bundle, run by this machine's Node through a wrapper the bundle was verified
// with.
#include "acp/readers/claude_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "acp/connection/direct_paths.h"
#include "acp/readers/claude_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "testutil/testutil.h"

namespace darovidiz::acp {
namespace {

namespace stdfs = std::filesystem;

#ifdef DAROVIDIZ_TEST_NODE
// The build passes the path of the Node executable in this definition. Without it the path is
// empty, and SetUp skips the tests of the fixture instead of failing them.
constexpr const char* kNode = DAROVIDIZ_TEST_NODE;
#else
constexpr const char* kNode = "";
#endif

std::string Message(const errors::Error& e) { return e.Message(); }

// One pinned bundle, one workspace and one Node wrapper in a fresh temporary folder per test. A
// test makes the client first, then writes a scenario, runs an operation and looks at the recorded
// SDK calls. The client holds no scenario: the fake reads its file when the script runs, so a test
// can change the answers between two operations of one client.
class ClaudeHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, so nothing below may be
    // relied on by a test without Node.
    if (std::string(kNode).empty()) GTEST_SKIP() << "no Node executable";
    root_ = tmp_.Join("bundle");
    work_ = tmp_.Join("work");
    stdfs::create_directories(work_);
    node_ = tmp_.Join("node/bin/node");
    stdfs::create_directories(tmp_.Join("node/bin"));
    // The pinned bundle asks for Node 22: the wrapper answers the version probe as that and runs
    // everything else on this machine's Node.
    std::ofstream(node_)
        << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.11.0; exit 0; fi\nexec '" << kNode
        << "' \"$@\"\n";
    // The stream above is a temporary, so the wrapper is written and closed by the end of that
    // statement. It needs the execute bit because it is started as a program.
    stdfs::permissions(node_, stdfs::perms::owner_all);
    calls_ = tmp_.Join("calls.jsonl");
    manifest_ = testing::WriteClaudeBundle(root_, "// the adapter\n");
  }

  // The manifest's digest is taken anew at the call, so a test that rewrites the bundle through
  // WriteClaudeBundle can load it again and get it verified. HOME in the environment here is the
  // one that DigestsNameTheSourceAndTheCatalogue expects in the digests.
  errors::Result<LoadedBundle> Load(const std::string& work = "") {
    return LoadPinnedBundle(sync::Background(), manifest_, HashFile(manifest_).value(), root_,
                            node_, work.empty() ? work_ : work, "claude",
                            {"HOME=/home/tester", "PATH=/usr/bin:/bin"});
  }
  // The ASSERT macros need a function returning void, so a failure is noted with EXPECT and told
  // by a null pointer. Callers assert on the pointer before they use it.
  std::unique_ptr<ClaudeReadClient> Client() {
    auto bundle = Load();
    EXPECT_TRUE(bundle) << Message(bundle.error());
    if (!bundle) return nullptr;
    auto client = NewClaudeReadClientFromBundle(*bundle);
    EXPECT_TRUE(client) << Message(client.error());
    if (!client) return nullptr;
    return std::move(*client);
  }
  // The fake's scenario: members as JSON text, the call record added.
  void Scenario(const std::string& members) {
    // The members come without the outer braces, and the comma is left out when there are none: an
    // empty text gives an object holding just "calls". Writing replaces the whole earlier
    // scenario.
    std::ofstream(testing::ClaudeScenarioPath(root_))
        << "{\"calls\":\"" << calls_ << "\"" << (members.empty() ? "" : ",") << members << "}";
    // Drops the record of the scenario before, so that Calls() counts from here. Removing a file
    // that does not exist is no error.
    stdfs::remove(calls_);
  }
  // The SDK calls since the last scenario, one JSON text a line.
  std::vector<std::string> Calls() {
    // A record file that does not exist reads as no calls, which is how the tests see that the SDK
    // was not reached.
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // One session as the fake SDK lists it, in the test's workspace and with a fixed modification
  // time, so two calls with the same arguments give the same text. The extra members are pasted
  // before the closing brace and must start with their own comma, as in ,"fileSize":5242881.
  std::string Session(const std::string& id, const std::string& extra = "") {
    return R"({"sessionId":")" + id + R"(","cwd":")" + work_ + R"(","summary":"about )" + id +
           R"(","lastModified":1700000000000)" + extra + "}";
  }
  // The sessions s1 to sn in that order, as one scenario member without outer braces; further
  // members are joined to it with a comma.
  std::string Sessions(int n) {
    std::string out = "\"sessions\":[";
    for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + Session("s" + std::to_string(i));
    return out + "]";
  }

  testutil::TempDir tmp_;
  std::string root_, work_, node_, calls_, manifest_;
};

// Walks five sessions in pages of two: s1 and s2, then s3 and s4, then s5. Each cursor names the
// next offset and the last session shown, and the next page fetches that session again to prove
// that the catalogue has not moved under it.
TEST_F(ClaudeHistoryTest, PagesWalkTheCatalogueBehindAnchoredCursors) {
  auto client = Client();
  ASSERT_TRUE(client);
  Scenario(Sessions(5));
  auto first = client->ListSessionsContext(sync::Background(), 2, "");
  ASSERT_TRUE(first) << Message(first.error());
  // Three entries came back, and the third is not shown: it just tells that another page exists,
  // hence the cursor checked below.
  ASSERT_EQ(first->sessions.size(), 2u);
  EXPECT_EQ(first->sessions[1].session_id, "s2");
  EXPECT_EQ(first->sessions[1].title, "about s2");
  EXPECT_EQ(first->sessions[1].workspace, work_);
  EXPECT_EQ(first->sessions[1].updated_at_ms, 1700000000000);
  // The script asks the SDK for one more entry than it was asked for.
  EXPECT_EQ(
      Calls(),
      std::vector<std::string>{
          R"({"name":"listSessions","args":[{"limit":3,"offset":0,"includeWorktrees":false}]})"});
  // The cursor: the source, the next offset and the digest of the last summary, written out
  // here by hand in sorted member order.
  const std::string anchor = platform::crypto::SHA256Hex(
      R"({"CreatedAtMS":null,"GitBranch":"","SessionID":"s2","Title":"about s2","UpdatedAtMS":1700000000000,"Workspace":")" +
      work_ + "\"}");
  EXPECT_EQ(platform::crypto::Base64URLDecode(first->next_cursor).value(),
            "claude-import-v1:" + client->ClaudeImportSourceDigest() + ":2:" + anchor);
  // The same sessions again: this is for an empty call record, so that the comparison below sees
  // the second page's call and not the first one's.
  Scenario(Sessions(5));
  auto second = client->ListSessionsContext(sync::Background(), 2, first->next_cursor);
  ASSERT_TRUE(second) << Message(second.error());
  ASSERT_EQ(second->sessions.size(), 2u);
  EXPECT_EQ(second->sessions[0].session_id, "s3");
  EXPECT_EQ(second->sessions[1].session_id, "s4");
  // The page asks the script for 3 from offset 1: the anchor first, then dropped.
  EXPECT_EQ(
      Calls(),
      std::vector<std::string>{
          R"({"name":"listSessions","args":[{"limit":4,"offset":1,"includeWorktrees":false}]})"});
  // The cursor stands at offset 4, so by the rule shown above the script is asked from offset 3.
  // It gets s4, which is the anchor, and s5; with no spare entry after s5 the cursor stays empty.
  auto last = client->ListSessionsContext(sync::Background(), 2, second->next_cursor);
  ASSERT_TRUE(last) << Message(last.error());
  ASSERT_EQ(last->sessions.size(), 1u);
  EXPECT_EQ(last->sessions[0].session_id, "s5");
  EXPECT_EQ(last->next_cursor, "");
  // Exactly a page: both, and no cursor.
  Scenario(Sessions(2));
  // The edge between one page and two: three entries are asked for and two come, so a full page
  // alone must not produce a cursor.
  auto exact = client->ListSessionsContext(sync::Background(), 2, "");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->sessions.size(), 2u);
  EXPECT_EQ(exact->next_cursor, "");
}

// Each refusal is told by its exact message and by whether the SDK was reached: a limit or cursor
// wrong in itself must fail before a process is started, a catalogue that no longer fits can be
// found out by asking.
TEST_F(ClaudeHistoryTest, CursorsAndLimitsThatCannotBeFollowedAreRefused) {
  auto client = Client();
  ASSERT_TRUE(client);
  Scenario(Sessions(5));
  auto first = client->ListSessionsContext(sync::Background(), 2, "");
  ASSERT_TRUE(first);
  const std::string source = client->ClaudeImportSourceDigest();
  // Builds a cursor with the right prefix and source, so that what follows the source is the one
  // thing a case gets wrong.
  auto cursor = [&](const std::string& rest) {
    return platform::crypto::Base64URLEncode("claude-import-v1:" + source + ":" + rest);
  };
  // Cuts the decoded cursor down to the anchor: 17 characters of "claude-import-v1:", 64 hex
  // digits of the source digest and the 3 of ":2:".
  const std::string anchor =
      platform::crypto::Base64URLDecode(first->next_cursor).value().substr(17 + 64 + 3);
  // The field spawns says whether the call record must hold something after the refusal.
  struct Case {
    std::string name, scenario, cursor;
    int limit;
    std::string want;
    bool spawns;
  };
  const std::string s5 = Sessions(5);
  // With s2 gone the entry at offset 1 is s3, whose digest is not the anchor's. Without that check
  // the page would go on from s4 and s3 would be lost silently.
  const std::string without_s2 =
      "\"sessions\":[" + Session("s1") + "," + Session("s3") + "," + Session("s4") + "]";
  // The session keeps its place and its id, but the title is part of the digest, so the anchor no
  // longer matches.
  const std::string retitled = "\"sessions\":[" + Session("s1") + "," +
                               Session("s2", R"(,"customTitle":"renamed")") + "," + Session("s3") +
                               "]";
  // The repeated s1 is the third entry of a page of two: the spare entry is checked like those
  // shown. At offset 40 of five sessions there is no entry left to match the anchor. The offset
  // 007 has the value of a good one, but is refused for its form.
  const std::vector<Case> cases = {
      {"anchor deleted", without_s2, first->next_cursor, 2,
       "acp: Claude catalog changed during pagination", true},
      {"anchor retitled", retitled, first->next_cursor, 2,
       "acp: Claude catalog changed during pagination", true},
      {"past the end", s5, cursor("40:" + anchor), 2,
       "acp: Claude catalog changed during pagination", true},
      {"offset 0", s5, cursor("0:" + anchor), 2, "acp: Claude import cursor out of bounds", false},
      {"offset 007", s5, cursor("007"), 2, "acp: Claude import cursor out of bounds", false},
      {"offset too large", s5, cursor("2147483548"), 2, "acp: Claude import cursor out of bounds",
       false},
      {"too long", s5, std::string(301, 'a'), 2, "acp: Claude import cursor out of bounds", false},
      {"other source", s5,
       platform::crypto::Base64URLEncode("claude-import-v1:" + std::string(64, 'e') + ":2"), 2,
       "acp: Claude import cursor scope mismatch", false},
      {"not base64url", s5, "a=b", 2, "acp: Claude import cursor scope mismatch", false},
      {"bad anchor", s5, cursor("2:" + std::string(64, 'G')), 2,
       "acp: Claude catalog boundary is invalid", false},
      {"limit 0", s5, "", 0, "acp: Claude import limit out of bounds", false},
      {"limit 101", s5, "", 101, "acp: Claude import limit out of bounds", false},
      {"duplicate beyond the page",
       "\"sessions\":[" + Session("s1") + "," + Session("s2") + "," + Session("s1") + "]", "", 2,
       "acp: duplicate Claude session identity", true},
      {"relative workspace", R"("sessions":[{"sessionId":"s1","cwd":"rel"}])", "", 2,
       "acp: invalid Claude source workspace", true},
      {"bad session id", R"("sessions":[{"sessionId":"-x","cwd":"/w"}])", "", 2,
       "acp: Claude session is outside the selected workspace", true},
      {"no workspace", R"("sessions":[{"sessionId":"s1"}])", "", 2,
       "acp: invalid Claude source workspace", true},
      {"long branch",
       R"("sessions":[{"sessionId":"s1","cwd":"/w","gitBranch":")" + std::string(257, 'b') + "\"}]",
       "", 2, "acp: Claude session metadata exceeds limit", true},
  };
  // The scenario is rewritten on each turn even where it is the same text, because that also
  // clears the call record which spawns is compared with.
  for (const Case& c : cases) {
    Scenario(c.scenario);
    auto got = client->ListSessionsContext(sync::Background(), c.limit, c.cursor);
    // An assertion rather than an expectation, since the lines after it read the error, which a
    // successful result does not have.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Message(got.error()), c.want) << c.name;
    EXPECT_EQ(!Calls().empty(), c.spawns) << c.name;
  }
  // A cursor of the offset alone is followed without an anchor.
  Scenario(s5);
  // Offset 4 of five sessions leaves s5. With no digest in the cursor there is nothing to compare,
  // so no change of the catalogue can be noticed here.
  auto plain = client->ListSessionsContext(sync::Background(), 2, cursor("4"));
  ASSERT_TRUE(plain) << Message(plain.error());
  ASSERT_EQ(plain->sessions.size(), 1u);
  EXPECT_EQ(plain->sessions[0].session_id, "s5");
}

TEST_F(ClaudeHistoryTest, AReadKeepsThePublicMessagesOfTheWorkspacesSession) {
  auto client = Client();
  ASSERT_TRUE(client);
  // Six records of which three are public: m1, m2 and m6. The message under a parent tool use, the
  // meta message and the system message are left out without an error.
  const std::string messages = R"("messages":{"s1":[
    {"type":"user","uuid":"m1","session_id":"s1","timestamp":"2023-11-14T22:13:20.5Z","message":{"content":"hello <there>"}},
    {"type":"assistant","uuid":"m2","session_id":"s1","timestamp":1700000001000,"message":{"model":"claude-x","content":[{"type":"text","text":"one"},{"type":"tool_use"},{"type":"text","text":"two"}],"usage":{"output_tokens":12}}},
    {"type":"assistant","uuid":"m3","session_id":"s1","parent_tool_use_id":"t","message":{"content":"a child"}},
    {"type":"user","uuid":"m4","session_id":"s1","is_meta":true,"message":{"content":"meta"}},
    {"type":"system","uuid":"m5","session_id":"s1","message":{"content":"system"}},
    {"type":"assistant","uuid":"m6","session_id":"s1","message":{"model":7,"content":"plain","usage":{}}}]})";
  Scenario("\"sessions\":[" + Session("s1") + "]," + messages);
  auto read = client->ReadSessionContext(sync::Background(), "s1");
  ASSERT_TRUE(read) << Message(read.error());
  EXPECT_EQ(read->session.session_id, "s1");
  EXPECT_FALSE(read->truncated);
  ASSERT_EQ(read->messages.size(), 3u);
  EXPECT_EQ(read->messages[0].text, "hello <there>");
  // The text time 22:13:20.5 on that day is 1700000000 seconds and a half after the epoch; the
  // fraction must survive as 500 milliseconds. The next message gives its time as a number, so
  // both forms are covered.
  EXPECT_EQ(read->messages[0].created_at_ms, 1700000000500);
  // The text parts are joined with a newline, and the tool use between them leaves neither text
  // nor an empty line.
  EXPECT_EQ(read->messages[1].text, "one\ntwo");
  EXPECT_EQ(read->messages[1].model, "claude-x");
  ASSERT_TRUE(read->messages[1].usage);
  // The fields stand in the order input, output, cache read, cache creation. A counter that the
  // record lacks stays unset and is not turned into 0.
  EXPECT_EQ(*read->messages[1].usage,
            (ClaudeImportUsage{std::nullopt, 12, std::nullopt, std::nullopt}));
  EXPECT_EQ(read->messages[2].model, "");  // a model that is not a text counts as none
  EXPECT_FALSE(read->messages[2].usage);   // an empty usage is no usage
  const std::vector<std::string> calls = Calls();
  // The messages are fetched between two other calls: the session is looked up before and again
  // after, which lets the reader notice a change during the read. The limit of 257 below is one
  // more than kClaudeMaxMessages, so that a longer history shows itself.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], R"({"name":"getSessionMessages","args":["s1",{"dir":")" + work_ +
                          R"(","limit":257,"offset":0,"includeSystemMessages":false}]})");
  // A record of more than 5 MiB is marked truncated even when everything fits.
  Scenario("\"sessions\":[" + Session("s1", R"(,"fileSize":5242881)") + "]," + messages);
  // The messages are those of the read above, which was not truncated; the file size, one byte
  // over 5242880, is the single difference.
  auto large = client->ReadSessionContext(sync::Background(), "s1");
  ASSERT_TRUE(large) << Message(large.error());
  EXPECT_TRUE(large->truncated);
}

// A read fails as a whole on one bad counter, time or identity, rather than dropping the message
// and giving the rest.
TEST_F(ClaudeHistoryTest, ReadsThatBreakABoundOrChangeFail) {
  auto client = Client();
  ASSERT_TRUE(client);
  // Wraps one message m1 of session s1. The body carries the type and the message object with
  // their own braces closed; the text added here closes the record, the list and the member.
  auto one = [](const std::string& body) {
    return R"("messages":{"s1":[{"uuid":"m1","session_id":"s1",)" + body + "}]}";
  };
  const std::string s1 = "\"sessions\":[" + Session("s1") + "]";
  struct Case {
    std::string name, scenario, want;
  };
  // The member "after" sets what the fake gives for s1 once its messages were read: a time one
  // millisecond later, nothing at all, or another session. The case with a message of session s2
  // is written out in full because the helper puts s1 into every record.
  const std::vector<Case> cases = {
      {"last modified changed",
       s1 + R"(,"after":{"s1":)" +
           Session("s1", "").replace(Session("s1", "").find("1700000000000"), 13, "1700000000001") +
           "}",
       "acp: Claude session changed during import"},
      {"gone meanwhile", s1 + R"(,"after":{"s1":null})", "acp: malformed Claude session metadata"},
      {"another session meanwhile", s1 + R"(,"after":{"s1":)" + Session("s2") + "}",
       "acp: Claude returned a different session"},
      {"another workspace", R"("sessions":[{"sessionId":"s1","cwd":"/elsewhere"}])",
       "acp: Claude session is outside the selected workspace"},
      {"fractional counter",
       s1 + "," +
           one(R"("type":"assistant","message":{"content":"x","usage":{"input_tokens":1.5}})"),
       "acp: malformed Claude token counter"},
      {"negative counter",
       s1 + "," +
           one(R"("type":"assistant","message":{"content":"x","usage":{"input_tokens":-1}})"),
       "acp: malformed Claude token counter"},
      {"a second before the epoch",
       s1 + "," +
           one(R"("type":"user","timestamp":"1969-12-31T23:59:59Z","message":{"content":"x"})"),
       "acp: malformed Claude history timestamp"},
      {"past the last millisecond",
       s1 + "," + one(R"("type":"user","timestamp":253402300800000,"message":{"content":"x"})"),
       "acp: malformed Claude history timestamp"},
      {"another session's message",
       s1 +
           R"(,"messages":{"s1":[{"uuid":"m1","session_id":"s2","type":"user","message":{"content":"x"}}]})",
       "acp: malformed Claude public message"},
      {"no such session", R"("sessions":[])", "acp: Claude history read failed"},
  };
  for (const Case& c : cases) {
    Scenario(c.scenario);
    auto got = client->ReadSessionContext(sync::Background(), "s1");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Message(got.error()), c.want) << c.name;
  }
  // Times at the edges that hold: the number 0 and the epoch's text both give 0.
  for (const char* t : {"0", "\"1970-01-01T00:00:00Z\""}) {
    Scenario(
        s1 + "," +
        one(std::string(R"("type":"user","timestamp":)") + t + R"(,"message":{"content":"x"})"));
    auto got = client->ReadSessionContext(sync::Background(), "s1");
    ASSERT_TRUE(got) << t << " " << Message(got.error());
    EXPECT_EQ(got->messages.at(0).created_at_ms, 0) << t;
  }
  // A user message never carries a model or a usage, whatever its record holds.
  Scenario(
      s1 + "," +
      one(R"("type":"user","message":{"model":"m","content":"x","usage":{"input_tokens":1}})"));
  // The same members on an assistant message would be kept, so it is the role that decides here.
  auto user = client->ReadSessionContext(sync::Background(), "s1");
  ASSERT_TRUE(user) << Message(user.error());
  EXPECT_EQ(user->messages.at(0).model, "");
  EXPECT_FALSE(user->messages.at(0).usage);
  // Both records without a modification time agree.
  Scenario(R"("sessions":[{"sessionId":"s1","cwd":")" + work_ + "\"}]");
  EXPECT_TRUE(client->ReadSessionContext(sync::Background(), "s1"));
  // An identity of bad form has a message of its own, unlike a well-formed one that the catalogue
  // does not know, which ends as a failed read.
  auto bad_id = client->ReadSessionContext(sync::Background(), "../s1");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(Message(bad_id.error()), "acp: invalid Claude session identity");
}

// The bounds are tried at the edge: the last size that holds and the first that does not, for the
// error output and for the request, and one byte over for the answer.
TEST_F(ClaudeHistoryTest, OutputBoundsAndTheRequestBound) {
  auto client = Client();
  ASSERT_TRUE(client);
  struct Case {
    std::string name, flood;
    bool ok;
  };
  // The sizes are kClaudeMaxOutput plus one, kClaudeMaxStderr plus one and kClaudeMaxStderr
  // itself. They are written as numbers, so changing a constant makes a case here fail until it is
  // changed too.
  const std::vector<Case> cases = {
      {"stdout one byte over", R"("flood":{"stdout":7340033})", false},
      {"stderr one byte over", R"("flood":{"stderr":65537})", false},
      {"stderr at its bound", R"("flood":{"stderr":65536})", true},
  };
  for (const Case& c : cases) {
    Scenario(Sessions(1) + "," + c.flood);
    auto got = client->ListSessionsContext(sync::Background(), 1, "");
    // Error output up to its bound does not spoil a good answer; above it the operation fails,
    // with the same message as for too much standard output.
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(Message(got.error()), "acp: Claude history output exceeded limit") << c.name;
    }
  }
  Scenario(R"("fail":true)");
  auto failed = client->ListSessionsContext(sync::Background(), 1, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(Message(failed.error()), "acp: Claude history read failed");
  // A request of exactly 8192 bytes reaches the script; one byte more starts nothing.
  auto request = [&](size_t size) {
    canonical::Object r{{"operation", canonical::Value("list")},
                        {"limit", canonical::Value(1)},
                        {"offset", canonical::Value(0)},
                        {"pad", canonical::Value("")}};
    // Exchange adds "sdk" and "cwd" before the size is judged, so a copy with both added and an
    // empty pad is measured first. If that takes 300 bytes, a wanted size of 8192 needs 7892
    // letters of padding, one byte each in the encoded text. The size must not be below the
    // measured base, or the unsigned subtraction wraps around.
    canonical::Object probe = r;
    probe.Set("sdk", canonical::Value(client->sdk()));
    probe.Set("cwd", canonical::Value(client->cwd()));
    const size_t base = canonical::Encode(canonical::Value(probe)).value().size();
    r.Set("pad", canonical::Value(std::string(size - base, 'p')));
    // Handed back without "sdk" and "cwd", which Exchange puts in itself.
    return r;
  };
  Scenario(Sessions(1));
  auto at = client->Exchange(sync::Background(), request(8192));
  EXPECT_TRUE(at) << Message(at.error());
  EXPECT_EQ(Calls().size(), 1u);
  Scenario(Sessions(1));
  auto over = client->Exchange(sync::Background(), request(8193));
  ASSERT_FALSE(over);
  EXPECT_EQ(Message(over.error()), "acp: Claude import request exceeds limit");
  // The refusal comes before the start: no call was recorded since the scenario was written.
  EXPECT_TRUE(Calls().empty());
}

// Whether the process is gone or only waits to be reaped.
bool Ended(int64_t pid) {
  // When the process is gone its folder under /proc is gone too, the stream does not open and the
  // read below fails, which counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or parentheses, so the search is for the last one. In "123 (node) Z 1" it is at index 9
  // and the state at 11. Z is a process that has ended and waits for its parent.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The fake SDK starts a child of its own and then hangs. Killing just the Node process would leave
// that child running, so the test follows both process ids to their end.
TEST_F(ClaudeHistoryTest, TheEndOfTheCallersContextKillsTheWholeGroup) {
  auto client = Client();
  ASSERT_TRUE(client);
  Scenario(R"("hang":true)");
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  // Cancelled once the SDK has started its own child and said so.
  std::string record;
  // The operation below blocks this test's thread, so the cancelling has to come from another one.
  // That thread alone writes the record, and the test reads it after the join, so no lock is
  // needed.
  std::thread canceller([&] {
    for (;;) {
      // The file is read while the fake may still be writing it. A line counts when it names the
      // child and ends with its closing brace, since half a record could not be decoded later.
      for (const std::string& line : Calls())
        if (line.find("\"child\"") != std::string::npos && line.ends_with("}")) record = line;
      if (!record.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto got = client->ListSessionsContext(ctx, 1, "");
  // Joined before the first assertion: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(got);
  // Asked by kind and not by text: the caller's cancellation must stay recognisable in the error
  // that comes out.
  EXPECT_TRUE(errors::Is(got.error(), sync::kErrCanceled)) << Message(got.error());
  const canonical::Value pids = canonical::Decode(record).value();
  for (const char* name : {"node", "child"}) {
    const auto [pid, fits] = pids.AsObject().Find(name)->AsInt().Int64();
    ASSERT_TRUE(fits);
    // The kill was sent before the read returned; the kernel ends the process when it next runs.
    // (Waited for at most a minute, so that a kill never sent fails rather than hangs.)
    for (int i = 0; i < 12000 && !Ended(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(Ended(pid)) << name;
  }
}

// The bundle is loaded and verified once, then files are changed behind its back. Building the
// client has to prove them again and may not rely on the earlier check.
TEST_F(ClaudeHistoryTest, OnlyTheVerifiedLaunchAndSDKMakeAClient) {
  auto bundle = Load();
  ASSERT_TRUE(bundle) << Message(bundle.error());
  ASSERT_TRUE(NewClaudeReadClientFromBundle(*bundle));
  const std::string sdk = root_ + "/" + std::string(testing::kClaudeSDKDir) + "/sdk.mjs";
  const std::string package = root_ + "/" + std::string(testing::kClaudeSDKDir) + "/package.json";
  const std::string entry = root_ + "/" + std::string(testing::kClaudeEntry);
  // A case changes either the copy of the loaded bundle or the files on disk. What it does on disk
  // must be taken back by undo, because the cases share one folder.
  struct Case {
    std::string name;
    std::function<void(LoadedBundle&)> change;
    std::function<void()> undo;
    std::string want;
  };
  // Replaces the first byte and keeps the length, so the listed size still fits and just the
  // digest can tell the difference. Writing into the existing file also keeps its permissions.
  auto rewrite = [](const std::string& path, char c) {
    std::string body = testing::ReadWhole(path);
    body[0] = c;
    std::ofstream(path, std::ios::binary) << body;
  };
  // Moves the file or folder aside and puts a symbolic link in its place. The content reached
  // through the path is the same as before, so a refusal can come from the link alone.
  auto relink = [](const std::string& path) {
    stdfs::rename(path, path + ".real");
    stdfs::create_symlink(path + ".real", path);
  };
  // Removing the path takes away the link and not what it points to; the real file then gets its
  // old name back.
  auto unlink = [](const std::string& path) {
    stdfs::remove(path);
    stdfs::rename(path + ".real", path);
  };
  const std::string node_body = testing::ReadWhole(node_);
  const std::string sdk_body = testing::ReadWhole(sdk);
  const std::string entry_body = testing::ReadWhole(entry);
  const std::vector<Case> cases = {
      {"another adapter version", [](LoadedBundle& b) { b.manifest.package_version = "0.69.0"; },
       [] {}, "acp: verified pinned Claude bundle required"},
      {"SDK changed in place", [&](LoadedBundle&) { rewrite(sdk, 'X'); },
       [&] { std::ofstream(sdk, std::ios::binary) << sdk_body; },
       "acp: Claude SDK file is not in the verified bundle"},
      {"SDK through a link", [&](LoadedBundle&) { relink(sdk); }, [&] { unlink(sdk); },
       "acp: Claude SDK file is not in the verified bundle"},
      {"entry changed in place", [&](LoadedBundle&) { rewrite(entry, 'X'); },
       [&] { std::ofstream(entry, std::ios::binary) << entry_body; },
       "acp: Claude reader launch is unavailable or indirect"},
      {"entry through a link", [&](LoadedBundle&) { relink(entry); }, [&] { unlink(entry); },
       "acp: Claude reader launch is unavailable or indirect"},
      {"Node changed in place", [&](LoadedBundle&) { rewrite(node_, '%'); },
       [&] { std::ofstream(node_, std::ios::binary) << node_body; },
       "acp: Claude reader launch is unavailable or indirect"},
      {"Node through a link", [&](LoadedBundle&) { relink(node_); }, [&] { unlink(node_); },
       "acp: Claude reader launch is unavailable or indirect"},
      {"SDK package file unlisted",
       [](LoadedBundle& b) {
         // The file stays on disk unchanged and is taken out of the list alone: a file that the
         // manifest does not name is refused even if its content is right.
         std::erase_if(b.manifest.files,
                       [](const BundleFile& f) { return f.path.ends_with("/package.json"); });
       },
       [] {}, "acp: Claude SDK file is not in the verified bundle"},
      {"workspace through a link", [&](LoadedBundle&) { relink(work_); }, [&] { unlink(work_); },
       "acp: Claude import workspace is unavailable or indirect"},
  };
  for (const Case& c : cases) {
    // A copy for each case, so that edits of the manifest do not reach the next one.
    LoadedBundle changed = *bundle;
    c.change(changed);
    auto got = NewClaudeReadClientFromBundle(changed);
    // Undone before the checks, so the files are whole again whether or not a check fails, and the
    // next case starts from the verified state.
    c.undo();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Message(got.error()), c.want) << c.name;
  }
  // Another SDK version than the reviewed one, listed and proved, is another protocol.
  manifest_ = testing::WriteClaudeBundle(root_, "// the adapter\n", "0.3.231");
  // The load succeeds because the new manifest lists the new files correctly. The refusal that
  // follows is therefore about the version and not about a digest.
  auto other = Load();
  ASSERT_TRUE(other) << Message(other.error());
  auto refused = NewClaudeReadClientFromBundle(*other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Message(refused.error()), "acp: unsupported Claude SDK history protocol");
  // A package file above 64 KiB, listed and proved, is not read.
  manifest_ = testing::WriteClaudeBundle(
      root_, "// the adapter\n", "0.3.232",
      R"({"name":"@anthropic-ai/claude-agent-sdk","version":"0.3.232","main":"sdk.mjs","pad":")" +
          std::string(65536, 'p') + "\"}");
  auto large = Load();
  ASSERT_TRUE(large) << Message(large.error());
  // The padding alone is as long as kClaudeMaxSDKPackage, so with the members around it the file
  // is over the bound, although its listed size and digest are right.
  auto unread = NewClaudeReadClientFromBundle(*large);
  ASSERT_FALSE(unread);
  EXPECT_EQ(Message(unread.error()), "acp: Claude SDK metadata unavailable");
  manifest_ = testing::WriteClaudeBundle(root_, "// the adapter\n", "0.3.231");
  other = Load();
  ASSERT_TRUE(other) << Message(other.error());
  ClaudeReaderOptions reviewed;
  // The version refused above is accepted once the options name it: the comparison is with the
  // option, for which the reviewed constant is the default.
  reviewed.sdk_version = "0.3.231";
  EXPECT_TRUE(NewClaudeReadClientFromBundle(*other, {}, reviewed));
}

// The reader runs only the verified launch of the bundle: Node named by an absolute path and
// called "node", on the bundle's own adapter entry, from an absolute folder, under a profile.
TEST_F(ClaudeHistoryTest, OnlyTheBundlesOwnNodeLaunchMakesAClient) {
  auto bundle = Load();
  ASSERT_TRUE(bundle) << Message(bundle.error());
  ASSERT_TRUE(NewClaudeReadClientFromBundle(*bundle));
  const LaunchSpec verified = bundle->adapter->Launch();
  // Asserted because the cases below index both arguments: the Node path first, then the adapter's
  // entry.
  ASSERT_EQ(verified.argv.size(), 2u);
  // A copy of the verified Node under another name, and a copy of the entry beside it.
  const std::string bun = stdfs::path(node_).parent_path().string() + "/bun";
  stdfs::copy_file(node_, bun, stdfs::copy_options::overwrite_existing);
  const std::string other_entry = verified.argv[1] + ".other.js";
  stdfs::copy_file(verified.argv[1], other_entry, stdfs::copy_options::overwrite_existing);
  // An empty want means that the client must be made.
  struct Case {
    std::string name;
    std::function<void(LaunchSpec&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the verified launch", [](LaunchSpec&) {}, ""},
      {"an extra argument", [](LaunchSpec& l) { l.argv.push_back("--inspect"); },
       "acp: verified Claude Node launch required"},
      {"Node by a relative name", [](LaunchSpec& l) { l.argv[0] = "node"; },
       "acp: verified Claude Node launch required"},
      {"a relative working folder", [](LaunchSpec& l) { l.dir = "work"; },
       "acp: verified Claude Node launch required"},
      {"no profile", [](LaunchSpec& l) { l.profile_id.clear(); },
       "acp: verified Claude Node launch required"},
      {"another runtime's name", [&](LaunchSpec& l) { l.argv[0] = bun; },
       "acp: exact Claude Node runtime required"},
      {"another entry", [&](LaunchSpec& l) { l.argv[1] = other_entry; },
       "acp: Claude launch differs from verified entry"},
  };
  // The launch cannot be edited inside the loaded adapter, which is held as const, so each case
  // builds a new one from this bare pinned adapter and a changed launch. The first case leaves the
  // launch as it was and proves that the exchange of the adapter is not itself the cause of a
  // refusal.
  auto pinned = std::make_shared<const PinnedAdapter>("claude", PinnedArtifact{},
                                                      std::vector<std::string>{}, std::nullopt);
  for (const Case& c : cases) {
    LaunchSpec launch = verified;
    c.change(launch);
    LoadedBundle changed = *bundle;
    changed.adapter = std::make_shared<const LoadedAdapter>(pinned, launch);
    auto got = NewClaudeReadClientFromBundle(changed);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : Message(got.error()));
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(Message(got.error()), c.want) << c.name;
    }
  }
}

TEST_F(ClaudeHistoryTest, DigestsNameTheSourceAndTheCatalogue) {
  auto client = Client();
  ASSERT_TRUE(client);
  // Written out by hand, members in byte order of their names.
  const std::string profile = Load()->adapter->Launch().profile_id;
  // Left without its closing brace so that both digests can start from it. "workspace" sorts after
  // "semantic", so the source digest adds its member at the end, and the catalogue digest just
  // closes the object. Two workspaces under one profile and home thus share the catalogue digest
  // and differ in the source digest.
  const std::string catalog =
      R"({"domain":"vantorel.claude.import.v1","home":{"home":"/home/tester"},"profile":")" +
      profile + R"(","semantic":")" + std::string(64, '7') + "\"";
  EXPECT_EQ(client->ClaudeImportCatalogDigest(), platform::crypto::SHA256Hex(catalog + "}"));
  EXPECT_EQ(client->ClaudeImportSourceDigest(),
            platform::crypto::SHA256Hex(catalog + R"(,"workspace":")" + work_ + "\"}"));
}

}  // namespace
}  // namespace darovidiz::acp
