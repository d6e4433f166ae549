// Test helpers of the supervisor: the scripted agent behind a supervisor route and the requests
// it received.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "acp/connection/connection_testing.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/route.h"
#include "acp/route/route_testing.h"
#include "acp/supervisor/codex_thread_reader.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {

// The configuration rows of a session whose model row lists models with current selected (each
// labelled "Label <id>"); with effort_row, an effort row of low and high at high follows.
inline std::string ModelRows(const std::vector<std::string>& models, const std::string& current,
                             bool effort_row) {
  std::string options;
  for (const std::string& m : models) {
    options += (options.empty() ? "" : ",") + std::string(R"({"value":")") + m +
               R"(","name":"Label )" + m + R"("})";
  }
  std::string rows =
      R"([{"id":"model","name":"model","type":"select","category":"model","currentValue":")" +
      current + R"(","options":[)" + options + "]}";
  if (effort_row) {
    rows += R"(,{"id":"effort","name":"effort","type":"select","currentValue":"high",
                 "options":[{"value":"low"},{"value":"high"}]})";
  }
  return rows + "]";
}

// A route of a reviewed adapter: the identity names the adapter and the launch asks for its
// framework transport.
inline Route ReviewedRoute(Route r, const std::string& host, const std::string& family,
                           std::string_view version, std::string_view transport) {
  r.identity = TestIdentity(host);
  r.identity->adapter_family = family;
  r.identity->adapter_version = std::string(version);
  r.launch.framework_prompt_transport = std::string(transport);
  return r;
}

// A Codex route whose identity passes the memory-origin and structured-edit route rules, with
// artifact as its adapter and runtime artifact digest.
inline Route ReviewedCodexRoute(Route r, const std::string& artifact) {
  r.launch.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
  r.identity = TestIdentity("codex", "app-server-v1", artifact);
  r.identity->adapter_family = "codex-acp";
  r.identity->adapter_version = "1.13.1";
  r.identity->adapter_artifact_digest = artifact;
  r.identity->provider_runtime_family = "codex-app-server";
  r.identity->launch_policy_revision = "codex-acp-launch-v4-direct-session-binding";
  r.identity->auth_policy_revision = "codex-agent-auth-v1";
  return r;
}

// The reviewed Grok Build native identity at version, with digest as its adapter and runtime
// artifact.
inline DurableRouteIdentity ReviewedGrokIdentity(std::string_view version,
                                                 const std::string& digest) {
  DurableRouteIdentity id = TestIdentity("grok_build", std::string(version), digest);
  id.adapter_family = "grok-build-native-acp";
  id.adapter_version = "native-v1";
  id.adapter_artifact_digest = digest;
  id.provider_runtime_family = "grok-build-cli";
  id.auth_policy_revision = "grok-cached-token-auth-v1";
  id.launch_policy_revision = "grok-native-acp-launch-v2-subagents-fail-closed";
  return id;
}

// A Grok route of the scripted agent made a reviewed Grok Build native route at version: its
// extension prefix, the launch flags the release table asks for, the session rules transport.
inline Route ReviewedGrokRoute(Route r, std::string_view version, const std::string& digest) {
  r.vendor_extension_prefix = "_x.ai/";
  r.launch.argv.push_back("--no-subagents");
  r.launch.argv.push_back("--no-leader");
  r.launch.executable_sha256 = digest;
  r.launch.framework_prompt_transport = std::string(kGrokSessionRulesTransport);
  r.identity = ReviewedGrokIdentity(version, digest);
  return r;
}

// A fake Codex thread reader (no Codex app-server runs in the tests): it answers thread/read
// from recorded threads, or with a set error, and counts its reads.
class FakeCodexReadClient : public CodexReadClient {
 public:
  errors::Result<CodexThreadRead> ReadThread(const sync::Context&,
                                             std::string_view thread_id) override {
    reads.emplace_back(thread_id);
    if (fail) return errors::Fail(*fail);
    auto it = threads.find(std::string(thread_id));
    if (it == threads.end()) return errors::Fail(errors::Error("fake reader: no such thread"));
    return it->second;
  }
  // A recorded thread of turns given as JSON texts, in the workspace unless said otherwise.
  void Add(const std::string& id, const std::vector<std::string>& turns, bool in_workspace = true,
           const std::string& answered_id = "") {
    CodexThreadRead r;
    r.thread.thread_id = answered_id.empty() ? id : answered_id;
    r.thread.title = "thread " + id;
    r.thread.in_workspace = in_workspace;
    for (const std::string& t : turns) r.turns.push_back(canonical::DecodeLenient(t).value());
    threads[id] = std::move(r);
  }
  std::map<std::string, CodexThreadRead> threads;
  std::optional<Err> fail;
  std::vector<std::string> reads;
};

// A supervisor writing both of its logs into line sinks.
struct LoggingSupervisor {
  LogLines debug_lines, diagnostic_lines;
  std::unique_ptr<DebugLog> debug = DebugLog::New(debug_lines.Writer());
  std::unique_ptr<runtimediag::Log> diagnostics = runtimediag::Log::New(diagnostic_lines.Writer());
  std::unique_ptr<Supervisor> sup = std::move(Supervisor::New([this] {
                                                SupervisorOptions o;
                                                o.debug = debug.get();
                                                o.diagnostics = diagnostics.get();
                                                return o;
                                              }())
                                                  .value());

  // Closes the supervisor, then both logs, so that every line they took is written.
  void Close() {
    static_cast<void>(sup->Close());
    sup.reset();
    debug.reset();
    diagnostics.reset();
  }
};

// The discovery provers, called on a session a test set up (resumed, scoped or busy).
struct SupervisorTestAccess {
  static errors::Result<std::vector<Model>> ProveQwenSessionModels(Supervisor& sup,
                                                                   const sync::Context& ctx,
                                                                   const Session& session) {
    return sup.ProveQwenSessionModels(ctx, session);
  }
};

// The scripted agent behind a supervisor route.
class SupervisorTest : public AgentTest {
 protected:
  // A route of the scripted agent. A configuration-row route carries a durable identity of its
  // host, as every such route the daemon resolves does; others carry what their tests give them.
  Route RouteOf(const LaunchSpec& spec, const std::string& provider = "opencode") {
    Route r;
    r.provider = provider;
    r.launch = spec;
    r.launch.provider = provider;
    if (ModelConfigRoute(r)) r.identity = TestIdentity(HostForProvider(provider));
    return r;
  }
  // The methods of every line the agent received, in order ("" for a line without one, such as
  // a response).
  std::vector<std::string> ReceivedMethods() {
    std::vector<std::string> out;
    for (const std::string& line : Received()) {
      auto v = canonical::DecodeLenient(line);
      const canonical::Value* m = v && v->IsObject() ? v->AsObject().Find("method") : nullptr;
      out.push_back(m != nullptr && m->IsString() ? std::string(m->AsString()) : "");
    }
    return out;
  }
  // The params of the requests of a method the agent received, in order.
  std::vector<canonical::Value> RequestParams(const std::string& method) {
    std::vector<canonical::Value> out;
    for (const std::string& line : Received()) {
      auto v = canonical::DecodeLenient(line);
      if (!v || !v->IsObject()) continue;
      const canonical::Value* m = v->AsObject().Find("method");
      const canonical::Value* p = v->AsObject().Find("params");
      if (m != nullptr && m->IsString() && m->AsString() == method && p != nullptr) {
        out.push_back(*p);
      }
    }
    return out;
  }
  // The session/set_config_option requests as "id=value", in order.
  std::vector<std::string> Selections() {
    std::vector<std::string> out;
    for (const canonical::Value& p : RequestParams("session/set_config_option")) {
      out.push_back(std::string(p.AsObject().Find("configId")->AsString()) + "=" +
                    std::string(p.AsObject().Find("value")->AsString()));
    }
    return out;
  }
};

}  // namespace darovidiz::acp
