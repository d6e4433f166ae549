// The provider's Codex reads through the real read client of a verified bundle whose native
// codex is the fake Codex app server: the version-1 reads and the import listing; and its Claude
// import source through the history client of a pinned Claude bundle over the fake Claude SDK.
#include "sessionhost/provider/codex_app_server_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acp/connection/direct_paths.h"
#include "acp/readers/claude_testing.h"
#include "acp/readers/codex_testing.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/provider_testing.h"

namespace darovidiz::sessionhost::provider {
namespace {

#ifdef DAROVIDIZ_TEST_NODE
// The path of the Node executable, set by the build. Without it the constant is empty and the
// tests that run a fake server skip themselves.
constexpr const char* kNode = DAROVIDIZ_TEST_NODE;
#else
constexpr const char* kNode = "";
#endif

// Plays both resolver roles for the provider: the route for a session and the bundle for reads.
// Reads are answered for codex only, and only once a bundle has been set.
class Bundles : public ACPRouteResolver, public ReadBundleResolver {
 public:
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context&, const ACPRouteRequest&) override {
    return testing::TestConfig("codex", "codex");
  }
  std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) override {
    if (host_id != "codex" || !bundle) return std::nullopt;
    return bundle;
  }
  std::optional<acp::LoadedBundle> bundle;
};

// Sets up a provider whose Codex reads run against the fake app server. A test first states the
// fake's answers and then calls the provider, so the client, the reader and the provider's own
// conversion are all exercised.
class AppServerReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at this point, so provider_ is still null when TearDown runs.
    if (std::string(kNode).empty()) GTEST_SKIP() << "no Node executable";
    fake_.bundle.manifest.family = "codex-acp";
    fake_.bundle.manifest.package_version = "1.13.1";
    // Copies the bundle, so the family and the package version have to be set on the fake before
    // this line.
    bundles_.bundle = fake_.bundle;
    auto sup = acp::Supervisor::New({});
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = std::move(*sup);
    auto p = ACPProvider::NewDynamic(supervisor_.get(), {"codex"}, &bundles_);
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = std::move(*p);
    acp::CodexClientOptions o;
    // Matches the version the fake server reports; an empty one would make the factory refuse to
    // build a reader.
    o.native_version = acp::testing::kFakeCodexVersion;
    readers_ = std::make_unique<AppServerReaderFactory>(o);
    // The provider gets a plain pointer, and the fixture keeps ownership of the factory.
    provider_->SetNativeReaders(readers_.get());
  }
  void TearDown() override {
    // Closes the provider while the supervisor, the factory and the bundles it uses are still
    // alive.
    if (provider_) (void)provider_->Close(sync::Background());
  }
  // Takes a JSON object that maps a method name to a list of answers, one for each successive call
  // of that method.
  void Answers(const std::string& answers) { fake_.Scenario(R"({"answers":)" + answers + "}"); }
  // The times are in seconds, which matters for the expected values in the tests.
  std::string Thread(const std::string& id) {
    return R"({"id":")" + id + R"(","cwd":")" + fake_.workspace() + R"(","name":"Fix )" + id +
           R"(","createdAt":1700000000,"updatedAt":1700000050})";
  }

  // The order of these members matters: provider_ comes after the fake, the bundles, the
  // supervisor and the factory, so it is destroyed before the things it points to.
  acp::testing::FakeCodexBundle fake_{kNode};
  Bundles bundles_;
  std::unique_ptr<acp::Supervisor> supervisor_;
  std::unique_ptr<AppServerReaderFactory> readers_;
  std::unique_ptr<ACPProvider> provider_;
  sync::Context ctx_ = sync::Background();
};

TEST_F(AppServerReads, VersionOneReadsAndTheirFailures) {
  EXPECT_TRUE(provider_->SupportsLegacyRead("codex"));
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("th-1") + "," + Thread("th-2") +
          R"(],"nextCursor":"n2"}}]})");
  auto page = provider_->ListLegacySessions(ctx_, "codex", 2, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->sessions.size(), 2u);
  // The update time comes out as 1700000050, the thread's own value in seconds with no scaling.
  EXPECT_EQ(page->sessions[0], (host::LegacySessionSummary{"th-1", "Fix th-1", 1700000050}));
  EXPECT_EQ(page->next_cursor, "n2");

  // A rejection of thread/list keeps its stage and JSON-RPC code up to the provider's caller.
  Answers(R"({"thread/list":[{"error":{"code":-32601,"message":"no"}}]})");
  // The code must survive the client, the reader and the provider, each of which only passes the
  // error along.
  auto rejected = provider_->ListLegacySessions(ctx_, "codex", 2, "");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(acp::NativeCatalogFailureCode(rejected.error()),
            "native_catalog_rpc_provider_rejected");
  EXPECT_EQ(acp::NativeCatalogRPCErrorCode(rejected.error()), -32601);

  // The thread read: user then assistant texts per turn, "msg_" ids.
  const std::string turns =
      R"([{"id":"turn-1","status":"completed","items":[{"type":"userMessage","content":[{"type":"text","text":"hello"}]},{"type":"agentMessage","text":"hi"}]}])";
  // One thread read takes two calls, thread/read for the thread and thread/turns/list for its
  // turns, so both need an answer.
  Answers(R"({"thread/read":[{"result":{"thread":)" + Thread("th-1") +
          R"(}}],"thread/turns/list":[{"result":{"data":)" + turns + R"(,"nextCursor":null}}]})");
  auto detail = provider_->ReadLegacySession(ctx_, "codex", "th-1", 32);
  ASSERT_TRUE(detail) << detail.error().Message();
  ASSERT_EQ(detail->messages.size(), 2u);
  EXPECT_EQ(detail->messages[0].content, "hello");
  // The id is derived from the thread, the turn, the role and an index, so reading the same thread
  // again gives the same id.
  EXPECT_EQ(detail->messages[0].id, LegacyMessageID("th-1", "turn-1", "user", 0));
  EXPECT_EQ(detail->messages[1].role, "assistant");
  // The turn carries no time of its own, so the time is made from the thread: createdAt 1700000000
  // seconds becomes 1700000000000 ms, and the second message adds 1.
  EXPECT_EQ(detail->messages[1].created_at_ms, 1700000000001);

  // Skills: the enabled ones, named and labelled.
  Answers(
      R"({"skills/list":[{"result":{"data":[{"cwd":")" + fake_.workspace() +
      R"(","skills":[{"name":"review","path":"/s/r","enabled":true,"interface":{"displayName":"Review"}},{"name":"off","path":"/s/o","enabled":false}]}]}}]})");
  auto skills = provider_->ListLegacySkills(ctx_, "codex");
  ASSERT_TRUE(skills) << skills.error().Message();
  // The reader returns both skills, and the provider drops "off" because it is disabled.
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0].id, "review");
  EXPECT_EQ((*skills)[0].label, "Review");
}

TEST_F(AppServerReads, WithoutAReviewedVersionNothingIsRead) {
  acp::CodexClientOptions none;
  // Needed because the options start out with the build's own version.
  none.native_version.clear();
  // Lives only inside this test, which is why the fixture's factory is put back at the end:
  // TearDown still uses the provider after this object is gone.
  AppServerReaderFactory plain{none};
  provider_->SetNativeReaders(&plain);
  EXPECT_TRUE(
      errors::Is(provider_->ListLegacySessions(ctx_, "codex", 2, "").error(), kErrUnsupported));
  provider_->SetNativeReaders(readers_.get());
}

TEST_F(AppServerReads, ImportListingThroughTheProvider) {
  ASSERT_TRUE(provider_->SupportsNativeImport("codex"));
  // Two answers for one method: the first serves the listing of current threads, the second the
  // archived ones.
  Answers(R"({"thread/list":[{"result":{"data":[)" + Thread("th-1") +
          R"(]}},{"result":{"data":[]}}]})");
  auto page = provider_->ListNativeImportSessions(ctx_, "codex", 10, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->sources.size(), 1u);
  EXPECT_EQ(page->sources[0].native_id, "th-1");
  // The server gave no next cursor, yet the page has one. The provider makes it itself to tell the
  // caller to go on with the archived threads.
  EXPECT_TRUE(page->next_cursor.starts_with("codex-import-archive-v1:")) << page->next_cursor;
  auto archived = provider_->ListNativeImportSessions(ctx_, "codex", 10, page->next_cursor);
  ASSERT_TRUE(archived) << archived.error().Message();
  // An empty archive ends the listing: no sources, and an empty cursor that says there is nothing
  // more to ask for.
  EXPECT_TRUE(archived->sources.empty());
  EXPECT_EQ(archived->next_cursor, "");
}

// The counterpart of Bundles for claude_code, with the same rule of no bundle for another host or
// before one is set.
class ClaudeBundles : public ACPRouteResolver, public ReadBundleResolver {
 public:
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context&, const ACPRouteRequest&) override {
    return testing::TestConfig("claude_code", "claude");
  }
  std::optional<acp::LoadedBundle> VerifiedReadBundle(std::string_view host_id) override {
    if (host_id != "claude_code" || !bundle) return std::nullopt;
    return bundle;
  }
  std::optional<acp::LoadedBundle> bundle;
};

// Follows one Claude session from the bundle's fake history through listing to reading, with real
// files on disk and a real Node process.
TEST(ClaudeImportSource, ListsAndReadsThroughTheHistoryClient) {
  if (std::string(kNode).empty()) GTEST_SKIP() << "no Node executable";
  namespace stdfs = std::filesystem;
  darovidiz::testutil::TempDir tmp;
  const std::string root = tmp.Join("bundle"), work = tmp.Join("work"),
                    node = tmp.Join("node/bin/node");
  stdfs::create_directories(work);
  stdfs::create_directories(tmp.Join("node/bin"));
  // A wrapper that answers --version itself with v22.11.0 and hands all other calls to the real
  // Node. The bundle thus sees a fixed version whichever Node the machine has.
  std::ofstream(node)
      << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.11.0; exit 0; fi\nexec '" << kNode
      << "' \"$@\"\n";
  // A newly written file isn't executable, and the wrapper has to be run as a program.
  stdfs::permissions(node, stdfs::perms::owner_all);
  // The session's cwd is the work directory given to the bundle below, and the same path is
  // expected back as the workspace.
  const std::string manifest = acp::testing::WriteClaudeBundle(
      root, "// the adapter\n", "0.3.232", "", 22,
      R"({"sessions":[{"sessionId":"c-1","cwd":")" + work +
          R"(","customTitle":"Port the parser","gitBranch":"main","createdAt":1700000000000,"lastModified":1700000050000}],
      "messages":{"c-1":[{"type":"user","uuid":"u1","session_id":"c-1","message":{"content":"port it"}},
      {"type":"assistant","uuid":"a1","session_id":"c-1","timestamp":1700000040000,"message":{"model":"claude-x","content":"done","usage":{"input_tokens":3,"output_tokens":5}}}]}})");
  // The expected hash is taken from the manifest just written, so any later change to that file
  // would no longer match the pin.
  auto bundle = acp::LoadPinnedBundle(sync::Background(), manifest, acp::HashFile(manifest).value(),
                                      root, node, work, "claude", {"HOME=/home/tester"});
  ASSERT_TRUE(bundle) << bundle.error().Message();
  ClaudeBundles bundles;
  bundles.bundle = *bundle;
  auto sup = acp::Supervisor::New({});
  ASSERT_TRUE(sup) << sup.error().Message();
  auto p = ACPProvider::NewDynamic(sup->get(), {"claude_code"}, &bundles);
  ASSERT_TRUE(p) << p.error().Message();
  AppServerReaderFactory readers;
  (*p)->SetNativeReaders(&readers);
  ASSERT_TRUE((*p)->SupportsNativeImport("claude_code"));
  auto page = (*p)->ListNativeImportSessions(sync::Background(), "claude_code", 5, "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->sources.size(), 1u);
  // Refers into page, which therefore has to stay alive for the read below that uses the digest.
  const host::NativeImportSource& listed = page->sources[0];
  EXPECT_EQ(listed.native_id, "c-1");
  EXPECT_EQ(listed.metadata.title, "Port the parser");
  EXPECT_EQ(listed.metadata.git_branch, "main");
  EXPECT_EQ(listed.metadata.workspace, work);
  // Claude's lastModified is already in milliseconds and is passed on unscaled, unlike the Codex
  // times in seconds.
  EXPECT_EQ(listed.metadata.updated_at_ms, 1700000050000);
  // The read needs the digest from the listing, which ties it to the session state the caller was
  // shown.
  auto read =
      (*p)->ReadNativeImportSession(sync::Background(), "claude_code", "c-1", listed.source_digest);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[1].content, "done");
  EXPECT_EQ(read->messages[1].model, "claude-x");
  // Input 3 and output 5 come from the message; the two counts it didn't report stay unset and
  // don't turn into 0.
  EXPECT_EQ(read->messages[1].usage, (host::NativeImportUsage{3, 5, std::nullopt, std::nullopt}));
  // A source digest from another listing reads nothing.
  EXPECT_FALSE((*p)->ReadNativeImportSession(sync::Background(), "claude_code", "c-1",
                                             std::string(64, 'e')));
  (void)(*p)->Close(sync::Background());
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
