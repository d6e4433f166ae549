// The write tools' request checks, in process: what each refuses (with its exact detail, the
// Core never called) and the command that reaches the Core for what it accepts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"
#include "service/service_fixture.h"

namespace darovidiz::mcpserver {
namespace {

using mcpserver_testing::CodeOf;
using mcpserver_testing::Written;

// Records every write command and its meta, and answers each with the refusal of the fake.
class WriteRecorder : public mcpserver_testing::RecordingService {
 public:
  // Goes up by one for each write command that gets as far as this fake. The table test compares
  // it before and after a call: a refused request must leave it alone and an accepted one must
  // raise it by exactly one.
  int writes = 0;
  core::CommandMeta meta;
  // Each slot is empty until a command of its type arrives, then holds the latest one, because
  // Seen overwrites it. Tests assert the slot before they read through it, since dereferencing an
  // empty optional is undefined behaviour.
  std::optional<core::CreateGoalCommand> create;
  std::optional<core::UpdateGoalCommand> update;
  std::optional<core::WriteMemoryCommand> memory;
  std::optional<core::ResolveConflictCommand> conflict;
  std::optional<core::CheckDriftCommand> drift;
  std::optional<core::CheckpointCommand> checkpoint;

  // Common path of the overrides that keep their command. It stores copies of the meta and the
  // command, so a test can look at them after CallTool has returned. C is deduced from both the
  // slot and the command, so pairing a command with another command's slot does not compile.
  template <class C>
  errors::Error Seen(const core::CommandMeta& m, std::optional<C>& slot, const C& cmd,
                     std::string_view op) {
    ++writes;
    meta = m;
    slot = cmd;
    return Refusal(op);
  }
  // Answers with a failure even for a good command, so no Goal has to be built. A test tells that
  // the command arrived by the error code and the count, not by a success.
  errors::Result<core::Outcome<domain::Goal>> CreateGoal(
      const core::CallContext&, const core::CommandMeta& m,
      const core::CreateGoalCommand& c) override {
    return errors::Fail(Seen(m, create, c, "CreateGoal"));
  }
  errors::Result<core::Outcome<domain::Goal>> UpdateGoal(
      const core::CallContext&, const core::CommandMeta& m,
      const core::UpdateGoalCommand& c) override {
    return errors::Fail(Seen(m, update, c, "UpdateGoal"));
  }
  // Keeps no copy of the command: for a transition the tests can check only that it arrived and
  // with which meta. A test of its members would need a slot and a call to Seen, as CreateGoal
  // has.
  errors::Result<core::Outcome<domain::Goal>> TransitionGoal(
      const core::CallContext&, const core::CommandMeta& m,
      const core::TransitionGoalCommand&) override {
    ++writes;
    meta = m;
    return errors::Fail(Refusal("TransitionGoal"));
  }
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const core::CallContext&, const core::CommandMeta& m,
      const core::WriteMemoryCommand& c) override {
    return errors::Fail(Seen(m, memory, c, "WriteMemory"));
  }
  errors::Result<core::Outcome<domain::Conflict>> ResolveConflict(
      const core::CallContext&, const core::CommandMeta& m,
      const core::ResolveConflictCommand& c) override {
    return errors::Fail(Seen(m, conflict, c, "ResolveConflict"));
  }
  errors::Result<core::Outcome<core::DriftCheckReceipt>> CheckDrift(
      const core::CallContext&, const core::CommandMeta& m,
      const core::CheckDriftCommand& c) override {
    return errors::Fail(Seen(m, drift, c, "CheckDrift"));
  }
  errors::Result<core::Outcome<core::CheckpointReceipt>> Checkpoint(
      const core::CallContext&, const core::CommandMeta& m,
      const core::CheckpointCommand& c) override {
    return errors::Fail(Seen(m, checkpoint, c, "Checkpoint"));
  }
  errors::Result<core::Outcome<core::DriftResolutionReceipt>> ResolveDrift(
      const core::CallContext&, const core::CommandMeta& m,
      const core::ResolveDriftCommand&) override {
    ++writes;
    meta = m;
    return errors::Fail(Refusal("ResolveDrift"));
  }
  // Counted as a write like the others. The idempotency key cases go through this tool because its
  // request needs nothing but the key, the stream version and a goal id, which leaves the key as
  // the only reason for a refusal.
  errors::Result<core::Outcome<core::ResumeBundle>> ResumeGoal(
      const core::CallContext&, const core::CommandMeta& m,
      const core::ResumeGoalCommand&) override {
    ++writes;
    meta = m;
    return errors::Fail(Refusal("ResumeGoal"));
  }
};

// The details are compared whole, so these texts must match the server's wording byte for byte. In
// the long ones the adjacent literals join with nothing between them, so each piece has to carry
// its own trailing space.
constexpr std::string_view kShort = "Request validation failed.";
constexpr std::string_view kConflictLong =
    "Request validation failed. Supply flat strategy, resolved_at (RFC 3339 with UTC offset) and "
    "rationale, with optional selected_memory_ids and merged_memory_id, or one typed resolution "
    "object attributed to the bound actor. Merge requires merged_memory_id. Do not mix forms or "
    "add unknown fields.";
constexpr std::string_view kDriftLong =
    "Request validation failed. Supply flat action_id, action_type and requested_at (RFC 3339 "
    "with UTC offset), with optional target and object parameters, or one typed action object "
    "attributed to the bound actor. Do not mix forms or add unknown fields.";

// n copies of a text.
std::string Times(std::string_view s, int n) {
  // Starts empty, so an n of zero or less gives an empty string. Appending the whole text lets a
  // multi-byte character be repeated, which the fill constructor std::string(n, c) cannot do, as
  // it repeats a single char.
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Bare members without braces or a trailing comma: a case adds the comma itself and Call adds the
// braces. "key-0001" has exactly 8 code points, the shortest key that is accepted, so shortening
// it would make the requests built on it fail for the wrong reason.
const std::string kKey = R"("idempotency_key":"key-0001","expected_stream_version":3)";
const std::string kCriteria =
    R"("criteria":[{"criterion_id":"c-1","description":"d","updated_at":"2024-05-01T09:00:00Z"}])";
// A complete object, unlike the member fragments around it, so it can stand as the value of
// "write" or as an element of "writes". It has to stay valid, because the accepted write cases
// rely on it passing.
const std::string kMemory =
    R"({"memory_id":"m-1","goal_id":"g-1","visibility":"shared",)"
    R"("payload":{"kind":"working","key":"k","value":1},)"
    R"("provenance":{"kind":"agent","actor_id":"agent-1","captured_at":"2024-05-01T09:00:00Z"},)"
    R"("temporal":{"valid_from":"2024-05-01T09:00:00Z","transaction_from":"2024-05-01T09:00:00Z"}})";
// Names no resolved_by. That lets the same fragment serve at the top level, where resolved_by is
// refused, and inside a nested "resolution" object, where the case puts resolved_by in front of
// it.
const std::string kFlatResolution =
    R"("strategy":"manual","resolved_at":"2024-05-01T09:00:00Z","rationale":"r")";
// Names no requested_by, for the same reason: the flat form takes the bound actor, and the nested
// case adds another actor itself.
const std::string kFlatAction =
    R"("action_id":"a-1","action_type":"edit","requested_at":"2024-05-01T09:00:00Z")";
// Holds both members a checkpoint needs. The cases that leave out or spoil "progress" write
// "working_state" out by hand, so that only one thing is wrong in them.
const std::string kProgress =
    R"("progress":{"fraction_complete":0.5,"summary":"s"},"working_state":{"focus":"f"})";

// GoogleTest builds a new fixture for each test, so every TEST_F starts with a count of zero,
// empty slots and its own server.
class WriteToolsTest : public ::testing::Test {
 protected:
  // The recorder is shared with the server while the fixture keeps its concrete type, which is how
  // tests read what arrived. A fatal failure in SetUp keeps the test body from running, so Call
  // may dereference server_ without a check of its own.
  void SetUp() override {
    svc_ = std::make_shared<WriteRecorder>();
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    server_ = mcpserver_testing::MustNew(svc_, o);
    ASSERT_NE(server_, nullptr);
  }

  // Wraps the members as the tool arguments: "a":1 becomes {"request":{"a":1}}. The text is not
  // checked here, so a misplaced comma in a case reaches the server as broken JSON and shows up as
  // an odd refusal.
  ToolResult Call(std::string_view tool, const std::string& request) {
    return server_->CallTool(CallContext(), tool, R"({"request":{)" + request + "}}");
  }

  std::shared_ptr<WriteRecorder> svc_;
  std::unique_ptr<Server> server_;
};

// Each case: the tool, the request members, and the detail of its refusal, or "" when the
// request reaches the Core.
struct Case {
  // Used only in failure messages, to tell which row of the table failed.
  std::string name;
  std::string tool;
  std::string request;
  // A view, so it must point at text that outlives the table. The string literals and the
  // constants above do; a string put together inside a row would leave it dangling.
  std::string_view detail;
};

// One recorder serves the whole table, so its count runs on from case to case. The rows also pin
// how null and unlisted members differ by place: null is refused for "status" and "tags" but
// accepted for a transition's "reason", and create lets an unlisted "colour" through while a
// subgoal completion refuses an extra "note".
TEST_F(WriteToolsTest, RefusalsAndWhatReachesTheCore) {
  // Ends in a comma, unlike the other fragments, so each use must append at least one more member.
  // The update case that changes nothing therefore spells these two members out instead.
  // Transition and checkpoint cases share the fragment.
  const std::string update = R"("goal_id":"g-1","expected_goal_version":1,)";
  // The same title passes create and fails update. Create counts code points, so 300 are accepted
  // and 301 refused, while update turns down the 900 bytes. Swapping in a one-byte character would
  // hide that difference.
  const std::string three_byte_title = Times("\u20ac", 300);  // 300 code points, 900 bytes
  // Several rows isolate one rule by keeping the others satisfied. "  1234567 " is 2 + 7 + 1 = 10
  // code points, long enough as given, and fails only once trimmed to 7. The stream version rows
  // do the opposite and add a second mistake, such as a conflict revision of 0 or "write":5, that
  // would earn a different detail by itself; getting the short detail proves that the version is
  // looked at first.
  const std::vector<Case> cases = {
      // The key: 8 to 256 code points, at least 8 once trimmed.
      {"key of 7", "vantorel_resume_goal",
       R"("idempotency_key":"1234567","expected_stream_version":0,"goal_id":"g")", kShort},
      {"key of 10, 7 trimmed", "vantorel_resume_goal",
       R"("idempotency_key":"  1234567 ","expected_stream_version":0,"goal_id":"g")", kShort},
      {"key of 256", "vantorel_resume_goal",
       R"("idempotency_key":")" + std::string(256, 'k') +
           R"(","expected_stream_version":0,"goal_id":"g")",
       ""},
      {"key of 257", "vantorel_resume_goal",
       R"("idempotency_key":")" + std::string(257, 'k') +
           R"(","expected_stream_version":0,"goal_id":"g")",
       kShort},
      {"key of 256 three-byte code points", "vantorel_resume_goal",
       R"("idempotency_key":")" + Times("\u20ac", 256) +
           R"(","expected_stream_version":0,"goal_id":"g")",
       ""},
      {"key not a string", "vantorel_resume_goal",
       R"("idempotency_key":12345678,"expected_stream_version":0,"goal_id":"g")", kShort},
      // The stream version, looked at before any other member (the conflict keeps the short
      // detail for it).
      {"stream version absent", "vantorel_resolve_conflict",
       R"("idempotency_key":"key-0001","expected_conflict_revision":0)", kShort},
      {"stream version negative", "vantorel_resolve_conflict",
       R"("idempotency_key":"key-0001","expected_stream_version":-1,"x":1)", kShort},
      {"stream version null", "vantorel_check_drift",
       R"("idempotency_key":"key-0001","expected_stream_version":null,"note":1)", kShort},
      {"stream version 1.0", "vantorel_write_memory",
       R"("idempotency_key":"key-0001","expected_stream_version":1.0,"write":5)", kShort},
      // Create goal.
      {"create", "vantorel_create_goal", kKey + R"(,"title":"t","description":"d",)" + kCriteria,
       ""},
      {"create, 300 three-byte code points", "vantorel_create_goal",
       kKey + R"(,"title":")" + three_byte_title + R"(","description":"d",)" + kCriteria, ""},
      {"create, 301 code points", "vantorel_create_goal",
       kKey + R"(,"title":")" + std::string(301, 't') + R"(","description":"d",)" + kCriteria,
       kShort},
      {"create without criteria", "vantorel_create_goal",
       kKey + R"(,"title":"t","description":"d")", kShort},
      {"create with empty criteria", "vantorel_create_goal",
       kKey + R"(,"title":"t","description":"d","criteria":[])", kShort},
      {"create with status null", "vantorel_create_goal",
       kKey + R"(,"title":"t","description":"d","status":null,)" + kCriteria, kShort},
      {"create with tags null", "vantorel_create_goal",
       kKey + R"(,"title":"t","description":"d","tags":null,)" + kCriteria, kShort},
      {"create with an unnamed member", "vantorel_create_goal",
       kKey + R"(,"title":"t","description":"d","colour":"red",)" + kCriteria, ""},
      // Update goal.
      {"update, title of 900 bytes", "vantorel_update_goal",
       kKey + "," + update + R"("title":")" + three_byte_title + R"(")", kShort},
      {"update with no change", "vantorel_update_goal",
       kKey + R"(,"goal_id":"g-1","expected_goal_version":1)", kShort},
      {"update with tags null alone", "vantorel_update_goal",
       kKey + "," + update + R"("tags":null)", kShort},
      {"update with tags []", "vantorel_update_goal", kKey + "," + update + R"("tags":[])", ""},
      {"update without goal version", "vantorel_update_goal",
       kKey + R"(,"goal_id":"g-1","title":"t")", kShort},
      // Transition goal.
      {"transition to nowhere", "vantorel_transition_goal",
       kKey + "," + update + R"("target_status":"finished")", kShort},
      {"transition, reason of 5001 bytes", "vantorel_transition_goal",
       kKey + "," + update + R"("target_status":"paused","reason":")" + std::string(5001, 'r') +
           R"(")",
       kShort},
      {"transition, reason empty", "vantorel_transition_goal",
       kKey + "," + update + R"("target_status":"paused","reason":"")", kShort},
      {"transition", "vantorel_transition_goal",
       kKey + "," + update + R"("target_status":"paused","reason":null)", ""},
      // Write memory: write and writes.
      {"write and writes", "vantorel_write_memory",
       kKey + R"(,"root_goal_id":"g-1","write":)" + kMemory + R"(,"writes":[)" + kMemory + "]",
       kShort},
      {"writes null", "vantorel_write_memory", kKey + R"(,"root_goal_id":"g-1","writes":null)",
       kShort},
      {"writes not an array", "vantorel_write_memory",
       kKey + R"(,"root_goal_id":"g-1","writes":{})", kShort},
      {"neither", "vantorel_write_memory", kKey + R"(,"root_goal_id":"g-1","writes":[])", kShort},
      {"write and empty writes", "vantorel_write_memory",
       kKey + R"(,"root_goal_id":"g-1","write":)" + kMemory + R"(,"writes":[])", ""},
      {"write not an object", "vantorel_write_memory", kKey + R"(,"root_goal_id":"g-1","write":5)",
       "Request validation failed. write: Supply a typed memory object."},
      // Resolve conflict: the long detail for the revision and the form.
      {"conflict, flat", "vantorel_resolve_conflict",
       kKey + R"(,"conflict_id":"c-1",)" + kFlatResolution, ""},
      {"conflict without id", "vantorel_resolve_conflict", kKey + "," + kFlatResolution, kShort},
      {"conflict, revision 0", "vantorel_resolve_conflict",
       kKey + R"(,"conflict_id":"c-1","expected_conflict_revision":0,)" + kFlatResolution,
       kConflictLong},
      {"conflict, revision null", "vantorel_resolve_conflict",
       kKey + R"(,"conflict_id":"c-1","expected_conflict_revision":null,)" + kFlatResolution,
       kConflictLong},
      {"conflict, mixed forms", "vantorel_resolve_conflict",
       kKey + R"(,"conflict_id":"c-1","strategy":"manual","resolution":{"resolved_by":"agent-1"})",
       kConflictLong},
      {"conflict, flat resolved_by", "vantorel_resolve_conflict",
       kKey + R"(,"conflict_id":"c-1","resolved_by":"agent-1",)" + kFlatResolution, kConflictLong},
      {"conflict, another actor", "vantorel_resolve_conflict",
       kKey + R"(,"conflict_id":"c-1","resolution":{"resolved_by":"agent-2",)" + kFlatResolution +
           "}",
       kConflictLong},
      {"conflict, merge without memory", "vantorel_resolve_conflict",
       kKey + R"(,"conflict_id":"c-1","strategy":"merge","resolved_at":"2024-05-01T09:00:00Z",)"
              R"("rationale":"r")",
       kConflictLong},
      // Check drift.
      {"drift, flat", "vantorel_check_drift", kKey + R"(,"goal_id":"g-1",)" + kFlatAction, ""},
      {"drift with a note", "vantorel_check_drift",
       kKey + R"(,"goal_id":"g-1","note":"n",)" + kFlatAction, kDriftLong},
      {"drift without goal", "vantorel_check_drift", kKey + "," + kFlatAction, kShort},
      {"drift, nested by another actor", "vantorel_check_drift",
       kKey + R"(,"goal_id":"g-1","action":{"requested_by":"agent-2",)" + kFlatAction + "}",
       kDriftLong},
      // Resolve drift.
      {"drift reason of 5000 code points", "vantorel_resolve_drift",
       kKey + R"(,"drift_event_id":"d-1","reason":")" + Times("\u00e9", 5000) + R"(")", ""},
      {"drift reason of 5001 code points", "vantorel_resolve_drift",
       kKey + R"(,"drift_event_id":"d-1","reason":")" + std::string(5001, 'r') + R"(")", kShort},
      // Checkpoint.
      {"checkpoint", "vantorel_checkpoint",
       kKey + "," + update + kProgress + R"(,"subgoal_completions":[])", ""},
      {"checkpoint without progress", "vantorel_checkpoint",
       kKey + "," + update + R"("working_state":{"focus":"f"})", kShort},
      {"checkpoint, progress an array", "vantorel_checkpoint",
       kKey + "," + update + R"("progress":[],"working_state":{"focus":"f"})", kShort},
      {"subgoal without evidence", "vantorel_checkpoint",
       kKey + "," + update + kProgress +
           R"(,"subgoal_completions":[{"goal_id":"g-2","expected_goal_version":1,)"
           R"("expected_stream_version":0}])",
       kShort},
      {"subgoal with empty evidence", "vantorel_checkpoint",
       kKey + "," + update + kProgress +
           R"(,"subgoal_completions":[{"goal_id":"g-2","expected_goal_version":1,)"
           R"("expected_stream_version":0,"evidence":[]}])",
       ""},
      {"subgoal with an extra member", "vantorel_checkpoint",
       kKey + "," + update + kProgress +
           R"(,"subgoal_completions":[{"goal_id":"g-2","expected_goal_version":1,)"
           R"("expected_stream_version":0,"evidence":[],"note":1}])",
       kShort},
      {"checkpoint memory write refused", "vantorel_checkpoint",
       kKey + "," + update + kProgress + R"(,"memory_writes":[5])", kShort},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because accepted cases earlier in the table have already raised
    // the count.
    const int before = svc_->writes;
    ToolResult r = Call(c.tool, c.request);
    // An empty detail marks a request that should be accepted. The recorder refuses it all the
    // same, so the fake's own code, and not a success, is the sign that validation let it through.
    // There is no validation detail to compare, hence the continue.
    if (c.detail.empty()) {
      EXPECT_EQ(CodeOf(r), core::fakes::kCodeNotOffered) << c.name << ": " << Written(r);
      EXPECT_EQ(svc_->writes, before + 1) << c.name;
      continue;
    }
    // Checked before the fatal assertion below, so that a request leaking through to the Core is
    // reported even when the error code is wrong as well.
    EXPECT_EQ(svc_->writes, before) << c.name;
    // Fatal because the next two lines read through the results of Find, which need a validation
    // error body to be there. A failure here ends the test and leaves the remaining cases unrun.
    ASSERT_EQ(CodeOf(r), "domain_validation_failed") << c.name << ": " << Written(r);
    EXPECT_EQ(r.structured.AsObject().Find("status")->AsInt().Int64().first, 422) << c.name;
    // Compares the whole text, so an added hint or a long detail in place of the short one fails
    // too.
    EXPECT_EQ(r.structured.AsObject().Find("detail")->AsString(), c.detail) << c.name;
  }
}

// Where the table checks only that a command arrives, this checks what is in it: the members
// passed on unchanged and the values filled in for absent ones. The meta has to be read before the
// next call, which overwrites it.
TEST_F(WriteToolsTest, CommandsCarryTheKeyAsGivenAndTheDefaults) {
  // A key with blanks at its ends keeps them.
  Call("vantorel_create_goal", R"("idempotency_key":"  key-0001  ","expected_stream_version":4,)"
                               R"("title":"t","description":"d","owner_id":"someone",)" +
                                   kCriteria);
  ASSERT_TRUE(svc_->create);
  // The key is trimmed only to measure it. This one has 12 characters, 8 of them after trimming,
  // and must arrive with its blanks, so that keys differing in blanks stay different keys.
  EXPECT_EQ(svc_->meta.idempotency_key, "  key-0001  ");
  // The request names neither a session nor an actor, so both of these are supplied by the server.
  EXPECT_EQ(svc_->meta.session_id, "sess-1");
  EXPECT_EQ(svc_->meta.actor.actor_id, "agent-1");
  EXPECT_EQ(svc_->create->expected_stream_version, 4);
  // The request leaves out status and required_for_parent, so this and the next line pin their
  // defaults.
  EXPECT_EQ(std::string(svc_->create->status), "draft");
  EXPECT_TRUE(svc_->create->required_for_parent);
  // The request did send "owner_id":"someone". The member is dropped without a refusal, so a
  // caller cannot set the owner this way.
  EXPECT_FALSE(svc_->create->owner_id);
  EXPECT_FALSE(svc_->create->stamp_criteria_at_creation);

  // Goal version 2 differs from the stream version 3 in kKey, so mixing up the two would show.
  Call("vantorel_update_goal", kKey + R"(,"goal_id":"g-1","expected_goal_version":2,"tags":[])");
  ASSERT_TRUE(svc_->update);
  // An empty list must arrive as a present but empty optional. If it arrived as an absent one, a
  // request to clear the tags would look like no change at all.
  ASSERT_TRUE(svc_->update->tags);
  EXPECT_TRUE(svc_->update->tags->empty());
  EXPECT_EQ(svc_->update->expected_goal_version, 2);

  // One write and an empty list: the one write; every write is named "write".
  Call("vantorel_write_memory",
       kKey + R"(,"root_goal_id":"g-1","write":)" + kMemory + R"(,"writes":[])");
  ASSERT_TRUE(svc_->memory);
  // The empty "writes" neither replaces the single write nor clashes with it.
  EXPECT_EQ(svc_->memory->writes.size(), 1u);
  // Puts a comma before each element but the first and leaves the array open; the call below adds
  // the closing bracket.
  std::string writes = "[";
  for (int i = 0; i < 101; ++i) writes += (i ? "," : "") + kMemory;
  ToolResult many =
      Call("vantorel_write_memory", kKey + R"(,"root_goal_id":"g-1","writes":)" + writes + "]");
  // The record passes when sent once, yet 101 copies in one request are refused by validation.
  EXPECT_EQ(CodeOf(many), "domain_validation_failed");

  Call("vantorel_resolve_conflict", kKey + R"(,"conflict_id":"c-1",)" + kFlatResolution);
  ASSERT_TRUE(svc_->conflict);
  // The request gives no revision, so 1 is the default. A default applies only to an absent
  // member: the table shows that an explicit 0 or null is refused.
  EXPECT_EQ(svc_->conflict->expected_conflict_revision, 1);
  // The flat form may not name resolved_by, so the bound actor is filled in.
  EXPECT_EQ(svc_->conflict->resolution.resolved_by, "agent-1");

  Call("vantorel_check_drift", kKey + R"(,"goal_id":"g-1",)" + kFlatAction);
  ASSERT_TRUE(svc_->drift);
  // Filled in from the bound actor, just as for the conflict above.
  EXPECT_EQ(svc_->drift->action.requested_by, "agent-1");
  EXPECT_EQ(svc_->drift->action.action_id, "a-1");
}

// A refused memory write names its paths: steps by their field, each path once, unknown paths
// left out, at most eight.
TEST_F(WriteToolsTest, MemoryWriteValidationDetail) {
  // The ordinals run 1, "x", 1, 1, 1, "y", so several steps are wrong in the same field, and "foo"
  // is a member the payload does not know. That gives one document to check the merging of
  // repeated paths and the silence about unknown ones.
  const std::string steps =
      R"({"memory_id":"m-1","visibility":"shared",)"
      R"("payload":{"kind":"procedural","procedure":"p","applicability":"a","foo":1,)"
      R"("steps":[{"ordinal":1,"instruction":"i"},{"ordinal":"x","instruction":"i"},)"
      R"({"ordinal":1,"instruction":"i"},{"ordinal":1,"instruction":"i"},)"
      R"({"ordinal":1,"instruction":"i"},{"ordinal":"y","instruction":"i"}]},)"
      R"("provenance":{"kind":"agent","actor_id":"agent-1","captured_at":"2024-05-01T09:00:00Z"},)"
      R"("temporal":{"valid_from":"2024-05-01T09:00:00Z","transaction_from":"2024-05-01T09:00:00Z"}})";
  ToolResult r = Call("vantorel_write_memory", kKey + R"(,"root_goal_id":"g-1","write":)" + steps);
  const std::string detail(r.structured.AsObject().Find("detail")->AsString());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the detail
  // begins with this text. The path has no step index in it, which is what lets the faulty steps
  // share one entry.
  EXPECT_EQ(detail.rfind("Request validation failed. write.payload.steps.ordinal: Supply an "
                         "integer step ordinal of at least 1; ordinals must be contiguous "
                         "starting at 1.",
                         0),
            0u)
      << detail;
  // Searches again from one past the first hit; finding nothing means the path is named once.
  EXPECT_EQ(detail.find("steps.ordinal", detail.find("steps.ordinal") + 1), std::string::npos)
      << detail;
  // The unknown member must not be echoed back in the message.
  EXPECT_EQ(detail.find("foo"), std::string::npos) << detail;

  // Ten wrong fields: eight named.
  const std::string ten =
      R"({"memory_id":"","goal_id":"","owner_agent_id":5,"visibility":"x","revision":0,)"
      R"("payload":{"kind":"x"},"provenance":{"kind":"x","actor_id":"","captured_at":"x"},)"
      R"("temporal":{"valid_from":"x","transaction_from":"x"}})";
  r = Call("vantorel_write_memory", kKey + R"(,"root_goal_id":"g-1","write":)" + ten);
  const std::string named(r.structured.AsObject().Find("detail")->AsString());
  size_t paths = 0;
  // A named path starts with "write" after a space, so counting " write" counts the paths. This
  // holds only while the explanations themselves do not contain that word after a space; a change
  // in their wording could upset the count.
  for (size_t at = named.find(" write"); at != std::string::npos; at = named.find(" write", at + 1))
    ++paths;
  EXPECT_EQ(paths, 8u) << named;
  // The recorder is new for this test, so zero proves that neither of the two calls reached the
  // Core.
  EXPECT_EQ(svc_->writes, 0);
}

// Runs the same tools against the Core of the service fixture instead of the recorder, for
// behaviour that depends on stored state.
class WriteToolsCoreTest : public service::CoreTest {
 protected:
  // The base SetUp must come first, as it provides service_. A skip or fatal failure in it returns
  // only from that function, so it has to be tested here before service_ is dereferenced.
  void SetUp() override {
    service::CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    // The deleter does nothing because the base fixture owns the Core. This pointer therefore does
    // not keep the Core alive, and the server holding it must not outlast service_.
    std::shared_ptr<core::Service> core(&*service_, [](core::Service*) {});
    server_ = mcpserver_testing::MustNew(core, o);
    ASSERT_NE(server_, nullptr);
  }
  // The server goes first, while the Core it points to still exists. After a skipped SetUp server_
  // is null and the reset has no effect.
  void TearDown() override {
    server_.reset();
    service::CoreTest::TearDown();
  }
  // Gives the text of the first content item for successes and faults alike, so a test can compare
  // whole answers byte for byte or search them for a fragment.
  std::string Text(const std::string& tool, const std::string& request) {
    ToolResult r = server_->CallTool(CallContext(), tool, R"({"request":{)" + request + "}}");
    return std::string(r.content[0].AsObject().Find("text")->AsString());
  }
  std::unique_ptr<Server> server_;
};

// Replays and versions in the Core: a repeat answers the stored bytes, a reused key the
// idempotency conflict, a stale version the version fault with the current versions.
TEST_P(WriteToolsCoreTest, ReplayAndVersionFaults) {
  // The steps below depend on each other through the stream version: the create expects 0 and
  // leaves 1, the update expects 1 and leaves 2, and the memory write expects 2. A write put in
  // between would shift every later number.
  const std::string create = R"("idempotency_key":"create-0001","expected_stream_version":0,)"
                             R"("goal_id":"g-1","title":"Ship","description":"d",)" +
                             kCriteria;
  const std::string first = Text("vantorel_create_goal", create);
  EXPECT_NE(first.find(R"("goal_id":"g-1")"), std::string::npos) << first;
  // The repeat still expects version 0 although the stream is now at 1. Getting the same bytes,
  // and not a version fault, shows that a known key is answered before versions are compared.
  EXPECT_EQ(Text("vantorel_create_goal", create), first);
  // Same key and versions as the first create, with only the title changed from "Ship" to "Other",
  // so the differing content is what causes the conflict.
  const std::string reused =
      Text("vantorel_create_goal", R"("idempotency_key":"create-0001","expected_stream_version":0,)"
                                   R"("goal_id":"g-1","title":"Other","description":"d",)" +
                                       kCriteria);
  // These searches match raw text, so they rely on JSON written without spaces after the colons.
  EXPECT_NE(reused.find(R"("code":"idempotency_conflict")"), std::string::npos) << reused;
  // Uses a new key, so this is no replay. Goal version 1 is right and only stream version 0 is
  // behind, which makes the stream the cause of the fault.
  const std::string stale =
      Text("vantorel_update_goal", R"("idempotency_key":"update-0001","expected_stream_version":0,)"
                                   R"("goal_id":"g-1","expected_goal_version":1,"title":"New")");
  EXPECT_NE(stale.find(R"("code":"version_conflict")"), std::string::npos) << stale;
  EXPECT_NE(stale.find(R"("current_versions":{"stream_version":1})"), std::string::npos) << stale;
  // Sends the version the fault reported, under another new key, as a client would when it tries
  // again.
  const std::string updated =
      Text("vantorel_update_goal", R"("idempotency_key":"update-0002","expected_stream_version":1,)"
                                   R"("goal_id":"g-1","expected_goal_version":1,"title":"New")");
  EXPECT_NE(updated.find(R"("title":"New")"), std::string::npos) << updated;
  const std::string memory = Text("vantorel_write_memory",
                                  R"("idempotency_key":"memory-0001","expected_stream_version":2,)"
                                  R"("root_goal_id":"g-1","write":)" +
                                      std::string(kMemory));
  EXPECT_NE(memory.find(R"("items":[{)"), std::string::npos) << memory;
  // Repeats the request exactly, with its expected version 2, and must get the stored answer for a
  // memory write too.
  EXPECT_EQ(Text("vantorel_write_memory",
                 R"("idempotency_key":"memory-0001","expected_stream_version":2,)"
                 R"("root_goal_id":"g-1","write":)" +
                     std::string(kMemory)),
            memory);
}

// Runs each TEST_P of the fixture once for every dialect that CoreDialects yields, with
// DialectLabel giving the name shown for it.
INSTANTIATE_TEST_SUITE_P(Dialects, WriteToolsCoreTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::mcpserver
