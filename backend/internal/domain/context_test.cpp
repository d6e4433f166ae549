/*
 * Checks the context records from JSON text to record and back to canonical text. A table of cases
 * goes through Run, which decodes the input, writes it canonically and decodes that text again, so
 * an accepted case also proves the round trip. The expected texts pin exact error wording,
 * trimming, filled-in defaults and the order of errors. Two further tests cover the caller's path
 * prefix and the one instant precision that cannot be written.
 */
#include "internal/domain/context.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/canonical/canonical.h"

namespace darovidiz::domain {
namespace {

// Both texts are empty when a record decodes but cannot be written. Run has then already recorded
// a failure, so the empty error does not pass for success.
struct Outcome {
  std::string error;      // combined text; empty when accepted
  std::string canonical;  // canonical text when accepted
};

// Turns test JSON into a value. Text that does not parse fails the test, and a JSON null is
// returned so that the caller still has a value to work with.
canonical::Value Parse(std::string_view text) {
  Result<canonical::Value> v = canonical::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : canonical::Value(canonical::Null{});
}

// Decodes, writes the canonical text, and checks that the text decodes to an equal record with
// the same text.
template <class R>
Outcome Run(Result<R> (*decode)(std::string_view, const canonical::Value&), std::string_view path,
            std::string_view text) {
  Result<R> r = decode(path, Parse(text));
  // A rejected input ends here with its errors joined by line breaks, one "path: detail" per line.
  if (!r) return {r.error().Message(), ""};
  Result<canonical::Value> c = Canonical(*r);
  EXPECT_TRUE(c.has_value());
  // Without this return the next line would read a text that was never made.
  if (!c) return {"", ""};
  std::string out = *canonical::Encode(*c);
  // The canonical text must itself be valid input: the defaults it spells out, such as
  // "agent_id":null or "roles":[], have to be accepted when read back.
  Result<R> again = decode(path, Parse(out));
  EXPECT_TRUE(again.has_value()) << out;
  if (again) {
    // Equality is the defaulted member-by-member one, so a member lost or changed in writing shows
    // up here even if the text looks right.
    EXPECT_TRUE(*again == *r) << out;
    // Writing the second record must give the same text, which shows that trimming and conversion
    // to UTC are finished after one pass.
    EXPECT_EQ(*canonical::Encode(*Canonical(*again)), out);
  }
  return {"", out};
}

// These wrappers fix the record type, giving four functions of one signature that Case can point
// to. The path is empty, so error lines start with the key itself, as in "kind: field is
// required".
Outcome Actor(std::string_view text) { return Run(&DecodeActorContext, "", text); }
Outcome Workspace(std::string_view text) { return Run(&DecodeWorkspaceContext, "", text); }
Outcome Session(std::string_view text) { return Run(&DecodeSessionContext, "", text); }
Outcome Execution(std::string_view text) { return Run(&DecodeExecutionContext, "", text); }

struct Case {
  Outcome (*run)(std::string_view);
  std::string input;
  std::string want_error;
  std::string want_canonical;  // checked when not empty
};

TEST(Context, Cases) {
  // Members without braces, so that cases can add to them. The start has an offset and five
  // fraction digits: 09:08:09.00012+02:00 is written as 07:08:09.000120Z, two hours earlier and
  // padded to six digits.
  const std::string session_ok =
      R"("session_id":"s1","workspace_id":"w1","started_at":"2024-03-05T09:08:09.00012+02:00")";
  // Kept apart from the session members so that a case can leave the actor out or put a bad one in
  // its place.
  const std::string actor_ok = R"("actor":{"actor_id":"u1","kind":"human"})";
  // Expected errors follow the order of their text, not of the table: "name" comes before
  // "workspace_id" although the table lists workspace_id first. List positions count from zero, so
  // in ["a",{},"b",null] the bad entries are roles.1 and roles.3. A fault deep inside empties the
  // whole outer record: the unknown key actor.zz fails the session, whose "w1" is then lost, and
  // the mismatch with the workspace is reported too.
  const Case cases[] = {
      // Actors.
      {Actor, R"({"actor_id":"a1","kind":"agent"})", "agent_id: agent actors require agent_id", ""},
      {Actor, R"({"actor_id":"a1","kind":"agent","agent_id":null})",
       "agent_id: agent actors require agent_id", ""},
      {Actor, R"({"actor_id":"a1","kind":"human"})", "",
       R"({"actor_id":"a1","agent_id":null,"display_name":null,"kind":"human","roles":[]})"},
      {Actor, R"({"actor_id":" a1 ","kind":"agent","agent_id":" g1 "})", "",
       R"({"actor_id":"a1","agent_id":"g1","display_name":null,"kind":"agent","roles":[]})"},
      {Actor, R"({"actor_id":"a1","kind":"agent","agent_id":""})",
       "agent_id: string is shorter than 1 characters", ""},
      {Actor, R"({"actor_id":"a1","kind":"agent","agent_id":4})",
       "agent_id: expected a string, got integer", ""},
      {Actor, R"({"actor_id":"a1","kind":"robot"})",
       R"(kind: "robot" is not a member of ActorKind ([human agent service system]))", ""},
      {Actor, R"({"actor_id":"a1","kind":"Agent"})",
       R"(kind: "Agent" is not a member of ActorKind ([human agent service system]))", ""},
      {Actor, R"({"actor_id":"a1"})", "kind: field is required", ""},
      {Actor, R"({"kind":"system"})", "actor_id: field is required", ""},
      {Actor, R"({"actor_id":"a1","kind":"service","display_name":"","roles":[""," ","admin"]})",
       "",
       R"({"actor_id":"a1","agent_id":null,"display_name":"","kind":"service","roles":["","","admin"]})"},
      {Actor, R"({"actor_id":"a1","kind":"human","roles":["a",{},"b",null]})",
       "roles.1: expected a string, got object\nroles.3: expected a string, got null", ""},
      {Actor, R"({"actor_id":"a1","kind":"human","roles":null})", "roles: field must not be null",
       ""},
      {Actor, R"({"actor_id":"a1","kind":"human","role":"x"})",
       "role: unknown field is not permitted", ""},
      {Actor, R"([])", "expected a JSON object, got array", ""},
      // Workspaces.
      {Workspace, R"({"workspace_id":"w1"})", "",
       R"({"name":null,"policy_version":null,"timezone":"UTC","workspace_id":"w1"})"},
      {Workspace, R"({"workspace_id":"w1","timezone":null})", "timezone: field must not be null",
       ""},
      {Workspace, R"({"workspace_id":"w1","timezone":"Mars/Olympus_Mons","name":""})", "",
       R"({"name":"","policy_version":null,"timezone":"Mars/Olympus_Mons","workspace_id":"w1"})"},
      {Workspace, R"({"workspace_id":"w1","timezone":"  ","policy_version":" v2 "})", "",
       R"({"name":null,"policy_version":"v2","timezone":"","workspace_id":"w1"})"},
      {Workspace, R"({"workspace_id":"w1","timezone":3})",
       "timezone: expected a string, got integer", ""},
      {Workspace, R"({"workspace_id":"","name":1})",
       "name: expected a string, got integer\nworkspace_id: string is shorter than 1 characters",
       ""},
      // Sessions.
      {Session, "{" + session_ok + "," + actor_ok + R"(,"correlation_id":null})", "",
       R"({"actor":{"actor_id":"u1","agent_id":null,"display_name":null,"kind":"human","roles":[]},)"
       R"("correlation_id":null,"parent_session_id":null,"session_id":"s1",)"
       R"("started_at":"2024-03-05T07:08:09.000120Z","workspace_id":"w1"})"},
      {Session, "{" + session_ok + "," + actor_ok + R"(,"parent_session_id":"  s1 "})",
       "parent_session_id: session parent_session_id cannot equal session_id", ""},
      {Session, "{" + session_ok + "," + actor_ok + R"(,"parent_session_id":"s0"})", "", ""},
      {Session, "{" + session_ok + "}", "actor: field is required", ""},
      {Session, "{" + session_ok + R"(,"actor":"u1"})", "actor: expected a JSON object, got string",
       ""},
      {Session, "{" + session_ok + R"(,"actor":{"actor_id":"b","kind":"agent","x":1}})",
       "actor.agent_id: agent actors require agent_id\nactor.x: unknown field is not permitted",
       ""},
      {Session, R"({"session_id":"s1","workspace_id":"w1",)" + actor_ok + "}",
       "started_at: field is required", ""},
      {Session, "{" + session_ok + "," + actor_ok + R"(,"correlation_id":" "})",
       "correlation_id: string is shorter than 1 characters", ""},
      // Execution contexts.
      {Execution,
       R"({"workspace":{"workspace_id":"w1"},"session":{)" + session_ok + "," + actor_ok + "}}", "",
       ""},
      {Execution,
       R"({"workspace":{"workspace_id":"w2"},"session":{)" + session_ok + "," + actor_ok + "}}",
       "session: workspace and session workspace_id values must match", ""},
      {Execution,
       R"({"workspace":{"workspace_id":"w1"},"session":{)" + session_ok +
           R"(,"actor":{"actor_id":"b","kind":"agent","zz":0}}})",
       "session.actor.agent_id: agent actors require agent_id\n"
       "session.actor.zz: unknown field is not permitted\n"
       "session: workspace and session workspace_id values must match",
       ""},
      // A failed nested record counts with its empty workspace id.
      {Execution, R"({"workspace":"w1","session":{)" + session_ok + "," + actor_ok + "}}",
       "session: workspace and session workspace_id values must match\n"
       "workspace: expected a JSON object, got string",
       ""},
      {Execution, R"({"workspace":{"workspace_id":"w1"}})",
       "session: field is required\n"
       "session: workspace and session workspace_id values must match",
       ""},
      // Both failed: two empty workspace ids match.
      {Execution, R"({"workspace":{"workspace_id":"w1","tz":"UTC"}})",
       "session: field is required\nworkspace.tz: unknown field is not permitted", ""},
  };
  for (const Case& c : cases) {
    // Names the input in failures raised inside Run as well, since one loop serves all the cases.
    SCOPED_TRACE(c.input);
    Outcome got = c.run(c.input);
    EXPECT_EQ(got.error, c.want_error);
    // An empty expected text skips only this comparison. The accepted case with parent "s0" is
    // still held to having no error and to the round trip in Run.
    if (!c.want_canonical.empty()) {
      EXPECT_EQ(got.canonical, c.want_canonical);
    }
  }
}

TEST(Context, PathPrefixesEveryError) {
  // Holds two faults, an agent without agent_id and an unknown key "x", yet gives three errors:
  // the failed session no longer carries its "w1", so the workspace check fails as well. A null
  // value does not excuse an unknown key.
  Result<ExecutionContext> e = DecodeExecutionContext(
      "ctx", Parse(R"({"workspace":{"workspace_id":"w1"},"session":{"session_id":"s",)"
                   R"("workspace_id":"w1","started_at":"2024-01-01T00:00:00Z",)"
                   R"("actor":{"actor_id":"a","kind":"agent"}},"x":null})"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(),
            "ctx.session.actor.agent_id: agent actors require agent_id\n"
            "ctx.session: workspace and session workspace_id values must match\n"
            "ctx.x: unknown field is not permitted");
  std::vector<ValidationError> fields = ValidationErrors(e.error());
  // Stops the test if the count is off, because the lines below index into the list.
  ASSERT_EQ(fields.size(), 3u);
  // The combined line is split at its colon: the path keeps the "ctx" prefix and the detail is the
  // bare message.
  EXPECT_EQ(fields[0].path, "ctx.session.actor.agent_id");
  EXPECT_EQ(fields[0].detail, "agent actors require agent_id");
}

TEST(Context, CanonicalFailsOnlyOnSubMicrosecondStart) {
  SessionContext s;
  s.session_id = "s1";
  s.workspace_id = "w1";
  s.actor = ActorContext{"a1", "human", std::nullopt, std::nullopt, {}};
  // Exactly one microsecond past the second, the finest step the six fraction digits can show:
  // .000001.
  s.started_at = platform::time::Instant::FromUnixMicros(1'700'000'000'000'001);
  ASSERT_TRUE(Canonical(s).has_value());
  EXPECT_EQ(*canonical::Encode(*Canonical(s)),
            R"({"actor":{"actor_id":"a1","agent_id":null,"display_name":null,"kind":"human",)"
            R"("roles":[]},"correlation_id":null,"parent_session_id":null,"session_id":"s1",)"
            R"("started_at":"2023-11-14T22:13:20.000001Z","workspace_id":"w1"})");
  // Now 1001 nanoseconds past the second, which is no whole number of microseconds. Writing fails
  // rather than rounding.
  s.started_at = s.started_at.AddNanos(1);
  EXPECT_FALSE(Canonical(s).has_value());
  // The workspace is fine and its id matches, so the failure comes from the start time two levels
  // down.
  ExecutionContext e{WorkspaceContext{"w1", std::nullopt, "UTC", std::nullopt}, s};
  EXPECT_FALSE(Canonical(e).has_value());
  // Actors and workspaces are written as they are held, checking nothing.
  EXPECT_TRUE(Canonical(ActorContext{}).has_value());
  // An empty workspace_id is written although decoding would refuse it, as the length limits apply
  // on reading. "UTC" comes from the member's own initial value here, not from ReadTimezone.
  EXPECT_EQ(*canonical::Encode(*Canonical(WorkspaceContext{})),
            R"({"name":null,"policy_version":null,"timezone":"UTC","workspace_id":""})");
}

}  // namespace
}  // namespace darovidiz::domain
