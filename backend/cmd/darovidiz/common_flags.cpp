#include "cmd/darovidiz/common_flags.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace darovidiz::cmd {

namespace text = platform::text;

Status AppendValues::Set(std::string_view value) {
  if (text::TrimSpace(value).empty()) return errors::Fail("empty auth method");
  values_->emplace_back(value);
  return {};
}

std::string AppendValues::String() const {
  std::string out;
  for (size_t i = 0; i < values_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*values_)[i];
  }
  return out;
}

void bindProviderFlags(flags::FlagSet& set, std::string_view provider,
                       PinnedProviderFlags* target) {
  const std::string prefix = fmt::format("acp-{}", provider);
  set.StringVar(&target->manifest, prefix + "-manifest", "", "absolute signed manifest");
  set.StringVar(&target->manifestSHA256, prefix + "-manifest-sha256", "", "manifest SHA-256");
  set.StringVar(&target->artifactRoot, prefix + "-artifact-root", "",
                "absolute provisioned artifact root");
  set.StringVar(&target->workingDirectory, prefix + "-working-directory", "",
                "absolute provider working directory");
  set.StringVar(&target->modelCatalog, prefix + "-model-catalog", "",
                "absolute proved model-catalog JSON");
  set.BoolVar(&target->authenticated, prefix + "-authenticated", false,
              "operator-proved provider authentication");
}

std::unique_ptr<Config> common(flags::FlagSet& set) {
  auto config = std::make_unique<Config>();
  Config& c = *config;
  ProviderFlags& p = c.providers;
  // Two names of one setting: whichever comes later on the command line wins.
  set.StringVar(&c.workspaceRoot, "runtime-workspace-root", "", "trusted absolute workspace root");
  set.StringVar(&c.workspaceRoot, "workspace-root", "", "trusted absolute workspace root");
  set.StringVar(&c.workspaceID, "workspace", "local", "trusted workspace id");
  set.StringVar(&c.agentID, "agent", "dashboard-browser", "trusted agent id");
  set.StringVar(&c.node, "node-executable", "", "absolute provisioned Node executable");
  set.StringVar(&c.runtimeManifest, "runtime-manifest", "",
                "absolute local-CLI runtime proof manifest");
  set.StringVar(&c.genericACPRegistrations, "generic-acp-registrations", "",
                "absolute desktop-owned generic ACP registration store");
  set.StringVar(&c.genericACPRegistrationsSHA256, "generic-acp-registrations-sha256", "",
                "exact generic ACP registration store SHA-256");
  set.StringVar(&c.mcpGlobalCatalog, "mcp-global-catalog", "",
                "trusted absolute profile-owned external MCP catalog");
  set.StringVar(&p.workspaceDigest, "acp-workspace-digest", "",
                "verified stable workspace authority SHA-256");
  set.StringVar(&p.osDigest, "acp-os-principal-digest", "",
                "verified stable OS-principal authority SHA-256");
  set.StringVar(&p.providerHomeDigest, "acp-provider-home-digest", "",
                "verified stable provider-home authority SHA-256");
  set.StringVar(&p.mcpDigest, "acp-mcp-digest", "", "verified stable MCP authority SHA-256");
  set.Var(std::make_unique<AppendValues>(&p.authMethods), "acp-auth-method",
          "proved authentication method (repeatable)");
  bindProviderFlags(set, "codex", &p.codex);
  bindProviderFlags(set, "claude", &p.claude);
  set.StringVar(&p.grok.executable, "acp-grok-executable", "", "absolute Grok executable");
  set.StringVar(&p.grok.workingDirectory, "acp-grok-working-directory", "",
                "absolute Grok working directory");
  set.StringVar(&p.grok.artifactDigest, "acp-grok-artifact-sha256", "",
                "verified Grok executable artifact SHA-256");
  set.StringVar(&p.grok.model, "acp-grok-model", "", "immutable Grok model");
  set.StringVar(&p.grok.effort, "acp-grok-effort", "", "immutable Grok effort");
  set.StringVar(&p.grok.modelCatalog, "acp-grok-model-catalog", "",
                "absolute proved model-catalog JSON");
  set.BoolVar(&p.grok.authenticated, "acp-grok-authenticated", false,
              "operator-proved Grok authentication");
  set.StringVar(&p.qwen.bundleRoot, "qwen-bundle-root", "",
                fmt::format("absolute reviewed Qwen Code {} Windows x64 bundle root",
                            kReviewedQwenCodeVersion));
  set.StringVar(
      &p.qwen.archive, "qwen-bundle-archive", "",
      fmt::format("absolute reviewed Qwen Code {} Windows x64 archive", kReviewedQwenCodeVersion));
  return config;
}

Status validateConfig(const Config& config) {
  if (config.workspaceRoot.empty() || config.workspaceRoot[0] != '/') {
    return errors::Fail("runtime workspace root must be absolute");
  }
  if (text::TrimSpace(config.workspaceID).empty() || text::TrimSpace(config.agentID).empty()) {
    return errors::Fail("workspace and agent are required");
  }
  return {};
}

}  // namespace darovidiz::cmd
