// Runtime descriptors: the small JSON file a release places beside each packaged agent runtime,
// naming its host, reviewed adapter, policies and, for the Node-run hosts, where the bundle
// manifest (with its SHA-256), the artifact root and the entry lie under the runtime root.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acp/artifacts/bundle.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

inline constexpr int64_t kMaxRuntimeDescriptorBytes = 1048576;

struct RuntimeDescriptor {
  int64_t schema_version = 0;
  std::string format;
  std::string host_id;
  std::string family;
  std::string package_name;
  std::string version;
  std::string runtime_kind;
  std::string manifest_relative_path;
  std::string manifest_sha256;
  std::string artifact_root_relative_path;
  std::string entry_relative_path;
  std::string semantic_digest;
  int64_t minimum_runtime_major = 0;
  std::string launch_policy_revision;
  std::string auth_policy_revision;
  std::string public_task_projection_policy;
  std::string executable_name;
  std::vector<std::string> automatic_auth_method_ids;
  std::string framework_prompt_transport;

  // The first broken rule of the descriptor's host; touches no file.
  errors::Status Validate() const;
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

struct LoadedRuntimeDescriptor {
  RuntimeDescriptor descriptor;
  std::optional<LoadedBundle> bundle;  // none for an external runtime
};

// Reads, proves by its expected SHA-256 and validates the descriptor at path (absolute, below the
// absolute runtime root).
errors::Result<RuntimeDescriptor> ReadRuntimeDescriptor(const std::string& path,
                                                        const std::string& expected_sha256,
                                                        const std::string& runtime_root);
// ReadRuntimeDescriptor, then for a Node-run host the bundle it names, which must agree with it.
errors::Result<LoadedRuntimeDescriptor> LoadRuntimeDescriptor(
    const platform::sync::Context& ctx, const std::string& path, const std::string& expected_sha256,
    const std::string& runtime_root, const std::string& node_path, const std::string& working_dir,
    const std::vector<std::string>& env);

// A descriptor path: relative, POSIX, clean, not leaving the runtime root.
errors::Result<std::string> SafeDescriptorRelative(const std::string& path);
// root joined with the descriptor path rel, whose resolved form must stay below the resolved
// root (links are not resolved in the answer).
errors::Result<std::string> ResolveRuntimePath(const std::string& root, const std::string& rel);

}  // namespace darovidiz::acp
