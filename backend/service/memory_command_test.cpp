/*
 * Runs the memory write, conflict listing and conflict resolution commands through the service
 * against seeded streams, once for each SQL dialect. Both fixtures build a command from the stream
 * version stored at that moment, send it under a key, and then compare the returned outcome with
 * the rows, the event and the idempotency record it left. Results and faults are turned into short
 * strings, so a single comparison covers the code, the status and the message. Several tests edit
 * stored rows by hand between calls to reach the replay and integrity checks, so the order of
 * steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "service/goal_testing.h"
#include "service/memory_conflict.h"
#include "service/memory_write_stream_testing.h"

namespace darovidiz::service {
namespace {

// The memory, conflict listing and resolution commands of the service, on the seeded streams.
class MemoryCommandTest : public MemoryStreamTest {
 protected:
  // Builds a batch for the given root that is current at the moment of the call. A command built
  // before another write therefore carries an older version, which is fine for a replay but stale
  // under a new key.
  core::WriteMemoryCommand Command(std::vector<domain::MemoryWrite> writes,
                                   std::string root = "root-1") {
    core::WriteMemoryCommand cmd;
    cmd.root_goal_id = std::move(root);
    cmd.writes = std::move(writes);
    cmd.expected_stream_version = StreamVersion(cmd.root_goal_id);
    return cmd;
  }
  // Every call takes the next number as its idempotency key, so two equal batches count as two
  // commands and the second is not a replay of the first.
  errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> Run(
      std::vector<domain::MemoryWrite> writes) {
    return service().WriteMemory(ctx_, Writer("mem-" + std::to_string(++keys_)),
                                 Command(std::move(writes)));
  }
  // Returns the states in batch order, such as "m1 disputed@2, m2 disputed@2". It returns a value,
  // so it can't use ASSERT; on a refusal it gives the fault text, which makes the caller's
  // comparison fail with the reason in view.
  std::string MustWrite(std::vector<domain::MemoryWrite> writes) {
    auto r = Run(std::move(writes));
    EXPECT_TRUE(r) << FaultText(r);
    return r ? States(r->value) : FaultText(r);
  }
  // The column is pasted into the SELECT as it stands, so an expression such as a CAST works too.
  // Highest sequence first means this reads the event of the latest command on root-1.
  std::string LastEvent(const std::string& column) {
    return QueryText("SELECT " + column +
                     " FROM continuity_events WHERE root_goal_id = 'root-1' ORDER BY sequence "
                     "DESC LIMIT 1");
  }
  // Shows the versions and the metadata of a fault in one line. For a stream at version 5 and a
  // command that expected 4 it gives stream_version=5 {"expected_version":4}.
  static std::string Metadata(const core::Fault* f) {
    if (f == nullptr) return "no fault";
    std::string out;
    for (const auto& [k, v] : f->current_versions) out += k + "=" + std::to_string(v) + " ";
    return out + canonical::Encode(canonical::Value(f->metadata)).value_or("?");
  }
};

TEST_P(MemoryCommandTest, WriteMovesTheStreamOnceWithOneEvent) {
  const int64_t before = StreamVersion("root-1");
  // The two private records differ from each other and end up disputed, while the shared m1 stays
  // active at revision 1. Each disputed record was written at revision 1 and then moved once,
  // hence the 2.
  auto r =
      Run({Write("m1", 1), Private(Write("p1", 2), "agent-1"), Private(Write("p2", 3), "agent-1")});
  ASSERT_TRUE(r) << FaultText(r);
  EXPECT_EQ(r->http_status, 201);
  // Three writes and the two status moves still count as one step of the stream.
  EXPECT_EQ(r->stream_version, before + 1);
  EXPECT_FALSE(r->replayed);
  EXPECT_EQ(States(r->value), "m1 active@1, p1 disputed@2, p2 disputed@2");
  EXPECT_EQ(r->canonical_json, MemoryEncodeBatch(r->value).value_or("?"));
  EXPECT_EQ(StreamVersion("root-1"), before + 1);
  EXPECT_EQ(Int("SELECT count(*) FROM continuity_events WHERE root_goal_id = 'root-1'"), 1);
  EXPECT_EQ(LastEvent("event_type"), "memory.written");
  // The event takes the new stream version as its sequence, so the two numbers must agree after
  // every command.
  EXPECT_EQ(LastEvent("CAST(sequence AS TEXT)"), std::to_string(before + 1));
  EXPECT_EQ(LastEvent("aggregate_type"), "memory");
  const std::string payload = LastEvent("payload");
  EXPECT_NE(payload.find(R"("payload":{"write_count":3})"), std::string::npos) << payload;
  // p1 and p2 belong to the same agent, and the owner list names each owner once. The list is what
  // lets history decide who may see this event.
  EXPECT_NE(payload.find(R"("_private_conflict_owner_ids":["agent-1"])"), std::string::npos)
      << payload;
  // The stored key is the caller's key behind a "memory-write-" prefix: "mem-1" becomes
  // "memory-write-mem-1". Resolutions share that prefix, so the operation column is what tells the
  // two kinds of record apart.
  EXPECT_EQ(
      QueryText(
          "SELECT operation FROM idempotency_records WHERE idempotency_key = 'memory-write-mem-1'"),
      "_MemoryBatch");
  EXPECT_EQ(
      QueryText(
          "SELECT response FROM idempotency_records WHERE idempotency_key = 'memory-write-mem-1'"),
      r->canonical_json);
  EXPECT_EQ(Int("SELECT response_status FROM idempotency_records WHERE idempotency_key = "
                "'memory-write-mem-1'"),
            201);

  // A repeated write changes no memory, but the stream and its events still move.
  auto again = Run({Write("m1", 1)});
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_EQ(States(again->value), "m1 active@1");
  EXPECT_EQ(StreamVersion("root-1"), before + 2);
  EXPECT_NE(LastEvent("payload").find(R"("payload":{"write_count":1})"), std::string::npos);
  // The batch holds nothing private, so the event carries no owner list at all rather than an
  // empty one.
  EXPECT_EQ(LastEvent("payload").find("_private_conflict_owner_ids"), std::string::npos);
  EXPECT_EQ(Count("memories"), 3);
}

TEST_P(MemoryCommandTest, RefusedCommandsLeaveNothing) {
  // An empty batch is refused before the meta is looked at: this meta lacks everything, yet the
  // fault is about the writes.
  core::CommandMeta bare;  // no workspace, actor, session or key
  EXPECT_EQ(FaultText(service().WriteMemory(ctx_, bare, Command({}))),
            "domain_validation_failed 422: at least one memory write is required");
  const int64_t before = StreamVersion("root-1");
  domain::MemoryWrite ownerless = Write("x1");
  ownerless.visibility = "agent_private";
  struct Case {
    const char* name;
    core::CommandMeta meta;
    core::WriteMemoryCommand cmd;
    std::string want;
  };
  core::WriteMemoryCommand stale = Command({Write("x1")});
  // A new memory has to start at revision 1. This write follows a valid one in its batch, so
  // refusing it has to undo the first write as well.
  domain::MemoryWrite third = Write("x2", 2);
  third.revision = 3;
  stale.expected_stream_version -= 1;
  core::CommandMeta no_key = Writer("");
  // The command is built for root-1 first, so that the version lookup reads an existing stream,
  // and is pointed at the unknown root afterwards.
  core::WriteMemoryCommand unknown_root = Command({Write("x1")});
  unknown_root.root_goal_id = "nope";
  // Each case breaks one thing and leaves the rest valid, so the expected text shows which check
  // answered. The batch of 1001 is one more than the limit of 1000.
  const Case cases[] = {
      {"meta", no_key, Command({Write("x1")}),
       "domain_validation_failed 422: session identity and idempotency_key are required"},
      {"decoder", Writer("k1"), Command({ownerless}),
       "domain_validation_failed 422: write.owner_agent_id: agent-private memory requires "
       "owner_agent_id"},
      {"subgoal as root", Writer("k2"), Command({Write("x1")}, "sub-1"),
       "domain_validation_failed 422: root_goal_id must identify the selected root goal stream"},
      {"unknown root", Writer("k3"), unknown_root, R"(not_found 404: goal "nope" was not found.)"},
      {"stale stream", Writer("k4"), stale,
       "version_conflict 409: The stream or aggregate version has changed."},
      {"a later write refused", Writer("k5"), Command({Write("x1"), third}),
       "domain_validation_failed 422: new memory revision must be 1"},
      {"1001 writes", Writer("k7"), Command(std::vector<domain::MemoryWrite>(1001, Write("x1"))),
       "domain_validation_failed 422: at most 1000 memory writes are allowed in one batch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaultText(service().WriteMemory(ctx_, c.meta, c.cmd)), c.want) << c.name;
  }
  // The same stale command under an unused key, this time for the details of the fault: the
  // version the stream really has, and the one the command expected.
  auto r = service().WriteMemory(ctx_, Writer("k6"), stale);
  EXPECT_EQ(Metadata(core::FindFault(r.error())),
            "stream_version=" + std::to_string(before) +
                " {\"expected_version\":" + std::to_string(before - 1) + "}");
  // Checked after all refusals together. Even the case whose first write was valid may leave no
  // memory, event or idempotency record behind, and the stream must stand where it began.
  EXPECT_EQ(StreamVersion("root-1"), before);
  EXPECT_EQ(Count("memories"), 0);
  EXPECT_EQ(Count("continuity_events"), 0);
  EXPECT_EQ(Count("idempotency_records"), 0);
}

TEST_P(MemoryCommandTest, ReplayGivesTheStoredBytes) {
  // Kept and sent again unchanged below. Its expected version is out of date by then, which a
  // replay must not mind.
  const core::WriteMemoryCommand cmd =
      Command({Write("m1", 1), Private(Write("p1", 2), "agent-1")});
  auto first = service().WriteMemory(ctx_, Writer("once"), cmd);
  ASSERT_TRUE(first) << FaultText(first);
  // Later changes do not touch the replay.
  ASSERT_EQ(MustWrite({Write("m2", 3)}), "m2 disputed@2");
  auto again = service().WriteMemory(ctx_, Writer("once"), cmd);
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->canonical_json, first->canonical_json);
  EXPECT_EQ(again->http_status, 201);
  // The stream has moved on with m2 in between, but the replay reports the version that the first
  // call reached.
  EXPECT_EQ(again->stream_version, first->stream_version);
  // m1 is disputed in its row by now, because m2 makes a different claim. The receipt still shows
  // it as active at revision 1.
  EXPECT_EQ(States(again->value), "m1 active@1, p1 active@1");
  EXPECT_EQ(Count("memories"), 3);

  // Each change alters one part of the request under a key that is already used.
  struct Case {
    const char* name;
    std::function<void(core::CommandMeta&, core::WriteMemoryCommand&)> change;
  };
  // Even a display name counts, because the whole actor belongs to the request that the key stands
  // for. The last two cases would also fail on version or root under a new key; here the reused
  // key has to be reported instead.
  const Case cases[] = {
      {"actor", [](auto& m, auto&) { m.actor.display_name = "Someone"; }},
      {"session", [](auto& m, auto&) { m.session_id = "session-2"; }},
      {"batch", [](auto&, auto& c) { c.writes.pop_back(); }},
      {"expected version", [](auto&, auto& c) { c.expected_stream_version += 1; }},
      {"root", [](auto&, auto& c) { c.root_goal_id = "root-2"; }},
  };
  for (const Case& c : cases) {
    core::CommandMeta meta = Writer("once");
    core::WriteMemoryCommand other = cmd;
    c.change(meta, other);
    EXPECT_EQ(FaultText(service().WriteMemory(ctx_, meta, other)),
              "idempotency_conflict 409: The idempotency key was already used for a different "
              "command.")
        << c.name;
  }

  // The replay checks the session again, and reads the receipt strictly.
  MustExec("UPDATE sessions SET root_goal_id = 'root-2' WHERE id = 'session-1'");
  // The request is identical to the first one, so its key matches. Only the session's stored root
  // has changed, which shows that a replay does not rest on the receipt alone.
  EXPECT_EQ(FaultText(service().WriteMemory(ctx_, Writer("once"), cmd)),
            "authorization_denied 403: session is not bound to this goal stream");
  // Restored so that the next calls get past the session check and reach the receipt itself.
  MustExec("UPDATE sessions SET root_goal_id = 'root-1' WHERE id = 'session-1'");
  // A stored private record the caller may not hold.
  const std::string receipt = first->canonical_json;
  // Both the search and the replacement below rely on the exact canonical spelling of the owner
  // member, without spaces.
  const size_t at = receipt.find(R"("owner_agent_id":"agent-1")");
  ASSERT_NE(at, std::string::npos);
  std::string foreign = receipt;
  // 26 is the length of the text being replaced: 16 characters for the quoted name, 1 for the
  // colon and 9 for the quoted "agent-1". The new text has the same length.
  foreign.replace(at, 26, R"("owner_agent_id":"agent-9")");
  ASSERT_TRUE(db_.With(platform::sync::Background())
                  .Exec(Q("UPDATE idempotency_records SET response = ? WHERE idempotency_key = "
                          "'memory-write-once'"),
                        {JSONArgument(GetParam(), foreign)}));
  EXPECT_EQ(FaultText(service().WriteMemory(ctx_, Writer("once"), cmd)),
            "authorization_denied 403: actor cannot replay a private memory write");
  // Valid JSON with the right member, but an object where MemoryDecodeBatch requires an array.
  MustExec(
      "UPDATE idempotency_records SET response = '{\"memories\":{}}' WHERE "
      "idempotency_key = 'memory-write-once'");
  EXPECT_EQ(FaultText(service().WriteMemory(ctx_, Writer("once"), cmd)),
            "integrity_error 422: persisted memory receipt is invalid");
}

// Conflicts of root-1, resolved through the service.
class ConflictCommandTest : public MemoryCommandTest {
 protected:
  void SetUp() override {
    MemoryCommandTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    goal_testing::GoalSeeder seed(db_);
    ASSERT_NO_FATAL_FAILURE(seed.Membership("root-1", "user-9"));
  }

  // The resolver is fixed to user-1, because the service compares it with the calling actor. Tests
  // that need another resolver change the returned value.
  static domain::ConflictResolution Resolution(std::string strategy,
                                               std::vector<std::string> selected = {},
                                               std::optional<std::string> merged = std::nullopt) {
    domain::ConflictResolution r;
    r.strategy = std::move(strategy);
    r.resolved_by = "user-1";
    // This instant is 2024-05-01T07:53:20Z, the text looked for in the stored resolution further
    // down.
    r.resolved_at = Instant{1714550000, 0};  // the caller's own time, before the clock's
    r.rationale = "checked the deployment";
    r.selected_memory_ids = std::move(selected);
    r.merged_memory_id = std::move(merged);
    return r;
  }
  // Reads both versions as they are stored now, so the command is current unless a test changes it
  // afterwards.
  core::ResolveConflictCommand ResolveCommand(const std::string& conflict_id,
                                              const domain::ConflictResolution& resolution) {
    core::ResolveConflictCommand cmd;
    cmd.conflict_id = conflict_id;
    cmd.resolution = resolution;
    cmd.expected_stream_version = StreamVersion("root-1");
    // An unknown conflict has no version: the command then expects the first.
    auto version = db_.With(platform::sync::Background())
                       .QueryRow(Q("SELECT version FROM conflicts WHERE id = ?"), {conflict_id})
                       .Int64(0);
    cmd.expected_conflict_revision = version.value_or(1);
    return cmd;
  }
  // Without a meta each call gets a fresh key from the counter that Run uses too, so no call
  // replays another by accident.
  errors::Result<core::Outcome<domain::Conflict>> Resolve(
      const std::string& conflict_id, const domain::ConflictResolution& resolution,
      std::optional<core::CommandMeta> meta = std::nullopt) {
    core::CommandMeta m = meta ? *meta : Writer("res-" + std::to_string(++keys_));
    return service().ResolveConflict(ctx_, m, ResolveCommand(conflict_id, resolution));
  }

  // The three things visibility depends on are set here: the actor id, the agent the actor works
  // through, and the roles. The defaults give a plain user without an agent.
  core::CommandMeta Reader(std::string actor = "user-1", std::optional<std::string> agent = {},
                           std::vector<std::string> roles = {}) {
    core::CommandMeta meta = Meta("", "", std::move(actor));
    meta.actor.agent_id = std::move(agent);
    meta.actor.roles = std::move(roles);
    return meta;
  }
  // Writes each conflict as incumbent/challenger, for example "p1/p2 m1/m2", in the order the
  // service returned them. An empty listing gives an empty string, and a refusal gives its fault
  // text.
  std::string Listed(const core::ConflictQuery& q, const core::CommandMeta& meta) {
    auto listed = service().ListConflicts(ctx_, meta, q);
    if (!listed) return FaultText(listed);
    std::string out;
    for (const domain::Conflict& c : *listed) {
      out += (out.empty() ? "" : " ") + c.memory_ids[0] + "/" + c.memory_ids[1];
    }
    return out;
  }
};

TEST_P(ConflictCommandTest, ResolutionRecordsAndReplays) {
  ASSERT_EQ(MustWrite({Private(Write("m1", 1), "agent-1"), Private(Write("m2", 2), "agent-1")}),
            "m1 disputed@2, m2 disputed@2");
  const std::string id = ConflictOf("m1", "m2");
  const int64_t before = StreamVersion("root-1");
  // Sets the service clock away from the caller's own time, so that the row's resolved_at can be
  // told apart from the resolved_at inside the resolution.
  clock_ = At(90);
  const core::ResolveConflictCommand cmd = ResolveCommand(id, Resolution("keep_existing"));
  auto done = service().ResolveConflict(ctx_, Writer("resolve-1"), cmd);
  ASSERT_TRUE(done) << FaultText(done);
  EXPECT_EQ(done->http_status, 200);
  EXPECT_EQ(done->stream_version, before + 1);
  EXPECT_FALSE(done->replayed);
  EXPECT_EQ(StreamVersion("root-1"), before + 1);
  EXPECT_EQ(done->value.status, "resolved");
  EXPECT_EQ(done->value.revision, 2);
  EXPECT_EQ(done->value.memory_ids, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(done->value.resolution.has_value());
  EXPECT_EQ(*done->value.resolution, Resolution("keep_existing"));
  EXPECT_EQ(done->canonical_json, EncodeProjector(done->value).value_or("?"));
  // Both members stood at disputed@2. Keeping the existing one sends m1 back to active and
  // retracts m2, and each move adds one revision.
  EXPECT_EQ(RowState("m1"), "active@3");
  EXPECT_EQ(RowState("m2"), "retracted@3");
  EXPECT_EQ(QueryText("SELECT status FROM conflicts WHERE id = '" + id + "'"), "resolved");
  EXPECT_EQ(Int("SELECT version FROM conflicts WHERE id = '" + id + "'"), 2);
  // The row records the command time of the service.
  EXPECT_EQ(QueryText("SELECT resolved_at FROM conflicts WHERE id = '" + id + "'"), AtText(90));
  EXPECT_EQ(QueryText("SELECT resolved_session_id FROM conflicts WHERE id = '" + id + "'"),
            "session-1");
  // The stored resolution keeps the caller's own time.
  EXPECT_NE(QueryText("SELECT resolution FROM conflicts WHERE id = '" + id + "'")
                .find(R"("resolved_at":"2024-05-01T07:53:20Z")"),
            std::string::npos);
  EXPECT_EQ(LastEvent("event_type"), "conflict.resolved");
  EXPECT_EQ(LastEvent("CAST(sequence AS TEXT)"), std::to_string(before + 1));
  const std::string event = LastEvent("payload");
  EXPECT_NE(event.find(R"("_private_conflict_owner_ids":["agent-1"])"), std::string::npos) << event;
  EXPECT_NE(event.find(R"("payload":{"outcome":"resolved"})"), std::string::npos) << event;
  EXPECT_EQ(QueryText("SELECT operation FROM idempotency_records WHERE idempotency_key = "
                      "'memory-write-resolve-1'"),
            "Conflict");

  // The first key replays although the conflict is no longer open.
  auto again = service().ResolveConflict(ctx_, Writer("resolve-1"), cmd);
  // Had the command been run again, it would have been refused because the conflict is resolved.
  // Success here means the stored receipt answered.
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->canonical_json, done->canonical_json);
  EXPECT_EQ(again->value, done->value);
  EXPECT_EQ(again->stream_version, before + 1);
  // A new key finds it resolved.
  EXPECT_EQ(FaultText(service().ResolveConflict(ctx_, Writer("resolve-2"), cmd)),
            "conflict_already_resolved 409: the conflict has already been resolved");
  // Another actor identity under the first key is another request.
  core::CommandMeta other = Writer("resolve-1");
  // Dropping the agent changes the actor, which is part of the stored request, so the key no
  // longer matches.
  other.actor.agent_id.reset();
  EXPECT_EQ(FaultText(service().ResolveConflict(ctx_, other, cmd)),
            "idempotency_conflict 409: The idempotency key was already used for a different "
            "command.");
  // The replay checks the members as they are now stored: one turned private to another agent.
  core::CommandMeta admin = Writer("k-admin");
  // The batch is private to agent-9, whom the usual writer does not act for, so the admin role is
  // used to store it.
  admin.actor.roles = {"admin"};
  ASSERT_TRUE(
      service().WriteMemory(ctx_, admin, Command({Private(About("x9", "x", 1), "agent-9")})));
  // The request and the receipt stay as they were; just the incumbent the conflict row points to
  // is swapped. The replay loads the members from that row, finds one of agent-9 and refuses.
  MustExec(
      "UPDATE conflicts SET incumbent_memory_revision_id = (SELECT id FROM memory_revisions "
      "WHERE memory_id = 'x9') WHERE id = '" +
      id + "'");
  EXPECT_EQ(FaultText(service().ResolveConflict(ctx_, Writer("resolve-1"), cmd)),
            "authorization_denied 403: actor cannot replay a private conflict resolution");
  // A damaged receipt.
  MustExec(
      "UPDATE idempotency_records SET response = '{}' WHERE idempotency_key = "
      "'memory-write-resolve-1'");
  // The foreign member is still in place, yet the damaged receipt is what gets reported, because
  // the replay decodes the receipt before it loads the conflict.
  EXPECT_EQ(FaultText(service().ResolveConflict(ctx_, Writer("resolve-1"), cmd)),
            "integrity_error 422: persisted conflict receipt is invalid");
}

// A resolved conflict whose row no longer loads hides its event from all but administrators; the
// rest of the history is read as usual.
TEST_P(ConflictCommandTest, ADamagedConflictRowHidesOnlyItsOwnEvent) {
  ASSERT_EQ(MustWrite({Write("m1", 1), Write("m2", 2)}), "m1 disputed@2, m2 disputed@2");
  const std::string id = ConflictOf("m1", "m2");
  auto done = Resolve(id, Resolution("keep_existing"));
  ASSERT_TRUE(done) << FaultText(done);
  // Lists the event types of root-1 as the given actor sees them, separated by spaces, or gives
  // the fault text.
  const auto types = [&](const core::CommandMeta& meta) {
    auto events = service().History(ctx_, meta, core::HistoryQuery{"root-1", 0, 0});
    if (!events) return FaultText(events);
    std::string out;
    for (const domain::EventRecord& e : *events) out += (out.empty() ? "" : " ") + e.event_type;
    return out;
  };
  const core::CommandMeta reader = Reader();
  const core::CommandMeta admin = Reader("user-1", {}, {"admin"});
  const std::string all = types(admin);
  // Makes sure the event is there at all; without it the erase below would have nothing to remove.
  ASSERT_NE(all.find("conflict.resolved"), std::string::npos) << all;
  EXPECT_EQ(types(reader), all);
  // The text cannot be read as a time, so the conflict row no longer loads and the visibility of
  // its members can't be worked out.
  MustExec("UPDATE conflicts SET created_at = 'not a time' WHERE id = '" + id + "'");
  std::string without = all;
  // The leading space goes with the name. That works because a memory.written event comes before
  // this one, so the entry is not the first in the list.
  without.erase(without.find(" conflict.resolved"), std::string(" conflict.resolved").size());
  EXPECT_EQ(types(reader), without);
  // An administrator still sees the event, with the row as damaged as it is for the reader.
  EXPECT_EQ(types(admin), all);
}

TEST_P(ConflictCommandTest, ResolutionRefusals) {
  ASSERT_EQ(MustWrite({Write("m1", 1), Write("m2", 2)}), "m1 disputed@2, m2 disputed@2");
  ASSERT_EQ(MustWrite({Private(Write("p1", 1), "agent-1"), Private(Write("p2", 2), "agent-1")}),
            "p1 disputed@2, p2 disputed@2");
  const std::string shared = ConflictOf("m1", "m2");
  const std::string hidden = ConflictOf("p1", "p2");
  const int64_t before = StreamVersion("root-1");

  // The resolver must be the caller, byte for byte, before the meta is looked at.
  domain::ConflictResolution wrong = Resolution("keep_existing");
  // Differs from the caller in the case of one letter, which is enough for a refusal. The meta
  // beside it has no session or key, so getting this fault shows which check runs first.
  wrong.resolved_by = "User-1";
  core::CommandMeta bare;
  bare.actor.actor_id = "user-1";
  EXPECT_EQ(FaultText(Resolve(shared, wrong, bare)),
            "authorization_denied 403: resolution.resolved_by must be the calling actor");

  // Still user-1, but without agent-1, the owner of p1 and p2. The hidden conflict must be refused
  // to this caller.
  core::CommandMeta no_agent = Writer("k-no-agent");
  no_agent.actor.agent_id.reset();
  core::CommandMeta no_session = Writer("k-no-session");
  no_session.session_id.clear();
  struct Case {
    const char* name;
    std::string conflict;
    domain::ConflictResolution resolution;
    std::optional<core::CommandMeta> meta;
    std::string want;
  };
  // A case without a meta gets a valid one with a new key. In the last case p1 is a real memory,
  // but no member of this conflict, and that is found after both versions have been moved in the
  // transaction.
  const Case cases[] = {
      {"meta", shared, Resolution("keep_existing"), no_session,
       "domain_validation_failed 422: session identity and idempotency_key are required"},
      {"merge without merged memory", shared, Resolution("merge"), std::nullopt,
       "domain_validation_failed 422: resolution.merged_memory_id: merge resolution requires "
       "merged_memory_id"},
      {"unknown conflict", "c-none", Resolution("keep_existing"), std::nullopt,
       R"(not_found 404: conflict "c-none" was not found.)"},
      {"private members of another", hidden, Resolution("keep_existing"), no_agent,
       "authorization_denied 403: actor cannot resolve a private conflict they do not own"},
      {"selection outside", shared, Resolution("retract_both", {"p1"}), std::nullopt,
       "domain_validation_failed 422: selected memories must belong to the conflict"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaultText(Resolve(c.conflict, c.resolution, c.meta)), c.want) << c.name;
  }

  // The conflict stands at version 1 and the command expects 7, so the fault names the conflict
  // and its real version.
  core::ResolveConflictCommand cmd = ResolveCommand(shared, Resolution("keep_existing"));
  cmd.expected_conflict_revision = 7;
  auto stale = service().ResolveConflict(ctx_, Writer("stale"), cmd);
  EXPECT_EQ(FaultText(stale), "version_conflict 409: The stream or aggregate version has changed.");
  EXPECT_EQ(Metadata(core::FindFault(stale.error())), R"(conflict=1 {"expected_version":7})");
  // The conflict revision is put right first; otherwise that check would answer again and the
  // stream version would not be reached.
  cmd.expected_conflict_revision = 1;
  cmd.expected_stream_version -= 1;
  stale = service().ResolveConflict(ctx_, Writer("stale-2"), cmd);
  EXPECT_EQ(Metadata(core::FindFault(stale.error())),
            "stream_version=" + std::to_string(before) +
                " {\"expected_version\":" + std::to_string(before - 1) + "}");
  // Nothing of the refusals remains.
  EXPECT_EQ(Int("SELECT count(*) FROM conflicts WHERE status = 'open' AND version = 1"), 2);
  EXPECT_EQ(RowState("m1"), "disputed@2");
  EXPECT_EQ(StreamVersion("root-1"), before);
  EXPECT_EQ(Int("SELECT count(*) FROM idempotency_records WHERE operation = 'Conflict'"), 0);
}

TEST_P(ConflictCommandTest, ListingsByVisibilityStatusAndLimit) {
  ASSERT_EQ(MustWrite({Private(Write("p1", 1), "agent-1"), Private(Write("p2", 2), "agent-1")}),
            "p1 disputed@2, p2 disputed@2");
  clock_ = At(10);
  ASSERT_EQ(MustWrite({Write("m1", 1), Write("m2", 2)}), "m1 disputed@2, m2 disputed@2");
  clock_ = At(20);
  ASSERT_EQ(MustWrite({About("s1", "s", 1), About("s2", "s", 2)}), "s1 disputed@2, s2 disputed@2");
  ASSERT_TRUE(Resolve(ConflictOf("s1", "s2"), Resolution("keep_existing")));

  // The wanted text holds either the listed pairs or the fault, since Listed returns both as
  // strings.
  struct Case {
    const char* name;
    core::CommandMeta reader;
    std::string goal;
    std::optional<std::string> status;
    int64_t limit;
    std::string want;
  };
  // The owner sees three pairs and user-9 two, as p1/p2 is private to agent-1. With limit 1,
  // user-9 still gets m1/m2 although the hidden pair comes first, so the cut has to follow the
  // visibility filter. A limit of 0 means the default, and a negative one gives nothing. An
  // unknown status is no error and matches no conflict.
  const Case cases[] = {
      {"owner", Reader("user-1", "agent-1"), "root-1", std::nullopt, 0, "p1/p2 m1/m2 s1/s2"},
      {"subgoal lists its stream", Reader("user-1", "agent-1"), "sub-1", std::nullopt, 0,
       "p1/p2 m1/m2 s1/s2"},
      {"member", Reader("user-9"), "root-1", std::nullopt, 0, "m1/m2 s1/s2"},
      {"admin", Reader("user-7", std::nullopt, {"vantorel:admin"}), "root-1", std::nullopt, 0,
       "p1/p2 m1/m2 s1/s2"},
      {"hidden ones use no limit", Reader("user-9"), "root-1", std::nullopt, 1, "m1/m2"},
      {"limit", Reader("user-1", "agent-1"), "root-1", std::nullopt, 2, "p1/p2 m1/m2"},
      {"negative limit", Reader("user-1", "agent-1"), "root-1", std::nullopt, -1, ""},
      {"resolved", Reader("user-9"), "root-1", "resolved", 0, "s1/s2"},
      {"open", Reader("user-9"), "root-1", "open", 1000, "m1/m2"},
      {"no such status", Reader("user-9"), "root-1", "closed", 0, ""},
      {"not a member", Reader("user-8"), "root-1", std::nullopt, 0,
       "authorization_denied 403: actor is not an active member of the goal stream"},
      {"no goal", Reader(), "", std::nullopt, 0,
       "domain_validation_failed 422: goal_id is required"},
      {"unknown goal", Reader(), "nope", std::nullopt, 0,
       R"(not_found 404: goal "nope" was not found.)"},
      {"no actor", Reader(""), "root-1", std::nullopt, 0,
       "domain_validation_failed 422: workspace and actor identity are required"},
  };
  for (const Case& c : cases) {
    core::ConflictQuery q;
    q.goal_id = c.goal;
    q.status = c.status;
    q.limit = c.limit;
    EXPECT_EQ(Listed(q, c.reader), c.want) << c.name;
  }

  // One damaged conflict fails the whole listing.
  DisableRevisionKeys();
  // The incumbent now names a revision that has no row. The other conflict visible to user-9 is
  // intact, but the call has to fail rather than return a shorter list.
  MustExec("UPDATE conflicts SET incumbent_memory_revision_id = 'gone' WHERE id = '" +
           ConflictOf("m1", "m2") + "'");
  core::ConflictQuery q;
  q.goal_id = "root-1";
  EXPECT_EQ(Listed(q, Reader("user-9")),
            "integrity_error 422: conflict is missing an underlying memory revision");
}

TEST_P(ConflictCommandTest, ManyConflictsAreCutAtTheBounds) {
  std::vector<domain::MemoryWrite> writes;
  // All eleven writes make a different claim about the same thing, so each one conflicts with
  // every other: 11 * 10 / 2 = 55 pairs, five more than the default limit.
  for (int i = 0; i < 11; ++i) writes.push_back(Write("m" + std::to_string(i), 100 + i));
  ASSERT_TRUE(Run(writes));
  ASSERT_EQ(Count("conflicts"), 55);
  // Gives -1 when the listing fails, which can't be mistaken for an empty list.
  auto count = [&](int64_t limit) {
    core::ConflictQuery q;
    q.goal_id = "root-1";
    q.limit = limit;
    auto listed = service().ListConflicts(ctx_, Reader(), q);
    EXPECT_TRUE(listed) << FaultText(listed);
    return listed ? static_cast<int64_t>(listed->size()) : -1;
  };
  // 0 selects the default of 50, so five of the 55 are cut. The larger limit below returns them
  // all.
  EXPECT_EQ(count(0), 50);
  EXPECT_EQ(count(1000), 55);
  EXPECT_EQ(count(-5), 0);
  EXPECT_EQ(count(7), 7);
}

// Suites are instantiated by name, so the derived fixture needs its own line although it inherits
// from this one.
INSTANTIATE_TEST_SUITE_P(Dialects, MemoryCommandTest, CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, ConflictCommandTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
