// Launch adapters: how one agent runtime process is started. The four pinned hosts (Codex and
// Claude under Node from a verified bundle, Qwen, Grok) each have a constructor that refuses
// anything but the reviewed artifact, and every adapter's environment comes from one allow-list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/launch.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The reviewed adapter and runtime versions, and the framework prompt transports named after them.
inline constexpr std::string_view kReviewedCodexVersion = "1.13.1";
inline constexpr std::string_view kReviewedClaudeVersion = "0.70.0";
inline constexpr std::string_view kReviewedQwenVersion = "0.23.4";
inline constexpr std::string_view kCodexAddendumTransport = "codex-acp-1.13.1-addendum-v1";
inline constexpr std::string_view kClaudeAddendumTransport = "claude-acp-0.70.0-addendum-v1";
inline constexpr std::string_view kQwenAppendTransport = "qwen-code-0.23.4-append-system-prompt-v1";

// How to start one agent runtime; immutable once built, so it may be used from any thread.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // A fresh LaunchSpec on every call.
  virtual LaunchSpec Launch() const = 0;
  virtual std::string Provider() const = 0;
};

struct PinnedArtifact {
  std::string runtime;  // the program started
  std::string entry;    // the script Node runs; the executable again when it runs alone
  std::string version;  // "native" for Grok
  std::string artifact_digest;
  std::string working_dir;
  std::string profile_id;  // empty unless a bundle supplies one
};

class PinnedAdapter : public Adapter {
 public:
  PinnedAdapter(std::string provider, PinnedArtifact artifact, std::vector<std::string> args,
                std::optional<std::vector<std::string>> env)
      : provider_(std::move(provider)),
        artifact_(std::move(artifact)),
        args_(std::move(args)),
        env_(std::move(env)) {}
  LaunchSpec Launch() const override;
  std::string Provider() const override { return provider_; }
  // "<provider>/<version>".
  std::string String() const { return provider_ + "/" + artifact_.version; }
  const PinnedArtifact& Artifact() const { return artifact_; }

 private:
  std::string provider_;
  PinnedArtifact artifact_;
  std::vector<std::string> args_;
  std::optional<std::vector<std::string>> env_;  // nullopt: set by whoever launches it
};

// The checks every pinned artifact passes: absolute direct runtime, entry and working
// directory, a version and a SHA-256 artifact digest, no NUL, no Python launcher.
errors::Status ValidateArtifact(std::string_view runtime, std::string_view entry,
                                std::string_view version, std::string_view artifact_digest,
                                std::string_view working_dir);

// Node running the reviewed npm adapter. An empty version is the reviewed one. The launch has no
// environment until the bundle loader gives it one.
errors::Result<std::shared_ptr<const PinnedAdapter>> NewCodexAdapter(
    std::string_view node, std::string_view entry, std::string_view version,
    std::string_view artifact_digest, std::string_view working_dir, std::string_view profile_id);
errors::Result<std::shared_ptr<const PinnedAdapter>> NewClaudeAdapter(
    std::string_view node, std::string_view entry, std::string_view version,
    std::string_view artifact_digest, std::string_view working_dir, std::string_view profile_id);
// The qwen executable, or Node with the bundle's cli-entry.js (entry non-empty).
errors::Result<std::shared_ptr<const PinnedAdapter>> NewQwenAdapter(
    std::string_view executable, std::string_view entry, std::string_view working_dir,
    std::string_view executable_sha256, const std::vector<std::string>& env);
// NewQwenAdapter for the Node and cli-entry.js of a Qwen bundle that was verified just before
// (QwenBundle::VerifiedAdapter): that walk met both as regular files beneath the bundle's direct
// root without following a link, so their paths are not proved direct a second time; every
// other check stands.
errors::Result<std::shared_ptr<const PinnedAdapter>> NewQwenBundleAdapter(
    std::string_view executable, std::string_view entry, std::string_view working_dir,
    std::string_view executable_sha256, const std::vector<std::string>& env);
// The native grok executable with the fixed hardened argument list.
errors::Result<std::shared_ptr<const PinnedAdapter>> NewGrokAdapter(
    std::string_view executable, std::string_view working_dir, std::string_view model,
    std::string_view reasoning_effort, std::string_view artifact_digest,
    std::string_view permission_mode, const std::vector<std::string>& env);

// The entries of env whose names a child may inherit (InheritedEnvironmentName of the launch
// layer's allow-list), kept as written and sorted bytewise. A malformed entry fails the whole list
// ("acp: invalid process environment"), as does an allowed name given twice ("acp: duplicate
// process environment key").
errors::Result<std::vector<std::string>> SafeACPEnvironment(const std::vector<std::string>& env);

}  // namespace darovidiz::acp
