// The direct provider settings: the pinned Codex and Claude Code bundles, the pinned Grok
// executable, the four route authority digests with the proved authentication methods, and the
// paths of the reviewed Qwen Code bundle. The daemon's flags fill them, or in a packaged
// installation the runtime manifest; the two sources exclude each other.
#pragma once

#include <string>
#include <vector>

namespace darovidiz::providerconfig {

// One pinned Node bundle (Codex or Claude Code).
struct PinnedProviderFlags {
  std::string manifest;
  std::string manifest_sha256;
  std::string artifact_root;
  std::string working_directory;
  std::string model_catalog;
  bool authenticated = false;

  // Any text given or authenticated set.
  bool Any() const;
  // Every text given and authenticated set.
  bool Complete() const;
};

// One pinned Grok executable.
struct GrokProviderFlags {
  std::string executable;
  std::string working_directory;
  std::string artifact_digest;
  std::string model;
  std::string effort;
  std::string model_catalog;
  bool authenticated = false;

  bool Any() const;
  bool Complete() const;
};

// The reviewed Qwen Code bundle; never a direct setting by itself.
struct QwenProviderFlags {
  std::string bundle_root;
  std::string archive;
};

struct ProviderFlags {
  std::string workspace_digest;
  std::string os_digest;
  std::string provider_home_digest;
  std::string mcp_digest;
  std::vector<std::string> auth_methods;
  PinnedProviderFlags codex;
  PinnedProviderFlags claude;
  GrokProviderFlags grok;
  QwenProviderFlags qwen;
};

// Whether any direct provider setting is given: an authority digest, an authentication method,
// or any Codex, Claude Code or Grok setting. The Qwen paths do not count.
bool HasDirectProviderSettings(const ProviderFlags& providers);

// A runtime descriptor named by path and expected SHA-256.
struct RuntimeDescriptorRef {
  std::string path;
  std::string sha256;
};

}  // namespace darovidiz::providerconfig
