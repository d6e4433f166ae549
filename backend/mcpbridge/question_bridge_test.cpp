#include "mcpbridge/question_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpbridge/clients.h"
#include "mcpserver/memory_activity.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpbridge {
namespace {

namespace oracle = platform::oracle;
using platform::time::Instant;

// A fake question verifier: each session runs the turn named in turns (none: no live turn);
// sessions in revoked fail every check.
class FakeQuestionVerifier : public QuestionVerifier {
 public:
  errors::Status VerifyQuestionBinding(const CallContext&, const Scope& scope, int64_t generation,
                                       std::string_view lease) override {
    std::lock_guard lock(mu);
    auto current = leases.find(scope.session_id);
    if (revoked.contains(scope.session_id) ||
        (current != leases.end() && current->second != lease)) {
      return errors::Fail("fake: runtime_lease_expired");
    }
    if (Stale(scope, generation)) return errors::Fail("fake: runtime_generation_stale");
    return {};
  }
  errors::Result<std::string> QuestionTurnBinding(const CallContext&, const Scope& scope,
                                                  int64_t generation,
                                                  std::string_view lease) override {
    std::lock_guard lock(mu);
    auto it = turns.find(scope.session_id);
    if (it == turns.end() || revoked.contains(scope.session_id)) {
      return errors::Fail("fake: no live turn");
    }
    if (Stale(scope, generation)) return errors::Fail("fake: runtime_generation_stale");
    if (auto current = leases.find(scope.session_id);
        current != leases.end() && current->second != lease)
      return errors::Fail("fake: runtime_lease_mismatch");
    if (refused_binding_reads > 0) {
      --refused_binding_reads;
      return errors::Fail("fake: binding unavailable");
    }
    if (empty_binding.contains(scope.session_id)) return std::string();
    // Like the session host's, the binding names the turn alone: the same under the lease
    // that replaced the one its turn was dispatched under.
    return it->second + "/" + std::to_string(generation);
  }
  errors::Result<std::string> QuestionTurnKey(const CallContext&, const Scope& scope, int64_t,
                                              std::string_view) override {
    std::lock_guard lock(mu);
    auto it = turns.find(scope.session_id);
    if (it == turns.end() || key_refused.contains(scope.session_id)) {
      return errors::Fail("fake: no live turn");
    }
    if (empty_key.contains(scope.session_id)) return std::string();
    std::string key = "turn_" + it->second;
    // The turn moves on while its key is read.
    if (auto next = turn_after_key.find(scope.session_id); next != turn_after_key.end()) {
      it->second = next->second;
    }
    return key;
  }
  void SetTurn(const std::string& session, std::string turn) {
    std::lock_guard lock(mu);
    if (turn.empty()) {
      turns.erase(session);
    } else {
      turns[session] = std::move(turn);
    }
  }
  void Revoke(const std::string& session) {
    std::lock_guard lock(mu);
    revoked.insert(session);
  }
  // Under mu: a generation other than the session's current one, when that is set.
  bool Stale(const Scope& scope, int64_t generation) const {
    auto current = generations.find(scope.session_id);
    return current != generations.end() && current->second != generation;
  }
  std::mutex mu;
  std::map<std::string, std::string> turns;
  std::map<std::string, int64_t> generations;  // the only generation that verifies, when set
  std::map<std::string, std::string> leases;   // the only lease that verifies, when set
  std::set<std::string> revoked;
  std::set<std::string> empty_binding, key_refused, empty_key;  // by session
  std::map<std::string, std::string> turn_after_key;  // the session's turn once its key is read
  int refused_binding_reads = 0;  // how many binding reads to come fail, whatever the session
};

Scope SessionScope(std::string session) {
  Scope s;
  s.workspace.workspace_id = "local";
  s.actor.actor_id = "dashboard-browser";
  s.session_id = std::move(session);
  s.host_id = "codex";
  return s;
}

struct Reply {
  int status = 0;
  std::string body;
};

std::string Ask(const std::string& id, const std::string& questions) {
  return R"({"questions":[)" + questions + R"(],"request_id":")" + id + R"("})";
}
const std::string kOne = R"({"id":"q1","question":"Which database?","options":[)"
                         R"({"id":"pg","label":"PostgreSQL"},{"id":"lite","label":"SQLite"}]})";

canonical::Object Args(const std::string& json) {
  const canonical::Value v = *canonical::Decode(json);
  return canonical::Object(v.AsObject());
}

class QuestionBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier_ = std::make_shared<FakeQuestionVerifier>();
    verifier_->SetTurn("sess-1", "t1");
    auto b = QuestionBridge::New(verifier_, &clock_);
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
    cap_ = Grant("sess-1");
  }
  std::string Grant(const std::string& session, std::string lease = "lease-1",
                    int64_t generation = 1) {
    auto c = bridge_->GrantStable(platform::sync::Background(), std::string(64, 'a'), generation,
                                  lease, SessionScope(session));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : "";
  }
  Reply Curl(const std::string& path, const std::vector<std::string>& headers,
             const std::string& body, const std::string& method = "POST") {
    std::vector<std::string> argv = {
        "curl",          "-s", "--max-time", "20", "-X", method, "-w", "\n%{http_code}",
        "--data-binary", body};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back(bridge_->URL() + path);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out);
    if (!out) return {};
    const size_t nl = out->rfind('\n');
    return Reply{std::stoi(out->substr(nl + 1)), out->substr(0, nl)};
  }
  Reply Post(const std::string& cap, const std::string& body) {
    return Curl("/ask", {"Authorization: Bearer " + cap}, body);
  }
  // The same through the client frame in this process, for the long runs.
  Reply PostInProcess(const std::string& cap, const std::string& body) {
    auto frame = ClientFrame::Parse(bridge_->URL(), cap);
    EXPECT_TRUE(frame);
    auto res = frame->Send(platform::sync::Background(), "POST", "/ask", body, 65536);
    EXPECT_TRUE(res);
    if (!res) return {};
    return Reply{res->status, res->body};
  }
  static std::string Field(const Reply& r, std::string_view name) {
    auto v = canonical::DecodeLenient(r.body);
    if (!v || !v->IsObject()) return "";
    const auto* f = v->AsObject().Find(name);
    return f && f->IsString() ? std::string(f->AsString()) : "";
  }
  errors::Status Submit(const std::string& id, std::map<std::string, QuestionAnswerRecord> answers,
                        const std::string& session = "sess-1") {
    return bridge_->Respond(platform::sync::Background(), id, "submit", answers,
                            SessionScope(session));
  }
  platform::time::FixedClock clock_{Instant::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<FakeQuestionVerifier> verifier_;
  std::unique_ptr<QuestionBridge> bridge_;
  std::string cap_;
};

TEST_F(QuestionBridgeTest, FrameRefusalsAndTheRecordAsWritten) {
  const std::string body = Ask("req-0001", kOne);
  const std::string bearer = "Authorization: Bearer " + cap_;
  const std::string port = bridge_->URL().substr(bridge_->URL().rfind(':') + 1);
  struct Case {
    std::string name, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string reply;
    std::string method = "POST";
  };
  const std::string poll = std::string(kQuestionPollHeader) + ": " + std::string(64, 'a');
  const std::string receipt = std::string(kQuestionReceiptHeader) + ": 1";
  const std::string withdraw = std::string(kQuestionWithdrawHeader) + ": 1";
  const std::vector<Case> cases = {
      {"GET", "/ask", {bearer}, body, 404, "404 page not found", "GET"},
      {"PUT", "/ask", {bearer}, body, 404, "404 page not found", "PUT"},
      // A question that holds, padded with white space past the body's bound.
      {"body past its bound",
       "/ask",
       {bearer},
       Ask("req-0002", kOne) + std::string(kQuestionBodyBound, ' '),
       400,
       "Invalid request"},
      {"receipt without a poll", "/ask", {bearer, receipt}, body, 400, "Invalid request"},
      {"receipt and withdrawal",
       "/ask",
       {bearer, poll, receipt, withdraw},
       body,
       400,
       "Invalid request"},
      {"receipt other than 1",
       "/ask",
       {bearer, poll, std::string(kQuestionReceiptHeader) + ": yes"},
       body,
       400,
       "Invalid request"},
      {"receipt of no stored question", "/ask", {bearer, poll, receipt}, body, 403, "Forbidden"},
      {"Host by name",
       "/ask",
       {bearer, "Host: localhost:" + port},
       body,
       404,
       "404 page not found"},
      {"Origin", "/ask", {bearer, "Origin: http://x"}, body, 404, "404 page not found"},
      {"Sec-Fetch", "/ask", {bearer, "Sec-Fetch-Site: none"}, body, 404, "404 page not found"},
      {"bare question mark", "/ask?", {bearer}, body, 404, "404 page not found"},
      {"other route", "/answer", {bearer}, body, 404, "404 page not found"},
      {"63 characters",
       "/ask",
       {"Authorization: Bearer " + cap_.substr(1)},
       body,
       403,
       "Forbidden"},
      {"two values", "/ask", {bearer, bearer}, body, 403, "Forbidden"},
      {"unknown",
       "/ask",
       {"Authorization: Bearer " + std::string(64, 'f')},
       body,
       403,
       "Forbidden"},
      {"not an object", "/ask", {bearer}, "[]", 400, "Invalid request"},
      {"extra member", "/ask", {bearer}, R"({"extra":1,)" + body.substr(1), 400, "Invalid request"},
      {"ESC in a label",
       "/ask",
       {bearer},
       Ask("req-0002", R"({"id":"q1","question":"x","options":[{"id":"a","label":"\u001b[2J"}]})"),
       400,
       "Invalid request"},
      {"no input",
       "/ask",
       {bearer},
       Ask("req-0002", R"({"id":"q1","question":"x","allow_free_text":false})"),
       400,
       "Invalid request"},
  };
  for (const Case& c : cases) {
    Reply r = Curl(c.path, c.headers, c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply + "\n") << c.name;
  }
  EXPECT_EQ(bridge_->EntryCount(), 0u);

  Reply first = Post(cap_, body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = Field(first, "request_id");
  ASSERT_EQ(id.size(), 64u);
  // The members in the record's own order, not the canonical one.
  EXPECT_EQ(first.body, R"({"request_id":")" + id +
                            R"(","turn_key":"turn_t1","questions":[{"id":"q1",)"
                            R"("question":"Which database?","options":[{"id":"pg",)"
                            R"("label":"PostgreSQL"},{"id":"lite","label":"SQLite"}]}],)"
                            R"("status":"pending"})"
                            "\n");
  EXPECT_EQ(Field(Post(cap_, body), "request_id"), id);
  Reply changed = Post(cap_, Ask("req-0001", R"({"id":"q1","question":"Which cache?"})"));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, "Conflicting request\n");
  // The same client id under another session's capability is another question.
  verifier_->SetTurn("sess-2", "t9");
  Reply other = Post(Grant("sess-2"), body);
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(Field(other, "request_id"), id);

  ASSERT_TRUE(Submit(id, {{"q1", {"pg", "and fast"}}}));
  Reply after = Post(cap_, body);
  EXPECT_EQ(Field(after, "status"), "submitted");
  EXPECT_NE(after.body.find(R"("answers":{"q1":{"option_id":"pg","text":"and fast"}})"),
            std::string::npos)
      << after.body;
}

// A new question needs the grant's session to run a live turn whose binding and key are both
// read and whose binding is the same before and after its key was read.
TEST_F(QuestionBridgeTest, ANewQuestionWithoutOneLiveTurnIsForbidden) {
  struct Case {
    std::string name;
    std::function<void(FakeQuestionVerifier&)> set;
  };
  const std::vector<Case> cases = {
      {"no live turn", [](FakeQuestionVerifier& v) { v.turns.erase("sess-1"); }},
      {"turn binding refused once", [](FakeQuestionVerifier& v) { v.refused_binding_reads = 1; }},
      {"empty turn binding", [](FakeQuestionVerifier& v) { v.empty_binding.insert("sess-1"); }},
      {"turn key refused", [](FakeQuestionVerifier& v) { v.key_refused.insert("sess-1"); }},
      {"empty turn key", [](FakeQuestionVerifier& v) { v.empty_key.insert("sess-1"); }},
      {"turn changed while its key was read",
       [](FakeQuestionVerifier& v) { v.turn_after_key["sess-1"] = "t2"; }},
  };
  const auto ctx = platform::sync::Background();
  for (const Case& c : cases) {
    {
      std::lock_guard lock(verifier_->mu);
      c.set(*verifier_);
    }
    const Reply r = Post(cap_, Ask("req-0001", kOne));
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "Forbidden\n") << c.name;
    EXPECT_EQ(bridge_->EntryCount(), 0u) << c.name;
    EXPECT_TRUE(bridge_->Pending(ctx, SessionScope("sess-1")).empty()) << c.name;
    std::lock_guard lock(verifier_->mu);
    verifier_->empty_binding.clear();
    verifier_->key_refused.clear();
    verifier_->empty_key.clear();
    verifier_->turn_after_key.clear();
    verifier_->refused_binding_reads = 0;
    verifier_->turns["sess-1"] = "t1";
  }
  // The same ask is taken once one turn runs throughout.
  const Reply r = Post(cap_, Ask("req-0001", kOne));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Field(r, "turn_key"), "turn_t1");
}

// A runtime keeps the conversation, and the mcp process, it started before its segment was
// activated, which moved the session to a new generation, and before the page's lease was
// replaced: once the session's descriptor is built under that generation and lease, the earlier
// capability of the same authority and scope asks again. A descriptor of any other identity
// leaves it stale.
TEST_F(QuestionBridgeTest, AnEarlierGrantFollowsItsSessionsNextGeneration) {
  const auto ctx = platform::sync::Background();
  {
    std::lock_guard lock(verifier_->mu);
    verifier_->generations["sess-1"] = 2;
  }
  EXPECT_EQ(Post(cap_, Ask("req-0001", kOne)).status, 403);
  struct Case {
    std::string name, authority, lease;
    std::function<void(Scope&)> change;
  };
  const std::vector<Case> others = {
      {"another authority", std::string(64, 'b'), "lease-1", [](Scope&) {}},
      {"another host", std::string(64, 'a'), "lease-1", [](Scope& s) { s.host_id = "qwen_code"; }},
      {"another workspace", std::string(64, 'a'), "lease-1",
       [](Scope& s) { s.workspace.workspace_id = "other"; }},
      {"another actor", std::string(64, 'a'), "lease-1",
       [](Scope& s) { s.actor.actor_id = "other-agent"; }},
  };
  for (const Case& c : others) {
    Scope scope = SessionScope("sess-1");
    c.change(scope);
    auto other = bridge_->GrantStable(ctx, c.authority, 2, c.lease, scope);
    ASSERT_TRUE(other) << c.name << ": " << other.error().Message();
    EXPECT_NE(*other, cap_) << c.name;
    const Reply r = Post(cap_, Ask("req-0001", kOne));
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
  }
  // Another session moving on moves nothing of this one.
  verifier_->SetTurn("sess-2", "t9");
  ASSERT_FALSE(Grant("sess-2").empty());
  {
    std::lock_guard lock(verifier_->mu);
    verifier_->generations["sess-2"] = 2;
  }
  ASSERT_FALSE(Grant("sess-2", "lease-1", 2).empty());
  EXPECT_EQ(Post(cap_, Ask("req-0001", kOne)).status, 403);

  // The same identity under the new generation: a capability of its own, and the earlier one
  // asks within the live turn of the new generation.
  const std::string next = Grant("sess-1", "lease-1", 2);
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, cap_);
  const Reply r = Post(cap_, Ask("req-0001", kOne));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Field(r, "turn_key"), "turn_t1");
  const std::vector<QuestionRequestRecord> listed = bridge_->Pending(ctx, SessionScope("sess-1"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(Submit(listed[0].request_id, {{"q1", {"pg", ""}}}));
  EXPECT_EQ(Field(Post(cap_, Ask("req-0001", kOne)), "status"), "submitted");

  // The page's lease replaced (a reload, another page's connect): the earlier capability is
  // refused until the session's descriptor is built under the new lease, and then asks again.
  {
    std::lock_guard lock(verifier_->mu);
    verifier_->leases["sess-1"] = "lease-3";
  }
  EXPECT_EQ(Post(cap_, Ask("req-0002", kOne)).status, 403);
  const std::string reloaded = Grant("sess-1", "lease-3", 2);
  ASSERT_FALSE(reloaded.empty());
  EXPECT_NE(reloaded, next);
  const Reply again = Post(cap_, Ask("req-0002", kOne));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Field(again, "status"), "pending");
  // The question answered before stays answered under the new lease.
  EXPECT_EQ(Field(Post(cap_, Ask("req-0001", kOne)), "status"), "submitted");
}

TEST_F(QuestionBridgeTest, AnswersAreCheckedAndAFailedAnswerChangesNothing) {
  const std::string two = R"({"id":"a","question":"Pick","allow_free_text":false,)"
                          R"("options":[{"id":"x","label":"X"}]},{"id":"b","question":"Say"})";
  Reply r = Post(cap_, Ask("req-0001", two));
  ASSERT_EQ(r.status, 200);
  const std::string id = Field(r, "request_id");
  const Scope scope = SessionScope("sess-1");
  const auto ctx = platform::sync::Background();
  struct Case {
    std::string name, action;
    std::map<std::string, QuestionAnswerRecord> answers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"skip with an answer", "skip", {{"a", {"x", ""}}}, "invalid answer"},
      {"one too few", "submit", {{"a", {"x", ""}}}, "invalid answer"},
      {"one too many",
       "submit",
       {{"a", {"x", ""}}, {"b", {"", "hi"}}, {"c", {"", "x"}}},
       "invalid answer"},
      {"other action", "answer", {{"a", {"x", ""}}, {"b", {"", "hi"}}}, "invalid answer"},
      {"free text where refused",
       "submit",
       {{"a", {"x", "no"}}, {"b", {"", "hi"}}},
       "free text unavailable"},
      {"unknown option", "submit", {{"a", {"y", ""}}, {"b", {"", "hi"}}}, "invalid option"},
      {"blank text only", "submit", {{"a", {"x", ""}}, {"b", {"", " \t"}}}, "answer required"},
      {"ESC in text", "submit", {{"a", {"x", ""}}, {"b", {"", "\x1b[2J"}}}, "invalid answer"},
      {"U+202E in text",
       "submit",
       {{"a", {"x", ""}}, {"b", {"", "\xe2\x80\xae"}}},
       "invalid answer"},
      {"too large",
       "submit",
       {{"a", {"x", ""}}, {"b", {"", std::string(8193, 'z')}}},
       "invalid answer"},
      {"wrong session", "submit", {{"a", {"x", ""}}, {"b", {"", "hi"}}}, "stale question"},
  };
  for (const Case& c : cases) {
    const Scope s = c.name == "wrong session" ? SessionScope("sess-2") : scope;
    auto st = bridge_->Respond(ctx, id, c.action, c.answers, s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    ASSERT_EQ(bridge_->Pending(ctx, scope).size(), 1u) << c.name;
  }
  // Tab, line feed and carriage return pass in an answer.
  ASSERT_TRUE(Submit(id, {{"a", {"x", ""}}, {"b", {"", "one\r\ntwo\tthree"}}}));
  EXPECT_TRUE(bridge_->Pending(ctx, scope).empty());
  auto again = Submit(id, {{"a", {"x", ""}}, {"b", {"", "hi"}}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "stale question");
}

// The agent's request id names a question of one turn: the exact retry within that turn
// replays its record, while the same id in a later turn (a model reuses "question-1") asks
// the user again, shown and answered anew; another question under it in a later turn is new
// too. A waiting client, which names its stored question, reads it cancelled once its turn
// ended and never asks it again in the next turn; it names only a question of its own
// capability and agent id.
TEST_F(QuestionBridgeTest, AnAgentsRequestIdNamesAQuestionOfItsTurnOnly) {
  const auto ctx = platform::sync::Background();
  const Scope scope = SessionScope("sess-1");
  const std::string body = Ask("ask-0001", kOne);
  std::set<std::string> stored;
  for (const auto& [turn, option] : std::vector<std::pair<std::string, std::string>>{
           {"t1", "pg"}, {"t2", "lite"}, {"t3", "pg"}}) {
    SCOPED_TRACE(turn);
    verifier_->SetTurn("sess-1", turn);
    const Reply asked = Post(cap_, body);
    ASSERT_EQ(asked.status, 200) << asked.body;
    EXPECT_EQ(Field(asked, "status"), "pending") << asked.body;
    EXPECT_EQ(Field(asked, "turn_key"), "turn_" + turn);
    const std::string id = Field(asked, "request_id");
    EXPECT_TRUE(stored.insert(id).second) << "an earlier turn's question came back";
    const std::vector<QuestionRequestRecord> listed = bridge_->Pending(ctx, scope);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].request_id, id);
    ASSERT_TRUE(Submit(id, {{"q1", {option, ""}}}));
    const Reply again = Post(cap_, body);
    EXPECT_EQ(Field(again, "request_id"), id);
    EXPECT_NE(again.body.find(R"("answers":{"q1":{"option_id":")" + option + R"("}})"),
              std::string::npos)
        << again.body;
  }
  // Another question under the same id: refused within its turn, new in the next.
  const std::string other = Ask("ask-0001", R"({"id":"q1","question":"Which port?"})");
  EXPECT_EQ(Post(cap_, other).status, 409);
  verifier_->SetTurn("sess-1", "t4");
  const Reply fresh = Post(cap_, other);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(Field(fresh, "status"), "pending");
  const std::string waiting = Field(fresh, "request_id");
  ASSERT_EQ(bridge_->Pending(ctx, scope).size(), 1u);

  // The waiting client's repeat after its turn gave way to the next one.
  auto poll = [&](const std::string& cap, const std::string& named, const std::string& b) {
    return Curl("/ask",
                {"Authorization: Bearer " + cap, std::string(kQuestionPollHeader) + ": " + named},
                b);
  };
  const Reply polled = poll(cap_, waiting, other);
  EXPECT_EQ(Field(polled, "status"), "pending") << polled.body;
  EXPECT_EQ(poll(cap_, waiting, body).status, 409);
  EXPECT_EQ(poll(cap_, "not-hex", other).status, 400);
  // Another capability names nothing of this one, even under the same agent id and body.
  verifier_->SetTurn("sess-2", "t4");
  const std::string stranger = Grant("sess-2");
  EXPECT_EQ(poll(stranger, waiting, other).status, 403);
  verifier_->SetTurn("sess-1", "t5");
  const Reply outlived = poll(cap_, waiting, other);
  EXPECT_EQ(Field(outlived, "status"), "cancelled") << outlived.body;
  EXPECT_EQ(Field(outlived, "request_id"), waiting);
  EXPECT_TRUE(bridge_->Pending(ctx, scope).empty());
}

// A client whose agent gave up the call withdraws the question it stored: it reads cancelled,
// is no longer listed, and an answer to it is refused. A withdrawal asks nothing, and names only
// the stored question of its own grant and agent id. The call's exact retry in the same turn
// asks the user again.
TEST_F(QuestionBridgeTest, AWithdrawnQuestionIsNoLongerListedNorAnsweredAndItsRetryAsksAgain) {
  const auto ctx = platform::sync::Background();
  const Scope scope = SessionScope("sess-1");
  const std::string body = Ask("ask-0001", kOne);
  auto withdraw = [&](const std::string& cap, const std::string& b, const std::string& value,
                      const std::string& named) {
    std::vector<std::string> headers = {"Authorization: Bearer " + cap,
                                        std::string(kQuestionWithdrawHeader) + ": " + value};
    if (!named.empty()) headers.push_back(std::string(kQuestionPollHeader) + ": " + named);
    return Curl("/ask", headers, b);
  };
  // Nothing is stored under the id: nothing is asked either.
  EXPECT_EQ(withdraw(cap_, body, "1", std::string(64, 'c')).status, 403);
  EXPECT_TRUE(bridge_->Pending(ctx, scope).empty());
  const Reply asked = Post(cap_, body);
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string id = Field(asked, "request_id");
  struct Refused {
    const char* name;
    std::function<Reply()> send;
    int status;
  } refused[] = {
      {"another value", [&] { return withdraw(cap_, body, "yes", id); }, 400},
      {"without the stored id", [&] { return withdraw(cap_, body, "1", ""); }, 400},
      {"another body under the id",
       [&] {
         return withdraw(cap_, Ask("ask-0001", R"({"id":"q1","question":"Which port?"})"), "1", id);
       },
       409},
      {"another stored id", [&] { return withdraw(cap_, body, "1", std::string(64, 'c')); }, 403},
      {"another agent id", [&] { return withdraw(cap_, Ask("ask-0002", kOne), "1", id); }, 403},
      {"another session's grant",
       [&] {
         verifier_->SetTurn("sess-2", "t1");
         return withdraw(Grant("sess-2"), body, "1", id);
       },
       403},
      {"no grant", [&] { return withdraw(std::string(43, 'b'), body, "1", id); }, 403},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.send().status, r.status);
    const std::vector<QuestionRequestRecord> listed = bridge_->Pending(ctx, scope);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].request_id, id);
  }
  const Reply withdrawn = withdraw(cap_, body, "1", id);
  ASSERT_EQ(withdrawn.status, 200) << withdrawn.body;
  EXPECT_EQ(Field(withdrawn, "status"), "cancelled");
  EXPECT_EQ(Field(withdrawn, "request_id"), id);
  EXPECT_TRUE(bridge_->Pending(ctx, scope).empty());
  EXPECT_TRUE(errors::Is(Submit(id, {{"q1", {"pg", ""}}}).error(), kErrStaleQuestion));
  // The exact retry of the call in its turn asks the user again, as a question of its own.
  const Reply retried = Post(cap_, body);
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(Field(retried, "status"), "pending");
  const std::string again = Field(retried, "request_id");
  EXPECT_NE(again, id);
  const std::vector<QuestionRequestRecord> listed = bridge_->Pending(ctx, scope);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].request_id, again);
  EXPECT_TRUE(errors::Is(Submit(id, {{"q1", {"pg", ""}}}).error(), kErrStaleQuestion));
  // A late withdrawal naming the first question leaves the second one asked.
  EXPECT_EQ(withdraw(cap_, body, "1", id).status, 403);
  EXPECT_EQ(bridge_->Pending(ctx, scope).size(), 1u);
  // A question its turn took away is no call's to ask again: the next turn's retry is new.
  verifier_->SetTurn("sess-1", "t2");
  EXPECT_EQ(Field(Post(cap_, Ask("ask-0003", kOne)), "status"), "pending");
  EXPECT_TRUE(errors::Is(Submit(again, {{"q1", {"pg", ""}}}).error(), kErrStaleQuestion));
}

// An answer counts as given once the asking call reads it. One its call never read (the call
// withdrew first, or its turn ended) is taken back and the answering side told so; the call's
// retry then asks again. One the call read stays, whatever withdrawal follows, and the retry
// reads it; so does a skip.
TEST_F(QuestionBridgeTest, AnAnswerIsGivenOnceItsAgentIsWrittenItAndTakenBackOtherwise) {
  const auto ctx = platform::sync::Background();
  const Scope scope = SessionScope("sess-1");
  const std::string body = Ask("ask-0001", kOne);
  enum class Then { kRead, kWithdraw, kReceipt };
  auto read = [&](const std::string& named, Then then) {
    std::vector<std::string> headers = {"Authorization: Bearer " + cap_,
                                        std::string(kQuestionPollHeader) + ": " + named};
    if (then == Then::kWithdraw) headers.push_back(std::string(kQuestionWithdrawHeader) + ": 1");
    if (then == Then::kReceipt) headers.push_back(std::string(kQuestionReceiptHeader) + ": 1");
    return Curl("/ask", headers, body);
  };
  // The user answers; the call withdraws before its next read.
  std::string id = Field(Post(cap_, body), "request_id");
  ASSERT_TRUE(Submit(id, {{"q1", {"pg", ""}}}));
  std::optional<errors::Status> receipt;
  std::thread answering([&] { receipt = bridge_->AwaitReceipt(ctx, id, scope); });
  const Reply withdrawn = read(id, Then::kWithdraw);
  answering.join();
  ASSERT_TRUE(receipt.has_value());
  ASSERT_FALSE(*receipt);
  EXPECT_TRUE(errors::Is(receipt->error(), kErrAnswerNotReceived));
  EXPECT_EQ(Field(withdrawn, "status"), "cancelled") << withdrawn.body;
  EXPECT_EQ(withdrawn.body.find("answers"), std::string::npos) << withdrawn.body;
  EXPECT_EQ(Field(read(id, Then::kRead), "status"), "cancelled");
  // The call's retry asks the user again; the call reads the answer, but its agent gives the
  // call up before the answer is written (its reply crossed the agent's cancel): the withdrawal
  // takes the answer back, and the user is told it did not arrive.
  Reply retried = Post(cap_, body);
  EXPECT_EQ(Field(retried, "status"), "pending") << retried.body;
  id = Field(retried, "request_id");
  ASSERT_TRUE(Submit(id, {{"q1", {"lite", ""}}}));
  std::thread crossed([&] { receipt = bridge_->AwaitReceipt(ctx, id, scope); });
  EXPECT_EQ(Field(read(id, Then::kRead), "status"), "submitted");
  EXPECT_EQ(Field(read(id, Then::kWithdraw), "status"), "cancelled");
  crossed.join();
  EXPECT_TRUE(errors::Is(receipt->error(), kErrAnswerNotReceived));
  // The next retry asks again; this time its agent is written the answer, and says so.
  retried = Post(cap_, body);
  EXPECT_EQ(Field(retried, "status"), "pending") << retried.body;
  id = Field(retried, "request_id");
  ASSERT_EQ(bridge_->Pending(ctx, scope).size(), 1u);
  ASSERT_TRUE(Submit(id, {{"q1", {"lite", ""}}}));
  std::thread given([&] { receipt = bridge_->AwaitReceipt(ctx, id, scope); });
  const Reply delivered = read(id, Then::kRead);
  EXPECT_EQ(Field(delivered, "status"), "submitted") << delivered.body;
  EXPECT_EQ(Field(read(id, Then::kReceipt), "status"), "submitted");
  given.join();
  EXPECT_TRUE(*receipt) << receipt->error().Message();
  // A withdrawal after the receipt takes nothing back: the agent's retry reads the answer.
  EXPECT_EQ(Field(read(id, Then::kWithdraw), "status"), "submitted");
  const Reply after = Post(cap_, body);
  EXPECT_EQ(Field(after, "status"), "submitted") << after.body;
  EXPECT_NE(after.body.find(R"("option_id":"lite")"), std::string::npos) << after.body;
  EXPECT_TRUE(bridge_->AwaitReceipt(ctx, id, scope));
  // A skip stays skipped too.
  const std::string skipped = Field(Post(cap_, Ask("ask-0002", kOne)), "request_id");
  ASSERT_TRUE(bridge_->Respond(ctx, skipped, "skip", {}, scope));
  EXPECT_EQ(Field(Post(cap_, Ask("ask-0002", kOne)), "status"), "skipped");
  const Reply late_skip =
      Curl("/ask",
           {"Authorization: Bearer " + cap_, std::string(kQuestionPollHeader) + ": " + skipped,
            std::string(kQuestionWithdrawHeader) + ": 1"},
           Ask("ask-0002", kOne));
  EXPECT_EQ(Field(late_skip, "status"), "skipped") << late_skip.body;

  // The turn ends with an answer its call never read: taken back at once.
  const std::string last = Field(Post(cap_, Ask("ask-0003", kOne)), "request_id");
  ASSERT_TRUE(Submit(last, {{"q1", {"pg", ""}}}));
  verifier_->SetTurn("sess-1", "t2");
  receipt = bridge_->AwaitReceipt(ctx, last, scope);
  EXPECT_TRUE(errors::Is(receipt->error(), kErrAnswerNotReceived));
  EXPECT_TRUE(errors::Is(bridge_->AwaitReceipt(ctx, "no-such-question", scope).error(),
                         kErrAnswerNotReceived));
}

// A call that stops asking without a word while its turn runs (its agent paused, as on a
// suspended machine) outlasts the receipt time-out: the answer is kept for it, never reading
// cancelled, and the call reads it when it comes back; its receipt then gives it. Had its turn
// ended meanwhile, or the call been given up, the answer would be taken back.
TEST_F(QuestionBridgeTest, AnAnswerAPausedCallHasNotReadIsKeptForItsReturn) {
  QuestionBridgeOptions options;
  options.receipt_timeout = std::chrono::milliseconds(1);
  auto b = QuestionBridge::New(verifier_, &clock_, options);
  ASSERT_TRUE(b);
  bridge_ = std::move(*b);
  cap_ = Grant("sess-1");
  const auto ctx = platform::sync::Background();
  const Scope scope = SessionScope("sess-1");
  const std::string body = Ask("ask-0001", kOne);
  auto poll = [&](const std::string& named, bool receipt) {
    std::vector<std::string> headers = {"Authorization: Bearer " + cap_,
                                        std::string(kQuestionPollHeader) + ": " + named};
    if (receipt) headers.push_back(std::string(kQuestionReceiptHeader) + ": 1");
    return Curl("/ask", headers, body);
  };
  std::string id = Field(Post(cap_, body), "request_id");
  ASSERT_TRUE(Submit(id, {{"q1", {"pg", ""}}}));
  EXPECT_TRUE(errors::Is(bridge_->AwaitReceipt(ctx, id, scope).error(), kErrAnswerKept));
  EXPECT_TRUE(bridge_->Pending(ctx, scope).empty());  // answered: not asked again meanwhile
  // The call comes back: it reads the answer, and its receipt gives it.
  const Reply back = poll(id, false);
  EXPECT_EQ(Field(back, "status"), "submitted") << back.body;
  EXPECT_NE(back.body.find(R"("option_id":"pg")"), std::string::npos) << back.body;
  EXPECT_EQ(Field(poll(id, true), "status"), "submitted");
  EXPECT_TRUE(bridge_->AwaitReceipt(ctx, id, scope));

  // Kept, then its turn ends before the call came back: taken back, and the user is told.
  id = Field(Post(cap_, Ask("ask-0002", kOne)), "request_id");
  ASSERT_TRUE(Submit(id, {{"q1", {"lite", ""}}}));
  EXPECT_TRUE(errors::Is(bridge_->AwaitReceipt(ctx, id, scope).error(), kErrAnswerKept));
  verifier_->SetTurn("sess-1", "t2");
  EXPECT_TRUE(errors::Is(bridge_->AwaitReceipt(ctx, id, scope).error(), kErrAnswerNotReceived));
}

TEST_F(QuestionBridgeTest, EightPendingPerTurnAndOlderThanADayIsCancelled) {
  const auto ctx = platform::sync::Background();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    Reply r = Post(cap_, Ask("req-000" + std::to_string(i), kOne));
    ASSERT_EQ(r.status, 200) << i;
    ids.push_back(Field(r, "request_id"));
    if (i % 2 == 1) clock_.Advance(1'000'000);  // pairs stored at one instant
  }
  Reply ninth = Post(cap_, Ask("req-0009", kOne));
  EXPECT_EQ(ninth.status, 503);
  EXPECT_EQ(ninth.body, "Question capacity\n");
  // Pending lists oldest first, one instant in request id order.
  std::vector<QuestionRequestRecord> listed = bridge_->Pending(ctx, SessionScope("sess-1"));
  ASSERT_EQ(listed.size(), 8u);
  for (size_t i = 0; i + 1 < listed.size(); i += 2) {
    EXPECT_LT(listed[i].request_id, listed[i + 1].request_id);
  }
  EXPECT_EQ(listed.front().request_id, std::min(ids[0], ids[1]));
  // Each listed with how long it has waited since it was asked: the first pair 4 ms, the last 1.
  EXPECT_EQ(listed.front().waited_ms, 4);
  EXPECT_EQ(listed.back().waited_ms, 1);
  // An answered one frees its place; so does a skipped one.
  ASSERT_TRUE(Submit(ids[0], {{"q1", {"pg", ""}}}));
  ASSERT_TRUE(bridge_->Respond(ctx, ids[1], "skip", {}, SessionScope("sess-1")));
  ASSERT_EQ(Post(cap_, Ask("req-0009", kOne)).status, 200);
  ASSERT_EQ(Post(cap_, Ask("req-0010", kOne)).status, 200);
  EXPECT_EQ(Post(cap_, Ask("req-0011", kOne)).status, 503);

  // 23 h 59 min after the first: still pending; at 24 h: cancelled at the next check.
  clock_.Set(Instant::FromUnixMillis(1'700'000'000'000 + (24 * 3600 - 60) * int64_t{1000}));
  listed = bridge_->Pending(ctx, SessionScope("sess-1"));
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed.front().waited_ms, (24 * 3600 - 60) * int64_t{1000} - 1);
  clock_.Set(Instant::FromUnixMillis(1'700'000'000'000 + 24 * 3600 * int64_t{1000} + 3));
  EXPECT_EQ(bridge_->Pending(ctx, SessionScope("sess-1")).size(), 2u);
  Reply cancelled = Post(cap_, Ask("req-0002", kOne));
  EXPECT_EQ(Field(cancelled, "status"), "cancelled");
}

TEST_F(QuestionBridgeTest, TheClientWaitsUntilAnsweredAndTheTurnsEndCancels) {
  auto client = QuestionClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const canonical::Object object = Args(Ask("req-0001", kOne));
  const Scope scope = SessionScope("sess-1");
  const auto ctx = platform::sync::Background();

  // Answered while the client polls.
  std::optional<errors::Result<canonical::Value>> result;
  std::thread asker([&] { result = (*client)->AskUser(ctx, scope, object); });
  std::vector<QuestionRequestRecord> listed;
  while ((listed = bridge_->Pending(ctx, scope)).empty()) std::this_thread::yield();
  ASSERT_TRUE(Submit(listed[0].request_id, {{"q1", {"lite", ""}}}));
  asker.join();
  ASSERT_TRUE(result && *result) << (*result).error().Message();
  EXPECT_EQ(*canonical::Encode(**result),
            R"({"answers":{"q1":{"option_id":"lite"}},"request_id":")" + listed[0].request_id +
                R"(","status":"submitted","turn_key":"turn_t1"})");
  // A call with no writer's slot is live when it reads the answer: the answer is given.
  EXPECT_TRUE(bridge_->AwaitReceipt(ctx, listed[0].request_id, scope));

  // The turn ends while the client polls: the question is cancelled, the client returns it.
  const auto second = Args(Ask("req-0002", kOne));
  std::thread ended([&] { result = (*client)->AskUser(ctx, scope, second); });
  while (bridge_->Pending(ctx, scope).empty()) std::this_thread::yield();
  verifier_->SetTurn("sess-1", "t2");
  ended.join();
  ASSERT_TRUE(*result);
  EXPECT_EQ(canonical::FindString((*result)->AsObject(), "status").value_or(""), "cancelled");

  // The tool call is cancelled: the client stops with the context's error.
  auto [cancellable, cancel] = platform::sync::WithCancel(ctx);
  const auto third = Args(Ask("req-0003", kOne));
  std::thread waiting([&] { result = (*client)->AskUser(cancellable, scope, third); });
  while (bridge_->Pending(ctx, scope).empty()) std::this_thread::yield();
  cancel();
  waiting.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(errors::Is(result->error(), platform::sync::kErrCanceled));
  // Its question went with it: the user is not left answering nobody.
  EXPECT_TRUE(bridge_->Pending(ctx, scope).empty());

  // The client runs the argument check before it sends anything.
  const auto bad = Args(Ask("short", kOne));
  auto refused = (*client)->AskUser(ctx, scope, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid question");
}

// The client of a call whose answer is written on a line (its context carries the writer's
// slot) tells the bridge, once the slot goes, whether its agent was written the answer: the
// answer route then says given, or not received (the call was given up between its read and
// the write, as when the agent's cancel crosses the answer).
TEST_F(QuestionBridgeTest, TheClientTellsWhetherItsAgentWasWrittenTheAnswer) {
  auto client = QuestionClient::New(bridge_->URL(), cap_);
  ASSERT_TRUE(client);
  const Scope scope = SessionScope("sess-1");
  const auto ctx = platform::sync::Background();
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "given up");
    const auto args = Args(Ask(written ? "req-0001" : "req-0002", kOne));
    std::optional<errors::Status> receipt;
    std::thread user([&] {
      std::vector<QuestionRequestRecord> listed;
      while ((listed = bridge_->Pending(ctx, scope)).empty()) std::this_thread::yield();
      EXPECT_TRUE(Submit(listed[0].request_id, {{"q1", {"pg", ""}}}));
      receipt = bridge_->AwaitReceipt(ctx, listed[0].request_id, scope);
    });
    {
      mcpserver::HeldCompletion held;
      auto result = (*client)->AskUser(mcpserver::WithHeldCompletion(ctx, &held), scope, args);
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(canonical::FindString(result->AsObject(), "status").value_or(""), "submitted");
      if (written) held.Complete(false);
    }
    user.join();
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(static_cast<bool>(*receipt), written);
    if (!written) {
      EXPECT_TRUE(errors::Is(receipt->error(), kErrAnswerNotReceived));
    }
  }
}

TEST_F(QuestionBridgeTest, GrantsAreStableAndAFullTableForgetsRevokedOnes) {
  const auto ctx = platform::sync::Background();
  EXPECT_EQ(Grant("sess-1"), cap_);
  EXPECT_NE(Grant("sess-1", "lease-2"), cap_);
  EXPECT_NE(Grant("sess-1", "lease-1", 2), cap_);
  struct Case {
    std::string name, authority, lease;
    int64_t generation;
    Scope scope;
  };
  Scope no_host = SessionScope("sess-1");
  no_host.host_id.clear();
  const std::vector<Case> bad = {
      {"short authority", std::string(63, 'a'), "lease-1", 1, SessionScope("sess-1")},
      {"no lease", std::string(64, 'a'), "", 1, SessionScope("sess-1")},
      {"generation 0", std::string(64, 'a'), "lease-1", 0, SessionScope("sess-1")},
      {"no host", std::string(64, 'a'), "lease-1", 1, no_host},
      {"no session", std::string(64, 'a'), "lease-1", 1, SessionScope("")},
  };
  for (const Case& c : bad) {
    auto g = bridge_->GrantStable(ctx, c.authority, c.generation, c.lease, c.scope);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().Message(), "invalid question grant") << c.name;
  }
  verifier_->Revoke("gone");
  auto revoked =
      bridge_->GrantStable(ctx, std::string(64, 'a'), 1, "lease-1", SessionScope("gone"));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Message(), "fake: runtime_lease_expired");

  // 300 leases of one session: the table fills, then forgets the leases that no longer verify.
  std::set<std::string> live;
  for (int i = 0; bridge_->GrantCount() < kQuestionGrantCap; ++i) {
    live.insert(Grant("sess-3", "lease-" + std::to_string(i)));
  }
  auto full = bridge_->GrantStable(ctx, std::string(64, 'a'), 1, "lease-x", SessionScope("sess-4"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "question capacity");
  verifier_->Revoke("sess-3");
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(verifier_->mu);
      verifier_->leases["sess-5"] = "lease-" + std::to_string(i);
    }
    ASSERT_FALSE(Grant("sess-5", "lease-" + std::to_string(i)).empty()) << i;
  }
  EXPECT_EQ(Grant("sess-1"), cap_);
}

TEST_F(QuestionBridgeTest, SettledQuestionsOfEndedTurnsLeaveWhenTheTableFills) {
  // 1,100 questions, eight per turn, each turn ending after its questions were answered.
  const auto ctx = platform::sync::Background();
  for (int i = 0; i < 1100; ++i) {
    if (i % 8 == 0) verifier_->SetTurn("sess-1", "t" + std::to_string(i / 8));
    Reply r = PostInProcess(cap_, Ask("req-" + std::to_string(10000 + i), kOne));
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
    if (i % 3 == 0) {
      ASSERT_TRUE(Submit(Field(r, "request_id"), {{"q1", {"pg", ""}}}));
    }
  }
  EXPECT_LE(bridge_->EntryCount(), kQuestionEntryCap);
  // A question of the live turn is still answered by its retry.
  EXPECT_EQ(Field(Post(cap_, Ask("req-11099", kOne)), "status"), "pending");
  // Of the last turn's four, one was answered.
  EXPECT_EQ(bridge_->Pending(ctx, SessionScope("sess-1")).size(), 3u);
}

// Pending questions of live turns are never pruned: once they fill the table, a new ask of
// another live turn is refused 503 until one of those turns ends.
TEST_F(QuestionBridgeTest, PendingQuestionsOfLiveTurnsFillTheTableAndRefuseMore) {
  verifier_->SetTurn("sess-1", "t-own");
  const size_t turns = kQuestionEntryCap / kQuestionsPerTurn;
  std::vector<std::string> caps;
  for (size_t t = 0; t < turns; ++t) {
    const std::string session = "full-" + std::to_string(t);
    verifier_->SetTurn(session, "t1");
    caps.push_back(Grant(session));
    for (size_t q = 0; q < kQuestionsPerTurn; ++q) {
      Reply r =
          PostInProcess(caps.back(), Ask("req-" + std::to_string(100000 + t * 100 + q), kOne));
      ASSERT_EQ(r.status, 200) << t << "/" << q << " " << r.body;
    }
  }
  ASSERT_EQ(bridge_->EntryCount(), kQuestionEntryCap);
  Reply refused = PostInProcess(cap_, Ask("req-99999", kOne));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, "Question capacity\n");
  EXPECT_EQ(bridge_->EntryCount(), kQuestionEntryCap);
  // One of the turns ends: its questions make room.
  verifier_->SetTurn("full-0", "");
  Reply taken = PostInProcess(cap_, Ask("req-99999", kOne));
  EXPECT_EQ(taken.status, 200) << taken.body;
}

// A client that sends its asks and never reads the answers is dropped once a write has waited
// for the bridge's write time-out (5 seconds unless set, short here).
// The agent's question and its options are shown to the user: a credential in them is marked in
// place, the rest of the text kept.
TEST(QuestionRecord, ACredentialInTheQuestionOrAnOptionIsMarked) {
  const std::string key = "ghp_Nq81Lw72Er63Ty54Ui45";
  const std::string openai = "sk-proj-Zx81Qw72Er63Vb54";
  auto r = QuestionRequestOf(Args(R"({"request_id":"req-0001","questions":[{"id":"q1",)"
                                  R"("header":"Push )" +
                                  key + R"(","question":"Push with )" + key +
                                  R"( now?","options":[{"id":"y","label":"yes )" + openai +
                                  R"(","description":"use )" + openai +
                                  R"("},)"
                                  R"({"id":"n","label":"no"}]}]})"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->questions.size(), 1u);
  const QuestionRecord& q = r->questions[0];
  EXPECT_EQ(q.header, "Push [credential redacted]");
  EXPECT_EQ(q.question, "Push with [credential redacted] now?");
  ASSERT_EQ(q.options.size(), 2u);
  EXPECT_EQ(q.options[0].label, "yes [credential redacted]");
  EXPECT_EQ(q.options[0].description, "use [credential redacted]");
  EXPECT_EQ(q.options[1].label, "no");
  EXPECT_EQ(r->JSON().find("Nq81"), std::string::npos);
  EXPECT_EQ(r->JSON().find("Zx81"), std::string::npos);
}

TEST(QuestionBridgeServer, AClientThatStopsReadingIsDropped) {
  EXPECT_EQ(QuestionBridgeOptions{}.write_timeout, std::chrono::seconds(5));
  auto verifier = std::make_shared<FakeQuestionVerifier>();
  verifier->SetTurn("sess-1", "t1");
  auto made =
      QuestionBridge::New(verifier, nullptr, {.write_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<QuestionBridge> bridge = std::move(*made);
  auto cap = bridge->GrantStable(platform::sync::Background(), std::string(64, 'a'), 1, "lease-1",
                                 SessionScope("sess-1"));
  ASSERT_TRUE(cap) << cap.error().Message();
  const std::string url = bridge->URL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 1024;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The same ask again and again on one connection: each is answered with its record.
  const std::string body = Ask("req-0001", kOne);
  const std::string one =
      "POST /ask HTTP/1.1\r\nHost: " + url.substr(7) + "\r\nAuthorization: Bearer " + *cap +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string requests;
  for (int i = 0; i < 40000; ++i) requests += one;
  size_t sent = 0;
  while (sent < requests.size()) {
    const ssize_t n =
        ::send(fd, requests.data() + sent, requests.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;  // the bridge stopped reading: its answers wait for this client
    sent += static_cast<size_t>(n);
  }
  // The bridge gives up the connection: its end leaves the established state (the kernel's
  // connection table shows it) while nothing here has read a byte.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const auto bridge_end_state = [&]() -> std::string {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state;
      fields >> slot >> from >> to >> state;
      auto port_of = [](const std::string& a) {
        return std::stoi(a.substr(a.find(':') + 1), nullptr, 16);
      };
      if (port_of(from) == port && port_of(to) == ntohs(local.sin_port)) return state;
    }
    return "gone";
  };
  std::string state = bridge_end_state();
  for (int i = 0; i < 6000 && state == "01"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = bridge_end_state();
  }
  EXPECT_NE(state, "01") << "the bridge still holds the connection";
  // What arrives is less than every answer, and then the end.
  std::string got;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  size_t answers = 0;
  for (size_t at = got.find("HTTP/1.1 200"); at != std::string::npos;
       at = got.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_GT(answers, 0u);
  EXPECT_LT(answers, sent / one.size());
  ::close(fd);
  bridge->Close();
}

}  // namespace
}  // namespace darovidiz::mcpbridge
