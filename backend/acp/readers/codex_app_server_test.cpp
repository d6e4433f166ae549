#include "acp/readers/codex_app_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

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

// Whether the process pid is gone for good: kill -0 finds nothing. The test process is the
// subreaper of its descendants, so a grandchild orphaned when the server died is reparented to it
// and reaped here; a process that was killed is reaped at once, one that was never killed keeps
// running and is reported after a bound far beyond any kill's delivery.
bool Gone(int pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Makes the test process the subreaper of every process it starts, once.
void BecomeSubreaper() {
  static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  ASSERT_TRUE(done);
}

// Runs a read whose deadline must pass after the handshake: with the given timeout first, then
// four times longer whenever the deadline passed while the handshake still ran (a loaded machine
// starts Node slowly). handshaken says, from the read's result, whether the handshake had ended.
template <class Read, class Handshaken>
auto WithDeadlineAfterHandshake(std::chrono::milliseconds timeout, Read read,
                                Handshaken handshaken) {
  for (int round = 0;; ++round, timeout *= 4) {
    auto got = read(timeout);
    if (handshaken(got) || round == 4) return got;
  }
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
    const auto list = [&](std::chrono::milliseconds timeout) {
      Answers(c.answers, c.extra);
      return Client(timeout)->ListThreadsContext(sync::Background(), 10, "");
    };
    auto page =
        c.code == "native_catalog_rpc_deadline"
            ? WithDeadlineAfterHandshake(c.timeout, list,
                                         [](const errors::Result<CodexThreadPage>& got) {
                                           return got || NativeCatalogFailureCode(got.error()) !=
                                                             "native_catalog_initialize";
                                         })
            : list(c.timeout);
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

// No process outlives its read: the server and a grandchild it left in its group are gone
// (kill -0 finds neither, nor the group) after a success, a failure, the deadline and a
// cancellation.
TEST_F(CodexClientTest, NothingOutlivesARead) {
  BecomeSubreaper();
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
    struct Outcome {
      errors::Status status;
      int server_pid = 0;  // 0: the operation never ran (the deadline passed in the handshake)
    };
    const auto read = [&](std::chrono::milliseconds timeout) {
      Answers(c.answers, R"("grandchild":")" + pidfile + R"(",)");
      Outcome out;
      auto [ctx, cancel] = sync::WithCancel(sync::Background());
      out.status = Client(timeout)->With(
          ctx, [&](CodexAppServer& s, const sync::Context& op) -> errors::Status {
            out.server_pid = s.PID();
            if (c.cancel) cancel();
            DZ_TRY(s.Request(op, "thread/list", canonical::Object{}));
            return {};
          });
      cancel();
      return out;
    };
    const Outcome got = WithDeadlineAfterHandshake(
        c.timeout, read, [](const Outcome& o) { return o.server_pid != 0; });
    ASSERT_GT(got.server_pid, 0);
    EXPECT_EQ(static_cast<bool>(got.status), c.ok);
    if (c.cancel) {
      EXPECT_TRUE(errors::Is(got.status.error(), sync::kErrCanceled));
    }
    if (c.timeout.count() < 30000) {
      EXPECT_TRUE(errors::Is(got.status.error(), sync::kErrDeadlineExceeded));
    }
    const int grandchild = std::stoi(testing::ReadText(pidfile));
    EXPECT_TRUE(Gone(got.server_pid)) << got.server_pid;
    EXPECT_TRUE(Gone(grandchild)) << grandchild;
    EXPECT_NE(::kill(-got.server_pid, 0), 0) << "the group of " << got.server_pid;
  }
}

// A server that stops reading its input: the deadline releases the write it blocks, and the
// process is gone with it.
TEST_F(CodexClientTest, TheDeadlineReleasesABlockedWrite) {
  BecomeSubreaper();
  int server_pid = 0;
  int writes = 0;
  const auto read = [&](std::chrono::milliseconds timeout) {
    Answers(R"({})", R"("deaf_after":"initialize",)");
    server_pid = 0;
    writes = 0;
    return Client(timeout)->With(sync::Background(),
                                 [&](CodexAppServer& s, const sync::Context&) -> errors::Status {
                                   server_pid = s.PID();
                                   // Far more than the pipe and the server's buffer hold.
                                   for (; writes < 64; ++writes) DZ_TRY(s.Write(Params(100000)));
                                   return {};
                                 });
  };
  errors::Status st = WithDeadlineAfterHandshake(
      std::chrono::milliseconds(500), read, [&](const errors::Status&) { return server_pid != 0; });
  ASSERT_GT(server_pid, 0);
  ASSERT_FALSE(st);
  EXPECT_LT(writes, 64);
  EXPECT_TRUE(Gone(server_pid));
}

// The child gets exactly the launch's environment: an empty list gives none at all (the shell
// wrapper adds its PWD), and nothing of the daemon's own reaches it.
TEST_F(CodexClientTest, TheEnvironmentIsTheLaunchsOnly) {
  ASSERT_EQ(::setenv("DAROVIDIZ_LEAK_PROBE", "secret", 1), 0);
  const std::string names = b.Join("env.json");
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, R"(["PWD"])"},
      {{"PATH=/usr/bin:/bin", "HOME=/h", "CODEX_HOME=/h/.codex"},
       R"(["CODEX_HOME","HOME","PATH","PWD"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    b.launch.env = c.env;
    b.SetLaunch();
    Answers(R"({"thread/list":[{"result":{"data":[]}}]})", R"("env_to":")" + names + R"(",)");
    auto page = Client()->ListThreadsContext(sync::Background(), 1, "");
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(testing::ReadText(names), c.want);
  }
  ::unsetenv("DAROVIDIZ_LEAK_PROBE");
}

// A server request is answered with -32601 before the read fails: the server receives the
// answer ahead of the next line written to it.
// The lines written are compact with sorted keys and <, >, & and the line separators escaped.
TEST_F(CodexClientTest, RequestLinesAreEscaped) {
  Answers(R"({"esc":[{"result":{}}]})");
  auto st = Client()->With(
      sync::Background(), [&](CodexAppServer& s, const sync::Context& op) -> errors::Status {
        DZ_TRY(s.Request(op, "esc",
                         canonical::Object{{"z", canonical::Value(1)},
                                           {"a", canonical::Value("<b&c>\u2028\u2029")}}));
        return {};
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(
      Record().find(
          R"({"id":2,"jsonrpc":"2.0","method":"esc","params":{"a":"\u003cb\u0026c\u003e\u2028\u2029","z":1}})"),
      std::string::npos)
      << Record();
}

TEST_F(CodexClientTest, AServerRequestIsAnsweredAndFailsTheRequest) {
  Answers(
      R"({"ask":[{"before":[{"jsonrpc":"2.0","id":"s-1","method":"item/tool/requestUserInput","params":{}}],"stall":true}],"probe":[{"result":{}}]})");
  std::string refused;
  auto st = Client()->With(sync::Background(),
                           [&](CodexAppServer& s, const sync::Context& op) -> errors::Status {
                             auto asked = s.Request(op, "ask", canonical::Object{});
                             if (asked) return errors::Fail("the server request passed");
                             refused = asked.error().Message();
                             DZ_TRY(s.Request(op, "probe", canonical::Object{}));
                             return {};
                           });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(refused, "acp: interactive request item/tool/requestUserInput");
  const std::string record = Record();
  const size_t answer = record.find(
      R"({"error":{"code":-32601,"message":"interactive requests are unsupported"},"id":"s-1","jsonrpc":"2.0"})");
  ASSERT_NE(answer, std::string::npos) << record;
  EXPECT_LT(answer, record.find(R"("method":"probe")"));
}

// What the reader makes of the lines it accepts: the last of two members of one name wins, a
// last line without its line feed is dropped (the output then ends: "transport").
TEST_F(CodexClientTest, LinesAsDecoded) {
  Answers(
      R"({"thread/list":[{"raw":["{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"data\":[1,2,3]},\"result\":{\"data\":[]}}"]}]})");
  auto page = Client()->ListThreadsContext(sync::Background(), 1, "");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->threads.empty());
  Answers(
      R"({"thread/list":[{"partial":"{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"data\":[]}}"}]})");
  auto cut = Client()->ListThreadsContext(sync::Background(), 1, "");
  ASSERT_FALSE(cut);
  ASSERT_NE(cut.error().Cause(), nullptr);
  EXPECT_EQ(cut.error().Cause()->Message(), "acp: app-server closed");
  EXPECT_EQ(NativeCatalogFailureCode(cut.error()), "native_catalog_transport");
}

}  // namespace
}  // namespace darovidiz::acp
