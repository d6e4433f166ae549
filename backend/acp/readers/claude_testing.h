// A pinned Claude bundle for tests: the adapter's entry (any script), the fake Claude agent SDK
// of the test peers with its package file and its scenario file beside it, all listed in the
// manifest. The reader proves only the SDK's own files, so a test may rewrite the scenario after
// the bundle is loaded.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "acp/readers/bundle_testing.h"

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
  if (package_json.empty())
    package_json = R"({"name":"@anthropic-ai/claude-agent-sdk","version":")" + sdk_version +
                   R"(","main":"sdk.mjs","type":"module"})";
  const std::string sdk =
      ReadWhole(DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/claude-sdk-fake/sdk.mjs");
  const std::string dir(kClaudeSDKDir);
  return WritePinnedBundle(
      root,
      {"claude", "claude-agent-acp", "@agentclientprotocol/claude-agent-acp", "0.70.0",
       std::string(kClaudeEntry), std::string(64, '7'), minimum_node_major},
      {{std::string(kClaudeEntry), entry_text},
       {dir + "/package.json", package_json},
       {dir + "/sdk.mjs", sdk},
       {dir + "/scenario.json", scenario}});
}

}  // namespace darovidiz::acp::testing
