// The configuration of a daemon-running subcommand and the flags every one of them shares: the
// trusted workspace and agent identity, the packaged runtime's paths and the direct provider
// settings (authority digests, proved authentication methods and the pinned Codex, Claude,
// Grok and Qwen settings).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/darovidiz/entry.h"
#include "platform/flags/flags.h"

namespace darovidiz::cmd {

namespace flags = platform::flags;

// The Qwen Code release whose Windows x64 bundle is reviewed; named in the Qwen flags' help.
inline constexpr std::string_view kReviewedQwenCodeVersion = "0.15.6";

// The settings of a pinned provider bundle (Codex or Claude).
struct PinnedProviderFlags {
  std::string manifest;
  std::string manifestSHA256;
  std::string artifactRoot;
  std::string workingDirectory;
  std::string modelCatalog;
  bool authenticated = false;
};

struct GrokProviderFlags {
  std::string executable;
  std::string workingDirectory;
  std::string artifactDigest;
  std::string model;
  std::string effort;
  std::string modelCatalog;
  bool authenticated = false;
};

struct QwenProviderFlags {
  std::string bundleRoot;
  std::string archive;
};

// The direct provider settings.
struct ProviderFlags {
  std::string workspaceDigest;
  std::string osDigest;
  std::string providerHomeDigest;
  std::string mcpDigest;
  std::vector<std::string> authMethods;
  PinnedProviderFlags codex;
  PinnedProviderFlags claude;
  GrokProviderFlags grok;
  QwenProviderFlags qwen;
};

// A runtime descriptor named by path and expected SHA-256.
struct RuntimeDescriptorRef {
  std::string path;
  std::string sha256;
};

// One invocation's configuration: the flags fill the identity, paths and provider settings;
// the command and the composition fill the rest.
struct Config {
  bool prepareSwitchTarget = false;
  bool desktopBrowser = false;
  bool desktopComputer = false;
  bool desktopInteractions = false;
  std::string workspaceRoot;
  std::string workspaceID;
  std::string agentID;
  std::string dashboard;
  std::string node;
  ProviderFlags providers;
  std::string runtimeManifest;
  std::string genericACPRegistrations;
  std::string genericACPRegistrationsSHA256;
  std::string mcpGlobalCatalog;
  std::string runtimeRoot;
  std::string frameworkRulesRoot;
  std::vector<RuntimeDescriptorRef> descriptors;
};

// A repeatable text flag: each occurrence appends its text unchanged; a text that is empty
// after trimming white space is refused with "empty auth method". Its text form joins the
// elements with ",".
class AppendValues final : public flags::Value {
 public:
  explicit AppendValues(std::vector<std::string>* values) : values_(values) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::vector<std::string>* values_;
};

// Registers the common flags on set and returns the record they fill when set parses; the set
// points into the record, which must outlive its parse.
std::unique_ptr<Config> common(flags::FlagSet& set);

// Registers the six flags "acp-<provider>-..." of a pinned provider bundle, writing to target.
void bindProviderFlags(flags::FlagSet& set, std::string_view provider, PinnedProviderFlags* target);

// The identity checks of a parsed configuration: an absolute workspace root ("runtime
// workspace root must be absolute"), then non-blank workspace and agent ids ("workspace and
// agent are required").
Status validateConfig(const Config& config);

}  // namespace darovidiz::cmd
