// The daemon run as `darovidiz serve` in a child process, and curl against its gateway.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/module_tree.h"
#include "acp/connection/direct_paths.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::cmd::testing {

namespace process = platform::process;
namespace sync = platform::sync;

inline constexpr const char* kToken =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";  // 43 characters

// The daemon executable these tests run: this build's, or the one DAROVIDIZ_TEST_SERVE_EXECUTABLE
// names (the test script runs the allocator's measurement again on the release build, whose
// allocator is the C library's; the sanitizers bring their own).
inline std::string ServeExecutable() {
  const char* other = std::getenv("DAROVIDIZ_TEST_SERVE_EXECUTABLE");
  return other != nullptr && *other != '\0' ? std::string(other)
                                            : std::string(DAROVIDIZ_EXECUTABLE);
}

// The daemon as a child process: its standard input a pipe, its output read back.
class Daemon {
 public:
  // serve with args under the state home home (also its HOME); extra_env adds to or replaces
  // those entries; descriptors, when given, is its descriptor limit (soft and hard) from its
  // start.
  explicit Daemon(const std::vector<std::string>& args, const std::string& home,
                  const std::vector<std::string>& extra_env = {},
                  std::optional<uint64_t> descriptors = std::nullopt) {
    process::SpawnOptions o;
    if (descriptors) {
      const std::string n = std::to_string(*descriptors);
      o.argv = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
    }
    o.argv.push_back(ServeExecutable());
    o.argv.push_back("serve");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "VANTOREL_HOME=" + home,
                                     std::string("VANTOREL_DESKTOP_TOKEN=") + kToken};
    for (const std::string& e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(*o.env, [&](const std::string& have) { return have.starts_with(name); });
      o.env->push_back(e);
    }
    o.stderr_mode = process::StderrMode::kPipe;
    auto child = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (child) child_ = std::move(*child);
  }
  // The readiness line's origin, or empty.
  std::string Origin() {
    std::string line;
    char c = 0;
    while (child_ && line.size() < 512) {
      auto n = child_->Stdout().Read(sync::Background(), &c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    const std::string prefix = R"({"status":"ready","origin":")";
    if (!line.starts_with(prefix) || !line.ends_with("\"}")) return "";
    return line.substr(prefix.size(), line.size() - prefix.size() - 2);
  }
  int Wait() {
    auto st = child_->Wait(sync::Background());
    return st && st->signal == 0 ? st->code : -1;
  }
  process::Child& child() { return *child_; }
  // What the daemon wrote to its standard error, read to its end: once it has ended, its last
  // words (at most the last 4 KiB).
  std::string Errors() {
    std::string all;
    std::array<char, 4096> buf;
    while (child_ && child_->Stderr() != nullptr) {
      auto n = child_->Stderr()->Read(sync::Background(), buf.data(), buf.size());
      if (!n || *n == 0) break;
      all.append(buf.data(), *n);
    }
    return all.size() > 4096 ? all.substr(all.size() - 4096) : all;
  }

 private:
  std::unique_ptr<process::Child> child_;
};

// The whole of a /proc file, or nothing when its process went away meanwhile (a read of a file
// whose process has gone fails, and the stream library throws on it).
// One line of a child's output (without its newline), at most `max` bytes of it.
inline std::string ReadLine(process::Stream& s, size_t max = 1 << 20) {
  std::string line;
  char c = 0;
  while (line.size() < max) {
    auto n = s.Read(sync::Background(), &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

inline std::string ProcFile(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return "";
  }
}

// curl's answer (status, a space, the body): the body decoded, or null.
inline canonical::Value Body(const std::string& reply) {
  return canonical::Decode(reply.substr(reply.find(' ') + 1)).value_or(canonical::Value());
}

// The member at a path of object keys: its text when it is a string, else its encoding; empty
// when the path is absent.
inline std::string Member(const canonical::Value& v, std::initializer_list<std::string_view> at) {
  const canonical::Value* cur = &v;
  for (std::string_view key : at) {
    if (cur == nullptr || !cur->IsObject()) return "";
    cur = cur->AsObject().Find(key);
  }
  if (cur == nullptr) return "";
  if (cur->IsString()) return std::string(cur->AsString());
  return canonical::Encode(*cur).value_or("");
}

// curl's answer: status code, a space, then the body.
inline std::string Curl(const std::vector<std::string>& args) {
  process::SpawnOptions o;
  o.argv = {"/usr/bin/curl", "-s", "-w", " %{http_code}"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto child = process::Spawn(sync::Background(), o);
  if (!child) return "spawn failed";
  std::string out = process::ReadAll(sync::Background(), (*child)->Stdout()).value_or("");
  (void)(*child)->Wait(sync::Background());
  const size_t sp = out.rfind(' ');
  return out.substr(sp + 1) + " " + out.substr(0, sp);
}

// The flags of a serve child on loopback for the workspace root, on node, with the repository's
// dashboard and the generic ACP registrations file pinned by its digest.
inline std::vector<std::string> GenericServeArgs(const std::string& root, const std::string& node,
                                                 const std::string& registrations) {
  return {"-host",
          "127.0.0.1",
          "-port",
          "0",
          "-runtime-workspace-root",
          root,
          "-node-executable",
          node,
          "-dashboard-dist",
          DAROVIDIZ_SOURCE_DIR "/dashboard",
          "-generic-acp-registrations",
          registrations,
          "-generic-acp-registrations-sha256",
          acp::HashFile(registrations).value()};
}

// The flags of a serve child on loopback for the workspace root, on the build's packaged runtime,
// with the repository's dashboard.
inline std::vector<std::string> PackagedServeArgs(const std::string& root) {
  return {"-host",
          "127.0.0.1",
          "-port",
          "0",
          "-runtime-workspace-root",
          root,
          "-node-executable",
          std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node",
          "-dashboard-dist",
          DAROVIDIZ_SOURCE_DIR "/dashboard"};
}

// curl with headers before args: the headers a page sends on every call.
inline std::string CurlWith(const std::vector<std::string>& headers,
                            std::vector<std::string> args) {
  args.insert(args.begin(), headers.begin(), headers.end());
  return Curl(args);
}

// The connect of the page whose headers are page: POST /session-host-api/v1/runtime with an
// empty body, through the gateway at origin.
inline std::string ConnectRuntime(const std::vector<std::string>& page, const std::string& origin) {
  return CurlWith(page, {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                         origin + "/session-host-api/v1/runtime"});
}

// The headers the dashboard page sends to the session host of host_id, through the gateway.
inline std::vector<std::string> SessionHostPageHeaders(const std::string& origin,
                                                       const std::string& host_id) {
  return {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
          "-H", "Origin: " + origin,
          "-H", "Sec-Fetch-Site: same-origin",
          "-H", "Sec-Fetch-Mode: cors",
          "-H", "Sec-Fetch-Dest: empty",
          "-H", "X-Vantorel-Session-Host-Client: dashboard-v1",
          "-H", "X-Vantorel-Workspace-Id: local",
          "-H", "X-Vantorel-Agent-Id: dashboard-browser",
          "-H", "X-Vantorel-Host-Id: " + host_id};
}

// The headers the dashboard page sends to its continuity bridge for the bridge session session
// (none: before it has one).
inline std::vector<std::string> BridgePageHeaders(const std::string& origin,
                                                  const std::string& session = "") {
  std::vector<std::string> h = {"-H", std::string("X-Vantorel-Desktop-Token: ") + kToken,
                                "-H", "Origin: " + origin,
                                "-H", "Sec-Fetch-Site: same-origin",
                                "-H", "X-Vantorel-Bridge-Client: dashboard-v1",
                                "-H", "Content-Type: application/json"};
  if (!session.empty()) h.insert(h.end(), {"-H", "X-Vantorel-Bridge-Session: " + session});
  return h;
}

// A new continuity session of the dashboard page through its bridge at origin, under the
// idempotency key key; its id (empty when the bridge refused).
inline std::string NewBridgeSession(const std::string& origin, const std::string& key) {
  std::vector<std::string> a = BridgePageHeaders(origin);
  a.insert(a.end(),
           {"-H", "Idempotency-Key: " + key, "-X", "POST", origin + "/continuity-api/v1/sessions",
            "-d", R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})"});
  const std::string created = Curl(a);
  EXPECT_TRUE(created.starts_with("201 ") || created.starts_with("200 ")) << created;
  return Member(Body(created), {"session", "session", "session_id"});
}

// Writes at path a generic ACP registration of the scripted agent as host "opencode": node runs
// the agent peer's entry on scenario. The path and its SHA-256 go to serve's
// -generic-acp-registrations flags.
inline void WriteAgentRegistration(const std::string& path, const std::string& node,
                                   const std::string& scenario) {
  const std::string agent_dir = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent";
  const std::string entry = agent_dir + "/agent.mjs";
  std::ofstream(path)
      << R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1","registrations":[)"
      << R"({"host_id":"opencode","version":"1.0.0","executable":")" << node
      << R"(","artifact_sha256":")" << acp::HashFile(node).value() << R"(","arguments":[")"
      << scenario << R"("],"entry":")" << entry << R"(","entry_sha256":")"
      << acp::HashFile(entry).value() << R"(","module_root":")" << agent_dir
      << R"(","module_tree_sha256":")" << acp::ModuleTreeDigest(agent_dir).value()
      << R"(","configured_at":1}]})";
}

// A turn's event stream read to its end: a stream that ends with "reconnect" is read again from
// the cursor it gives. get(after) answers one read of the stream from that cursor (its body).
inline std::string TurnEvents(const std::function<std::string(int64_t after)>& get) {
  const std::string reconnect = "event: reconnect\ndata: {\"cursor\":";
  std::string stream;
  int64_t after = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string body = get(after);
    const size_t at = body.find(reconnect);
    if (at == std::string::npos) return stream + body;
    stream += body.substr(0, at);
    after = std::stoll(body.substr(at + reconnect.size()));
  }
  return stream;
}

// The params of every request of method the scripted ACP agent read, in order (each line it
// read is recorded as {"received": its text}).
inline std::vector<canonical::Value> ReceivedParams(const std::string& record,
                                                    std::string_view method) {
  std::vector<canonical::Value> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto entry = canonical::DecodeLenient(line);
    if (!entry || !entry->IsObject()) continue;
    auto v = canonical::DecodeLenient(Member(*entry, {"received"}));
    if (!v || !v->IsObject() || Member(*v, {"method"}) != method) continue;
    const canonical::Value* params = v->AsObject().Find("params");
    out.push_back(params != nullptr ? *params : canonical::Value());
  }
  return out;
}

// The stdio server of that name given to the newest session/new the scripted ACP agent recorded;
// none without one.
inline std::optional<canonical::Value> NewestSessionServer(const std::string& record,
                                                           std::string_view name) {
  const std::vector<canonical::Value> opened = ReceivedParams(record, "session/new");
  if (opened.empty() || !opened.back().IsObject()) return std::nullopt;
  const canonical::Value* servers = opened.back().AsObject().Find("mcpServers");
  if (servers == nullptr || !servers->IsArray()) return std::nullopt;
  for (const canonical::Value& s : servers->AsArray()) {
    if (Member(s, {"name"}) == name) return s;
  }
  return std::nullopt;
}

// The official MCP SDK client peer's output for the steps (a JSON array) against a stdio server
// in the form a session/new gives it, its variables and arguments as they are: the steps file is
// written to steps_path; program, when not empty, stands in for the server's command (a daemon
// composed in a test names the test program); wait_exit waits for the server to exit.
inline std::optional<std::string> RunMCPClient(const std::string& node,
                                               const canonical::Value& server,
                                               const std::string& steps_path,
                                               const std::string& steps, bool wait_exit,
                                               const std::string& program = "") {
  std::string env = "{";
  for (const canonical::Value& e : server.AsObject().Find("env")->AsArray()) {
    if (env.size() > 1) env += ",";
    env += *canonical::Encode(canonical::Value(Member(e, {"name"}))) + ":" +
           *canonical::Encode(canonical::Value(Member(e, {"value"})));
  }
  env += "}";
  std::ofstream(steps_path) << R"({"env":)" << env << (wait_exit ? R"(,"wait_exit":true)" : "")
                            << R"(,"steps":)" << steps << "}";
  std::vector<std::string> argv = {
      node, DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/mcp-client/client.mjs", steps_path,
      program.empty() ? Member(server, {"command"}) : program};
  for (const canonical::Value& a : server.AsObject().Find("args")->AsArray()) {
    argv.emplace_back(a.AsString());
  }
  return platform::oracle::RunCommand(argv);
}

}  // namespace darovidiz::cmd::testing
