/*
 * Builds the launch descriptions for the pinned agent runtimes and refuses when a path, name,
 * version or digest check fails. Each constructor checks its own host's arguments first, then runs
 * the common artifact check, and returns a shared const adapter. Qwen and Grok also filter the
 * caller's environment and force their own settings into it, while Codex and Claude leave it
 * unset. Launch later copies the stored values into a LaunchSpec without looking at the disk, so
 * the file checks hold for the moment of construction.
 */
#include "acp/artifacts/adapters.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "acp/artifacts/artifact_text.h"
#include "acp/artifacts/grok_installer.h"
#include "acp/artifacts/grok_releases.h"
#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

// Not a link itself, a regular file (or a directory), and its own resolved path.
bool DirectEntry(std::string_view path, bool want_dir) {
  // Lstat reports on the last path component itself, so a symlink there is refused rather than
  // followed. A link in a parent directory gets past this test and is left to Unresolved. A failed
  // Lstat, as for a missing file, gives false.
  errors::Result<fs::FileInfo> info = fs::Lstat(path);
  return info && !info->IsSymlink() && (want_dir ? info->IsDir() : info->IsRegular());
}

// True when the path resolves to somewhere else or cannot be resolved at all. If /d/pkg-link
// points to /d/pkg, then /d/pkg-link/index.js is a plain file but resolves to /d/pkg/index.js, so
// it counts as indirect.
bool Unresolved(std::string_view path) {
  errors::Result<std::string> real = fs::RealPath(path);
  return !real || !SameFilesystemPath(*real, path);
}

// Common body of the Codex and Claude constructors. The family text goes into the version error
// alone; provider is what Launch later uses for the profile id and the projection policy. The
// command line is node followed by entry, with no further arguments.
errors::Result<std::shared_ptr<const PinnedAdapter>> NodeAdapter(
    std::string_view provider, std::string_view reviewed, std::string_view family,
    std::string_view node, std::string_view entry, std::string_view version,
    std::string_view artifact_digest, std::string_view working_dir, std::string_view profile_id) {
  // The default is filled in before the comparison, so an omitted version passes. A wrong one is
  // refused before any path is examined.
  if (version.empty()) version = reviewed;
  if (version != reviewed) {
    return errors::Fail("acp: unsupported " + std::string(family) + " version");
  }
  DZ_TRY(ValidateArtifact(node, entry, version, artifact_digest, working_dir));
  PinnedArtifact artifact{std::string(node),        std::string(entry),
                          std::string(version),     std::string(artifact_digest),
                          std::string(working_dir), std::string(profile_id)};
  return std::make_shared<const PinnedAdapter>(
      std::string(provider), std::move(artifact),
      std::vector<std::string>{std::string(node), std::string(entry)}, std::nullopt);
}

// Declared early because ValidateArtifact, which sits outside the unnamed namespace, calls it
// before its body appears. The unnamed namespace blocks of one source file are the same namespace,
// so this is the function defined further down.
errors::Status ValidateArtifactPaths(std::string_view runtime, std::string_view entry,
                                     std::string_view version, std::string_view artifact_digest,
                                     std::string_view working_dir, bool prove_components);

}  // namespace

errors::Status ValidateArtifact(std::string_view runtime, std::string_view entry,
                                std::string_view version, std::string_view artifact_digest,
                                std::string_view working_dir) {
  return ValidateArtifactPaths(runtime, entry, version, artifact_digest, working_dir,
                               /*prove_components=*/true);
}

namespace {

// The checks stop at the first fault, so their order decides which message a caller gets when
// several things are wrong. The working directory is looked up on disk even when prove_components
// is false; that flag concerns runtime and entry.
errors::Status ValidateArtifactPaths(std::string_view runtime, std::string_view entry,
                                     std::string_view version, std::string_view artifact_digest,
                                     std::string_view working_dir, bool prove_components) {
  // Has to run before the front() calls below, since front() on an empty string_view is undefined.
  if (platform::text::IsAsciiBlank(runtime) || platform::text::IsAsciiBlank(entry)) {
    return errors::Fail("acp: pinned runtime and entry are required");
  }
  if (runtime.front() != '/' || entry.front() != '/') {
    return errors::Fail("acp: pinned runtime and entry must be absolute");
  }
  if (working_dir.empty() || working_dir.front() != '/') {
    return errors::Fail("acp: pinned working directory must be absolute");
  }
  if (!DirectEntry(working_dir, true)) {
    return errors::Fail("acp: pinned working directory is unavailable or indirect");
  }
  // Needed besides DirectEntry: for work-link/. the lookup sees the directory behind the link and
  // passes, but the path resolves to the link's target and is refused here.
  if (Unresolved(working_dir)) {
    return errors::Fail("acp: pinned working directory contains indirection");
  }
  if (version.empty() || artifact_digest.empty()) {
    return errors::Fail("acp: pinned version and artifact digest are required");
  }
  if (!ValidSHA256(artifact_digest)) {
    return errors::Fail("acp: pinned artifact digest must be SHA-256");
  }
  // A NUL would cut the path short once it is handed over as a C string, so the file looked up
  // could differ from the text that was checked. Hence this comes before the disk checks of these
  // two paths.
  if (platform::text::HasNul(runtime) || platform::text::HasNul(entry))
    return errors::Fail("acp: pinned artifact contains NUL");
  // A prefix match on the lower-cased last component: Python3 and python3.12 are refused, while
  // /opt/python/node passes because its last component is node.
  if (platform::text::AsciiLower(fs::Base(runtime)).starts_with("python")) {
    return errors::Fail("acp: Python bridge fallback is not an ACP runtime");
  }
  if (!prove_components) return {};
  // When a program runs alone, runtime and entry are the same path and it is simply examined
  // twice.
  for (std::string_view p : {runtime, entry}) {
    if (!DirectEntry(p, false)) {
      return errors::Fail("acp: pinned artifact must be an existing regular non-link file");
    }
    if (Unresolved(p)) return errors::Fail("acp: pinned artifact path contains indirection");
  }
  return {};
}

}  // namespace

LaunchSpec PinnedAdapter::Launch() const {
  LaunchSpec spec;
  spec.provider = provider_;
  // Without a supplied id, one is derived from provider, version and digest, such as
  // "codex:1.13.1:" followed by the 64 hex digits. A different digest therefore gives a different
  // id.
  spec.profile_id = artifact_.profile_id.empty()
                        ? provider_ + ":" + artifact_.version + ":" + artifact_.artifact_digest
                        : artifact_.profile_id;
  spec.argv = args_;
  spec.dir = artifact_.working_dir;
  spec.env = env_;
  spec.startup_timeout = kDefaultStartupTimeout;
  spec.request_timeout = kDefaultRequestTimeout;
  spec.supports_cancel = true;
  // The policy depends on the form of the profile id as well as on the provider. Qwen and Grok get
  // none even if their id matches.
  if (Matches(Patterns().pinned_profile, spec.profile_id)) {
    if (provider_ == "codex") spec.public_task_projection_policy = "codex_subagent_activity_v1";
    if (provider_ == "claude") spec.public_task_projection_policy = "claude_agent_task_v1";
  }
  // For Codex and Claude the executable hash stays unset in the spec; their artifact digest shows
  // up there at most as part of the derived profile id.
  if (provider_ == "grok" || provider_ == "qwen") {
    spec.executable_sha256 = artifact_.artifact_digest;
  }
  return spec;
}

errors::Result<std::shared_ptr<const PinnedAdapter>> NewCodexAdapter(
    std::string_view node, std::string_view entry, std::string_view version,
    std::string_view artifact_digest, std::string_view working_dir, std::string_view profile_id) {
  return NodeAdapter("codex", kReviewedCodexVersion, "codex-acp", node, entry, version,
                     artifact_digest, working_dir, profile_id);
}

errors::Result<std::shared_ptr<const PinnedAdapter>> NewClaudeAdapter(
    std::string_view node, std::string_view entry, std::string_view version,
    std::string_view artifact_digest, std::string_view working_dir, std::string_view profile_id) {
  return NodeAdapter("claude", kReviewedClaudeVersion, "claude-agent-acp", node, entry, version,
                     artifact_digest, working_dir, profile_id);
}

namespace {

// Qwen Code's setting that lists a new session's MCP servers before session/new answers.
constexpr std::string_view kQwenMCPBeforeSession = "QWEN_CODE_LEGACY_MCP_BLOCKING";

// An empty entry selects the form where qwen runs by itself; otherwise the executable must be Node
// and entry its script. The mixed forms, qwen with a script or node without one, are refused by
// name before any disk lookup.
errors::Result<std::shared_ptr<const PinnedAdapter>> QwenAdapter(
    std::string_view executable, std::string_view entry, std::string_view working_dir,
    std::string_view executable_sha256, const std::vector<std::string>& env,
    bool prove_components) {
  if (executable.empty() || executable.front() != '/' || working_dir.empty() ||
      working_dir.front() != '/') {
    return errors::Fail("acp: Qwen executable and cwd must be absolute");
  }
  const std::string base = platform::text::AsciiLower(fs::Base(executable));
  if (entry.empty()) {
    if (base != "qwen" && base != "qwen.exe") {
      return errors::Fail("acp: Qwen route requires the exact qwen executable");
    }
  } else if ((base != "node" && base != "node.exe") ||
             platform::text::AsciiLower(fs::Base(entry)) != "cli-entry.js") {
    return errors::Fail("acp: Qwen bundle requires direct node and cli-entry.js");
  }
  if (!ValidSHA256(executable_sha256)) {
    return errors::Fail("acp: Qwen executable digest is required");
  }
  // With no script the executable fills the entry field too, because the artifact check refuses a
  // blank entry. The empty profile id makes Launch derive one.
  PinnedArtifact artifact{
      std::string(executable),           std::string(entry.empty() ? executable : entry),
      std::string(kReviewedQwenVersion), std::string(executable_sha256),
      std::string(working_dir),          ""};
  DZ_TRY(ValidateArtifactPaths(artifact.runtime, artifact.entry, artifact.version,
                               artifact.artifact_digest, artifact.working_dir, prove_components));
  std::vector<std::string> filtered = DZ_TRY(SafeACPEnvironment(env));
  // Qwen Code connects a new session's MCP servers in the background unless told to do it before
  // session/new answers; a first prompt sent meanwhile reaches the model without their tools
  // (the daemon's memory tools among them). Told so, a new session is answered once each server
  // has listed its tools or failed, within Qwen's own per-server discovery time-out.
  std::erase_if(filtered, [](const std::string& e) {
    // Names are compared without regard to case because SafeACPEnvironment keeps the caller's
    // spelling. Erasing before the push below leaves exactly one entry for this variable, whatever
    // value the caller gave.
    return platform::text::AsciiLower(std::string_view(e).substr(0, e.find('='))) ==
           platform::text::AsciiLower(kQwenMCPBeforeSession);
  });
  filtered.push_back(std::string(kQwenMCPBeforeSession) + "=1");
  // The filtered list came back sorted, but the setting was appended at its end, so the order has
  // to be restored.
  std::sort(filtered.begin(), filtered.end());
  std::vector<std::string> args{std::string(executable)};
  if (!entry.empty()) args.emplace_back(entry);
  args.emplace_back("--acp");
  return std::make_shared<const PinnedAdapter>("qwen", std::move(artifact), std::move(args),
                                               std::move(filtered));
}

}  // namespace

errors::Result<std::shared_ptr<const PinnedAdapter>> NewQwenAdapter(
    std::string_view executable, std::string_view entry, std::string_view working_dir,
    std::string_view executable_sha256, const std::vector<std::string>& env) {
  return QwenAdapter(executable, entry, working_dir, executable_sha256, env,
                     /*prove_components=*/true);
}

errors::Result<std::shared_ptr<const PinnedAdapter>> NewQwenBundleAdapter(
    std::string_view executable, std::string_view entry, std::string_view working_dir,
    std::string_view executable_sha256, const std::vector<std::string>& env) {
  return QwenAdapter(executable, entry, working_dir, executable_sha256, env,
                     /*prove_components=*/false);
}

// The digest is checked before the permission mode because it decides which modes are allowed. The
// file itself is looked up last of the artifact checks, after name, effort and mode have been
// accepted.
errors::Result<std::shared_ptr<const PinnedAdapter>> NewGrokAdapter(
    std::string_view executable, std::string_view working_dir, std::string_view model,
    std::string_view reasoning_effort, std::string_view artifact_digest,
    std::string_view permission_mode, const std::vector<std::string>& env) {
  if (executable.empty() || executable.front() != '/' || working_dir.empty() ||
      working_dir.front() != '/') {
    return errors::Fail("acp: Grok executable and cwd must be absolute");
  }
  const std::string base = platform::text::AsciiLower(fs::Base(executable));
  if (base != "grok" && base != "grok.exe" && base != "grok-native" &&
      !ValidGrokInstallerArtifact(executable)) {
    return errors::Fail("acp: Grok route requires the exact grok executable");
  }
  // An empty effort becomes "none", which is in the accepted list but adds no flag to the command
  // line.
  std::string effort = reasoning_effort.empty() ? "none" : std::string(reasoning_effort);
  if (!ValidSHA256(artifact_digest)) return errors::Fail("acp: Grok artifact digest is required");
  constexpr std::string_view kEfforts[] = {"none", "minimal", "low", "medium",
                                           "high", "xhigh",   "max"};
  if (std::find(std::begin(kEfforts), std::end(kEfforts), effort) == std::end(kEfforts)) {
    return errors::Fail("acp: unsupported Grok reasoning effort");
  }
  // The default mode needs no further proof. Another mode is accepted only if the release table's
  // gate allows it for this digest, so the same mode may pass for one build and fail for another.
  std::string mode = permission_mode.empty() ? "dontAsk" : std::string(permission_mode);
  if (mode != "dontAsk" && !GrokPermissionModeArtifactCompatible(artifact_digest, mode)) {
    return errors::Fail("acp: Grok permission launch is not qualified");
  }
  // These are 17 arguments; the two closing ones make 19, and an effort other than "none" makes
  // 21. The position of "agent" matters to the layout: the general options stand before it, the
  // model and effort after it.
  std::vector<std::string> args{std::string(executable),
                                "--cwd",
                                std::string(working_dir),
                                "--no-auto-update",
                                "--no-memory",
                                "--no-alt-screen",
                                "--no-subagents",
                                "--disable-web-search",
                                "--permission-mode",
                                mode,
                                "--sandbox",
                                "workspace",
                                "--max-turns",
                                "1",
                                "agent",
                                "--model",
                                model.empty() ? std::string("grok-4.6") : std::string(model)};
  if (effort != "none") {
    args.emplace_back("--reasoning-effort");
    args.push_back(effort);
  }
  args.emplace_back("--no-leader");
  args.emplace_back("stdio");
  PinnedArtifact artifact{std::string(executable),      std::string(executable),  "native",
                          std::string(artifact_digest), std::string(working_dir), ""};
  // The "native" version satisfies the non-empty test; no reviewed version is compared on this
  // route.
  DZ_TRY(ValidateArtifact(artifact.runtime, artifact.entry, artifact.version,
                          artifact.artifact_digest, artifact.working_dir));
  std::vector<std::string> filtered = DZ_TRY(SafeACPEnvironment(env));
  constexpr std::string_view kSubagentLimits[][2] = {{"GROK_MAX_CONCURRENT_SUBAGENTS", "1"},
                                                     {"GROK_SUBAGENTS", "0"},
                                                     {"GROK_SUBAGENTS_MAX_DEPTH", "1"},
                                                     {"GROK_SUBAGENT_LIMIT_BEHAVIOR", "fail"}};
  // Drops whatever the caller set for these names, in upper or lower case, so that the fixed
  // limits added below are the sole values the child sees.
  std::erase_if(filtered, [&](const std::string& e) {
    const std::string name = platform::text::AsciiUpper(e.substr(0, e.find('=')));
    for (const auto& limit : kSubagentLimits) {
      if (name == limit[0]) return true;
    }
    return false;
  });
  for (const auto& limit : kSubagentLimits) {
    filtered.push_back(std::string(limit[0]) + "=" + std::string(limit[1]));
  }
  std::sort(filtered.begin(), filtered.end());
  return std::make_shared<const PinnedAdapter>("grok", std::move(artifact), std::move(args),
                                               std::move(filtered));
}

// Shape is tested for each entry before its name is looked up, so a malformed entry fails the list
// even when its name would not be inherited.
errors::Result<std::vector<std::string>> SafeACPEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || platform::text::HasNul(e)) {
      return errors::Fail("acp: invalid process environment");
    }
    // The lower-cased name serves both the allow-list and the duplicate search: PATH and path
    // count as one key.
    const std::string name = platform::text::AsciiLower(std::string_view(e).substr(0, eq));
    // Skipping comes before the duplicate search, so a repeated name that is not inherited does no
    // harm.
    if (!InheritedEnvironmentName(name)) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return errors::Fail("acp: duplicate process environment key");
    }
    seen.push_back(name);
    kept.push_back(e);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace darovidiz::acp
