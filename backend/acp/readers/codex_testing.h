// A verified Codex bundle for tests whose native codex executable is the fake Codex app server
// (backend/testutil/peers/codex-app-server), run by a shell wrapper that names the absolute Node
// path and the test's scenario file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/bundle.h"
#include "acp/readers/codex_app_server.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "testutil/testutil.h"

namespace darovidiz::acp::testing {

inline constexpr const char* kFakeCodexVersion = "0.128.0";
inline const std::string kFakeCodexPath =
    "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex/codex";

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The wrapper script: the absolute Node path, the fake server and the scenario file.
inline std::string FakeCodexWrapper(const std::string& node, const std::string& scenario) {
  return "#!/bin/sh\nexec '" + node +
         "' '" DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/codex-app-server/server.js' '" +
         scenario + "' \"$@\"\n";
}

// The native package record of a linux-x64-gnu bundle whose executables are given.
inline canonical::Value NativePackage(canonical::Array executables,
                                      const std::string& version = kFakeCodexVersion) {
  canonical::Object o;
  o.Set("alias", canonical::Value("@openai/codex-linux-x64"));
  o.Set("package_name", canonical::Value("@openai/codex"));
  o.Set("package_version", canonical::Value(version + "-linux-x64"));
  o.Set("package_path", canonical::Value("node_modules/@openai/codex-linux-x64"));
  o.Set("os", canonical::Value("linux"));
  o.Set("cpu", canonical::Value("x64"));
  o.Set("package_json_sha256", canonical::Value(std::string(64, '7')));
  o.Set("tree_sha256", canonical::Value(std::string(64, '8')));
  o.Set("executables", canonical::Value(std::move(executables)));
  return canonical::Value(std::move(o));
}

inline canonical::Value ExecutableRecord(const std::string& path, const std::string& sha256,
                                         int64_t size, const std::string& machine = "elf:x64") {
  return canonical::Value(canonical::Object{{"path", canonical::Value(path)},
                                            {"sha256", canonical::Value(sha256)},
                                            {"size", canonical::Value(size)},
                                            {"machine", canonical::Value(machine)}});
}

// A bundle under a temporary root with the wrapper as its one native codex and a workspace
// directory; scenario() is the file the fake server reads on every start.
class FakeCodexBundle {
 public:
  explicit FakeCodexBundle(const std::string& node) {
    root_ = dir_.Join("bundle");
    workspace_ = dir_.Join("work");
    scenario_ = dir_.Join("scenario.json");
    std::filesystem::create_directories(workspace_);
    const std::string exe = root_ + "/" + kFakeCodexPath;
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    wrapper_ = FakeCodexWrapper(node, scenario_);
    WriteText(exe, wrapper_);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    WriteText(scenario_, "{}");
    const std::string digest = platform::crypto::SHA256Hex(wrapper_);
    const int64_t size = static_cast<int64_t>(wrapper_.size());
    bundle.manifest.target = "linux-x64-gnu";
    bundle.manifest.host_id = "codex";
    bundle.manifest.native_package =
        NativePackage(canonical::Array{ExecutableRecord(kFakeCodexPath, digest, size)});
    bundle.manifest.files = {{kFakeCodexPath, digest, size}};
    bundle.artifact_root = root_;
    bundle.semantic_digest = std::string(64, 'b');
    launch.provider = "codex";
    launch.profile_id = "codex-acp:internal-dev:operational:" + std::string(64, 'a') +
                        ":semantic:" + std::string(64, 'b');
    launch.argv = {node, root_ + "/entry.js"};
    launch.dir = workspace_;
    launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path(),
                                          "CODEX_HOME=" + dir_.Join("codex-home")};
    SetLaunch();
  }
  // The adapter again after launch changed.
  void SetLaunch() {
    auto pinned = std::make_shared<const PinnedAdapter>(provider, PinnedArtifact{},
                                                        std::vector<std::string>{}, std::nullopt);
    bundle.adapter = std::make_shared<const LoadedAdapter>(pinned, launch);
  }
  // A new scenario, its answers counted afresh.
  void Scenario(const std::string& json) {
    WriteText(scenario_, json);
    std::filesystem::remove(scenario_ + ".used");
  }
  errors::Result<std::unique_ptr<CodexAppServerClient>> Client(CodexClientOptions o = {}) {
    if (o.native_version.empty()) o.native_version = kFakeCodexVersion;
    return NewCodexReadClientFromBundle(bundle, std::move(o));
  }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  const std::string& workspace() const { return workspace_; }
  const std::string& root() const { return root_; }
  const std::string& wrapper() const { return wrapper_; }

  LoadedBundle bundle;
  LaunchSpec launch;
  std::string provider = "codex";

 private:
  testutil::TempDir dir_;
  std::string root_, workspace_, scenario_, wrapper_;
};

}  // namespace darovidiz::acp::testing
