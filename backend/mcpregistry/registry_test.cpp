#include "mcpregistry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::mcpregistry {
namespace {

using testutil::TempDir;

Server Valid(std::string id = "srv") {
  Server s;
  s.id = id;
  s.name = "Server";
  s.command = "/usr/bin/env";
  s.enabled = true;
  s.harness = "codex";
  s.scope = "session";
  s.scope_id = "session-1";
  return s;
}

std::string Message(const Status& s) { return s ? "" : s.error().Message(); }
template <class T>
std::string Message(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

void WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(Validate, RefusesEachRuleWithItsMessage) {
  struct Case {
    std::string what;
    std::function<void(std::vector<Server>&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, ""},
      {"24 servers",
       [](auto& l) {
         for (int i = 1; i < 24; ++i) l.push_back(Valid("s" + std::to_string(i)));
       },
       ""},
      {"25 servers",
       [](auto& l) {
         for (int i = 1; i < 25; ++i) l.push_back(Valid("s" + std::to_string(i)));
       },
       "at most 24 servers supported"},
      {"ids differing in case", [](auto& l) { l.push_back(Valid("SRV")); },
       "invalid or reserved name"},
      {"same id", [](auto& l) { l.push_back(Valid("srv")); }, "invalid or reserved name"},
      {"bad id", [](auto& l) { l[0].id = "-x"; }, "invalid or reserved name"},
      {"49-byte id", [](auto& l) { l[0].id = std::string(49, 'a'); }, "invalid or reserved name"},
      {"reserved name", [](auto& l) { l[0].name = "VanToRel-tools"; }, "invalid or reserved name"},
      {"reserved word as id", [](auto& l) { l[0].id = "vantorel"; }, ""},
      {"harness", [](auto& l) { l[0].harness = "opencode"; },
       "unsupported harness; configure manually in native harness"},
      {"scope", [](auto& l) { l[0].scope = "global"; }, "select an exact session or project"},
      {"scopeId 512", [](auto& l) { l[0].scope_id = std::string(512, 'x'); }, ""},
      {"scopeId 513", [](auto& l) { l[0].scope_id = std::string(513, 'x'); },
       "select an exact session or project"},
      {"empty scopeId", [](auto& l) { l[0].scope_id = ""; }, "select an exact session or project"},
      {"relative command", [](auto& l) { l[0].command = "bin/x"; }, "invalid stdio command"},
      {"64 arguments", [](auto& l) { l[0].args = std::vector<std::string>(64, "a"); }, ""},
      {"65 arguments", [](auto& l) { l[0].args = std::vector<std::string>(65, "a"); },
       "invalid stdio command"},
      {"33 references",
       [](auto& l) {
         l[0].env_refs.emplace();
         for (int i = 0; i < 33; ++i) (*l[0].env_refs)["V" + std::to_string(i)] = "HOME";
       },
       "invalid stdio command"},
      {"empty argument", [](auto& l) { l[0].args = std::vector<std::string>{""}; },
       "invalid argument"},
      {"4097-byte argument",
       [](auto& l) { l[0].args = std::vector<std::string>{std::string(4097, 'a')}; },
       "invalid argument"},
      {"NUL argument",
       [](auto& l) { l[0].args = std::vector<std::string>{std::string("a\0b", 3)}; },
       "invalid argument"},
      {"reserved variable in lower case",
       [](auto& l) {
         l[0].env_refs = std::map<std::string, std::string>{{"vantorel_x", "HOME"}};
       },
       "invalid or reserved environment reference"},
      {"reference to the daemon's own variable",
       [](auto& l) {
         l[0].env_refs = std::map<std::string, std::string>{{"X", "VANTOREL_HOME"}};
       },
       "invalid or reserved environment reference"},
      {"names differing in case",
       [](auto& l) {
         l[0].env_refs = std::map<std::string, std::string>{{"Token", "HOME"}, {"TOKEN", "HOME"}};
       },
       "invalid or reserved environment reference"},
      {"secret prefix alone",
       [](auto& l) {
         l[0].env_refs = std::map<std::string, std::string>{{"X", "secret:"}};
       },
       "invalid or reserved environment reference"},
      {"secret prefix in another case",
       [](auto& l) {
         l[0].env_refs = std::map<std::string, std::string>{{"X", "Secret:a"}};
       },
       "invalid or reserved environment reference"},
      {"secret reference",
       [](auto& l) {
         l[0].env_refs = std::map<std::string, std::string>{{"X", "secret:gh"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    std::vector<Server> list{Valid()};
    c.change(list);
    EXPECT_EQ(Message(Validate(list)), c.message) << c.what;
  }
}

TEST(Registry, FileFormIsIndentedWithNullForAbsentListsAndEscapes) {
  Snapshot s;
  s.revision = 3;
  Server a = Valid("a");
  a.name = "A";
  a.args = std::vector<std::string>{"<&>"};
  a.env_refs = std::map<std::string, std::string>{};
  Server b = Valid("b");
  b.name = "B";
  s.servers = std::vector<Server>{a, b};
  EXPECT_EQ(
      *EncodeFile(s),
      "{\n  \"revision\": 3,\n  \"servers\": [\n    {\n      \"id\": \"a\",\n"
      "      \"name\": \"A\",\n      \"command\": \"/usr/bin/env\",\n      \"args\": [\n"
      "        \"\\u003c\\u0026\\u003e\"\n      ],\n      \"envRefs\": {},\n"
      "      \"enabled\": true,\n      \"harness\": \"codex\",\n      \"scope\": \"session\",\n"
      "      \"scopeId\": \"session-1\"\n    },\n    {\n      \"id\": \"b\",\n"
      "      \"name\": \"B\",\n      \"command\": \"/usr/bin/env\",\n      \"args\": null,\n"
      "      \"envRefs\": null,\n      \"enabled\": true,\n      \"harness\": \"codex\",\n"
      "      \"scope\": \"session\",\n      \"scopeId\": \"session-1\"\n    }\n  ]\n}");
  // Python reads the same document back.
  TempDir dir;
  WriteBytes(dir.Join("f.json"), *EncodeFile(s));
  const auto py = platform::oracle::RunPython(
      "import json,sys; d=json.load(open(sys.argv[1])); print(d['servers'][0]['args'][0], "
      "d['revision'])",
      {dir.Join("f.json")});
  ASSERT_TRUE(py);
  EXPECT_EQ(*py, "<&> 3\n");
}

TEST(Registry, ReplaceWritesUnderTheRevisionAndARestartReadsIt) {
  TempDir dir;
  const std::string path = dir.Join("ws/mcp-servers.json");
  auto r = *Registry::Open(path);
  EXPECT_EQ(r->Snapshot().revision, 0u);
  Snapshot next{0, std::vector<Server>{Valid()}};
  auto written = r->Replace(next);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->revision, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("ws").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same write again is a conflict, recognised by identity; nothing changes.
  auto again = r->Replace(next);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), kErrConflict));
  EXPECT_EQ(r->Snapshot().revision, 1u);
  // An invalid list changes nothing.
  Server bad = Valid();
  bad.scope = "";
  EXPECT_EQ(Message(r->Replace({1, std::vector<Server>{bad}})),
            "select an exact session or project");
  auto reopened = Registry::Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Snapshot(), *written);
  // Members are read without regard to case, undeclared ones ignored, the last repeat kept.
  WriteBytes(path, R"({"REVISION":4,"extra":1,"servers":[{"ID":"x","id":"y","name":"n",)"
                   R"("command":"/bin/sh","harness":"codex","scope":"project","scopeid":"p"}]})");
  auto lenient = Registry::Open(path);
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ((*lenient)->Snapshot().revision, 4u);
  EXPECT_EQ((*lenient)->Snapshot().servers.at(0).id, "y");
  EXPECT_EQ((*lenient)->Snapshot().servers.at(0).scope_id, "p");
}

TEST(Registry, ASaveNeedsItsListAndAStoredFileWithoutOneOpensEmpty) {
  struct Case {
    std::string text;
    bool strict_ok;  // a save's body
    size_t servers;  // what either read holds when it succeeds
  };
  const std::string one = R"({"id":"a","name":"n","command":"/bin/sh","harness":"codex",)"
                          R"("scope":"session","scopeId":"s"})";
  const Case cases[] = {
      {R"({"revision":0})", false, 0},
      {R"({"revision":0,"servers":null})", false, 0},
      {R"({"revision":0,"SERVERS":null})", false, 0},
      {R"({"revision":0,"servers":[]})", true, 0},
      {R"({"revision":0,"servers":[)" + one + "]}", true, 1},
      // Without its revision a save would pass for one read at revision 0.
      {R"({"servers":[]})", false, 0},
      {R"({"revision":null,"servers":[]})", false, 0},
      // A save says each member once: a repeated one is refused, never read as its last value.
      {R"({"revision":0,"revision":7,"servers":[]})", false, 0},
      {R"({"revision":0,"servers":[)" + one + R"(],"servers":[]})", false, 0},
  };
  for (const Case& c : cases) {
    Result<Snapshot> strict = DecodeSnapshot(c.text, /*strict=*/true);
    EXPECT_EQ(static_cast<bool>(strict), c.strict_ok) << c.text;
    if (strict) {
      EXPECT_EQ(strict->servers.size(), c.servers) << c.text;
    }
    Result<Snapshot> lenient = DecodeSnapshot(c.text, /*strict=*/false);
    ASSERT_TRUE(lenient) << c.text;
    EXPECT_EQ(lenient->servers.size(), c.servers) << c.text;
  }
  // A file an earlier build wrote with a null list opens as an empty registry that resolves and
  // tests, and its next save writes a list.
  TempDir dir;
  const std::string path = dir.Join("mcp-servers.json");
  WriteBytes(path, R"({"revision":2,"servers":null})");
  auto r = Registry::Open(path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Snapshot().revision, 2u);
  auto resolved = (*r)->Resolve("codex", "s", "p");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_TRUE(resolved->empty());
  EXPECT_EQ((*r)->Test(sync::Background(), "a").status, "failed");
  ASSERT_TRUE((*r)->Replace(Snapshot{2, {}}));
  EXPECT_EQ(testutil::ReadFile(path), "{\n  \"revision\": 3,\n  \"servers\": []\n}");
}

TEST(Registry, OpenBoundsTheFile) {
  TempDir dir;
  const std::string path = dir.Join("mcp-servers.json");
  const std::string head = R"({"revision":1,"servers":[]})";
  WriteBytes(path, head + std::string(kMaxRegistryBytes - head.size(), ' '));
  EXPECT_TRUE(Registry::Open(path));
  WriteBytes(path, head + std::string(kMaxRegistryBytes - head.size() + 1, ' '));
  EXPECT_EQ(Registry::Open(path).error().Message(), "registry too large");
  WriteBytes(path, "");
  EXPECT_EQ(Registry::Open(path).error().Message(), "invalid registry");
  std::string many = R"({"servers":[)";
  for (int i = 0; i < 25; ++i) {
    many +=
        std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) +
        R"(","name":"n","command":"/bin/sh","harness":"codex","scope":"session","scopeId":"x"})";
  }
  WriteBytes(path, many + "]}");
  EXPECT_EQ(Registry::Open(path).error().Message(), "at most 24 servers supported");
}

TEST(Registry, AFailedRenameLeavesFileAndState) {
  TempDir dir;
  const std::string path = dir.Join("mcp-servers.json");
  auto r = *Registry::Open(path);
  ASSERT_TRUE(r->Replace({0, std::vector<Server>{Valid()}}));
  const std::string before = testutil::ReadFile(path);
  // A directory where the file's name is: the rename over it fails.
  auto blocked = *Registry::Open(dir.Join("blocked"));
  ASSERT_EQ(::mkdir(dir.Join("blocked").c_str(), 0700), 0);
  WriteBytes(dir.Join("blocked/keep"), "x");
  EXPECT_FALSE(blocked->Replace({0, std::vector<Server>{Valid()}}));
  EXPECT_EQ(blocked->Snapshot().revision, 0u);
  EXPECT_EQ(testutil::ReadFile(path), before);
  // No temporary file is left behind.
  const auto listing = platform::oracle::RunCommand({"ls", "-A", dir.path()});
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, "blocked\nmcp-servers.json\n");
}

TEST(Registry, EncodedSnapshotOverTheBoundIsRefused) {
  TempDir dir;
  auto r = *Registry::Open(dir.Join("mcp-servers.json"));
  std::vector<Server> list;
  for (int i = 0; i < 24; ++i) {
    Server s = Valid("s" + std::to_string(i));
    s.args = std::vector<std::string>(64, std::string(200, 'a'));
    list.push_back(s);
  }
  EXPECT_EQ(Message(r->Replace({0, list})), "registry too large");
  EXPECT_EQ(r->Snapshot().revision, 0u);
}

Options PassThrough(std::map<std::string, std::optional<std::string>> env,
                    std::set<std::string> allowed) {
  Options o;
  o.lookup_env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : it->second;
  };
  o.env_passthrough = std::move(allowed);
  return o;
}

TEST(Registry, EnvironmentReferencesResolveOnlyForPassedThroughNames) {
  auto r = Registry::Empty(PassThrough({{"GITHUB_TOKEN", "ghp"}, {"EMPTY", ""}, {"OTHER", "x"}},
                                       {"GITHUB_TOKEN", "EMPTY", "UNSET"}));
  EXPECT_EQ(r->LookupReference("GITHUB_TOKEN"), "ghp");
  EXPECT_EQ(r->LookupReference("EMPTY"), "");
  EXPECT_EQ(r->LookupReference("UNSET"), std::nullopt);
  // Set in the daemon but not passed through: not found.
  EXPECT_EQ(r->LookupReference("OTHER"), std::nullopt);
  Server s = Valid();
  s.env_refs = std::map<std::string, std::string>{{"T", "OTHER"}};
  EXPECT_EQ(r->Descriptor(s).error().Message(), "needs_authentication");
}

TEST(Registry, DescriptorDigestsItsResolvedForm) {
  auto r = Registry::Empty(PassThrough({{"B", "2"}, {"A", "1"}}, {"A", "B"}));
  Server s = Valid("x");
  auto plain = r->Descriptor(s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(DescriptorDigestText(*plain),
            R"({"name":"user-x","command":"/usr/bin/env","args":[],"env":[]})");
  s.env_refs = std::map<std::string, std::string>{{"ZED", "B"}, {"ALPHA", "A"}};
  s.args = std::vector<std::string>{"-i"};
  auto d = r->Descriptor(s);
  ASSERT_TRUE(d);
  const std::string text =
      R"({"name":"user-x","command":"/usr/bin/env","args":["-i"],"env":[{"name":"ALPHA","value":"1"},{"name":"ZED","value":"2"}]})";
  EXPECT_EQ(DescriptorDigestText(*d), text);
  const auto sum =
      platform::oracle::RunCommand({"sh", "-c", "printf %s '" + text + "' | sha256sum"});
  ASSERT_TRUE(sum);
  EXPECT_EQ(d->authority_digest, sum->substr(0, 64));
  s.command = "/nonexistent/tool";
  EXPECT_EQ(r->Descriptor(s).error().Message(), "stdio executable unavailable or unsupported");
}

TEST(Registry, ResolveKeepsTheApplyingRecordsInOrder) {
  TempDir dir;
  auto r = *Registry::Open(dir.Join("mcp-servers.json"));
  std::vector<Server> list;
  Server session = Valid("session");
  Server project = Valid("project");
  project.scope = "project";
  project.scope_id = "proj";
  Server disabled = Valid("disabled");
  disabled.enabled = false;
  Server other = Valid("other");
  other.harness = "claude_code";
  Server computer = Valid("relay");
  computer.args = std::vector<std::string>{"'C:\\tools\\Open-Computer-Use'"};
  Server managed = Valid("Computer-Playwright");
  ASSERT_TRUE(
      r->Replace({0, std::vector<Server>{project, disabled, session, other, computer, managed}}));
  auto names = [](const std::vector<acp::MCPServerStdio>& l) {
    std::vector<std::string> out;
    for (const auto& d : l) out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names(*r->Resolve("codex", "session-1", "proj")),
            (std::vector<std::string>{"user-project", "user-session"}));
  // An empty project id never matches a project record.
  project.scope_id = "";
  EXPECT_EQ(names(*r->Resolve("codex", "session-1", "")),
            (std::vector<std::string>{"user-session"}));
  EXPECT_EQ(r->Resolve("codex", "", "proj").error().Message(), "canonical session required");
  EXPECT_TRUE(ManagedComputerDescriptor("x", "/opt/Open-Computer-Use-1.0.0-linux/bin/run", {}));
  EXPECT_TRUE(ManagedComputerDescriptor("x", "/usr/bin/node", {"\"/a/computer-mcp-relay.cjs\""}));
  EXPECT_FALSE(ManagedComputerDescriptor("computer-x", "/usr/bin/node", {"/a/relay.cjs"}));
}

std::string Key(char fill) { return std::string(32, fill); }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(Secrets, SealedFileSurvivesARestartWithFreshNonces) {
  TempDir dir;
  const std::string path = dir.Join("mcp-servers.json");
  auto r = *Registry::Open(path);
  EXPECT_EQ(Message(r->PutSecret("gh", "v")), "local secret storage unavailable");  // no key
  ASSERT_TRUE(r->ConfigureSecretKey(Key('k')));
  EXPECT_FALSE(Exists(r->SecretsPath()));
  const std::string planted = "planted-secret-4f1c";
  ASSERT_TRUE(r->PutSecret("gh", planted));
  const std::string first = testutil::ReadFile(r->SecretsPath());
  ASSERT_TRUE(r->PutSecret("gh", planted));
  const std::string second = testutil::ReadFile(r->SecretsPath());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(first.find(planted), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(r->SecretsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is AES-256-GCM: Python's cryptography is not at hand, so check the layout and that
  // a flipped byte no longer opens.
  auto again = *Registry::Open(path);
  ASSERT_TRUE(again->ConfigureSecretKey(Key('k')));
  EXPECT_EQ(again->LookupReference("secret:gh"), planted);
  EXPECT_EQ(again->LookupReference("secret:other"), std::nullopt);
  // Deleting a name that is not there succeeds and rewrites the file.
  ASSERT_TRUE(again->DeleteSecret("never"));
  EXPECT_NE(testutil::ReadFile(again->SecretsPath()), second);
  ASSERT_TRUE(again->DeleteSecret("gh"));
  EXPECT_EQ(again->LookupReference("secret:gh"), std::nullopt);
  EXPECT_TRUE(Exists(again->SecretsPath()));
}

TEST(Secrets, AFileSealedUnderAnotherKeyLeavesTheStoreKeyedAndEmpty) {
  TempDir dir;
  const std::string path = dir.Join("mcp-servers.json");
  auto r = *Registry::Open(path);
  ASSERT_TRUE(r->ConfigureSecretKey(Key('a')));
  ASSERT_TRUE(r->PutSecret("gh", "value"));
  auto other = *Registry::Open(path);
  const Status configured = other->ConfigureSecretKey(Key('b'));
  ASSERT_FALSE(configured);
  EXPECT_TRUE(errors::Is(configured.error(), kErrSecretsSealedElsewhere));
  EXPECT_TRUE(errors::Is(configured.error(), kErrSecretStorage));
  EXPECT_EQ(other->LookupReference("secret:gh"), std::nullopt);
  // A new save replaces the file under the new key.
  ASSERT_TRUE(other->PutSecret("gh", "fresh"));
  auto third = *Registry::Open(path);
  ASSERT_TRUE(third->ConfigureSecretKey(Key('b')));
  EXPECT_EQ(third->LookupReference("secret:gh"), "fresh");
  // A tampered file does not open either.
  std::string sealed = testutil::ReadFile(r->SecretsPath());
  sealed[sealed.size() - 1] ^= 1;
  WriteBytes(r->SecretsPath(), sealed);
  EXPECT_TRUE(errors::Is(third->ConfigureSecretKey(Key('b')).error(), kErrSecretsSealedElsewhere));
}

TEST(Secrets, RefusesBadKeysLinksAndBounds) {
  TempDir dir;
  const std::string path = dir.Join("mcp-servers.json");
  auto r = *Registry::Open(path);
  for (size_t n : {31u, 33u, 0u}) {
    EXPECT_EQ(Message(r->ConfigureSecretKey(std::string(n, 'k'))),
              "local secret storage unavailable");
    EXPECT_FALSE(r->PutSecret("gh", "v")) << n;
  }
  ASSERT_TRUE(r->ConfigureSecretKey(Key('k')));
  EXPECT_TRUE(r->PutSecret("big", std::string(8192, 'v')));
  EXPECT_FALSE(r->PutSecret("big", std::string(8193, 'v')));
  EXPECT_FALSE(r->PutSecret("big", ""));
  EXPECT_FALSE(r->PutSecret("big", std::string("a\0b", 3)));
  EXPECT_FALSE(r->PutSecret("-bad", "v"));
  EXPECT_FALSE(r->DeleteSecret("bad name"));
  EXPECT_EQ(r->LookupReference("secret:big"), std::string(8192, 'v'));
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(r->PutSecret("s" + std::to_string(i), "v")) << i;
  EXPECT_FALSE(r->PutSecret("s64", "v"));       // the 65th
  EXPECT_TRUE(r->PutSecret("s1", "replaced"));  // replacing one of 64
  EXPECT_EQ(r->LookupReference("secret:s64"), std::nullopt);
  // Through a link the file is refused, and the store is unavailable.
  ASSERT_EQ(::rename(r->SecretsPath().c_str(), dir.Join("real").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), r->SecretsPath().c_str()), 0);
  auto linked = *Registry::Open(path);
  const Status s = linked->ConfigureSecretKey(Key('k'));
  ASSERT_FALSE(s);
  EXPECT_FALSE(errors::Is(s.error(), kErrSecretsSealedElsewhere));
  EXPECT_FALSE(linked->PutSecret("gh", "v"));
}

// A stored file is checked as it is read: a file too short for its nonce, or one sealed under
// the daemon's own key whose names, values or count break the rules a save keeps, leaves the
// store unavailable (not keyed afresh as a file of another key does), and no value is served.
TEST(Secrets, AStoredFileBreakingTheRulesOfASaveIsRefused) {
  const std::string key = Key('k');
  auto sealed = [&](const std::string& plain) {
    const std::string nonce(12, 'n');
    auto box = platform::crypto::AESGCMSeal(key, nonce, plain, "vantorel-mcp-secrets-v1");
    EXPECT_TRUE(box);
    return nonce + (box ? *box : "");
  };
  std::string many = "{";
  for (int i = 0; i <= 64; ++i) many += (i ? ",\"s" : "\"s") + std::to_string(i) + "\":\"v\"";
  many += "}";
  struct Case {
    std::string name, bytes;
  };
  const std::vector<Case> cases = {
      {"shorter than a nonce", "12345"},
      {"over 1 MiB", std::string(kMaxSecretsFileBytes + 1, 'x')},
      {"65 names", sealed(many)},
      {"an invalid name", sealed(R"({"-bad":"v","ok":"v"})")},
      {"an empty value", sealed(R"({"ok":""})")},
      {"a value over 8 KiB", sealed(R"({"ok":")" + std::string(8193, 'v') + R"("})")},
      {"a value holding a NUL", sealed(R"({"ok":"a\u0000b"})")},
      {"a value that is not a string", sealed(R"({"ok":1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("mcp-servers.json");
    auto r = *Registry::Open(path);
    WriteBytes(r->SecretsPath(), c.bytes);
    const Status s = r->ConfigureSecretKey(key);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), kErrSecretStorage));
    EXPECT_FALSE(errors::Is(s.error(), kErrSecretsSealedElsewhere));
    EXPECT_EQ(r->LookupReference("secret:ok"), std::nullopt);
    EXPECT_FALSE(r->PutSecret("gh", "v")) << "the store stays unkeyed";
  }
  // The same shape within the rules opens.
  TempDir dir;
  auto r = *Registry::Open(dir.Join("mcp-servers.json"));
  WriteBytes(r->SecretsPath(), sealed(R"({"ok":"v"})"));
  ASSERT_TRUE(r->ConfigureSecretKey(key));
  EXPECT_EQ(r->LookupReference("secret:ok"), "v");
}

// A FIFO or a folder at the secrets file's path is not read (and a FIFO never blocks the read).
TEST(Secrets, ANonRegularFileIsRefused) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    TempDir dir;
    auto r = *Registry::Open(dir.Join("mcp-servers.json"));
    ASSERT_EQ(
        fifo ? ::mkfifo(r->SecretsPath().c_str(), 0600) : ::mkdir(r->SecretsPath().c_str(), 0700),
        0);
    const Status s = r->ConfigureSecretKey(Key('k'));
    ASSERT_FALSE(s);
    EXPECT_FALSE(errors::Is(s.error(), kErrSecretsSealedElsewhere));
    EXPECT_FALSE(r->PutSecret("gh", "v"));
  }
}

// A FIFO at the secrets file's path that another program feeds is never read from: what the
// writer put in it is still there after the key is configured.
TEST(Secrets, AFedFIFOIsNotReadFrom) {
  TempDir dir;
  auto r = *Registry::Open(dir.Join("mcp-servers.json"));
  ASSERT_EQ(::mkfifo(r->SecretsPath().c_str(), 0600), 0);
  // Held open for reading and writing, so the data stays in the pipe and nothing blocks.
  const int fd = ::open(r->SecretsPath().c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string fed(100, 'x');
  ASSERT_EQ(::write(fd, fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));
  const Status s = r->ConfigureSecretKey(Key('k'));
  EXPECT_FALSE(s);
  char back[200];
  EXPECT_EQ(::read(fd, back, sizeof back), static_cast<ssize_t>(fed.size()));
  ::close(fd);
}

// The first save makes the secrets file's folder for the owner alone, and the file too.
TEST(Secrets, TheFirstSaveMakesAPrivateFolder) {
  TempDir dir;
  auto r = *Registry::Open(dir.Join("state/mcp/mcp-servers.json"));
  ASSERT_TRUE(r->ConfigureSecretKey(Key('k')));
  ASSERT_TRUE(r->PutSecret("gh", "v"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("state/mcp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(r->SecretsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace darovidiz::mcpregistry
