// Tagged texts of the working-context records. Expected texts are written out by hand from the
// writer's rules (table order, no white space, HTML-safe escapes, empty OmitEmpty members left
// out, RFC 3339 instants without trailing fraction zeros).
#include "core/working_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/session_testing.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::core {
namespace {

using jsonwriter::RawJSON;
using platform::time::Instant;

// A failed write becomes a marked text instead of an access to a missing value, so the comparison
// in the test fails and shows the writer's message.
std::string Tagged(const auto& rec) {
  errors::Result<std::string> text = domain::TaggedJSON(rec);
  if (!text) return "<error: " + text.error().Message() + ">";
  return *text;
}

// Every member differs from its default, so an entry missing from the table or placed in the wrong
// order shows up in the expected text.
SessionContextSource Source() {
  return SessionContextSource{"seg-1", 3, "turn-9", 12, std::string(64, 'f')};
}
// Must be kept in step with Source(): the digest is spelled out as 64 letters here and built by
// repetition there.
constexpr std::string_view kSourceText =
    R"({"segment_id":"seg-1","generation":3,"turn_id":"turn-9","turn_ordinal":12,)"
    R"("public_result_digest":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})";

// The second case shows that false and 0 are written, not left out, for a default policy.
TEST(CapturePolicy, EnabledThenRevision) {
  EXPECT_EQ(Tagged(SessionContextCapturePolicy{true, 2}), R"({"enabled":true,"revision":2})");
  EXPECT_EQ(Tagged(SessionContextCapturePolicy{}), R"({"enabled":false,"revision":0})");
}

// The last case has all members empty, yet only content_hash goes: an empty status and a revision
// of 0 keep their keys.
TEST(CaptureReceipt, ContentHashOnlyWhenSet) {
  struct Case {
    SessionContextCaptureReceipt receipt;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{std::string(kContextStatusCaptureSuppressed), 3, ""},
       R"({"status":"capture_suppressed","revision":3})"},
      {{std::string(kContextStatusLastCapturedTurn), 4, std::string(64, 'a')},
       R"({"status":"last_captured_turn","revision":4,)"
       R"("content_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {{"", 0, ""}, R"({"status":"","revision":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tagged(c.receipt), c.want);
}

TEST(SideContextSessionEnvelope, EmbedsTheSessionReceiptText) {
  const std::string session_text =
      session_testing::CanonicalText(session_testing::Receipt("s-side", false));
  // Precondition of the byte-for-byte comparison below: without these characters the writer has
  // nothing to escape, so the embedded text must equal the original.
  ASSERT_EQ(session_text.find_first_of("<>&"), std::string::npos);
  SideContextSessionEnvelope e{RawJSON{session_text}, "s-main", 1};
  EXPECT_EQ(Tagged(e), R"({"session":)" + session_text +
                           R"(,"parent_session_id":"s-main","relation_version":1})");
}

// A session receipt text holding <, > and & is embedded with the writer's escapes, and reads
// back to the same value.
TEST(SideContextSessionEnvelope, EscapedTextReadsBackUnchanged) {
  const std::string session_text =
      session_testing::CanonicalText(session_testing::Receipt("s-side", true));
  // Makes sure the fixture really carries the characters to be escaped; otherwise the checks after
  // it would pass without testing anything.
  ASSERT_NE(session_text.find("Ship <it> & tell"), std::string::npos);
  const std::string text = Tagged(SideContextSessionEnvelope{RawJSON{session_text}, "s-main", 1});
  EXPECT_NE(text.find(R"("title":"Ship \u003cit\u003e \u0026 tell")"), std::string::npos);
  // Looks at the whole envelope, so a character left unescaped anywhere in the embedded receipt is
  // found, not just one in the title.
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  const std::optional<std::string> same = platform::oracle::RunPython(
      "import json, sys\n"
      "e = json.loads(sys.argv[1])\n"
      "print(list(e), e['session'] == json.loads(sys.argv[2]))\n",
      {text, session_text});
  // No value means that the script gave no result to compare, so the test stops before it is
  // dereferenced.
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, "['session', 'parent_session_id', 'relation_version'] True\n");
}

TEST(Commands, FieldNamesAsKeys) {
  struct Case {
    std::string name;
    // Each case wraps its command in a function because the commands are of different types; all
    // of them yield a string that one loop can compare.
    std::function<std::string()> text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"create side",
       [] {
         return Tagged(CreateSideContextSessionCommand{"s-main", 4});
       },
       R"({"ParentSessionID":"s-main","ExpectedParentVersion":4})"},
      {"adopt side",
       [] {
         return Tagged(AdoptSideContextSessionCommand{"s-main", "s-side", 4, 2});
       },
       R"({"ParentSessionID":"s-main","SideSessionID":"s-side","ExpectedParentVersion":4,)"
       R"("ExpectedSideVersion":2})"},
      {"capture policy",
       [] {
         // The expected revision of 0 must appear in the text, as it is part of what the command
         // asks for.
         return Tagged(SetSessionContextCapturePolicyCommand{true, 0});
       },
       R"({"Enabled":true,"ExpectedPolicyRevision":0})"},
      {"capture",
       [] {
         // no_memory_writes is left at its default, which shows that a false flag still enters the
         // request.
         CaptureSessionWorkingContextCommand c;
         c.expected_context_revision = 5;
         c.policy = {true, 2};
         c.source = Source();
         c.user_request = "fix <b> & \"quote\"";
         c.assistant_report = "done\n\xe2\x80\xa8ok";
         c.outcome = "completed";
         return Tagged(c);
       },
       R"({"ExpectedContextRevision":5,"Policy":{"enabled":true,"revision":2},)"
       R"("NoMemoryWrites":false,"Source":)" +
           std::string(kSourceText) +
           R"(,"UserRequest":"fix \u003cb\u003e \u0026 \"quote\"",)"
           R"("AssistantReport":"done\n\u2028ok","Outcome":"completed"})"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the comparison below is the same line for all of
    // them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text(), c.want);
  }
}

// The request that the command runner hashes reads the command's tagged text back canonically.
TEST(Commands, TaggedTextReadsBackCanonically) {
  // The remaining members keep their defaults, so the expected value must hold 0, false and two
  // empty texts: nothing is dropped on the way to the hash.
  CaptureSessionWorkingContextCommand c;
  c.policy = {false, 1};
  c.source = Source();
  c.user_request = "<a>";
  // If the write had failed, Tagged would give its error text, which is not JSON, so the decoding
  // check on the next line catches that too.
  errors::Result<canonical::Value> v = canonical::Decode(Tagged(c));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(canonical::Encode(*v).value(),
            session_testing::PythonCanonical(
                R"({"ExpectedContextRevision": 0, "Policy": {"enabled": False, "revision": 1},
                    "NoMemoryWrites": False,
                    "Source": {"segment_id": "seg-1", "generation": 3, "turn_id": "turn-9",
                               "turn_ordinal": 12, "public_result_digest": "f" * 64},
                    "UserRequest": "<a>", "AssistantReport": "", "Outcome": ""})"));
}

TEST(Projection, NothingCaptured) {
  SessionContextProjection p;
  // An instant is seconds since the Unix epoch and nanoseconds: 123456000 ns prints as .123456,
  // with the three trailing zeros dropped.
  p.observed_at = Instant{1714564800, 123456000};
  p.capture_policy = {true, 0};
  // The members without a value split in two groups: empty lists are written as [], while the
  // parent, the reason, the last capture, the root and the checkpoint have no key at all.
  EXPECT_EQ(Tagged(p),
            R"({"schema_version":1,"source":"core_session_context","scope":"own_session",)"
            R"("context_revision":0,"capture_policy":{"enabled":true,"revision":0},)"
            R"("status":"empty","observed_at":"2024-05-01T12:00:00.123456Z",)"
            R"("observations":[],"shared_memories":[],"truncated":false,"untrusted":true,)"
            R"("external_state_unverified":true})");
}

TEST(Projection, SideSessionWithEverything) {
  SessionContextProjection p;
  p.scope = std::string(kContextScopeParentReadOnly);
  p.parent_session_id = "s-main";
  p.relation_version = 2;
  p.context_revision = 7;
  p.capture_policy = {true, 3};
  p.status = std::string(kContextStatusLastCapturedTurn);
  p.unavailable_reason = std::string(kUnavailableCheckpointIntegrity);
  // 100000000 ns is a tenth of a second and prints as .1.
  p.observed_at = Instant{1714564800, 100000000};
  // A hundred seconds before observed_at, so 12:00:00 becomes 11:58:20; zero nanoseconds leave out
  // the fraction and its point.
  p.captured_at = Instant{1714564700, 0};
  p.latest_source = Source();
  // The second capture instant has 1000 ns, which prints as .000001: leading zeros of the fraction
  // stay. The accented letter's UTF-8 bytes are written as they are, unlike the tab.
  p.observations = {
      SessionContextObservation{std::string(kObservationUserRequest), "run <tests> & report",
                                Source(), "completed", Instant{1714564700, 0}, false, true},
      SessionContextObservation{std::string(kObservationAssistantReport), "caf\xc3\xa9\tok",
                                Source(), "completed", Instant{1714564700, 1000}, true, true},
  };
  p.root = SessionContextRoot{"g-1", "Ship it", "active", 3, 9};
  // The empty focus drops its key while the empty next_actions remains as [], both within one
  // checkpoint.
  p.checkpoint = SessionContextCheckpoint{"cp-1", 8, "half way", "", {}, {"waiting on CI"}};
  // The raw memory keeps its own key order, but the < inside its value is escaped like the
  // writer's own texts.
  p.shared_memories = {RawJSON{R"({"memory_id":"m-1","payload":{"kind":"working","key":"k",)"
                               R"("value":"a<b"},"revision":1})"}};
  p.truncated = true;
  EXPECT_EQ(Tagged(p),
            R"({"schema_version":1,"source":"core_session_context","scope":"parent_read_only",)"
            R"("parent_session_id":"s-main","relation_version":2,"context_revision":7,)"
            R"("capture_policy":{"enabled":true,"revision":3},"status":"last_captured_turn",)"
            R"("unavailable_reason":"checkpoint_integrity",)"
            R"("observed_at":"2024-05-01T12:00:00.1Z","captured_at":"2024-05-01T11:58:20Z",)"
            R"("latest_source":)" +
                std::string(kSourceText) +
                R"(,"observations":[)"
                R"({"kind":"user_request","text":"run \u003ctests\u003e \u0026 report",)"
                R"("source":)" +
                std::string(kSourceText) +
                R"(,"outcome":"completed","captured_at":"2024-05-01T11:58:20Z",)"
                R"("truncated":false,"untrusted":true},)"
                R"({"kind":"assistant_report","text":"caf)"
                "\xc3\xa9"
                R"(\tok","source":)" +
                std::string(kSourceText) +
                R"(,"outcome":"completed","captured_at":"2024-05-01T11:58:20.000001Z",)"
                R"("truncated":true,"untrusted":true}],)"
                R"("root":{"goal_id":"g-1","title":"Ship it","status":"active",)"
                R"("goal_version":3,"stream_version":9},)"
                R"("checkpoint":{"checkpoint_id":"cp-1","stream_version":8,)"
                R"("summary":"half way","next_actions":[],"blockers":["waiting on CI"]},)"
                R"("shared_memories":[{"memory_id":"m-1","payload":{"kind":"working",)"
                R"("key":"k","value":"a\u003cb"},"revision":1}],)"
                R"("truncated":true,"untrusted":true,"external_state_unverified":true})");
}

TEST(Projection, CheckpointFocusWhenSet) {
  // The counterpart of the case above: a focus that is set stands between summary and
  // next_actions, and here blockers is the empty list.
  SessionContextCheckpoint c{"cp-1", 8, "s", "the parser", {"a", "b"}, {}};
  EXPECT_EQ(Tagged(c),
            R"({"checkpoint_id":"cp-1","stream_version":8,"summary":"s","focus":"the parser",)"
            R"("next_actions":["a","b"],"blockers":[]})");
}

TEST(Projection, SharedMemoryThatIsNoJSONFailsTheWrite) {
  SessionContextProjection p;
  // The text is cut off after the colon. It is 13 bytes long, which is the offset named in the
  // expected message.
  p.shared_memories = {RawJSON{"{\"memory_id\":"}};
  errors::Result<std::string> text = domain::TaggedJSON(p);
  // One bad memory fails the whole projection; no text with that element left out is returned.
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(),
            "jsonwriter: invalid raw JSON: unexpected end of input at offset 13");
}

}  // namespace
}  // namespace darovidiz::core
