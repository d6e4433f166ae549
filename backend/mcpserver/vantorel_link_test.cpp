/*
 * Tests the link surface at three levels: the server that New builds or refuses, the tools as that
 * server lists and calls them, and VantorelLinkInputSchema and FitVantorelLink called directly.
 * The server tests run on a ContextService whose fields a case changes to stand for another kind
 * of session. The fixture shares that service with its server, so a change made after the build is
 * seen by the next call. The listing tests use the real tool schemas, while CompactionRules feeds
 * in small ones of its own.
 */
#include "mcpserver/vantorel_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/results.h"
#include "mcpserver/tools.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Object;
using canonical::Value;
using mcpserver_testing::CodeOf;
using mcpserver_testing::ContextService;

// Has to equal the text in ValidateVantorelLinkRole character for character. Refusals also uses it
// to pick the cases whose error must carry a fault.
constexpr std::string_view kLinkDenied =
    "VantorelLink requires an exact owned unlinked parent session.";

// The starting point of the server tests. With an unchanged ContextService these options build a
// server, as the first case of Refusals shows, so a refusal in another case comes from what that
// case changes.
ServerOptions LinkOptions() {
  ServerOptions o;
  o.scope = mcpserver_testing::SampleScope();
  o.vantorel_link_only = true;
  return o;
}

// Each case changes the options or the service before the build and names the error text New must
// give. The cases fall into three groups: options that do not go with a link-only server, a
// session that fails the role check, and reads that fail on their own.
TEST(VantorelLinkNewTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ServerOptions&, ContextService&)> setup;
    std::string error;  // a substring of the error text; empty: built
    bool plain_service = false;
  };
  // Shared by the cases that switch on another surface or extension beside the link; the text does
  // not say which one it was.
  const std::string combined =
      "mcpserver: VantorelLink requires an exact parent session without other surfaces or "
      "extensions";
  const std::vector<Case> cases = {
      {"built", nullptr, ""},
      {"memory observer, before the scope",
       [](ServerOptions& o, ContextService&) {
         // Two things are wrong here on purpose. The expected text is the one about other
         // surfaces, so the case holds only while that check runs before the blank workspace is
         // reported.
         o.memory_observer = std::make_shared<mcpserver_testing::RecordingObserver>();
         o.scope.workspace.workspace_id = "";
       },
       combined},
      {"catalog", [](ServerOptions& o, ContextService&) { o.catalog = true; }, combined},
      {"binding-only", [](ServerOptions& o, ContextService&) { o.binding_only = true; }, combined},
      {"browser host",
       [](ServerOptions& o, ContextService&) {
         o.browser = std::make_shared<mcpserver_testing::NullBrowser>();
       },
       combined},
      {"blank session", [](ServerOptions& o, ContextService&) { o.scope.session_id = ""; },
       "mcpserver: bound session id is required"},
      {"child session",
       [](ServerOptions&, ContextService& svc) {
         // The authority read succeeds but reports a capability other than continuity, which the
         // role check refuses before it reads the context.
         svc.capability = std::string(core::kSessionCapabilityRSIChildTask);
       },
       std::string(kLinkDenied)},
      {"session of another actor",
       [](ServerOptions&, ContextService& svc) {
         // The authority is set field by field, so that it can name an actor of its own while the
         // options keep the sample scope.
         svc.authority_for.workspace.workspace_id = "ws-1";
         svc.authority_for.actor.actor_id = "agent-2";
         svc.authority_for.session_id = "sess-1";
       },
       std::string(kLinkDenied)},
      {"linked to a parent",
       [](ServerOptions&, ContextService& svc) { svc.projection.parent_session_id = "sess-0"; },
       std::string(kLinkDenied)},
      {"reads its parent's context",
       [](ServerOptions&, ContextService& svc) { svc.projection.scope = "parent_read_only"; },
       std::string(kLinkDenied)},
      {"authority read fails",
       [](ServerOptions&, ContextService& svc) { svc.authority_error = errors::Error("db down"); },
       "db down"},
      {"context read fails",
       [](ServerOptions&, ContextService& svc) { svc.context_error = errors::Error("ctx down"); },
       "ctx down"},
      {"no context read offered", nullptr, std::string(kLinkDenied), true},
  };
  // Service and options are made anew for each case, so no change leaks into the next one.
  for (const Case& c : cases) {
    auto svc = std::make_shared<ContextService>();
    ServerOptions o = LinkOptions();
    // A case without changes has a null function, and calling an empty std::function would throw.
    if (c.setup) c.setup(o, *svc);
    std::shared_ptr<core::Service> service = svc;
    // The swap comes after setup, so a plain_service case runs without anything setup did to svc.
    if (c.plain_service) service = std::make_shared<mcpserver_testing::RecordingService>();
    auto s = New(service, o);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
      continue;
    }
    // A server that was built by mistake ends the whole test here, because the lines below read
    // the error that it would not have.
    ASSERT_FALSE(s) << c.name;
    // Searches for a part of the text, so words added around the cause do not matter.
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << s.error().Message();
    // The refusals of the role check must still be found as a fault with code and status through
    // whatever New adds. The failed reads, such as "db down", are plain errors here and have no
    // fault to look for.
    if (c.error == kLinkDenied) {
      const core::Fault* f = core::FindFault(s.error());
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->code, "authorization_denied");
      EXPECT_EQ(f->status, 403);
    }
  }
}

// Every member name anywhere in a schema value, keys of properties and $defs maps excluded.
void SchemaKeywords(const Value& v, std::vector<std::pair<std::string, Value>>& out,
                    bool names = false) {
  // names is true while v is a map from free names to schemas; its keys are then not collected,
  // but the schemas under them are. {"properties":{"title":{"type":"string"}}} yields properties
  // and type, not title. The flag turns off again one level down, so a property that is itself
  // called properties is read as a schema.
  if (v.IsArray()) {
    for (const Value& item : v.AsArray()) SchemaKeywords(item, out);
  } else if (v.IsObject()) {
    for (const auto& [k, member] : v.AsObject()) {
      if (!names) out.emplace_back(k, member);
      // The member enum or const has been collected, but its contents are data and may hold a key
      // such as title.
      if (k == "enum" || k == "const") continue;
      SchemaKeywords(member, out, !names && (k == "properties" || k == "$defs"));
    }
  }
}

// Gives each test a new service and a link-only server built on it. The test keeps svc to change
// what the service reports and to read its counters.
class VantorelLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = std::make_shared<ContextService>();
    server = mcpserver_testing::MustNew(svc, LinkOptions());
    ASSERT_NE(server, nullptr);
  }
  // Returns a view into entries, so the list has to outlive it. When the name is missing the test
  // is marked as failed and the view is of a static empty object, which stays valid after the
  // return.
  canonical::ObjectView Entry(const canonical::Array& entries, std::string_view name) {
    for (const Value& e : entries) {
      if (e.AsObject().Find("name")->AsString() == name) return e.AsObject();
    }
    ADD_FAILURE() << name;
    static const Value none{Object{}};
    return none.AsObject();
  }
  std::shared_ptr<ContextService> svc;
  std::unique_ptr<Server> server;
};

// Checks the list as a client gets it: the tools in their fixed order, no member beyond what the
// link allows, and the whole answer in a single line.
TEST_F(VantorelLinkTest, ListsSixCompactToolsWithinOneLine) {
  std::vector<std::string> names;
  for (const Tool& t : server->Tools()) names.emplace_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"vantorel_get_link_skill", "vantorel_get_session_binding",
                                      "vantorel_query_memory", "vantorel_write_memory",
                                      "vantorel_checkpoint", "vantorel_start_goal"}));
  auto listed = server->ListTools();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 6u);
  for (const Value& entry : *listed) {
    const canonical::ObjectView e = entry.AsObject();
    const std::string name(e.Find("name")->AsString());
    // Output schemas and _meta would use up the line's bytes.
    EXPECT_FALSE(e.Contains("outputSchema")) << name;
    EXPECT_FALSE(e.Contains("_meta")) << name;
    std::vector<std::pair<std::string, Value>> keywords;
    // Looks through the whole schema at every depth, so an annotation left inside a definition is
    // found as well as one at the top.
    SchemaKeywords(*e.Find("inputSchema"), keywords);
    for (const auto& [k, v] : keywords) {
      EXPECT_TRUE(k != "title" && k != "default" && k != "description" && k != "maxLength" &&
                  k != "discriminator" && k != "examples")
          << name << ": " << k;
      if (k == "minLength") {
        // Minimums of 0 and 1 are dropped by the compaction, so one that is still listed must be
        // at least 2.
        EXPECT_GT(v.AsInt().Int64().first, 1) << name;
      }
    }
  }
  RPCAnswer answer;
  answer.result = Object{{"tools", *listed}};
  // Passes the real limit, so ResponseLine itself fails when the list has outgrown it.
  auto line = ResponseLine("1", answer, kMaxLinkLineBytes);
  ASSERT_TRUE(line) << line.error().Message();
  // About 7,440 bytes: compact, yet nothing of the six schemas is lost.
  EXPECT_GT(line->size(), 7400u);
  // Stops 500 bytes below the limit of 8000, so a longer description or a new property shows up
  // here while tools/list still fits.
  EXPECT_LT(line->size(), 7500u);
}

// Follows the real schemas through the cuts and the compaction and looks at the places where each
// tool's rules show.
TEST_F(VantorelLinkTest, CompactSchemasByTool) {
  auto listed = server->ListTools();
  ASSERT_TRUE(listed);
  // Returns a copy of the schema, which no longer depends on listed.
  auto input = [&](std::string_view name) { return *Entry(*listed, name).Find("inputSchema"); };
  // Returns a reference into the schema passed in, so callers first hold that schema in a local
  // variable.
  auto def = [&](const Value& schema, std::string_view d) -> const Value& {
    return *schema.AsObject().Find("$defs")->AsObject().Find(d);
  };
  // Reads through request without checks on the way: it works only while request is still a $ref
  // and has not been inlined.
  auto request_ref = [](const Value& schema) {
    return schema.AsObject()
        .Find("properties")
        ->AsObject()
        .Find("request")
        ->AsObject()
        .Find("$ref")
        ->AsString();
  };

  // The skill tool keeps its empty request wrapper.
  EXPECT_EQ(*canonical::Encode(input("vantorel_get_link_skill")), RequestSchema({}, {}));

  const Value binding = input("vantorel_get_session_binding");
  EXPECT_EQ(request_ref(binding), "#/$defs/GetSessionBindingInput");
  EXPECT_EQ(*canonical::Encode(def(binding, "GetSessionBindingInput")),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");

  const Value write = input("vantorel_write_memory");
  EXPECT_EQ(request_ref(write), "#/$defs/WriteMemoryInput");
  // MemoryWrite is referenced twice (write and writes) and stays; what it references is inlined.
  const canonical::ObjectView memory_write = def(write, "MemoryWrite").AsObject();
  EXPECT_EQ(write.AsObject().Find("$defs")->AsObject().size(), 2u) << *canonical::Encode(write);
  const canonical::ObjectView write_input = def(write, "WriteMemoryInput").AsObject();
  // A minimum of 8 is above 1 and so survives the compaction.
  EXPECT_EQ(*canonical::Encode(*write_input.Find("properties")->AsObject().Find("idempotency_key")),
            R"({"minLength":8,"type":"string"})");
  // write still points to the definition, because a count of 2 keeps it from being inlined.
  EXPECT_EQ(*canonical::Encode(*write_input.Find("properties")->AsObject().Find("write")),
            R"({"$ref":"#/$defs/MemoryWrite"})");
  EXPECT_NE(memory_write.Find("properties"), nullptr);

  const Value checkpoint = input("vantorel_checkpoint");
  const canonical::ObjectView cp =
      def(checkpoint, "CheckpointInput").AsObject().Find("properties")->AsObject();
  // Two steps meet here: the cut sets maxItems to 0, and the compaction then drops items because
  // of it.
  EXPECT_EQ(*canonical::Encode(*cp.Find("criterion_updates")), R"({"maxItems":0,"type":"array"})");
  EXPECT_EQ(*canonical::Encode(*cp.Find("subgoal_completions")),
            R"({"maxItems":0,"type":"array"})");
  // The element schema is only an object; the full write form stays with vantorel_write_memory.
  EXPECT_EQ(*canonical::Encode(*cp.Find("memory_writes")->AsObject().Find("items")),
            R"({"type":"object"})");
  EXPECT_EQ(cp.Find("progress")->AsObject().Find("$ref"), nullptr);  // inlined

  const Value start = input("vantorel_start_goal");
  const canonical::ObjectView sg = def(start, "StartGoalInput").AsObject();
  // The object lists its members in byte order, so the names are compared in that order. The tags
  // and constraints cut from this tool must be missing.
  std::vector<std::string> props;
  for (const auto& [k, v] : sg.Find("properties")->AsObject()) props.emplace_back(k);
  EXPECT_EQ(props, (std::vector<std::string>{"criteria", "description", "title"}));
  // The cut leaves required alone, so this also shows that neither of the removed properties was
  // required.
  EXPECT_EQ(*canonical::Encode(*sg.Find("required")), R"(["criteria","description","title"])");

  const Value query = input("vantorel_query_memory");
  const canonical::ObjectView q =
      def(query, "QueryMemoryInput").AsObject().Find("properties")->AsObject();
  // Neither this member nor the next two may show an anyOf: a bare type means that no choice with
  // null is left around it.
  EXPECT_EQ(*canonical::Encode(*q.Find("goal_id")), R"({"type":"string"})");
  EXPECT_EQ(*canonical::Encode(*q.Find("visibility")),
            R"({"enum":["shared","agent_private"],"type":"string"})");
  EXPECT_EQ(*canonical::Encode(*q.Find("limit")),
            R"({"maximum":500,"minimum":1,"type":"integer"})");
}

// Each case sends a schema through the whole of VantorelLinkInputSchema, with a tool name for
// which CutDefinitions changes nothing, so only compaction and inlining are seen.
TEST(VantorelLinkSchemaTest, CompactionRules) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // Output is compared as text with members in byte order, which is why const comes before enum.
  // In the case with A and B, the counts are R 1, A 1 and B 2: R is kept as the request's
  // definition, A is inlined in the first round, and the second finds nothing left to pick. E
  // vanishes in its case because its only reference had already become {}.
  const std::vector<Case> cases = {
      {"annotations dropped",
       R"({"title":"T","description":"d","examples":[1],"default":3,"discriminator":{},"type":"integer"})",
       R"({"type":"integer"})"},
      {"a property named like a keyword stays",
       R"({"properties":{"title":{"type":"string","title":"Title"}},"type":"object"})",
       R"({"properties":{"title":{"type":"string"}},"type":"object"})"},
      {"minLength kept above 1", R"({"minLength":2,"maxLength":9,"type":"string"})",
       R"({"minLength":2,"type":"string"})"},
      {"minLength 0 and 1 dropped", R"({"anyOf":[{"minLength":0},{"minLength":1}]})",
       R"({"anyOf":[{},{}]})"},
      {"nullable wrapper with default null removed",
       R"({"anyOf":[{"type":"string"},{"type":"null"}],"default":null,"title":"X"})",
       R"({"type":"string"})"},
      {"nullable wrapper without default null kept",
       R"({"anyOf":[{"type":"string"},{"type":"null"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {"enum and const copied as they are", R"({"enum":[{"title":"x"}],"const":{"default":1}})",
       R"({"const":{"default":1},"enum":[{"title":"x"}]})"},
      {"no items under maxItems 0, no minItems 0",
       R"({"items":{"type":"string"},"maxItems":0,"minItems":0,"type":"array"})",
       R"({"maxItems":0,"type":"array"})"},
      {"a reference to an empty definition becomes {}",
       R"({"$defs":{"E":{},"R":{"properties":{"a":{"$ref":"#/$defs/E"}},"type":"object"}},"properties":{"request":{"$ref":"#/$defs/R"}},"type":"object"})",
       R"({"$defs":{"R":{"properties":{"a":{}},"type":"object"}},"properties":{"request":{"$ref":"#/$defs/R"}},"type":"object"})"},
      {"a definition referenced once is inlined, one referenced twice stays",
       R"({"$defs":{"A":{"type":"integer"},"B":{"type":"string"},"R":{"properties":{"a":{"$ref":"#/$defs/A"},"b":{"$ref":"#/$defs/B"},"c":{"$ref":"#/$defs/B"}},"type":"object"}},"properties":{"request":{"$ref":"#/$defs/R"}},"type":"object"})",
       R"({"$defs":{"B":{"type":"string"},"R":{"properties":{"a":{"type":"integer"},"b":{"$ref":"#/$defs/B"},"c":{"$ref":"#/$defs/B"}},"type":"object"}},"properties":{"request":{"$ref":"#/$defs/R"}},"type":"object"})"},
      {"unreached definitions vanish",
       R"({"$defs":{"U":{"type":"string"},"R":{"type":"object"}},"properties":{"request":{"$ref":"#/$defs/R"}},"type":"object"})",
       R"({"$defs":{"R":{"type":"object"}},"properties":{"request":{"$ref":"#/$defs/R"}},"type":"object"})"},
      {"not JSON comes back unchanged", "{nope", "{nope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VantorelLinkInputSchema("vantorel_query_memory", c.in), c.out) << c.name;
  }
}

// Shows which check answers a call. An empty code stands for a normal value, the others for the
// error the tool result carries.
TEST_F(VantorelLinkTest, CallRules) {
  struct Case {
    std::string name;
    std::string tool;
    std::string arguments;
    std::string code;  // empty: a value
  };
  // Empty update lists pass the link's own rule, while a null list is refused just like one with
  // an element. The last case names a tool that belongs to another surface: to a link-only server
  // it is not found, not forbidden.
  const std::vector<Case> cases = {
      {"skill with {}", "vantorel_get_link_skill", "{}", ""},
      {"skill with an empty request", "vantorel_get_link_skill", R"({"request":{}})", ""},
      {"skill with a member", "vantorel_get_link_skill", R"({"request":{"x":1}})",
       "domain_validation_failed"},
      // It reaches the checkpoint handler, which refuses a request without a key.
      {"checkpoint with no updates goes on", "vantorel_checkpoint",
       R"({"request":{"criterion_updates":[],"subgoal_completions":[]}})",
       "domain_validation_failed"},
      {"checkpoint with an update", "vantorel_checkpoint",
       R"({"request":{"criterion_updates":[{}]}})", "authorization_denied"},
      {"checkpoint with null subgoal completions", "vantorel_checkpoint",
       R"({"request":{"subgoal_completions":null}})", "authorization_denied"},
      {"identity member before the link rules", "vantorel_checkpoint",
       R"({"request":{"criterion_updates":[{}],"session_id":"s"}})", "authorization_denied"},
      {"tool of another surface", "vantorel_get_goal", R"({"request":{"goal_id":"g"}})",
       "not_found"},
  };
  for (const Case& c : cases) {
    ToolResult r = server->CallTool(CallContext(), c.tool, c.arguments);
    EXPECT_EQ(CodeOf(r), c.code) << c.name << ": " << mcpserver_testing::Written(r);
  }
  // The code alone does not tell this refusal from the one for an identity member, which has the
  // same code, so the detail is checked too.
  ToolResult checkpoint = server->CallTool(CallContext(), "vantorel_checkpoint",
                                           R"({"request":{"criterion_updates":[{}]}})");
  EXPECT_EQ(checkpoint.structured.AsObject().Find("detail")->AsString(),
            "VantorelLink checkpoints cannot update criteria or complete subgoals.");
}

TEST_F(VantorelLinkTest, SkillRecordCarriesTheDocumentAndItsDigest) {
  ToolResult r = server->CallTool(CallContext(), "vantorel_get_link_skill", "{}");
  ASSERT_FALSE(r.is_error);
  const canonical::ObjectView rec = r.structured.AsObject();
  EXPECT_EQ(rec.Find("name")->AsString(), "vantorel-link");
  EXPECT_EQ(rec.Find("version")->AsString(), "vantorel-link-2");
  EXPECT_EQ(rec.Find("skill")->AsString(), LinkSkillDocument());
  // Fixes the first bytes of the document: the dashes come first, with no blank line before them,
  // then name, then description.
  EXPECT_TRUE(LinkSkillDocument().starts_with("---\nname: vantorel-link\ndescription: "));
  // The expected digest comes from Python's hashlib and not from LinkSkillDigest, which would only
  // be compared with itself.
  auto sum = platform::oracle::RunPython(
      "import hashlib, sys\nprint(hashlib.sha256(sys.stdin.buffer.read() if False else "
      "sys.argv[1].encode()).hexdigest())\n",
      {std::string(LinkSkillDocument())});
  ASSERT_TRUE(sum);
  EXPECT_EQ(rec.Find("sha256")->AsString(), platform::oracle::Lines(*sum).at(0));
}

// Uses the skill tool, whose answer is fixed text, to show that even a call that needs no session
// data goes through the role check.
TEST_F(VantorelLinkTest, RoleIsCheckedAgainOnEveryCall) {
  // Taken after the server was built, so only the reads made by the call below are counted.
  const int before = svc->context_reads;
  ToolResult ok = server->CallTool(CallContext(), "vantorel_get_link_skill", "{}");
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(svc->context_reads, before + 1);
  // The same server must refuse now, although it was accepted when it was built; no answer from
  // the build may be reused.
  svc->projection.parent_session_id = "sess-0";  // linked since the server was built
  ToolResult refused = server->CallTool(CallContext(), "vantorel_get_link_skill", "{}");
  EXPECT_EQ(CodeOf(refused), "authorization_denied");
  EXPECT_EQ(refused.structured.AsObject().Find("status")->AsFloat(), 403);
  EXPECT_EQ(refused.structured.AsObject().Find("detail")->AsString(), kLinkDenied);
  // Puts the session back to unlinked, so only the failing read is left to explain the next
  // result.
  svc->projection.parent_session_id.clear();
  svc->context_error = core::AsError(core::NewFault("not_found", "gone"));
  // The read's own fault reaches the caller with its code and is not turned into
  // authorization_denied.
  EXPECT_EQ(CodeOf(server->CallTool(CallContext(), "vantorel_get_link_skill", "{}")), "not_found");
}

TEST(FitVantorelLinkTest, Cases) {
  // Makes a tool result with text and structured parts of a chosen size. Plain letters take one
  // byte each in JSON, so the line is as long as both sizes together plus the fixed members around
  // them.
  auto tool_result = [](size_t text_bytes, size_t structured_bytes) {
    RPCAnswer a;
    a.result =
        Object{{"content",
                canonical::Array{Object{{"type", "text"}, {"text", std::string(text_bytes, 't')}}}},
               {"isError", false},
               {"structuredContent", Object{{"s", std::string(structured_bytes, 's')}}}};
    return a;
  };
  struct Case {
    std::string name;
    RPCAnswer answer;
    std::string method;
    std::string tool;
    std::string want;  // "same", "lean", "rpc", or the result_too_large detail
  };
  const std::string base = "Result exceeds the VantorelLink size limit.";
  RPCAnswer big_error;
  big_error.error = RPCError{-32600, std::string(9000, 'e')};
  RPCAnswer big_list;
  big_list.result = Object{{"tools", std::string(9000, 'x')}};
  // Sizes are chosen against the limit of 8000. Text of 3000 with 6000 structured is too long, but
  // fits once the structured part is gone. Text of 9000 is too long even alone, so it ends as an
  // error whose wording depends on the tool; a name outside the table is treated as one that may
  // write.
  const std::vector<Case> cases = {
      {"fits", tool_result(100, 100), "tools/call", "vantorel_query_memory", "same"},
      {"fits without structured content", tool_result(3000, 6000), "tools/call",
       "vantorel_query_memory", "lean"},
      {"query too large", tool_result(9000, 10), "tools/call", "vantorel_query_memory",
       base + " Use a smaller limit or a narrower query."},
      {"read-only tool too large", tool_result(9000, 10), "tools/call",
       "vantorel_get_session_binding", base},
      {"write too large", tool_result(9000, 10), "tools/call", "vantorel_write_memory",
       base + " The change may be saved. Read current state before you retry."},
      {"unknown tool too large", tool_result(9000, 10), "tools/call", "vantorel_other",
       base + " The change may be saved. Read current state before you retry."},
      {"tools/list too large", big_list, "tools/list", "", "rpc"},
      {"error answer too large", big_error, "tools/call", "vantorel_query_memory", "rpc"},
  };
  for (const Case& c : cases) {
    RPCAnswer fitted = FitVantorelLink(c.answer, "7", c.method, c.tool);
    // Whatever the outcome, the fitted answer has to fit the line itself, and that includes the
    // errors put in place of longer answers.
    auto line = ResponseLine("7", fitted, kMaxLinkLineBytes);
    ASSERT_TRUE(line) << c.name << ": " << line.error().Message();
    if (c.want == "same") {
      EXPECT_TRUE(canonical::Equal(fitted.result, c.answer.result)) << c.name;
    } else if (c.want == "lean") {
      EXPECT_FALSE(fitted.result.AsObject().Contains("structuredContent")) << c.name;
      // Dropping the structured part must leave the text as it was.
      EXPECT_TRUE(canonical::Equal(*fitted.result.AsObject().Find("content"),
                                   *c.answer.result.AsObject().Find("content")));
    } else if (c.want == "rpc") {
      ASSERT_TRUE(fitted.error) << c.name;
      EXPECT_EQ(fitted.error->code, -32603);
      EXPECT_EQ(fitted.error->message, "Response exceeds the VantorelLink line limit.");
    } else {
      // A result that is too long stays a tool result that reports an error, not a JSON-RPC error,
      // so the caller still gets code, status and advice.
      ASSERT_FALSE(fitted.error) << c.name;
      const canonical::ObjectView fault =
          fitted.result.AsObject().Find("structuredContent")->AsObject();
      EXPECT_EQ(fault.Find("code")->AsString(), "result_too_large") << c.name;
      EXPECT_EQ(fault.Find("status")->AsInt().Int64().first, 413);
      EXPECT_EQ(fault.Find("detail")->AsString(), c.want) << c.name;
      EXPECT_TRUE(fitted.result.AsObject().Find("isError")->AsBool());
    }
  }
}

}  // namespace
}  // namespace darovidiz::mcpserver
