/*
 * Exercises the session context projection, the shared memory search and the session-scope read
 * against a store in each dialect the suite is instantiated for. The fixture builds a Main session
 * bound to goal-1 and a Side session linked to it. Tests then change the state through service
 * commands, or by direct SQL where they need damaged rows, and check what a read answers. Tests of
 * repeated session-scope reads compare the service with a second one over the same store and clock
 * that keeps no answers. Commands carry expected versions, so the helpers read the current stream
 * version just before they write.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/contract.h"
#include "core/working_context.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/context_working_testing.h"
#include "service/goal_testing.h"
#include "service/session.h"
#include "service/working_context.h"

namespace darovidiz::service {
namespace {

using canonical::Value;

// A Main session bound to goal-1 (its own root, user-1 a member) and a Side session linked to
// it, both made through the service.
class ProjectionTest : public WorkingContextTestBase {
 protected:
  // The order matters: the root is seeded for the Main session's id, the binding needs that root,
  // and the Side session is made from the bound Main session.
  void SetUp() override {
    WorkingContextTestBase::SetUp();
    // The base may skip a dialect or fail while opening its store; going on would use a store that
    // is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    main_ = NewSession("main");
    ASSERT_NO_FATAL_FAILURE(SeedRoot(main_));
    ASSERT_NO_FATAL_FAILURE(Bind(Meta("bind", main_)));
    // The version is read after the binding, so the command expects the Main session as the
    // binding left it.
    core::CreateSideContextSessionCommand c{main_, VersionOf(main_)};
    auto side = service().CreateSideContextSession(core::CallContext{}, Meta("side", main_), c);
    ASSERT_TRUE(side) << FaultText(side);
    side_ = side->value.session.session.session.session_id;
  }

  // Read anew for each command because writes and checkpoints move the stream on. The cast gives
  // QueryText a text column, and stoll turns it back into a number.
  int64_t Stream() {
    return std::stoll(
        QueryText("SELECT CAST(stream_version AS TEXT) FROM goals WHERE id = 'goal-1'"));
  }

  // A shared memory of goal-1 holding payload, valid from an hour before the clock.
  static domain::MemoryWrite Shared(std::string id, domain::MemoryPayload payload) {
    domain::MemoryWrite w;
    w.memory_id = std::move(id);
    w.visibility = "shared";
    w.payload = std::move(payload);
    w.provenance.kind = "agent";
    w.provenance.actor_id = "user-1";
    w.provenance.captured_at = kNow;
    // 3600 seconds before kNow, so the memory is valid at the fixture's clock; valid_to stays
    // unset and it does not expire unless a test sets one.
    w.temporal.valid_from = Instant{kNow.seconds - 3600, 0};
    w.temporal.transaction_from = kNow;
    return w;
  }
  // Leaves purpose unset, so a memory made this way does not raise truncated by itself. Tests that
  // expect the mark get it from a withheld memory or from a limit.
  static domain::MemoryPayload Working(std::string key, Value value) {
    domain::WorkingMemoryPayload p;
    p.key = std::move(key);
    p.value = std::move(value);
    return domain::MemoryPayload{p};
  }

  void Write(std::vector<domain::MemoryWrite> writes) {
    core::WriteMemoryCommand cmd;
    cmd.root_goal_id = "goal-1";
    cmd.writes = std::move(writes);
    cmd.expected_stream_version = Stream();
    // The counter gives each command an id of its own, so that a second write in one test is a new
    // command and not a repeat of the first.
    auto r = service().WriteMemory(core::CallContext{},
                                   Meta("memory-write-" + std::to_string(++writes_), main_), cmd);
    ASSERT_TRUE(r) << FaultText(r);
  }

  void Checkpoint(std::vector<std::string> next_actions) {
    core::CheckpointCommand cmd;
    cmd.goal_id = "goal-1";
    // The summary and the focus are fixed texts that the Side session test looks for; callers
    // choose the next actions.
    cmd.progress = {0.5, "half way", {}};
    cmd.working_state.focus = "ship";
    cmd.working_state.next_actions = std::move(next_actions);
    cmd.expected_stream_version = Stream();
    // Holds as long as a test leaves goal-1 at its first version; the stream version, which does
    // move, is read above.
    cmd.expected_goal_version = 1;
    auto r = service().Checkpoint(core::CallContext{},
                                  Meta("checkpoint-" + std::to_string(++writes_), main_), cmd);
    ASSERT_TRUE(r) << FaultText(r);
  }

  // Turns capture on, expecting policy revision 0, then captures onto context revision 0 under the
  // policy {true, 1}. Both expectations fit a session without a policy change or capture so far,
  // so a test can call this once.
  void CaptureOnMain(std::string request, std::string report) {
    ASSERT_EQ(FaultText(SetPolicy(main_, true, 0, "policy-main")), "ok");
    ASSERT_EQ(FaultText(Capture(main_, 0, {true, 1}, Source(), std::move(request),
                                std::move(report), "capture-main")),
              "ok");
  }

  // The id is empty because a read is not a command and has nothing to replay.
  errors::Result<core::SessionContextProjection> Read(const std::string& session) {
    return service().GetSessionContext(core::CallContext{}, Meta("", session));
  }
  errors::Result<core::SessionContextProjection> ReadOwn(const std::string& session) {
    return service().GetOwnSessionContext(core::CallContext{}, Meta("", session));
  }
  errors::Result<core::SessionContextProjection> Search(const std::string& session,
                                                        std::string_view query) {
    return service().SearchSessionSharedContext(core::CallContext{}, Meta("", session), query);
  }

  // A service over the same store and clock that keeps no session-scope answer: every read of
  // it builds its answer afresh.
  Service FreshService() {
    Options options;
    options.clock = &clock_source_;
    // Zero kept answers is what makes this service the reference: it shares the store and clock
    // source with service(), so a difference between the two can only come from an answer kept too
    // long.
    options.session_scopes = 0;
    // value() fails the test (by its exception) when the service cannot be made.
    return NewWithOptions(store_.get(), options).value();
  }

  // A projection that cannot be encoded gives "?", which fails a comparison with real text instead
  // of ending the test run.
  static std::string JSON(const core::SessionContextProjection& p) {
    return domain::TaggedJSON(p).value_or("?");
  }
  static std::vector<std::string> MemoryIDs(const core::SessionContextProjection& p) {
    std::vector<std::string> out;
    for (const auto& m : p.shared_memories) {
      // Entries are held as raw JSON text, so the id has to be decoded from it. The order of the
      // entries is kept, which lets tests check ranking and cutting.
      auto v = canonical::Decode(m.text);
      out.push_back(v ? std::string(v->AsObject().Find("memory_id")->AsString()) : "?");
    }
    return out;
  }

  std::string main_;
  std::string side_;
  // Shared by Write and Checkpoint: a write followed by a checkpoint gives memory-write-1 and
  // checkpoint-2.
  int writes_ = 0;
};

// Follows one session through its states: no policy, capture on with nothing stored, one captured
// turn, and capture off again with that turn still stored.
TEST_P(ProjectionTest, StatusFollowsThePolicyAndTheCaptures) {
  auto fresh = Read(main_);
  ASSERT_TRUE(fresh) << FaultText(fresh);
  // The policy starts disabled, and a disabled policy decides the status even when there is no
  // capture to suppress.
  EXPECT_EQ(fresh->status, "capture_suppressed");
  EXPECT_EQ(fresh->context_revision, 0);
  EXPECT_FALSE(fresh->capture_policy.enabled);
  EXPECT_EQ(fresh->scope, "own_session");
  ASSERT_TRUE(fresh->root);
  EXPECT_EQ(fresh->root->goal_id, "goal-1");
  EXPECT_TRUE(fresh->untrusted);
  EXPECT_TRUE(fresh->external_state_unverified);
  ASSERT_EQ(FaultText(SetPolicy(main_, true, 0, "policy-main")), "ok");
  // With capture on and revision 0 neither status rule applies, so the projection's initial status
  // shows.
  EXPECT_EQ(Read(main_)->status, "empty");
  ASSERT_EQ(FaultText(Capture(main_, 0, {true, 1}, Source(), "ask", "told", "capture-main")), "ok");
  auto captured = Read(main_);
  ASSERT_TRUE(captured) << FaultText(captured);
  EXPECT_EQ(captured->status, "last_captured_turn");
  EXPECT_EQ(captured->observations.size(), 2u);
  ASSERT_TRUE(captured->captured_at);
  // The clock has not moved since the capture, so the stored time, parsed back from its text,
  // equals kNow exactly.
  EXPECT_EQ(*captured->captured_at, kNow);

  // Capture off: the stored turns still show, marked suppressed; the own read shows none.
  ASSERT_EQ(FaultText(SetPolicy(main_, false, 1, "policy-off")), "ok");
  auto off = Read(main_);
  ASSERT_TRUE(off) << FaultText(off);
  EXPECT_EQ(off->status, "capture_suppressed");
  EXPECT_EQ(off->observations.size(), 2u);
  auto own = ReadOwn(main_);
  ASSERT_TRUE(own) << FaultText(own);
  EXPECT_TRUE(own->observations.empty());
  EXPECT_FALSE(own->captured_at);
  EXPECT_FALSE(own->latest_source);
  const std::string text = JSON(*own);
  // The JSON is searched as well, because a field that was reset must be absent from the text and
  // not written as an empty value.
  EXPECT_EQ(text.find("captured_at"), std::string::npos);

  // An empty session id is refused by the check of the meta, before the clock or the store is
  // read.
  EXPECT_EQ(FaultText(service().GetSessionContext(core::CallContext{}, Meta("", ""))),
            "domain_validation_failed 422: session identity is required");
}

TEST_P(ProjectionTest, ASideSessionReadsItsMainContext) {
  // The angle brackets are there for the escaping check near the end of the test.
  ASSERT_NO_FATAL_FAILURE(CaptureOnMain("the <request>", "the report"));
  // Four next actions, one more than a projection lists, so the last must be missing from the
  // answer.
  ASSERT_NO_FATAL_FAILURE(Checkpoint({"one", "two", "three", "four"}));
  std::vector<domain::MemoryWrite> writes;
  // Six memories for a projection that lists five.
  for (int i = 1; i <= 6; ++i) {
    writes.push_back(
        Shared("mem-" + std::to_string(i),
               Working("note-" + std::to_string(i), Value("value " + std::to_string(i)))));
  }
  // Its id sorts before the others, so it is the first candidate. If a withheld memory used up a
  // place in the list, only four of the others would show.
  writes.push_back(Shared("mem-0-secret", Working("db_password", Value("hunter2"))));
  ASSERT_NO_FATAL_FAILURE(Write(std::move(writes)));

  auto p = Read(side_);
  ASSERT_TRUE(p) << FaultText(p);
  EXPECT_EQ(p->scope, "parent_read_only");
  EXPECT_EQ(p->parent_session_id, main_);
  EXPECT_EQ(p->relation_version, 1);
  EXPECT_EQ(p->status, "last_captured_turn");
  // An empty reason tells that the link, the Main session, the working context, the root and the
  // checkpoint could all be used.
  EXPECT_EQ(p->unavailable_reason, "");
  ASSERT_EQ(p->observations.size(), 2u);
  EXPECT_EQ(p->observations[0].text, "the <request>");
  ASSERT_TRUE(p->root);
  EXPECT_EQ(p->root->goal_id, "goal-1");
  ASSERT_TRUE(p->checkpoint);
  EXPECT_EQ(p->checkpoint->summary, "half way");
  EXPECT_EQ(p->checkpoint->focus, "ship");
  EXPECT_EQ(p->checkpoint->next_actions, (std::vector<std::string>{"one", "two", "three"}));
  // Five of the six, in id order; the secret (first by id) is withheld.
  EXPECT_EQ(MemoryIDs(*p), (std::vector<std::string>{"mem-1", "mem-2", "mem-3", "mem-4", "mem-5"}));
  // Two losses lie behind the mark here: the withheld memory and the list limit.
  EXPECT_TRUE(p->truncated);
  const std::string text = JSON(*p);
  // Searches the whole text, so the withheld value may not appear in another field either.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_LE(text.size(), 8192u);
  // The projection is one JSON object with the keys in their order, < escaped.
  const auto keys = platform::oracle::RunPython(
      "import json, sys\np = json.loads(sys.argv[1])\n"
      "print(list(p)[:4], p['shared_memories'][0], '\\\\u003c' in sys.argv[1])\n",
      {text});
  ASSERT_TRUE(keys);
  // The entry's keys come out in alphabetical order because canonical encoding sorts them, while
  // the projection's own keys keep the order of its fields.
  EXPECT_EQ(*keys,
            "['schema_version', 'source', 'scope', 'parent_session_id'] {'memory_id': 'mem-1', "
            "'payload': {'key': 'note-1', 'kind': 'working', 'value': 'value 1'}, 'revision': 1} "
            "True\n");

  // Read as its own, the Side session sees its own (empty) context.
  auto own = ReadOwn(side_);
  ASSERT_TRUE(own) << FaultText(own);
  EXPECT_EQ(own->scope, "own_session");
  EXPECT_EQ(own->status, "capture_suppressed");
  EXPECT_TRUE(own->observations.empty());
  EXPECT_FALSE(own->root);
}

// The damage adds up from step to step, from the part ReadBody reaches last to the one it reaches
// first. Each new fault is met before the earlier ones and so decides the reason, which makes the
// order of the steps matter.
TEST_P(ProjectionTest, UnusableLinksAndCheckpointsAreReported) {
  ASSERT_NO_FATAL_FAILURE(CaptureOnMain("ask", "told"));
  ASSERT_NO_FATAL_FAILURE(Checkpoint({"go"}));
  // A checkpoint that no longer verifies is left out; the rest still shows.
  ASSERT_NO_FATAL_FAILURE(
      MustExec("UPDATE checkpoints SET state_hash = '" + std::string(64, '0') + "'"));
  auto broken = Read(side_);
  ASSERT_TRUE(broken) << FaultText(broken);
  // The status is still that of a good capture, since a bad checkpoint sets only the reason.
  EXPECT_EQ(broken->status, "last_captured_turn");
  EXPECT_EQ(broken->unavailable_reason, "checkpoint_integrity");
  EXPECT_FALSE(broken->checkpoint);
  EXPECT_TRUE(broken->root);

  // A tampered working context makes the projection unavailable, not an error.
  ASSERT_NO_FATAL_FAILURE(
      MustExec("UPDATE session_working_context SET content_hash = '" + std::string(64, '1') + "'"));
  // The stored hash no longer fits the payload, so loading the working context fails and the
  // projection ends before the root or the checkpoint.
  auto tampered = Read(side_);
  ASSERT_TRUE(tampered) << FaultText(tampered);
  EXPECT_EQ(tampered->status, "unavailable");
  EXPECT_EQ(tampered->unavailable_reason, "working_context_integrity");

  // The link itself is still active here; it is the Main session that fails the check for an open
  // session.
  ASSERT_NO_FATAL_FAILURE(
      MustExec("UPDATE sessions SET status = 'closed' WHERE id = '" + main_ + "'"));
  auto closed = Read(side_);
  ASSERT_TRUE(closed) << FaultText(closed);
  EXPECT_EQ(closed->unavailable_reason, "parent_unavailable");

  // The reads run as user-1, so a link owned by user-2 is refused before the Main session is
  // looked at.
  ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE session_context_links SET owner_actor_id = 'user-2'"));
  auto foreign = Read(side_);
  ASSERT_TRUE(foreign) << FaultText(foreign);
  EXPECT_EQ(foreign->status, "unavailable");
  EXPECT_EQ(foreign->unavailable_reason, "relation_unavailable");
  // The parent and the version are filled in before the link is checked, which is why they appear
  // although it cannot be used.
  EXPECT_EQ(foreign->parent_session_id, main_);
  EXPECT_EQ(foreign->relation_version, 1);
  EXPECT_FALSE(foreign->root);
}

// Checks the first stage of the cutting: memories alone are given up, and root and turns stay once
// enough of them are gone.
TEST_P(ProjectionTest, BigProjectionsLoseMemoriesFromTheEndFirst) {
  ASSERT_NO_FATAL_FAILURE(CaptureOnMain(std::string(600, 'q'), std::string(1200, 'r')));
  std::vector<domain::MemoryWrite> writes;
  // Five values cut to 1536 bytes take 7680 of the 8192 bytes before keys, turns and root are
  // counted, so at least one entry has to go. One entry alone stays below the 2048-byte entry
  // limit.
  for (int i = 1; i <= 5; ++i) {
    writes.push_back(Shared("big-" + std::to_string(i),
                            Working("k" + std::to_string(i), Value(std::string(2000, 'v')))));
  }
  ASSERT_NO_FATAL_FAILURE(Write(std::move(writes)));
  auto p = Read(side_);
  ASSERT_TRUE(p) << FaultText(p);
  EXPECT_LE(JSON(*p).size(), 8192u);
  EXPECT_TRUE(p->truncated);
  // Each value shows its first 1536 bytes; the last entries went first.
  const std::vector<std::string> ids = MemoryIDs(*p);
  ASSERT_FALSE(ids.empty());
  ASSERT_LT(ids.size(), 5u);
  // Ids must run from big-1 without a gap, which shows that entries were taken from the end and
  // not from the front or by size.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "big-" + std::to_string(i + 1));
  // The closing quote directly after the letters shows that no mark is appended to a cut value.
  EXPECT_NE(p->shared_memories[0].text.find(std::string(1536, 'v') + "\""), std::string::npos);
  EXPECT_TRUE(p->root);
  EXPECT_EQ(p->observations.size(), 2u);
}

// Covers the ranking by matched terms, the withholding of secrets, the bounds of a query and the
// refusals for a session without a usable Main session.
TEST_P(ProjectionTest, SearchRanksTheMainRootsSharedMemories) {
  std::vector<domain::MemoryWrite> writes;
  writes.push_back(Shared("m-1", Working("deploy", Value("blue green rollout"))));
  writes.push_back(Shared("m-2", Working("database", Value("postgres primary"))));
  writes.push_back(Shared("m-3", Working("deploy-window", Value("friday postgres freeze"))));
  // This memory would match both terms and tie with m-3, but its key splits into openai, api and
  // key and is withheld.
  writes.push_back(Shared("m-4", Working("openai_api_key", Value("postgres deploy"))));
  writes.push_back(Shared("m-5", Working("cache", Value("redis"))));
  ASSERT_NO_FATAL_FAILURE(Write(std::move(writes)));

  // Case and punctuation are ignored and a repeated term counts once. Otherwise the second
  // "deploy" would lift m-1 above m-2, whatever their ids.
  auto r = Search(side_, "Postgres DEPLOY deploy!!");
  ASSERT_TRUE(r) << FaultText(r);
  // m-3 holds both terms; m-1 and m-2 one each, in id order; the secret never shows.
  EXPECT_EQ(MemoryIDs(*r), (std::vector<std::string>{"m-3", "m-1", "m-2"}));
  EXPECT_TRUE(r->truncated);  // the withheld memory
  EXPECT_TRUE(r->observations.empty());
  EXPECT_FALSE(r->checkpoint);
  EXPECT_TRUE(r->root);

  // "payload" occurs in none of the keys or values but names a field of every encoded entry, so
  // all four visible memories match equally and come in id order.
  auto all = Search(side_, "Payload");
  ASSERT_TRUE(all) << FaultText(all);
  EXPECT_EQ(MemoryIDs(*all), (std::vector<std::string>{"m-1", "m-2", "m-3", "m-5"}));
  // A query of punctuation has no terms; it is accepted and matches nothing, unlike the blank
  // query below.
  auto none = Search(side_, "!?.");
  ASSERT_TRUE(none) << FaultText(none);
  EXPECT_TRUE(none->shared_memories.empty());

  constexpr std::string_view kBounded =
      "domain_validation_failed 422: a bounded context query is required";
  // 512 bytes is the longest query accepted; the next line adds one byte and is refused.
  EXPECT_EQ(FaultText(Search(side_, std::string(512, 'x'))), "ok");
  EXPECT_EQ(FaultText(Search(side_, std::string(513, 'x'))), kBounded);
  EXPECT_EQ(FaultText(Search(side_, " \t ")), kBounded);
  // The byte C3 begins a two-byte UTF-8 sequence that is not finished, so the query is not valid
  // text.
  EXPECT_EQ(FaultText(Search(side_, "ok\xc3")), kBounded);
  // The Main session has no link of its own. Search then refuses, where an ordinary read would
  // show the session's own context.
  EXPECT_EQ(FaultText(Search(main_, "deploy")), "not_found 404: Main context relation unavailable");
  ASSERT_NO_FATAL_FAILURE(
      MustExec("UPDATE sessions SET status = 'closed' WHERE id = '" + main_ + "'"));
  // A closed Main session gives the same refusal as a missing link, while GetSessionContext
  // reports it inside the projection.
  EXPECT_EQ(FaultText(Search(side_, "deploy")), "not_found 404: Main context relation unavailable");
}

// All six match equally, so id order decides and n-6 is left out. No memory is withheld here, so
// the mark comes from the limit alone.
TEST_P(ProjectionTest, SearchKeepsFiveOfMoreMatches) {
  std::vector<domain::MemoryWrite> writes;
  for (int i = 1; i <= 6; ++i) {
    writes.push_back(
        Shared("n-" + std::to_string(i), Working("note-" + std::to_string(i), Value("alpha"))));
  }
  ASSERT_NO_FATAL_FAILURE(Write(std::move(writes)));
  auto r = Search(side_, "alpha");
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(MemoryIDs(*r), (std::vector<std::string>{"n-1", "n-2", "n-3", "n-4", "n-5"}));
  EXPECT_TRUE(r->truncated);
}

// Needs no store: it calls the key test and the payload view directly and compares whole encoded
// texts.
TEST(ContextMemoryPayload, WithholdsSecretsAndBoundsTheRest) {
  struct KeyCase {
    std::string key;
    bool sensitive;
  } keys[] = {
      {"API-Key ", true},         {"api key", true},       {"apikey", false},
      {"password", true},         {"db_password", true},   {"openai_api_key", true},
      {"refreshToken", true},     {"OpenAIAPIKey", false}, {"openAiApiKey", true},
      {"x.secret.y", true},       {"authority", false},    {"oauth_state", false},
      {"Hidden-Reasoning", true}, {"keyboard", false},     {"provider_session_id", true},
  };
  // The two spellings of one name show where the split stops: "openAiApiKey" gives open, ai, api
  // and key and matches, but "OpenAIAPIKey" gives open, aiapi and key, because the run of capitals
  // AIAPI holds no boundary.
  for (const KeyCase& c : keys) EXPECT_EQ(SensitiveContextKey(c.key), c.sensitive) << c.key;

  // Puts both halves of the answer into one text, so a comparison covers the payload and the mark
  // together.
  const auto project = [](const domain::MemoryPayload& p) {
    auto [v, truncated] = ContextMemoryPayload(p);
    return (v ? canonical::Encode(*v).value_or("?") : std::string("withheld")) +
           (truncated ? " truncated" : "");
  };
  // An object is not a scalar, so the memory is withheld although its key is harmless.
  domain::WorkingMemoryPayload object_value{"k", Value(canonical::Object{}), {}, {}};
  EXPECT_EQ(project({object_value}), "withheld truncated");
  // The mark comes from the purpose "why", not from the value cut from 2000 to 1536 letters; the
  // next case, without a purpose, shows the same cut going unmarked.
  domain::WorkingMemoryPayload long_value{"k", Value(std::string(2000, 'z')), "why", {}};
  EXPECT_EQ(project({long_value}), R"({"key":"k","kind":"working","value":")" +
                                       std::string(1536, 'z') + R"("} truncated)");
  domain::WorkingMemoryPayload no_purpose{"k", Value(std::string(2000, 'z')), {}, {}};
  EXPECT_EQ(project({no_purpose}).find("truncated"), std::string::npos);

  domain::ProceduralMemoryPayload proc;
  proc.procedure = "release";
  proc.applicability = "always";
  // Five steps, of which three are shown. None has a guard and no text is near its limit, so the
  // two dropped steps account for the mark.
  for (int i = 1; i <= 5; ++i) proc.steps.push_back({i, "step " + std::to_string(i), {}});
  EXPECT_EQ(project({proc}),
            R"({"applicability":"always","kind":"procedural","procedure":"release","steps":[)"
            R"({"instruction":"step 1","ordinal":1},{"instruction":"step 2","ordinal":2},)"
            R"({"instruction":"step 3","ordinal":3}]} truncated)");

  domain::SemanticMemoryPayload fact;
  fact.subject = "service";
  // Normalises to access_token. The subject is harmless, so this shows that the predicate alone
  // withholds the fact.
  fact.predicate = "Access-Token";
  fact.object = Value("t");
  EXPECT_EQ(project({fact}), "withheld truncated");
  fact.predicate = "port";
  // An integer object stays a number in the encoded text, and without qualifiers nothing is left
  // out, so no mark follows.
  fact.object = Value(int64_t{8080});
  fact.confidence = 0.5;
  EXPECT_EQ(project({fact}),
            R"({"confidence":0.5,"kind":"semantic","object":8080,"predicate":"port",)"
            R"("subject":"service"})");

  domain::EpisodicMemoryPayload episode;
  episode.episode_id = "e-1";
  episode.summary = "met";
  // 1714557600 seconds is 10:00 UTC on 1 May 2024; the canonical text writes the fraction with six
  // digits even when it is zero.
  episode.occurred_at = Instant{1714557600, 0};
  // The name does not appear in the expected text; only the mark shows that participants were left
  // out.
  episode.participants = {"ann"};
  EXPECT_EQ(project({episode}),
            R"({"episode_id":"e-1","kind":"episodic","occurred_at":"2024-05-01T10:00:00.000000Z",)"
            R"("summary":"met"} truncated)");
}

// The four session reads answered from one read: each part is what its own read answers, value
// or refusal, for sessions with and without a binding, an authority of their own and a context of
// their own, and for a session that does not exist.
TEST_P(ProjectionTest, TheSnapshotReadAnswersWhatTheFourReadsAnswer) {
  ASSERT_NO_FATAL_FAILURE(CaptureOnMain("ask", "told"));
  ASSERT_NO_FATAL_FAILURE(Checkpoint({"next"}));
  ASSERT_NO_FATAL_FAILURE(Write({Shared("m-1", Working("colour", Value("blue")))}));
  const std::string unbound = NewSession("unbound");
  // The child session is written straight to the store with its root and parent, then given its
  // first policy, so that the reads find the rows a started session has.
  core::CommandMeta child_meta = Meta("", "child");
  ASSERT_TRUE(InCommand(
      [&](store::Tx& tx) -> errors::Status {
        DZ_TRY(InsertSession(core::CallContext{}, tx, std::string("goal-1"), main_, child_meta,
                             clock_));
        // The row is loaded back because the initial policy is made from the stored session.
        SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", "child"));
        return EnsureInitialPolicy(core::CallContext{}, &service(), tx, clock_, row);
      },
      "child"));
  // The admission is what makes "child" a child task session; being inserted with a parent is not
  // enough for that capability.
  ASSERT_NO_FATAL_FAILURE(InsertChildAdmission(main_, "child", "goal-1"));
  // Sessions bound at their start to a root: another session's, one whose revision is missing, a
  // subgoal, one no member holds, one of their own with a policy or a session context that no
  // longer decodes, and a child task session under a root it is no member of.
  const auto bound = [&](const std::string& id, const std::string& root,
                         std::optional<std::string> parent = std::nullopt) {
    // Each session is inserted within a command named after its id, so the calls do not collide.
    ASSERT_TRUE(InCommand(
        [&](store::Tx& tx) -> errors::Status {
          DZ_TRY(InsertSession(core::CallContext{}, tx, root, parent, Meta("", id), clock_));
          SessionRow row = DZ_TRY(LoadSession(core::CallContext{}, tx, "ws-1", id));
          return EnsureInitialPolicy(core::CallContext{}, &service(), tx, clock_, row);
        },
        "start-" + id));
  };
  goal_testing::GoalSeeder seeder(db_);
  // A goal with a parent cannot serve as the root of a binding, which the case "bound to a
  // subgoal" relies on.
  ASSERT_NO_FATAL_FAILURE(seeder.Goal(goal_testing::SampleGoal("goal-1a", std::string("goal-1")),
                                      std::string("goal-1"), 4, std::string("on-subgoal")));
  ASSERT_NO_FATAL_FAILURE(
      seeder.Goal(goal_testing::SampleGoal("goal-2"), std::nullopt, 1, std::string("no-member")));
  // Both sessions get a sound root and membership first, so that the damage done to them below is
  // the only thing that can make a part refuse.
  for (const std::string id : {"bad-policy", "bad-context"}) {
    ASSERT_NO_FATAL_FAILURE(
        seeder.Goal(goal_testing::SampleGoal("goal-" + id), std::nullopt, 1, id));
    ASSERT_NO_FATAL_FAILURE(seeder.Membership("goal-" + id, "user-1"));
    ASSERT_NO_FATAL_FAILURE(bound(id, "goal-" + id));
  }
  ASSERT_NO_FATAL_FAILURE(bound("on-other-root", "goal-1"));
  // Row is used here in place of Goal so that the goal has no revision behind it; the membership
  // is added so that its absence is not the cause of the refusal.
  ASSERT_NO_FATAL_FAILURE(seeder.Row(goal_testing::SampleGoal("goal-lost"), std::nullopt, 1,
                                     std::string("on-lost-root")));
  ASSERT_NO_FATAL_FAILURE(seeder.Membership("goal-lost", "user-1"));
  ASSERT_NO_FATAL_FAILURE(bound("on-lost-root", "goal-lost"));
  ASSERT_NO_FATAL_FAILURE(bound("on-subgoal", "goal-1a"));
  // goal-2 was seeded without a membership, so ownership of the root matches and membership alone
  // is missing.
  ASSERT_NO_FATAL_FAILURE(bound("no-member", "goal-2"));
  ASSERT_NO_FATAL_FAILURE(bound("child-no-member", "goal-2", std::string("no-member")));
  ASSERT_NO_FATAL_FAILURE(InsertChildAdmission("no-member", "child-no-member", "goal-2"));
  // A Side session bound to a root of another session: its own parts read that root, its context
  // reads its Main session's root through the Main session.
  ASSERT_NO_FATAL_FAILURE(
      seeder.Goal(goal_testing::SampleGoal("goal-3"), std::nullopt, 1, std::string("elsewhere")));
  ASSERT_NO_FATAL_FAILURE(seeder.Membership("goal-3", "user-1"));
  ASSERT_NO_FATAL_FAILURE(bound("bound-side", "goal-3"));
  // Adoption expects the current version of both sessions, so both are read just before the
  // command.
  core::AdoptSideContextSessionCommand adopt{main_, "bound-side", VersionOf(main_),
                                             VersionOf("bound-side")};
  auto adopted =
      service().AdoptSideContextSession(core::CallContext{}, Meta("adopt", main_), adopt);
  ASSERT_TRUE(adopted) << FaultText(adopted);
  // An array stands where the stored behavior should be an object, so the row is found but does
  // not decode.
  ASSERT_NO_FATAL_FAILURE(MustExec(
      "UPDATE session_rsi_policy_revisions SET behavior = '[]' WHERE session_id = 'bad-policy'"));
  // The text is valid JSON with a number for the session id, so the failure comes from decoding
  // the context and not from parsing.
  ASSERT_NO_FATAL_FAILURE(
      MustExec("UPDATE sessions SET context = '{\"session_id\":1}' WHERE id = 'bad-context'"));

  // Gives a refusal as its text and a value behind "ok ", so both kinds of answer can be compared
  // whole and by their beginning.
  const auto text = [](const auto& r, const auto& encode) -> std::string {
    if (!r) return FaultText(r);
    return "ok " + encode(*r);
  };
  const auto receipt = [](const core::SessionReceipt& r) {
    return EncodeSessionReceipt(r).value_or("?");
  };
  // This type is written out by hand, field by field; "-" stands for a session without a root.
  const auto authority = [](const core::SessionAuthorityPolicy& a) {
    return a.workspace_id + "|" + a.actor_id + "|" + a.session_id + "|" +
           a.root_goal_id.value_or("-") + "|" + a.capability + "|" +
           std::to_string(a.schema_version);
  };
  const auto binding = [](const core::SessionBindingReceipt& b) {
    return domain::TaggedJSON(b.session).value_or("?") + "|" +
           domain::TaggedJSON(b.root).value_or("?") + "|" + b.workspace.workspace_id + "|" +
           b.actor.actor_id + "|" + canonical::Timestamp(b.started_at).value_or("?") + "|" +
           std::to_string(b.schema_version);
  };
  const auto context = [](const core::SessionContextProjection& p) { return JSON(p); };

  struct Case {
    std::string name;
    core::CommandMeta meta;
    // What the four reads answer: "ok" or the refusal's start, in the order session,
    // authority, binding, context.
    std::array<std::string, 4> want;
  };
  // An empty workspace id fails the check of the meta, which all four reads make, so each part
  // refuses alike.
  core::CommandMeta no_workspace = Meta("", main_);
  no_workspace.workspace.workspace_id.clear();
  // Each case breaks one condition, so the row of expected answers shows which parts depend on it.
  // A policy that does not decode, for instance, stops the session receipt but not authority,
  // binding or context, and another actor's session is answered like a missing one.
  const std::vector<Case> cases = {
      {"bound, its own context", Meta("", main_), {"ok", "ok", "ok", "ok"}},
      {"a Side session reading its Main session's context",
       Meta("", side_),
       {"ok", "ok", "not_found", "ok"}},
      {"unbound", Meta("", unbound), {"ok", "ok", "not_found", "ok"}},
      {"a child task session",
       Meta("", "child"),
       {"ok", "ok", "authorization_denied", "authorization_denied"}},
      {"another actor's session",
       Meta("", main_, "user-2"),
       {"not_found", "not_found", "not_found", "not_found"}},
      {"a missing session",
       Meta("", "no-such-session"),
       {"not_found", "not_found", "not_found", "not_found"}},
      {"bound to another session's root",
       Meta("", "on-other-root"),
       {"ok", "ok", "authorization_denied", "ok"}},
      {"bound to a root whose revision is missing",
       Meta("", "on-lost-root"),
       {"integrity_error", "ok", "integrity_error", "ok"}},
      {"bound to a subgoal",
       Meta("", "on-subgoal"),
       {"integrity_error", "ok", "integrity_error", "ok"}},
      {"bound to a root of its own it is no member of",
       Meta("", "no-member"),
       {"ok", "ok", "authorization_denied", "ok"}},
      {"a child task session under a root it is no member of",
       Meta("", "child-no-member"),
       {"ok", "ok", "authorization_denied", "authorization_denied"}},
      {"a Side session bound to another session's root",
       Meta("", "bound-side"),
       {"ok", "ok", "authorization_denied", "ok"}},
      {"a policy that no longer decodes",
       Meta("", "bad-policy"),
       {"integrity_error", "ok", "ok", "ok"}},
      {"a session context that no longer decodes",
       Meta("", "bad-context"),
       {"integrity_error", "ok", "integrity_error", "ok"}},
      {"no workspace",
       no_workspace,
       {"domain_validation_failed", "domain_validation_failed", "domain_validation_failed",
        "domain_validation_failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::CallContext ctx;
    auto snapshot = service().GetSessionScope(ctx, c.meta);
    // The snapshot as a whole succeeds even where all four parts refuse, since refusals are
    // carried in the parts.
    ASSERT_TRUE(snapshot) << FaultText(snapshot);
    // The context text includes the time of the read, so the comparison depends on the clock
    // standing still between the reads.
    const std::array<std::string, 4> separate = {
        text(service().GetSession(ctx, c.meta, c.meta.session_id), receipt),
        text(service().GetSessionAuthority(ctx, c.meta), authority),
        text(service().GetSessionBinding(ctx, c.meta), binding),
        text(service().GetSessionContext(ctx, c.meta), context)};
    const std::array<std::string, 4> together = {
        text(snapshot->session, receipt), text(snapshot->authority, authority),
        text(snapshot->binding, binding), text(snapshot->context, context)};
    for (size_t i = 0; i < 4; ++i) {
      // Equality alone would also hold if both ways were wrong alike; the expected beginning on
      // the next line guards against that.
      EXPECT_EQ(together[i], separate[i]) << "part " << i;
      EXPECT_TRUE(separate[i].starts_with(c.want[i])) << "part " << i << ": " << separate[i];
    }
  }
  // The side session's context is its Main session's, and the child's capability its own.
  auto side = service().GetSessionScope(core::CallContext{}, Meta("", side_));
  ASSERT_TRUE(side && side->context);
  EXPECT_EQ(side->context->scope, "parent_read_only");
  EXPECT_EQ(side->context->parent_session_id, main_);
  auto child = service().GetSessionScope(core::CallContext{}, Meta("", "child"));
  ASSERT_TRUE(child && child->authority);
  EXPECT_EQ(child->authority->capability, "rsi_child_task");
  // A root the session may not read leaves its own context without one.
  for (const std::string id : {"on-other-root", "on-lost-root", "on-subgoal", "no-member"}) {
    auto scope = service().GetSessionScope(core::CallContext{}, Meta("", id));
    ASSERT_TRUE(scope && scope->context) << id;
    EXPECT_EQ(scope->context->unavailable_reason, core::kUnavailableRoot) << id;
    EXPECT_FALSE(scope->context->root) << id;
  }
  // The two roots differ in one answer: the session part is bound to goal-3, while the context
  // comes through the link from the Main session on goal-1.
  auto bound_side = service().GetSessionScope(core::CallContext{}, Meta("", "bound-side"));
  ASSERT_TRUE(bound_side && bound_side->session && bound_side->context);
  ASSERT_TRUE(bound_side->session->root && bound_side->context->root);
  EXPECT_EQ(bound_side->session->root->goal_id, "goal-3");
  EXPECT_EQ(bound_side->context->root->goal_id, "goal-1");
  // Makes sure the compared contexts were not empty: the turns, the checkpoint and the memory
  // written at the start all show.
  auto own = service().GetSessionScope(core::CallContext{}, Meta("", main_));
  ASSERT_TRUE(own && own->context);
  EXPECT_EQ(own->context->observations.size(), 2u);
  EXPECT_TRUE(own->context->checkpoint);
  EXPECT_EQ(own->context->shared_memories.size(), 1u);
}

// The four parts of a session-scope answer as text: each part's encoding or its refusal.
std::string ScopeText(const errors::Result<core::SessionScopeSnapshot>& s) {
  // A failure of the whole read and the refusal of one part get different words, so one cannot
  // pass for the other in a comparison.
  if (!s) return "failed: " + s.error().Message();
  const auto part = [](const auto& r, const auto& encode) -> std::string {
    if (!r) return "refused: " + r.error().Message();
    return encode(*r);
  };
  return part(s->session, [](const auto& r) { return EncodeSessionReceipt(r).value_or("?"); }) +
         "\n" +
         part(s->authority,
              [](const core::SessionAuthorityPolicy& a) {
                return a.workspace_id + "|" + a.actor_id + "|" + a.session_id + "|" +
                       a.root_goal_id.value_or("-") + "|" + a.capability;
              }) +
         "\n" +
         part(s->binding,
              [](const core::SessionBindingReceipt& b) {
                // Actor and workspace are encoded whole, so a display name, an agent id, roles or
                // a timezone taken from another meta's answer would show as a difference.
                return domain::TaggedJSON(b.session).value_or("?") + "|" +
                       domain::TaggedJSON(b.root).value_or("?") + "|" +
                       domain::TaggedJSON(b.actor).value_or("?") + "|" +
                       domain::TaggedJSON(b.workspace).value_or("?");
              }) +
         "\n" + part(s->context, [](const auto& p) { return domain::TaggedJSON(p).value_or("?"); });
}

// A session-scope read answers, read after read, what a service that keeps no answer reads from
// the same rows at the same time, whatever changed in between: the rows of each statement the
// read runs, the members of the meta, the clock.
TEST_P(ProjectionTest, ASessionScopeReadAgainAnswersAsAFreshRead) {
  // Made once and used through the whole test; it keeps no answers, so its age does not matter.
  Service fresh = FreshService();
  const auto expect_fresh = [&](const core::CommandMeta& meta, const std::string& step) {
    SCOPED_TRACE(step);
    // The reference is read first, at the same clock and from the same rows as the two reads that
    // follow.
    const std::string want = ScopeText(fresh.GetSessionScope(core::CallContext{}, meta));
    // The first read may build its answer, the second may give it again.
    EXPECT_EQ(ScopeText(service().GetSessionScope(core::CallContext{}, meta)), want);
    EXPECT_EQ(ScopeText(service().GetSessionScope(core::CallContext{}, meta)), want);
  };
  const core::CommandMeta meta = Meta("", main_);
  expect_fresh(meta, "as made");
  // Another meta of the same session and actor is answered as its own read answers it.
  core::CommandMeta named = meta;
  // Each of these metas differs from the first in one member that does not change which session is
  // read, so an answer kept by session and actor alone would be given to the wrong meta.
  named.actor.display_name = "Ada";
  expect_fresh(named, "a display name");
  core::CommandMeta agent = meta;
  agent.actor.agent_id = "agent-7";
  expect_fresh(agent, "an agent id");
  core::CommandMeta roles = meta;
  roles.actor.roles = {"owner"};
  expect_fresh(roles, "roles");
  core::CommandMeta workspace = meta;
  workspace.workspace.timezone = "Europe/Oslo";
  expect_fresh(workspace, "a workspace timezone");
  // Going back checks that the answers for the other metas did not take the place of this one's.
  expect_fresh(meta, "the first meta again");
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps run in order on the same rows. Several come in pairs, a change and its reversal, so
  // that the next step starts from a session that can be read again and an answer from before the
  // pair is put to the test.
  const std::vector<Step> steps = {
      {"a capture of the working context", [&] { CaptureOnMain("fix the parser", "done"); }},
      {"the clock moves on", [&] { clock_.seconds += 90; }},
      {"a checkpoint", [&] { Checkpoint({"ship it"}); }},
      {"the session row's version",
       [&] { MustExec("UPDATE sessions SET version = version + 1 WHERE id = '" + main_ + "'"); }},
      {"the root goal's status", [&] { MustExec("UPDATE goals SET status = 'paused'"); }},
      {"the root goal's status back", [&] { MustExec("UPDATE goals SET status = 'active'"); }},
      {"the membership ends", [&] { MustExec("UPDATE goal_memberships SET status = 'removed'"); }},
      {"the membership again", [&] { MustExec("UPDATE goal_memberships SET status = 'active'"); }},
      {"a child admission names the session",
       [&] { InsertChildAdmission(side_, main_, "goal-1"); }},
      {"the child admission goes", [&] { MustExec("DELETE FROM session_child_admissions"); }},
      {"a context link makes it a Side session",
       [&] {
         // The row is written directly and makes the bound Main session the side of a link whose
         // parent is the fixture's Side session, so its context read now goes through another
         // session.
         MustExec(
             "INSERT INTO session_context_links (workspace,owner_actor_id,side_session_id,"
             "parent_session_id,version,status,created_at) VALUES ('ws-1','user-1','" +
             main_ + "','" + side_ + "',1,'active','2024-05-01T10:00:00.000000Z')");
       }},
      {"the link goes", [&] { MustExec("DELETE FROM session_context_links"); }},
      {"the working context's payload is rewritten",
       [&] {
         // The payload changes while its stored hash stays, so the working context no longer
         // passes its integrity check.
         MustExec("UPDATE session_working_context SET payload = '{}' WHERE session_id = '" + main_ +
                  "'");
       }},
      {"a shared memory is written",
       [&] { Write({Shared("mem-late", Working("colour", Value("green")))}); }},
      {"the policy revision no longer decodes",
       [&] { MustExec("UPDATE session_rsi_policy_revisions SET behavior = '[]'"); }},
  };
  for (const Step& step : steps) {
    // A change that fails ends the test, since the later steps build on its rows.
    ASSERT_NO_FATAL_FAILURE(step.change());
    expect_fresh(meta, step.name);
  }
}

// A statement that fails where it gave rows before fails a kept answer's comparison; the read
// then answers as a fresh read does (on PostgreSQL the failed statement ends its transaction).
TEST_P(ProjectionTest, ASessionScopeReadWhoseStatementFailsAnswersAsAFreshRead) {
  Service fresh = FreshService();
  const core::CommandMeta meta = Meta("", main_);
  const std::string kept = ScopeText(service().GetSessionScope(core::CallContext{}, meta));
  // Confirms that the answer is steady before the table goes, so the later difference is due to
  // the renamed table.
  ASSERT_EQ(ScopeText(service().GetSessionScope(core::CallContext{}, meta)), kept);
  // A missing table makes the statement fail outright, which is a different case from a statement
  // that now finds no rows.
  ASSERT_NO_FATAL_FAILURE(MustExec("ALTER TABLE session_context_links RENAME TO gone_links"));
  const std::string want = ScopeText(fresh.GetSessionScope(core::CallContext{}, meta));
  // Without this the last comparison could pass on an answer kept from before the rename.
  EXPECT_NE(want, kept);
  EXPECT_EQ(ScopeText(service().GetSessionScope(core::CallContext{}, meta)), want);
}

// A shared memory is checked against the time of each read: one that has stopped being valid
// since the last read is left out.
TEST_P(ProjectionTest, ASessionScopeReadChecksSharedMemoriesAtItsOwnTime) {
  domain::MemoryWrite w = Shared("mem-brief", Working("colour", Value("blue")));
  // Valid for 60 seconds from kNow: the two reads at kNow fall inside, the one 120 seconds later
  // falls outside.
  w.temporal.valid_to = Instant{kNow.seconds + 60, 0};
  ASSERT_NO_FATAL_FAILURE(Write({w}));
  const core::CommandMeta meta = Meta("", main_);
  // Two reads, so that an answer kept from the first is also tried before the clock moves.
  for (int i = 0; i < 2; ++i) {
    auto before = service().GetSessionScope(core::CallContext{}, meta);
    ASSERT_TRUE(before && before->context) << ScopeText(before);
    EXPECT_EQ(MemoryIDs(*before->context), std::vector<std::string>{"mem-brief"});
  }
  // No row changes here, only the clock. An answer kept because its rows are unchanged would still
  // list the memory, which is why the projection is marked as depending on time when there are
  // candidates.
  clock_.seconds += 120;
  auto after = service().GetSessionScope(core::CallContext{}, meta);
  ASSERT_TRUE(after && after->context) << ScopeText(after);
  EXPECT_EQ(MemoryIDs(*after->context), std::vector<std::string>{});
  // The answer must also carry the new time and not that of the earlier read.
  EXPECT_EQ(after->context->observed_at, clock_);
}

// A projection exactly at its cap is kept whole at a time whose text is as long as the last
// one's, and cut at a time whose text is longer: a read at the longer time answers as a fresh
// read does.
TEST_P(ProjectionTest, AProjectionAtItsCapIsCutAsTheTimeOfItsReadAsks) {
  ASSERT_EQ(FaultText(SetPolicy(main_, true, 0, "policy-main")), "ok");
  // Every "<" is written as \u003c: six bytes of the projection each.
  const std::string request(core::kUserRequestTextLimit, '<');
  ASSERT_EQ(FaultText(Capture(main_, 0, {true, 1}, Source(5), request, "a", "capture-1")), "ok");
  auto base = Read(main_);
  ASSERT_TRUE(base) << FaultText(base);
  // Measured with a report of one letter, which the longer report below replaces.
  const size_t size = ProjectionSize(*base).value_or(0);
  ASSERT_LT(size, core::kContextProjectionMaxBytes);
  const size_t missing = core::kContextProjectionMaxBytes - size;
  // The report fills the missing bytes: with 100 missing, 16 "<" give 96 and 5 letters give 5, and
  // one of these 101 bytes replaces the letter the measured report already had.
  std::string report = std::string(missing / 6, '<') + std::string(missing % 6 + 1, 'a');
  // The report's plain letters make up what the first try leaves (the capture's own fields
  // move with it).
  size_t at = 0;
  // Up to three captures, each onto the revision the one before it left. A capture can change the
  // length of its other fields, so the first attempt may fall short by a few bytes.
  for (int revision = 1; revision <= 3 && at != core::kContextProjectionMaxBytes; ++revision) {
    ASSERT_LE(report.size(), core::kAssistantReportTextLimit);
    ASSERT_EQ(FaultText(Capture(main_, revision, {true, 1}, Source(5 + revision), request, report,
                                "capture-" + std::to_string(revision + 1))),
              "ok");
    auto full = Read(main_);
    ASSERT_TRUE(full) << FaultText(full);
    at = ProjectionSize(*full).value_or(0);
    ASSERT_LE(at, core::kContextProjectionMaxBytes);
    // Adds exactly what is still missing, one byte a letter; at the cap it adds nothing and the
    // loop ends.
    report.append(core::kContextProjectionMaxBytes - at, 'a');
  }
  // The rest of the test needs the cap hit exactly, since a projection one byte smaller would
  // still fit with the longer time.
  ASSERT_EQ(at, core::kContextProjectionMaxBytes);

  Service fresh = FreshService();
  const core::CommandMeta meta = Meta("", main_);
  // A size equal to the cap is not cut, so this is the complete projection.
  const std::string whole = ScopeText(fresh.GetSessionScope(core::CallContext{}, meta));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ScopeText(service().GetSessionScope(core::CallContext{}, meta)), whole);
  }
  // .123456 is one digit longer than .00025.
  clock_.nanos = 123456000;
  // The longer time puts the projection over the cap. There are no memories and no checkpoint to
  // give up, so the root is what Fit removes first.
  const std::string want = ScopeText(fresh.GetSessionScope(core::CallContext{}, meta));
  // No row has changed since the last read; the answer differs because a projection within 32
  // bytes of the cap is marked as depending on time.
  EXPECT_EQ(ScopeText(service().GetSessionScope(core::CallContext{}, meta)), want);
  // Shows that the longer time did lead to a cut, without which the comparison above would prove
  // little.
  EXPECT_NE(want, whole);
}

// Runs the fixture's tests once for each dialect and names each run after it; the payload test
// above is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, ProjectionTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
