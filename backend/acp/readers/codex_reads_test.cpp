/*
 * Runs the app server client against a fake Codex server on Node, whose replies are scripted per
 * method as JSON, and compares results and error texts with fixed expectations. A test first
 * writes its script with Answers, then makes a client and calls it, and may finally read the
 * recorded requests. The fixture's bundle supplies the workspace that the scripted threads must
 * lie in. Digests are recomputed with Python or from their labelled parts, so the expected values
 * do not come from the reader under test. Without a Node executable the tests are skipped.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "acp/projection/projector.h"
#include "acp/readers/codex_app_server.h"
#include "acp/readers/codex_testing.h"
#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

using testing::FakeCodexBundle;

#ifdef DAROVIDIZ_TEST_NODE
// The path of the Node executable comes from the build; without the macro the name is empty, and
// SetUp takes that as the sign to skip.
constexpr const char* kNode = DAROVIDIZ_TEST_NODE;
#else
constexpr const char* kNode = "";
#endif

// Holds one fake bundle per test, so scripts and records do not carry over from one test to the
// next. The helpers build JSON by joining text, without escaping, so their arguments must already
// be valid inside JSON.
class CodexReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kNode).empty()) GTEST_SKIP() << "no Node executable";
  }
  // Takes an object that maps a method name to its list of replies. The old record is removed as
  // well, so Record shows just the requests made since the latest call; call this before the
  // client whose requests are checked.
  void Answers(const std::string& answers) {
    b.Scenario(R"({"record":")" + b.Join("record.jsonl") + R"(","answers":)" + answers + "}");
    std::filesystem::remove(b.Join("record.jsonl"));
  }
  std::string Record() { return testing::ReadText(b.Join("record.jsonl")); }
  std::unique_ptr<CodexAppServerClient> Client() { return std::move(*b.Client()); }
  // The extra text goes in raw before the closing brace and so must begin with a comma. An empty
  // cwd stands for the bundle's workspace, and the name becomes "T " plus the id, which the title
  // checks rely on.
  std::string Thread(const std::string& id, const std::string& extra = "",
                     const std::string& cwd = "") {
    return R"({"id":")" + id + R"(","cwd":")" + (cwd.empty() ? b.workspace() : cwd) +
           R"(","name":"T )" + id + R"(","createdAt":1700000000,"updatedAt":1700000001)" + extra +
           "}";
  }
  // Wraps a thread as one whole reply, for tests that script the same answer for the thread reads
  // around a paged history.
  std::string ReadAnswer(const std::string& id, const std::string& extra = "") {
    return R"({"result":{"thread":)" + Thread(id, extra) + "}}";
  }
  FakeCodexBundle b{kNode};
};

// The paged history of a thread read: its bounds, each refusal with its text.
TEST_F(CodexReadsTest, PagedHistoryBounds) {
  // Two turns in the order the server sends them, newest first, with a cursor to go on from.
  // Followed by a second page, it sets up both the repeated cursor c1 and the repeated turn t1.
  const std::string page1 =
      R"({"result":{"data":[{"id":"t2","items":[]},{"id":"t1","items":[]}],"nextCursor":"c1"}})";
  // The accepted case of 1,024 turns with 4 items each sits exactly on both caps, as 1,024 times 4
  // is 4,096. With 5 items a turn the item cap is passed at the 820th turn, at 4,100, long before
  // the turns run out.
  struct Case {
    const char* name;
    std::string turns_answers;
    int limit;
    bool all;
    std::string want;  // empty: success
    size_t turns = 0;
    bool truncated = false;
  } cases[] = {
      {"a repeated cursor",
       "[" + page1 + R"(,{"result":{"data":[{"id":"t0","items":[]}],"nextCursor":"c1"}}])", 32,
       true, "acp: invalid or repeated history cursor"},
      {"a missing cursor", R"([{"result":{"data":[]}}])", 32, false, "acp: missing history cursor"},
      {"a repeated turn",
       "[" + page1 + R"(,{"result":{"data":[{"id":"t1","items":[]}],"nextCursor":null}}])", 32,
       true, "acp: invalid or repeated history turn"},
      {"a 22nd page", R"([{"turns":{"total":1100,"items":0}}])", 32, true,
       "acp: native subagent observation capacity exceeded"},
      {"1,024 turns in 21 pages", R"([{"turns":{"total":1024,"items":4}}])", 32, true, "", 1024,
       true},
      {"1,025 turns", R"([{"turns":{"total":1025,"items":0}}])", 32, true,
       "acp: native subagent observation capacity exceeded"},
      {"4,097 items", R"([{"turns":{"total":1000,"items":5}}])", 32, true,
       "acp: native subagent observation capacity exceeded"},
      {"the newest 32 of 1,024 from one page", R"([{"turns":{"total":1024,"items":1}}])", 32, false,
       "", 32, true},
  };
  // A single scripted thread read has to serve both the read before the pages and the one after
  // them in the cases that succeed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(R"({"thread/read":[)" + ReadAnswer("th-1") + R"(],"thread/turns/list":)" +
            c.turns_answers + "}");
    auto read = Client()->ReadRawThreadContext(sync::Background(), "th-1", c.limit, c.all, false);
    if (!c.want.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->turns.size(), c.turns);
    // True for the full read of 1,024 turns too, since the flag compares the count with the limit
    // of 32 even when nothing was left out. In the one-page case both the remaining pages and the
    // surplus of 18 turns set it.
    EXPECT_EQ(read->truncated, c.truncated);
    // Oldest first.
    const std::string last = "turn-" + std::to_string(c.all ? c.turns - 1 : 1023);
    // The newest turn must be the last one whether or not the list was trimmed, so both successful
    // cases end in turn-1023. A trim from the wrong end or a missed reversal would show here.
    EXPECT_EQ(read->turns.back().AsObject().Find("id")->AsString(), last);
  }
}

// A legacy-history thread of 40 turns read at limit 32: its last 32, truncated; through the
// thread read its turns reduced, and a child's in public form.
TEST_F(CodexReadsTest, LegacyHistoryAndTurnForms) {
  // The turns are written oldest first, the order a legacy reply is taken in. Each user text has a
  // blank on either side and each turn has two agent messages, to show the trimming and the choice
  // of the last message.
  std::string turns;
  for (int i = 0; i < 40; ++i) {
    turns +=
        std::string(i ? "," : "") + R"({"id":"turn-)" + std::to_string(i) +
        R"(","status":{"type":"completed"},"items":[{"type":"userMessage","content":[{"type":"text","text":" hi )" +
        std::to_string(i) +
        R"( "}]},{"type":"agentMessage","text":"first"},{"type":"agentMessage","text":"last"}]})";
  }
  // The script needs two replies: the first without turns, which just reveals the legacy mode, and
  // the second with them, which answers the read that asks for turns.
  const std::string legacy = Thread("th-l", R"(,"historyMode":"legacy")");
  const std::string full = Thread("th-l", R"(,"historyMode":"legacy","turns":[)" + turns + "]");
  Answers(R"({"thread/read":[{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":)" + full +
          "}}]}");
  auto detail = ReadThreadContext(*Client(), sync::Background(), "th-l", 32, false, false);
  ASSERT_TRUE(detail) << detail.error().Message();
  ASSERT_EQ(detail->records.size(), 32u);
  EXPECT_TRUE(detail->turns_truncated);
  // The limit of 32 removes the 8 oldest of 40 turns, numbered 0 to 7, so the first record left is
  // number 8.
  EXPECT_EQ(detail->records.front().turn_id, "turn-8");
  EXPECT_EQ(detail->records.front().status, "completed");
  EXPECT_EQ(detail->records.front().user_text, std::vector<std::string>{"hi 8"});
  // Two agent messages were sent without a phase, and just the later one is kept in the record.
  EXPECT_EQ(detail->records.front().assistant_text, std::vector<std::string>{"last"});
  // With all turns asked for, the limit trims nothing and the same 40-turn thread comes back
  // whole.
  auto all = Client()->ReadRawThreadContext(sync::Background(), "th-l", 32, true, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->turns.size(), 40u);

  // The public child form: channel null skipped, phase null kept with no phase, the 25th
  // newest message and beyond dropped and the turn marked truncated.
  std::string items =
      R"({"type":"agentMessage","text":"skipped","channel":null},)"
      R"({"type":"agentMessage","text":"plain","phase":null},)"
      R"({"type":"agentMessage","text":"odd","phase":"final_answer","channel":"commentary"})";
  // These are 25 messages, m0 to m24, one more than the 24 a record keeps, so at least m0 must go
  // even before the three earlier items are counted.
  for (int i = 0; i < 25; ++i)
    items +=
        R"(,{"type":"agentMessage","phase":"commentary","text":"m)" + std::to_string(i) + "\"}";
  // The status is a word the reader does not know, and the record must show "unknown" in its place
  // instead of the server's text.
  const std::string child_turn = R"({"id":"turn-c","status":"weird","items":[)" + items + "]}";
  Answers(R"({"thread/read":[{"result":{"thread":)" + Thread("th-c", R"(,"historyMode":"legacy")") +
          R"(}},{"result":{"thread":)" +
          Thread("th-c", R"(,"historyMode":"legacy","turns":[)" + child_turn + "]") + "}}]}");
  // The argument after the limit is true here and false in the first read of this test; it selects
  // the public child form, with its own message list.
  auto child = ReadThreadContext(*Client(), sync::Background(), "th-c", 32, true, false);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_EQ(child->records.size(), 1u);
  const CodexTurnRecord& r = child->records[0];
  EXPECT_EQ(r.status, "unknown");
  ASSERT_EQ(r.public_messages.size(), 24u);
  // Separate from the truncation of turns: this thread has a single turn, but some of its messages
  // were dropped.
  EXPECT_TRUE(r.public_text_truncated);
  EXPECT_EQ(r.public_messages.front().text, "m1");  // "plain" and m0 were the 25th and 26th
  EXPECT_EQ(r.public_messages.back().text, "m24");
  EXPECT_EQ(r.public_messages.back().phase, "commentary");

  // A child's message is shown by the rule of every agent text: its credential replaced, the
  // rest kept.
  const std::string keyed =
      R"({"id":"turn-k","status":"completed","items":[{"type":"agentMessage","phase":"final_answer",)"
      R"("text":"Use DB_PASSWORD=hunter2xq9 in src/home/app.env now"}]})";
  // The same two-reply legacy script as before, so that just the message text differs from the
  // earlier child read.
  Answers(R"({"thread/read":[{"result":{"thread":)" + Thread("th-k", R"(,"historyMode":"legacy")") +
          R"(}},{"result":{"thread":)" +
          Thread("th-k", R"(,"historyMode":"legacy","turns":[)" + keyed + "]") + "}}]}");
  auto shown = ReadThreadContext(*Client(), sync::Background(), "th-k", 32, true, false);
  ASSERT_TRUE(shown) << shown.error().Message();
  ASSERT_EQ(shown->records.size(), 1u);
  ASSERT_EQ(shown->records[0].public_messages.size(), 1u);
  EXPECT_EQ(shown->records[0].public_messages[0].text,
            "Use [credential redacted] in src/home/app.env now");
  // The ordinary assistant text carries the replaced form too, so the credential is left in
  // neither of the two places a reader of the record could look.
  EXPECT_EQ(shown->records[0].assistant_text,
            std::vector<std::string>{"Use [credential redacted] in src/home/app.env now"});
}

// The thread list: a thread elsewhere fails the page (stage "workspace"), a cursor that does not
// progress ("cursor"), a page larger than asked ("parse"); titles fall back to "Untitled".
// A parent thread of 40 turns whose third turn spawned a child: the child registry, read through
// the app server, lists that child although it lies outside the newest 32 turns.
TEST_F(CodexReadsTest, AChildSpawnedEarlyInALongParentIsListed) {
  // The profile has to have the full form with two digests of 64 hex digits, so a repeated letter
  // of that length is used for both.
  const std::string hex(64, 'a');
  const std::string profile = "codex-acp:internal-dev:operational:" + hex + ":semantic:" + hex;
  std::string turns;
  // Index 2 is the third of 40 turns. A read of the newest 32 would begin at index 8 and miss it,
  // so the child is found just if the registry reads the whole history. The other turns have empty
  // item lists.
  for (int i = 0; i < 40; ++i) {
    const std::string items =
        i == 2 ? R"([{"type":"collabAgentToolCall","tool":"spawnAgent","senderThreadId":"th-p",)"
                 R"("status":"completed","receiverThreadIds":["th-child"],"model":"gpt-5.1",)"
                 R"("reasoningEffort":"low"}])"
               : "[]";
    turns += std::string(i ? "," : "") + R"({"id":"turn-)" + std::to_string(i) +
             R"(","status":{"type":"completed"},"items":)" + items + "}";
  }
  const std::string legacy = Thread("th-p", R"(,"historyMode":"legacy")");
  const std::string full = Thread("th-p", R"(,"historyMode":"legacy","turns":[)" + turns + "]");
  Answers(R"({"thread/read":[{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":)" + full +
          "}}]}");
  // Goes through the same raw thread read as the tests above, here with a legacy parent, so it
  // needs the same pair of replies.
  auto registry = ReadChildRegistry(*Client(), sync::Background(), "th-p", profile);
  ASSERT_TRUE(registry) << registry.error().Message();
  const std::vector<NativeSubagentObservation> children = registry->Snapshot();
  ASSERT_EQ(children.size(), 1u);
  // The child is known outside by an id derived from the profile, the parent and the child thread,
  // not by the raw thread id.
  EXPECT_EQ(children[0].id, CodexObservedTaskID(profile, "th-p", "th-child"));
  // The registry can also go back from the derived id to the thread. The fallback to an empty text
  // makes a missing entry fail the comparison instead of throwing.
  EXPECT_EQ(registry->ChildThread(children[0].id).value_or(""), "th-child");
}

// Checks the stage attached to each refusal, not the text, because the stage is what becomes the
// failure code. In the successful case the first thread is written by hand without a name, since
// the Thread helper would give it one.
TEST_F(CodexReadsTest, ThreadList) {
  struct Case {
    const char* name;
    std::string answer, cursor;
    std::string code;  // empty: success
  } cases[] = {
      {"another directory", R"({"result":{"data":[)" + Thread("th-1", "", "/elsewhere") + "]}}", "",
       "native_catalog_workspace"},
      {"a cursor that does not progress", R"({"result":{"data":[],"nextCursor":"k1"}})", "k1",
       "native_catalog_cursor"},
      {"a next cursor of 257 bytes",
       R"({"result":{"data":[],"nextCursor":")" + std::string(257, 'k') + "\"}}", "",
       "native_catalog_cursor"},
      {"three for a limit of two",
       R"({"result":{"data":[)" + Thread("a") + "," + Thread("b") + "," + Thread("c") + "]}}", "",
       "native_catalog_parse"},
      {"an invalid id", R"({"result":{"data":[)" + Thread("-a") + "]}}", "",
       "native_catalog_parse"},
      {"two threads and the next cursor",
       R"({"result":{"data":[{"id":"a","cwd":")" + b.workspace() + R"("},)" + Thread("b") +
           R"(],"nextCursor":"k2"}})",
       "", ""},
  };
  // The limit is fixed at 2, which makes the reply of three threads too long. The cursor cases use
  // empty pages, so that nothing but the cursor can fail them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(R"({"thread/list":[)" + c.answer + "]}");
    auto page = Client()->ListThreadsContext(sync::Background(), 2, c.cursor);
    if (!c.code.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(NativeCatalogFailureCode(page.error()), c.code);
      continue;
    }
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->threads.size(), 2u);
    // With neither name nor preview the title falls back to the fixed word, while the next thread
    // shows the name made by the helper.
    EXPECT_EQ(page->threads[0].title, "Untitled");
    EXPECT_EQ(page->threads[1].title, "T b");
    EXPECT_EQ(page->next_cursor, "k2");
  }
  // The limit is checked before a session is opened, so the script left over from the last case
  // plays no part.
  EXPECT_EQ(Client()->ListThreadsContext(sync::Background(), 0, "").error().Message(),
            "acp: thread limit out of bounds");
}

// The import listing: live threads, the archive cursor, archived ones marked so, then the end;
// an archive cursor of another workspace is refused.
TEST_F(CodexReadsTest, ImportListing) {
  // Four replies for four calls in a row: a live page with a cursor, the last live page, an
  // archive page with a cursor, and an empty archive page that ends the listing.
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("live-1") +
          R"(],"nextCursor":"n1"}},{"result":{"data":[)" + Thread("live-2", "", "/other") +
          R"(]}},{"result":{"data":[)" + Thread("old-1") +
          R"(],"nextCursor":"a1"}},{"result":{"data":[]}}]})");
  // One client is kept for all four calls, because they walk through a single script and the
  // archive cursor is tied to this client's source digest.
  auto client = Client();
  auto first = client->ListImportThreadsContext(sync::Background(), 5, "");
  ASSERT_TRUE(first) << first.error().Message();
  // While live threads remain, the server's own cursor is passed on unchanged.
  EXPECT_EQ(first->next_cursor, "n1");
  auto second = client->ListImportThreadsContext(sync::Background(), 5, first->next_cursor);
  ASSERT_TRUE(second) << second.error().Message() << " / "
                      << (second.error().Cause() ? second.error().Cause()->Message() : "");
  ASSERT_EQ(second->threads.size(), 1u);
  // The thread lies in /other and is still listed; import mode flags it instead of refusing the
  // page.
  EXPECT_FALSE(second->threads[0].in_workspace);
  // The digest of 64 hex digits, a colon, and then the server's archive cursor, which is still
  // empty on the way into the first archive page. That gives the 65 bytes checked next.
  const std::string scope = client->CodexImportSourceDigest() + ":";
  ASSERT_EQ(scope.size(), 65u);
  // The server ended the live list without a cursor, and the client puts its own in place, so the
  // caller goes on paging without knowing that the archive has begun.
  EXPECT_EQ(second->next_cursor,
            "codex-import-archive-v1:" + platform::crypto::Base64URLEncode(scope));
  auto third = client->ListImportThreadsContext(sync::Background(), 5, second->next_cursor);
  ASSERT_TRUE(third) << third.error().Message();
  ASSERT_EQ(third->threads.size(), 1u);
  // The entry itself says nothing about being archived; the flag follows from the page it was
  // listed on.
  EXPECT_TRUE(third->threads[0].archived);
  auto last = client->ListImportThreadsContext(sync::Background(), 5, third->next_cursor);
  ASSERT_TRUE(last) << last.error().Message();
  // The empty cursor is how the caller learns that both the live list and the archive are
  // finished.
  EXPECT_EQ(last->next_cursor, "");

  // A second bundle has a workspace of its own, and the workspace is part of the source digest, so
  // the digest inside the cursor cannot match.
  FakeCodexBundle other(kNode);
  auto foreign =
      (*other.Client())->ListImportThreadsContext(sync::Background(), 5, second->next_cursor);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "acp: Codex archive cursor scope mismatch");
  // The digest is right this time, but 257 bytes follow the colon, one more than a cursor may
  // have. The refusal carries the same text as a foreign scope.
  const std::string too_long =
      "codex-import-archive-v1:" + platform::crypto::Base64URLEncode(scope + std::string(257, 'x'));
  EXPECT_EQ(client->ListImportThreadsContext(sync::Background(), 5, too_long).error().Message(),
            "acp: Codex archive cursor scope mismatch");
}

// The import read of a turn: 70 messages give 64, a 10,000-byte text is cut at a character
// boundary, and the phase and channel table decides which assistant messages come in.
TEST_F(CodexReadsTest, ImportRead) {
  // One turn of 70 user messages, of which 64 are to remain. The messages are numbered so the test
  // can tell that the first ones were kept.
  std::string items;
  for (int i = 0; i < 70; ++i)
    items += std::string(i ? "," : "") +
             R"({"type":"userMessage","content":[{"type":"text","text":"u)" + std::to_string(i) +
             "\"}]}";
  // The two-byte letter starts at offset 8,191 and would end at 8,193, one past the bound of
  // 8,192, so the text has to stop in front of it.
  std::string big = std::string(8191, 'a') + "\xc3\xa9" + std::string(1807, 'b');  // 10,000 B
  // After the long text come the agent messages for each pairing of phase and channel, then two
  // whose role contradicts their type. A channel that is null is different from one that is
  // absent, so both appear.
  const std::string turn2 =
      R"({"id":"t2","items":[{"type":"userMessage","content":[{"type":"text","text":")" + big +
      R"("}]},{"type":"agentMessage","text":"fa","phase":"final_answer","channel":"final"},)"
      R"({"type":"agentMessage","text":"mix","phase":"commentary","channel":"final"},)"
      R"({"type":"agentMessage","text":"nul","channel":null},)"
      R"({"type":"agentMessage","text":"com","channel":"commentary"},)"
      R"({"type":"agentMessage","text":"bare"},)"
      R"({"type":"agentMessage","text":"role","role":"user"},)"
      R"({"type":"userMessage","role":"assistant","content":[{"type":"text","text":"no"}]}]})";
  // The source is one of the importable kinds and is given in both replies, because the thread
  // read checks it each time.
  const std::string legacy = Thread("th-i", R"(,"historyMode":"legacy","source":"cli")");
  const std::string full =
      Thread("th-i", R"(,"historyMode":"legacy","source":"cli","turns":[{"id":"t1","items":[)" +
                         items + "]}," + turn2 + "]");
  Answers(R"({"thread/read":[{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":)" + full +
          "}}]}");
  auto read = Client()->ReadImportThreadContext(sync::Background(), "th-i", 32);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(read->truncated);
  // 64 from the first turn and four from the second: the shortened user text, "fa", "com" and
  // "bare". The mixed pairing, the null channel and the two contradicting roles are left out.
  ASSERT_EQ(read->messages.size(), 64u + 4u);
  EXPECT_EQ(read->messages[63].text, "u63");
  const CodexImportMessage& cut = read->messages[64];
  EXPECT_EQ(cut.role, "user");
  EXPECT_EQ(cut.text, std::string(8191, 'a'));  // the é at byte 8,192 would pass the bound
  EXPECT_EQ(read->messages[65].text, "fa");
  // The server's final_answer is shortened to "final" in the imported message.
  EXPECT_EQ(read->messages[65].phase, "final");
  EXPECT_EQ(read->messages[66].text, "com");
  // This message had just a channel and no phase, so the phase is taken from the channel.
  EXPECT_EQ(read->messages[66].phase, "commentary");
  EXPECT_EQ(read->messages[67].text, "bare");
  EXPECT_EQ(read->messages[67].phase, "");
  // Stable ids of thread, turn, item and block.
  std::string label = "codex-import-message-v1";
  // The parts are thread, turn, item index and block index, each with a NUL in front. The NUL is
  // built as a string of length one, since adding a "\0" literal would append nothing.
  for (std::string part : {"th-i", "t1", "0", "0"}) label += std::string(1, '\0') + part;
  EXPECT_EQ(read->messages[0].id, platform::crypto::SHA256Hex(label));
}

// The account identity: the key of e-mail, type and workspace routing (Python's hashlib and json
// as the oracle), an empty identity without an e-mail, "auth_required" with no account.
TEST_F(CodexReadsTest, AccountIdentity) {
  // An empty key_bytes stands for an account that gets no key. The cases keep apart a null
  // account, which succeeds with an error word, and a missing or malformed one, which fails.
  struct Case {
    const char* name;
    std::string result;
    std::string key_bytes;  // Python bytes of the keyed text; empty: no key
    std::string error = "", fails = "";
  } cases[] = {
      {"an account with its routing",
       R"({"account":{"email":"Dev@Example.COM","type":"chatgpt"},"workspaceRouting":{"workspace":"w1","mode":"team","seats":3,"on":true}})",
       R"(b"dev@example.com\0chatgpt\0" + json.dumps({"workspace":"w1","mode":"team","seats":3,"on":True},sort_keys=True,separators=(",",":")).encode())"},
      {"no type and no routing", R"({"account":{"email":"a@b.c"}})", R"(b"a@b.c\0<nil>\0null")"},
      {"a null type and routing",
       R"({"account":{"email":"a@b.c","type":null},"workspaceRouting":null})",
       R"(b"a@b.c\0<nil>\0null")"},
      {"no e-mail", R"({"account":{"type":"apiKey"}})", ""},
      {"an empty e-mail", R"({"account":{"email":""}})", ""},
      {"no account signed in", R"({"account":null})", "", "auth_required"},
      {"no account member", R"({})", "", "", "acp: Codex account unavailable"},
      {"an account that is a text", R"({"account":"x"})", "", "", "acp: Codex account unavailable"},
  };
  // The script is written anew for each case, which also clears the record, so what is checked
  // after the loop comes from the last case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(R"({"account/read":[{"result":)" + c.result + "}]}");
    auto got = Client()->ReadAccountIdentityContext(sync::Background());
    if (!c.fails.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.fails);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Python hashes the same bytes on its own. If it cannot be run, the "?" stands in for the
    // digest and can match no key, so the case fails visibly instead of passing.
    const std::string want = c.key_bytes.empty()
                                 ? ""
                                 : platform::oracle::RunPython(
                                       "import hashlib,json,sys\nsys.stdout.write(hashlib.sha256(" +
                                       c.key_bytes + ").hexdigest())")
                                       .value_or("?");
    EXPECT_EQ(got->account_key, want);
    EXPECT_EQ(got->error, c.error);
  }
  // The last case ends in a refusal, but the request had gone out by then, so its parameters can
  // still be checked.
  EXPECT_NE(Record().find(R"("method":"account/read","params":{"refreshToken":false})"),
            std::string::npos)
      << Record();
}

// The rate limits: the windows that pass their bounds, the "codex" limit chosen, and the
// readings that are not failures ("auth_required", "rate_limits_unavailable").
TEST_F(CodexReadsTest, RateLimits) {
  // A signed-in account that most of the cases share, so that what differs between them is the
  // limits reply.
  const std::string account = R"({"result":{"account":{"email":"a@b.c","type":"chatgpt"}}})";
  // Fits both places a limit can stand in, with 42.5 to show that a fraction is accepted for the
  // used share.
  const std::string primary =
      R"("primary":{"usedPercent":42.5,"resetsAt":1700000000,"windowDurationMins":300})";
  // The bounds are tried just outside: 101 where 100 is the most, and 9,000,000,001 where
  // 9,000,000,000 is. The plain limits without an id are refused although the same window is
  // accepted under the codex key.
  struct Case {
    const char* name;
    std::string account, limits;
    size_t windows;
    std::string error;
  } cases[] = {
      {"by limit id, the secondary over 100", account,
       R"({"result":{"rateLimitsByLimitId":{"codex":{)" + primary +
           R"(,"secondary":{"usedPercent":101,"resetsAt":1700000000}}}}})",
       1, ""},
      {"the plain limits of codex", account,
       R"({"result":{"rateLimits":{"limitId":"codex",)" + primary + "}}}", 1, ""},
      {"plain limits of no id", account, R"({"result":{"rateLimits":{)" + primary + "}}}", 0,
       "rate_limits_unavailable"},
      {"by limit id of another limit", account,
       R"({"result":{"rateLimitsByLimitId":{"codex":{"limitId":"other",)" + primary + "}}}}", 0,
       "rate_limits_unavailable"},
      {"a reset time past the bound", account,
       R"({"result":{"rateLimits":{"limitId":"codex","primary":{"usedPercent":1,"resetsAt":9000000001}}}})",
       0, "rate_limits_unavailable"},
      {"a rejected read", account, R"({"error":{"code":-32000}})", 0, "rate_limits_unavailable"},
      {"no account", R"({"result":{"account":null}})", R"({"result":{}})", 0, "auth_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(R"({"account/read":[)" + c.account + R"(],"account/rateLimits/read":[)" + c.limits +
            "]}");
    auto got = Client()->ReadRateLimitsContext(sync::Background());
    // Holds even for the rejected read and the missing account: both are reported in the error
    // field of a successful result.
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->windows.size(), c.windows);
    EXPECT_EQ(got->error, c.error);
    if (c.error == "auth_required") {
      EXPECT_TRUE(got->account_key.empty());
      // Zero shows that the reader stopped before the limits, as the time is taken after their
      // reply.
      EXPECT_EQ(got->observed_at_ms, 0);
      // With no account there is nothing to ask about, so the limits request must not have been
      // sent at all.
      EXPECT_EQ(Record().find("rateLimits/read"), std::string::npos);
      continue;
    }
    // The key is present even if the limits could not be read, so a caller can still tell which
    // account the reading belongs to.
    EXPECT_EQ(got->account_key.size(), 64u);
    if (c.windows == 0) continue;
    const CodexLimitWindow& w = got->windows[0];
    // The reader sets neither the unit nor the limit of 100; both come with a freshly made window.
    EXPECT_EQ(w.unit, "percent");
    EXPECT_EQ(w.used, 42.5);
    EXPECT_EQ(w.limit, 100);
    // The scripted reset of 1,700,000,000 seconds, times 1,000.
    EXPECT_EQ(w.reset_at_ms, 1700000000000);
    EXPECT_EQ(w.window_duration_mins, 300);
    EXPECT_EQ(w.observed_at_ms, got->observed_at_ms);
    // Shows that the time was taken in milliseconds: a value left in seconds would be a thousand
    // times smaller.
    EXPECT_GT(got->observed_at_ms, 1700000000000);
  }
}

// The skills in scope: one scope of the workspace, skills kept only with a valid name and a
// path, their labels, descriptions and scopes reduced; more than 256 cut.
TEST_F(CodexReadsTest, Skills) {
  // Writes one scope entry. The skills are passed as raw JSON, so a case can hand over something
  // that is not a list.
  const auto scope = [&](const std::string& skills, const std::string& cwd = "") {
    return R"({"cwd":")" + (cwd.empty() ? b.workspace() : cwd) + R"(","skills":)" + skills + "}";
  };
  // Each of these fails the whole reading, unlike a single bad skill, which is just left out.
  struct Case {
    const char* name;
    std::string data;
    std::string fails;
  } refusals[] = {
      {"two scope entries", "[" + scope("[]") + "," + scope("[]") + "]",
       "acp: malformed skill scope"},
      {"no scope entry", "[]", "acp: malformed skill scope"},
      {"a scope elsewhere", "[" + scope("[]", "/elsewhere") + "]",
       "acp: skill scope is outside workspace"},
      {"skills that are no list", "[" + scope("{}") + "]", "acp: malformed skills"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    Answers(R"({"skills/list":[{"result":{"data":)" + c.data + "}}]}");
    auto got = Client()->ListSkillsContext(sync::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.fails);
  }
  // Four skills of which two survive: one name contains a blank and one entry has no path. The
  // survivors differ on purpose, the first having an interface block and the second having none, a
  // text for enabled and an unknown scope.
  const std::string skills =
      R"([{"name":"review","path":"/s/r","enabled":true,"scope":"repo","interface":{"displayName":"Review it","shortDescription":"Short"},"description":"long"},)"
      R"({"name":"has space","path":"/s/x","enabled":true},)"
      R"({"name":"nopath","enabled":true},)"
      R"({"name":"plain","path":"/s/p","enabled":"yes","scope":"team","description":")" +
      std::string(1100, 'd') + R"("}])";
  Answers(R"({"skills/list":[{"result":{"data":[)" + scope(skills) + "]}}]}");
  auto got = Client()->ListSkillsContext(sync::Background());
  ASSERT_TRUE(got) << got.error().Message();
  // Two entries were skipped and the flag is still false, because it speaks of the 256-entry bound
  // and not of invalid skills.
  EXPECT_FALSE(got->cut);
  ASSERT_EQ(got->skills.size(), 2u);
  EXPECT_EQ(got->skills[0].name, "review");
  EXPECT_EQ(got->skills[0].display_name, "Review it");
  // The short description from the interface block is preferred to the plain "long" beside it.
  EXPECT_EQ(got->skills[0].description, "Short");
  EXPECT_EQ(got->skills[0].scope, "repo");
  EXPECT_TRUE(got->skills[0].enabled);
  // Without an interface block the label is the skill's own name.
  EXPECT_EQ(got->skills[1].display_name, "plain");
  // 1,100 one-byte letters are cut to the bound of 1,000, with no character boundary to move the
  // cut.
  EXPECT_EQ(got->skills[1].description, std::string(1000, 'd'));
  EXPECT_EQ(got->skills[1].scope, "unknown");
  // The text "yes" is not a JSON true, so the skill counts as switched off.
  EXPECT_FALSE(got->skills[1].enabled);
  // The workspace is the single directory asked about, which is why two scope entries are refused
  // above.
  EXPECT_NE(Record().find(R"("method":"skills/list","params":{"cwds":[")" + b.workspace() +
                          R"("],"forceReload":false})"),
            std::string::npos)
      << Record();

  std::string many;
  // Numbered s0 to s256, one more than the bound, so the last one kept is s255 and s256 is the one
  // lost.
  for (int i = 0; i < 257; ++i)
    many += std::string(i ? "," : "") + R"({"name":"s)" + std::to_string(i) + R"(","path":"/p"})";
  Answers(R"({"skills/list":[{"result":{"data":[)" + scope("[" + many + "]") + "]}}]}");
  auto cut = Client()->ListSkillsContext(sync::Background());
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_TRUE(cut->cut);
  ASSERT_EQ(cut->skills.size(), 256u);
  EXPECT_EQ(cut->skills.back().name, "s255");
}

// The raw thread read's refusals, each with its text; the bounds refuse before any process.
TEST_F(CodexReadsTest, ThreadReadRefusals) {
  // The first reply of the legacy cases: it passes its checks and sends the reader on to the
  // second read, which is where those cases go wrong.
  const std::string legacy = Thread("th-1", R"(,"historyMode":"legacy")");
  // An empty history that ends at once, for the cases whose failure lies in a thread read and not
  // in the pages.
  const std::string turns = R"({"result":{"data":[],"nextCursor":null}})";
  // The reads are a whole list of replies, because some cases answer the first and the second
  // thread read differently. The pages are one reply and are put into a list by the loop.
  struct Case {
    const char* name;
    std::string reads, pages;
    bool import;
    std::string fails;
  } cases[] = {
      {"the first read proves another thread", R"([{"result":{"thread":)" + Thread("th-2") + "}}]",
       turns, false, "acp: Codex proved a different thread"},
      {"a thread elsewhere", R"([{"result":{"thread":)" + Thread("th-1", "", "/elsewhere") + "}}]",
       turns, false, "acp: thread is outside workspace"},
      {"no thread", R"([{"result":{}}])", turns, false, "acp: malformed thread"},
      // Only thread/list rejections carry a stage: any other is a plain failure.
      {"a rejected read", R"([{"error":{"code":-32601}}])", turns, false,
       "acp: thread/read rejected"},
      {"a history mode of 65 bytes",
       R"([{"result":{"thread":)" +
           Thread("th-1", R"(,"historyMode":")" + std::string(65, 'm') + "\"") + "}}]",
       turns, false, "acp: malformed history mode"},
      {"the last read answers another thread",
       R"([{"result":{"thread":)" + Thread("th-1") + R"(}},{"result":{"thread":)" + Thread("th-2") +
           "}}]",
       turns, false, "acp: Codex returned a different thread"},
      {"the legacy read answers another thread",
       R"([{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":)" +
           Thread("th-2", R"(,"turns":[])") + "}}]",
       turns, false, "acp: Codex returned a different thread"},
      {"the legacy read without a thread",
       R"([{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":[]}}])", turns, false,
       "acp: malformed legacy thread"},
      {"the legacy read without turns",
       R"([{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":)" +
           Thread("th-1", R"(,"turns":{})") + "}}]",
       turns, false, "acp: malformed thread turns"},
      {"a history turn that is no object", R"([{"result":{"thread":)" + Thread("th-1") + "}}]",
       R"({"result":{"data":[1],"nextCursor":null}})", false, "acp: malformed history turn"},
      {"a history turn without items", R"([{"result":{"thread":)" + Thread("th-1") + "}}]",
       R"({"result":{"data":[{"id":"t1"}],"nextCursor":null}})", false,
       "acp: malformed history items"},
      {"a source that is not importable",
       R"([{"result":{"thread":)" + Thread("th-1", R"(,"source":"subAgent")") + "}}]", turns, true,
       "acp: Codex thread source is not importable"},
      {"a source object",
       R"([{"result":{"thread":)" + Thread("th-1", R"(,"source":{"subAgent":{}})") + "}}]", turns,
       true, "acp: Codex thread source is not importable"},
  };
  // The limit is 32 and not all turns are asked for, so each case needs one page at most. The
  // import flag matters just to the two cases about the source.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(R"({"thread/read":)" + c.reads + R"(,"thread/turns/list":[)" + c.pages + "]}");
    auto got = Client()->ReadRawThreadContext(sync::Background(), "th-1", 32, false, c.import);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.fails);
  }
  // A page of 51 turns.
  std::string fifty_one;
  // One turn more than the page size of 50, each of them valid, so that the length of the page is
  // the one thing to refuse.
  for (int i = 0; i < 51; ++i)
    fifty_one += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) + R"(","items":[]})";
  Answers(R"({"thread/read":[{"result":{"thread":)" + Thread("th-1") +
          R"(}}],"thread/turns/list":[{"result":{"data":[)" + fifty_one +
          R"(],"nextCursor":null}}]})");
  EXPECT_EQ(Client()
                ->ReadRawThreadContext(sync::Background(), "th-1", 32, false, false)
                .error()
                .Message(),
            "acp: malformed bounded thread history page");
  // The bounds: nothing is started.
  std::filesystem::remove(b.Join("record.jsonl"));
  // An id with a hyphen in front, a limit below 1, a limit above 32, and an id of 256 characters:
  // each breaks one bound while the other value is good.
  for (auto [id, limit] : {std::pair<std::string, int>{"-x", 1},
                           {"th-1", 0},
                           {"th-1", 33},
                           {std::string(256, 't'), 1}}) {
    EXPECT_EQ(Client()
                  ->ReadRawThreadContext(sync::Background(), id, limit, false, false)
                  .error()
                  .Message(),
              "acp: invalid thread read bounds")
        << id << " " << limit;
  }
  // The record was removed just before the loop, so a file here would mean that one of the refused
  // calls had reached the server.
  EXPECT_FALSE(std::filesystem::exists(b.Join("record.jsonl")));
  // The requests of a paged read, in order.
  Answers(R"({"thread/read":[{"result":{"thread":)" + Thread("th-1") +
          R"(}}],"thread/turns/list":[{"result":{"data":[],"nextCursor":null}}]})");
  ASSERT_TRUE(Client()->ReadRawThreadContext(sync::Background(), "th-1", 32, false, false));
  const std::string record = Record();
  // The exact parameters are searched for, so the plain read without includeTurns is what has to
  // be found here.
  const size_t first = record.find(R"("method":"thread/read","params":{"threadId":"th-1"})");
  // The page size stays 50 although the caller asked for 32 turns; the surplus would be trimmed by
  // the reader, not by the server.
  const size_t page = record.find(
      R"("method":"thread/turns/list","params":{"cursor":null,"itemsView":"full","limit":50,"sortDirection":"desc","threadId":"th-1"})");
  ASSERT_NE(first, std::string::npos) << record;
  ASSERT_NE(page, std::string::npos) << record;
  EXPECT_LT(first, page);
  // The search starts at the page request, so it finds a second thread read just if that one came
  // after the page, which is the closing check of a paged read.
  EXPECT_NE(record.find(R"("method":"thread/read","params":{"threadId":"th-1"})", page),
            std::string::npos);
}

// A thread's summary: the title's fallbacks and its cut at 500 bytes on a character boundary,
// the tokens of source, status and model provider.
TEST_F(CodexReadsTest, Summaries) {
  // 499 and 2 and 99 bytes make 600. The two-byte letter lies across the bound of 500, which is
  // the place where a cut by bytes alone would split it.
  const std::string title = std::string(499, 't') + "\xc3\xa9" + std::string(99, 'x');  // 600 B
  // The first thread uses the unusual forms: source and status as objects with a type, a time
  // written as a float, and a text for ephemeral. The second leaves fields out or gives them the
  // wrong type.
  const std::string list =
      R"([{"id":"a","cwd":")" + b.workspace() + R"(","name":")" + title +
      R"(","source":{"type":"vscode"},"status":{"type":"idle"},"modelProvider":"  open\t\n ai  ","createdAt":1.7e9,"updatedAt":1700000001,"isPinned":true,"ephemeral":"yes"},)"
      R"({"id":"b","cwd":")" +
      b.workspace() +
      R"(/.","name":"","preview":"From the preview","source":"cli","modelProvider":7}])";
  Answers(R"({"thread/list":[{"result":{"data":)" + list + "}}]}");
  auto page = Client()->ListThreadsContext(sync::Background(), 2, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->threads.size(), 2u);
  const CodexThreadSummary& a = page->threads[0];
  // One byte short of the bound, because the next letter would end at byte 501.
  EXPECT_EQ(a.title, std::string(499, 't'));
  EXPECT_EQ(a.source, "vscode");
  EXPECT_EQ(a.status, "idle");
  // The outer blanks are gone and the run of tab, line break and blanks inside has become a single
  // blank.
  EXPECT_EQ(a.model_provider, "open ai");
  // Sent as 1.7e9, so a float that stands for a whole number is accepted as a time.
  EXPECT_EQ(a.created_at, 1700000000);
  EXPECT_EQ(a.updated_at, 1700000001);
  EXPECT_TRUE(a.pinned);
  EXPECT_FALSE(a.ephemeral);
  EXPECT_TRUE(a.in_workspace);
  EXPECT_EQ(a.workspace, b.workspace());
  const CodexThreadSummary& second = page->threads[1];
  // The name was present but empty, which has to count as no name for the preview to be used.
  EXPECT_EQ(second.title, "From the preview");
  EXPECT_EQ(second.source, "cli");
  EXPECT_EQ(second.status, "unknown");
  // The number 7 is no text, so the token falls back to the same word as a missing field and the
  // thread is kept.
  EXPECT_EQ(second.model_provider, "unknown");
  // The directory was sent with "/." at its end. It is accepted as the workspace and reported
  // without the addition.
  EXPECT_EQ(second.workspace, b.workspace());
}

// The import listing's request and entries: no workspace, the importable source kinds, the
// archive asked for on an archive page; entries of other sources dropped, an entry whose
// directory is not absolute refused.
TEST_F(CodexReadsTest, ImportListingEntries) {
  // Five threads, two of them from sub-agents, one with the source as a text and one as an object.
  // An empty second reply answers the archive request made later.
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("keep-1") + "," +
          Thread("keep-2", R"(,"source":null)") + "," +
          Thread("drop-1", R"(,"source":"subAgent")") + "," +
          Thread("drop-2", R"(,"source":{"subAgent":{"parent":"x"}})") + "," +
          Thread("keep-3", R"(,"source":"appServer")") + R"(]}},{"result":{"data":[]}}]})");
  auto client = Client();
  auto page = client->ListImportThreadsContext(sync::Background(), 5, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->threads.size(), 3u);
  // A missing source, a null one and a listed one are kept, in the order the server sent them.
  EXPECT_EQ(page->threads[0].thread_id, "keep-1");
  EXPECT_EQ(page->threads[1].thread_id, "keep-2");
  EXPECT_EQ(page->threads[2].thread_id, "keep-3");
  // The whole parameter object is compared, which also proves that no cwd was sent with an import
  // listing.
  EXPECT_NE(
      Record().find(
          R"("method":"thread/list","params":{"archived":false,"limit":5,"sortDirection":"desc","sortKey":"updated_at","sourceKinds":["cli","vscode","exec","appServer","unknown"],"useStateDbOnly":true}})"),
      std::string::npos)
      << Record();
  // The live page had no cursor from the server, so the one returned leads into the archive, and
  // the next request must ask for archived threads.
  ASSERT_TRUE(client->ListImportThreadsContext(sync::Background(), 5, page->next_cursor));
  EXPECT_NE(Record().find(R"("params":{"archived":true,"limit":5,)"), std::string::npos)
      << Record();

  // The three ways a directory can be malformed: not absolute, with a NUL, and 4,097 bytes long.
  // The NUL is written as a JSON escape, so it comes into being when the reply is parsed.
  for (const std::string& cwd :
       {std::string("relative/dir"), std::string("/a\\u0000b"), "/" + std::string(4096, 'd')}) {
    SCOPED_TRACE(cwd.substr(0, 20));
    Answers(R"({"thread/list":[{"result":{"data":[{"id":"x","cwd":")" + cwd + R"("}]}}]})");
    auto bad = Client()->ListImportThreadsContext(sync::Background(), 5, "");
    ASSERT_FALSE(bad);
    ASSERT_NE(bad.error().Cause(), nullptr);
    // The outer error just names the stage; the text of the refusal is kept in its cause, hence
    // the check for null before it.
    EXPECT_EQ(bad.error().Cause()->Message(), "acp: invalid imported source workspace");
    EXPECT_EQ(NativeCatalogFailureCode(bad.error()), "native_catalog_parse");
  }
}

// The import read's refusals, and its other bounds: a thread listed from another directory is
// not read, two blocks give two ids that a second read repeats, each turn's byte budget starts
// afresh.
TEST_F(CodexReadsTest, ImportReadBounds) {
  // Scripts a legacy thread with the given turns and reads it at once with a new client. The same
  // directory goes into both replies, so a foreign one is already refused at the first.
  const auto read_with = [&](const std::string& turns, const std::string& cwd = "") {
    Answers(R"({"thread/read":[{"result":{"thread":)" +
            Thread("th-i", R"(,"historyMode":"legacy")", cwd) + R"(}},{"result":{"thread":)" +
            Thread("th-i", R"(,"historyMode":"legacy","turns":)" + turns, cwd) + "}}]}");
    return Client()->ReadImportThreadContext(sync::Background(), "th-i", 32);
  };
  std::string many_items;
  // 4,097 empty objects, one more than the item cap, so the read has to fail on their number.
  for (int i = 0; i < 4097; ++i) many_items += std::string(i ? "," : "") + "{}";
  // The directory is empty in the cases about turns, which then use the workspace, so just the
  // last case can fail on its directory.
  struct Case {
    const char* name;
    std::string turns, cwd, fails;
  } cases[] = {
      {"a turn that is no object", "[1]", "", "acp: malformed import turn"},
      {"a repeated turn", R"([{"id":"t1","items":[]},{"id":"t1","items":[]}])", "",
       "acp: invalid or repeated import turn"},
      {"an invalid turn id", R"([{"id":"-t","items":[]}])", "",
       "acp: invalid or repeated import turn"},
      {"a turn without items", R"([{"id":"t1"}])", "", "acp: malformed import items"},
      {"4,097 items", R"([{"id":"t1","items":[)" + many_items + "]}]", "",
       "acp: native subagent observation capacity exceeded"},
      {"a thread of another directory", "[]", "/elsewhere", "acp: thread is outside workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_with(c.turns, c.cwd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.fails);
  }
  // Two blocks of one message, then five texts of 8,000 bytes in one turn and one in the next.
  const std::string big = std::string(8000, 'b');
  // Five texts of 8,000 bytes come to 40,000, which is over what one turn may bring in, though
  // each one is under the bound for a single text.
  std::string second;
  for (int i = 0; i < 5; ++i)
    second += std::string(i ? "," : "") +
              R"({"type":"agentMessage","phase":"final_answer","text":")" + big + "\"}";
  // The first message has an image between its two texts, which gives no message but still takes
  // up an index. Its first text ends in a blank and a NUL, to tell removing from trimming.
  const std::string turns =
      R"([{"id":"t1","items":[{"type":"userMessage","content":[{"type":"text","text":"one \u0000"},{"type":"image"},{"type":"text","text":"two"}]}]},)"
      R"({"id":"t2","items":[)" +
      second + R"(]},{"id":"t3","items":[{"type":"agentMessage","text":")" + big + R"("}]}])";
  auto got = read_with(turns);
  ASSERT_TRUE(got) << got.error().Message();
  // Two text blocks of the first turn, five messages of the second and one of the third: the fifth
  // is shortened, not dropped.
  ASSERT_EQ(got->messages.size(), 2u + 5u + 1u);
  EXPECT_EQ(got->messages[0].text, "one ");  // NUL removed, not trimmed
  EXPECT_EQ(got->messages[1].text, "two");
  EXPECT_NE(got->messages[0].id, got->messages[1].id);
  std::string label = "codex-import-message-v1";
  // The block index is 2 and not 1, since the skipped image counts. Ids numbered by the surviving
  // texts would change whenever a block was filtered differently.
  for (std::string part : {"th-i", "t1", "0", "2"}) label += std::string(1, '\0') + part;
  EXPECT_EQ(got->messages[1].id, platform::crypto::SHA256Hex(label));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got->messages[2 + i].text.size(), 8000u);
  // Four full texts use 32,000 of the turn's 32,768 bytes, which leaves 768 for the fifth.
  EXPECT_EQ(got->messages[6].text.size(), 32768u - 32000u);  // what the turn's budget leaves
  EXPECT_EQ(got->messages[6].phase, "final");
  EXPECT_EQ(got->messages[7].text, big);  // the next turn starts afresh
  // Shortening one text is enough to set the flag, although no message went missing.
  EXPECT_TRUE(got->truncated);
  // The same script is read by a new client, so equal ids show that they depend on the content's
  // place in the thread and not on the client or the time.
  auto again = read_with(turns);
  ASSERT_TRUE(again);
  for (size_t i = 0; i < got->messages.size(); ++i)
    EXPECT_EQ(again->messages[i].id, got->messages[i].id);
}

// The source digests against Python's json and hashlib, and the sources that cannot be proved.
TEST_F(CodexReadsTest, ImportSourceDigests) {
  auto client = Client();
  // The digest of the provider's home is taken from the launch environment, since it is one of the
  // inputs the Python script needs.
  const std::string home =
      ProviderHomeAuthorityDigest("codex", EnvironmentMap(*b.launch.env)).value();
  // The catalog digest is taken before the workspace is added to the object, the source digest
  // after it. Sorted keys and compact separators fix the byte form that both sides have to hash.
  const std::string script =
      "import hashlib,json,sys\n"
      "o={'revision':'codex-native-import-source-v1','artifact_digest':sys.argv[1],"
      "'profile':sys.argv[2],'provider_home_digest':sys.argv[3]}\n"
      "d=lambda v:hashlib.sha256(json.dumps(v,sort_keys=True,separators=(',',':')).encode())."
      "hexdigest()\n"
      "catalog=d(o)\n"
      "o['workspace_digest']=hashlib.sha256(b'codex-import-workspace-v1\\0'+sys.argv[4].encode())"
      ".hexdigest()\n"
      "sys.stdout.write(d(o)+' '+catalog)";
  // The order of the arguments must match the script's argv numbers 1 to 4, with the workspace
  // last.
  auto want = platform::oracle::RunPython(
      script, {client->semantic_digest, client->source_profile, home, b.workspace()});
  ASSERT_TRUE(want);
  // The script prints the source digest first and the catalog digest second, and the comparison
  // joins them in that same order.
  EXPECT_EQ(client->CodexImportSourceDigest() + " " + client->CodexImportCatalogDigest(), *want);
  EXPECT_NE(client->CodexImportSourceDigest(), client->CodexImportCatalogDigest());

  // Each change damages one input of the digests: the profile, the semantic digest or the
  // environment that names the provider's home.
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"a Claude profile",
       [&] {
         b.launch.profile_id = "claude-agent-acp:internal-dev:operational:" + std::string(64, 'a') +
                               ":semantic:" + std::string(64, 'b');
       }},
      {"a profile of another form", [&] { b.launch.profile_id = "codex-acp:dev"; }},
      {"an upper-case semantic digest", [&] { b.bundle.semantic_digest = std::string(64, 'B'); }},
      {"no environment", [&] { b.launch.env = std::vector<std::string>{}; }},
      {"no provider home", [&] { b.launch.env = std::vector<std::string>{"PATH=/bin"}; }},
  };
  // Copies of the good state, put back before each change, so that a case cannot fail because of
  // the damage done by the one before.
  const LoadedBundle bundle = b.bundle;
  const LaunchSpec launch = b.launch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.bundle = bundle;
    b.launch = launch;
    c.change();
    // Comes after the change and before the client is made, so that the client is built from the
    // altered launch.
    b.SetLaunch();
    auto other = Client();
    // A source that cannot be proved gives an empty digest instead of an error, so callers have to
    // test for the empty text.
    EXPECT_EQ(other->CodexImportSourceDigest(), "");
    EXPECT_EQ(other->CodexImportCatalogDigest(), "");
  }
}
}  // namespace
}  // namespace darovidiz::acp
