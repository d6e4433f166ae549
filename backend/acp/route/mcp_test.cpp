/*
 * Exercises the descriptor rules, the payload digest, the 33rd server slot of the Codex
 * direct-binding route, the binding alias and the link-mode check. Most tests are tables that
 * start from an accepted descriptor, list or route, apply one row's change and compare the error
 * message, an empty one meaning success. SlotList derives its alias with the real
 * ComputerBindingAliasDescriptor, so a change to the alias rules also affects the slot and
 * metadata tests. Commands are proved on the file system, so the tests need the real executables
 * they name, and the link rows build their own directory tree. The tool-proxy rows set a
 * process-wide path that has to be cleared again afterwards.
 */
#include "acp/route/mcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "acp/route/codex_direct_binding.h"
#include "acp/route/computer_binding_alias.h"

namespace darovidiz::acp {
namespace {

namespace fs = std::filesystem;

// Has to exist as a regular file reached without links, because the payload builder proves each
// command on disk. On a system where it is a link, the rows that expect success would fail.
const std::string kCmd = "/usr/bin/true";

// The smallest descriptor that passes. Without a digest it is an unowned server, whose command,
// arguments and variables all enter the payload digest.
MCPServerStdio Server(std::string name, std::string digest = "") {
  return MCPServerStdio{std::move(name), kCmd, {}, {}, std::move(digest)};
}

std::string Err(const errors::Result<MCPPayload>& r) { return r ? "" : r.error().Message(); }

// A route that is granted the direct-binding slot. The tables below show that the launch policy
// revision, the adapter version, the prompt transport and the equality of the two artifact digests
// all matter, so a change here can break rows that seem unrelated.
Route DirectBindingRoute() {
  Route r;
  r.provider = "codex";
  r.launch.argv = {"/opt/codex"};
  r.launch.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
  DurableRouteIdentity id;
  id.host = "codex";
  id.adapter_family = "codex-acp";
  id.adapter_version = "1.13.1";
  id.adapter_artifact_digest = std::string(64, 'c');
  id.provider_runtime_family = "codex-app-server";
  id.provider_runtime_version = "app-server-v1";
  // Must equal adapter_artifact_digest: the row that sets this one to 'd' loses the slot.
  id.provider_runtime_artifact_digest = std::string(64, 'c');
  id.workspace_authority_digest = id.os_principal_authority_digest =
      id.provider_home_authority_digest = id.mcp_authority_digest = std::string(64, '2');
  id.launch_policy_revision = "codex-acp-launch-v4-direct-session-binding";
  id.auth_policy_revision = "codex-agent-auth-v1";
  r.identity = id;
  return r;
}

MCPServerStdio SessionServer() {
  // The name "vantorel" and a non-empty authority digest are both needed, or
  // ComputerBindingAliasDescriptor refuses to derive the alias.
  return MCPServerStdio{"vantorel", kCmd, {"mcp", "--workspace", "/w"}, {}, std::string(64, 'a')};
}

// The session server, its alias and n user servers.
std::vector<MCPServerStdio> SlotList(size_t users) {
  // The list holds users + 2 servers, so 30, 31 and 32 users give 32, 33 and 34 servers.
  std::vector<MCPServerStdio> list{SessionServer(),
                                   ComputerBindingAliasDescriptor(SessionServer()).value()};
  for (size_t n = 0; n < users; ++n) {
    // The slot requires both the "user-" prefix and an authority digest on these servers; rows
    // below remove one or the other and expect a refusal.
    list.push_back(Server("user-" + std::to_string(n), std::string(64, 'b')));
  }
  return list;
}

TEST(MCPPayload, ServerCountsAndTheDirectBindingSlot) {
  using Change = std::function<void(std::vector<MCPServerStdio>&, Route&)>;
  struct Case {
    const char* name;
    // User servers only; the session server and its alias come on top.
    size_t users;
    // May be null for a row that uses the list and the route as built. It runs last and may alter
    // either.
    Change change;
    std::string error;
  } cases[] = {
      {"32 servers on the direct-binding route", 30, nullptr, ""},
      {"33 servers in the slot", 31, nullptr, ""},
      {"34 servers", 32, nullptr, "acp: too many MCP servers"},
      {"33 on a plain Codex route", 31,
       [](auto&, Route& r) { r.identity->launch_policy_revision = "codex-acp-launch-v3"; },
       "acp: too many MCP servers"},
      {"33 when the adapter and runtime artifacts differ", 31,
       [](auto&, Route& r) { r.identity->provider_runtime_artifact_digest = std::string(64, 'd'); },
       "acp: too many MCP servers"},
      {"33 on another prompt transport", 31,
       [](auto&, Route& r) { r.launch.framework_prompt_transport = "other"; },
       "acp: too many MCP servers"},
      {"33 with a user server lacking its authority digest", 31,
       [](auto& l, Route&) { l.back().authority_digest.clear(); }, "acp: too many MCP servers"},
      {"33 with names equal but for case", 31, [](auto& l, Route&) { l.back().name = "USER-0"; },
       "acp: too many MCP servers"},
      {"33 with an unreserved name", 31, [](auto& l, Route&) { l.back().name = "docs"; },
       "acp: too many MCP servers"},
      {"33 with an upper-case user prefix", 31, [](auto& l, Route&) { l.back().name = "USER-x"; },
       ""},
      {"33 whose binding is not the alias", 31,
       [](auto& l, Route&) { l[1].args.front() = "other"; }, "acp: too many MCP servers"},
      {"33 without the binding server", 31,
       [](auto& l, Route&) { l[1] = Server("user-extra", std::string(64, 'b')); },
       "acp: too many MCP servers"},
  };
  // With 31 users the last server is "user-30". Renaming it "USER-0" collides with "user-0" once
  // case is ignored, while "USER-x" is accepted, so the prefix is matched without case too. A list
  // that does not earn the slot gets the plain count error, whatever the reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MCPServerStdio> list = SlotList(c.users);
    Route route = DirectBindingRoute();
    if (c.change) c.change(list, route);
    errors::Result<MCPPayload> p = MCPServerPayloadForRoute(list, route);
    EXPECT_EQ(Err(p), c.error);
    // The payload keeps as many servers as it was given: nothing is merged or dropped.
    if (p) {
      EXPECT_EQ(p->servers.size(), list.size());
    }
  }
  // 32 servers pass on any route, without identity too.
  Route plain;
  // This route has no identity, and at 32 servers the slot conditions are not consulted, so these
  // servers need neither the "user-" prefix nor an authority digest.
  plain.provider = "opencode";
  std::vector<MCPServerStdio> many;
  for (int n = 0; n < 32; ++n) many.push_back(Server("s" + std::to_string(n)));
  EXPECT_EQ(Err(MCPServerPayloadForRoute(many, plain)), "");
  // The 33rd server brings the slot conditions into play, and this route does not meet them.
  many.push_back(Server("s32"));
  EXPECT_EQ(Err(MCPServerPayloadForRoute(many, plain)), "acp: too many MCP servers");
}

// Builds a small tree with one regular file, a link to that file and a link to its directory, so
// both ways of reaching a command through a link can be tried.
class MCPDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    dir_ = fs::temp_directory_path() / ("mcp-test-" + std::to_string(getpid()));
    // Clears what an interrupted run with the same process id may have left; creating a link over
    // an existing one would throw.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "real");
    // The temporary stream closes at the end of the statement, so the content is on file before
    // use. The file gets no execute permission, yet rows that run it are expected to pass, so the
    // command check does not ask for that permission.
    std::ofstream(dir_ / "real/server") << "#!/bin/sh\n";
    fs::create_symlink(dir_ / "real/server", dir_ / "link-server");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked-dir");
  }
  // remove_all deletes links themselves and does not follow them, and TearDown runs even when an
  // assertion in the test has failed.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MCPDescriptorTest, DescriptorRules) {
  // The path must contain no link above the file either, or the tool-proxy row expected to pass
  // would fail at the file check. That includes the system's temporary directory.
  const std::string self = (dir_ / "real/server").string();
  // Process-wide state, needed by the tool-proxy rows: with an empty path no descriptor is
  // recognised as the proxy.
  SetSelfExecutablePath(self);
  // Eight leading proxy arguments plus the wrapped ones, so 64 gives the allowed maximum of 72 and
  // 65 gives 73.
  auto proxy_args = [](size_t wrapped) {
    std::vector<std::string> a{
        "mcp-tool-proxy",     "--config-file", "/c.json",       "--config-digest",
        std::string(64, 'e'), "--command",     "/usr/bin/true", "--"};
    for (size_t n = 0; n < wrapped; ++n) a.push_back("w" + std::to_string(n));
    return a;
  };
  using Change = std::function<void(MCPServerStdio&)>;
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"plain", [](MCPServerStdio&) {}, ""},
      {"160-character name", [](MCPServerStdio& s) { s.name = std::string(160, 'n'); }, ""},
      {"161-character name", [](MCPServerStdio& s) { s.name = std::string(161, 'n'); },
       "acp: invalid MCP stdio descriptor"},
      {"name beginning with a dot", [](MCPServerStdio& s) { s.name = ".x"; },
       "acp: invalid MCP stdio descriptor"},
      {"name beginning with a dash", [](MCPServerStdio& s) { s.name = "-x"; },
       "acp: invalid MCP stdio descriptor"},
      {"relative command", [](MCPServerStdio& s) { s.command = "usr/bin/true"; },
       "acp: invalid MCP stdio descriptor"},
      {"command with NUL",
       [](MCPServerStdio& s) { s.command = std::string("/usr/bin/true\0", 14); },
       "acp: invalid MCP stdio descriptor"},
      {"missing command", [](MCPServerStdio& s) { s.command = "/nonexistent/server"; },
       "acp: MCP stdio command is unavailable or indirect"},
      {"command that is a link",
       [&](MCPServerStdio& s) { s.command = (dir_ / "link-server").string(); },
       "acp: MCP stdio command is unavailable or indirect"},
      {"command in a linked directory",
       [&](MCPServerStdio& s) { s.command = (dir_ / "linked-dir/server").string(); },
       "acp: MCP stdio command is unavailable or indirect"},
      {"command that is a directory", [&](MCPServerStdio& s) { s.command = dir_.string(); },
       "acp: MCP stdio command is unavailable or indirect"},
      {"64 arguments", [](MCPServerStdio& s) { s.args.assign(64, "a"); }, ""},
      {"65 arguments", [](MCPServerStdio& s) { s.args.assign(65, "a"); },
       "acp: invalid MCP stdio descriptor"},
      {"tool proxy with 72 arguments",
       [&](MCPServerStdio& s) {
         // More than 64 arguments are accepted here only because the command is the daemon's own
         // path and the leading eight have the proxy form.
         s.command = self;
         s.args = proxy_args(64);
       },
       ""},
      {"tool proxy with 73 arguments",
       [&](MCPServerStdio& s) {
         // The form is right, but 73 arguments exceed the proxy limit, so the ordinary limit of 64
         // applies and refuses the descriptor.
         s.command = self;
         s.args = proxy_args(65);
       },
       "acp: invalid MCP stdio descriptor"},
      {"tool proxy form on another executable", [&](MCPServerStdio& s) { s.args = proxy_args(64); },
       "acp: invalid MCP stdio descriptor"},
      {"tool proxy with an upper-case config digest",
       [&](MCPServerStdio& s) {
         s.command = self;
         s.args = proxy_args(64);
         // Index 4 is the value of --config-digest. A wrong form is not reported as such: the
         // descriptor merely loses the higher limit, and its 72 arguments are then too many.
         s.args[4] = std::string(64, 'E');
       },
       "acp: invalid MCP stdio descriptor"},
      {"tool proxy with a relative wrapped command",
       [&](MCPServerStdio& s) {
         s.command = self;
         s.args = proxy_args(64);
         // Index 6 is the wrapped command, which must be absolute for the form to be recognised.
         s.args[6] = "true";
       },
       "acp: invalid MCP stdio descriptor"},
      {"empty argument",
       [](MCPServerStdio& s) {
         s.args = {"a", ""};
       },
       "acp: invalid MCP server argument"},
      {"4096-byte argument", [](MCPServerStdio& s) { s.args = {std::string(4096, 'a')}; }, ""},
      {"4097-byte argument", [](MCPServerStdio& s) { s.args = {std::string(4097, 'a')}; },
       "acp: invalid MCP server argument"},
      {"argument with NUL", [](MCPServerStdio& s) { s.args = {std::string("a\0b", 3)}; },
       "acp: invalid MCP server argument"},
      {"64 variables",
       [](MCPServerStdio& s) {
         // The names V0 to V63 are distinct, so neither the duplicate rule nor the empty values
         // can interfere with the count.
         for (int n = 0; n < 64; ++n) s.env.push_back({"V" + std::to_string(n), ""});
       },
       ""},
      {"65 variables",
       [](MCPServerStdio& s) {
         // One above the limit. The count is checked together with the name and the command, hence
         // the general descriptor message and not the environment one.
         for (int n = 0; n < 65; ++n) s.env.push_back({"V" + std::to_string(n), ""});
       },
       "acp: invalid MCP stdio descriptor"},
      {"empty variable value",
       [](MCPServerStdio& s) {
         s.env = {{"EMPTY", ""}};
       },
       ""},
      {"variable name with a digit first",
       [](MCPServerStdio& s) {
         s.env = {{"1A", "x"}};
       },
       "acp: invalid MCP server environment"},
      {"8193-byte value",
       [](MCPServerStdio& s) {
         // One byte above the limit of 8192 for a value.
         s.env = {{"A", std::string(8193, 'v')}};
       },
       "acp: invalid MCP server environment"},
      {"value with NUL",
       [](MCPServerStdio& s) {
         // The explicit length matters: without it the string would be empty, and an empty value
         // is allowed.
         s.env = {{"A", std::string("\0", 1)}};
       },
       "acp: invalid MCP server environment"},
      {"PATH and path",
       [](MCPServerStdio& s) {
         // Variable names are unique without regard to case, although each is sent in the case
         // given.
         s.env = {{"PATH", "a"}, {"path", "b"}};
       },
       "acp: duplicate MCP environment name"},
      {"upper-case authority digest",
       [](MCPServerStdio& s) { s.authority_digest = std::string(64, 'A'); },
       "acp: invalid MCP authority digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh descriptor per row, so that changes do not pile up.
    MCPServerStdio s = Server("srv");
    c.change(s);
    // Validate runs the same builder as a full payload, so these messages are also the ones a list
    // would report.
    errors::Status v = s.Validate();
    EXPECT_EQ(v ? "" : v.error().Message(), c.error);
  }
  // Without this reset, later tests in the process would run with the path of a file that TearDown
  // has deleted.
  SetSelfExecutablePath("");
}

TEST(MCPPayload, OrderDigestAndDuplicates) {
  // Names sort bytewise; the first bad server in that order is reported.
  MCPServerStdio a = Server("a"), b = Server("b");
  // Deliberately out of order, so the sorting of variables can be seen in the payload.
  b.env = {{"Z", "1"}, {"A", "2"}};
  MCPPayload ab = MCPServerPayloadLimited({b, a}, 32).value();
  ASSERT_EQ(ab.servers.size(), 2u);
  EXPECT_EQ(ab.servers[0].name, "a");
  EXPECT_EQ(ab.servers[1].env.front().name, "A");
  // Same servers in the other order and the same digest: the digest names the content, not the
  // caller's order.
  EXPECT_EQ(MCPServerPayloadLimited({a, b}, 32).value().digest, ab.digest);
  MCPServerStdio b2 = b;
  // Swaps only the variables, to show that their order does not count either.
  std::swap(b2.env[0], b2.env[1]);
  EXPECT_EQ(MCPServerPayloadLimited({a, b2}, 32).value().digest, ab.digest);

  // With an authority digest, command, arguments and variables do not enter the digest.
  MCPServerStdio owned = Server("o", std::string(64, 'a'));
  const std::string owned_digest = MCPServerPayloadLimited({owned}, 32).value().digest;
  MCPServerStdio changed = owned;
  changed.args = {"--x"};
  changed.env = {{"K", "v"}};
  // Although the command is left out of this digest, it is still proved on disk, so it has to be a
  // real file.
  changed.command = "/usr/bin/env";
  EXPECT_EQ(MCPServerPayloadLimited({changed}, 32).value().digest, owned_digest);
  MCPServerStdio bare_changed = a;
  bare_changed.args = {"--x"};
  // The counterpart without an authority digest: here a changed argument does change the payload
  // digest.
  EXPECT_NE(MCPServerPayloadLimited({bare_changed}, 32).value().digest,
            MCPServerPayloadLimited({a}, 32).value().digest);

  EXPECT_EQ(Err(MCPServerPayloadLimited({a, Server("a")}, 32)), "acp: duplicate MCP server name");
  // The same variable name in two servers is fine.
  a.env = b.env;
  // The set of variable names is started anew for each server, so sharing a name is not a
  // duplicate.
  EXPECT_EQ(Err(MCPServerPayloadLimited({a, b}, 32)), "");
  // The sorted-first bad server decides.
  MCPServerStdio bad_b = Server("b");
  // Both servers are bad in different ways: "b" has an empty argument and "a" a malformed digest.
  // The list is given as b, a, yet the error of "a" is expected, because checking follows the
  // sorted order.
  bad_b.args = {""};
  MCPServerStdio bad_a = Server("a", "x");
  EXPECT_EQ(Err(MCPServerPayloadLimited({bad_b, bad_a}, 32)), "acp: invalid MCP authority digest");

  errors::Result<MCPPayload> none = MCPServerPayloadLimited({}, 32);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->servers.empty());
  EXPECT_EQ(none->digest, "");
  // An empty payload has no wire array at all, so a caller can tell it from a payload that holds
  // an empty one.
  EXPECT_FALSE(none->Wire().has_value());
}

TEST(MCPPayload, DirectBindingMeta) {
  struct Case {
    const char* name;
    std::function<void(std::vector<MCPServerStdio>&, Route&)> change;
    std::string error;  // empty: success
    // Whether "vantorelDirectBinding" is expected in the metadata. Success does not imply it: an
    // empty list or a session server without its alias succeeds with no entry.
    bool entry;
  } cases[] = {
      {"session and alias", nullptr, "", true},
      {"no servers", [](auto& l, Route&) { l.clear(); }, "", false},
      {"session without alias", [](auto& l, Route&) { l.resize(1); }, "", false},
      {"not a direct-binding route",
       [](auto& l, Route& r) {
         // The older launch revision makes this an ordinary route, for which the metadata passes
         // through without an entry.
         r.identity->launch_policy_revision = "codex-acp-launch-v3";
         l.clear();
       },
       "", false},
      {"direct-binding revision on another adapter version",
       [](auto&, Route& r) { r.identity->adapter_version = "1.13.2"; },
       "acp: direct binding route is unsupported", false},
      {"direct-binding revision without the addendum transport",
       [](auto& l, Route& r) {
         r.launch.framework_prompt_transport.clear();
         // Even with no servers the route is refused, so a route that claims the direct-binding
         // revision is checked before the server list can excuse it.
         l.clear();
       },
       "acp: direct binding route is unsupported", false},
      {"two session servers", [](auto& l, Route&) { l.push_back(l[0]); },
       "acp: duplicate session MCP descriptor", false},
      {"two binding servers", [](auto& l, Route&) { l.push_back(l[1]); },
       "acp: duplicate direct binding descriptor", false},
      {"no session server", [](auto& l, Route&) { l.erase(l.begin()); },
       "acp: direct binding route has no session MCP descriptor", false},
      {"alias differing in one argument", [](auto& l, Route&) { l[1].args[1] = "--root"; },
       "acp: direct binding endpoint differs from its session descriptor", false},
      {"alias differing in its authority",
       [](auto& l, Route&) { l[1].authority_digest = std::string(64, 'f'); },
       "acp: direct binding endpoint differs from its session descriptor", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the session server and its alias. The alias carries mcp, --workspace, /w and
    // --binding-only, so the row that writes args[1] replaces --workspace and the alias no longer
    // equals the one derived from the session server.
    std::vector<MCPServerStdio> list = SlotList(0);
    Route route = DirectBindingRoute();
    if (c.change) c.change(list, route);
    // The key "k" stands for metadata that is already present and must survive.
    auto meta = AppendCodexDirectBindingMeta(canonical::Object{{"k", 1}}, list, route);
    ASSERT_EQ(meta ? "" : meta.error().Message(), c.error);
    // A refused row has no metadata to inspect; its message has been compared already.
    if (!meta) continue;
    // There are two layers: the outer result says whether the call succeeded, the inner optional
    // whether there is a _meta at all.
    ASSERT_TRUE(meta->has_value());
    EXPECT_TRUE((*meta)->Contains("k"));
    EXPECT_EQ((*meta)->Contains("vantorelDirectBinding"), c.entry);
  }
  // An absent _meta is created only for the entry.
  auto created = AppendCodexDirectBindingMeta(std::nullopt, SlotList(0), DirectBindingRoute());
  ASSERT_TRUE(created.has_value() && created->has_value());
  // With neither metadata nor servers the inner optional stays empty, so the caller has no _meta
  // to send.
  auto untouched = AppendCodexDirectBindingMeta(std::nullopt, {}, DirectBindingRoute());
  ASSERT_TRUE(untouched.has_value());
  EXPECT_FALSE(untouched->has_value());
}

TEST(MCPPayload, BindingAlias) {
  MCPServerStdio s = SessionServer();
  // Traced through: the computer and question bridge and host flags go together with their values,
  // --computer-only goes alone, "mcp" and --keep stay in order, and --binding-only is appended.
  s.args = {"mcp", "--computer-bridge", "http://b", "--question-bridge", "q",     "--question-host",
            "qh",  "--computer-host",   "h",        "--computer-only",   "--keep"};
  // The computer capability is given in lower case and is removed all the same, so these names are
  // matched without case.
  s.env = {{"KEEP", "1"},
           {"vantorel_computer_capability", "cap"},
           {"VANTOREL_QUESTION_CAPABILITY", "q"}};
  MCPServerStdio alias = ComputerBindingAliasDescriptor(s).value();
  EXPECT_EQ(alias.name, "vantorel_binding");
  EXPECT_EQ(alias.args, (std::vector<std::string>{"mcp", "--keep", "--binding-only"}));
  EXPECT_EQ(alias.env, (std::vector<MCPEnvironmentVariable>{{"KEEP", "1"}}));
  // The alias keeps the session server's authority digest; DirectBindingMeta expects an alias with
  // another one to be refused.
  EXPECT_EQ(alias.authority_digest, s.authority_digest);

  // Every other bridge and host pair, and every capability or runtime context of the daemon's
  // surfaces, stays with the session descriptor: the binding server reads the binding only.
  MCPServerStdio wide = SessionServer();
  // --future-bridge is removed although it belongs to no named surface, so bridge flags are
  // recognised by their form. --session is an ordinary argument and keeps its value.
  wide.args = {"mcp",      "--session",
               "s-1",      "--host",
               "codex",    "--private-bridge",
               "http://p", "--browser-bridge",
               "http://b", "--browser-host",
               "codex",    "--future-bridge",
               "http://f", "--keep"};
  // Only KEEP survives. OTHER_RUNTIME_CONTEXT_X has no reserved prefix and is removed for the text
  // inside its name.
  wide.env = {{"KEEP", "1"},
              {"VANTOREL_MCP_CAPABILITY", "m"},
              {"VANTOREL_MCP_CAPABILITY_MODE", "multiagent"},
              {"vantorel_browser_capability", "b"},
              {"VANTOREL_MCP_RUNTIME_CONTEXT", "{}"},
              {"OTHER_RUNTIME_CONTEXT_X", "x"},
              {"VANTOREL_COMPUTER_EXTRA", "c"}};
  MCPServerStdio narrow = ComputerBindingAliasDescriptor(wide).value();
  EXPECT_EQ(narrow.args,
            (std::vector<std::string>{"mcp", "--session", "s-1", "--keep", "--binding-only"}));
  EXPECT_EQ(narrow.env, (std::vector<MCPEnvironmentVariable>{{"KEEP", "1"}}));

  struct Case {
    const char* name;
    std::function<void(MCPServerStdio&)> change;
    std::string error;
  } cases[] = {
      {"another name", [](MCPServerStdio& d) { d.name = "other"; },
       "acp: binding alias requires an owned Vantorel descriptor"},
      {"no authority", [](MCPServerStdio& d) { d.authority_digest.clear(); },
       "acp: binding alias requires an owned Vantorel descriptor"},
      {"already binding-only", [](MCPServerStdio& d) { d.args = {"--binding-only"}; },
       "acp: ordinary descriptor is already binding-only"},
      {"interaction-only", [](MCPServerStdio& d) { d.args = {"--interaction-only"}; },
       "acp: interaction-only descriptor cannot supply a binding alias"},
      {"two computer-only",
       [](MCPServerStdio& d) {
         // Repetition is reported before the missing capability, which would also make this
         // descriptor fail.
         d.args = {"--computer-only", "--computer-only"};
       },
       "acp: duplicate computer-only argument"},
      {"flag as last argument", [](MCPServerStdio& d) { d.args = {"--question-host"}; },
       "acp: malformed computer binding alias arguments"},
      {"flag followed by a flag",
       [](MCPServerStdio& d) {
         // "--x" looks like a flag, so it is not taken as the value of --question-host, even
         // though the pair would otherwise be complete.
         d.args = {"--question-host", "--x", "--question-bridge", "b"};
       },
       "acp: malformed computer binding alias arguments"},
      {"flag value \"-\" is a value",
       [](MCPServerStdio& d) {
         // A lone "-" is accepted as a value here, while the link-mode check refuses a value that
         // starts with "-".
         d.args = {"--question-host", "-", "--question-bridge", "b"};
       },
       ""},
      {"flag with =", [](MCPServerStdio& d) { d.args = {"--question-host=h"}; },
       "acp: ambiguous interaction binding alias argument"},
      {"computer flag with =", [](MCPServerStdio& d) { d.args = {"--computer-bridge=b"}; },
       "acp: ambiguous computer binding alias argument"},
      {"another bridge with =", [](MCPServerStdio& d) { d.args = {"--browser-bridge=b"}; },
       "acp: ambiguous interaction binding alias argument"},
      {"another bridge as last argument", [](MCPServerStdio& d) { d.args = {"--private-bridge"}; },
       "acp: malformed computer binding alias arguments"},
      {"another host followed by a flag",
       [](MCPServerStdio& d) {
         // The same rule for the general --host flag: --session is not swallowed as its value.
         d.args = {"--host", "--session", "s-1"};
       },
       "acp: malformed computer binding alias arguments"},
      {"bridge without host",
       [](MCPServerStdio& d) {
         // Bridge and host must come together; half a computer pair is refused instead of being
         // dropped silently.
         d.args = {"--computer-bridge", "b"};
       },
       "acp: incomplete computer binding alias arguments"},
      {"question pair incomplete",
       [](MCPServerStdio& d) {
         // The question pair has the same rule but its own message, which tells the two surfaces
         // apart.
         d.args = {"--question-bridge", "b"};
       },
       "acp: incomplete interaction binding alias arguments"},
      {"empty computer capability",
       [](MCPServerStdio& d) {
         // A capability that is present but empty is an error of its own, reported ahead of the
         // missing bridge.
         d.env = {{"VANTOREL_COMPUTER_CAPABILITY", ""}};
       },
       "acp: empty computer capability"},
      {"capability without bridge",
       [](MCPServerStdio& d) {
         // A non-empty capability with no bridge to use it on is incomplete.
         d.env = {{"VANTOREL_COMPUTER_CAPABILITY", "c"}};
       },
       "acp: incomplete computer binding alias capability"},
      {"computer-only without capability", [](MCPServerStdio& d) { d.args = {"--computer-only"}; },
       "acp: incomplete computer binding alias capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name and the authority digest are valid to begin with, so a row that replaces only
    // arguments or variables gets past the ownership check.
    MCPServerStdio d = SessionServer();
    c.change(d);
    auto got = ComputerBindingAliasDescriptor(d);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace darovidiz::acp

namespace darovidiz::acp {
namespace {

// The link-mode descriptor, one rule per row, each against a descriptor that passes otherwise.
TEST(MCPPayload, VantorelLinkDescriptor) {
  // Rows edit this descriptor by position: args[1] is the role flag and args[3] the value of
  // --session. Keep those places when adding arguments.
  auto link = [] {
    MCPServerStdio s = Server("vantorel", std::string(64, 'a'));
    s.args = {
        "mcp",     "--vantorel-link-only",     "--session", "s-1", "--workspace", "ws-1", "--agent",
        "agent-1", "--runtime-workspace-root", "/work"};
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<MCPServerStdio>&)> edit;
    std::string want;  // "" passes
  };
  // Shared by the rows that fail the first check, which covers the count, the name and the form of
  // the digest in one message.
  const std::string exactly_one =
      "acp: VantorelLink requires exactly one owned limited MCP descriptor";
  const Case cases[] = {
      {"as built", [](auto&) {}, ""},
      {"workspace-root alias, no leading mcp",
       [](auto& l) {
         // Shows that the leading "mcp" may be absent, that the role flag may come last, and that
         // --workspace-root is accepted on its own.
         l[0].args = {"--session", "s-1", "--workspace-root", "/w", "--vantorel-link-only"};
       },
       ""},
      {"two servers", [&](auto& l) { l.push_back(link()); }, exactly_one},
      {"no server", [](auto& l) { l.clear(); }, exactly_one},
      {"another name", [](auto& l) { l[0].name = "vantorel_computer"; }, exactly_one},
      {"upper-case digest", [](auto& l) { l[0].authority_digest = std::string(64, 'A'); },
       exactly_one},
      {"mcp not first", [](auto& l) { l[0].args.push_back("mcp"); },
       "acp: VantorelLink descriptor contains an unowned argument"},
      {"flag with equals", [](auto& l) { l[0].args.push_back("--agent=x"); },
       "acp: VantorelLink requires canonical paired identity arguments"},
      {"repeated flag",
       [](auto& l) {
         // A second --session is refused even though its value differs: the first is not
         // overridden.
         l[0].args.insert(l[0].args.end(), {"--session", "s-2"});
       },
       "acp: VantorelLink descriptor repeats identity arguments"},
      {"alias of a flag already given",
       [](auto& l) {
         // --workspace-root counts as --runtime-workspace-root, which is already given, so it is a
         // repeat even with the same value.
         l[0].args.insert(l[0].args.end(), {"--workspace-root", "/work"});
       },
       "acp: VantorelLink descriptor repeats identity arguments"},
      {"flag last",
       [](auto& l) {
         // --session is recognised but nothing follows it, so the missing value is reported and
         // not a missing session.
         l[0].args = {"--vantorel-link-only", "--session"};
       },
       "acp: VantorelLink descriptor identity value is missing"},
      {"value a flag", [](auto& l) { l[0].args[3] = "-s"; },
       "acp: VantorelLink descriptor identity value is invalid"},
      {"role twice", [](auto& l) { l[0].args.push_back("--vantorel-link-only"); },
       "acp: VantorelLink descriptor role is missing or duplicated"},
      {"no role", [](auto& l) { l[0].args.erase(l[0].args.begin() + 1); },
       "acp: VantorelLink descriptor role is missing or duplicated"},
      {"no session",
       [](auto& l) {
         // Role and arguments are well formed; only the required --session is absent, which is
         // checked after the whole list has been read.
         l[0].args = {"--vantorel-link-only", "--agent", "a"};
       },
       "acp: VantorelLink descriptor requires an exact canonical session"},
      {"computer capability, lower case",
       [](auto& l) {
         // Matches the VANTOREL_COMPUTER_ prefix once the name is upper-cased.
         l[0].env = {{"vantorel_computer_grant", "x"}};
       },
       "acp: VantorelLink descriptor contains broader capability environment"},
      {"runtime context inside a name",
       [](auto& l) {
         // RUNTIME_CONTEXT is found in the middle of the name; a test of the prefix alone would
         // let it through.
         l[0].env = {{"MY_RUNTIME_CONTEXT_FILE", "x"}};
       },
       "acp: VantorelLink descriptor contains broader capability environment"},
      {"an unrelated variable",
       [](auto& l) {
         // Variables are not limited to a fixed list: a name outside the broader-capability
         // patterns passes.
         l[0].env = {{"HOME", "/home/u"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    // Built anew for each row, because edits change the list in place and some of them empty or
    // extend it.
    std::vector<MCPServerStdio> list = {link()};
    c.edit(list);
    errors::Status s = ValidateVantorelLinkMCPServers(list);
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::acp
