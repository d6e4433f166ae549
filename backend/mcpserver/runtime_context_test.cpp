/*
 * Tests the runtime context record at three levels: parsing, encoding, and its use by a server.
 * Record builds JSON texts that differ from one valid sample in chosen members, and Sample parses
 * the unchanged one for the server tests. Those tests put it into ServerOptions and look at what
 * New refuses and what the session binding tool answers. The record, the scope from SampleScope
 * and the fixed time kNow have to agree, or the accepted cases fail along with the refused ones.
 */
#include "mcpserver/runtime_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"

namespace darovidiz::mcpserver {
namespace {

// The one clock reading for all tests; the time cases are offsets from it, so no result depends on
// when the tests run.
const platform::time::Instant kNow = platform::time::Instant::FromUnixMillis(1714554000000);
constexpr std::string_view kInvalid = "mcpserver: invalid runtime context";

// The sample record's text with changes: a member name and its new JSON value ("-" drops the
// member); "+top" and "+inner" append a member text at either level.
std::string Record(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  std::vector<std::pair<std::string, std::string>> top = {{"schema_version", "1"},
                                                          {"workspace_id", R"("ws-1")"},
                                                          {"actor_id", R"("agent-1")"},
                                                          {"session_id", R"("sess-1")"}};
  std::vector<std::pair<std::string, std::string>> inner = {
      {"turn_key", R"("turn-1")"},
      {"previous_generation", "4"},
      {"generation", "5"},
      {"interrupted_at_ms", std::to_string(kNow.UnixMillis())},
      {"reconciliation_required", "true"}};
  // Takes the members by value, so overwriting them with changes touches only this call's copy.
  // The tail is raw text placed after the listed members and has to bring its own leading comma.
  auto write = [&](std::vector<std::pair<std::string, std::string>> members, std::string_view extra,
                   std::string tail) {
    std::string out = "{";
    for (auto& [k, v] : members) {
      // The same changes are applied at both levels. No member name occurs in both, so a change
      // hits one place, and a name that matches nothing has no effect.
      for (const auto& [ck, cv] : changes) {
        if (ck == k) v = cv;
      }
      if (v == "-") continue;
      // The size test looks at what was really written, not at the position in the list, so
      // dropping the first member leaves no stray comma: without turn_key the inner object starts
      // with previous_generation.
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + v;
    }
    out += tail;
    // Extra text goes last, after the tail. A second actor_id given through "+top" therefore
    // follows the first one and makes a true duplicate key.
    for (const auto& [ck, cv] : changes) {
      if (ck == extra) out += "," + cv;
    }
    return out + "}";
  };
  // The inner object is finished first and becomes the tail of the outer one, which keeps
  // forced_interruption behind the four plain members, the order that Written uses.
  return write(top, "+top", ",\"forced_interruption\":" + write(inner, "+inner", ""));
}

// Apart from the broken JSON, each case alters the valid sample in one respect, so a refusal
// points to the rule in its name. Limits are tested from both sides where possible, such as turn
// keys of 128 and 129 characters.
TEST(RuntimeContextTest, Parse) {
  const Scope scope = mcpserver_testing::SampleScope();
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // 2^53 - 2, the highest previous_generation allowed. The case above it raises generation as
  // well, so that the bound and not the step of one causes the refusal.
  const std::string max = std::to_string(9007199254740990);
  const std::vector<Case> cases = {
      {"sample", Record(), true},
      {"previous 0", Record({{"previous_generation", "0"}, {"generation", "1"}}), false},
      {"previous at 2^53 - 2",
       Record({{"previous_generation", max}, {"generation", "9007199254740991"}}), true},
      {"previous at 2^53 - 1",
       Record({{"previous_generation", "9007199254740991"}, {"generation", "9007199254740992"}}),
       false},
      {"generation two ahead", Record({{"generation", "6"}}), false},
      {"four minutes ahead",
       Record({{"interrupted_at_ms", std::to_string(kNow.UnixMillis() + 240000)}}), true},
      {"six minutes ahead",
       Record({{"interrupted_at_ms", std::to_string(kNow.UnixMillis() + 360000)}}), false},
      {"negative time", Record({{"interrupted_at_ms", "-1"}}), false},
      {"no reconciliation", Record({{"reconciliation_required", "false"}}), false},
      {"sixth member", Record({{"+top", R"("extra":1)"}}), false},
      {"sixth inner member", Record({{"+inner", R"("extra":1)"}}), false},
      {"missing member", Record({{"session_id", "-"}}), false},
      {"missing inner member", Record({{"turn_key", "-"}}), false},
      {"duplicated member", Record({{"+top", R"("actor_id":"agent-1")"}}), false},
      {"previous as a float", Record({{"previous_generation", "4.0"}}), false},
      {"previous as a string", Record({{"previous_generation", R"("4")"}}), false},
      {"schema 2", Record({{"schema_version", "2"}}), false},
      {"another workspace", Record({{"workspace_id", R"("ws-2")"}}), false},
      {"turn key of 128", Record({{"turn_key", "\"" + std::string(128, 't') + "\""}}), true},
      {"turn key of 129", Record({{"turn_key", "\"" + std::string(129, 't') + "\""}}), false},
      {"turn key with a dot", Record({{"turn_key", R"("turn.1")"}}), false},
      {"not JSON", "{", false},
      {"4097 bytes", Record() + std::string(4097 - Record().size(), ' '), false},
  };
  for (const Case& c : cases) {
    auto rc = ParseRuntimeContext(c.text, scope, kNow);
    if (!c.ok) {
      ASSERT_FALSE(rc) << c.name << ": " << c.text;
      EXPECT_EQ(rc.error().Message(), kInvalid) << c.name;
      continue;
    }
    ASSERT_TRUE(rc) << c.name << ": " << c.text;
    // A record must be there: an accepted text with an empty optional would mean that it was
    // treated as no text at all.
    ASSERT_TRUE(rc->has_value()) << c.name;
  }
  // Empty: none. A valid record padded with white space to exactly 4096 bytes is read.
  auto none = ParseRuntimeContext("", scope, kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The counterpart of the 4097-byte case: both pad the same valid record with spaces, so only the
  // length decides between them.
  const std::string padded = Record() + std::string(4096 - Record().size(), ' ');
  EXPECT_TRUE(ParseRuntimeContext(padded, scope, kNow));
}

TEST(RuntimeContextTest, EncodeWritesTheMembersInOrderAndReadsBack) {
  const Scope scope = mcpserver_testing::SampleScope();
  auto text = EncodeRuntimeContext("turn-1", 4, 5, kNow.UnixMillis(), true, scope, kNow);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"schema_version":1,"workspace_id":"ws-1","actor_id":"agent-1",)"
                   R"("session_id":"sess-1","forced_interruption":{"turn_key":"turn-1",)"
                   R"("previous_generation":4,"generation":5,"interrupted_at_ms":1714554000000,)"
                   R"("reconciliation_required":true}})");
  // Writing the parsed record again and comparing texts covers all members at once, without
  // comparing the fields one by one.
  auto back = ParseRuntimeContext(*text, scope, kNow);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->Written(), *text);
  // Same arguments as the accepted call except for the reconciliation flag, so the refusal comes
  // from that flag.
  auto refused = EncodeRuntimeContext("turn-1", 4, 5, kNow.UnixMillis(), false, scope, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kInvalid);
}

// The first dereference opens the result, the second the optional, both unchecked. It relies on
// Record() staying valid for SampleScope at kNow.
RuntimeContext Sample() {
  auto rc = ParseRuntimeContext(Record(), mcpserver_testing::SampleScope(), kNow);
  return **rc;
}

// Every case starts from options that carry a valid record, then its setup changes the options or
// the service. New has to fail with the exact message, which also fixes which refusal is reported
// when a configuration breaks more than one rule.
TEST(RuntimeContextTest, NewRefusals) {
  struct Case {
    std::string name;
    std::function<void(ServerOptions&, mcpserver_testing::RecordingService&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"catalog",
       [](ServerOptions& o, mcpserver_testing::RecordingService&) {
         o.catalog = true;
         o.scope.session_id.clear();
       },
       "mcpserver: runtime context requires a parent session"},
      {"child",
       [](ServerOptions&, mcpserver_testing::RecordingService& svc) {
         // Set on the service and not in the options, so New can learn of it only by asking the
         // service.
         svc.capability = std::string(core::kSessionCapabilityRSIChildTask);
       },
       "mcpserver: runtime context requires a parent session"},
      {"authority unreadable",
       [](ServerOptions&, mcpserver_testing::RecordingService& svc) {
         svc.authority_error = errors::Error("db down");
       },
       "mcpserver: runtime context session authority is unavailable"},
      {"computer-only",
       [](ServerOptions& o, mcpserver_testing::RecordingService&) {
         o.computer_only = true;
         o.computer = std::make_shared<mcpserver_testing::NullComputer>();
       },
       "mcpserver: computer-only requires exact owned parent authority"},
      {"interaction-only",
       [](ServerOptions& o, mcpserver_testing::RecordingService&) {
         o.interaction_only = true;
         o.questions = std::make_shared<mcpserver_testing::NullQuestions>();
       },
       "mcpserver: interaction-only requires exact private input/configuration bridges"},
      {"link-only",
       [](ServerOptions& o, mcpserver_testing::RecordingService&) { o.vantorel_link_only = true; },
       "mcpserver: VantorelLink requires an exact parent session without other surfaces or "
       "extensions"},
      {"another session",
       [](ServerOptions& o, mcpserver_testing::RecordingService&) {
         // The record still names sess-1. This expects New to check a record that was already
         // parsed against the scope it is given.
         o.scope.session_id = "sess-9";
       },
       std::string(kInvalid)},
      {"too far ahead of the clock by now",
       [](ServerOptions& o, mcpserver_testing::RecordingService&) {
         // One millisecond past the slack of 300000. The record passed when it was parsed and is
         // altered afterwards, so only a new check against the options' clock can refuse it.
         o.runtime_context->forced_interruption.interrupted_at_ms = kNow.UnixMillis() + 300001;
       },
       std::string(kInvalid)},
  };
  for (const Case& c : cases) {
    auto svc = std::make_shared<mcpserver_testing::RecordingService>();
    const platform::time::FixedClock clock(kNow);
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.runtime_context = Sample();
    o.clock = &clock;
    if (c.setup) c.setup(o, *svc);
    auto s = New(svc, o);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
  }
}

// Compares two servers over one service, one with the record and one without, to show that the
// record adds a content item and changes nothing else in the answer.
TEST(RuntimeContextTest, BindingAnswerCarriesTheRecordAsASecondItem) {
  auto svc = std::make_shared<mcpserver_testing::RecordingService>();
  mcpserver_testing::SetUnboundAgentSession(*svc, kNow);
  const platform::time::FixedClock clock(kNow);
  ServerOptions o;
  o.scope = mcpserver_testing::SampleScope();
  o.clock = &clock;
  // Built before runtime_context is set; the same options are then used again, which leaves the
  // record as the only difference between the two.
  auto plain = mcpserver_testing::MustNew(svc, o);
  o.runtime_context = Sample();
  auto with = mcpserver_testing::MustNew(svc, o);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(with, nullptr);
  ToolResult a = plain->CallTool(CallContext(), "vantorel_get_session_binding", "{}");
  ToolResult b = with->CallTool(CallContext(), "vantorel_get_session_binding", "{}");
  ASSERT_FALSE(a.is_error) << mcpserver_testing::Written(a);
  ASSERT_FALSE(b.is_error);
  EXPECT_EQ(a.content.size(), 1u);
  ASSERT_EQ(b.content.size(), 2u);
  // The record must stay out of the structured result, so clients that read only that part see the
  // same binding.
  EXPECT_TRUE(canonical::Equal(a.structured, b.structured));
  EXPECT_EQ(b.content[1].AsObject().Find("type")->AsString(), "text");
  // The record is embedded as a JSON object, not as an escaped string. Record() can stand in for
  // it because it produces the same compact text as Written.
  EXPECT_EQ(b.content[1].AsObject().Find("text")->AsString(),
            R"({"source":"session_host_runtime_snapshot","external_state":"unverified",)"
            R"("runtime_context":)" +
                Record() + "}");
  // A failed binding read stays a single fault item.
  svc->session_error = core::AsError(core::NewFault("not_found", "gone"));
  ToolResult failed = with->CallTool(CallContext(), "vantorel_get_session_binding", "{}");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content.size(), 1u);
}

}  // namespace
}  // namespace darovidiz::mcpserver
