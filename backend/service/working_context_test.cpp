/*
 * Drives the capture policy and capture commands through the service, once per SQL dialect, and
 * compares receipts, stored rows and fault texts with exact strings. Two counters move apart: a
 * policy change names the policy revision it expects, while a capture names the context revision
 * it expects and repeats the policy it saw. A capture that is to be stored therefore needs the
 * policy turned on first (expected 0, giving 1) and then passes {true, 1}. Damaged rows are
 * written straight into the tables with SQL. The payload codec and the text cut are called
 * directly, without a store.
 */
#include "service/working_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/contract.h"
#include "core/working_context.h"
#include "platform/oracle/oracle.h"
#include "service/context_working_testing.h"

namespace darovidiz::service {
namespace {

using core::SessionContextSource;

// Adds nothing to the base; the type gives the policy tests a suite name of their own, which the
// instantiation at the end needs to run them.
class CapturePolicyTest : public WorkingContextTestBase {};

// SetPolicy takes the session, the wanted flag, the policy revision the caller expects and the
// idempotency key.
TEST_P(CapturePolicyTest, EachChangeAdvancesTheRevision) {
  const std::string s = NewSession("p-main");
  auto first = SetPolicy(s, true, 0, "p-1");
  ASSERT_TRUE(first) << FaultText(first);
  EXPECT_EQ(first->http_status, 200);
  EXPECT_EQ(first->canonical_json, R"({"enabled":true,"revision":1})");
  const auto row = ContextRow(s);
  EXPECT_EQ(row.at("payload"), R"({"observations":[],"schema_version":1})");
  // The expected hash comes from PythonSHA256 and not from ContextHash, so the code under test
  // does not confirm itself.
  EXPECT_EQ(row.at("content_hash"), PythonSHA256(row.at("payload")));
  // The policy change creates the row, but nothing has been captured yet: the context revision
  // stays 0 while the policy revision is already 1.
  EXPECT_EQ(row.at("revision"), "0");
  EXPECT_EQ(row.at("policy_revision"), "1");
  EXPECT_EQ(row.at("owner_actor_id"), "user-1");
  EXPECT_EQ(row.at("captured_at"), "NULL");

  // The same flag again still moves the revision; a stale or negative revision is refused.
  auto again = SetPolicy(s, true, 1, "p-2");
  ASSERT_TRUE(again) << FaultText(again);
  EXPECT_EQ(again->value.revision, 2);
  EXPECT_TRUE(again->value.enabled);
  constexpr std::string_view kStale = "version_conflict 409: capture policy revision changed";
  // The stored revision is 2 here, so 1 is stale; -1 gets the same conflict and no validation
  // fault of its own. The revision read afterwards shows that neither call wrote.
  EXPECT_EQ(FaultText(SetPolicy(s, false, 1, "p-3")), kStale);
  EXPECT_EQ(FaultText(SetPolicy(s, false, -1, "p-4")), kStale);
  EXPECT_EQ(ContextRow(s).at("policy_revision"), "2");

  // A replay answers the first result whatever the policy is now, while the session is open.
  auto replay = SetPolicy(s, true, 0, "p-1");
  // The expected revision 0 is behind the stored 2, yet the call succeeds with 1: a known key with
  // the same command is answered from its record without comparing revisions.
  ASSERT_TRUE(replay) << FaultText(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->value.revision, 1);
  EXPECT_EQ(replay->http_status, 200);
  // With the flag changed, the command no longer matches the one recorded under p-1. The key
  // conflict wins over the version conflict that the expected revision 0 would otherwise give.
  EXPECT_EQ(FaultText(SetPolicy(s, false, 0, "p-1")),
            "idempotency_conflict 409: The idempotency key was already used for a different "
            "command.");
  // The replay that just succeeded is now refused, so the session's state is checked before a
  // recorded result is handed out.
  ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE sessions SET status = 'closed' WHERE id = '" + s + "'"));
  EXPECT_EQ(FaultText(SetPolicy(s, true, 0, "p-1")),
            "authorization_denied 403: session context requires an open canonical session");
}

TEST_P(CapturePolicyTest, StoredPolicyResponsesReplayByName) {
  const std::string s = NewSession("p-main");
  ASSERT_EQ(FaultText(SetPolicy(s, true, 0, "p-1")), "ok");
  // A failed ASSERT inside the lambda returns from the lambda alone, hence the
  // ASSERT_NO_FATAL_FAILURE around its calls. The response is pasted into a quoted SQL literal and
  // must hold no single quote.
  const auto stored = [&](std::string response) {
    ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE idempotency_records SET response = '" + response +
                                     "' WHERE idempotency_key = 'p-1'"));
  };
  // Members are found by name: the missing revision reads as 0, the unknown "extra" is passed
  // over, and enabled keeps its stored value.
  ASSERT_NO_FATAL_FAILURE(stored(R"({"enabled":true,"extra":[1]})"));
  auto lacking = SetPolicy(s, true, 0, "p-1");
  ASSERT_TRUE(lacking) << FaultText(lacking);
  EXPECT_EQ(lacking->value.revision, 0);
  EXPECT_TRUE(lacking->value.enabled);
  // A member that is present with the wrong type, here text for a boolean, is a fault, unlike a
  // missing one.
  ASSERT_NO_FATAL_FAILURE(stored(R"({"enabled":"yes","revision":1})"));
  EXPECT_EQ(FaultText(SetPolicy(s, true, 0, "p-1")),
            "integrity_error 422: invalid session context receipt");
}

// Capture takes the session, the expected context revision, the caller's policy as {enabled,
// revision}, the source, the user's request, the assistant's report and the idempotency key.
// Source() without an argument is turn 5.
class CaptureTest : public WorkingContextTestBase {};

TEST_P(CaptureTest, StoresACanonicalPayloadWithItsHash) {
  const std::string s = NewSession("c-main");
  // Capture is off until the owner turns it on.
  auto off = Capture(s, 0, {false, 0}, Source(), "hello", "done", "c-0");
  // Suppression is a success with its own status, not a fault, and it does not even create the
  // row.
  ASSERT_TRUE(off) << FaultText(off);
  EXPECT_EQ(off->canonical_json, R"({"status":"capture_suppressed","revision":0})");
  EXPECT_EQ(Count("session_working_context"), 0);

  ASSERT_EQ(FaultText(SetPolicy(s, true, 0, "p-1")), "ok");
  // The policy {true, 1} matches; the fault comes from the expected context revision 1, since
  // turning the policy on left that counter at 0.
  EXPECT_EQ(FaultText(Capture(s, 1, {true, 1}, Source(), "hello", "done", "c-x")),
            "version_conflict 409: working context revision changed");
  // Python's json.dumps leaves <, > and & as they are, so a payload that escaped them would fail
  // the byte comparison below.
  auto stored = Capture(s, 0, {true, 1}, Source(), "hello <b>", "done & dusted", "c-1");
  ASSERT_TRUE(stored) << FaultText(stored);
  EXPECT_EQ(stored->value.status, "last_captured_turn");
  EXPECT_EQ(stored->value.revision, 1);
  const auto row = ContextRow(s);
  EXPECT_EQ(stored->value.content_hash, row.at("content_hash"));
  EXPECT_EQ(row.at("content_hash"), PythonSHA256(row.at("payload")));
  EXPECT_EQ(row.at("revision"), "1");
  EXPECT_EQ(row.at("source_turn_id"), "turn-5");
  // The column keeps six fraction digits, while the payload writes the same instant without
  // trailing zeros, as .00025Z.
  EXPECT_EQ(row.at("captured_at"), "2024-05-01T10:00:00.000250Z");
  // Python reads the payload and writes it back canonically, byte for byte.
  const auto python = platform::oracle::RunPython(
      "import json, sys\n"
      "p = json.loads(sys.argv[1])\n"
      "print(json.dumps(p, sort_keys=True, separators=(',', ':'), ensure_ascii=False) =="
      " sys.argv[1])\n"
      "print([(o['kind'], o['text'], o['truncated'], o['untrusted'], o['captured_at'])"
      " for o in p['observations']])\n",
      {row.at("payload")});
  ASSERT_TRUE(python);
  EXPECT_EQ(*python,
            "True\n[('user_request', 'hello <b>', False, True, '2024-05-01T10:00:00.00025Z'), "
            "('assistant_report', 'done & dusted', False, True, "
            "'2024-05-01T10:00:00.00025Z')]\n");
  // The receipt's members stand in the order status, revision, content_hash; the payload's keys,
  // by contrast, are sorted.
  EXPECT_EQ(stored->canonical_json, R"({"status":"last_captured_turn","revision":1,)"
                                    R"("content_hash":")" +
                                        row.at("content_hash") + R"("})");

  // A replay answers the first receipt even after the context moved on.
  ASSERT_EQ(FaultText(Capture(s, 1, {true, 1}, Source(6), "next", "", "c-2")), "ok");
  // The row is at revision 2 by now and turn 5 is older than the stored turn 6. The known key is
  // settled before either would refuse the call.
  auto replay = Capture(s, 0, {true, 1}, Source(), "hello <b>", "done & dusted", "c-1");
  ASSERT_TRUE(replay) << FaultText(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->value.revision, 1);
}

TEST_P(CaptureTest, SuppressionWritesNothing) {
  const std::string s = NewSession("c-main");
  ASSERT_EQ(FaultText(SetPolicy(s, true, 0, "p-1")), "ok");
  ASSERT_EQ(FaultText(Capture(s, 0, {true, 1}, Source(), "a", "b", "c-1")), "ok");
  // The whole row is kept, so a changed hash, time or source would show as well as a changed
  // revision.
  const auto before = ContextRow(s);
  struct Case {
    std::string name;
    core::CaptureSessionWorkingContextCommand cmd;
  };
  // Unaltered, this command would be stored: it expects revision 1, names a later turn and carries
  // the current policy. Each case below spoils it in one way, so the suppression has a single
  // cause.
  auto base = Command(1, {true, 1}, Source(6), "x", "y");
  auto no_writes = base;
  no_writes.no_memory_writes = true;
  auto caller_off = base;
  caller_off.policy.enabled = false;
  auto other_revision = base;
  // The stored policy revision is 1. A mismatch here suppresses the capture quietly, whereas a
  // wrong context revision is a version conflict.
  other_revision.policy.revision = 2;
  auto blank = base;  // white space alone adds nothing
  blank.user_request = " \n\t";
  // U+3000 is the ideographic space, so a trim that knew ASCII white space alone would store this
  // report.
  blank.assistant_report = "\u3000 ";
  const Case cases[] = {{"no memory writes", no_writes},
                        {"caller's policy off", caller_off},
                        {"another policy revision", other_revision},
                        {"white space only", blank}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new key; a repeated one with a different command would end in an
    // idempotency conflict.
    auto r = service().CaptureSessionWorkingContext(core::CallContext{},
                                                    Meta("sup-" + std::to_string(++n), s), c.cmd);
    ASSERT_TRUE(r) << FaultText(r);
    EXPECT_EQ(r->canonical_json, R"({"status":"capture_suppressed","revision":1})");
    EXPECT_EQ(ContextRow(s), before);
  }
  // The row still loads after the blank capture, and the next turn is stored.
  EXPECT_EQ(FaultText(Capture(s, 1, {true, 1}, Source(7), "next", "", "c-3")), "ok");
  ASSERT_EQ(FaultText(SetPolicy(s, false, 1, "p-2")), "ok");
  // The caller's policy revision 2 is current, but its flag says on while the stored one says off.
  // FaultText gives "ok" for a suppressed capture too, so the revision still being 2 is what
  // proves nothing was stored.
  EXPECT_EQ(FaultText(Capture(s, 2, {true, 2}, Source(8), "x", "y", "c-4")), "ok");
  EXPECT_EQ(ContextRow(s).at("revision"), "2");  // stored policy off: suppressed
}

TEST_P(CaptureTest, OldOrRepeatedSourcesAreStale) {
  // After generation 2, segment A, ordinal 5, turn T.
  const auto src = [](int64_t generation, std::string segment, int64_t ordinal, std::string turn) {
    // The digest is in upper case, which ValidContextSource accepts as well as lower case.
    return SessionContextSource{std::move(segment), generation, std::move(turn), ordinal,
                                std::string(64, 'A')};
  };
  // The generation is compared first: a lower one is stale, and a higher one is accepted even with
  // ordinal 1 and a repeated turn id. Within the same generation the segment must match, the
  // ordinal must not fall and the turn id must be new, so ordinal 6 with turn-t is still stale.
  struct Case {
    std::string name;
    SessionContextSource source;
    bool stale;
  } cases[] = {
      {"older generation", src(1, "seg-a", 9, "t-new"), true},
      {"same generation, other segment", src(2, "seg-b", 9, "t-new"), true},
      {"earlier ordinal", src(2, "seg-a", 4, "t-new"), true},
      {"later ordinal, same turn", src(2, "seg-a", 6, "turn-t"), true},
      {"same ordinal, new turn", src(2, "seg-a", 5, "t-new"), false},
      {"newer generation, any segment", src(3, "seg-z", 1, "turn-t"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own session, so an accepted capture cannot move the starting point
    // of the next; the session id also keeps the idempotency keys apart.
    const std::string s = NewSession("s-" + std::to_string(++n));
    ASSERT_EQ(FaultText(SetPolicy(s, true, 0, "p-" + s)), "ok");
    ASSERT_EQ(
        FaultText(Capture(s, 0, {true, 1}, src(2, "seg-a", 5, "turn-t"), "a", "b", "first-" + s)),
        "ok");
    auto r = Capture(s, 1, {true, 1}, c.source, "c", "d", "second-" + s);
    if (c.stale) {
      EXPECT_EQ(FaultText(r),
                "stale_context_source 409: an old or duplicate source cannot overwrite working "
                "context");
      EXPECT_EQ(ContextRow(s).at("revision"), "1");
    } else {
      EXPECT_EQ(FaultText(r), "ok");
    }
  }
}

TEST_P(CaptureTest, TextsAreSanitisedCutAndEvicted) {
  const std::string s = NewSession("c-main");
  ASSERT_EQ(FaultText(SetPolicy(s, true, 0, "p-1")), "ok");
  // 511 ASCII bytes and a three-byte character: the cut falls inside it and moves before it.
  const std::string split = std::string(511, 'a') + "\u20ac" + "tail";
  // The request is cut to 512 bytes, but the report may have 1024, so split with its 511 + 3 + 4 =
  // 518 bytes passes whole.
  ASSERT_EQ(FaultText(Capture(s, 0, {true, 1}, Source(1), std::string(600, 'x'), split, "c-1")),
            "ok");
  auto obs = Observations(s);
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].text, std::string(512, 'x'));
  EXPECT_TRUE(obs[0].truncated);
  EXPECT_EQ(obs[1].text, split);  // within the report's 1024 bytes
  EXPECT_FALSE(obs[1].truncated);

  // As a request the text is over its limit: 511 + 3 = 514 bytes. Byte 512 would be the first of
  // the euro sign, so 511 bytes remain.
  const std::string split_request = std::string(511, 'b') + "\u20ac";
  ASSERT_EQ(FaultText(Capture(s, 1, {true, 1}, Source(2), split_request,
                              "token=abc123 and a \x01 control", "c-2")),
            "ok");
  obs = Observations(s);
  // Two stored and two new observations make four; the limit of three drops the first turn's
  // request and leaves its report in front.
  ASSERT_EQ(obs.size(), 3u);  // the oldest was evicted
  EXPECT_EQ(obs[0].kind, "assistant_report");
  EXPECT_EQ(obs[0].text, split);
  EXPECT_EQ(obs[1].text, std::string(511, 'b'));
  EXPECT_TRUE(obs[1].truncated);
  EXPECT_EQ(obs[2].text, "[credential redacted] and a  control");
  // The text is far below its limit; the flag is set because redaction and the dropped control
  // character made it differ from the input. The two spaces are those that stood around \x01.
  EXPECT_TRUE(obs[2].truncated);

  // A blank report adds the request alone.
  ASSERT_EQ(FaultText(Capture(s, 2, {true, 1}, Source(3), "only me", "   ", "c-3")), "ok");
  obs = Observations(s);
  ASSERT_EQ(obs.size(), 3u);
  // One new observation evicts one old one, the first turn's report, so both observations of turn
  // 2 remain in front of it.
  EXPECT_EQ(obs[2].text, "only me");
  EXPECT_EQ(obs[2].source.turn_ordinal, 3);
  EXPECT_EQ(obs[1].source.turn_ordinal, 2);
}

TEST_P(CaptureTest, RefusesBadCommandsAndBrokenRows) {
  const std::string s = NewSession("c-main");
  constexpr std::string_view kBad =
      "domain_validation_failed 422: capture requires a verified completed public source and "
      "UTF-8 text";
  auto bad_digest = Source();
  // 63 + 1 gives the right length of 64, so the "g", which is no hexadecimal digit, is the sole
  // reason for the refusal.
  bad_digest.public_result_digest = std::string(63, 'a') + "g";
  auto long_turn = Source();
  long_turn.turn_id = std::string(161, 't');
  auto zero_generation = Source();
  zero_generation.generation = 0;
  // The policy has not been turned on yet, so a valid command would be suppressed here; the fault
  // shows that the command is validated before the policy is looked at.
  EXPECT_EQ(FaultText(Capture(s, 0, {true, 1}, bad_digest, "a", "b", "b-1")), kBad);
  EXPECT_EQ(FaultText(Capture(s, 0, {true, 1}, long_turn, "a", "b", "b-2")), kBad);
  EXPECT_EQ(FaultText(Capture(s, 0, {true, 1}, zero_generation, "a", "b", "b-3")), kBad);
  // The byte 0xff occurs nowhere in UTF-8.
  EXPECT_EQ(FaultText(Capture(s, 0, {true, 1}, Source(), "a\xff", "b", "b-4")), kBad);
  auto failed = Command(0, {true, 1}, Source(), "a", "b");
  failed.outcome = "failed";
  EXPECT_EQ(FaultText(service().CaptureSessionWorkingContext(core::CallContext{}, Meta("b-5", s),
                                                             failed)),
            kBad);

  ASSERT_EQ(FaultText(SetPolicy(s, true, 0, "p-1")), "ok");
  ASSERT_EQ(FaultText(Capture(s, 0, {true, 1}, Source(), "a", "b", "c-1")), "ok");
  const std::string payload = ContextRow(s).at("payload");
  // update is the SET clause that damages the row. The hash is checked before the payload is
  // decoded, so the payload with the extra space needs a matching hash to reach the canonical
  // check. The source columns must agree with the newest observation, whose ordinal is 5, not 9.
  struct Case {
    std::string name;
    std::string update;
    std::string want;
  } cases[] = {
      {"wrong hash", "content_hash = '" + std::string(64, '0') + "'",
       "integrity_error 422: working context envelope or hash is invalid"},
      {"not canonical, hash matching",
       "payload = '" + std::string(R"({"observations": [],"schema_version":1})") +
           "', content_hash = '" + PythonSHA256(R"({"observations": [],"schema_version":1})") + "'",
       "integrity_error 422: working context payload is invalid"},
      {"no capture time", "captured_at = NULL",
       "integrity_error 422: working context source envelope is invalid"},
      {"source unlike the newest observation", "source_turn_ordinal = 9",
       "integrity_error 422: working context source envelope is invalid"},
      {"another owner", "owner_actor_id = 'user-2'",
       "authorization_denied 403: working context owner mismatch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MustExec("UPDATE session_working_context SET " + c.update));
    // Turn 2 is older than the stored turn 5, which a sound row would answer with
    // stale_context_source; the wanted faults show that the row's invariants are checked first.
    EXPECT_EQ(FaultText(Capture(s, 1, {true, 1}, Source(2), "c", "d", "r-" + std::to_string(++n))),
              c.want);
    // Puts back each column that a case changes, so damage does not carry over into the next. A
    // case that touches another column needs it added here.
    ASSERT_NO_FATAL_FAILURE(
        MustExec("UPDATE session_working_context SET payload = '" + payload +
                 "', content_hash = '" + PythonSHA256(payload) +
                 "', captured_at = '2024-05-01T10:00:00.000250Z', source_turn_ordinal = 5, "
                 "owner_actor_id = 'user-1'"));
  }
}

TEST(WorkingContextPayload, DecodeIsStrictAndCanonical) {
  // Written by hand in canonical form, with the keys sorted in the nested source too. The spaces
  // in " x " would reveal a decoder that trims.
  const std::string obs =
      R"({"captured_at":"2024-05-01T10:00:00.00025Z","kind":"user_request","outcome":"completed",)"
      R"("source":{"generation":1,"public_result_digest":")" +
      std::string(64, 'a') +
      R"(","segment_id":"seg","turn_id":"t","turn_ordinal":1},"text":" x ","truncated":false,)"
      R"("untrusted":true})";
  // Three details are told apart: text that is not JSON, JSON in another spelling than the
  // canonical one, and canonical JSON of the wrong shape. "extra" sorts before "observations", so
  // that case is canonical and fails on its schema alone.
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "ok" or the fault detail
  } cases[] = {
      {"empty", R"({"observations":[],"schema_version":1})", "ok"},
      {"one observation", R"({"observations":[)" + obs + R"(],"schema_version":1})", "ok"},
      {"space after a colon", R"({"observations": [],"schema_version":1})",
       "working context payload is not canonical"},
      {"keys out of order", R"({"schema_version":1,"observations":[]})",
       "working context payload is not canonical"},
      {"schema 2", R"({"observations":[],"schema_version":2})",
       "working context payload schema is invalid"},
      {"unknown key", R"({"extra":1,"observations":[],"schema_version":1})",
       "working context payload schema is invalid"},
      {"null list", R"({"observations":null,"schema_version":1})",
       "working context payload schema is invalid"},
      {"four observations",
       R"({"observations":[)" + obs + "," + obs + "," + obs + "," + obs +
           R"(],"schema_version":1})",
       "working context payload schema is invalid"},
      {"not JSON", "{", "working context payload is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeWorkingContextPayload(c.text);
    if (c.want == "ok") {
      ASSERT_TRUE(r) << r.error().Message();
      // Texts are kept exactly, and encoding gives the same bytes back.
      if (!r->empty()) {
        EXPECT_EQ((*r)[0].text, " x ");
      }
      // A failed encode turns into "?", which matches no case, so it shows up as a plain mismatch.
      EXPECT_EQ(EncodeWorkingContextPayload(*r).value_or("?"), c.text);
    } else {
      ASSERT_FALSE(r);
      const core::Fault* f = core::FindFault(r.error());
      // FindFault returns a pointer, which must be checked before the next line reads through it.
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->code + ": " + f->detail, "integrity_error: " + c.want);
    }
  }
}

TEST(WorkingContextText, CutsAtCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
    bool truncated;
  } cases[] = {
      {"plain", 512, "plain", false},
      {std::string(10, 'a'), 4, "aaaa", true},
      {"ab\u00e9", 3, "ab", true},  // é is two bytes: never split
      {"a\rb", 512, "ab", true},    // the sanitiser drops the carriage return
      {"", 5, "", false},
  };
  for (const Case& c : cases) {
    auto [out, truncated] = TruncateContextText(c.in, c.limit);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(truncated, c.truncated) << c.in;
  }
}

// The advisory locks a new session-context command takes on PostgreSQL, seen through a store
// that records every statement its transactions run.
TEST_P(CaptureTest, LocksTheSessionsItNamesOnlyOnANewKey) {
  // Wraps the fixture's store and is declared before the service that uses it, so it is destroyed
  // after that service.
  RecordingRepository recording(store_.get());
  Options options;
  options.clock = &clock_source_;
  // Draws on the fixture's own counter, so each id made here also advances ids_.
  options.new_id = [this]() -> errors::Result<std::string> {
    return "id-" + std::to_string(++ids_);
  };
  auto made = NewWithOptions(&recording, options);
  ASSERT_TRUE(made) << made.error().Message();
  // A reference into made, which has to stay alive as long as traced is used.
  Service& traced = *made;
  const std::string main = NewSession("l-main");
  const std::string side = NewSession("l-side");
  const auto key = [&](const std::string& id) { return ContextLockKey("ws-1", id); };
  const bool pg = GetParam() == sql::Dialect::kPostgreSQL;
  // Locks are expected in ascending key order, whatever role a session has: two commands naming
  // the same pair then take them in the same order and cannot deadlock on each other. Dialects
  // other than PostgreSQL are expected to record none.
  const auto want = [&](std::vector<int64_t> keys) {
    std::sort(keys.begin(), keys.end());
    return pg ? keys : std::vector<int64_t>{};
  };

  recording.locks.clear();
  core::SetSessionContextCapturePolicyCommand policy{true, 0};
  ASSERT_EQ(FaultText(traced.SetSessionContextCapturePolicy(core::CallContext{}, Meta("lp", main),
                                                            policy)),
            "ok");
  EXPECT_EQ(recording.locks, want({key(main)}));

  recording.locks.clear();
  // The policy command above left the policy on at revision 1, so this capture is stored and not
  // suppressed.
  ASSERT_EQ(FaultText(traced.CaptureSessionWorkingContext(
                core::CallContext{}, Meta("lc", main), Command(0, {true, 1}, Source(), "a", ""))),
            "ok");
  EXPECT_EQ(recording.locks, want({key(main)}));

  recording.locks.clear();
  // The versions are read once and the same object serves the replay below; reading them again
  // after the adoption could give a different command under the same key.
  core::AdoptSideContextSessionCommand adopt{main, side, VersionOf(main), VersionOf(side)};
  ASSERT_EQ(FaultText(traced.AdoptSideContextSession(core::CallContext{}, Meta("la", main), adopt)),
            "ok");
  EXPECT_EQ(recording.locks, want({key(main), key(side)}));

  recording.locks.clear();
  // The session is made after the list was cleared, and a single key is wanted below, so making it
  // must leave no lock in the recording.
  const std::string other = NewSession("l-other");
  core::CreateSideContextSessionCommand create{other, VersionOf(other)};
  ASSERT_EQ(
      FaultText(traced.CreateSideContextSession(core::CallContext{}, Meta("lcr", other), create)),
      "ok");
  EXPECT_EQ(recording.locks, want({key(other)}));

  // Replays take none.
  recording.locks.clear();
  ASSERT_EQ(FaultText(traced.SetSessionContextCapturePolicy(core::CallContext{}, Meta("lp", main),
                                                            policy)),
            "ok");
  ASSERT_EQ(FaultText(traced.AdoptSideContextSession(core::CallContext{}, Meta("la", main), adopt)),
            "ok");
  ASSERT_EQ(
      FaultText(traced.CreateSideContextSession(core::CallContext{}, Meta("lcr", other), create)),
      "ok");
  // The list was cleared once before the three replays, so this covers them all.
  EXPECT_TRUE(recording.locks.empty());
  // Guards against an empty list that merely means the recorder saw nothing. The count is not
  // reset in this test, so it spans all the commands above.
  EXPECT_GT(recording.statements, 0);
}

// Without these lines the TEST_P bodies would not run. Each runs once per value of CoreDialects(),
// which GetParam() returns; the two plain TESTs run once.
INSTANTIATE_TEST_SUITE_P(Dialects, CapturePolicyTest, CoreDialects(), sql::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, CaptureTest, CoreDialects(), sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::service
