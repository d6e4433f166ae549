/*
 * Decides whether an agent's command-line program may be registered, and turns it into a launch
 * command. NewGenericAdapter is the gate: the options must carry a profile equal to a row of the
 * fixed table, pass the rules of their host, and name files whose SHA-256 matches the pinned
 * digests. There are two routes, chosen by whether an entry is given: a native executable started
 * directly, or an interpreter that runs an entry inside a pinned module tree. A failed check
 * returns an error and no adapter, so GenericAdapter::Launch can fill its result from stored
 * values without checking again.
 */
#include "acp/artifacts/generic.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <set>

#include "acp/artifacts/artifact_text.h"
#include "acp/artifacts/macho.h"
#include "acp/artifacts/module_tree.h"
#include "acp/artifacts/record_json.h"
#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/process/process.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

// The Devin executables that may be registered: (version, SHA-256).
constexpr std::array<std::array<std::string_view, 2>, 2> kReviewedDevin = {{
    {"2025.11.4", "5d1b7e3a9c2f4068b1d3e5f7092a4c6e8b0d2f4a6c8e1b3d5f7a9c0e2b4d6f81"},
    {"2026.1.2", "c8e0a2b4d6f81357a9c1e3b5d7f90246b8d0f2a4c6e8135a7c9e1b3d5f7092a4"},
}};

// Built on the first call and kept for the life of the process; C++ makes the initialisation of a
// local static thread-safe. The executable names must be in lowercase, because NewGenericAdapter
// lowers the file name before it looks for it here.
const std::vector<GenericProfile>& ProfileTable() {
  static const std::vector<GenericProfile> table = [] {
    auto row = [](std::string id, std::string label, std::vector<std::string> names,
                  std::vector<std::string> args) {
      // The id fills two fields, so it is copied; moving it into the first would leave the later
      // one with a moved-from string.
      return GenericProfile{id, std::move(label), id, std::move(names), std::move(args), "model"};
    };
    return std::vector<GenericProfile>{
        row("cline", "Cline", {"cline", "cline.exe"}, {"--acp"}),
        row("opencode", "OpenCode", {"opencode", "opencode.exe"}, {"acp"}),
        row("kilocode", "KiloCode", {"kilo", "kilo.exe"}, {"acp"}),
        row("openclaw", "OpenClaw", {"openclaw", "openclaw.exe"}, {"acp"}),
        row("kimi_code", "Kimi Code", {"kimi", "kimi.exe"}, {"acp"}),
        row("qoder", "Qoder CLI", {"qodercli", "qodercli.exe", "qoder", "qoder.exe"}, {"--acp"}),
        row("devin", "Devin", {"devin", "devin.exe"}, {"acp"}),
        row("cursor", "Cursor", {"cursor-agent", "cursor-agent.exe"}, {"acp"}),
        row("gemini", "Gemini CLI", {"gemini", "gemini.exe"}, {"--acp"}),
        row("github_copilot", "GitHub Copilot", {"copilot", "copilot.exe"}, {"--acp", "--stdio"}),
        row("goose", "Goose", {"goose", "goose.exe"}, {"acp"}),
        row("auggie", "Auggie", {"auggie", "auggie.exe"}, {"--acp"}),
        row("mistral_vibe", "Mistral Vibe", {"vibe-acp", "vibe-acp.exe"}, {}),
    };
  }();
  return table;
}

// The hosts held to stricter rules in NewGenericAdapter: no additional arguments, an executable
// proved native by its content, and the package route for two of them with Node alone. Adding a
// host here also changes the launch policy revision it reports.
bool FirstWave(std::string_view host) {
  return host == "goose" || host == "auggie" || host == "gemini" || host == "github_copilot" ||
         host == "mistral_vibe";
}

// True for a file, a directory or another kind of entry, as long as the path itself is not a
// symbolic link. A failed lstat counts as absent.
bool Exists(const std::string& path) {
  errors::Result<fs::FileInfo> info = fs::Lstat(path);
  return info && !info->IsSymlink();
}

// The callback shares ownership of the file, so the descriptor stays open for as long as the
// source is in use. It gives exactly n bytes or nothing: with a file of 100 bytes, asking for 20
// at offset 90 reads 10, then meets the end and returns nullopt. pread leaves the file position
// alone, so reads may come in any order.
ByteSource FileSource(std::shared_ptr<fs::File> file, uint64_t size) {
  return {size, [file](uint64_t offset, size_t n) -> std::optional<std::string> {
            std::string buf(n, '\0');
            size_t got = 0;
            while (got < n) {
              const ssize_t r =
                  ::pread(file->Fd(), buf.data() + got, n - got, static_cast<off_t>(offset + got));
              // A read interrupted by a signal is repeated. errno has a meaning only after a
              // negative result, so that is tested first.
              if (r < 0 && errno == EINTR) continue;
              if (r <= 0) return std::nullopt;
              got += static_cast<size_t>(r);
            }
            return buf;
          }};
}

// Reads a direct regular file of at most max bytes.
errors::Result<std::string> ReadDirect(const std::string& path, int64_t max) {
  fs::FileInfo info = DZ_TRY(RegularDirect(path, false));
  // The limit itself is allowed, and a larger file is refused before it is opened.
  if (info.size > max) return errors::Fail("file exceeds its limit");
  fs::File f = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
  return f.ReadAll(static_cast<size_t>(max));
}

}  // namespace

// The id must match exactly, including case. The caller gets a copy of the row.
std::optional<GenericProfile> GenericProfileForHost(std::string_view host_id) {
  for (const GenericProfile& p : ProfileTable()) {
    if (p.host_id == host_id) return p;
  }
  return std::nullopt;
}

// The order of the tests matters: "auggie" also belongs to FirstWave and would get the shared
// revision if that were asked first. A host without a rule of its own, registered or not, gets the
// general revision.
std::string GenericLaunchPolicyRevision(std::string_view host_id) {
  if (host_id == "cursor") return "cursor-package-node-v1";
  if (host_id == "auggie") return "generic-acp-auggie-updater-off-v1";
  if (FirstWave(host_id)) return "generic-acp-native-or-package-v2";
  return "generic-acp-v1";
}

// Judges the file by its content and not by its name or mode: a thin Mach-O application, a fat
// Mach-O made of applications, or what NativeELFExecutable accepts. A shell script matches none of
// these and gets the last message. Callers use the answer in both directions, as success is
// required of an executable but is the reason to refuse a package entry.
errors::Status VerifyGenericNativeExecutable(const std::string& path) {
  errors::Result<fs::FileInfo> info = RegularDirect(path, false);
  if (!info) return errors::Fail("acp: native executable is indirect or unavailable");
  errors::Result<fs::File> opened = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!opened) return errors::Fail("acp: native executable is indirect or unavailable");
  auto file = std::make_shared<fs::File>(std::move(*opened));
  const ByteSource src = FileSource(file, static_cast<uint64_t>(info->size));
  // Once the file is recognised as thin Mach-O its type settles the matter; a library is refused
  // here and does not go on to the other formats.
  if (std::optional<uint32_t> type = ThinMachOFileType(src, 0, src.size)) {
    if (*type != kMachOExecute) {
      return errors::Fail("acp: executable is not a native Mach-O application");
    }
    return {};
  }
  if (std::optional<std::vector<uint32_t>> types = FatMachOFileTypes(src)) {
    for (uint32_t t : *types) {
      // One slice of another type refuses the whole file, whichever architecture would be run.
      if (t != kMachOExecute) return errors::Fail("acp: executable is not a Mach-O application");
    }
    return {};
  }
  if (NativeELFExecutable(src)) return {};
  return errors::Fail("acp: executable is not a native Mach-O application");
}

// Ties a package on disk to the reviewed recipe: name and version, then the dependencies, then the
// command that must lead to the pinned entry. A host other than "auggie" is measured against the
// second package, so the caller must first refuse hosts that have no npm recipe, as
// NewGenericAdapter does.
errors::Status VerifyFirstWaveNPMPackage(const GenericOptions& o) {
  const bool auggie = o.profile.host_id == "auggie";
  const std::string package = auggie ? "@augmentcode/auggie" : "@google/gemini-cli";
  const std::string bin_name = auggie ? "auggie" : "gemini";
  const std::string manifest_path = fs::Join(o.module_root, "package.json");
  errors::Result<fs::FileInfo> info = RegularDirect(manifest_path, false);
  // A manifest of 65536 bytes is accepted, one of 65537 is not.
  if (!info || info->size > 65536)
    return errors::Fail("acp: npm manifest is unavailable or indirect");
  errors::Result<std::string> text = ReadDirect(manifest_path, 65536);
  if (!text) return errors::Fail("acp: npm manifest is unavailable");
  std::string name, version;
  canonical::Value bin;
  std::map<std::string, std::string> deps;
  errors::Result<canonical::Value> doc = DecodeOneJSON(*text);
  const bool decoded =
      doc && ReadJSONRecord(*doc,
                            {TextField("name", name), TextField("version", version),
                             AnyField("bin", bin), TextMapField("dependencies", deps)},
                            /*strict=*/false)
                 .has_value();
  if (!decoded || name != package || version != o.version) {
    return errors::Fail("acp: npm package name or version does not match the reviewed recipe");
  }
  // 256 dependencies pass, 257 do not.
  if (deps.size() > 256) {
    return errors::Fail("acp: npm required dependencies exceed registration limits");
  }
  for (const auto& [dep, unused] : deps) {
    // The name becomes part of a path in the next step, so its form is checked before it is
    // joined.
    if (!Matches(Patterns().npm_package, dep)) {
      return errors::Fail("acp: npm dependency name is invalid");
    }
    // The dependency must sit directly in the node_modules of the module root: "@a/b" needs
    // node_modules/@a/b/package.json there. The version the manifest asks for is not compared.
    if (!RegularDirect(fs::Join(o.module_root, "node_modules", fs::Join(dep, "package.json")),
                       false)) {
      return errors::Fail(
          "acp: npm required dependency is outside the pinned package tree or unavailable");
    }
  }
  std::string bin_path;
  // npm allows bin to be one path or an object from command names to paths. An object without the
  // wanted command leaves bin_path empty, which the check after this block refuses; an object
  // holding values other than strings and nulls is invalid as a whole.
  if (bin.IsString()) {
    bin_path = bin.AsString();
  } else if (bin.IsObject() &&
             std::all_of(bin.AsObject().begin(), bin.AsObject().end(),
                         [](const auto& m) { return m.second.IsString() || m.second.IsNull(); })) {
    if (const canonical::Value* v = bin.AsObject().Find(bin_name); v && v->IsString()) {
      bin_path = v->AsString();
    }
  } else {
    return errors::Fail("acp: npm bin entry is invalid");
  }
  // Both sides are cleaned before they are compared: with the module root /m, a bin of
  // "./dist/cli.js" becomes /m/dist/cli.js and must be the pinned entry.
  if (bin_path.empty() || bin_path.size() > 512 || bin_path.front() == '/' ||
      fs::Clean(fs::Join(o.module_root, bin_path)) != fs::Clean(o.entry)) {
    return errors::Fail("acp: npm bin entry does not match the pinned entry");
  }
  return {};
}

// Keeps the first entry of each name, comparing names without regard to ASCII case, and leaves
// order and spelling as they were. From "Path=/a", "PATH=/b", "=x" and "junk" only "Path=/a"
// remains: the second repeats a name, the third has an empty one and the last has no equals sign.
std::vector<std::string> FilterInheritedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (seen.insert(platform::text::AsciiLower(std::string_view(e).substr(0, eq))).second) {
      out.push_back(e);
    }
  }
  return out;
}

// A given environment goes to SafeACPEnvironment as it is; the filter for repeated names is
// applied to the inherited one alone. A given but empty list counts as given, so nothing is
// inherited then.
errors::Result<std::vector<std::string>> GenericLaunchEnvironment(
    const std::optional<std::vector<std::string>>& environment) {
  if (environment) return SafeACPEnvironment(*environment);
  return SafeACPEnvironment(FilterInheritedEnvironment(platform::process::OwnEnvironment()));
}

// Checks the form of the options and the rules of the host first, then compares digests with the
// files on disk, and last prepares environment and arguments. Later steps rely on earlier ones,
// such as front() on strings already known not to be empty, so the order must be kept when a check
// is added.
errors::Result<std::shared_ptr<const GenericAdapter>> NewGenericAdapter(const GenericOptions& o) {
  const std::string& host = o.profile.host_id;
  const std::optional<GenericProfile> row = GenericProfileForHost(host);
  // The whole row is compared and not just the id, so a known host with altered executable names
  // or arguments is refused.
  if (!row || *row != o.profile) return errors::Fail("acp: generic profile is not registered");
  // This host has a row and is found by the lookup, but it is refused before its paths and digests
  // are considered.
  if (host == "mistral_vibe") {
    return errors::Fail(
        "acp: Mistral Vibe published native artifact requires qualification; Python launchers "
        "are unsupported");
  }
  if (o.executable.empty() || o.executable.front() != '/' || o.cwd.empty() ||
      o.cwd.front() != '/' || !ValidIdentifier(o.version) || !ValidSHA256(o.artifact_digest)) {
    return errors::Fail("acp: generic route requires absolute paths and reviewed version/digest");
  }
  // This also refuses an empty entry, so from here on the host is always on the interpreter route.
  if (host == "cursor") DZ_TRY(ValidateCursorPackage(o));
  // Lowered to match the table and the interpreter names: "Node.EXE" becomes "node.exe".
  const std::string base = platform::text::AsciiLower(fs::Base(o.executable));
  // A given entry selects the interpreter route; most of the checks below branch on this.
  const bool package = !o.entry.empty();
  if (FirstWave(host)) {
    if (!o.additional_arguments.empty()) {
      return errors::Fail(
          "acp: additional arguments are unavailable for this reviewed launch policy");
    }
    if (package) {
      if (host != "gemini" && host != "auggie") {
        return errors::Fail(
            "acp: this profile requires its direct native binary; secondary loaders are "
            "unsupported");
      }
      // Narrower than the general name check further down, which also lets Bun through.
      if (base != "node" && base != "node.exe") {
        return errors::Fail("acp: this npm recipe requires its direct Node interpreter");
      }
    } else if (!o.entry_digest.empty() || !o.module_root.empty() || !o.module_tree_digest.empty()) {
      return errors::Fail("acp: native route contains unexpected interpreter proof");
    }
    // On the interpreter route this looks at the interpreter, so a script that is merely named
    // node does not pass.
    DZ_TRY(VerifyGenericNativeExecutable(o.executable));
  }
  const auto& names = o.profile.executable_names;
  const bool name_ok =
      package ? (base == "node" || base == "node.exe" || base == "bun" || base == "bun.exe")
              : std::find(names.begin(), names.end(), base) != names.end();
  if (!name_ok) return errors::Fail("acp: generic route executable does not match its profile");
  if (package) {
    if (o.entry.front() != '/' || o.module_root.empty() || o.module_root.front() != '/' ||
        !ValidSHA256(o.entry_digest) || !ValidSHA256(o.module_tree_digest)) {
      return errors::Fail("acp: interpreter route requires pinned entry and module tree");
    }
    const std::string entry_base = fs::Base(o.entry);
    const size_t dot = entry_base.rfind('.');
    // The content check in the next step knows Mach-O and ELF, so a Windows program is recognised
    // by its suffix, in either case.
    const bool exe =
        dot != std::string::npos && platform::text::AsciiLower(entry_base.substr(dot)) == ".exe";
    // Here success is the reason to refuse: a native entry has to be started directly and not
    // through an interpreter.
    if (exe || VerifyGenericNativeExecutable(o.entry)) {
      return errors::Fail("acp: native package entries require a direct executable route");
    }
    if (!RegularDirect(o.module_root, true)) {
      return errors::Fail("acp: generic module root is unavailable or indirect");
    }
    errors::Result<std::string> rel = fs::Rel(o.module_root, o.entry);
    // The entry must lie strictly below the root. With the root /m, /m/a.js gives "a.js" and
    // passes, /m gives ".", and /x/a.js gives "../x/a.js". The tree digest below relies on this
    // relative name.
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
      return errors::Fail("acp: generic entry must be inside the module root");
    }
    if (FirstWave(host)) DZ_TRY(VerifyFirstWaveNPMPackage(o));
  }
  for (const std::string* p : {&o.executable, &o.cwd}) {
    if (!Exists(*p)) return errors::Fail("acp: generic route path is unavailable or indirect");
  }
  if (package && !Exists(o.entry)) {
    return errors::Fail("acp: generic route path is unavailable or indirect");
  }
  if (package) {
    // The entry lies inside the module root: the tree's walk reads and hashes it with the rest
    // (one missed by the walk is read on its own).
    const std::string entry_rel = DZ_TRY(fs::Rel(o.module_root, o.entry));
    std::string walked_entry;
    const TreeFileDigest named[] = {{entry_rel, &walked_entry}};
    errors::Result<std::string> tree = ModuleTreeDigest(o.module_root, named);
    errors::Result<std::string> entry_digest =
        walked_entry.empty() ? HashFile(o.entry) : errors::Result<std::string>(walked_entry);
    if (!entry_digest) return errors::Fail("acp: generic entry is unavailable");
    // The entry is judged before the result of the tree walk, so a changed entry gets its own
    // message although it would change the tree digest too.
    if (*entry_digest != o.entry_digest) return errors::Fail("acp: generic entry digest changed");
    if (!tree || *tree != o.module_tree_digest) {
      return errors::Fail("acp: generic module tree changed");
    }
  }
  errors::Result<fs::FileInfo> exe_info = fs::Lstat(o.executable);
  if (!exe_info || !exe_info->IsRegular()) {
    return errors::Fail("acp: generic executable is not a regular file");
  }
  // Needed on both routes: with an entry given, the artifact digest is that of the interpreter,
  // while entry and module tree have their own.
  errors::Result<std::string> exe_digest = HashFile(o.executable);
  if (!exe_digest) return errors::Fail("acp: generic executable is unavailable");
  if (*exe_digest != o.artifact_digest)
    return errors::Fail("acp: generic executable digest changed");
  if (host == "devin") {
    // The build's reviewed rules-capable executables may be registered too.
    const auto& rules = ReviewedDevinArtifacts();
    // The two lists hold their pairs in opposite order: version then digest in the table above,
    // digest then version in ReviewedDevinArtifacts. Version and digest must match within the same
    // pair.
    const bool reviewed =
        std::any_of(kReviewedDevin.begin(), kReviewedDevin.end(),
                    [&](auto& p) { return p[0] == o.version && p[1] == o.artifact_digest; }) ||
        std::any_of(rules.begin(), rules.end(),
                    [&](auto& p) { return p.second == o.version && p.first == o.artifact_digest; });
    // This host is not in FirstWave, so its native route has not yet been checked for leftover
    // entry or module values; that happens here.
    if (!reviewed || package || !o.entry_digest.empty() || !o.module_root.empty() ||
        !o.module_tree_digest.empty()) {
      return errors::Fail("acp: Devin executable version or digest is not reviewed");
    }
    if (!RegularDirect(o.executable, false)) {
      return errors::Fail("acp: Devin executable is indirect or unavailable");
    }
  }
  std::vector<std::string> env = DZ_TRY(GenericLaunchEnvironment(o.environment));
  // A set profile home is refused whatever the host.
  if (!o.cursor_profile_home.empty()) return errors::Fail(kErrCursorAccountProfile);
  // Belongs to the launch policy revision this host reports, so the two must change together.
  if (host == "auggie") env.emplace_back("AUGMENT_DISABLE_AUTO_UPDATE=1");
  if (o.additional_arguments.size() > 8) {
    return errors::Fail("acp: generic route has too many additional arguments");
  }
  for (const std::string& a : o.additional_arguments) {
    // The view is given its length of 3 because the set begins with a NUL; built from the literal
    // alone it would be empty and match nothing.
    if (a.empty() || a.size() > 256 ||
        a.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return errors::Fail("acp: generic route has an invalid additional argument");
    }
  }
  // The order is fixed: executable, entry if there is one, arguments of the profile, then the
  // additional ones. An interpreter takes what follows the entry as arguments of the script, so
  // the entry must come before them.
  std::vector<std::string> argv{o.executable};
  if (package) argv.push_back(o.entry);
  argv.insert(argv.end(), o.profile.arguments.begin(), o.profile.arguments.end());
  argv.insert(argv.end(), o.additional_arguments.begin(), o.additional_arguments.end());
  return std::make_shared<const GenericAdapter>(o, std::move(argv), std::move(env));
}

// Touches no file and can be called repeatedly. The profile id joins host, version and executable
// digest, so a different build gets a different id even under the same version.
LaunchSpec GenericAdapter::Launch() const {
  LaunchSpec spec;
  spec.provider = options_.profile.provider;
  spec.profile_id = "generic-acp:" + options_.profile.host_id + ":" + options_.version + ":" +
                    options_.artifact_digest;
  spec.argv = argv_;
  spec.dir = options_.cwd;
  spec.env = env_;
  spec.startup_timeout = kDefaultStartupTimeout;
  spec.request_timeout = kDefaultRequestTimeout;
  spec.supports_cancel = true;
  spec.omit_empty_mcp_servers = options_.profile.host_id == "openclaw";
  spec.executable_sha256 = options_.artifact_digest;
  return spec;
}

// Proves that executable, entry, manifest and the version inside the script belong to one package.
// The failures share one message, so a caller cannot tell from it which check refused. It does not
// compare the pinned digests; NewGenericAdapter does that afterwards.
errors::Status ValidateCursorPackage(const GenericOptions& o) {
  const errors::Error kRefused(
      "acp: Cursor requires its direct packaged Node, index.js and matching embedded version");
  if (o.module_root.empty() || o.module_root.front() != '/' || o.entry.empty() ||
      o.entry.front() != '/' || o.executable.empty() || o.executable.front() != '/' ||
      !Matches(Patterns().cursor_version, o.version) || !o.additional_arguments.empty()) {
    return errors::Fail(kRefused);
  }
  if (!SameFilesystemPath(o.executable, fs::Join(o.module_root, "node")) ||
      !SameFilesystemPath(o.entry, fs::Join(o.module_root, "index.js"))) {
    return errors::Fail(kRefused);
  }
  if (!RegularDirect(o.module_root, true) || !VerifyGenericNativeExecutable(o.executable)) {
    return errors::Fail(kRefused);
  }
  errors::Result<std::string> manifest = ReadDirect(fs::Join(o.module_root, "package.json"), 65536);
  if (!manifest) return errors::Fail(kRefused);
  std::string name;
  bool is_private = false;
  // Tells a manifest without the dependencies key from one with an empty object: the empty object
  // passes, the absent key is refused.
  bool has_deps = false;
  std::map<std::string, std::string> deps;
  errors::Result<canonical::Value> doc = DecodeOneJSON(*manifest);
  if (!doc || !ReadJSONRecord(*doc,
                              {TextField("name", name), BoolField("private", is_private),
                               JSONField{"dependencies",
                                         [&](const canonical::Value& v) -> errors::Status {
                                           // Noted before the value is read, and the reading is
                                           // then left to the ordinary field reader, whose error
                                           // still refuses the record.
                                           has_deps = true;
                                           return TextMapField("dependencies", deps).read(v);
                                         }}},
                              /*strict=*/false)) {
    return errors::Fail(kRefused);
  }
  if (name != "@anysphere/agent-cli-runtime" || !is_private || !has_deps || deps.size() > 256) {
    return errors::Fail(kRefused);
  }
  for (const auto& [dep, unused] : deps) {
    if (!Matches(Patterns().npm_package, dep) ||
        !RegularDirect(fs::Join(o.module_root, "node_modules", fs::Join(dep, "package.json")),
                       false)) {
      return errors::Fail(kRefused);
    }
  }
  // The limit is 64 MiB, as the whole script is held in memory for the search.
  errors::Result<std::string> script = ReadDirect(o.entry, 67108864);
  if (!script) return errors::Fail(kRefused);
  // A view into script, which must outlive the search. FindAndConsume moves it past each match, so
  // the next round looks at what follows.
  re2::StringPiece input(script->data(), script->size());
  std::string version;
  int found = 0;
  std::string captured;
  // Stops at the second match, since two already make the version ambiguous and the rest of the
  // script cannot change that.
  while (found < 2 &&
         RE2::FindAndConsume(&input, Patterns().cursor_version_registration, &captured)) {
    ++found;
    version = captured;
  }
  // Exactly one registration must be found: none proves nothing, and two are refused even if both
  // name the expected version.
  if (found != 1 || version != o.version) return errors::Fail(kRefused);
  return {};
}

}  // namespace darovidiz::acp
