#include <gtest/gtest.h>

#include "acp/readers/codex_app_server.h"
#include "acp/readers/codex_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

using testing::FakeCodexBundle;

#ifdef DAROVIDIZ_TEST_NODE
constexpr const char* kNode = DAROVIDIZ_TEST_NODE;
#else
constexpr const char* kNode = "";
#endif

class CodexReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kNode).empty()) GTEST_SKIP() << "no Node executable";
  }
  void Answers(const std::string& answers) { b.Scenario(R"({"answers":)" + answers + "}"); }
  std::unique_ptr<CodexAppServerClient> Client() { return std::move(*b.Client()); }
  std::string Thread(const std::string& id, const std::string& extra = "",
                     const std::string& cwd = "") {
    return R"({"id":")" + id + R"(","cwd":")" + (cwd.empty() ? b.workspace() : cwd) +
           R"(","name":"T )" + id + R"(","createdAt":1700000000,"updatedAt":1700000001)" + extra +
           "}";
  }
  std::string ReadAnswer(const std::string& id, const std::string& extra = "") {
    return R"({"result":{"thread":)" + Thread(id, extra) + "}}";
  }
  FakeCodexBundle b{kNode};
};

// The paged history of a thread read: its bounds, each refusal with its text.
TEST_F(CodexReadsTest, PagedHistoryBounds) {
  const std::string page1 =
      R"({"result":{"data":[{"id":"t2","items":[]},{"id":"t1","items":[]}],"nextCursor":"c1"}})";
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
    EXPECT_EQ(read->truncated, c.truncated);
    // Oldest first.
    const std::string last = "turn-" + std::to_string(c.all ? c.turns - 1 : 1023);
    EXPECT_EQ(read->turns.back().AsObject().Find("id")->AsString(), last);
  }
}

// A legacy-history thread of 40 turns read at limit 32: its last 32, truncated; through the
// thread read its turns reduced, and a child's in public form.
TEST_F(CodexReadsTest, LegacyHistoryAndTurnForms) {
  std::string turns;
  for (int i = 0; i < 40; ++i) {
    turns +=
        std::string(i ? "," : "") + R"({"id":"turn-)" + std::to_string(i) +
        R"(","status":{"type":"completed"},"items":[{"type":"userMessage","content":[{"type":"text","text":" hi )" +
        std::to_string(i) +
        R"( "}]},{"type":"agentMessage","text":"first"},{"type":"agentMessage","text":"last"}]})";
  }
  const std::string legacy = Thread("th-l", R"(,"historyMode":"legacy")");
  const std::string full = Thread("th-l", R"(,"historyMode":"legacy","turns":[)" + turns + "]");
  Answers(R"({"thread/read":[{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":)" + full +
          "}}]}");
  auto detail = ReadThreadContext(*Client(), sync::Background(), "th-l", 32, false, false);
  ASSERT_TRUE(detail) << detail.error().Message();
  ASSERT_EQ(detail->records.size(), 32u);
  EXPECT_TRUE(detail->turns_truncated);
  EXPECT_EQ(detail->records.front().turn_id, "turn-8");
  EXPECT_EQ(detail->records.front().status, "completed");
  EXPECT_EQ(detail->records.front().user_text, std::vector<std::string>{"hi 8"});
  EXPECT_EQ(detail->records.front().assistant_text, std::vector<std::string>{"last"});
  auto all = Client()->ReadRawThreadContext(sync::Background(), "th-l", 32, true, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->turns.size(), 40u);

  // The public child form: channel null skipped, phase null kept with no phase, the 25th
  // newest message and beyond dropped and the turn marked truncated.
  std::string items =
      R"({"type":"agentMessage","text":"skipped","channel":null},)"
      R"({"type":"agentMessage","text":"plain","phase":null},)"
      R"({"type":"agentMessage","text":"odd","phase":"final_answer","channel":"commentary"})";
  for (int i = 0; i < 25; ++i)
    items +=
        R"(,{"type":"agentMessage","phase":"commentary","text":"m)" + std::to_string(i) + "\"}";
  const std::string child_turn = R"({"id":"turn-c","status":"weird","items":[)" + items + "]}";
  Answers(R"({"thread/read":[{"result":{"thread":)" + Thread("th-c", R"(,"historyMode":"legacy")") +
          R"(}},{"result":{"thread":)" +
          Thread("th-c", R"(,"historyMode":"legacy","turns":[)" + child_turn + "]") + "}}]}");
  auto child = ReadThreadContext(*Client(), sync::Background(), "th-c", 32, true, false);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_EQ(child->records.size(), 1u);
  const CodexTurnRecord& r = child->records[0];
  EXPECT_EQ(r.status, "unknown");
  ASSERT_EQ(r.public_messages.size(), 24u);
  EXPECT_TRUE(r.public_text_truncated);
  EXPECT_EQ(r.public_messages.front().text, "m1");  // "plain" and m0 were the 25th and 26th
  EXPECT_EQ(r.public_messages.back().text, "m24");
  EXPECT_EQ(r.public_messages.back().phase, "commentary");
}

// The thread list: a thread elsewhere fails the page (stage "workspace"), a cursor that does not
// progress ("cursor"), a page larger than asked ("parse"); titles fall back to "Untitled".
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
    EXPECT_EQ(page->threads[0].title, "Untitled");
    EXPECT_EQ(page->threads[1].title, "T b");
    EXPECT_EQ(page->next_cursor, "k2");
  }
  EXPECT_EQ(Client()->ListThreadsContext(sync::Background(), 0, "").error().Message(),
            "acp: thread limit out of bounds");
}

// The import listing: live threads, the archive cursor, archived ones marked so, then the end;
// an archive cursor of another workspace is refused.
TEST_F(CodexReadsTest, ImportListing) {
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("live-1") +
          R"(],"nextCursor":"n1"}},{"result":{"data":[)" + Thread("live-2", "", "/other") +
          R"(]}},{"result":{"data":[)" + Thread("old-1") +
          R"(],"nextCursor":"a1"}},{"result":{"data":[]}}]})");
  auto client = Client();
  auto first = client->ListImportThreadsContext(sync::Background(), 5, "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->next_cursor, "n1");
  auto second = client->ListImportThreadsContext(sync::Background(), 5, first->next_cursor);
  ASSERT_TRUE(second) << second.error().Message() << " / "
                      << (second.error().Cause() ? second.error().Cause()->Message() : "");
  ASSERT_EQ(second->threads.size(), 1u);
  EXPECT_FALSE(second->threads[0].in_workspace);
  const std::string scope = client->CodexImportSourceDigest() + ":";
  ASSERT_EQ(scope.size(), 65u);
  EXPECT_EQ(second->next_cursor,
            "codex-import-archive-v1:" + platform::crypto::Base64URLEncode(scope));
  auto third = client->ListImportThreadsContext(sync::Background(), 5, second->next_cursor);
  ASSERT_TRUE(third) << third.error().Message();
  ASSERT_EQ(third->threads.size(), 1u);
  EXPECT_TRUE(third->threads[0].archived);
  auto last = client->ListImportThreadsContext(sync::Background(), 5, third->next_cursor);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->next_cursor, "");

  FakeCodexBundle other(kNode);
  auto foreign =
      (*other.Client())->ListImportThreadsContext(sync::Background(), 5, second->next_cursor);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "acp: Codex archive cursor scope mismatch");
  const std::string too_long =
      "codex-import-archive-v1:" + platform::crypto::Base64URLEncode(scope + std::string(257, 'x'));
  EXPECT_EQ(client->ListImportThreadsContext(sync::Background(), 5, too_long).error().Message(),
            "acp: Codex archive cursor scope mismatch");
}

// The import read of a turn: 70 messages give 64, a 10,000-byte text is cut at a character
// boundary, and the phase and channel table decides which assistant messages come in.
TEST_F(CodexReadsTest, ImportRead) {
  std::string items;
  for (int i = 0; i < 70; ++i)
    items += std::string(i ? "," : "") +
             R"({"type":"userMessage","content":[{"type":"text","text":"u)" + std::to_string(i) +
             "\"}]}";
  std::string big = std::string(8191, 'a') + "\xc3\xa9" + std::string(1807, 'b');  // 10,000 B
  const std::string turn2 =
      R"({"id":"t2","items":[{"type":"userMessage","content":[{"type":"text","text":")" + big +
      R"("}]},{"type":"agentMessage","text":"fa","phase":"final_answer","channel":"final"},)"
      R"({"type":"agentMessage","text":"mix","phase":"commentary","channel":"final"},)"
      R"({"type":"agentMessage","text":"nul","channel":null},)"
      R"({"type":"agentMessage","text":"com","channel":"commentary"},)"
      R"({"type":"agentMessage","text":"bare"},)"
      R"({"type":"agentMessage","text":"role","role":"user"},)"
      R"({"type":"userMessage","role":"assistant","content":[{"type":"text","text":"no"}]}]})";
  const std::string legacy = Thread("th-i", R"(,"historyMode":"legacy","source":"cli")");
  const std::string full =
      Thread("th-i", R"(,"historyMode":"legacy","source":"cli","turns":[{"id":"t1","items":[)" +
                         items + "]}," + turn2 + "]");
  Answers(R"({"thread/read":[{"result":{"thread":)" + legacy + R"(}},{"result":{"thread":)" + full +
          "}}]}");
  auto read = Client()->ReadImportThreadContext(sync::Background(), "th-i", 32);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(read->truncated);
  ASSERT_EQ(read->messages.size(), 64u + 4u);
  EXPECT_EQ(read->messages[63].text, "u63");
  const CodexImportMessage& cut = read->messages[64];
  EXPECT_EQ(cut.role, "user");
  EXPECT_EQ(cut.text, std::string(8191, 'a'));  // the é at byte 8,192 would pass the bound
  EXPECT_EQ(read->messages[65].text, "fa");
  EXPECT_EQ(read->messages[65].phase, "final");
  EXPECT_EQ(read->messages[66].text, "com");
  EXPECT_EQ(read->messages[66].phase, "commentary");
  EXPECT_EQ(read->messages[67].text, "bare");
  EXPECT_EQ(read->messages[67].phase, "");
  // Stable ids of thread, turn, item and block.
  std::string label = "codex-import-message-v1";
  for (std::string part : {"th-i", "t1", "0", "0"}) label += std::string(1, '\0') + part;
  EXPECT_EQ(read->messages[0].id, platform::crypto::SHA256Hex(label));
}

}  // namespace
}  // namespace darovidiz::acp
