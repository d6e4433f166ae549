/*
 * Turns a path from a lookup into a record of one grok executable, its version, login state and
 * models. DiscoverGrokWithRunner resolves the path through the accepted link layouts, digests the
 * file, then runs it several times with a filtered environment and checks each answer before going
 * on. The version gates decide which releases may continue, and ParseGrokCatalog reads the last
 * answer. Each failure on this path is tagged with a name from kDiscoveryStages, which
 * GrokDiscoveryFailureStage later reads back from the error.
 */
#include "acp/artifacts/grok_discovery.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/artifact_text.h"
#include "acp/artifacts/file_tree.h"
#include "acp/artifacts/grok_installer.h"
#include "acp/artifacts/grok_releases.h"
#include "acp/artifacts/probe.h"
#include "acp/artifacts/record_json.h"
#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/failure_stage.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {

// The wrapped constant is an inline variable defined earlier through the header, so it is
// initialized before this line uses it.
const errors::Error kErrGrokVersionMismatch =
    errors::WrapText("acp: Grok runtime unavailable: version mismatch", kErrGrokRuntimeUnavailable);

namespace {

using artifact_text::Trim;

namespace fs = platform::fs;
namespace sync = platform::sync;

// Serves both as the output limit given to the runner and as the parser's own limit: 16384 bytes
// pass, 16385 are refused by ParseGrokCatalog.
constexpr size_t kProbeBytes = 16384;
// These must match the strings passed to Staged below; a stage missing here would be reported as
// empty by GrokDiscoveryFailureStage.
constexpr std::string_view kDiscoveryStages[] = {"executable_safety", "version_probe", "help_probe",
                                                 "hardening", "catalog_parse"};

errors::Error Staged(const errors::Error& err, std::string_view stage) {
  return *WithFailureStage(err, stage);
}

// The general error stays in the chain, so errors::Is finds kErrGrokRuntimeUnavailable whatever
// the detail says.
errors::Error Unavailable(std::string_view detail) {
  return errors::WrapText("acp: Grok runtime unavailable: " + std::string(detail),
                          kErrGrokRuntimeUnavailable);
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A readable relative link target of 1 to 4096 bytes without NUL, cleaned.
std::optional<std::string> RelativeTarget(const std::string& link) {
  errors::Result<std::string> target = ReadLink(link);
  if (!target || target->empty() || target->size() > 4096 || target->front() == '/' ||
      target->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Cleaning matters because the caller compares the target with exact strings.
  return fs::Clean(*target);
}

// Accepts the package only if its manifest is a direct regular file of 1 to 65536 bytes that has
// both the expected name and a grok entry in bin pointing to bin/grok.
bool ValidNPMPackage(const std::string& root) {
  const std::string manifest = fs::Join(root, "package.json");
  errors::Result<fs::FileInfo> info = RegularDirect(manifest, false);
  if (!info || info->size < 1 || info->size > 65536) return false;
  errors::Result<fs::File> file = fs::OpenReadOnly(manifest, /*follow_links=*/false);
  if (!file) return false;
  // The read carries its own bound, since the file can change after its size was checked.
  errors::Result<std::string> text = file->ReadAll(65536);
  if (!text) return false;
  errors::Result<canonical::Value> doc = DecodeOneJSON(*text);
  std::string name;
  std::map<std::string, std::string> bin;
  if (!doc || !ReadJSONRecord(*doc, {TextField("name", name), TextMapField("bin", bin)}, false)) {
    return false;
  }
  auto grok = bin.find("grok");
  return name == "@xai-official/grok" && grok != bin.end() && grok->second == "bin/grok";
}

}  // namespace

errors::Result<std::string> ShellFreeRunner::Run(const sync::Context& ctx,
                                                 const std::vector<std::string>& argv,
                                                 const std::string& dir,
                                                 const std::vector<std::string>& env,
                                                 size_t max_bytes) const {
  // The first element names the program to start, so an empty list has nothing to run.
  if (argv.empty()) return errors::Fail("grok argv is empty");
  return RunProbe(ctx, argv, dir, env, max_bytes);
}

// Both strings are moved into the returned function, which can therefore outlive the caller's
// arguments.
GrokLookup FixedGrokLookup(std::string home, std::string configured_path) {
  return [home = std::move(home), configured = std::move(configured_path)](
             const std::string& name) -> errors::Result<std::string> {
    // A configured path ends the lookup either way: an absolute one is returned without checking
    // that it exists, and a relative one fails instead of falling back to the fixed places.
    if (!configured.empty()) {
      if (configured.front() != '/') return errors::Fail("grok path must be absolute");
      return configured;
    }
    std::vector<std::string> places;
    // An empty or relative home adds no places. With home /home/dev and name grok the order is
    // /home/dev/.grok/bin/grok, /home/dev/.npm-global/bin/grok, then the two system directories.
    if (!home.empty() && home.front() == '/') {
      places.push_back(fs::Join(home, ".grok", fs::Join("bin", name)));
      places.push_back(fs::Join(home, ".npm-global", fs::Join("bin", name)));
    }
    places.push_back(fs::Join("/usr/local/bin", name));
    places.push_back(fs::Join("/opt/homebrew/bin", name));
    for (const std::string& p : places) {
      // Lstat looks at the entry itself, so a link whose target is gone still counts as found and
      // ends the search.
      if (fs::Lstat(p)) return p;
    }
    return errors::Fail("grok executable not found");
  };
}

// Accepts three shapes: a non-link named grok or grok.exe, a link into ../downloads, and the npm
// launcher chain. Other links are refused rather than followed, so a new layout needs its own
// branch here.
errors::Result<std::string> ResolvePublishedGrokExecutable(const std::string& path) {
  const errors::Error kUnsafe("acp: Grok executable is unsafe");
  const errors::Error kNotGrok("acp: resolved executable is not Grok");
  errors::Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info) return errors::Fail(kUnsafe);
  const std::string base = platform::text::AsciiLower(fs::Base(path));
  // Only the name is checked for a non-link; the caller applies RegularDirect to the returned path
  // afterwards.
  if (!info->IsSymlink()) {
    if (base == "grok" || base == "grok.exe") return path;
    return errors::Fail(kNotGrok);
  }
  if (base != "grok") return errors::Fail(kNotGrok);
  std::optional<std::string> target = RelativeTarget(path);
  if (!target) return errors::Fail(kUnsafe);
  const std::string dir = fs::Dir(path);
  const std::string target_base = fs::Base(*target);
  // The second condition ties the file to the downloads directory beside the link's own. A link
  // /x/bin/grok to ../downloads/grok-1.0.34-macos-x86_64 gives
  // /x/downloads/grok-1.0.34-macos-x86_64, while a subdirectory below downloads falls through to
  // the final refusal.
  if (Matches(Patterns().grok_installer, target_base) &&
      *target == fs::Join("..", "downloads", target_base)) {
    const std::string candidate = fs::Join(dir, *target);
    if (ValidGrokInstallerArtifact(candidate)) return candidate;
    return errors::Fail(kUnsafe);
  }
  // The npm layout has two links. From /usr/local/bin/grok the first leads to bin/grok inside the
  // package, which must itself be a link to its neighbour grok-native; package_root is the
  // directory two levels above that launcher.
  if (*target == "../lib/node_modules/@xai-official/grok/bin/grok") {
    const std::string launcher = fs::Join(dir, *target);
    const std::string package_root = fs::Dir(fs::Dir(launcher));
    errors::Result<fs::FileInfo> launcher_info = fs::Lstat(launcher);
    if (!launcher_info || !launcher_info->IsSymlink()) return errors::Fail(kUnsafe);
    std::optional<std::string> native = RelativeTarget(launcher);
    if (!native || *native != "grok-native") return errors::Fail(kUnsafe);
    const std::string executable = fs::Join(package_root, "bin", "grok-native");
    if (!RegularDirect(executable, false) || !ValidNPMPackage(package_root)) {
      return errors::Fail(kUnsafe);
    }
    // The native file is returned, not a link, so the digest and the probes concern the same file.
    return executable;
  }
  return errors::Fail(kUnsafe);
}

// The narrow gate. The pinned version must be the baseline, the baseline itself must come without
// a revision, and the interim version only with its own commit. Other releases need a table row
// for the exact pair.
bool GrokVersionCompatible(std::string_view pinned, std::string_view version,
                           std::string_view revision) {
  if (pinned != kGrokBaselineVersion) return false;
  if (version == kGrokBaselineVersion && revision.empty()) return true;
  if (version == kGrokInterimVersion && revision == kGrokInterimCommit) return true;
  const GrokRelease* row = GrokDiscoveryRelease(version, revision);
  // A row alone is not enough: one with an empty rules_transport is known but fails here.
  return row != nullptr && !row->rules_transport.empty();
}

// The wide gate: it takes all that the narrow one takes, plus well-formed versions that the tables
// do not know.
bool GrokDiscoveryVersionCompatible(std::string_view pinned, std::string_view version,
                                    std::string_view revision) {
  if (GrokVersionCompatible(pinned, version, revision)) return true;
  // A known version that failed the narrow gate must not pass as an unknown one. So 1.0.34 with
  // revision abcdefabcdef is refused, though 1.0.99 with that revision is accepted.
  if (version == kGrokBaselineVersion || version == kGrokInterimVersion) return false;
  if (GrokDiscoveryReleaseOfVersion(version) != nullptr) return false;
  return pinned == kGrokBaselineVersion && version.size() <= 32 &&
         Matches(Patterns().three_part_version, version) &&
         Matches(Patterns().grok_build_revision, revision);
}

// False makes discovery look for the two hidden options in the help text or try them. When a table
// row exists it decides alone; the interim pair is compared only without one.
bool GrokHiddenHardeningReviewed(std::string_view version, std::string_view revision) {
  if (const GrokRelease* row = GrokDiscoveryRelease(version, revision)) {
    return row->hardening_known;
  }
  return version == kGrokInterimVersion && revision == kGrokInterimCommit;
}

// Reads the output line by line against a closed grammar, so a single unexpected line rejects the
// whole catalog. Models keep the order in which they were printed.
errors::Result<GrokCatalog> ParseGrokCatalog(std::string_view output) {
  if (output.size() > kProbeBytes) return errors::Fail("acp: Grok catalog exceeds limit");
  std::string text;
  for (size_t i = 0; i < output.size(); ++i) {
    // Only a carriage return directly before a newline is dropped. A lone one stays in its line,
    // which then matches no rule and fails.
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text += output[i];
  }
  GrokCatalog catalog;
  bool logged_out = false, logged_in = false, have_default = false;
  std::set<std::string> seen;
  size_t start = 0;
  // The text after the last newline is handled as a line too, so input ending in a newline yields
  // one final empty line, which is ignored.
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
    std::string id;
    if (line.empty() || line == "Available models:") {
    } else if (line == "You are not authenticated.") {
      if (logged_out) return errors::Fail("acp: duplicate Grok auth failure");
      logged_out = true;
    } else if (line == kGrokLoggedInLine) {
      if (logged_in) return errors::Fail("acp: duplicate Grok auth proof");
      logged_in = true;
    } else if (RE2::FullMatch(line, Patterns().grok_default_model, &id)) {
      if (have_default) return errors::Fail("acp: duplicate Grok default model");
      have_default = true;
      catalog.default_model = id;
    } else if (RE2::FullMatch(line, Patterns().grok_model_line, &id)) {
      // Both list markers feed the same set, so "- a" followed by "* a" is a repeat. The size test
      // fails on the 129th id, before it is stored.
      if (!seen.insert(id).second || catalog.models.size() == 128) {
        return errors::Fail("acp: invalid Grok model catalog");
      }
      catalog.models.push_back(id);
    } else {
      return errors::Fail("acp: unknown Grok catalog output");
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Equal flags mean that both login lines or neither appeared. A logged-out catalog still needs
  // its default model line.
  if (logged_in == logged_out || !have_default) {
    return errors::Fail("acp: incomplete Grok authentication/catalog proof");
  }
  // This waits until the whole text is read because the default line may come before the model
  // list.
  if (!seen.contains(catalog.default_model))
    return errors::Fail("acp: Grok default model is absent");
  catalog.authenticated = logged_in;
  return catalog;
}

std::string GrokDiscoveryFailureStage(const errors::Error& err) {
  const StagedFailure* staged = errors::As<StagedFailure>(err);
  if (staged == nullptr) return "";
  for (std::string_view s : kDiscoveryStages) {
    if (staged->stage == s) return staged->stage;
  }
  return "";
}

errors::Result<GrokDiscovery> DiscoverGrokWithRunner(const sync::Context& ctx,
                                                     const RuntimeDescriptor& descriptor,
                                                     const std::string& working_dir,
                                                     const std::vector<std::string>& env,
                                                     const GrokCommandRunner* runner,
                                                     const GrokLookup& lookup) {
  // An empty lookup must be caught here, since calling an empty std::function throws.
  if (!descriptor.Validate() || descriptor.host_id != "grok_build" || runner == nullptr ||
      !lookup || working_dir.empty() || working_dir.front() != '/') {
    return errors::Fail(
        Staged(errors::Error("acp: Grok descriptor or discovery boundary is invalid"),
               "executable_safety"));
  }
  // The lookup's own message is dropped; callers see the fixed "executable" detail instead.
  errors::Result<std::string> found = lookup(descriptor.executable_name);
  if (!found) return errors::Fail(Staged(Unavailable("executable"), "executable_safety"));
  if (found->empty() || found->front() != '/') {
    return errors::Fail(
        Staged(errors::Error("acp: Grok executable is unsafe"), "executable_safety"));
  }
  errors::Result<std::string> resolved = ResolvePublishedGrokExecutable(fs::Clean(*found));
  if (!resolved) return errors::Fail(Staged(resolved.error(), "executable_safety"));
  const std::string exe = *resolved;
  errors::Result<fs::FileInfo> info = RegularDirect(exe, false);
  if (!info || info->size < 1) {
    return errors::Fail(
        Staged(errors::Error("acp: Grok executable is unsafe"), "executable_safety"));
  }
  // The executable is digested before it is first run.
  errors::Result<std::string> digest = HashFile(exe);
  if (!digest) return errors::Fail(Staged(digest.error(), "executable_safety"));
  errors::Result<std::vector<std::string>> filtered = SafeACPEnvironment(env);
  if (!filtered) return errors::Fail(Staged(filtered.error(), "executable_safety"));

  // Prepends the resolved executable and gives each run its own timeout below ctx, so cancelling
  // ctx also ends a running probe. The child context is cancelled after the run to release it.
  auto probe = [&](std::vector<std::string> args,
                   std::chrono::seconds timeout) -> errors::Result<std::string> {
    args.insert(args.begin(), exe);
    sync::WithCancelResult child = sync::WithTimeout(ctx, timeout);
    errors::Result<std::string> out =
        runner->Run(child.ctx, args, working_dir, *filtered, kProbeBytes);
    child.cancel();
    return out;
  };
  constexpr std::chrono::seconds kProbeTimeout{5};

  errors::Result<std::string> version_out = probe({"--no-auto-update", "--version"}, kProbeTimeout);
  if (!version_out) return errors::Fail(Staged(Unavailable("version proof"), "version_probe"));
  std::string version, revision;
  // The whole trimmed output must match, so extra text around the version is a mismatch, as is a
  // pair that the wide gate refuses.
  if (!RE2::FullMatch(Trim(*version_out), Patterns().grok_version_output, &version, &revision) ||
      !GrokDiscoveryVersionCompatible(descriptor.version, version, revision)) {
    return errors::Fail(Staged(kErrGrokVersionMismatch, "version_probe"));
  }
  const GrokInstallerName installer =
      GrokInstallerNameForPlatform(fs::Base(exe), "darwin", "amd64");
  // A version in the file name must equal the one the program reports: grok-1.0.35-macos-x86_64
  // answering 1.0.34 fails. Names without a version are not compared.
  if (installer.for_platform && !installer.version.empty() && installer.version != version) {
    return errors::Fail(Staged(kErrGrokVersionMismatch, "version_probe"));
  }
  // The digest must fit the release only for versions that pass the narrow gate; for those
  // admitted by the wide gate alone it is just recorded in the result.
  if (GrokVersionCompatible(descriptor.version, version, revision) &&
      !GrokArtifactCompatible(version, revision, *digest)) {
    return errors::Fail(Staged(kErrGrokVersionMismatch, "version_probe"));
  }
  errors::Result<std::string> global_help = probe({"--no-auto-update", "--help"}, kProbeTimeout);
  if (!global_help) return errors::Fail(Staged(Unavailable("global capability"), "help_probe"));
  errors::Result<std::string> agent_help =
      probe({"--no-auto-update", "agent", "--help"}, kProbeTimeout);
  if (!agent_help) return errors::Fail(Staged(Unavailable("agent capability"), "help_probe"));
  // These are plain substring tests that include the placeholders, so renaming <N> in the help
  // text fails like a missing option.
  for (std::string_view option :
       {"--cwd <CWD>", "--no-alt-screen", "--no-subagents", "--disable-web-search",
        "--permission-mode <MODE>", "dontAsk", "--sandbox <PROFILE>", "--max-turns <N>"}) {
    if (!Contains(*global_help, option)) {
      return errors::Fail(Staged(Unavailable("required hardening option"), "hardening"));
    }
  }
  // For a release not covered by review, options absent from the help are tried directly. Only the
  // success of that run counts; its output is not read.
  if (!GrokHiddenHardeningReviewed(version, revision) &&
      (!Contains(*global_help, "--no-auto-update") || !Contains(*global_help, "--no-memory"))) {
    if (!probe({"--no-auto-update", "--no-memory", "--help"}, kProbeTimeout)) {
      return errors::Fail(Staged(Unavailable("required hardening option"), "hardening"));
    }
  }
  for (std::string_view option : {"--no-leader", "--reasoning-effort <EFFORT>"}) {
    if (!Contains(*agent_help, option)) {
      return errors::Fail(Staged(Unavailable("agent hardening option"), "hardening"));
    }
  }
  const std::vector<std::string> models_args{"--no-auto-update", "--no-memory", "models"};
  errors::Result<std::string> models_out = probe(models_args, std::chrono::seconds(15));
  if (!models_out) return errors::Fail(Staged(Unavailable("model/auth proof"), "catalog_parse"));
  errors::Result<GrokCatalog> catalog = ParseGrokCatalog(*models_out);
  if (!catalog) return errors::Fail(Staged(catalog.error(), "catalog_parse"));
  // A logged-out answer is asked for once more, and the second answer is final: if it is still
  // logged out, discovery succeeds with authenticated false. Failed probes and unreadable catalogs
  // are not retried.
  if (!catalog->authenticated) {
    // Reports a cancelled or expired caller context as such, rather than as a failed model probe.
    if (errors::Status live = ctx.Err(); !live) {
      return errors::Fail(Staged(live.error(), "catalog_parse"));
    }
    models_out = probe(models_args, kProbeTimeout);
    if (!models_out) return errors::Fail(Staged(Unavailable("model/auth proof"), "catalog_parse"));
    catalog = ParseGrokCatalog(*models_out);
    if (!catalog) return errors::Fail(Staged(catalog.error(), "catalog_parse"));
  }
  GrokDiscovery d;
  d.executable = exe;
  d.artifact_digest = *digest;
  d.version = version;
  d.build_revision = revision;
  d.default_model = catalog->default_model;
  for (const std::string& id : catalog->models) {
    // The catalog supplies only ids, so the name stays empty, "none" is both the default and the
    // sole effort, and the context window is 0.
    d.models.push_back({id, "", "none", {"none"}, 0, {}});
  }
  d.authenticated = catalog->authenticated;
  d.environment = *filtered;
  return d;
}

}  // namespace darovidiz::acp
