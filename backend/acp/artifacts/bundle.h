// Pinned runtime bundles: the npm package tree of the Codex or Claude adapter with a manifest
// listing every file's size and SHA-256. LoadPinnedBundle proves the manifest by the digest the
// release gives, every file by the manifest, the Node executable by name, version and digest,
// and turns them into a ready launch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/artifacts/adapters.h"
#include "acp/connection/claude_candidates.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

inline constexpr int64_t kMaxBundleManifestBytes = 4194304;
inline constexpr int64_t kMaxBundleFiles = 20000;
inline constexpr int64_t kMaxBundleBytes = 805306368;

struct BundleFile {
  std::string path;
  std::string sha256;
  int64_t size = 0;
};

struct BundleManifest {
  int64_t schema_version = 0;
  std::string format;
  std::string target;
  std::string host_id;
  std::string family;
  std::string package_name;
  std::string package_version;
  std::string entry;
  std::vector<std::string> supported_platforms;
  int64_t minimum_node_major = 0;
  int64_t file_count = 0;
  int64_t total_bytes = 0;
  std::string asset_tree_sha256;
  std::string semantic_tree_sha256;
  canonical::Value native_package;
  canonical::Value packages;
  std::vector<BundleFile> files;
};

// A failure about one path of a bundle: a stable code and the path, for start-up diagnostics.
// Its error text is the message alone; the cause (when there is one) is the error's cause.
class BundleAttestationError : public errors::Detail {
 public:
  BundleAttestationError(std::string code, std::string path)
      : code_(std::move(code)), path_(std::move(path)) {}
  const std::string& FailureCode() const { return code_; }
  const std::string& VerificationPath() const { return path_; }

 private:
  std::string code_, path_;
};

// The attestation detail reachable from err, or nullptr.
const BundleAttestationError* BundleAttestationOf(const errors::Error& err);

// The adapter of a loaded bundle: the pinned adapter and the LaunchSpec fixed by the load.
class LoadedAdapter : public Adapter {
 public:
  LoadedAdapter(std::shared_ptr<const PinnedAdapter> pinned, LaunchSpec spec)
      : pinned_(std::move(pinned)), spec_(std::move(spec)) {}
  LaunchSpec Launch() const override { return spec_; }
  std::string Provider() const override { return pinned_->Provider(); }

 private:
  std::shared_ptr<const PinnedAdapter> pinned_;
  LaunchSpec spec_;
};

struct LoadedBundle {
  BundleManifest manifest;
  std::shared_ptr<const LoadedAdapter> adapter;
  std::string semantic_digest;
  std::string node_version;  // "v<major>.<minor>.<patch>"
  std::string artifact_root;
  bool claude_sdk_controls_proved = false;
  // The bundle's pinned Claude model registry; nullopt for a bundle without one.
  std::optional<ClaudeModelCandidates> claude_model_registry;
};

// Loads a bundle for host "codex" or "claude". env is the daemon's environment; the launch gets
// only its allowed entries.
errors::Result<LoadedBundle> LoadPinnedBundle(
    const platform::sync::Context& ctx, const std::string& manifest_path,
    const std::string& release_authority_digest, const std::string& artifact_root,
    const std::string& node_path, const std::string& working_dir, const std::string& host,
    const std::vector<std::string>& env);

// Checks every record's file below root with up to workers threads; the failure of the first
// record in order, else the context's error, else none.
errors::Status VerifyBundleFiles(const platform::sync::Context& ctx, const std::string& root,
                                 const std::vector<BundleFile>& files, int workers);

}  // namespace darovidiz::acp
