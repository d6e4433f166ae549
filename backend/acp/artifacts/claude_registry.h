// The Claude model registry of a pinned Claude bundle: the registry sidecar in the adapter's dist
// folder and the provenance addenda that tie it, the adapter's entry file and the Claude agent
// SDK together by their digests. Every file read is one the manifest lists, read once within its
// size bound and checked against its record while it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "acp/artifacts/bundle.h"
#include "acp/connection/claude_candidates.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

// Every refusal of the registry, whatever its cause.
inline const errors::Error kErrClaudeModelRegistryAuthority =
    errors::Error("acp: Claude model registry authority is invalid");

inline constexpr std::string_view kClaudeProvenancePath = "UPSTREAM_PROVENANCE.json";
inline constexpr std::string_view kClaudeRegistrySidecarPath =
    "node_modules/@agentclientprotocol/claude-agent-acp/dist/vantorel-claude-model-registry.json";
inline constexpr std::string_view kClaudeAdapterEntryPath =
    "node_modules/@agentclientprotocol/claude-agent-acp/dist/acp-agent.js";
inline constexpr std::string_view kClaudeSDKManifestPath =
    "node_modules/@anthropic-ai/claude-agent-sdk/package.json";
inline constexpr std::string_view kClaudeSDKSourcePath =
    "node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs";

inline constexpr int64_t kClaudeProvenanceLimit = 1048576;
inline constexpr int64_t kClaudeSmallFileLimit = 131072;
inline constexpr int64_t kClaudeEntryLimit = 8388608;
inline constexpr int64_t kClaudeSourceLimit = 805306368;

// The registry (nullopt for a bundle without one) and whether the SDK 0.3.306 model and effort
// controls are proved; the flag is false whenever there is no registry.
struct ClaudeRegistryControls {
  std::optional<ClaudeModelCandidates> registry;
  bool sdk_controls_proved = false;
};
// A bundle that lists neither the provenance file nor the sidecar, or whose provenance holds no
// addendum while the sidecar is not listed, has no registry; any inconsistency is
// kErrClaudeModelRegistryAuthority.
errors::Result<ClaudeRegistryControls> LoadClaudeModelRegistryControls(
    const std::string& artifact_root, const BundleManifest& manifest);

// The native Claude package of a manifest target ("@anthropic-ai/claude-agent-sdk-darwin-x64"),
// or nullopt for a target outside the six that have one.
std::optional<std::string> ClaudeRegistryNativePackage(std::string_view target);

// One SDK 0.3.306 patch stage: an object of exactly the six stage members with this revision and
// preimage; its final digest, or nullopt.
std::optional<std::string> ClaudeRegistrySDK306Stage(const canonical::Value& stage,
                                                     std::string_view revision,
                                                     std::string_view preimage);
// Whether the digest chain of the provenance ends at the adapter entry's listed digest for this
// SDK version: the registry patch alone for SDK 0.3.232, the registry patch followed by both
// SDK 0.3.306 stages for SDK 0.3.306.
bool ClaudeRegistrySidecarProof(canonical::ObjectView provenance,
                                const std::map<std::string, std::string>& addendum,
                                std::string_view entry_sha256, std::string_view sdk_version);

// Hooks run between the steps of a pinned file's copy; each is skipped when empty (the product
// sets none: tests replace or grow the file there).
struct ClaudeRegistryCopySteps {
  std::function<void()> after_stat;  // after the path's first stat, before it is opened
  std::function<void()> after_open;  // after the open file's stat, before it is read
  std::function<void()> after_read;  // after it was read, before the path's second stat
};

// Copies the listed file below root into out (nullptr: only checks it): a safe listed path, a
// direct regular file of the listed size within limit, the same file while it is open, and the
// listed digest over exactly the listed bytes.
errors::Status CopyClaudeRegistryPinnedFile(std::string* out, const std::string& root,
                                            const std::map<std::string, BundleFile>& files,
                                            std::string_view path, int64_t limit,
                                            const ClaudeRegistryCopySteps& steps = {});

}  // namespace darovidiz::acp
