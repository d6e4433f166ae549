// The Grok import reader over the real supervisor and the scripted ACP agent, started on a
// route naming a test release (the scripted agent's own Node as its pinned executable).
#include "acp/readers/grok_import.h"

#include <gtest/gtest.h>

#include "acp/artifacts/grok_releases.h"
#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

// Well formed as a UUID, so a read refused for this id is refused for another reason than its
// form; "not-a-uuid" below takes the other path.
const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds one catalogue entry by splicing the arguments into JSON unescaped, so they must hold no
// quotes or backslashes. more goes in after the title and must therefore begin with its own comma,
// as in ,"updatedAt":"...".
std::string Entry(const std::string& id, const std::string& cwd, const std::string& more = "") {
  return R"({"sessionId":")" + id + R"(","cwd":")" + cwd + R"(","title":"t )" + id + "\"" + more +
         "}";
}
// Pads i to the twelve digits of a UUID's last group, so ID(7) ends in 000000000007 and different
// numbers give different ids. The listing refuses duplicate identities, so the 30 entries of one
// page need distinct ones. The result is 36 characters, which fit buf with their terminator.
std::string ID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}
// Builds one text update as the history holds it. The timestamp sits beside params and carries a
// +02:00 offset: the instant is midnight UTC, 1767225600000 ms, and a reader that dropped the
// offset would come out 7,200,000 ms later.
std::string Chunk(const std::string& kind, const std::string& text,
                  const std::string& session = kSession) {
  return R"({"method":"session/update","params":{"sessionId":")" + session +
         R"(","update":{"sessionUpdate":")" + kind + R"(","content":{"type":"text","text":")" +
         text + R"("}}},"timestamp":"2026-01-01T02:00:00+02:00"})";
}
// An update without text: it takes a place in the history window but yields no message. It is
// built from kSession during static initialisation, so it has to stay below that definition.
const std::string kToolCall = R"({"method":"session/update","params":{"sessionId":")" + kSession +
                              R"(","update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})";

// The route's qualification faults, one a line, so that a failure says which condition failed.
std::string Faults(const GrokImportReader& reader, const Route& route) {
  // Each fault starts on a new line, so the result can be streamed straight after a failed
  // assertion; it is empty for a qualified route.
  std::string out;
  for (const std::string& f : reader.Unqualified(route)) out += "\n  " + f;
  return out;
}

// The fields in which two launches differ, each with both values.
std::string LaunchDifferences(const LaunchSpec& live, const LaunchSpec& route) {
  // Gathers one line for each named field that differs and stays empty while they agree, which the
  // two checks at the end rely on.
  std::string out;
  // Joins the elements with spaces inside brackets: {"a", "b"} becomes [a b] and an empty list [],
  // which keeps an empty list visible in the message.
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& e : v) s += (s.empty() ? "" : " ") + e;
    return "[" + s + "]";
  };
  // The live connection's value goes first and the route's second; swapping them at a call would
  // turn the message round without failing anything.
  auto field = [&](const char* name, const std::string& a, const std::string& b) {
    if (a != b) out += std::string("\n  ") + name + ": live " + a + ", route " + b;
  };
  field("provider", live.provider, route.provider);
  field("profile_id", live.profile_id, route.profile_id);
  field("argv", list(live.argv), list(route.argv));
  field("dir", live.dir, route.dir);
  // An environment that is not set prints as "none" and one set but empty as [], because the two
  // are different launches.
  field("env", live.env ? list(*live.env) : "none", route.env ? list(*route.env) : "none");
  field("executable_sha256", live.executable_sha256, route.executable_sha256);
  field("framework_prompt_transport", live.framework_prompt_transport,
        route.framework_prompt_transport);
  field("automatic_auth_method_ids", list(live.automatic_auth_method_ids),
        list(route.automatic_auth_method_ids));
  // LaunchSpec's own comparison has the last word: if it finds a difference that no line above has
  // named, the message says so instead of claiming the launches are equal.
  if (out.empty() && !(live == route)) out = "\n  (another field)";
  return out.empty() ? "\n  none: the live connection was launched as the route says" : out;
}

// Runs the reader against a supervisor whose agent is scripted per route. The digest of the Node
// executable ties the parts together: the release table, the route's pinned executable, its
// profile id and the reader's release must all carry the same one, or the route is not qualified.
class GrokImportTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    // Hashed at run time because the Node executable differs between machines; a constant would
    // fit only one of them.
    digest_ = HashFile(NodePath()).value();
    releases_ = {
        {"9.9.9", "abcdef012345", kGrokSessionRulesTransport, true, false, false, digest_, false}};
    // Hands over the address of the member, not a copy made here, so releases_ must stay alive and
    // in place until TearDown sets the table back to null.
    SetGrokReleasesForTesting(&releases_);
    // Made after the test release is installed, so the supervisor never exists in this fixture
    // without it.
    sup_ = std::move(Supervisor::New({}).value());
  }
  void TearDown() override {
    // The supervisor may be null if SetUp stopped early. It is closed before the release table is
    // taken away, so it does not outlive the table its routes were set up with.
    if (sup_) (void)sup_->Close();
    SetGrokReleasesForTesting(nullptr);
  }
  // A route of the scripted agent answering methods (members of the scenario's "methods")
  // besides initialize.
  Route GrokRoute(const std::string& methods,
                  const std::string& initialize =
                      R"({"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"},)"
                      R"("agentCapabilities":{"sessionCapabilities":{"list":{}}},)"
                      R"("authMethods":[{"id":"cached_token"}]})") {
    // The comma is added only when there are further methods, since a trailing one would make the
    // scenario invalid JSON. methods is therefore passed without a leading comma.
    Route r = RouteOf(Spec(R"({"methods":{"initialize":{"result":)" + initialize + "}" +
                           (methods.empty() ? "" : "," + methods) + "}}"),
                      "grok");
    r = ReviewedGrokRoute(r, "9.9.9", digest_);
    // The scripted methods carry this prefix, as in _test.example/session/state, while the _meta
    // keys of the catalogue use the same name without the underscore.
    r.vendor_extension_prefix = "_test.example/";
    // Set after ReviewedGrokRoute has returned, on the route it gives back. The profile id must
    // end in the digest of the pinned executable; another ending is one of the faults tested
    // below.
    r.launch.profile_id = "grok:native:" + digest_;
    // The launch's methods and the identity's allow-list have to agree, so a test that changes the
    // sign-in changes both, unless the disagreement is what it tests.
    r.launch.automatic_auth_method_ids = {"cached_token"};
    r.identity->auth_policy_allowlist = {"cached_token"};
    return r;
  }
  // Gives a new reader on every call, without a recheck hook. It borrows the supervisor, so it
  // must not be used after TearDown; a test that needs a hook keeps the reader in a variable.
  GrokImportReader Reader() {
    return GrokImportReader(sup_.get(),
                            {"9.9.9", digest_, std::string(kGrokSessionRulesTransport)});
  }
  // Asking for the capability is what brings the connection up; the reader itself starts none, so
  // a test must call this before it expects an answer. A failed ASSERT here leaves only this
  // function, and a caller that must stop as well wraps it in ASSERT_NO_FATAL_FAILURE.
  void Connect(const Route& route) {
    auto cap = sup_->Capability(sync::Background(), route);
    ASSERT_TRUE(cap) << cap.error().Message();
  }
  std::string Workspace() { return tmp_.path(); }
  // The session state and a one-page catalogue of the workspace holding kSession.
  std::string Session(const std::string& history) {
    // history is spliced in as a whole JSON object, such as {"updates":[]}. The entry's folder is
    // Workspace(), which puts kSession in the route's workspace, and the page has no nextCursor,
    // so the catalogue ends there.
    return R"("_test.example/session/state":{"result":{"summary":{"title":"x"}}},)"
           R"("session/list":{"result":{"sessions":[)" +
           Entry(kSession, Workspace()) + R"(]}},"_test.example/session/updates":{"history":)" +
           history + "}";
  }

  std::string digest_;
  std::vector<GrokRelease> releases_;
  std::unique_ptr<Supervisor> sup_;
  sync::Context ctx_ = sync::Background();
};

// A route that fails the qualification is told apart by what it fails: each condition names what
// it compares and both values.
TEST_F(GrokImportTest, AnUnqualifiedRouteNamesEachConditionItFails) {
  // Two faults at once show that the check does not stop at the first. The comparison is of whole
  // vectors, so it also fixes their order: the profile before the transport.
  Route r = GrokRoute("");
  r.launch.profile_id = "grok:native:other";
  r.launch.framework_prompt_transport = "plain";
  const Route resolved = ResolveRoute(r).value();
  EXPECT_EQ(
      Reader().Unqualified(resolved),
      (std::vector<std::string>{
          "launch.profile_id: \"grok:native:other\" where \"grok:native:" + digest_ + "\" is due",
          "launch.framework_prompt_transport: \"plain\" where \"" +
              std::string(kGrokSessionRulesTransport) + "\" is due"}));
  // The same route without the two changes has no faults, so those reported above come from the
  // changes alone.
  EXPECT_TRUE(Reader().Unqualified(ResolveRoute(GrokRoute("")).value()).empty());
}

// Changes one property of a good route at a time and expects each change to cost it the
// qualification. The cases with auth methods change the launch and the allow-list together, so
// that the method itself is refused and not a mismatch between the two.
TEST_F(GrokImportTest, OnlyTheQualifiedReleaseRouteIsRead) {
  const Route good = GrokRoute("");
  const GrokImportReader reader = Reader();
  EXPECT_TRUE(reader.Qualified(ResolveRoute(good).value()))
      << Faults(reader, ResolveRoute(good).value());
  // The digest is 64 characters long. The two forms differ because only the first takes in the
  // workspace.
  EXPECT_TRUE(reader.SourceDigest(false, good).size() == 64);
  EXPECT_NE(reader.SourceDigest(false, good), reader.SourceDigest(true, good));
  struct Case {
    const char* name;
    std::function<void(Route&)> change;
  } cases[] = {
      {"a later release", [](Route& r) { r.identity->provider_runtime_version = "9.9.10"; }},
      {"another artifact",
       [](Route& r) { r.identity->provider_runtime_artifact_digest = std::string(64, 'b'); }},
      {"another family", [](Route& r) { r.identity->provider_runtime_family = "grok-cli"; }},
      {"another adapter", [](Route& r) { r.identity->adapter_family = "grok-acp"; }},
      {"another auth policy", [](Route& r) { r.identity->auth_policy_revision = "v2"; }},
      {"another auth method",
       [](Route& r) {
         r.launch.automatic_auth_method_ids = {"api_key"};
         r.identity->auth_policy_allowlist = {"api_key"};
       }},
      {"two auth methods",
       [](Route& r) {
         r.launch.automatic_auth_method_ids = {"cached_token", "api_key"};
         r.identity->auth_policy_allowlist = {"cached_token", "api_key"};
       }},
      {"allow-list differs", [](Route& r) { r.identity->auth_policy_allowlist = {}; }},
      {"another profile", [](Route& r) { r.launch.profile_id = "grok:native:other"; }},
      {"another transport", [](Route& r) { r.launch.framework_prompt_transport = "plain"; }},
      {"no identity", [](Route& r) { r.identity.reset(); }},
      {"another provider", [](Route& r) { r.provider = "codex"; }},
      {"a launch of another provider", [](Route& r) { r.launch.provider = "codex"; }},
      {"another host", [](Route& r) { r.identity->host = "codex"; }},
      {"another executable", [](Route& r) { r.launch.executable_sha256 = std::string(64, 'b'); }},
      {"a relative directory", [](Route& r) { r.launch.dir = "work"; }},
  };
  // Nothing is connected yet, so getting the qualification error here also shows that the route is
  // judged before a live connection is needed.
  for (const Case& c : cases) {
    Route r = good;
    c.change(r);
    EXPECT_EQ(reader.SourceDigest(false, r), "") << c.name;
    auto listed = reader.List(ctx_, 10, "", r);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error().Message(), "acp: Grok import route is not qualified") << c.name;
  }
  // A listing out of bounds asks nothing.
  Connect(good);
  // These are the nearest values outside 1 to 100. The route is qualified and connected by now, so
  // the limit is the only thing left to refuse.
  for (int limit : {0, 101}) {
    auto listed = reader.List(ctx_, limit, "", good);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(), "acp: Grok import limit is out of bounds");
  }
  EXPECT_TRUE(RequestParams("session/list").empty());
}

// Follows one catalogue across four listings: 30 entries of the first vendor page in parts of 10,
// then the single entry of the second page. Afterwards, cursors built by hand each break one rule.
TEST_F(GrokImportTest, AVendorPageIsListedInPartsUnderOneDigest) {
  // The first page spreads its entries over three folders, /w/0 to /w/2, none of them the route's,
  // so listing them all shows that the workspace does not narrow a listing.
  std::string page1, page2;
  for (int i = 0; i < 30; ++i)
    page1 += (i ? "," : "") + Entry(ID(i), "/w/" + std::to_string(i % 3));
  // The one entry with metadata and an offset timestamp. It sits on the last page, where the
  // checks on branch, star and time read it.
  page2 = Entry(ID(99), "/w/x",
                R"(,"updatedAt":"2026-01-01T02:00:00+02:00","_meta":{"test.example/session":)"
                R"({"kind":"build","facets":{"branch":"main","starred":true}}})");
  // The agent picks its answer by the request's cursor, with "" standing for the first page. v3
  // names itself as the next page, which would loop for ever if followed, and v4 holds a session
  // of kind "plan"; only the hand-built cursors lead to these two.
  const Route route =
      GrokRoute(R"("session/list":{"byParam":{"member":"cursor","answers":{)"
                R"("":{"sessions":[)" +
                page1 +
                R"(],"nextCursor":"v2","_meta":{"test.example/partial":{"conversations":true}}},)"
                R"("v2":{"sessions":[)" +
                page2 +
                R"(]},)"
                R"("v3":{"sessions":[)" +
                Entry(ID(1), "/w") +
                R"(],"nextCursor":"v3"},)"
                R"("v4":{"sessions":[)" +
                Entry(ID(1), "/w", R"(,"_meta":{"test.example/session":{"kind":"plan"}})") +
                R"(]})"
                R"(}}})");
  Connect(route);
  const GrokImportReader reader = Reader();
  auto first = reader.List(ctx_, 10, "", route);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->sessions.size(), 10u);
  EXPECT_TRUE(first->catalog_partial);
  auto second = reader.List(ctx_, 10, first->next_cursor, route);
  ASSERT_TRUE(second) << second.error().Message();
  auto third = reader.List(ctx_, 10, second->next_cursor, route);
  ASSERT_TRUE(third) << third.error().Message();
  // The third part covers entries 20 to 29, so it ends exactly where the vendor page does.
  EXPECT_EQ(third->sessions.back().session_id, ID(29));
  // Opens a cursor to look inside: base64url around a JSON object. This is for the test alone, as
  // callers are to treat a cursor as opaque.
  auto cursor = [](const std::string& c) {
    return canonical::Decode(platform::crypto::Base64URLDecode(c).value()).value();
  };
  const canonical::Value c1 = cursor(first->next_cursor), c2 = cursor(second->next_cursor),
                         c3 = cursor(third->next_cursor);
  // While a vendor page is unfinished the cursor stays on it and the offset grows, 10 and then 20.
  // Both cursors carry the same page digest, which lets the next listing notice that the page has
  // changed in between.
  EXPECT_EQ(c1.AsObject().Find("o")->AsInt().Int64().first, 10);
  EXPECT_EQ(c2.AsObject().Find("o")->AsInt().Int64().first, 20);
  EXPECT_EQ(c1.AsObject().Find("p")->AsString(), c2.AsObject().Find("p")->AsString());
  // With all 30 entries handed out the cursor moves to the vendor's "v2" and starts at offset 0.
  // It has no page digest, since that page has not been read yet.
  EXPECT_EQ(c3.AsObject().Find("c")->AsString(), "v2");
  EXPECT_EQ(c3.AsObject().Find("o")->AsInt().Int64().first, 0);
  EXPECT_EQ(c3.AsObject().Find("p"), nullptr);
  auto last = reader.List(ctx_, 10, third->next_cursor, route);
  ASSERT_TRUE(last) << last.error().Message();
  ASSERT_EQ(last->sessions.size(), 1u);
  // An empty cursor marks the end of the catalogue.
  EXPECT_EQ(last->next_cursor, "");
  // The flag follows the vendor page just read: the first page announced itself as partial and
  // this one does not.
  EXPECT_FALSE(last->catalog_partial);
  const GrokImportSummary& s = last->sessions[0];
  EXPECT_EQ(s.git_branch, "main");
  EXPECT_EQ(s.starred, true);
  EXPECT_EQ(s.updated_at_ms, 1767225600000);  // 2026-01-01T00:00:00Z
  // No listing carries a workspace filter.
  for (const canonical::Value& p : RequestParams("session/list"))
    EXPECT_EQ(p.AsObject().Find("cwd"), nullptr);

  // Apart from the one with a foreign source and the overlong one, the cursors carry the route's
  // real source digest, so that they get past the scope check on the source and fail on the rule
  // they are meant to break.
  struct Bad {
    const char* name;
    std::string cursor;
    const char* want;
  } bad[] = {
      {"a cursor that does not progress",
       platform::crypto::Base64URLEncode(R"({"s":")" + reader.SourceDigest(false, route) +
                                         R"(","c":"v3","o":0})"),
       "acp: Grok native catalog cursor did not progress"},
      {"an entry of another kind",
       platform::crypto::Base64URLEncode(R"({"s":")" + reader.SourceDigest(false, route) +
                                         R"(","c":"v4","o":0})"),
       "acp: malformed or duplicate Grok session identity"},
      {"another source",
       platform::crypto::Base64URLEncode(R"({"s":")" + std::string(64, 'a') + R"(","c":"","o":0})"),
       "acp: Grok import cursor scope is invalid"},
      {"an offset without a page digest",
       platform::crypto::Base64URLEncode(R"({"s":")" + reader.SourceDigest(false, route) +
                                         R"(","c":"","o":5})"),
       "acp: Grok import cursor scope is invalid"},
      {"a page digest that changed",
       platform::crypto::Base64URLEncode(R"({"s":")" + reader.SourceDigest(false, route) +
                                         R"(","c":"","o":5,"p":")" + std::string(64, 'e') + "\"}"),
       "acp: Grok catalog changed during pagination"},
      {"too long", std::string(8193, 'A'), "acp: Grok import cursor exceeds limit"},
  };
  for (const Bad& b : bad) {
    auto listed = reader.List(ctx_, 10, b.cursor, route);
    ASSERT_FALSE(listed) << b.name;
    EXPECT_EQ(listed.error().Message(), b.want) << b.name;
  }
}

// The history has 2 + 3,999 = 4,001 updates and the read keeps the last 4,000, so it drops exactly
// update 0.
TEST_F(GrokImportTest, AReadKeepsThePublicTextOfTheLastUpdates) {
  // Updates 0 and 1 are text, then 3,999 tool calls: the window starts at update 1.
  std::string updates =
      Chunk("agent_message_chunk", "zero") + "," + Chunk("user_message_chunk", "one");
  const Route route = GrokRoute(Session(
      R"({"updates":[)" + updates + R"(],"repeat":{"count":3999,"update":)" + kToolCall + "}}"));
  Connect(route);
  auto read = Reader().Read(ctx_, kSession, route);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 1u);
  // The number in the id is the update's place in the whole history, not in the window: the first
  // message kept is chunk 1, not chunk 0.
  EXPECT_EQ(read->messages[0].id, "grok-import-chunk-1");
  EXPECT_EQ(read->messages[0].role, "user");
  EXPECT_EQ(read->messages[0].text, "one");
  EXPECT_EQ(read->messages[0].created_at_ms, 1767225600000);
  // Set because update 0 fell outside the window, although no text was shortened.
  EXPECT_TRUE(read->truncated);
  EXPECT_EQ(read->summary.session_id, kSession);
  // Eight pages and a probe, twice.
  EXPECT_EQ(RequestParams("_test.example/session/updates").size(), 18u);
}

// Here the number of messages sets the limit: 513 updates are far below the window of 4,000, but
// one more than the 512 messages kept. Chunks of the same role in a row stay separate messages, or
// the count would not be reached.
TEST_F(GrokImportTest, TheKeptMessagesAreBounded) {
  std::string updates;
  for (int i = 0; i < 513; ++i)
    updates += (i ? "," : "") + Chunk("agent_message_chunk", "m" + std::to_string(i));
  const Route route = GrokRoute(Session(R"({"updates":[)" + updates + "]}"));
  Connect(route);
  auto read = Reader().Read(ctx_, kSession, route);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 512u);
  // The oldest message, m0, is the one given up.
  EXPECT_EQ(read->messages.front().text, "m1");
  EXPECT_TRUE(read->truncated);
  // A text over 1 MiB keeps its last 1 MiB, from the next character boundary.
  EXPECT_EQ(GrokImportTail(std::string(1048577, 'a'), 1048576), std::string(1048576, 'a'));
  // The text is 2 + 1,048,575 = 1,048,577 bytes, so the last 1,048,576 would begin with the second
  // byte of the two-byte character. That byte is skipped too, which leaves 1,048,575 bytes of
  // plain "a".
  const std::string cut = GrokImportTail("\xc3\xa9" + std::string(1048575, 'a'), 1048576);
  EXPECT_EQ(cut, std::string(1048575, 'a'));
}

// The history grows while it is being imported. The first pass takes two calls, so appending after
// two lets it finish with "a" alone; the second pass then finds "a" and "b", and the read fails
// instead of returning either version.
TEST_F(GrokImportTest, AnUpdateBetweenThePassesFailsTheRead) {
  // The probe, one page, then the second pass sees one more update.
  const Route route = GrokRoute(Session(R"({"updates":[)" + Chunk("agent_message_chunk", "a") +
                                        R"(],"appendAfterCalls":2,"append":[)" +
                                        Chunk("agent_message_chunk", "b") + "]}"));
  Connect(route);
  auto read = Reader().Read(ctx_, kSession, route);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "acp: Grok history changed during import");
}

// The catalogue answers but lists only another session, so a well-formed id that is missing from
// it gets its own error, apart from the one for an id that is not a UUID.
TEST_F(GrokImportTest, ASessionOutsideTheWorkspaceIsNotRead) {
  const Route route =
      GrokRoute(R"("session/list":{"result":{"sessions":[)" + Entry(ID(5), Workspace()) + R"(]}})");
  Connect(route);
  auto read = Reader().Read(ctx_, kSession, route);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "acp: Grok selected session is not in the current workspace catalog");
  auto bad = Reader().Read(ctx_, "not-a-uuid", route);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "acp: invalid Grok imported session identity");
}

// The catalogue is read only on a connection whose runtime announced the session list (one
// announcing another release than the route's, or no cached-token sign-in, is refused at its
// connection already); a history update of another session fails the read.
TEST_F(GrokImportTest, TheCatalogueNeedsTheSessionListAndOneSession) {
  struct Case {
    const char* name;
    std::string initialize;
    bool automatic_auth = true;
  };
  const Case cases[] = {
      {"no session list", R"({"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"},)"
                          R"("agentCapabilities":{},"authMethods":[{"id":"cached_token"}]})"},
      // A route without automatic authentication connects to a runtime that offers no cached
      // token; the catalogue is still refused.
      {"no cached token",
       R"({"protocolVersion":1,"agentInfo":{"name":"grok","version":"9.9.9"},)"
       R"("agentCapabilities":{"sessionCapabilities":{"list":{}}},"authMethods":[]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = GrokRoute(Session(R"({"updates":[]})"), c.initialize);
    // Both lists are emptied so that they still agree; the route stays qualified, and only what
    // the runtime offers can be the cause of the refusal.
    if (!c.automatic_auth) {
      route.launch.automatic_auth_method_ids.clear();
      route.identity->auth_policy_allowlist.clear();
    }
    // Makes sure that the errors below speak of the connection: an unqualified route would be
    // refused earlier, with another message.
    ASSERT_TRUE(Reader().Qualified(ResolveRoute(route).value()))
        << Faults(Reader(), ResolveRoute(route).value());
    Connect(route);
    auto listed = Reader().List(ctx_, 10, "", route);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(),
              "acp: Grok session catalog is unavailable on this connection");
    auto read = Reader().Read(ctx_, kSession, route);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(),
              "acp: Grok session catalog is unavailable on this connection");
  }
  // Checked before the next read, which does ask for the catalogue. Up to here both cases were
  // refused without a request for it or for a history.
  EXPECT_TRUE(RequestParams("session/list").empty());
  EXPECT_TRUE(RequestParams("_test.example/session/updates").empty());

  // The second update names another session than the one asked for. The read fails as a whole; it
  // neither skips that update nor keeps the first one.
  const Route route = GrokRoute(Session(R"({"updates":[)" + Chunk("agent_message_chunk", "a") +
                                        "," + Chunk("agent_message_chunk", "b", ID(7)) + "]}"));
  Connect(route);
  auto read = Reader().Read(ctx_, kSession, route);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "acp: Grok history session identity differs");
}

// The live connection under a route's key was launched otherwise than the route now says (in
// another folder, under another environment): neither its catalogue nor a session is read.
TEST_F(GrokImportTest, AConnectionLaunchedOtherwiseThanItsRouteIsNotRead) {
  const Route route =
      GrokRoute(Session(R"({"updates":[)" + Chunk("agent_message_chunk", "a") + "]}"));
  Connect(route);
  // The unchanged route lists on this connection, so the refusals below come from the change to
  // the launch.
  ASSERT_TRUE(Reader().List(ctx_, 10, "", route));
  // Lives for the whole test, because the first case refers to it and the moved route names it as
  // its folder.
  TempDir other;
  struct Case {
    const char* name;
    std::function<void(Route&)> change;
  } cases[] = {
      {"another folder", [&](Route& r) { r.launch.dir = other.path(); }},
      {"another environment", [](Route& r) { r.launch.env->push_back("GROK_EXTRA=1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route moved = route;
    c.change(moved);
    const Route resolved = ResolveRoute(moved).value();
    // Neither the folder nor an added variable is part of the qualification, as long as the folder
    // is absolute. The moved route therefore passes it, and only the comparison with the live
    // connection's launch can refuse it.
    ASSERT_TRUE(Reader().Qualified(resolved)) << Faults(Reader(), resolved);
    // The route's own connection is there for the moved route to meet (started again should
    // its agent have ended meanwhile).
    ASSERT_NO_FATAL_FAILURE(Connect(route));
    // Requests are counted over the whole test, and the listing above has already made some, so
    // what matters is that the number does not grow.
    const int listed_before = static_cast<int>(RequestParams("session/list").size());
    // Should a listing answer, the hook has seen the connection it read, between its page and
    // the check that the connection is still the route's: its launch is what the failure names.
    GrokImportReader reader = Reader();
    // Stays as it is if the hook never runs, so the failure message can tell that from a
    // connection that was looked at.
    std::string read_on = "(the listing read no page)";
    reader.SetBeforeRecheck([&] {
      auto used = sup_->LiveConnection(resolved);
      read_on = used ? LaunchDifferences((*used)->Spec(), resolved.launch)
                     : "(no live connection: " + used.error().Message() + ")";
    });
    auto listed = reader.List(ctx_, 10, "", moved);
    if (listed) {
      // A connection's launch never changes once it has started, and the listing compared it
      // with the moved route's twice: an answer here means the comparison is not in this build.
      ADD_FAILURE() << "listed on the connection of the route's key; where the launch of the "
                       "connection it read and the moved route's differ:"
                    << read_on;
      // There is no error to examine after an answer, so the rest of this case is skipped and the
      // next one still runs.
      continue;
    }
    EXPECT_EQ(listed.error().Message(),
              "acp: Grok session catalog is unavailable on this connection");
    auto read = Reader().Read(ctx_, kSession, moved);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(),
              "acp: Grok session catalog is unavailable on this connection");
    // Covers both calls: neither the listing nor the read sent a catalogue request to the
    // connection launched otherwise.
    EXPECT_EQ(static_cast<int>(RequestParams("session/list").size()), listed_before);
  }
}

// A listing or a read whose connection was replaced, or is gone, once its answer is in is
// refused: the answer came from a runtime that is no longer the route's.
TEST_F(GrokImportTest, AConnectionReplacedBeforeTheAnswerIsCheckedFailsIt) {
  const Route route =
      GrokRoute(Session(R"({"updates":[)" + Chunk("agent_message_chunk", "a") + "]}"));
  struct Case {
    const char* name;
    bool reconnect;
  };
  const Case cases[] = {{"replaced by a new connection", true}, {"disconnected", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round connects anew, since the hook of the round before has taken the connection down
    // or replaced it.
    for (const bool listing : {true, false}) {
      SCOPED_TRACE(listing ? "listing" : "read");
      Connect(route);
      GrokImportReader reader = Reader();
      int replaced = 0;
      // Runs when the answer is in but not yet accepted. A failed ASSERT leaves only the hook, so
      // the count is raised first and still shows that the hook was reached.
      reader.SetBeforeRecheck([&] {
        ++replaced;
        ASSERT_TRUE(sup_->DisconnectHost(ctx_, "grok_build"));
        // The new connection comes from the same route and so has the same launch; being refused
        // all the same shows that the reader looks for the very connection that answered, not for
        // an equal one.
        if (c.reconnect) Connect(route);
      });
      // Keeps this word if the call succeeds, so a missing refusal shows up in the comparison
      // below as "answered".
      std::string refused = "answered";
      if (listing) {
        auto listed = reader.List(ctx_, 10, "", route);
        if (!listed) refused = listed.error().Message();
      } else {
        auto read = reader.Read(ctx_, kSession, route);
        if (!read) refused = read.error().Message();
      }
      EXPECT_EQ(replaced, 1);
      EXPECT_EQ(refused, "acp: Grok import connection changed");
    }
  }
  // Left alone, the same reads answer.
  Connect(route);
  GrokImportReader reader = Reader();
  int called = 0;
  reader.SetBeforeRecheck([&] { ++called; });
  auto listed = reader.List(ctx_, 10, "", route);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->sessions.size(), 1u);
  auto read = reader.Read(ctx_, kSession, route);
  ASSERT_TRUE(read) << read.error().Message();
  // One call for the listing and one for the read: although a read goes through the history twice,
  // it rechecks the connection once, at its end.
  EXPECT_EQ(called, 2);
}

}  // namespace
}  // namespace darovidiz::acp
