/*
 * Checks how a tools/call leads to a memory activity that an observer hears about.
 * MemoryOriginFromRequest reads three ids from the raw request line, WithMemoryOrigin puts them on
 * the call context, and the server opens an activity with the observer before the tool runs and
 * completes it with an operation, an outcome and an optional count. The tests enter this path at
 * different depths: the MemoryEnvelope alone, CallTool, a dispatched request, and the protocol
 * loop over pipes. Recorded begins and completions pile up in the fakes, so a table case needs
 * fresh or cleared ones. The wording of refused memory writes is tested apart from that path.
 */
#include "mcpserver/memory_activity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/domain/reader.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/protocol.h"

namespace darovidiz::mcpserver {
namespace {

using mcpserver_testing::RecordingObserver;
using mcpserver_testing::RecordingService;

// A tools/call line whose _meta is the given JSON text.
std::string CallLine(std::string_view meta) {
  // The meta text is spliced in without quoting or escaping, so a case decides its exact JSON
  // shape. The closing braces end params and then the request.
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t",)") +
         R"("_meta":)" + std::string(meta) + "}}";
}

// The three arguments are JSON fragments, not plain strings: a caller passes the quotes along with
// the text, which is how a case can put the bare number 7 where an id belongs. The turn id sits
// one level deeper than the other two, inside the turn metadata object.
std::string Meta(std::string_view thread, std::string_view turn, std::string_view call) {
  return std::string(R"({"threadId":)") + std::string(thread) +
         R"(,"x-codex-turn-metadata":{"turn_id":)" + std::string(turn) + R"(},"callId":)" +
         std::string(call) + "}";
}

// The origin is all or nothing. One missing, mistyped or malformed id makes the whole result equal
// a default MemoryOrigin, even when the other two ids are good.
TEST(MemoryOriginTest, FromTheRawLine) {
  struct Case {
    std::string name;
    std::string line;
    MemoryOrigin want;  // zero: none
  };
  // 257 characters is one past the accepted length and 256 is the last that passes. long_id
  // carries its own quotes because it is used just as a JSON fragment, while max_id goes without
  // them since it is also the expected value.
  const std::string long_id = "\"" + std::string(257, 'x') + "\"";
  const std::string max_id = std::string(256, 'x');
  const std::vector<Case> cases = {
      {"valid", CallLine(Meta(R"("th-1")", R"("tu-1")", R"("ca-1")")), {"th-1", "tu-1", "ca-1"}},
      {"256 bytes",
       CallLine(Meta("\"" + max_id + "\"", R"("tu")", R"("ca")")),
       {max_id, "tu", "ca"}},
      {"non-ASCII",
       CallLine(Meta(R"("th\u00e9")", R"("tu")", R"("ca")")),
       {"th\u00e9", "tu", "ca"}},
      {"no turn metadata", CallLine(R"({"threadId":"th","callId":"ca"})"), {}},
      {"turn metadata not an object",
       CallLine(R"({"threadId":"th","x-codex-turn-metadata":"tu","callId":"ca"})"),
       {}},
      {"257 bytes", CallLine(Meta(long_id, R"("tu")", R"("ca")")), {}},
      {"trailing space", CallLine(Meta(R"("th ")", R"("tu")", R"("ca")")), {}},
      {"tab inside", CallLine(Meta(R"("t\th")", R"("tu")", R"("ca")")), {}},
      {"C1 control", CallLine(Meta(R"("t\u0085h")", R"("tu")", R"("ca")")), {}},
      {"empty call id", CallLine(Meta(R"("th")", R"("tu")", R"("")")), {}},
      {"number id", CallLine(Meta(R"("th")", "7", R"("ca")")), {}},
      {"another method",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":)" +
           Meta(R"("th")", R"("tu")", R"("ca")") + "}}",
       {}},
      {"duplicate key refused by the canonical reader",
       R"({"jsonrpc":"2.0","id":1,"id":2,"method":"tools/call","params":{"_meta":)" +
           Meta(R"("th")", R"("tu")", R"("ca")") + "}}",
       {}},
      {"not JSON", "{", {}},
  };
  for (const Case& c : cases) {
    // There is no error result to check: a line that cannot be read, such as a lone brace, gives
    // the zero origin like any other refusal.
    EXPECT_EQ(MemoryOriginFromRequest(c.line), c.want) << c.name;
  }
}

class MemoryActivityTest : public ::testing::Test {
 protected:
  // The framework runs this once before a test, and the table loops call it again for each case.
  // Servers have to be made afterwards, because Make passes on whatever svc and observer point to
  // at that moment.
  void SetUp() override {
    svc = std::make_shared<RecordingService>();
    observer = std::make_shared<RecordingObserver>();
  }

  // adjust runs after the defaults are set and before the server is built, so it can replace the
  // observer or the scope. The result can be null, which callers check before using it.
  std::unique_ptr<Server> Make(std::function<void(ServerOptions&)> adjust = nullptr) {
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.memory_observer = observer;
    if (adjust) adjust(o);
    return mcpserver_testing::MustNew(svc, o);
  }

  // Puts the origin straight on the context and skips the reading of a request line, so a case can
  // hand the server an origin that the line reader would have refused.
  ToolResult Call(const Server& s, std::string_view tool, std::string_view arguments,
                  MemoryOrigin origin = {"th-1", "tu-1", "ca-1"}) {
    return s.CallTool(WithMemoryOrigin(CallContext(), origin), tool, arguments);
  }

  static domain::MemoryRecord Record(std::string status) {
    return mcpserver_testing::SampleMemory(std::move(status));
  }

  std::shared_ptr<RecordingService> svc;
  std::shared_ptr<RecordingObserver> observer;
};

// Naming the root goal is enough for the request to be accepted; the same request without it
// serves as the invalid arguments case.
constexpr std::string_view kQuery = R"({"request":{"root_goal_id":"g"}})";

// The outcome of a read follows from how many active records the agent gets: some give "accepted"
// with their number, none gives "empty" with 0, too many to report give "unknown" without a
// number, and an error gives "failed" without a number.
TEST_F(MemoryActivityTest, QueryOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;  // of the records the Core returns
    // The whole status list is appended this many times, so {"active"} with 501 makes 501 records.
    int count = 1;                      // repeated this many times
    std::string arguments;
    bool core_fails = false;
    std::string outcome;
    // No value means that no count is reported, which differs from 0, a count known to be zero.
    std::optional<int64_t> accepted;
  };
  // Of active, superseded, active two count, hence 2. The limit lies between 500, still reported
  // as a number, and 501, which becomes "unknown". With an explicit empty status list the service
  // holds three active records and yet the answer is "empty" with 0: an empty list selects
  // nothing, while leaving the member out, as kQuery does, lets active records through.
  const std::vector<Case> cases = {
      {"two of three active",
       {"active", "superseded", "active"},
       1,
       std::string(kQuery),
       false,
       "accepted",
       2},
      {"none active", {"superseded", "retracted"}, 1, std::string(kQuery), false, "empty", 0},
      {"nothing", {}, 1, std::string(kQuery), false, "empty", 0},
      {"exactly 500", {"active"}, 500, std::string(kQuery), false, "accepted", 500},
      {"501 active", {"active"}, 501, std::string(kQuery), false, "unknown", std::nullopt},
      {"empty status list",
       {"active"},
       3,
       R"({"request":{"root_goal_id":"g","statuses":[]}})",
       false,
       "empty",
       0},
      {"invalid arguments", {}, 1, R"({"request":{}})", false, "failed", std::nullopt},
      {"Core error", {}, 1, std::string(kQuery), true, "failed", std::nullopt},
  };
  for (const Case& c : cases) {
    // Replaces the service and the observer, or the begins and completions of earlier cases would
    // add to the counts checked below.
    SetUp();
    // Leaves the service with just the records this case adds.
    svc->memories.clear();
    for (int i = 0; i < c.count; ++i) {
      for (const std::string& st : c.statuses) svc->memories.push_back(Record(st));
    }
    if (c.core_fails) svc->read_error = core::AsError(core::NewFault("not_found", "gone"));
    auto s = Make();
    ASSERT_NE(s, nullptr);
    ToolResult r = Call(*s, "vantorel_query_memory", c.arguments);
    // This holds for the invalid arguments case too: the activity is opened before the arguments
    // are judged, so a refused request is reported as "failed" and does not go unheard. The check
    // has to stop the test on a mismatch, as the next lines index the first element.
    ASSERT_EQ(observer->begun.size(), 1u) << c.name;
    EXPECT_EQ(observer->begun[0].tool, "vantorel_query_memory");
    EXPECT_EQ(observer->begun[0].origin, (MemoryOrigin{"th-1", "tu-1", "ca-1"}));
    ASSERT_EQ(observer->completed.size(), 1u) << c.name;
    const publicactivity::Memory& m = observer->completed[0].memory;
    // The completion carries the token handed out at begin, which is what ties the two together.
    EXPECT_EQ(observer->completed[0].token, "token-1");
    EXPECT_EQ(m.operation, "read") << c.name;
    EXPECT_EQ(m.outcome, c.outcome) << c.name;
    EXPECT_EQ(m.accepted_count, c.accepted) << c.name;
    // Apart from matching the table, the operation, outcome and count must be a combination that
    // the activity rules accept.
    EXPECT_TRUE(publicactivity::ValidMemory(m.operation, m.outcome, m.accepted_count)) << c.name;
    // The observer's failure to complete changes nothing of the result.
    EXPECT_EQ(r.is_error, c.core_fails || c.outcome == "failed") << c.name;
  }
}

// Two kinds of silence are told apart. Mostly the observer is not asked at all; where it is asked
// but refuses or gives an empty token, one begin is recorded. In both kinds no completion may
// follow.
TEST_F(MemoryActivityTest, UnobservedCalls) {
  struct Case {
    std::string name;
    // May be null, for cases that differ just in the tool or the origin. It gets the options and
    // both fakes, and runs before the server is built.
    std::function<void(ServerOptions&, RecordingService&, RecordingObserver&)> setup;
    std::string tool = "vantorel_query_memory";
    MemoryOrigin origin = {"th-1", "tu-1", "ca-1"};
    size_t begun = 0;  // begins asked of the observer (and refused)
  };
  // Members left out of a case keep their defaults: the memory query, a valid origin and no begin.
  // The invalid origin has a trailing space in its thread id; as it never went through the line
  // reader, the case shows that the ids are checked again when an activity is about to open.
  const std::vector<Case> cases = {
      {"no observer", [](ServerOptions& o, RecordingService&,
                         RecordingObserver&) { o.memory_observer = nullptr; }},
      {"catalog server",
       [](ServerOptions& o, RecordingService&, RecordingObserver&) {
         o.catalog = true;
         o.scope.session_id.clear();
       }},
      {"child session",
       [](ServerOptions&, RecordingService& svc, RecordingObserver&) {
         // The server takes its child role from the session's capability, so the fake must have it
         // before the server is made.
         svc.capability = std::string(core::kSessionCapabilityRSIChildTask);
       },
       "vantorel_rsi_child_task_context"},
      {"zero origin", nullptr, "vantorel_query_memory", MemoryOrigin{}},
      {"invalid origin", nullptr, "vantorel_query_memory", MemoryOrigin{"th ", "tu", "ca"}},
      {"not a memory tool", nullptr, "vantorel_get_goal"},
      {"begin refused",
       [](ServerOptions&, RecordingService&, RecordingObserver& obs) {
         obs.begin_error = errors::Error("bridge down");
       },
       "vantorel_query_memory",
       {"th-1", "tu-1", "ca-1"},
       1},
      {"empty token",
       [](ServerOptions&, RecordingService&, RecordingObserver& obs) { obs.token.clear(); },
       "vantorel_query_memory",
       {"th-1", "tu-1", "ca-1"},
       1},
      // The binding's begin waits for a parent context read, which this session has none of.
      {"session binding", nullptr, "vantorel_get_session_binding"},
  };
  for (const Case& c : cases) {
    SetUp();
    // Make calls this after filling in its defaults, so a case can undo them, for example by
    // dropping the observer.
    auto s = Make([&](ServerOptions& o) {
      if (c.setup) c.setup(o, *svc, *observer);
    });
    ASSERT_NE(s, nullptr) << c.name;
    (void)Call(*s, c.tool, R"({"request":{"root_goal_id":"g","goal_id":"g"}})", c.origin);
    // A refused begin still counts as one here, since the fake records the request before the
    // answer matters.
    EXPECT_EQ(observer->begun.size(), c.begun) << c.name;
    EXPECT_TRUE(observer->completed.empty()) << c.name;
  }
  // A tool outside the surface opens nothing.
  SetUp();
  // Observer and origin are the defaults that do open an activity for a memory tool, so the tool
  // name alone makes the difference.
  auto s = Make();
  (void)Call(*s, "vantorel_get_link_skill", "{}");
  EXPECT_TRUE(observer->begun.empty());
}

// Drives the envelope without a server, in the order a write handler needs: Begin opens the
// activity, RecordWrite notes what the Core answered, and Complete combines that with how the tool
// call ended.
TEST(MemoryEnvelopeTest, WriteOutcomesAndTheHeldBackBinding) {
  auto observer = std::make_shared<RecordingObserver>();
  const CallContext ctx = WithMemoryOrigin(CallContext(), {"th", "tu", "ca"});
  // Builds a successful Core answer whose records have nothing but a status, which is enough
  // because the count looks at the status alone. The list is taken by value so that its strings
  // can be moved out.
  auto written = [](std::vector<std::string> statuses, bool replayed) {
    core::Outcome<std::vector<domain::MemoryRecord>> o;
    for (std::string& st : statuses) {
      domain::MemoryRecord r;
      r.status = std::move(st);
      o.value.push_back(std::move(r));
    }
    o.replayed = replayed;
    return errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>>(std::move(o));
  };
  struct Case {
    std::string name;
    errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> result;
    // Kept apart from result, because a call can end in an error for the agent after the Core has
    // already stored the records.
    bool tool_error;
    std::string outcome;
    std::optional<int64_t> accepted;
  };
  // Two active records give "accepted" with 2, and a single superseded one gives "not_accepted"
  // with 0. A replayed write reports no count although its record is active. For 101 active
  // records the outcome is "unknown", a number that a read would still report.
  std::vector<Case> cases;
  cases.push_back({"accepted", written({"active", "active"}, false), false, "accepted", 2});
  cases.push_back({"replayed", written({"active"}, true), false, "replayed", std::nullopt});
  cases.push_back({"all superseded", written({"superseded"}, false), false, "not_accepted", 0});
  cases.push_back({"101 active", written(std::vector<std::string>(101, "active"), false), false,
                   "unknown", std::nullopt});
  // The records were stored but the agent saw an error, so neither "accepted" nor "failed" would
  // be true. The Core error case below ends the same way for the agent and is "failed", because
  // there the Core itself refused.
  cases.push_back({"error after the Core succeeded", written({"active"}, false), true, "unknown",
                   std::nullopt});
  cases.push_back({"Core error", errors::Fail("refused"), true, "failed", std::nullopt});
  for (Case& c : cases) {
    // Clears the completions alone; begins go on piling up through the loop and are cleared before
    // the binding part.
    observer->completed.clear();
    auto env = MemoryEnvelope::Begin(ctx, observer, "vantorel_write_memory");
    ASSERT_NE(env, nullptr);
    // Must come before Complete, which settles the outcome from what was recorded here.
    env->RecordWrite(c.result);
    env->Complete(ctx, c.tool_error);
    ASSERT_EQ(observer->completed.size(), 1u) << c.name;
    const publicactivity::Memory& m = observer->completed[0].memory;
    EXPECT_EQ(m.operation, "write");
    EXPECT_EQ(m.outcome, c.outcome) << c.name;
    EXPECT_EQ(m.accepted_count, c.accepted) << c.name;
    EXPECT_TRUE(publicactivity::ValidMemory(m.operation, m.outcome, m.accepted_count)) << c.name;
  }

  // The binding tool begins only on the parent context read, once.
  observer->begun.clear();
  observer->completed.clear();
  // An envelope is returned although the observer has not been asked yet; it holds the begin back
  // until the parent context is read.
  auto binding = MemoryEnvelope::Begin(ctx, observer, "vantorel_get_session_binding");
  ASSERT_NE(binding, nullptr);
  EXPECT_TRUE(observer->begun.empty());
  binding->BeginParentContext(ctx);
  binding->BeginParentContext(ctx);
  // The repeated call must not open a second activity, as one tool call ends with a single
  // completion and the other activity would stay open.
  ASSERT_EQ(observer->begun.size(), 1u);
  EXPECT_EQ(observer->begun[0].tool, "vantorel_get_session_binding");
  // Here the count is given directly and not worked out from records, and 4 comes back as
  // "accepted" with 4.
  binding->ReadCount(4);
  binding->Complete(ctx, false);
  ASSERT_EQ(observer->completed.size(), 1u);
  EXPECT_EQ(observer->completed[0].memory.outcome, "accepted");
  EXPECT_EQ(observer->completed[0].memory.accepted_count, 4);
}

// The protocol loop takes the origin from the line and hands it to the call.
TEST(MemoryActivityProtocolTest, OriginReachesTheObserver) {
  auto svc = std::make_shared<RecordingService>();
  auto observer = std::make_shared<RecordingObserver>();
  ServerOptions o;
  o.scope = mcpserver_testing::SampleScope();
  o.memory_observer = observer;
  auto s = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(s, nullptr);
  ProtocolSession session(*s);
  RPCRequest init;
  // The protocol expects the initialize request before any tool call, so the session gets it
  // first.
  init.method = "initialize";
  (void)session.Dispatch(CallContext(), init);
  const std::string line =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vantorel_query_memory",)"
      R"("arguments":{"request":{"root_goal_id":"g"}},"_meta":{"threadId":"th-9",)"
      R"("x-codex-turn-metadata":{"turn_id":"tu-9"},"callId":"ca-9"}}})";
  RPCRequest call;
  call.method = "tools/call";
  call.has_id = true;
  call.id = "3";
  // These params have no _meta, unlike the line above. The ids the observer sees can therefore
  // come just from call.origin.
  call.params = R"({"name":"vantorel_query_memory","arguments":{"request":{"root_goal_id":"g"}}})";
  call.origin = MemoryOriginFromRequest(line);
  (void)session.Dispatch(CallContext(), call);
  ASSERT_EQ(observer->begun.size(), 1u);
  EXPECT_EQ(observer->begun[0].origin, (MemoryOrigin{"th-9", "tu-9", "ca-9"}));
  EXPECT_EQ(observer->completed.size(), 1u);
}

// The detail of a refused memory write, from the decoder's field errors in their order.
TEST(MemoryWriteValidationTest, KnownPathsOnceEachAtMostEight) {
  // Turns path and message pairs into one joined error, in the order given, and returns the text
  // made from it.
  auto detail = [](std::vector<std::pair<std::string, std::string>> paths) {
    std::vector<errors::Error> errs;
    for (auto& [path, what] : paths) errs.push_back(domain::Invalid(path, what));
    // Joining an empty list may leave no error, so a plain one without any field stands in for it.
    std::optional<errors::Error> joined = errors::Join(std::move(errs));
    return MemoryWriteValidationDetail(joined ? *joined : errors::Error("none"));
  };
  // The expected entry names the path without its step index, followed by fixed advice for that
  // path.
  const std::string ordinal =
      "write.payload.steps.ordinal: Supply an integer step ordinal of at least 1; ordinals must "
      "be contiguous starting at 1.";
  // Steps 2 and 5 both reduce to write.payload.steps.ordinal, so the entry appears once. The
  // decoder's own messages are not repeated, and the unknown field is left out, so its name does
  // not reach the text.
  EXPECT_EQ(detail({{"write.payload.steps.2.ordinal", "not an integer"},
                    {"write.payload.steps.5.ordinal", "not contiguous"},
                    {"write.payload.foo", "unknown field"}}),
            "Request validation failed. " + ordinal);
  // With no known path left, the general sentence stands alone, just as for an error without field
  // errors.
  EXPECT_EQ(detail({{"write.payload.foo", "unknown field"}}), "Request validation failed.");
  EXPECT_EQ(detail({}), "Request validation failed.");
  EXPECT_EQ(MemoryWriteValidationDetail(errors::Fail("no field error").error()),
            "Request validation failed.");
  // Participants: an item's own path is mapped, anything deeper is not.
  EXPECT_EQ(
      detail({{"write.payload.participants.0.x", "?"}, {"write.payload.participants.3", "?"}}),
      "Request validation failed. write.payload.participants: Use an array of participant "
      "strings, each containing 1\u2013160 characters.");
  // A numeric index after steps is dropped, alone or with one member below it. A segment such as x
  // is no index and stays, and a deeper path comes back unchanged with its index.
  EXPECT_EQ(MemoryValidationPath("write.payload.steps.3"), "write.payload.steps");
  EXPECT_EQ(MemoryValidationPath("write.payload.steps.3.guard"), "write.payload.steps.guard");
  EXPECT_EQ(MemoryValidationPath("write.payload.steps.x.guard"), "write.payload.steps.x.guard");
  EXPECT_EQ(MemoryValidationPath("write.payload.steps.3.guard.more"),
            "write.payload.steps.3.guard.more");
  // Ten distinct known paths: the first eight.
  const std::vector<std::string> ten = {
      "write.memory_id",         "write.goal_id",      "write.owner_agent_id",
      "write.visibility",        "write.payload.kind", "write.payload.key",
      "write.provenance.kind",   "write.revision",     "write.temporal.valid_from",
      "write.temporal.valid_to",
  };
  // The ten paths are distinct, so merging repeats cannot shorten the list and the limit alone
  // decides.
  std::vector<std::pair<std::string, std::string>> paths;
  for (const std::string& p : ten) paths.push_back({p, "bad"});
  const std::string eight = detail(paths);
  for (size_t i = 0; i < ten.size(); ++i) {
    // The space before and the colon after match the head of an entry and not a path mentioned
    // inside some advice. Entries 0 to 7 must be there; 8 and 9, the two temporal paths, must not.
    EXPECT_EQ(eight.find(" " + ten[i] + ": ") != std::string::npos, i < 8) << ten[i];
  }
  // Searching backwards from position 0 can match at the very start alone, so this is a test of
  // the prefix, which also fixes the order of the first two entries.
  EXPECT_EQ(eight.rfind("Request validation failed. write.memory_id: Supply a nonempty memory_id "
                        "of at most 160 characters. write.goal_id: ",
                        0),
            0u)
      << eight;
}

// A write service whose answer the test sets.
class WritingService : public RecordingService {
 public:
  // Until a test sets it, a write is answered with a failure.
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> answer = errors::Fail("unset");
  // Tells a refusal by the Core from one made before the Core was asked; both end as "failed".
  int writes = 0;
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const core::CallContext&, const core::CommandMeta&,
      const core::WriteMemoryCommand&) override {
    ++writes;
    return answer;
  }
};

// The write tool through the dispatch: the handler's Core call reaches the recording wrapper,
// so the observer hears what the Core answered and how the call ended.
TEST(MemoryActivityDispatchTest, WriteToolOutcomes) {
  // A complete request that gets past the handler's checks, so the Core's answer decides how the
  // case ends.
  const std::string write =
      R"({"request":{"idempotency_key":"key-0001","expected_stream_version":1,"root_goal_id":"g",)"
      R"("write":{"memory_id":"m-1","goal_id":"g","visibility":"shared",)"
      R"("payload":{"kind":"working","key":"k","value":1},)"
      R"("provenance":{"kind":"agent","actor_id":"agent-1","captured_at":"2024-05-01T09:00:00Z"},)"
      R"("temporal":{"valid_from":"2024-05-01T09:00:00Z","transaction_from":"2024-05-01T09:00:00Z"}}}})";
  // The canonical text has an empty memories list whatever the records are. A count of 2 in the
  // first case therefore shows that the observer's number comes from the records and not from the
  // text sent to the agent.
  auto stored = [](std::vector<std::string> statuses, bool replayed, bool canonical) {
    core::Outcome<std::vector<domain::MemoryRecord>> o;
    for (std::string& st : statuses) o.value.push_back(mcpserver_testing::SampleMemory(st));
    o.replayed = replayed;
    if (canonical) o.canonical_json = R"({"memories":[]})";
    return errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>>(std::move(o));
  };
  struct Case {
    std::string name;
    errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> answer;
    std::string arguments;
    std::string outcome;
    std::optional<int64_t> accepted;
    int writes;
  };
  std::vector<Case> cases;
  cases.push_back({"accepted", stored({"active", "superseded", "active"}, false, true), write,
                   "accepted", 2, 1});
  cases.push_back({"replayed", stored({"active"}, true, true), write, "replayed", std::nullopt, 1});
  cases.push_back(
      {"none active", stored({"superseded"}, false, true), write, "not_accepted", 0, 1});
  // The Core wrote, but its result has no canonical form: the tool answers an internal error.
  cases.push_back({"error after the Core wrote", stored({"active"}, false, false), write, "unknown",
                   std::nullopt, 1});
  cases.push_back({"Core refusal", errors::Fail(core::AsError(core::NewFault("not_found", "g"))),
                   write, "failed", std::nullopt, 1});
  // The service is set to succeed, so "failed" together with 0 writes shows that the handler
  // stopped the request itself.
  cases.push_back({"refused before the Core", stored({}, false, true),
                   R"({"request":{"idempotency_key":"short"}})", "failed", std::nullopt, 0});
  for (Case& c : cases) {
    auto svc = std::make_shared<WritingService>();
    svc->answer = c.answer;
    auto observer = std::make_shared<RecordingObserver>();
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.memory_observer = observer;
    auto s = mcpserver_testing::MustNew(svc, o);
    ASSERT_NE(s, nullptr);
    ToolResult r = s->CallTool(WithMemoryOrigin(CallContext(), {"th", "tu", "ca"}),
                               "vantorel_write_memory", c.arguments);
    EXPECT_EQ(svc->writes, c.writes) << c.name;
    // Holds for the request refused before the Core as well: a refusal of the arguments is still
    // an activity with an end.
    ASSERT_EQ(observer->begun.size(), 1u) << c.name;
    EXPECT_EQ(observer->begun[0].tool, "vantorel_write_memory");
    ASSERT_EQ(observer->completed.size(), 1u) << c.name;
    const publicactivity::Memory& m = observer->completed[0].memory;
    EXPECT_EQ(m.operation, "write") << c.name;
    EXPECT_EQ(m.outcome, c.outcome) << c.name << ": " << mcpserver_testing::Written(r);
    EXPECT_EQ(m.accepted_count, c.accepted) << c.name;
    EXPECT_TRUE(publicactivity::ValidMemory(m.operation, m.outcome, m.accepted_count)) << c.name;
  }
}

// Over the protocol loop the observer hears how the call ended as the agent saw it: a write
// whose answer is too long for its line reaches the agent as "result_too_large", so the activity
// ends "unknown" (the Core wrote), not "accepted".
TEST(MemoryActivityProtocolTest, TheOutcomeIsTheAnswerAsWritten) {
  const std::string write =
      R"({"request":{"idempotency_key":"key-0001","expected_stream_version":1,"root_goal_id":"g",)"
      R"("write":{"memory_id":"m-1","goal_id":"g","visibility":"shared",)"
      R"("payload":{"kind":"working","key":"k","value":1},)"
      R"("provenance":{"kind":"agent","actor_id":"agent-1","captured_at":"2024-05-01T09:00:00Z"},)"
      R"("temporal":{"valid_from":"2024-05-01T09:00:00Z","transaction_from":"2024-05-01T09:00:00Z"}}}})";
  struct Case {
    std::string name;
    size_t pad;  // bytes of padding in the Core's canonical answer
    std::string outcome;
    bool too_large;
  };
  // Both cases store the same active record and differ just in the length of the answer.
  const std::vector<Case> cases = {
      {"fits its line", 16, "accepted", false},
      {"too long for its line", 1100000, "unknown", true},
  };
  for (const Case& c : cases) {
    auto svc = std::make_shared<WritingService>();
    core::Outcome<std::vector<domain::MemoryRecord>> o;
    o.value.push_back(mcpserver_testing::SampleMemory("active"));
    o.canonical_json = R"({"memories":[],"pad":")" + std::string(c.pad, 'x') + R"("})";
    svc->answer = std::move(o);
    auto observer = std::make_shared<RecordingObserver>();
    ServerOptions opts;
    opts.scope = mcpserver_testing::SampleScope();
    opts.memory_observer = observer;
    auto s = mcpserver_testing::MustNew(svc, opts);
    ASSERT_NE(s, nullptr);
    // One request to a line, each ended by a newline. The metadata stands beside the arguments
    // inside params, where the loop reads the origin from.
    const std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantorel_write_memory",)"
        R"("arguments":)" +
        write +
        R"(,"_meta":{"threadId":"th","x-codex-turn-metadata":{"turn_id":"tu"},"callId":"ca"}}})"
        "\n";
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // The test writes the whole input before the loop runs, in the same thread, and reads the
    // output after it returns. Input and answers must therefore fit in the pipes' buffers, or the
    // test would hang.
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    // The write end of the input is closed by now, so the loop meets the end of input after two
    // lines and returns.
    auto served = Serve(CallContext(), *s, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    std::string written;
    char buf[4096];
    // Ends when read returns 0, which needs the write end of this pipe closed first; with it still
    // open the last read would block.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, n);
    ::close(out[0]);
    ASSERT_TRUE(served) << c.name << ": " << served.error().Message();
    EXPECT_EQ(written.find("result_too_large") != std::string::npos, c.too_large) << c.name;
    // One write in both cases: the oversized answer is found after the Core has stored the record.
    EXPECT_EQ(svc->writes, 1) << c.name;
    ASSERT_EQ(observer->completed.size(), 1u) << c.name;
    EXPECT_EQ(observer->completed[0].memory.outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::mcpserver
