/*
 * Declares the command-line flags that commands share and ties each one to a field of a Config, so
 * parsing the flag set fills the Config directly. CommonFlags allocates the Config and binds the
 * flags, using BindProviderFlags for the providers that take the same group of flags and
 * AppendValues for the one flag that may be repeated. The caller then parses the set and passes
 * the result to ValidateConfig, which checks values that only exist after the parse.
 */
#include "cmd/darovidiz/common_flags.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace darovidiz::cmd {

namespace text = platform::text;

// Trimming serves only the blank test: " " is refused and leaves the list as it was, while " a "
// is stored with its spaces. Each accepted call adds one entry, duplicates included, and a comma
// does not split a value.
Status AppendValues::Set(std::string_view value) {
  if (text::TrimSpace(value).empty()) return errors::Fail("empty auth method");
  values_->emplace_back(value);
  return {};
}

// Joins the entries without quoting, so {"a", "b"} gives "a,b" and an empty list gives an empty
// string.
std::string AppendValues::String() const {
  std::string out;
  for (size_t i = 0; i < values_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*values_)[i];
  }
  return out;
}

// The provider name becomes part of each flag: "codex" gives -acp-codex-manifest,
// -acp-codex-authenticated and so on. The set keeps pointers into target, which must therefore
// outlive the parse.
void BindProviderFlags(flags::FlagSet& set, std::string_view provider,
                       PinnedProviderFlags* target) {
  const std::string prefix = fmt::format("acp-{}", provider);
  set.StringVar(&target->manifest, prefix + "-manifest", "", "absolute signed manifest");
  set.StringVar(&target->manifest_sha256, prefix + "-manifest-sha256", "", "manifest SHA-256");
  set.StringVar(&target->artifact_root, prefix + "-artifact-root", "",
                "absolute provisioned artifact root");
  set.StringVar(&target->working_directory, prefix + "-working-directory", "",
                "absolute provider working directory");
  set.StringVar(&target->model_catalog, prefix + "-model-catalog", "",
                "absolute proved model-catalog JSON");
  set.BoolVar(&target->authenticated, prefix + "-authenticated", false,
              "operator-proved provider authentication");
}

std::unique_ptr<Config> CommonFlags(flags::FlagSet& set) {
  // On the heap because the flags below hold addresses of its fields: returning the pointer leaves
  // those addresses valid. The caller must keep the Config alive until the set has been parsed.
  auto config = std::make_unique<Config>();
  Config& c = *config;
  ProviderFlags& p = c.providers;
  // Two names of one setting: whichever comes later on the command line wins.
  set.StringVar(&c.workspace_root, "runtime-workspace-root", "",
                "trusted absolute workspace root: the folder the agents work in");
  set.StringVar(&c.workspace_root, "workspace-root", "", "the same as -runtime-workspace-root");
  set.StringVar(&c.workspace_id, "workspace", "local", "trusted workspace id");
  set.StringVar(&c.agent_id, "agent", "dashboard-browser", "trusted agent id");
  set.StringVar(&c.node, "node-executable", "", "absolute provisioned Node executable");
  set.StringVar(&c.runtime_manifest, "runtime-manifest", "",
                "absolute local-CLI runtime proof manifest");
  set.StringVar(&c.generic_acp_registrations, "generic-acp-registrations", "",
                "absolute desktop-owned generic ACP registration store");
  set.StringVar(&c.generic_acp_registrations_sha256, "generic-acp-registrations-sha256", "",
                "exact generic ACP registration store SHA-256");
  set.StringVar(&c.mcp_global_catalog, "mcp-global-catalog", "",
                "trusted absolute profile-owned external MCP catalog");
  set.StringVar(&c.mcp_env_passthrough, "mcp-env-passthrough", "",
                "comma-separated daemon variables external MCP servers may reference");
  set.StringVar(&p.workspace_digest, "acp-workspace-digest", "",
                "verified stable workspace authority SHA-256");
  set.StringVar(&p.os_digest, "acp-os-principal-digest", "",
                "verified stable OS-principal authority SHA-256");
  set.StringVar(&p.provider_home_digest, "acp-provider-home-digest", "",
                "verified stable provider-home authority SHA-256");
  set.StringVar(&p.mcp_digest, "acp-mcp-digest", "", "verified stable MCP authority SHA-256");
  // Given twice, as a and then b, this flag yields {"a", "b"}, where a string flag would keep only
  // b.
  set.Var(std::make_unique<AppendValues>(&p.auth_methods), "acp-auth-method",
          "proved authentication method (repeatable)");
  BindProviderFlags(set, "codex", &p.codex);
  BindProviderFlags(set, "claude", &p.claude);
  // Grok is bound by hand because its fields differ: an executable, model and effort in place of a
  // manifest and artifact root.
  set.StringVar(&p.grok.executable, "acp-grok-executable", "", "absolute Grok executable");
  set.StringVar(&p.grok.working_directory, "acp-grok-working-directory", "",
                "absolute Grok working directory");
  set.StringVar(&p.grok.artifact_digest, "acp-grok-artifact-sha256", "",
                "verified Grok executable artifact SHA-256");
  set.StringVar(&p.grok.model, "acp-grok-model", "", "immutable Grok model");
  set.StringVar(&p.grok.effort, "acp-grok-effort", "", "immutable Grok effort");
  set.StringVar(&p.grok.model_catalog, "acp-grok-model-catalog", "",
                "absolute proved model-catalog JSON");
  set.BoolVar(&p.grok.authenticated, "acp-grok-authenticated", false,
              "operator-proved Grok authentication");
  // Both Qwen fields start out empty; the defaults named in the help texts are not filled in here.
  set.StringVar(&p.qwen.bundle_root, "qwen-bundle-root", "",
                "absolute root of the reviewed Qwen Code bundle (default, with neither Qwen flag "
                "given: the runtime manifest's runtime/qwen_code)");
  set.StringVar(
      &p.qwen.archive, "qwen-bundle-archive", "",
      "absolute reviewed Qwen Code package archive the bundle was unpacked from (default, "
      "with neither Qwen flag given: the runtime manifest's "
      "runtime/qwen-code-qwen-code-0.23.4.tgz)");
  return config;
}

// Run this after the parse: the root's default is empty, so an unparsed Config fails. The
// workspace and agent have defaults and fail only when set to blank text.
Status ValidateConfig(const Config& config) {
  // Only the first character is tested, without trimming: "/srv/w" passes, "srv/w" and " /srv/w"
  // fail, and the folder need not exist.
  if (config.workspace_root.empty() || config.workspace_root[0] != '/') {
    return errors::Fail("runtime workspace root must be absolute");
  }
  if (text::TrimSpace(config.workspace_id).empty() || text::TrimSpace(config.agent_id).empty()) {
    return errors::Fail("workspace and agent are required");
  }
  return {};
}

}  // namespace darovidiz::cmd
