// The provider's side reads over fakes of the native readers (named so: no Codex app-server,
// Claude history script or Grok import runs here): the version-1 Codex reads, the import
// sources, and the provider side of a front goal's scope. Python's hashlib is the oracle of the
// message ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/native_readers.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

namespace oracle = platform::oracle;

// Both texts have the length and alphabet of a SHA-256 in hex, so they pass as source digests
// where a text such as "not-hex" is refused. They differ so that a test can ask under one while
// the reader reports the other.
const std::string kSourceA = std::string(64, 'a');
const std::string kSourceB = std::string(64, 'b');

// A fake Codex reader: threads by id, answered as recorded.
class FakeCodexReader : public CodexNativeReader {
 public:
  // The limit and cursor are ignored and the recorded page comes back whole. These tests therefore
  // cover what the provider makes of a page, not how it walks through several.
  Result<CodexThreadPage> ListThreads(const sync::Context&, int, std::string_view) override {
    return page;
  }
  Result<CodexLegacyThread> ReadThread(const sync::Context&, std::string_view id, int) override {
    // The thread is copied before its id is rewritten, so the recorded template keeps its own id.
    // With echo_id on, asking for "th-2" returns the turns recorded for "th-1" under the id
    // "th-2".
    CodexLegacyThread t = thread;
    if (echo_id) t.thread.thread_id = std::string(id);
    return t;
  }
  Result<std::vector<CodexSkill>> ListSkills(const sync::Context&) override { return skills; }
  Result<CodexRateLimits> ReadRateLimits(const sync::Context&) override { return limits; }
  Result<CodexAccountIdentity> ReadAccountIdentity(const sync::Context&) override {
    return identity;
  }
  // The digest is read through the pointer at the time of the call. A copied fake shares the
  // pointed-to string, which must still exist when the provider reads it.
  std::string ImportSourceDigest() override { return *source; }
  std::string ImportCatalogDigest() override { return std::string(64, 'c'); }
  Result<CodexThreadPage> ListImportThreads(const sync::Context&, int, std::string_view) override {
    return page;
  }
  Result<CodexImportThread> ReadImportThread(const sync::Context&, std::string_view, int) override {
    return import;
  }

  // One recorded page serves both the legacy listing and the import listing, so a test fills it
  // once for whichever path it takes.
  CodexThreadPage page;
  CodexLegacyThread thread;
  // Turning this off lets the reader answer with another thread than the one asked for, which the
  // provider has to notice.
  bool echo_id = true;
  std::vector<CodexSkill> skills;
  CodexRateLimits limits;
  CodexAccountIdentity identity;
  CodexImportThread import;
  const std::string* source = &kSourceA;
};

// A copy of one template per reader made, as a real factory makes a fresh client each time.
class FakeReaders : public NativeReaderFactory {
 public:
  Result<std::unique_ptr<CodexNativeReader>> NewCodexReader(const acp::LoadedBundle& b) override {
    // The count goes up before the host check, so a refused request counts too. A count of zero
    // thus shows that the provider turned the read down without asking the factory at all.
    ++codex_made;
    if (b.manifest.host_id != "codex") return errors::Fail("acp: Codex bundle required");
    // The reader gets the template as it is now; later changes to codex do not reach a reader
    // already made. Tests can still change the template between reads because the provider asks
    // for a new reader each time.
    return std::unique_ptr<CodexNativeReader>(new FakeCodexReader(codex));
  }
  Result<std::unique_ptr<ClaudeNativeReader>> NewClaudeReader(const acp::LoadedBundle&) override {
    class Reader : public ClaudeNativeReader {
     public:
      // Unlike the Codex fake, this reader keeps a pointer to the factory and sees its fields as
      // they are at each call. The factory has to outlive the reader.
      explicit Reader(FakeReaders* f) : f_(f) {}
      std::string SourceDigest() override { return f_->claude_source; }
      std::string CatalogDigest() override { return std::string(64, 'd'); }
      Result<ClaudeSessionPage> ListSessions(const sync::Context&, int, std::string_view) override {
        return f_->claude_page;
      }
      Result<ClaudeImportSession> ReadSession(const sync::Context&, std::string_view) override {
        return f_->claude_session;
      }

     private:
      FakeReaders* f_;
    };
    return std::unique_ptr<ClaudeNativeReader>(new Reader(this));
  }
  // The pointer is borrowed from the test, which owns the fake. Null stands for a host without
  // such a reader, and the provider is expected to answer unsupported then.
  GrokImportReader* Grok() override { return grok; }
  OpenCodeImportReader* OpenCode() override { return opencode; }

  FakeCodexReader codex;
  int codex_made = 0;
  std::string claude_source = kSourceA;
  ClaudeSessionPage claude_page;
  ClaudeImportSession claude_session;
  GrokImportReader* grok = nullptr;
  OpenCodeImportReader* opencode = nullptr;
};

class FakeGrok : public GrokImportReader {
 public:
  // The digests ignore the route, so what differs between Grok tests comes from the recorded page
  // or from the reader being present, not from the route passed in.
  std::string SourceDigest(const acp::Route&) override { return kSourceA; }
  std::string CatalogDigest(const acp::Route&) override { return std::string(64, 'e'); }
  Result<GrokSessionPage> ListSessions(const sync::Context&, int, std::string_view,
                                       const acp::Route&) override {
    return page;
  }
  Result<GrokImportSession> ReadSession(const sync::Context&, std::string_view,
                                        const acp::Route&) override {
    return session;
  }
  GrokSessionPage page;
  GrokImportSession session;
};

class FakeOpenCode : public OpenCodeImportReader {
 public:
  std::string ImportDigest(const acp::Route&) override { return digest; }
  Result<OpenCodeSessionPage> ListSessions(const sync::Context&, int, std::string_view,
                                           const acp::Route&) override {
    return page;
  }
  Result<OpenCodeImportSession> ReadSession(const sync::Context&, std::string_view,
                                            const acp::Route&) override {
    // A set error wins over the recorded session, so a test can leave the session in place and
    // switch only the outcome of the read.
    if (read_error) return errors::Fail(*read_error);
    return session;
  }
  std::string digest = kSourceA;
  OpenCodeSessionPage page;
  OpenCodeImportSession session;
  std::optional<errors::Error> read_error;
};

// Only the three manifest fields that the tests vary are filled in. Import support for Codex and
// Claude hangs on them: version "1.13.0" in place of "1.13.1", or family "other", withdraws it.
acp::LoadedBundle Bundle(const std::string& host, const std::string& family,
                         const std::string& version) {
  acp::LoadedBundle b;
  b.manifest.host_id = host;
  b.manifest.family = family;
  b.manifest.package_version = version;
  return b;
}

// A resolver holding verified bundles by host, with fixed routes.
class BundleResolver : public ACPRouteResolver, public ReadBundleResolver {
 public:
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context&, const ACPRouteRequest& r) override {
    auto it = configs.find(r.host_id);
    // A host without a configured route is an error here, while a host without a bundle is an
    // empty optional below. The two maps are independent: "opencode" has a route in the fixture
    // but no bundle.
    if (it == configs.end()) return errors::Fail(kErrNotFound);
    return it->second;
  }
  std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) override {
    // The map compares with plain std::less<std::string>, which has no lookup by string_view, so
    // the key is copied into a string first.
    auto it = bundles.find(std::string(host_id));
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ACPRouteConfig> configs;
  std::map<std::string, acp::LoadedBundle> bundles;
};

// A framed route of host: the standard append transport, not basic.
ACPRouteConfig Framed(const std::string& host, const std::string& provider) {
  ACPRouteConfig c = testing::TestConfig(host, provider);
  // The route made by TestConfig is passed in and replaced by the result, so the order matters:
  // anything a test changes on the route has to be set after Framed returns.
  c.route =
      acp::ReviewedRoute(c.route, host, "generic-acp-v1", "1.0.0", acp::kStandardAppendTransport);
  if (provider == "qwen" || provider == "grok")
    c.route.launch.executable_sha256 = std::string(64, 'a');
  return c;
}

// The provider is built over raw pointers to the supervisor, the resolver and the readers. Tests
// change the resolver and the readers after SetUp and expect the next call to see it, since the
// routes and bundles are looked up while the provider is answering.
class PeripheralReads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    resolver_.configs["codex"] = Framed("codex", "codex");
    resolver_.configs["claude_code"] = Framed("claude_code", "claude");
    resolver_.configs["opencode"] = Framed("opencode", "opencode");
    resolver_.configs["grok_build"] = Framed("grok_build", "grok");
    // Only these two hosts get a bundle. "grok_build" and "opencode" are still offered for import,
    // which shows that their support does not rest on a verified bundle.
    resolver_.bundles["codex"] = Bundle("codex", "codex-acp", "1.13.1");
    resolver_.bundles["claude_code"] = Bundle("claude_code", "claude-agent-acp", "0.70.0");
    auto p = ACPProvider::NewDynamic(
        supervisor_.get(), {"codex", "claude_code", "grok_build", "opencode"}, &resolver_);
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
    provider_->SetNativeReaders(&readers_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when a fatal assertion ended SetUp early, so the provider may
    // not exist yet.
    if (provider_) (void)provider_->Close(sync::Background());
  }

  // The expression is evaluated in a Python process and printed, and the final newline is cut off.
  // If Python fails, the fallback "\n" has size 1, so the substring has length 0 and the result is
  // empty instead of the length wrapping below zero.
  std::string PyID(const std::string& expr) {
    auto out = oracle::RunPython("import hashlib,sys\nprint(" + expr + ")");
    EXPECT_TRUE(out);
    return out.value_or("\n").substr(0, out.value_or("\n").size() - 1);
  }

  sync::Context ctx_ = sync::Background();
  // Members are destroyed in reverse order, so the provider goes first and the supervisor, the
  // resolver and the readers it points to are still there. Moving provider_ above them would break
  // that.
  std::unique_ptr<acp::Supervisor> supervisor_;
  BundleResolver resolver_;
  FakeReaders readers_;
  std::unique_ptr<ACPProvider> provider_;
};

// The times are in seconds, as the message test relies on: 1700000000 becomes 1700000000000 ms.
// The workspace flag is separate from the workspace text, so a thread can be marked outside while
// its path stays the same.
acp::CodexThreadSummary Thread(const std::string& id, bool in_workspace = true) {
  acp::CodexThreadSummary t;
  t.thread_id = id;
  t.title = "Title " + id;
  t.workspace = "/work/space";
  t.created_at = 1700000000;
  t.updated_at = 1700000100;
  t.in_workspace = in_workspace;
  return t;
}

TEST_F(PeripheralReads, LegacySupportIsCodexWithAVerifiedBundleOnly) {
  EXPECT_TRUE(provider_->SupportsLegacyRead("codex"));
  EXPECT_FALSE(provider_->SupportsLegacyRead("claude_code"));  // a Claude bundle exists
  // The same provider answered true just above, so the bundle has to be looked up on each call; an
  // answer kept from the first call would fail the next line.
  resolver_.bundles.erase("codex");                            // still checking
  EXPECT_FALSE(provider_->SupportsLegacyRead("codex"));
  auto page = provider_->ListLegacySessions(ctx_, "codex", 10, "");
  EXPECT_TRUE(!page && errors::Is(page.error(), kErrUnsupported));
  EXPECT_TRUE(errors::Is(provider_->ReadCodexRateLimits(ctx_).error(), kErrUnsupported));
  EXPECT_TRUE(
      errors::Is(provider_->ListLegacySkills(ctx_, "claude_code").error(), kErrUnsupported));
  // Every refusal in this test came before a reader was made. In production a reader is a real
  // client, so a host that is not supported must not cost one.
  EXPECT_EQ(readers_.codex_made, 0);
}

TEST_F(PeripheralReads, LegacySessionMessagesAndTheirIds) {
  // The expected times follow from the thread's creation time plus twice the turn's index, plus
  // one for assistant texts. For turn-b, index 1, that gives 1700000000002 for v0 and
  // 1700000000003 for both b0 and b1. Texts of one role in one turn share a time, so the list
  // order has to be kept.
  CodexTurnRecord first{"turn-a", "completed", {"u0", "u1", "u2"}, {"a0"}};
  CodexTurnRecord second{"turn-b", "completed", {"v0"}, {"b0", "b1"}};
  readers_.codex.thread.thread = Thread("th-1");
  readers_.codex.thread.turns = {first, second};
  auto read = provider_->ReadLegacySession(ctx_, "codex", "th-1", 32);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->title, "Title th-1");
  std::vector<std::string> got;
  for (const auto& m : read->messages)
    got.push_back(m.role + ":" + m.content + "@" + std::to_string(m.created_at_ms));
  // Seconds become milliseconds; a turn's user texts come before its assistant texts.
  EXPECT_EQ(got, (std::vector<std::string>{"user:u0@1700000000000", "user:u1@1700000000000",
                                           "user:u2@1700000000000", "assistant:a0@1700000000001",
                                           "user:v0@1700000000002", "assistant:b0@1700000000003",
                                           "assistant:b1@1700000000003"}));
  // Each id is "msg_" and 24 hex digits of the SHA-256 of session:turn:role:index.
  const std::string oracle_ids = PyID(
      "' '.join('msg_'+hashlib.sha256(s.encode()).hexdigest()[:24] for s in "
      "['th-1:turn-a:user:0','th-1:turn-a:user:1','th-1:turn-a:user:2',"
      "'th-1:turn-a:assistant:0','th-1:turn-b:user:0','th-1:turn-b:assistant:0',"
      "'th-1:turn-b:assistant:1'])");
  // The ids are joined with single blanks, as the Python expression joins them, so one Python run
  // and one comparison check both the ids and their order.
  std::string ids;
  for (const auto& m : read->messages) ids += (ids.empty() ? "" : " ") + m.id;
  EXPECT_EQ(ids, oracle_ids);
  auto again = provider_->ReadLegacySession(ctx_, "codex", "th-1", 32);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages, read->messages);
  // The fake echoes the id asked for, so this thread has the same turns, roles and indices as
  // "th-1". Only the session part of the hashed text differs, and that alone has to change the
  // ids.
  auto other = provider_->ReadLegacySession(ctx_, "codex", "th-2", 32);
  ASSERT_TRUE(other);
  EXPECT_NE(other->messages[0].id, read->messages[0].id);
  EXPECT_EQ(readers_.codex_made, 3);  // a fresh client for every read

  // A thread read back under another id, or outside the workspace, is a conflict.
  readers_.codex.echo_id = false;
  // With the echo off, a request for "th-1" comes back as "th-x". The thread is still inside the
  // workspace, so the id is the one thing wrong.
  readers_.codex.thread.thread = Thread("th-x");
  EXPECT_TRUE(
      errors::Is(provider_->ReadLegacySession(ctx_, "codex", "th-1", 32).error(), kErrConflict));
  // The echo goes back on so that the id matches again and the conflict below can only come from
  // the workspace flag.
  readers_.codex.echo_id = true;
  readers_.codex.thread.thread.in_workspace = false;
  EXPECT_TRUE(
      errors::Is(provider_->ReadLegacySession(ctx_, "codex", "th-1", 32).error(), kErrConflict));
}

// Twenty turns of ten texts make 200, well over the limit. Each text's number is its position in
// the whole thread, t * 10 + k, so the content shows directly which texts were kept. The cut falls
// inside turn 12: u120 to u124 and a125 to a127 stay, a128 and a129 go.
TEST_F(PeripheralReads, LegacyReadsKeepTheFirst128Texts) {
  readers_.codex.thread.thread = Thread("th-1");
  for (int t = 0; t < 20; ++t) {
    CodexTurnRecord turn{"turn-" + std::to_string(t), "completed", {}, {}};
    for (int k = 0; k < 5; ++k) turn.user_text.push_back("u" + std::to_string(t * 10 + k));
    for (int k = 5; k < 10; ++k) turn.assistant_text.push_back("a" + std::to_string(t * 10 + k));
    readers_.codex.thread.turns.push_back(turn);
  }
  auto read = provider_->ReadLegacySession(ctx_, "codex", "th-1", 32);
  ASSERT_TRUE(read);
  // This has to be a fatal assertion, since the index 127 used below exists only if the size is
  // right.
  ASSERT_EQ(read->messages.size(), 128u);
  EXPECT_EQ(read->messages.front().content, "u0");
  EXPECT_EQ(read->messages[127].content, "a127");
}

TEST_F(PeripheralReads, LegacyPagesAndSkills) {
  readers_.codex.page.threads = {Thread("th-1"), Thread("th-2")};
  readers_.codex.page.next_cursor = "next";
  auto page = provider_->ListLegacySessions(ctx_, "codex", 10, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->sessions.size(), 2u);
  // The time in a listing stays as the thread gave it, 1700000100 in seconds. Only the messages of
  // a session and the import metadata are turned into milliseconds.
  EXPECT_EQ(page->sessions[1], (host::LegacySessionSummary{"th-2", "Title th-2", 1700000100}));
  EXPECT_EQ(page->next_cursor, "next");
  // One thread outside the workspace fails the whole page. It is not dropped quietly, even though
  // the two others are in order.
  readers_.codex.page.threads.push_back(Thread("th-3", false));
  EXPECT_TRUE(
      errors::Is(provider_->ListLegacySessions(ctx_, "codex", 10, "").error(), kErrConflict));
  EXPECT_TRUE(
      errors::Is(provider_->ListLegacySessions(ctx_, "opencode", 10, "").error(), kErrUnsupported));

  // No skills is a success with an empty list, which a caller can tell apart from the unsupported
  // error that a host without legacy reads gives.
  auto none = provider_->ListLegacySkills(ctx_, "codex");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The skill whose last member is false is left out, and the order of the rest is kept: "lint"
  // moves up from index 2 to index 1.
  readers_.codex.skills = {{"fix", "Fix it", "d", "repo", true},
                           {"off", "Off", "", "", false},
                           {"lint", "Lint", "", "user", true}};
  auto skills = provider_->ListLegacySkills(ctx_, "codex");
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[0].id, "fix");
  EXPECT_EQ((*skills)[0].label, "Fix it");
  EXPECT_EQ((*skills)[1].id, "lint");
  // Only the id and the label reach the JSON here; where the skill came from, "user", is not
  // passed on.
  EXPECT_EQ(domain::TaggedJSON((*skills)[1]).value_or(""), R"({"id":"lint","label":"Lint"})");
  readers_.codex.identity = {std::string(64, 'f'), ""};
  // If the read failed, the fallback would be a default identity, which differs from the one set
  // above, so an error cannot pass for a match.
  EXPECT_EQ(provider_->ReadCodexAccountIdentity(ctx_).value_or(CodexAccountIdentity{}),
            readers_.codex.identity);
}

// Support is asked by host alone and no reader has been set for Grok or OpenCode here. A true
// answer therefore says that the host is a possible source, not that a listing will succeed.
TEST_F(PeripheralReads, ImportSupportByHost) {
  struct Case {
    std::string host;
    bool offered;
  };
  for (const Case& c : std::vector<Case>{{"codex", true},
                                         {"claude_code", true},
                                         {"grok_build", true},
                                         {"opencode", true},
                                         {"qwen_code", false},
                                         {"kilocode", false}})
    EXPECT_EQ(provider_->SupportsNativeImport(c.host), c.offered) << c.host;
  // Each host is withdrawn by one field: Codex by its package version, Claude by its adapter
  // family with the version unchanged. This shows that both fields are compared.
  resolver_.bundles["codex"] = Bundle("codex", "codex-acp", "1.13.0");
  resolver_.bundles["claude_code"] = Bundle("claude_code", "other", "0.70.0");
  EXPECT_FALSE(provider_->SupportsNativeImport("codex"));
  EXPECT_FALSE(provider_->SupportsNativeImport("claude_code"));
}

TEST_F(PeripheralReads, CodexImportListing) {
  // The three threads cover the three combinations a Codex source can have: an active one can
  // neither be resumed nor used as context, an archived one serves as context only, and one with
  // neither mark can be resumed.
  acp::CodexThreadSummary active = Thread("th-active");
  active.status = "active";
  acp::CodexThreadSummary archived = Thread("th-old");
  archived.status = "idle";
  // The archived flag wins over the status: the thread says "idle", but the metadata shows
  // "archived".
  archived.archived = true;
  // A creation time of zero means unknown. The metadata leaves created_at_ms out rather than
  // showing 1970.
  archived.created_at = 0;
  acp::CodexThreadSummary plain = Thread("th-plain");
  // An "unknown" status tells the user nothing, so the member is missing from the metadata, yet
  // the thread can still be resumed.
  plain.status = "unknown";
  plain.model_provider = "openai";
  // This time is already in milliseconds and has to come through unchanged, while 1700000000 from
  // the helper is multiplied by 1000. The provider has to tell the two apart by size.
  plain.created_at = 1700000000123;
  readers_.codex.page.threads = {active, archived, plain};
  auto page = provider_->ListNativeImportSessions(ctx_, "codex", 10, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->sources.size(), 3u);
  const auto& s = page->sources;
  // The flags are checked before the JSON because they are separate members of the source; the
  // metadata text does not carry them.
  EXPECT_FALSE(s[0].resume_available || s[0].context_available);
  EXPECT_TRUE(!s[1].resume_available && s[1].context_available);
  EXPECT_TRUE(s[2].resume_available && !s[2].context_available);
  EXPECT_EQ(s[0].source_digest, kSourceA);
  EXPECT_EQ(s[0].catalog_digest, std::string(64, 'c'));
  EXPECT_FALSE(page->catalog_partial);
  EXPECT_EQ(domain::TaggedJSON(s[0].metadata).value_or(""),
            R"({"title":"Title th-active","created_at_ms":1700000000000,)"
            R"("updated_at_ms":1700000100000,"workspace":"/work/space","status":"active",)"
            R"("provenance":"provider_reported"})");
  EXPECT_EQ(domain::TaggedJSON(s[1].metadata).value_or(""),
            R"({"title":"Title th-old","updated_at_ms":1700000100000,"workspace":"/work/space",)"
            R"("status":"archived","provenance":"provider_reported"})");
  EXPECT_EQ(domain::TaggedJSON(s[2].metadata).value_or(""),
            R"({"title":"Title th-plain","created_at_ms":1700000000123,)"
            R"("updated_at_ms":1700000100000,"model_provider":"openai",)"
            R"("workspace":"/work/space","provenance":"provider_reported"})");
  // A source digest that is no fingerprint offers nothing.
  const std::string bad = "not-hex";
  // The fake copies this pointer into each reader it makes, so the local string has to stay alive
  // through the listing below.
  readers_.codex.source = &bad;
  EXPECT_TRUE(errors::Is(provider_->ListNativeImportSessions(ctx_, "codex", 10, "").error(),
                         kErrUnsupported));
}

TEST_F(PeripheralReads, ImportReadsAreGuardedByTheSourceDigest) {
  // The times 5 and 6 come out as 5 and 6 ms, so Claude's times are taken as milliseconds. Small
  // Codex times, by contrast, are scaled up from seconds.
  readers_.claude_session.session = {"c-1", "Claude chat", "/work/space", "", 5, 6};
  NativeMessage m;
  m.id = "m-1";
  m.role = "assistant";
  m.text = "done";
  m.model = "claude-x";
  // The third count is absent, not zero, and the JSON below leaves that member out. A zero would
  // claim that the number had been reported.
  m.usage = host::NativeImportUsage{10, 20, std::nullopt, 3};
  readers_.claude_session.messages = {m};
  auto read = provider_->ReadNativeImportSession(ctx_, "claude_code", "c-1", kSourceA);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 1u);
  // The hashed bytes are the source digest, one NUL byte and the native message id. The doubled
  // backslash keeps C++ from reading the escape, so that Python sees \x00 inside its bytes
  // literal. Because the digest is part of the input, "m-1" gets another id once the source
  // changes.
  EXPECT_EQ(read->messages[0].id,
            PyID("'import_message_'+hashlib.sha256(b'" + kSourceA + "\\x00m-1').hexdigest()"));
  EXPECT_EQ(
      domain::TaggedJSON(read->messages[0]).value_or(""),
      R"({"id":")" + read->messages[0].id +
          R"(","role":"assistant","content":"done","model":"claude-x",)"
          R"("usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":3}})");
  // No git branch: none shown.
  EXPECT_EQ(domain::TaggedJSON(read->metadata).value_or(""),
            R"({"title":"Claude chat","created_at_ms":5,"updated_at_ms":6,)"
            R"("workspace":"/work/space","provenance":"provider_reported"})");
  // Reading the same session again has to give equal messages, ids included, so that an import
  // which is repeated can recognise what it already has.
  auto twice = provider_->ReadNativeImportSession(ctx_, "claude_code", "c-1", kSourceA);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->messages, read->messages);
  // The source changed since the listing: a conflict; under the new digest, other ids.
  readers_.claude_source = kSourceB;
  EXPECT_TRUE(
      errors::Is(provider_->ReadNativeImportSession(ctx_, "claude_code", "c-1", kSourceA).error(),
                 kErrConflict));
  // The digest matches the source again, so the read goes through. This shows that the conflict
  // above came from the old digest and not from the change itself.
  auto moved = provider_->ReadNativeImportSession(ctx_, "claude_code", "c-1", kSourceB);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->messages[0].id, read->messages[0].id);
  // A record of another session is a conflict.
  EXPECT_TRUE(
      errors::Is(provider_->ReadNativeImportSession(ctx_, "claude_code", "c-2", kSourceB).error(),
                 kErrConflict));
  // A Codex thread outside the workspace is a conflict.
  readers_.codex.import.thread = Thread("th-9", false);
  EXPECT_TRUE(errors::Is(
      provider_->ReadNativeImportSession(ctx_, "codex", "th-9", kSourceA).error(), kErrConflict));
}

TEST_F(PeripheralReads, GrokAndOpenCodeSources) {
  // Without a Grok reader nothing is importable; with one its sessions are context only.
  EXPECT_TRUE(errors::Is(provider_->ListNativeImportSessions(ctx_, "grok_build", 10, "").error(),
                         kErrUnsupported));
  FakeGrok grok;
  GrokImportSummary g;
  g.session_id = "g-1";
  g.title = "Grok chat";
  grok.page.sessions = {g};
  // The reader's word that its catalogue is incomplete has to reach the page, or a caller would
  // take a short list for the full one.
  grok.page.catalog_partial = true;
  // The factory only borrows the fake. Setting it after the provider was built is enough, because
  // the provider asks the factory again on each listing.
  readers_.grok = &grok;
  auto page = provider_->ListNativeImportSessions(ctx_, "grok_build", 10, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->sources.size(), 1u);
  EXPECT_TRUE(!page->sources[0].resume_available && page->sources[0].context_available);
  EXPECT_TRUE(page->catalog_partial);
  // The workspace is always shown, even empty.
  EXPECT_EQ(domain::TaggedJSON(page->sources[0].metadata).value_or(""),
            R"({"title":"Grok chat","workspace":"","provenance":"provider_reported"})");
  // No handle continues a Grok session natively, even under its current digest.
  auto handle = provider_->NativeImportHandle(ctx_, "grok_build", "ses_1", "g-1", kSourceA);
  EXPECT_TRUE(!handle && errors::Is(handle.error(), kErrUnsupported));
  // OpenCode is offered, but no route qualifies: listing is unsupported, reading a conflict.
  EXPECT_TRUE(provider_->SupportsNativeImport("opencode"));
  EXPECT_TRUE(errors::Is(provider_->ListNativeImportSessions(ctx_, "opencode", 10, "").error(),
                         kErrUnsupported));
  EXPECT_TRUE(errors::Is(
      provider_->ReadNativeImportSession(ctx_, "opencode", "o-1", kSourceA).error(), kErrConflict));
}

TEST_F(PeripheralReads, AQualifiedOpenCodeRoute) {
  FakeOpenCode opencode;
  OpenCodeImportSummary o;
  o.session_id = "o-1";
  o.title = "Fix the parser";
  o.workspace = "/work/p";
  o.created_at_ms = 1700000000000;
  opencode.page.sessions = {o};
  opencode.session.session = o;
  // The message is filled by position: id, role, text, an empty model and the time. The native id
  // "m-1" is the one that enters the imported id checked below.
  opencode.session.messages = {NativeMessage{"m-1", "user", "hello", "", 1700000000000}};
  readers_.opencode = &opencode;
  // Listed as context only, the route's digest as source and catalogue.
  auto page = provider_->ListNativeImportSessions(ctx_, "opencode", 10, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->sources.size(), 1u);
  EXPECT_TRUE(!page->sources[0].resume_available && page->sources[0].context_available);
  // The OpenCode reader has a single digest method, so the catalogue digest equals the source
  // digest. Codex, Claude and Grok report two separate ones.
  EXPECT_EQ(page->sources[0].catalog_digest, kSourceA);
  EXPECT_EQ(domain::TaggedJSON(page->sources[0].metadata).value_or(""),
            R"({"title":"Fix the parser","created_at_ms":1700000000000,"workspace":"/work/p",)"
            R"("provenance":"provider_reported"})");
  auto read = provider_->ReadNativeImportSession(ctx_, "opencode", "o-1", kSourceA);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(read->messages[0].id, ImportedMessageID(kSourceA, "m-1"));
  // A moved or forked history is its own conflict; any other reader error comes back as it is.
  opencode.read_error = kErrOpenCodeHistoryScope;
  auto moved = provider_->ReadNativeImportSession(ctx_, "opencode", "o-1", kSourceA);
  ASSERT_FALSE(moved);
  const Fault* f = AsFault(moved.error());
  ASSERT_NE(f, nullptr) << moved.error().Message();
  // Callers see the code, status and detail of this fault, so a change to one of them is a change
  // of the interface.
  EXPECT_EQ(f->code, "native_import_history_scope_unsupported");
  EXPECT_EQ(f->status, 409);
  EXPECT_EQ(f->detail, "Moved or forked OpenCode history cannot be imported.");
  const errors::Error other("acp: malformed bounded OpenCode history");
  opencode.read_error = other;
  auto bad = provider_->ReadNativeImportSession(ctx_, "opencode", "o-1", kSourceA);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), other));
  // The error is passed on without being wrapped in a fault. An unexpected failure must not look
  // like the history conflict tested above.
  EXPECT_EQ(AsFault(bad.error()), nullptr);
  // No handle continues an OpenCode session natively.
  auto handle = provider_->NativeImportHandle(ctx_, "opencode", "ses_1", "o-1", kSourceA);
  EXPECT_TRUE(!handle && errors::Is(handle.error(), kErrUnsupported));
}

TEST_F(PeripheralReads, ImportHandleOfACodexSession) {
  // The digest is checked before a handle is given out: the fake reports kSourceA, so a caller
  // with an older listing gets a conflict and not a handle to changed data.
  auto wrong = provider_->NativeImportHandle(ctx_, "codex", "ses_1", "th-1", kSourceB);
  EXPECT_TRUE(!wrong && errors::Is(wrong.error(), kErrConflict));
  auto text = provider_->NativeImportHandle(ctx_, "codex", "ses_1", "th-1", kSourceA);
  ASSERT_TRUE(text) << text.error().Message();
  auto h = DecodeACPHandle(*text);
  ASSERT_TRUE(h);
  const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  // The handle names the framework offer by version and hash, but its transport is empty and
  // applied is false. It records what has to be delivered, not a receipt that it was, so the
  // instructions still have to be sent when the session is first resumed.
  EXPECT_EQ(h->schema_version, 2);
  EXPECT_EQ(h->host_id, "codex");
  EXPECT_EQ(h->session_id, "th-1");
  EXPECT_EQ(h->route_digest, resolver_.configs["codex"].route.identity->Digest().value());
  EXPECT_EQ(h->framework_version, offer.version);
  EXPECT_EQ(h->framework_sha256, offer.sha256);
  EXPECT_TRUE(h->framework_transport.empty());
  EXPECT_FALSE(h->framework_applied);
  // A basic route carries no native resume.
  resolver_.configs["codex"].basic_acp_only = true;
  auto basic = provider_->NativeImportHandle(ctx_, "codex", "ses_1", "th-1", kSourceA);
  EXPECT_TRUE(!basic && errors::Is(basic.error(), kErrUnsupported));
}

// The provider side of a front goal's scope over fixed routes.
class FrontGoalScope : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    Build(Framed("opencode", "opencode"));
  }
  // The provider is replaced, so what the old one remembered is gone, while the supervisor and its
  // epochs stay. config_ is updated too, so Receipted() names the new route. The assertion only
  // leaves this helper: on failure the caller goes on with the previous provider.
  void Build(ACPRouteConfig config) {
    config_ = config;
    auto p = ACPProvider::New(supervisor_.get(), {{"opencode", config}});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
  }
  // A receipted handle of the route as it is now.
  ACPHandle Receipted() {
    const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
    ACPHandle h{2, "opencode", "native-1", config_.route.identity->Digest().value()};
    h.framework_version = offer.version;
    h.framework_sha256 = offer.sha256;
    h.framework_transport = std::string(acp::kStandardAppendTransport);
    h.framework_applied = true;
    return h;
  }
  // Generation 3 is just a valid default. Zero is refused before the handle is looked at.
  host::FrontGoalProviderScope Scope(const std::string& handle, int64_t generation = 3,
                                     const std::string& host = "opencode") {
    return provider_->FrontGoalScope(sync::Background(), host, "ses_1", handle, generation);
  }

  std::unique_ptr<acp::Supervisor> supervisor_;
  ACPRouteConfig config_;
  std::unique_ptr<ACPProvider> provider_;
};

TEST_F(FrontGoalScope, ReasonsInOrder) {
  const std::string good = EncodeACPHandle(Receipted()).value();
  // The first five characters are the "acph_" prefix; the rest is base64url of the handle's JSON.
  // The encoder adds no padding, which is why a trailing "=" makes another text of the same
  // handle.
  auto json = platform::crypto::Base64URLDecode(good.substr(5)).value();
  // The same members in another order, and with padding.
  auto obj = canonical::Decode(json).value();
  std::string reordered = R"({"schema_version":2)";
  for (const auto& [k, v] : obj.AsObject()) {
    // This member was already written at the front. Writing it again would make a duplicate key,
    // and the case would then fail for a reason other than the order.
    if (k == "schema_version") continue;
    reordered += ",\"" + std::string(k) + "\":" + canonical::Encode(v).value();
  }
  reordered += "}";
  // Each variant changes one thing about the good handle, so the reason it gets points to one
  // check. The version 1 handle keeps the right route digest but has no framework receipt, and so
  // it fails on the framework and not on the route.
  ACPHandle older = Receipted();
  older.framework_version = "vantorel-framework-4";
  ACPHandle v1{1, "opencode", "native-1", Receipted().route_digest};
  ACPHandle elsewhere = Receipted();
  elsewhere.route_digest = std::string(64, '9');
  ACPHandle foreign = Receipted();
  foreign.host_id = "kilocode";
  struct Case {
    const char* name;
    std::string handle;
    int64_t generation;
    std::string host;
    std::string reason;
  };
  // Several rows pin the order of the checks. Generation 0 comes with a broken handle and still
  // reports scope_unavailable, so the generation is judged first. A good "opencode" handle asked
  // for "kilocode" reports framework_mismatch although that host has no route, so the handle's
  // host is compared before a route is looked for.
  const Case cases[] = {
      {"generation 0", "not a handle", 0, "opencode", "scope_unavailable"},
      {"a malformed host id", good, 3, "Open Code", "scope_unavailable"},
      {"not a handle", "acph_x", 3, "opencode", "framework_mismatch"},
      {"another host's handle", EncodeACPHandle(foreign).value(), 3, "opencode",
       "framework_mismatch"},
      {"members reordered", "acph_" + platform::crypto::Base64URLEncode(reordered), 3, "opencode",
       "framework_mismatch"},
      {"padded", good + "=", 3, "opencode", "framework_mismatch"},
      {"a route that changed", EncodeACPHandle(elsewhere).value(), 3, "opencode", "route_mismatch"},
      {"a legacy handle", EncodeACPHandle(v1).value(), 3, "opencode", "framework_mismatch"},
      {"an older framework", EncodeACPHandle(older).value(), 3, "opencode", "framework_mismatch"},
      {"asked for another host", good, 3, "kilocode", "framework_mismatch"},
  };
  // Each refusal holds on a fresh provider and on one that has just answered the good handle
  // ready (and remembers what that handle's text decodes to).
  for (const bool after_ready : {false, true}) {
    SCOPED_TRACE(after_ready ? "after a ready scope" : "fresh");
    if (after_ready) {
      // Reading the good handle first fills whatever the provider remembers. The reordered and
      // padded texts hold the same members, so a lookup by decoded content instead of exact text
      // would wrongly accept them.
      ASSERT_EQ(Scope(good).state, "ready");
    }
    for (const Case& c : cases) {
      const host::FrontGoalProviderScope s = Scope(c.handle, c.generation, c.host);
      EXPECT_EQ(s.state, "unknown") << c.name;
      EXPECT_EQ(s.reason, c.reason) << c.name;
      // A refusal carries no fingerprint and no digest, so a caller that forgets to check the
      // state has nothing to compare or store.
      EXPECT_TRUE(s.fingerprint.empty() && s.route_digest.empty()) << c.name;
    }
  }
  const host::FrontGoalProviderScope ready = Scope(good);
  EXPECT_EQ(ready.state, "ready") << ready.reason;
  EXPECT_TRUE(ready.reason.empty());
  EXPECT_TRUE(Matches(Patterns().hex_digest, ready.fingerprint)) << ready.fingerprint;
  EXPECT_EQ(ready.route_digest, Receipted().route_digest);
  EXPECT_EQ(ready.framework_transport, acp::kStandardAppendTransport);
  // A closed supervisor gives no epoch.
  ASSERT_TRUE(supervisor_->Close());
  EXPECT_EQ(Scope(good).reason, "scope_unavailable");
}

TEST_F(FrontGoalScope, BasicAndUnresolvableRoutes) {
  ACPRouteConfig basic = Framed("opencode", "opencode");
  // The flag is set after the route was made and does not touch its identity. The handle's digest
  // still matches, and the flag alone makes the route unavailable.
  basic.basic_acp_only = true;
  Build(basic);
  EXPECT_EQ(Scope(EncodeACPHandle(Receipted()).value()).reason, "route_unavailable");
  // A resolver still checking its runtime refuses the read-only form.
  testing::AttestingMember checking(Framed("opencode", "opencode"));
  // The resolver's own message does not reach the scope, which reports only route_unavailable.
  checking.error = errors::Error("session host runtime is checking");
  auto p = ACPProvider::NewDynamic(supervisor_.get(), {"opencode"}, &checking);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->FrontGoalScope(sync::Background(), "opencode", "ses_1",
                                 EncodeACPHandle(Receipted()).value(), 3)
                .reason,
            "route_unavailable");
  // Once verified it can be ready; a resolver without the read-only form never is.
  checking.error.reset();
  EXPECT_EQ((*p)->FrontGoalScope(sync::Background(), "opencode", "ses_1",
                                 EncodeACPHandle(Receipted()).value(), 3)
                .state,
            "ready");
  EXPECT_GT(checking.read_only_calls, 0);
  // Equal counters show that the scopes used only the read-only form. Asking for a scope must not
  // set off the work that an ordinary resolution may do.
  EXPECT_EQ(checking.calls, checking.read_only_calls);
  testing::ScriptedResolver plain(Framed("opencode", "opencode"));
  auto q = ACPProvider::NewDynamic(supervisor_.get(), {"opencode"}, &plain);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->FrontGoalScope(sync::Background(), "opencode", "ses_1",
                                 EncodeACPHandle(Receipted()).value(), 3)
                .reason,
            "route_unavailable");
  // A read-only route naming another host is refused like a fixed one.
  testing::AttestingMember wrong(Framed("kilocode", "opencode"));
  auto w = ACPProvider::NewDynamic(supervisor_.get(), {"opencode"}, &wrong);
  ASSERT_TRUE(w);
  auto route = (*w)->ReadOnlyRoute(sync::Background(), ACPRouteRequest{"opencode", "ses_1"});
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().Message(), "dynamic ACP route identity is invalid");
}

// A route whose receipt still reads as the standard offer's but which can no longer carry the
// offer (its adapter is not one the standard transport is reviewed for) is a framework
// mismatch; a Grok session on a basic route has no scope.
TEST_F(FrontGoalScope, ARouteThatCannotCarryTheOfferAndABasicGrokRoute) {
  ACPRouteConfig unreviewed = Framed("opencode", "opencode");
  // The identity is changed before Build, so the handle made below carries the changed digest. The
  // route check passes and the refusal can only come from the framework check.
  unreviewed.route.identity->adapter_family = "custom-acp";
  Build(unreviewed);
  // This checks the premise of the test: the route really cannot carry the offer. If the adapter
  // were accepted one day, the test would stop here and not fail with a confusing reason below.
  ASSERT_FALSE(acp::ValidateFrameworkRoute(host::VantorelFrameworkOffer(), config_.route));
  const host::FrontGoalProviderScope refused = Scope(EncodeACPHandle(Receipted()).value());
  EXPECT_EQ(refused.state, "unknown");
  EXPECT_EQ(refused.reason, "framework_mismatch");

  ACPRouteConfig grok = Framed("grok_build", "grok");
  grok.basic_acp_only = true;
  grok.immutable_model = "m1";
  grok.immutable_effort = "low";
  auto p = ACPProvider::New(supervisor_.get(), {{"grok_build", grok}});
  ASSERT_TRUE(p) << p.error().Message();
  // One handle serves both Grok providers. It works because basic_acp_only is not part of the
  // identity's digest, so the two routes differ in that flag alone.
  ACPHandle h = Receipted();
  h.host_id = "grok_build";
  h.route_digest = grok.route.identity->Digest().value();
  const host::FrontGoalProviderScope basic = (*p)->FrontGoalScope(
      sync::Background(), "grok_build", "ses_1", EncodeACPHandle(h).value(), 3);
  EXPECT_EQ(basic.state, "unknown");
  EXPECT_EQ(basic.reason, "route_unavailable");
  // The same route, not basic, gives the scope.
  grok.basic_acp_only = false;
  auto framed = ACPProvider::New(supervisor_.get(), {{"grok_build", grok}});
  ASSERT_TRUE(framed) << framed.error().Message();
  const host::FrontGoalProviderScope ready = (*framed)->FrontGoalScope(
      sync::Background(), "grok_build", "ses_1", EncodeACPHandle(h).value(), 3);
  EXPECT_EQ(ready.state, "ready") << ready.reason;
}

TEST_F(FrontGoalScope, TheFingerprintMovesWithWhatTheTurnRunsOn) {
  const std::string good = EncodeACPHandle(Receipted()).value();
  const std::string base = Scope(good).fingerprint;
  ASSERT_FALSE(base.empty());
  // An unchanged input has to give the same fingerprint, or every comparison below would hold for
  // no reason.
  EXPECT_EQ(Scope(good).fingerprint, base);
  EXPECT_NE(Scope(good, 4).fingerprint, base);
  // The runtime scope retired and reconnected: a new epoch.
  std::string scope = "opencode";
  scope.push_back('\0');
  scope += "ses_1";
  supervisor_->RetireRuntime(scope, "retire-1");
  const std::string retired = Scope(good).fingerprint;
  EXPECT_NE(retired, base);
  // A launch setting or an immutable setting that leaves the identity's digest as it is.
  ACPRouteConfig changed = config_;
  changed.route.launch.argv.push_back("--verbose");
  Build(changed);
  // The route digest stays the same, so the old handle is still accepted. Only the fingerprint can
  // tell that the turn would now run with other launch arguments.
  EXPECT_EQ(Scope(good).route_digest, Receipted().route_digest);
  const std::string launched = Scope(good).fingerprint;
  EXPECT_NE(launched, retired);
  // The immutable configuration is optional and has to be given an object before a setting can be
  // stored in it.
  changed.route.immutable = canonical::Object{};
  changed.route.immutable->Set("theme", canonical::Value("dark"));
  Build(changed);
  const std::string themed = Scope(good).fingerprint;
  EXPECT_NE(themed, launched);
  // Every launch member counts: a timeout, and each model of a pinned registry (one renamed in
  // a list as long as before).
  changed.route.launch.startup_timeout = std::chrono::milliseconds(61000);
  Build(changed);
  const std::string timed = Scope(good).fingerprint;
  EXPECT_NE(timed, themed);
  acp::ClaudeModelCandidates registry{1,
                                      std::string(acp::kClaudeCandidateSource),
                                      "1.0.0",
                                      std::string(64, 'a'),
                                      std::string(64, 'b'),
                                      {{"claude-opus-4", "Opus"}}};
  changed.route.launch.claude_model_registry = registry;
  Build(changed);
  const std::string pinned = Scope(good).fingerprint;
  ASSERT_FALSE(pinned.empty());
  EXPECT_NE(pinned, timed);
  // Only the model id changes; the label "Opus", the digests and the list's length stay. A
  // fingerprint that took in just the number of models or their labels would not move.
  registry.models[0].model_id = "claude-sonnet-4";
  changed.route.launch.claude_model_registry = registry;
  Build(changed);
  EXPECT_NE(Scope(good).fingerprint, pinned);
}

// A resolver whose one route a test changes between reads.
class ChangingRoute : public ACPRouteResolver, public ACPReadOnlyRouteResolver {
 public:
  // Both forms return the config as it is at the moment of the call, so a test edits the public
  // field and the next resolution sees it. The read-only form is needed because a scope refuses a
  // resolver that lacks it.
  explicit ChangingRoute(ACPRouteConfig c) : config(std::move(c)) {}
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context&, const ACPRouteRequest&) override {
    return config;
  }
  Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                 const ACPRouteRequest& r) override {
    return ResolveACPRoute(ctx, r);
  }
  ACPRouteConfig config;
};

// One provider asked again and again while its route, the handle, the generation and the epoch
// change: each answer, the first and the repeated one, is what a provider that never answered
// before gives for the same inputs, and every change gives a fingerprint of its own.
TEST_F(FrontGoalScope, ARepeatedScopeIsTheFreshOneForTheSameInputs) {
  ChangingRoute changing(config_);
  auto kept = ACPProvider::NewDynamic(supervisor_.get(), {"opencode"}, &changing);
  ASSERT_TRUE(kept) << kept.error().Message();
  // The digest is taken from the current identity each time, since a handle kept from an earlier
  // step would end in route_mismatch and never reach the fingerprint.
  auto handle_now = [&] {
    ACPHandle h = Receipted();
    h.route_digest = changing.config.route.identity->Digest().value();
    return EncodeACPHandle(h).value();
  };
  // The provider is new but uses the same supervisor, so it sees the same epoch as the kept one.
  // Its resolver holds a copy of the config and is declared first, so it outlives the provider
  // that points to it.
  auto fresh = [&](const std::string& handle, int64_t generation) {
    ChangingRoute once(changing.config);
    auto p = ACPProvider::NewDynamic(supervisor_.get(), {"opencode"}, &once);
    EXPECT_TRUE(p);
    return (*p)->FrontGoalScope(sync::Background(), "opencode", "ses_1", handle, generation);
  };
  std::set<std::string> fingerprints;
  int steps = 0;
  std::string previous_handle;
  auto check = [&](const std::string& step, int64_t generation = 3) {
    ++steps;
    const std::string handle = handle_now();
    const host::FrontGoalProviderScope want = fresh(handle, generation);
    ASSERT_EQ(want.state, "ready") << step << ": " << want.reason;
    // The first read has to notice that something changed; the second and third may be answered
    // from memory. All three are compared with the fresh scope as a whole, not only by
    // fingerprint.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(
          (*kept)->FrontGoalScope(sync::Background(), "opencode", "ses_1", handle, generation),
          want)
          << step << ", read " << i;
    }
    fingerprints.insert(want.fingerprint);
    // A handle of the route before a change of its identity no longer names it.
    if (!previous_handle.empty() && previous_handle != handle) {
      EXPECT_EQ(
          (*kept)
              ->FrontGoalScope(sync::Background(), "opencode", "ses_1", previous_handle, generation)
              .reason,
          "route_mismatch")
          << step;
    }
    previous_handle = handle;
  };
  // There are thirteen steps and eleven distinct fingerprints. The third step repeats the first,
  // and the empty immutable configuration gives the same fingerprint as the step before it.
  check("first");
  check("another generation", 4);
  // Going back to generation 3 after 4 checks that a remembered answer is tied to its generation
  // and that the old fingerprint returns exactly.
  check("the first generation again");
  changing.config.route.launch.argv.push_back("--verbose");
  check("a launch argument");
  changing.config.route.launch.startup_timeout = std::chrono::milliseconds(61000);
  check("a timeout");
  changing.config.route.immutable = canonical::Object{};
  check("an empty immutable configuration");
  changing.config.route.immutable->Set("theme", canonical::Value("dark"));
  check("an immutable setting");
  changing.config.route.immutable->Set("theme", canonical::Value("light"));
  check("the setting's value");
  // The value goes from the text "light" to the number 1, so the kind of a value has to be part of
  // what is compared and hashed, not just some text form of it.
  changing.config.route.immutable->Set("theme", canonical::Value(int64_t{1}));
  check("the setting's kind");
  // From here on the identity itself changes. The handle has to be made anew, and the one from the
  // step before must be refused.
  changing.config.route.identity->immutable_session_config.Set("theme", canonical::Value("dark"));
  check("the identity's configuration");
  changing.config.route.identity->immutable_session_config.Set("theme", canonical::Value("light"));
  check("the identity's setting's value");
  changing.config.route.identity->adapter_version = "1.0.1";
  check("the identity's adapter version");
  std::string scope = "opencode";
  scope.push_back('\0');
  scope += "ses_1";
  // Both the kept and the fresh provider look at this supervisor, so the new epoch has to show in
  // both. Nothing in the config or the handle has changed in this step.
  supervisor_->RetireRuntime(scope, "retire-1");
  check("a retired runtime");
  // An absent immutable configuration is hashed as an empty one, and the first generation came
  // back: every other step has a fingerprint of its own.
  EXPECT_EQ(fingerprints.size(), static_cast<size_t>(steps) - 2);
}

// The route a fixed provider's host runs on now, with the receipted handle of it.
struct RouteNow {
  ACPRouteConfig config;
  std::string handle;
};
// The route is read back from the provider and not from the test's config, because the provider
// completes it and may change its identity. The transport is the caller's to give, as it differs
// between the standard and the Grok rules routes.
RouteNow FixedRouteNow(ACPProvider& provider, const std::string& host, std::string transport) {
  auto route = provider.Route(sync::Background(), host, "ses_1", "", "", "", false);
  EXPECT_TRUE(route) << route.error().Message();
  const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  ACPHandle h{2, host, "native-1", route->route.identity->Digest().value()};
  h.framework_version = offer.version;
  h.framework_sha256 = offer.sha256;
  h.framework_transport = std::move(transport);
  h.framework_applied = true;
  return {*route, EncodeACPHandle(h).value()};
}

// A fixed route is completed once, but its framework negotiation is read on every scope: a basic
// route is ready once its runtime has shown it takes the instructions and no longer once it has
// shown otherwise; each answer, first or repeated, is the one of a provider that never answered
// before and has seen the same capabilities.
TEST_F(FrontGoalScope, AFixedRouteFollowsItsFrameworkNegotiation) {
  ACPRouteConfig basic = Framed("opencode", "opencode");
  // Without a transport and with the basic flag, the route starts with no way to carry the
  // instructions. Only an observed capability can change that.
  basic.route.launch.framework_prompt_transport.clear();
  basic.basic_acp_only = true;
  Build(basic);
  auto route = provider_->Route(sync::Background(), "opencode", "ses_1", "", "", "", false);
  ASSERT_TRUE(route) << route.error().Message();
  const ACPRouteConfig completed = *route;
  acp::Capability standard;
  standard.protocol_version = 1;
  standard.supports_system_prompt_append = true;
  standard.supports_mcp_stdio = true;
  // The two capabilities differ in the protocol version alone, so it is the version that makes the
  // second one unfit.
  acp::Capability protocol_two = standard;
  protocol_two.protocol_version = 2;
  // The handle of the negotiated route, whose identity names the transport.
  auto probe = ACPProvider::New(supervisor_.get(), {{"opencode", basic}});
  ASSERT_TRUE(probe);
  (*probe)->ObserveStandardFramework(completed, standard);
  const RouteNow negotiated =
      FixedRouteNow(**probe, "opencode", std::string(acp::kStandardAppendTransport));
  // Negotiation clears the basic flag and changes the identity's digest. A handle made from the
  // completed but not negotiated route would therefore fail on the route.
  ASSERT_FALSE(negotiated.config.basic_acp_only);
  ASSERT_NE(negotiated.config.route.identity->Digest().value(),
            completed.route.identity->Digest().value());

  // The new provider is shown only what the current step observed, not the whole history. Equality
  // with it means that the latest observation decides and earlier ones leave no trace in the
  // answer.
  auto fresh = [&](const std::vector<const acp::Capability*>& seen) {
    auto p = ACPProvider::New(supervisor_.get(), {{"opencode", basic}});
    EXPECT_TRUE(p);
    for (const acp::Capability* cap : seen) (*p)->ObserveStandardFramework(completed, *cap);
    return (*p)->FrontGoalScope(sync::Background(), "opencode", "ses_1", negotiated.handle, 3);
  };
  struct Step {
    const char* name;
    const acp::Capability* observed;  // none: the negotiation forgotten
    std::string state;
  };
  const Step steps[] = {
      {"the standard transport shown", &standard, "ready"},
      {"protocol 2 shown", &protocol_two, "unknown"},
      {"the standard transport shown again", &standard, "ready"},
      {"the negotiation forgotten", nullptr, "unknown"},
  };
  // This is the starting point, before anything was observed; forgetting the negotiation in the
  // last step has to lead back to the same answer.
  EXPECT_EQ(Scope(negotiated.handle), fresh({}));
  EXPECT_EQ(Scope(negotiated.handle).reason, "route_unavailable");
  for (const Step& step : steps) {
    if (step.observed != nullptr) {
      provider_->ObserveStandardFramework(completed, *step.observed);
    } else {
      provider_->ForgetStandardFramework("opencode");
    }
    std::vector<const acp::Capability*> seen;
    if (step.observed != nullptr) seen.push_back(step.observed);
    const host::FrontGoalProviderScope want = fresh(seen);
    EXPECT_EQ(want.state, step.state) << step.name << ": " << want.reason;
    // The scope is read twice after each change: once when the provider may still hold the
    // previous answer, and once when it may have stored the new one.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Scope(negotiated.handle), want) << step.name;
  }
}

// Each fixed host has a route of its own: a scope is judged by the route of the host asked.
TEST_F(FrontGoalScope, EachFixedHostHasItsOwnRoute) {
  ACPRouteConfig kilocode = Framed("kilocode", "kilocode");
  kilocode.route.identity->adapter_version = "2.0.0";
  auto p = ACPProvider::New(supervisor_.get(),
                            {{"opencode", Framed("opencode", "opencode")}, {"kilocode", kilocode}});
  ASSERT_TRUE(p) << p.error().Message();
  std::map<std::string, RouteNow> routes;
  for (const char* host : {"opencode", "kilocode"})
    routes[host] = FixedRouteNow(**p, host, std::string(acp::kStandardAppendTransport));
  // The hosts are asked in turn and in two rounds, so each read follows one for the other host. An
  // answer remembered without its host would show up as a wrong digest.
  for (int round = 0; round < 2; ++round) {
    for (const char* host : {"kilocode", "opencode"}) {
      SCOPED_TRACE(std::string(host) + ", round " + std::to_string(round));
      const host::FrontGoalProviderScope s =
          (*p)->FrontGoalScope(sync::Background(), host, "ses_1", routes[host].handle, 3);
      EXPECT_EQ(s.state, "ready") << s.reason;
      EXPECT_EQ(s.route_digest, routes[host].config.route.identity->Digest().value());
    }
  }
  // The other host's route digest in a handle of this host.
  ACPHandle crossed = DecodeACPHandle(routes["kilocode"].handle).value();
  // The handle names "kilocode" and has a sound receipt, so it passes the host check. The foreign
  // digest is the only thing wrong with it.
  crossed.route_digest = DecodeACPHandle(routes["opencode"].handle).value().route_digest;
  EXPECT_EQ((*p)->FrontGoalScope(sync::Background(), "kilocode", "ses_1",
                                 EncodeACPHandle(crossed).value(), 3)
                .reason,
            "route_mismatch");
}

// A route's framework check is judged against the Grok release table of the moment: a rules
// transport the table stops listing is a framework mismatch on the very next scope, as on a
// fresh provider.
TEST_F(FrontGoalScope, AGrokRulesRouteFollowsTheReleaseTable) {
  // The two tables differ only in the version. The route below runs 9.9.1, so the first lists it
  // and the second does not, while the rules transport has the same name in both.
  const std::vector<acp::GrokRelease> listed = {{"9.9.1", "abcdefabcdef", "grok-rules-test-v1"}};
  const std::vector<acp::GrokRelease> unlisted = {{"9.9.2", "abcdefabcdef", "grok-rules-test-v1"}};
  ACPRouteConfig grok = Framed("grok_build", "grok");
  grok.route.identity->adapter_family = "grok-build-native-acp";
  grok.route.identity->provider_runtime_version = "9.9.1";
  grok.route.launch.framework_prompt_transport = "grok-rules-test-v1";
  grok.immutable_model = "m1";
  grok.immutable_effort = "low";
  auto p = ACPProvider::New(supervisor_.get(), {{"grok_build", grok}});
  ASSERT_TRUE(p) << p.error().Message();
  // The handle is made once, before a table is set, and used in each step. What changes between
  // the steps is the table and nothing else.
  const std::string handle = FixedRouteNow(**p, "grok_build", "grok-rules-test-v1").handle;
  auto fresh = [&] {
    auto q = ACPProvider::New(supervisor_.get(), {{"grok_build", grok}});
    EXPECT_TRUE(q);
    return (*q)->FrontGoalScope(sync::Background(), "grok_build", "ses_1", handle, 3);
  };
  struct Step {
    const std::vector<acp::GrokRelease>* table;
    std::string reason;
  };
  // The table goes from listed to unlisted and back, so both a remembered acceptance and a
  // remembered refusal would be caught.
  const Step steps[] = {{&listed, ""}, {&unlisted, "framework_mismatch"}, {&listed, ""}};
  struct Restore {
    // The table is global state that points to vectors local to this test. The destructor runs on
    // early exits as well, and because the guard is declared after the vectors, it resets the
    // pointer before they are destroyed.
    ~Restore() { acp::SetGrokReleasesForTesting(nullptr); }
  } restore;
  for (const Step& step : steps) {
    acp::SetGrokReleasesForTesting(step.table);
    const host::FrontGoalProviderScope want = fresh();
    for (int i = 0; i < 2; ++i) {
      const host::FrontGoalProviderScope got =
          (*p)->FrontGoalScope(sync::Background(), "grok_build", "ses_1", handle, 3);
      EXPECT_EQ(got.reason, step.reason) << step.table->front().version;
      EXPECT_EQ(got, want) << step.table->front().version;
    }
  }
}

// With timing on, each route resolution is a "route_resolution" stage, a turn's route and a
// scope's alike; a scope answered from what it remembers still resolves its route.
TEST_F(FrontGoalScope, EachRouteResolutionIsTimedWhenTimingIsOn) {
  // The lines are declared outside the block, so they are still there once the log that writes to
  // them has been closed.
  acp::LogLines lines;
  {
    auto debug = acp::DebugLog::New(lines.Writer());
    // The fixture's supervisor was made without a debug log, so this test needs one of its own.
    acp::SupervisorOptions o;
    // The supervisor gets a raw pointer to the log. This is why the provider and the supervisor
    // are released below before the log is closed.
    o.debug = debug.get();
    auto sup = acp::Supervisor::New(o);
    ASSERT_TRUE(sup) << sup.error().Message();
    auto p = ACPProvider::New(sup->get(), {{"opencode", config_}});
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE((*p)->Route(sync::Background(), "opencode", "ses_1", "", "", "", false));
    const std::string handle = EncodeACPHandle(Receipted()).value();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ((*p)->FrontGoalScope(sync::Background(), "opencode", "ses_1", handle, 3).state,
                "ready");
    }
    ASSERT_TRUE((*sup)->Close());
    p->reset();
    sup->reset();
    debug->Close();
  }
  const std::vector<std::string> stages = lines.Member(acp::kDebugPrefix, "stage");
  // One resolution is the turn's route and two are the scopes. The second scope may reuse its
  // earlier result, yet it has to resolve the route again; a count of 2 would mean that it was
  // answered without looking at the route.
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "route_resolution"), 3);
}

TEST_F(FrontGoalScope, TheHostReadsTheGrokModeBackThroughTheProvider) {
  // The cast checks that the provider can be found through the host's own interface, which is how
  // the mode is read here.
  auto* modes = dynamic_cast<host::ProviderGrokModeReader*>(provider_.get());
  ASSERT_NE(modes, nullptr);
  // The route digest belongs to no route, and this provider serves only "opencode". Reading the
  // mode back needs nothing but the handle itself.
  ACPHandle h{1, "grok_build", "g-1", std::string(64, 'e')};
  h.grok_requested_mode = "auto";
  Session session;
  session.active = Segment{};
  session.active->ordinal = 1;
  session.active->host_id = "grok_build";
  session.active->provider_handle = EncodeACPHandle(h).value();
  EXPECT_EQ(modes->GrokRequestedMode(session), "auto");
  // The segment now names "codex" while its handle still names "grok_build". The result is empty,
  // so a Grok mode is not reported for a segment of another host.
  session.active->host_id = "codex";
  EXPECT_EQ(modes->GrokRequestedMode(session), "");
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
