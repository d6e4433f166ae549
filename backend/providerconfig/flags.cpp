/*
 * Tells settings that were not given from those given in part or in full: Any is true from the
 * first field set, Complete only when none is missing, so Any without Complete marks a partial
 * group. A field added to either struct has to join both tests.
 */
#include "providerconfig/flags.h"

namespace darovidiz::providerconfig {

bool PinnedProviderFlags::Any() const {
  return !manifest.empty() || !manifest_sha256.empty() || !artifact_root.empty() ||
         !working_directory.empty() || !model_catalog.empty() || authenticated;
}

bool PinnedProviderFlags::Complete() const {
  return !manifest.empty() && !manifest_sha256.empty() && !artifact_root.empty() &&
         !working_directory.empty() && !model_catalog.empty() && authenticated;
}

bool GrokProviderFlags::Any() const {
  return !executable.empty() || !working_directory.empty() || !artifact_digest.empty() ||
         !model.empty() || !effort.empty() || !model_catalog.empty() || authenticated;
}

bool GrokProviderFlags::Complete() const {
  return !executable.empty() && !working_directory.empty() && !artifact_digest.empty() &&
         !model.empty() && !effort.empty() && !model_catalog.empty() && authenticated;
}

// Asks Any, not Complete, so a lone grok.effort already counts as a direct setting.
bool HasDirectProviderSettings(const ProviderFlags& p) {
  return p.codex.Any() || p.claude.Any() || p.grok.Any() || !p.workspace_digest.empty() ||
         !p.os_digest.empty() || !p.provider_home_digest.empty() || !p.mcp_digest.empty() ||
         !p.auth_methods.empty();
}

}  // namespace darovidiz::providerconfig
