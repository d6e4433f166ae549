// The composed daemon with its gateway on loopback as serve mounts it (serve itself runs only the
// runtime packaged with the build, whose manifest the build pins), for tests that give it a
// runtime root of their own: a runtime descriptor naming a pinned bundle, and a Node that answers
// the bundle's version probe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "acp/connection/direct_paths.h"
#include "cmd/darovidiz/serve.h"
#include "cmd/darovidiz/serve_testing.h"
#include "gateway/routes.h"
#include "gateway/run.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::cmd::testing {

// The members of a bundled runtime descriptor that differ between hosts.
struct BundleDescriptor {
  std::string host_id, family, package_name, version, entry, semantic_digest;
  std::string launch_policy_revision, auth_policy_revision, public_task_projection_policy,
      framework_prompt_transport;
};

// Writes the descriptor of the bundle whose manifest is <runtime>/bundle/manifest.json to path
// and returns the descriptor's digest.
inline std::string WriteBundleDescriptor(const std::string& path, const std::string& runtime,
                                         const BundleDescriptor& b) {
  canonical::Object d;
  d.Set("schema_version", canonical::Value(int64_t{1}));
  d.Set("format", canonical::Value("vantorel-acp-runtime-descriptor-v1"));
  d.Set("host_id", canonical::Value(b.host_id));
  d.Set("family", canonical::Value(b.family));
  d.Set("package_name", canonical::Value(b.package_name));
  d.Set("version", canonical::Value(b.version));
  d.Set("runtime_kind", canonical::Value("bundled_node_acp"));
  d.Set("manifest_relative_path", canonical::Value("bundle/manifest.json"));
  d.Set("manifest_sha256",
        canonical::Value(acp::HashFile(runtime + "/bundle/manifest.json").value()));
  d.Set("artifact_root_relative_path", canonical::Value("bundle"));
  d.Set("entry_relative_path", canonical::Value("bundle/" + b.entry));
  d.Set("semantic_digest", canonical::Value(b.semantic_digest));
  d.Set("minimum_runtime_major", canonical::Value(int64_t{22}));
  d.Set("launch_policy_revision", canonical::Value(b.launch_policy_revision));
  d.Set("auth_policy_revision", canonical::Value(b.auth_policy_revision));
  d.Set("public_task_projection_policy", canonical::Value(b.public_task_projection_policy));
  d.Set("framework_prompt_transport", canonical::Value(b.framework_prompt_transport));
  std::ofstream(path) << canonical::Encode(canonical::Value(std::move(d))).value();
  return acp::HashFile(path).value();
}

// The text of a bundle entry that runs the scripted ACP agent on its scenario file.
inline std::string ScriptedAgentEntry(const std::string& agent_scenario) {
  const std::string agent = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent/agent.mjs";
  return "process.argv.push(" + canonical::Encode(canonical::Value(agent_scenario)).value() +
         ");\nimport(" + canonical::Encode(canonical::Value("file://" + agent)).value() + ");\n";
}

// A Node at path that answers the version probe as Node 22 (what the pinned bundles ask for)
// and runs everything else on node.
inline void WriteNode22(const std::string& path, const std::string& node) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.11.0; exit 0; fi\n"
                      << "exec '" << node << "' \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// config with the runtime root, the one descriptor under it and a Node 22 written below node_dir
// that runs node.
inline Config WithDescriptor(Config config, const std::string& node_dir, const std::string& node,
                             const std::string& runtime, const std::string& descriptor,
                             const std::string& digest) {
  config.node = node_dir + "/bin/node";
  WriteNode22(config.node, node);
  config.dashboard = DAROVIDIZ_SOURCE_DIR "/dashboard";
  config.runtime_root = runtime;
  config.descriptors = {{descriptor, digest}};
  return config;
}

// A runtime of host connected over the gateway as the dashboard page does, and the session host
// API called under its lease.
struct LeasedRuntime {
  LeasedRuntime(const std::string& origin, const std::string& host)
      : page(SessionHostPageHeaders(origin, host)),
        api(origin + "/session-host-api"),
        leased(ConnectRuntime(page, origin)),
        lease("X-Vantorel-Runtime-Lease-Id: " + Member(Body(leased), {"receipt", "lease_id"})),
        generation("X-Vantorel-Runtime-Lease-Generation: " +
                   Member(Body(leased), {"receipt", "generation"})) {}
  bool Connected() const { return leased.starts_with("200 "); }
  std::string Get(const std::string& path) const {
    return CurlWith(page, {"-H", lease, "-H", generation, api + path});
  }
  std::string Post(const std::string& path, const std::string& body) const {
    return CurlWith(page, {"-H", lease, "-H", generation, "-H", "Content-Type: application/json",
                           "--data-binary", body, api + path});
  }
  std::vector<std::string> page;
  std::string api, leased, lease, generation;
};

// The daemon composed from config, its gateway serving on loopback until destruction.
class ComposedGateway {
 public:
  // Check Started() (and Failure()) before anything else.
  ComposedGateway(const Getenv& getenv, const Config& config) {
    std::ostringstream err;
    auto composed = ComposeBase(platform::sync::Background(), getenv, false, config, err);
    if (!composed) {
      failure_ = composed.error().Message() + err.str();
      return;
    }
    daemon_ = std::move(*composed);
    gateway::Options options;
    options.dashboard_dir = config.dashboard;
    options.workspace_root = config.workspace_root;
    options.token = kToken;
    options.workspace_id = config.workspace_id;
    options.agent_id = config.agent_id;
    options.core = ContinuityBridge(daemon_->Core(), config.workspace_id, config.agent_id).value();
    options.session_host = SessionHostHandler(*daemon_, kToken);
    auto handler = gateway::New(std::move(options));
    if (!handler) {
      failure_ = handler.error().Message();
      return;
    }
    auto server =
        platform::http::Server::Listen("127.0.0.1", 0, *handler, gateway::ServerOptions());
    if (!server) {
      failure_ = server.error().Message();
      return;
    }
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    origin_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  ~ComposedGateway() {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
      server_.reset();
    }
    if (daemon_) {
      EXPECT_TRUE(daemon_->Close());
    }
  }
  bool Started() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  const std::string& Origin() const { return origin_; }
  // The composed daemon behind the gateway.
  Composed* Daemon() const { return daemon_.get(); }

 private:
  std::unique_ptr<Composed> daemon_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  std::string origin_, failure_;
};

}  // namespace darovidiz::cmd::testing
