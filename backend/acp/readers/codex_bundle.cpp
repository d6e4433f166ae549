// Finding and proving the native Codex executable inside a verified Codex bundle, and building
// the read client around it.
#include <array>
#include <cmath>

#include "acp/connection/direct_paths.h"
#include "acp/readers/codex_app_server.h"
#include "platform/fs/file.h"

#ifndef DAROVIDIZ_CODEX_NATIVE_VERSION
// Without a build-time definition the version is empty text, which CodexExecutable refuses when it
// is passed as native_version.
#define DAROVIDIZ_CODEX_NATIVE_VERSION ""
#endif

namespace darovidiz::acp {

namespace {

// One row ties a manifest target to the package alias, version suffix, os and cpu that must appear
// together in the native metadata.
struct Platform {
  std::string_view target, alias, suffix, os, cpu;
};
constexpr std::array<Platform, 6> kPlatforms = {{
    {"windows-x64", "@openai/codex-win32-x64", "win32-x64", "win32", "x64"},
    {"windows-arm64", "@openai/codex-win32-arm64", "win32-arm64", "win32", "arm64"},
    {"linux-x64-gnu", "@openai/codex-linux-x64", "linux-x64", "linux", "x64"},
    {"linux-arm64-gnu", "@openai/codex-linux-arm64", "linux-arm64", "linux", "arm64"},
    {"darwin-x64", "@openai/codex-darwin-x64", "darwin-x64", "darwin", "x64"},
    {"darwin-arm64", "@openai/codex-darwin-arm64", "darwin-arm64", "darwin", "arm64"},
}};

// The result is joined with the cpu name, so "linux" and "x64" give "elf:x64". The empty fallback
// is not reached from CodexExecutable, which has already matched the os against a table row.
std::string_view MachinePrefix(std::string_view os) {
  if (os == "win32") return "pe:";
  if (os == "linux") return "elf:";
  if (os == "darwin") return "macho:";
  return "";
}

struct Executable {
  std::string path, sha256, machine;
  int64_t size = 0;
};
// Decoded claims only: DecodeNative checks shape and types, and nothing here is proved until
// CodexExecutable compares it with the platform row, the disk and the manifest.
struct Native {
  std::string alias, package_name, package_version, package_path, os, cpu;
  std::vector<Executable> executables;
};

const errors::Error kErrInvalidNative("acp: invalid Codex native metadata");

// False means a member of the wrong type. An absent member leaves out untouched, so callers must
// pass in a string that is still empty.
bool StringMember(const canonical::ObjectView& o, std::string_view key, std::string& out) {
  const canonical::Value* v = o.Find(key);
  if (v == nullptr) return true;  // absent: the empty text
  if (!v->IsString()) return false;
  out = std::string(v->AsString());
  return true;
}

bool IntMember(const canonical::ObjectView& o, std::string_view key, int64_t& out) {
  const canonical::Value* v = o.Find(key);
  if (v == nullptr) return true;
  if (v->IsInt()) {
    // out is written even when the number does not fit, so a caller must drop the record on false.
    const auto [n, fits] = v->AsInt().Int64();
    out = n;
    return fits;
  }
  // Whole floats count as integers: 1024.0 becomes 1024, while 1024.5 is refused. The bound stays
  // below 2^63, about 9.22e18, because casting a larger double to int64_t is undefined.
  if (v->IsFloat() && std::isfinite(v->AsFloat()) && std::trunc(v->AsFloat()) == v->AsFloat() &&
      std::fabs(v->AsFloat()) < 9.2e18) {
    out = static_cast<int64_t>(v->AsFloat());
    return true;
  }
  return false;
}

// Refuses unknown keys only; a missing key passes here and shows up later as an empty or zero
// field.
bool OnlyMembers(const canonical::ObjectView& o, std::initializer_list<std::string_view> keys) {
  for (const auto& m : o) {
    if (std::find(keys.begin(), keys.end(), m.first) == keys.end()) return false;
  }
  return true;
}

// The "native_package" member as one strict record.
errors::Result<Native> DecodeNative(const canonical::Value& v) {
  if (!v.IsObject()) return errors::Fail(kErrInvalidNative);
  const canonical::ObjectView o = v.AsObject();
  if (!OnlyMembers(o, {"alias", "package_name", "package_version", "package_path", "os", "cpu",
                       "package_json_sha256", "tree_sha256", "executables"}))
    return errors::Fail(kErrInvalidNative);
  Native n;
  // The two package digests are checked for type and then dropped, so both can share one scratch
  // string.
  std::string ignored;
  if (!StringMember(o, "alias", n.alias) || !StringMember(o, "package_name", n.package_name) ||
      !StringMember(o, "package_version", n.package_version) ||
      !StringMember(o, "package_path", n.package_path) || !StringMember(o, "os", n.os) ||
      !StringMember(o, "cpu", n.cpu) || !StringMember(o, "package_json_sha256", ignored) ||
      !StringMember(o, "tree_sha256", ignored))
    return errors::Fail(kErrInvalidNative);
  // An absent or null list decodes to no executables, which CodexExecutable then refuses as
  // unproved.
  if (const canonical::Value* list = o.Find("executables"); list != nullptr && !list->IsNull()) {
    if (!list->IsArray()) return errors::Fail(kErrInvalidNative);
    for (const canonical::Value& e : list->AsArray()) {
      if (!e.IsObject()) return errors::Fail(kErrInvalidNative);
      const canonical::ObjectView eo = e.AsObject();
      // A fresh record for each entry keeps absent members at empty text or zero instead of
      // carrying over the previous entry's values.
      Executable x;
      if (!OnlyMembers(eo, {"path", "sha256", "size", "machine"}) ||
          !StringMember(eo, "path", x.path) || !StringMember(eo, "sha256", x.sha256) ||
          !StringMember(eo, "machine", x.machine) || !IntMember(eo, "size", x.size))
        return errors::Fail(kErrInvalidNative);
      n.executables.push_back(std::move(x));
    }
  }
  return n;
}

// Splits on '/' only, so "bin/Codex.EXE" gives "codex.exe". The unsigned char cast matters because
// std::tolower is undefined for negative char values.
std::string LowerBase(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base;
}

}  // namespace

std::string BuildCodexNativeVersion() { return DAROVIDIZ_CODEX_NATIVE_VERSION; }

// Works from cheap checks to costly ones: metadata against the platform row, then file type and
// size, then the digest, then the manifest listing. The first failure ends the search, even if an
// earlier entry was already accepted.
errors::Result<std::string> CodexExecutable(const LoadedBundle& bundle,
                                            std::string_view native_version) {
  if (bundle.manifest.host_id != "codex" || bundle.artifact_root.empty())
    return errors::Fail("acp: loaded Codex artifact is unavailable");
  const Native n = DZ_TRY(DecodeNative(bundle.manifest.native_package));
  const Platform* row = nullptr;
  for (const Platform& p : kPlatforms)
    if (p.target == bundle.manifest.target) row = &p;
  const errors::Error unproved("acp: unproved Codex native package");
  // The package version carries the platform suffix: native_version "1.2.3" on target
  // "linux-x64-gnu" requires "1.2.3-linux-x64".
  if (row == nullptr || native_version.empty() || n.package_name != "@openai/codex" ||
      n.package_version != std::string(native_version) + "-" + std::string(row->suffix) ||
      n.alias != row->alias || n.os != row->os || n.cpu != row->cpu || n.package_path.empty() ||
      n.executables.empty())
    return errors::Fail(unproved);
  const std::string machine = std::string(MachinePrefix(n.os)) + n.cpu;
  std::string accepted;
  for (const Executable& x : n.executables) {
    const std::string base = LowerBase(x.path);
    // Other executables in the package are passed over without being checked; they neither fail
    // the proof nor satisfy it.
    if (base != "codex" && base != "codex.exe") continue;
    if (x.machine != machine) return errors::Fail("acp: Codex executable target mismatch");
    // The loop runs on after a match so that a second codex entry is an error rather than a choice
    // made by list order.
    if (!accepted.empty()) return errors::Fail("acp: multiple Codex executables");
    const std::string rel = DZ_TRY(SafeRelative(x.path));
    const std::string full = bundle.artifact_root + "/" + rel;
    errors::Result<platform::fs::FileInfo> info = RegularDirect(full, false);
    // Comparing sizes first avoids hashing a file that cannot match.
    if (!info || info->size != x.size) return errors::Fail("acp: Codex executable unavailable");
    errors::Result<std::string> digest = HashFile(full);
    if (!digest || *digest != x.sha256) return errors::Fail("acp: Codex executable changed");
    bool listed = false;
    // Path, size and digest must all agree in a single manifest entry; matches spread over
    // different entries do not count.
    for (const BundleFile& f : bundle.manifest.files)
      if (f.path == rel && f.size == x.size && f.sha256 == x.sha256) listed = true;
    if (!listed) return errors::Fail("acp: Codex executable is not in verified manifest");
    accepted = full;
  }
  if (accepted.empty()) return errors::Fail("acp: Codex executable missing");
  return accepted;
}

// Failures are wrapped with the stage at which they arose: "bundle_verify" for the adapter and
// executable, "source_scope" for the workspace.
errors::Result<std::unique_ptr<CodexAppServerClient>> NewCodexReadClientFromBundle(
    const LoadedBundle& bundle, CodexClientOptions options) {
  const auto staged = [](std::string_view stage, errors::Error e) {
    return errors::Fail(*NewNativeCatalogFailure(stage, std::move(e)));
  };
  if (bundle.adapter == nullptr || bundle.adapter->Provider() != "codex")
    return staged("bundle_verify", errors::Error("acp: Codex bundle required"));
  errors::Result<std::string> exe = CodexExecutable(bundle, options.native_version);
  if (!exe) return staged("bundle_verify", exe.error());
  const LaunchSpec launch = bundle.adapter->Launch();
  // Absolute means a leading '/', the same test codexImportSourceDigest later applies to cwd.
  if (launch.dir.empty() || launch.dir.front() != '/')
    return staged("source_scope", errors::Error("acp: Codex workspace must be absolute"));
  std::unique_ptr<CodexAppServerClient> client(new CodexAppServerClient());
  client->exe_ = std::move(*exe);
  // The workspace, profile, semantic digest and environment set here are the inputs of the import
  // source digests. A missing environment becomes an empty list, for which those digests are empty
  // text.
  client->cwd = launch.dir;
  client->source_profile = launch.profile_id;
  client->semantic_digest = bundle.semantic_digest;
  client->env = launch.env.value_or(std::vector<std::string>{});
  client->timeout_ = options.timeout;
  client->test_args_ = std::move(options.test_args);
  return client;
}

}  // namespace darovidiz::acp
