// The start-up diagnostic events: one "gateway_<stage>" event per start-up stage, and one
// provider attestation event per verification of a Codex or Claude Code descriptor.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "runtimediag/log.h"

namespace darovidiz::providerconfig {

using SteadyTime = std::chrono::steady_clock::time_point;

// Emits the event of stage ("startup", "runtime_compose", "runtime_manifest",
// "session_recovery" or "provider_attestation"; any other is ignored) measured from start; a
// null log does nothing. A failure's text is copied into error_message only when it is one of
// the known start-up messages, exactly or followed by ": " and what it concerns (a folder),
// which is left out. check, the name of the start-up check that refused
// (empty: none names it), refines error_type as a bundle attestation code does: the name alone
// where the error is otherwise unclassified, else the name, "_" and the class.
void StartupDiagnostic(runtimediag::Log* log, std::string_view stage, SteadyTime start,
                       const std::optional<platform::errors::Error>& err,
                       std::string_view check = {},
                       SteadyTime now = std::chrono::steady_clock::now());

// The attestation event of a "codex" or "claude_code" descriptor's verification.
void ProviderAttestationDiagnostic(runtimediag::Log* log, std::string_view host_id,
                                   std::string_view node, std::string_view path,
                                   std::string_view version, SteadyTime start,
                                   const std::optional<platform::errors::Error>& err,
                                   SteadyTime now = std::chrono::steady_clock::now());

}  // namespace darovidiz::providerconfig
