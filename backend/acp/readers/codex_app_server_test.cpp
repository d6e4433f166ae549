#include "acp/readers/codex_app_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "acp/readers/codex_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/process/process.h"

namespace darovidiz::acp {
namespace {

namespace stdfs = std::filesystem;
using testing::ExecutableRecord;
using testing::FakeCodexBundle;
using testing::kFakeCodexPath;
using testing::NativePackage;

#ifdef DAROVIDIZ_TEST_NODE
constexpr const char* kNode = DAROVIDIZ_TEST_NODE;
#else
constexpr const char* kNode = "";
#endif

class CodexClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kNode).empty()) GTEST_SKIP() << "no Node executable";
  }
  // A scenario whose answers are the JSON text of the "answers" member.
  void Answers(const std::string& answers, const std::string& extra = "") {
    b.Scenario(R"({"record":")" + b.Join("record.jsonl") + R"(",)" + extra + R"("answers":)" +
               answers + "}");
  }
  std::unique_ptr<CodexAppServerClient> Client(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    CodexClientOptions o;
    o.timeout = timeout;
    auto c = b.Client(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  std::string Record() { return testing::ReadText(b.Join("record.jsonl")); }
  std::string ThreadJSON(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","cwd":")" + b.workspace() + R"(","name":"T )" + id +
           R"(","updatedAt":1700000000)" + extra + "}";
  }
  FakeCodexBundle b{kNode};
};

// Every way the bundle's native executable fails its proof, each with its text and the stage
// "bundle_verify" (a relative workspace: "source_scope").
TEST_F(CodexClientTest, BundleProof) {
  const std::string digest = platform::crypto::SHA256Hex(b.wrapper());
  const int64_t size = static_cast<int64_t>(b.wrapper().size());
  const auto exe = [&](std::string path = kFakeCodexPath, std::string machine = "elf:x64",
                       int64_t sz = -1, std::string sha = "") {
    return ExecutableRecord(path, sha.empty() ? digest : sha, sz < 0 ? size : sz, machine);
  };
  // A second wrapper (same bytes) under another path, listed in the manifest too.
  const std::string second = "node_modules/@openai/codex-linux-x64/bin/codex";
  stdfs::create_directories(stdfs::path(b.root() + "/" + second).parent_path());
  testing::WriteText(b.root() + "/" + second, b.wrapper());
  const std::string linked = "node_modules/@openai/codex-linux-x64/link/codex";
  stdfs::create_directories(stdfs::path(b.root() + "/" + linked).parent_path());
  stdfs::create_symlink(b.root() + "/" + kFakeCodexPath, b.root() + "/" + linked);
  struct Case {
    const char* name;
    std::function<void(LoadedBundle&, LaunchSpec&, std::string&)> change;
    std::string text, stage = "native_catalog_bundle_verify";
  } cases[] = {
      {"a target outside the six rows",
       [](LoadedBundle& l, LaunchSpec&, std::string&) { l.manifest.target = "linux-riscv64"; },
       "acp: unproved Codex native package"},
      {"another reviewed version",
       [](LoadedBundle&, LaunchSpec&, std::string& v) { v = "0.127.0"; },
       "acp: unproved Codex native package"},
      {"no reviewed version in the build",
       [](LoadedBundle&, LaunchSpec&, std::string& v) { v = "-"; },
       "acp: unproved Codex native package"},
      {"two codex executables",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         l.manifest.native_package = NativePackage({exe(), exe(second)});
         l.manifest.files.push_back({second, digest, size});
       },
       "acp: multiple Codex executables"},
      {"a second one of a foreign machine",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         l.manifest.native_package = NativePackage({exe(), exe(second, "macho:arm64")});
       },
       "acp: Codex executable target mismatch"},
      {"size differs",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         l.manifest.native_package = NativePackage({exe(kFakeCodexPath, "elf:x64", size + 1)});
       },
       "acp: Codex executable unavailable"},
      {"content differs",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         l.manifest.native_package =
             NativePackage({exe(kFakeCodexPath, "elf:x64", -1, std::string(64, 'c'))});
       },
       "acp: Codex executable changed"},
      {"absent from the manifest",
       [](LoadedBundle& l, LaunchSpec&, std::string&) { l.manifest.files.clear(); },
       "acp: Codex executable is not in verified manifest"},
      {"a linked path",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         l.manifest.native_package = NativePackage({exe(linked)});
         l.manifest.files = {{linked, digest, size}};
       },
       "acp: Codex executable unavailable"},
      {"an unsafe path",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         l.manifest.native_package = NativePackage({exe("../codex")});
       },
       "unsafe relative path"},
      {"no codex among the executables",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         l.manifest.native_package = NativePackage({exe("bin/rg")});
       },
       "acp: Codex executable missing"},
      {"an unknown member",
       [&](LoadedBundle& l, LaunchSpec&, std::string&) {
         canonical::Object o(l.manifest.native_package.AsObject());
         o.Set("extra", canonical::Value(true));
         l.manifest.native_package = canonical::Value(std::move(o));
       },
       "acp: invalid Codex native metadata"},
      {"another host's bundle",
       [](LoadedBundle& l, LaunchSpec&, std::string&) { l.manifest.host_id = "claude"; },
       "acp: loaded Codex artifact is unavailable"},
      {"a relative launch directory",
       [](LoadedBundle&, LaunchSpec& s, std::string&) { s.dir = "work"; },
       "acp: Codex workspace must be absolute", "native_catalog_source_scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedBundle l = b.bundle;
    LaunchSpec s = b.launch;
    std::string version = testing::kFakeCodexVersion;
    c.change(l, s, version);
    auto pinned = std::make_shared<const PinnedAdapter>("codex", PinnedArtifact{},
                                                        std::vector<std::string>{}, std::nullopt);
    l.adapter = std::make_shared<const LoadedAdapter>(pinned, s);
    CodexClientOptions o;
    o.native_version = version == "-" ? "" : version;
    if (version == "-") {
      auto got = NewCodexReadClientFromBundle(l, o);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Cause()->Message(), c.text);
      continue;
    }
    auto got = NewCodexReadClientFromBundle(l, o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "acp: native catalogue read failed");
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Message(), c.text);
    EXPECT_EQ(NativeCatalogFailureCode(got.error()), c.stage);
  }
  // Not a Codex adapter at all.
  LoadedBundle other = b.bundle;
  other.adapter = std::make_shared<const LoadedAdapter>(
      std::make_shared<const PinnedAdapter>("claude", PinnedArtifact{}, std::vector<std::string>{},
                                            std::nullopt),
      b.launch);
  CodexClientOptions version;
  version.native_version = "0.128.0";
  auto refused = NewCodexReadClientFromBundle(other, version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Cause()->Message(), "acp: Codex bundle required");
  EXPECT_EQ(NativeCatalogFailureCode(refused.error()), "native_catalog_bundle_verify");
  // The proved bundle gives a client on the wrapper, its workspace and environment.
  auto client = b.Client();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->exe(), b.root() + "/" + kFakeCodexPath);
  EXPECT_EQ((*client)->cwd, b.workspace());
  EXPECT_EQ((*client)->env, *b.launch.env);
}

// Whether pid names a process that has not ended (a zombie has).
bool Running(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

canonical::Value Params(size_t pad) {
  return canonical::Value(canonical::Object{{"p", canonical::Value(std::string(pad, 'x'))}});
}

// The byte bounds of one process, each at its limit and one byte past it.
TEST_F(CodexClientTest, LineAndStreamBounds) {
  struct Case {
    const char* name;
    std::string answers, extra;
    std::string want;  // empty: the list succeeds
  } cases[] = {
      {"a stdout line of 1,048,576 bytes",
       R"({"thread/list":[{"result":{"data":[]},"pad_to":1048576}]})", "", ""},
      {"one byte more", R"({"thread/list":[{"result":{"data":[]},"pad_to":1048577}]})", "",
       "acp: app-server output exceeded limit"},
      // With the handshake's answer of 37 bytes: exactly 8,388,608 bytes in all, then one more.
      {"8,388,608 bytes in all",
       R"({"thread/list":[{"result":{"data":[]},"pad_to":1048539,"flood":{"lines":7,"bytes":1048576}}]})",
       "", ""},
      {"8,388,609 bytes in all",
       R"({"thread/list":[{"result":{"data":[]},"pad_to":1048540,"flood":{"lines":7,"bytes":1048576}}]})",
       "", "acp: app-server output exceeded limit"},
      {"stderr of 262,144 bytes", R"({"thread/list":[{"result":{"data":[]}}]})",
       R"("stderr_bytes":262144,)", ""},
      {"stderr of 262,145 bytes", R"({"thread/list":[{"stall":true}]})",
       R"("stderr_bytes":262145,)", "acp: app-server stderr exceeded limit"},
      {"a line that is not JSON", R"({"thread/list":[{"raw":["{not json"]}]})", "",
       "acp: invalid app-server JSONL"},
      {"a line that is an array", R"({"thread/list":[{"raw":["[1]"]}]})", "",
       "acp: invalid app-server JSONL"},
      {"output ends before the answer", R"({"thread/list":[{"exit":true}]})", "",
       "acp: app-server closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(c.answers, c.extra);
    auto client = Client();
    auto page = client->ListThreadsContext(sync::Background(), 10, "");
    if (c.want.empty()) {
      EXPECT_TRUE(page) << page.error().Message();
      continue;
    }
    ASSERT_FALSE(page);
    ASSERT_NE(page.error().Cause(), nullptr);
    EXPECT_EQ(page.error().Cause()->Message(), c.want);
    EXPECT_EQ(NativeCatalogFailureCode(page.error()), "native_catalog_transport");
  }
  // A request line of 131,071 bytes and its line feed is written; one byte more is refused
  // unwritten.
  Answers(R"({"big":[{"result":{}}]})");
  const std::string base = R"({"id":2,"jsonrpc":"2.0","method":"big","params":{"p":""}})";
  for (size_t total : {size_t{131072}, size_t{131073}}) {
    SCOPED_TRACE(total);
    std::filesystem::remove(b.Join("record.jsonl"));
    auto st = Client()->With(sync::Background(),
                             [&](CodexAppServer& s, const sync::Context& ctx) -> errors::Status {
                               DZ_TRY(s.Request(ctx, "big", Params(total - 1 - base.size())));
                               return {};
                             });
    if (total == 131072) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_NE(Record().find(R"("method":"big")"), std::string::npos);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "acp: request exceeded limit");
      EXPECT_EQ(NativeCatalogFailureCode(st.error()), "");
      EXPECT_EQ(Record().find(R"("method":"big")"), std::string::npos);
    }
  }
}

// The line protocol: the handshake, notifications skipped, server requests refused, ids
// matched numerically, rejections, the deadline over the handshake.
TEST_F(CodexClientTest, Protocol) {
  const std::string note = R"({"jsonrpc":"2.0","method":"thread/started","params":{}})";
  const std::string ask = R"({"jsonrpc":"2.0","id":"s-1","method":"item/tool/requestUserInput"})";
  struct Case {
    const char* name;
    std::string answers, extra;
    std::string text, code;  // the cause's text and the public code; empty text: success
    std::optional<int32_t> rpc = std::nullopt;
    std::chrono::milliseconds timeout{30000};
  } cases[] = {
      {"a notification is skipped",
       R"({"thread/list":[{"before":[)" + note + R"(],"result":{"data":[]}}]})", "", "", ""},
      {"a server request fails the read",
       R"({"thread/list":[{"before":[)" + ask + R"(],"result":{"data":[]}}]})", "",
       "acp: interactive request item/tool/requestUserInput", "native_catalog_rpc"},
      {"id 1.0 matches 1",
       R"({"initialize":[{"raw":["{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":{}}"]}],"thread/list":[{"result":{"data":[]}}]})",
       "", "", ""},
      {"an answer for another id", R"({"thread/list":[{"id":99,"result":{"data":[]}}]})", "",
       "acp: unknown app-server response", "native_catalog_rpc"},
      {"a result that is not an object", R"({"thread/list":[{"result":[1]}]})", "",
       "acp: malformed app-server result", "native_catalog_parse"},
      {"-32601 from thread/list", R"({"thread/list":[{"error":{"code":-32601,"message":"nope"}}]})",
       "", "acp: thread/list rejected", "native_catalog_rpc_provider_rejected", -32601},
      {"a code of 2147483648", R"({"thread/list":[{"error":{"code":2147483648}}]})", "",
       "acp: thread/list rejected", "native_catalog_rpc_provider_rejected"},
      {"a code of 1.5", R"({"thread/list":[{"error":{"code":1.5}}]})", "",
       "acp: thread/list rejected", "native_catalog_rpc_provider_rejected"},
      {"a code given as a string", R"({"thread/list":[{"error":{"code":"-32601"}}]})", "",
       "acp: thread/list rejected", "native_catalog_rpc_provider_rejected"},
      {"output ends before initialize", "{}", R"("exit_at_start":true,)", "acp: app-server closed",
       "native_catalog_transport"},
      {"initialize rejected", R"({"initialize":[{"error":{"code":-32000}}]})", "",
       "acp: initialize rejected", "native_catalog_initialize"},
      {"the deadline covers the handshake", R"({"initialize":[{"stall":true}]})", "",
       "context deadline exceeded", "native_catalog_initialize", std::nullopt,
       std::chrono::milliseconds(300)},
      {"the deadline of a list", R"({"thread/list":[{"stall":true}]})", "",
       "context deadline exceeded", "native_catalog_rpc_deadline", std::nullopt,
       std::chrono::milliseconds(300)},
      {"the process exits during the list: the innermost stage",
       R"({"thread/list":[{"exit":true}]})", "", "acp: app-server closed",
       "native_catalog_transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(c.answers, c.extra);
    auto page = Client(c.timeout)->ListThreadsContext(sync::Background(), 10, "");
    if (c.text.empty()) {
      EXPECT_TRUE(page) << page.error().Message();
      continue;
    }
    ASSERT_FALSE(page);
    const errors::Error* cause = page.error().Cause();
    ASSERT_NE(cause, nullptr) << page.error().Message();
    EXPECT_EQ(cause->Message(), c.text);
    EXPECT_EQ(NativeCatalogFailureCode(page.error()), c.code);
    EXPECT_EQ(NativeCatalogRPCErrorCode(page.error()), c.rpc);
  }
  // The handshake and the list request, as the server received them. (The answer to the server
  // request is written just before the process is killed, so the server may never read it.)
  Answers(R"({"thread/list":[{"before":[)" + ask + R"(],"result":{"data":[]}}]})");
  ASSERT_FALSE(Client()->ListThreadsContext(sync::Background(), 10, ""));
  const std::string record = Record();
  EXPECT_NE(
      record.find(
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true,"requestAttestation":false},"clientInfo":{"name":"vantorel","title":"Vantorel local companion","version":"0.1.2"}}})"),
      std::string::npos)
      << record;
  EXPECT_NE(record.find(R"({"jsonrpc":"2.0","method":"initialized"})"), std::string::npos);
  EXPECT_NE(
      record.find(
          R"({"id":2,"jsonrpc":"2.0","method":"thread/list","params":{"archived":false,"cwd":")" +
          b.workspace() +
          R"(","limit":10,"sortDirection":"desc","sortKey":"updated_at","useStateDbOnly":true}})"),
      std::string::npos)
      << record;
}

// No process outlives its read: the server and a grandchild it left are gone after a success,
// a failure, the deadline and a cancellation.
TEST_F(CodexClientTest, NothingOutlivesARead) {
  struct Case {
    const char* name;
    std::string answers;
    bool ok;
    std::chrono::milliseconds timeout{30000};
    bool cancel = false;
  } cases[] = {
      {"success", R"({"thread/list":[{"result":{"data":[]}}]})", true},
      {"failure", R"({"thread/list":[{"error":{"code":1}}]})", false},
      {"deadline", R"({"thread/list":[{"stall":true}]})", false, std::chrono::milliseconds(300)},
      {"cancellation", R"({"thread/list":[{"stall":true}]})", false,
       std::chrono::milliseconds(30000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidfile = b.Join(std::string("grandchild-") + c.name);
    Answers(c.answers, R"("grandchild":")" + pidfile + R"(",)");
    auto client = Client(c.timeout);
    int server_pid = 0;
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    auto st = client->With(ctx, [&](CodexAppServer& s, const sync::Context& op) -> errors::Status {
      server_pid = s.PID();
      if (c.cancel) cancel();
      DZ_TRY(s.Request(op, "thread/list", canonical::Object{}));
      return {};
    });
    cancel();
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    const int grandchild = std::stoi(testing::ReadText(pidfile));
    EXPECT_GT(server_pid, 0);
    EXPECT_FALSE(platform::process::Alive(server_pid));
    // The grandchild died with the group: kill -0 finds nothing, or only its zombie waiting
    // for the reaper it was handed to.
    EXPECT_FALSE(Running(grandchild)) << grandchild;
  }
}

}  // namespace
}  // namespace darovidiz::acp
