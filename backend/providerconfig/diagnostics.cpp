/*
 * Turns start-up results into log events whose variable text is held to fixed lists. Both
 * functions fill in the event of a run without an error, let runtimediag::ApplyError classify a
 * failure, and then refine error_type and emit. Stage names, host ids, start-up messages and
 * bundle codes are each matched against known values before they are used, so free error text is
 * not copied here into a code or message.
 */
#include "providerconfig/diagnostics.h"

#include <algorithm>
#include <array>

#include "acp/artifacts/bundle.h"

namespace darovidiz::providerconfig {

namespace {

constexpr std::array<std::string_view, 5> kStages{"startup", "runtime_compose", "runtime_manifest",
                                                  "session_recovery", "provider_attestation"};

// Matched literally against the error's text, so rewording a message where it is raised, without
// changing it here, drops it from the event.
constexpr std::array<std::string_view, 9> kKnownMessages{
    "desktop gateway requires 127.0.0.1 and dynamic port",
    "desktop development gateway requires 127.0.0.1 and dynamic port",
    "node executable is unavailable",
    "runtime workspace root must be absolute",
    "workspace and agent are required",
    "dashboard directory is required",
    "serve-dev requires an explicit Base runtime manifest for provider routes",
    "another daemon serves this workspace",
    "workspace folder cannot be claimed",
};

constexpr std::array<std::string_view, 8> kBundleCodes{
    "bundle_file_unavailable",    "bundle_root_unavailable",      "bundle_file_unreadable",
    "bundle_file_digest_changed", "bundle_file_size_changed",     "node_version_failed",
    "node_runtime_unavailable",   "working_directory_unavailable"};

// duration_cast drops the fraction: 1999 microseconds count as 1 millisecond.
int64_t Millis(SteadyTime start, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

}  // namespace

void StartupDiagnostic(runtimediag::Log* log, std::string_view stage, SteadyTime start,
                       const std::optional<platform::errors::Error>& err, std::string_view check,
                       SteadyTime now) {
  if (log == nullptr) return;
  // The stage becomes part of the event code, so a new stage has to be added to kStages or its
  // events silently vanish.
  if (std::find(kStages.begin(), kStages.end(), stage) == kStages.end()) return;
  runtimediag::Event e;
  e.component = "gateway";
  e.level = "info";
  e.code = "gateway_" + std::string(stage);
  e.phase = std::string(stage);
  e.outcome = "ok";
  e.duration_ms = Millis(start, now);
  if (err) {
    // Has to run before the refinement below, which reads the error_type it leaves and adds to it.
    runtimediag::ApplyError(e, *err);
    const std::string text = err->Message();
    // A known text, or one followed by what it concerns (a path, never written): the known
    // text alone.
    for (std::string_view known : kKnownMessages) {
      if (text == known ||
          (text.starts_with(known) && text.substr(known.size()).starts_with(": "))) {
        e.error_message = std::string(known);
        // A refusal that names the process holding what was refused (another daemon's lock):
        // its id, which tells which process to stop, and never the path.
        constexpr std::string_view kHolder = " (process ";
        // The last occurrence is taken, because a path earlier in the text may itself contain "
        // (process ".
        const size_t at = text.rfind(kHolder);
        if (at != std::string::npos && text.ends_with(" holds it)")) {
          // The 10 is the length of " holds it)". For "another daemon serves this workspace: /w
          // (process 4711 holds it)" at is 40 and the size 64, so 64 - 40 - 10 - 10 = 4
          // characters, "4711", are cut out and the message becomes "another daemon serves this
          // workspace (process 4711)".
          const std::string pid =
              text.substr(at + kHolder.size(), text.size() - at - kHolder.size() - 10);
          // Ten digits are enough for any unsigned 32-bit id. Anything else between the markers is
          // left out, and the known text stands alone.
          if (!pid.empty() && pid.size() <= 10 &&
              std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            e.error_message += " (process " + pid + ")";
        }
        break;
      }
    }
    // A full disk is the cause whatever the system call, and a stop whatever step it met: its
    // name alone, the one the refusal's line gives.
    if (!check.empty()) {
      // A check "port" with class "timeout" gives "port_timeout", and with "unclassified" just
      // "port"; "disk_full" stays "disk_full" whatever the class.
      e.error_type =
          e.error_type == "unclassified" || check == "disk_full" || check == "startup_stopped"
              ? std::string(check)
              : std::string(check) + "_" + e.error_type;
    }
  }
  log->Emit(std::move(e));
}

void ProviderAttestationDiagnostic(runtimediag::Log* log, std::string_view host_id,
                                   std::string_view node, std::string_view path,
                                   std::string_view version, SteadyTime start,
                                   const std::optional<platform::errors::Error>& err,
                                   SteadyTime now) {
  // The host id goes into the event code, so only these two are let through; any other host yields
  // no event.
  if (log == nullptr || (host_id != "codex" && host_id != "claude_code")) return;
  runtimediag::Event e;
  e.component = "gateway";
  e.level = "info";
  e.code = "gateway_provider_attestation_" + std::string(host_id);
  e.phase = "provider_attestation";
  e.outcome = "ok";
  e.duration_ms = Millis(start, now);
  e.executable = std::string(node);
  e.path = std::string(path);
  e.version = std::string(version);
  if (err) {
    runtimediag::ApplyError(e, *err);
    if (const acp::BundleAttestationError* b = acp::BundleAttestationOf(*err)) {
      const std::string code = b->FailureCode();
      // A code outside the list leaves the path given by the caller and the class from ApplyError
      // in place. A listed one points the event at the path that failed verification, and
      // "node_version_failed" with class "timeout" becomes "node_version_failed_timeout".
      if (std::find(kBundleCodes.begin(), kBundleCodes.end(), code) != kBundleCodes.end()) {
        e.path = b->VerificationPath();
        e.error_type = e.error_type == "unclassified" ? code : code + "_" + e.error_type;
      }
    }
  }
  log->Emit(std::move(e));
}

}  // namespace darovidiz::providerconfig
