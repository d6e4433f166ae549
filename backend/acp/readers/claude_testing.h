// A pinned Claude bundle for tests: the adapter's entry (any script), the fake Claude agent SDK
// of the test peers with its package file and its scenario file beside it, all listed in the
// manifest. The reader proves only the SDK's own files, so a test may rewrite the scenario after
// the bundle is loaded.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp::testing {

inline constexpr std::string_view kClaudeEntry =
    "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
inline constexpr std::string_view kClaudeSDKDir = "node_modules/@anthropic-ai/claude-agent-sdk";

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The scenario file of the fake SDK in the bundle under root.
inline std::string ClaudeScenarioPath(const std::string& root) {
  return root + "/" + std::string(kClaudeSDKDir) + "/scenario.json";
}

// Writes the bundle under root and returns its manifest's path. package_json replaces the SDK's
// package file when not empty.
inline std::string WriteClaudeBundle(const std::string& root, const std::string& entry_text,
                                     const std::string& sdk_version = "0.3.232",
                                     std::string package_json = "", int64_t minimum_node_major = 22,
                                     const std::string& scenario = "{}") {
  namespace stdfs = std::filesystem;
  if (package_json.empty())
    package_json = R"({"name":"@anthropic-ai/claude-agent-sdk","version":")" + sdk_version +
                   R"(","main":"sdk.mjs","type":"module"})";
  const std::string sdk =
      ReadWhole(DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/claude-sdk-fake/sdk.mjs");
  canonical::Array files;
  int64_t total = 0;
  for (const auto& [rel, body] :
       {std::pair<std::string, std::string>{std::string(kClaudeEntry), entry_text},
        {std::string(kClaudeSDKDir) + "/package.json", package_json},
        {std::string(kClaudeSDKDir) + "/sdk.mjs", sdk},
        {std::string(kClaudeSDKDir) + "/scenario.json", scenario}}) {
    stdfs::create_directories(stdfs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << body;
    files.push_back(canonical::Value(
        canonical::Object{{"path", canonical::Value(rel)},
                          {"sha256", canonical::Value(platform::crypto::SHA256Hex(body))},
                          {"size", canonical::Value(static_cast<int64_t>(body.size()))}}));
    total += static_cast<int64_t>(body.size());
  }
  canonical::Object m;
  m.Set("schema_version", canonical::Value(2));
  m.Set("format", canonical::Value("vantorel-acp-wheel-bundle-v2"));
  m.Set("target", canonical::Value("linux-x64-gnu"));
  m.Set("host_id", canonical::Value("claude"));
  m.Set("family", canonical::Value("claude-agent-acp"));
  m.Set("package_name", canonical::Value("@agentclientprotocol/claude-agent-acp"));
  m.Set("package_version", canonical::Value("0.70.0"));
  m.Set("entry", canonical::Value(std::string(kClaudeEntry)));
  m.Set("supported_platforms",
        canonical::Value(canonical::Array{canonical::Value("linux-x64-gnu")}));
  m.Set("minimum_node_major", canonical::Value(minimum_node_major));
  m.Set("asset_tree_sha256", canonical::Value(std::string(64, '6')));
  m.Set("semantic_tree_sha256", canonical::Value(std::string(64, '7')));
  m.Set("packages", canonical::Value(canonical::Object{}));
  m.Set("native_package", canonical::Value(canonical::Null{}));
  m.Set("file_count", canonical::Value(static_cast<int64_t>(files.size())));
  m.Set("total_bytes", canonical::Value(total));
  m.Set("files", canonical::Value(std::move(files)));
  const std::string manifest = root + "/manifest.json";
  std::ofstream(manifest) << canonical::Encode(canonical::Value(std::move(m))).value() << "\n";
  return manifest;
}

}  // namespace darovidiz::acp::testing
