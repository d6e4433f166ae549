/*
 * Checks the derived keys, ids and start instants against an independent Python implementation and
 * against fixed expectations. The first test sends each case to a Python script, reads back one
 * line per case and compares it field by field with the C++ results. The others need no Python:
 * they cover the completion prefixes, the refusal of text that is not UTF-8, and the bounds of the
 * start instant.
 */
#include "agentsession/keys.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/fault.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::agentsession {
namespace {

namespace oracle = platform::oracle;
namespace crypto = platform::crypto;

// The kind is set only to fill in the actor; it is not part of the key document and does not
// affect a key.
Binding Bound(std::string ws, std::string actor, std::string session) {
  Binding b;
  b.workspace.workspace_id = std::move(ws);
  b.actor.actor_id = std::move(actor);
  b.actor.kind = "agent";
  b.session_id = std::move(session);
  return b;
}

// Python builds the same document with json.dumps, hashes it with hashlib and derives the ids and
// the start instant from the digests; every text argument travels as hex.
constexpr std::string_view kPythonKeys = R"py(
import sys, json, hashlib, datetime
def h(x): return bytes.fromhex(x).decode('utf-8')
a = sys.argv[1:]
for i in range(0, len(a), 6):
    ws, actor, session, op, goal, extra = [h(x) for x in a[i:i+6]]
    doc = json.dumps({"schema": 1, "workspace_id": ws, "actor_id": actor, "session_id": session,
                      "operation": op, "goal_id": goal, "extra": extra},
                     sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')
    key = "agent-session:" + op + ":" + hashlib.sha256(doc).hexdigest()
    if key.startswith("agent-session:completion-"):
        key = "agent-completion:" + key[len("agent-session:completion-"):]
    kb = key.encode()
    goal_id = hashlib.sha256(kb + b"\0" + b"goal").hexdigest()[:32]
    crit1 = hashlib.sha256(kb + b"\0" + b"criterion:1").hexdigest()[:32]
    d = hashlib.sha256(kb).digest()
    s = int.from_bytes(d[0:4], 'big')
    u = int.from_bytes(d[4:6], 'big') * 16 + (d[6] >> 4)
    t = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=s, microseconds=u)
    print(len(doc), key, goal_id, crit1, t.strftime('%Y-%m-%dT%H:%M:%S.%fZ'))
)py";

// The cases include empty goal ids, zero bytes, quotes, a backslash, control characters and
// non-ASCII letters, where two JSON encoders are most likely to differ.
TEST(Keys, AgreeWithPythonHashlib) {
  struct Case {
    Binding binding;
    std::string op, goal, extra;
  };
  const std::vector<Case> cases = {
      // The on-track check with two-character ids: a 117-byte document.
      {Bound("ws", "ac", "se"), "on-track", "go", "ai"},
      {Bound("ws-1", "agent-7", "session-1"), "start-goal", "",
       std::string("Ship it") + '\0' + "Ship the release"},
      {Bound("ws-1", "agent-7", "session-1"), "pause", "goal-1", std::string("12") + '\0'},
      {Bound("ws-1", "agent-7", "session-1"), "remember", "goal-1", "Straße \"quoted\" \\ \n\t é"},
      {Bound("ws-1", "agent-7", "session-1"), "completion-checkpoint", "goal-1", "attempt-1"},
      {Bound("ws-1", "agent-7", "session-1"), "completion-finish", "goal-1", "attempt-1"},
      {Bound("ws-1", "agent-7", "session-1"), "continue-goal", "goal-1", "3"},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) {
    // The script reads its arguments in groups of six, in this order, so a field added here has to
    // be added there too. Hex also lets the zero bytes in two of the cases pass through a command
    // line.
    for (const std::string* s : {&c.binding.workspace.workspace_id, &c.binding.actor.actor_id,
                                 &c.binding.session_id, &c.op, &c.goal, &c.extra}) {
      args.push_back(crypto::HexEncode(*s));
    }
  }
  auto out = oracle::RunPython(kPythonKeys, args);
  ASSERT_TRUE(out) << "python3 did not run";
  const std::vector<std::string> lines = oracle::Lines(*out);
  // Ends the test on a missing or extra line, so the loop below cannot index past the output.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto doc = KeyDocument(c.binding, c.op, c.goal, c.extra);
    ASSERT_TRUE(doc);
    auto key = Key(c.binding, c.op, c.goal, c.extra);
    ASSERT_TRUE(key);
    // Used only as text for a failure of the last comparison in the loop.
    const std::string mine = std::to_string(doc->size()) + " " + *key + " " + Entity(*key, "goal") +
                             " " + Entity(*key, "criterion:1") + " " +
                             platform::time::FormatRFC3339Nano(StartGoalRequestInstant(*key));
    // FormatRFC3339Nano drops trailing zeros; compare the instant through Python's six digits.
    std::istringstream want(lines[i]);
    std::string len, k, g, c1, t;
    // Splitting on whitespace works because none of the five printed fields contains a space.
    want >> len >> k >> g >> c1 >> t;
    EXPECT_EQ(std::to_string(doc->size()), len) << c.op;
    EXPECT_EQ(*key, k) << c.op;
    EXPECT_EQ(Entity(*key, "goal"), g) << c.op;
    EXPECT_EQ(Entity(*key, "criterion:1"), c1) << c.op;
    auto parsed = platform::time::ParseRFC3339(t);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(StartGoalRequestInstant(*key), *parsed) << c.op << " " << mine;
  }
  // The space after 117 ends the number, so a longer one such as 1170 would not match.
  EXPECT_EQ(lines[0].substr(0, 4), "117 ");
  EXPECT_EQ(*KeyDocument(cases[0].binding, "on-track", "go", "ai"),
            R"({"actor_id":"ac","extra":"ai","goal_id":"go","operation":"on-track","schema":1,)"
            R"("session_id":"se","workspace_id":"ws"})");
}

TEST(Keys, CompletionKeysAreRewritten) {
  const Binding b = Bound("ws", "ac", "se");
  auto checkpoint = Key(b, kKeyCompletionCheckpoint, "g", "a");
  auto finish = Key(b, kKeyCompletionFinish, "g", "a");
  ASSERT_TRUE(checkpoint && finish);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(checkpoint->rfind("agent-completion:checkpoint:", 0), 0u);
  EXPECT_EQ(finish->rfind("agent-completion:finish:", 0), 0u);
  // The prefix has 28 characters and the SHA-256 hex 64, so the key is 92 long.
  EXPECT_EQ(checkpoint->size(), std::string("agent-completion:checkpoint:").size() + 64);
}

// Two different invalid notes must both fail; if each were hashed as empty text, they would share
// one key.
TEST(Keys, TextThatIsNotUTF8IsRefusedNotHashedAsNothing) {
  const Binding b = Bound("ws", "ac", "se");
  auto first = Key(b, kKeyRemember, "g", "bad \xff");
  auto second = Key(b, kKeyRemember, "g", "other \xfe");
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  const core::Fault* f = core::FindFault(first.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "domain_validation_failed");
  EXPECT_EQ(f->status, 422);
  // The byte c3 opens a two-byte sequence that never ends, here in the workspace id, so the
  // refusal is not limited to the extra text.
  EXPECT_FALSE(Key(Bound("ws\xc3", "ac", "se"), kKeyRemember, "g", "x"));
}

TEST(Keys, StartInstantRange) {
  // Every key lands between the epoch of 2024 and the latest instant of the derivation.
  const Instant earliest{1704067200, 0};
  // The largest offset is 4294967295 seconds plus 1048575 microseconds; the extra 1.048575 seconds
  // turn 06:28:15 into 06:28:16.048575.
  auto latest = platform::time::ParseRFC3339("2160-02-07T06:28:16.048575Z");
  ASSERT_TRUE(latest);
  for (int i = 0; i < 200; ++i) {
    const Instant t = StartGoalRequestInstant("key-" + std::to_string(i));
    EXPECT_GE(t, earliest);
    EXPECT_LE(t, *latest);
    // The derivation adds whole microseconds, so the last three digits of the nanoseconds stay
    // zero.
    EXPECT_EQ(t.nanos % 1000, 0);
  }
}

}  // namespace
}  // namespace darovidiz::agentsession
