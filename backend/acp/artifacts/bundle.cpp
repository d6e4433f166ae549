/*
 * Turns a manifest, an artifact tree and a Node path into a LoadedBundle, refusing at the first
 * check that fails. LoadPinnedBundle proves the manifest's bytes before parsing them and its
 * fields before using its file records, and VerifyBundleFiles hashes the listed files on several
 * threads. A walk of the tree then refuses links and files that have no record. Node is hashed and
 * asked for its version only after that, and the results feed the profile id, the adapter and the
 * launch. Failures tied to one path carry a BundleAttestationError; the other refusals are plain
 * messages.
 */
#include "acp/artifacts/bundle.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "acp/artifacts/artifact_text.h"
#include "acp/artifacts/claude_registry.h"
#include "acp/artifacts/file_tree.h"
#include "acp/artifacts/json_digest.h"
#include "acp/artifacts/probe.h"
#include "acp/artifacts/record_json.h"
#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

using artifact_text::SHA256Hex;
using artifact_text::Trim;

namespace fs = platform::fs;
namespace sync = platform::sync;

constexpr std::string_view kBundleFormat = "vantorel-acp-wheel-bundle-v2";

// The identity a manifest must repeat for one host. The views own nothing, so what they refer to
// must outlive the struct, as string literals do.
struct PinnedHost {
  std::string_view family, package, entry, version;
};

// Maps the bundle's host name to its fixed identity, nullopt for any other name. The name here is
// "claude"; "claude_code" matches nothing.
std::optional<PinnedHost> PinnedHostOf(std::string_view host) {
  if (host == "codex") {
    return PinnedHost{"codex-acp", "@agentclientprotocol/codex-acp",
                      "node_modules/@agentclientprotocol/codex-acp/dist/index.js",
                      kReviewedCodexVersion};
  }
  if (host == "claude") {
    return PinnedHost{"claude-agent-acp", "@agentclientprotocol/claude-agent-acp",
                      "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js",
                      kReviewedClaudeVersion};
  }
  return std::nullopt;
}

// Builds an error whose text is message alone. The code and path travel as a detail that
// BundleAttestationOf finds again, and cause stays reachable through the error chain.
errors::Error Attestation(std::string_view code, std::string path, std::string message,
                          std::optional<errors::Error> cause = std::nullopt) {
  return errors::Error::WithDetail(
      std::move(message),
      std::make_shared<const BundleAttestationError>(std::string(code), std::move(path)),
      std::move(cause));
}

// Decodes the "files" member. Records are collected in a local vector, so out keeps its former
// value when a record is refused. The strict flag makes an unknown member of a record an error.
errors::Status ReadBundleFiles(const canonical::Value& v, std::vector<BundleFile>& out) {
  if (!v.IsArray()) {
    return errors::Fail("json: cannot unmarshal " + std::string(canonical::KindName(v.kind())) +
                        " into field files of type []BundleFile");
  }
  std::vector<BundleFile> files;
  for (const canonical::Value& item : v.AsArray()) {
    BundleFile f;
    DZ_TRY(ReadJSONRecord(
        item, {TextField("path", f.path), TextField("sha256", f.sha256), IntField("size", f.size)},
        /*strict=*/true));
    files.push_back(std::move(f));
  }
  out = std::move(files);
  return {};
}

// Decodes the manifest strictly and checks types only; ranges and identity are left to
// LoadPinnedBundle. The "files" member needs its own reader, which writes through a reference to m
// and so must run before m is returned.
errors::Result<BundleManifest> DecodeManifest(const canonical::Value& v) {
  BundleManifest m;
  DZ_TRY(ReadJSONRecord(
      v,
      {IntField("schema_version", m.schema_version), TextField("format", m.format),
       TextField("target", m.target), TextField("host_id", m.host_id),
       TextField("family", m.family), TextField("package_name", m.package_name),
       TextField("package_version", m.package_version), TextField("entry", m.entry),
       TextListField("supported_platforms", m.supported_platforms),
       IntField("minimum_node_major", m.minimum_node_major), IntField("file_count", m.file_count),
       IntField("total_bytes", m.total_bytes), TextField("asset_tree_sha256", m.asset_tree_sha256),
       TextField("semantic_tree_sha256", m.semantic_tree_sha256),
       AnyField("native_package", m.native_package), AnyField("packages", m.packages),
       JSONField{"files",
                 [&m](const canonical::Value& files) { return ReadBundleFiles(files, m.files); }}},
      /*strict=*/true));
  return m;
}

// Compares one file with its record, nullopt when they agree. The size is compared before the
// bytes are hashed, so a file of the wrong length is refused without being read, and each kind of
// failure gets its own code.
std::optional<errors::Error> CheckOneFile(const std::string& root, const BundleFile& f) {
  const std::string path = fs::Join(root, f.path);
  constexpr std::string_view kChanged = "acp: bundle file is missing or changed";
  constexpr std::string_view kDigest = "acp: bundle file digest changed";
  errors::Result<fs::FileInfo> info = RegularDirect(path, false);
  if (!info) {
    return Attestation("bundle_file_unavailable", path, std::string(kChanged), info.error());
  }
  if (info->size != f.size) {
    return Attestation("bundle_file_size_changed", path, std::string(kChanged));
  }
  errors::Result<std::string> digest = HashFile(path);
  if (!digest) {
    return Attestation("bundle_file_unreadable", path, std::string(kDigest), digest.error());
  }
  if (*digest != f.sha256)
    return Attestation("bundle_file_digest_changed", path, std::string(kDigest));
  return std::nullopt;
}

}  // namespace

const BundleAttestationError* BundleAttestationOf(const errors::Error& err) {
  return errors::As<BundleAttestationError>(err);
}

// Threads draw record indexes from a shared counter, and each index has its own slot for the
// outcome. No two threads draw the same index, so the slots need no lock. The slots are read only
// after every thread has been joined.
errors::Status VerifyBundleFiles(const sync::Context& ctx, const std::string& root,
                                 const std::vector<BundleFile>& files, int workers) {
  // The count is held to 1 to 8 and then to the number of records: 8 workers for 3 files become 3,
  // and an empty list starts no thread, leaving just the context's state to report.
  if (workers < 2) workers = 1;
  if (workers > 8) workers = 8;
  if (static_cast<size_t>(workers) > files.size()) workers = static_cast<int>(files.size());
  std::vector<std::optional<errors::Error>> slots(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      // After a cancel the remaining indexes are still drawn, but each gets the context's error
      // instead of a file read, so the threads finish quickly.
      if (errors::Status done = ctx.Err(); !done) {
        slots[i] = done.error();
        continue;
      }
      slots[i] = CheckOneFile(root, files[i]);
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  // Scanning by index, not by time of failure, makes the result independent of thread scheduling:
  // if records 5 and 9 both fail, record 5 is reported even when 9 failed first.
  for (const std::optional<errors::Error>& slot : slots) {
    if (slot) return errors::Fail(*slot);
  }
  return ctx.Err();
}

// The order of the checks matters: each step relies on what the earlier ones proved. The manifest
// is trusted for nothing until its digest matches, and Node is not run until the tree has been
// verified.
errors::Result<LoadedBundle> LoadPinnedBundle(
    const sync::Context& ctx, const std::string& manifest_path,
    const std::string& release_authority_digest, const std::string& artifact_root,
    const std::string& node_path, const std::string& working_dir, const std::string& host,
    const std::vector<std::string>& env) {
  for (const std::string* p : {&manifest_path, &artifact_root, &node_path, &working_dir}) {
    if (p->empty() || p->front() != '/') {
      return errors::Fail("acp: bundle inputs must be absolute");
    }
  }
  fs::FileInfo manifest_info = DZ_TRY(RegularDirect(manifest_path, false));
  // The size is checked before the file is opened, and ReadAll gets the same limit for the read
  // itself.
  if (manifest_info.size > kMaxBundleManifestBytes) {
    return errors::Fail("acp: bundle manifest exceeds its limit");
  }
  fs::File manifest_file = DZ_TRY(fs::OpenReadOnly(manifest_path, /*follow_links=*/false));
  std::string bytes = DZ_TRY(manifest_file.ReadAll(kMaxBundleManifestBytes));
  // The digest is taken over the raw bytes, before any parsing, so even a change of white space in
  // the manifest is refused. An authority digest in upper case fails ValidSHA256 although it names
  // the same bytes.
  if (!ValidSHA256(release_authority_digest) || SHA256Hex(bytes) != release_authority_digest) {
    return errors::Fail("acp: bundle manifest does not match its release authority");
  }
  errors::Result<canonical::Value> doc = DecodeOneJSON(bytes);
  // Text after the first JSON value gets its own message; other syntax errors share the general
  // one below.
  if (!doc && errors::Is(doc.error(), kErrTrailingJSON)) {
    return errors::Fail("acp: bundle manifest has trailing data");
  }
  if (!doc) {
    return errors::Fail(
        errors::WrapText("acp: invalid bundle manifest: " + doc.error().Message(), doc.error()));
  }
  errors::Result<BundleManifest> decoded = DecodeManifest(*doc);
  if (!decoded) {
    return errors::Fail(errors::WrapText(
        "acp: invalid bundle manifest: " + decoded.error().Message(), decoded.error()));
  }
  BundleManifest m = std::move(*decoded);

  // Checks what the manifest says about itself. file_count must equal the number of records and
  // lie in 1 to 20000, and total_bytes in 1 to 805306368, the upper bounds included.
  if (m.schema_version != 2 || m.format != kBundleFormat || m.host_id != host ||
      m.file_count != static_cast<int64_t>(m.files.size()) || m.file_count < 1 ||
      m.file_count > kMaxBundleFiles || m.total_bytes < 1 || m.total_bytes > kMaxBundleBytes ||
      !ValidSHA256(m.asset_tree_sha256) || !ValidSHA256(m.semantic_tree_sha256)) {
    return errors::Fail("acp: bundle manifest authority is invalid");
  }
  // The manifest's host_id already equals host here, so this refuses a manifest and caller that
  // agree on a name without a pinned identity.
  const std::optional<PinnedHost> pinned = PinnedHostOf(host);
  if (!pinned) return errors::Fail("acp: unsupported pinned bundle host");
  // A manifest may ask for a newer Node than 22 but not for an older one: 24 passes here and is
  // compared with the real version later, while 21 is refused at once.
  if (m.family != pinned->family || m.package_name != pinned->package ||
      m.package_version != pinned->version || m.entry != pinned->entry ||
      m.minimum_node_major < 22) {
    return errors::Fail("acp: bundle manifest does not match the pinned provider");
  }
  if (errors::Result<fs::FileInfo> root = RegularDirect(artifact_root, true); !root) {
    return errors::Fail(Attestation("bundle_root_unavailable", artifact_root,
                                    "acp: artifact root is unavailable or indirect", root.error()));
  }
  std::set<std::string> listed;
  int64_t sum = 0;
  for (const BundleFile& f : m.files) {
    if (!SafeRelative(f.path) || !ValidSHA256(f.sha256) || f.size < 0) {
      return errors::Fail("acp: bundle file record is invalid");
    }
    // Paths are compared in cleaned form, the form in which the tree walk and the Node check below
    // look them up.
    if (!listed.insert(fs::Clean(f.path)).second) return errors::Fail("acp: bundle file repeats");
    sum += f.size;  // at most 20,000 records, each checked against the file on disk below
  }
  // The files are proved first, so the sum compared on the next line is made of sizes that match
  // those on disk.
  DZ_TRY(VerifyBundleFiles(ctx, artifact_root, m.files, 8));
  if (sum != m.total_bytes) return errors::Fail("acp: bundle total does not match");

  // A manifest stored inside the root cannot list its own digest, so its relative path is kept as
  // the one exception to the rule that every file has a record. For a manifest outside the root
  // there is no exception.
  std::optional<std::string> manifest_rel;
  if (errors::Result<std::string> rel = fs::Rel(artifact_root, manifest_path);
      rel && *rel != ".." && !rel->starts_with("../") && !fs::IsAbs(*rel)) {
    manifest_rel = *rel;
  }
  std::vector<std::string> found;
  const errors::Error kLink("bundle contains a link");
  // Directories are passed over, so an empty one is allowed. A link fails the walk even when it
  // points to a listed file.
  errors::Status walked =
      WalkTree(artifact_root, [&](const std::string& rel, const fs::FileInfo& info) {
        if (info.IsSymlink()) return errors::Status(errors::Fail(kLink));
        if (!info.IsDir()) found.push_back(rel);
        return errors::Status();
      });
  if (!walked) {
    return errors::Fail(
        errors::WrapText("acp: inspect bundle: " + walked.error().Message(), walked.error()));
  }
  std::sort(found.begin(), found.end());
  // Only this direction needs a check: a record without a file has already failed in
  // VerifyBundleFiles.
  for (const std::string& rel : found) {
    if ((!manifest_rel || rel != *manifest_rel) && !listed.contains(rel)) {
      return errors::Fail("acp: bundle contains an unlisted file");
    }
  }
  const std::string entry_path = fs::Join(artifact_root, m.entry);

  if (errors::Result<fs::FileInfo> node = RegularDirect(node_path, false); !node) {
    return errors::Fail(Attestation("node_runtime_unavailable", node_path,
                                    "acp: Node runtime is unavailable or indirect", node.error()));
  }
  // The name is compared without regard to ASCII case, so "NODE" passes and "node22" does not.
  // This comes before the probe, so a program of another name is never run.
  const std::string node_name = platform::text::AsciiLower(fs::Base(node_path));
  if (node_name != "node" && node_name != "node.exe") {
    return errors::Fail("acp: exact Node runtime is required");
  }
  if (errors::Result<fs::FileInfo> wd = RegularDirect(working_dir, true); !wd) {
    return errors::Fail(Attestation("working_directory_unavailable", working_dir,
                                    "acp: working directory is unavailable or indirect",
                                    wd.error()));
  }
  // Node is digested before it is first run; one inside the bundle must still be the file its
  // record names.
  const std::string node_sha256 = DZ_TRY(HashFile(node_path));
  if (errors::Result<std::string> rel = fs::Rel(artifact_root, node_path);
      rel && listed.contains(*rel)) {
    for (const BundleFile& f : m.files) {
      if (fs::Clean(f.path) == *rel && f.sha256 != node_sha256) {
        return errors::Fail(Attestation("bundle_file_digest_changed", node_path,
                                        "acp: bundle file digest changed"));
      }
    }
  }
  // The version probe runs with an empty environment.
  sync::WithCancelResult probe = sync::WithTimeout(ctx, std::chrono::seconds(5));
  // The probe has 5 seconds, or less if the caller's deadline is nearer.
  errors::Result<std::string> out = RunProbe(probe.ctx, {node_path, "--version"}, "", {}, 4096);
  // The context's state is read before cancel(), because afterwards it would report a cancellation
  // whatever ended the probe. Joined to the probe's error, it lets callers recognise a passed
  // deadline.
  const errors::Status probe_end = probe.ctx.Err();
  probe.cancel();
  if (!out) {
    std::vector<errors::Error> causes{out.error()};
    if (!probe_end) causes.push_back(probe_end.error());
    return errors::Fail(Attestation("node_version_failed", node_path,
                                    "acp: Node version could not be verified",
                                    errors::Join(std::move(causes))));
  }
  const std::string node_version = Trim(*out);
  std::string major_text;
  if (!RE2::FullMatch(node_version, Patterns().node_version, &major_text)) {
    return errors::Fail("acp: Node returned an invalid version");
  }
  // For "v22.11.0" the major text is "22", which satisfies a minimum of 22. Ten digits or more
  // might not fit std::stoll, so they skip the conversion and count as new enough.
  const bool too_old =
      major_text.size() > 9 ? false : std::stoll(major_text) < m.minimum_node_major;
  if (too_old) return errors::Fail("acp: Node runtime is too old");

  // This digest binds the profile id to the exact Node bytes and version as well as the package.
  // Replacing Node gives another profile id though the bundle is unchanged; moving the same Node
  // elsewhere does not, since no path goes in.
  canonical::Object operational{{"domain", canonical::Value("vantorel-acp-operational-v1")},
                                {"host", canonical::Value(host)},
                                {"package", canonical::Value(m.package_name)},
                                {"version", canonical::Value(m.package_version)},
                                {"semantic", canonical::Value(m.semantic_tree_sha256)},
                                {"node_sha256", canonical::Value(node_sha256)},
                                {"node_version", canonical::Value(node_version)}};
  const std::string operational_digest =
      DZ_TRY(JSONDigest(canonical::Value(std::move(operational))));
  const std::string profile_id = m.family + ":internal-dev:operational:" + operational_digest +
                                 ":semantic:" + m.semantic_tree_sha256;
  // Any host other than "codex" must be "claude" here, because PinnedHostOf has refused the rest.
  std::shared_ptr<const PinnedAdapter> adapter =
      host == "codex" ? DZ_TRY(NewCodexAdapter(node_path, entry_path, m.package_version,
                                               m.semantic_tree_sha256, working_dir, profile_id))
                      : DZ_TRY(NewClaudeAdapter(node_path, entry_path, m.package_version,
                                                m.semantic_tree_sha256, working_dir, profile_id));
  LaunchSpec spec = adapter->Launch();
  // The adapter's launch is taken as a copy and completed here; LoadedAdapter later hands out this
  // copy, not the pinned adapter's own.
  spec.env = DZ_TRY(SafeACPEnvironment(env));
  // Every file is verified by now: the Claude registry is read from the verified tree and both
  // what it proves and the registry itself travel with the launch.
  ClaudeRegistryControls controls;
  if (host == "claude") controls = DZ_TRY(LoadClaudeModelRegistryControls(artifact_root, m));
  const bool controls_proved = controls.sdk_controls_proved;
  spec.claude_model_registry = controls.registry;
  spec.claude_sdk306_controls_proved = controls_proved;
  LoadedBundle bundle;
  bundle.semantic_digest = m.semantic_tree_sha256;
  bundle.node_version = node_version;
  bundle.artifact_root = artifact_root;
  bundle.claude_sdk_controls_proved = controls_proved;
  // The spec received its copy of the registry above, so the original can be moved out now. The
  // manifest is moved last for the same reason: its fields are read up to this point.
  bundle.claude_model_registry = std::move(controls.registry);
  bundle.adapter = std::make_shared<const LoadedAdapter>(std::move(adapter), std::move(spec));
  bundle.manifest = std::move(m);
  return bundle;
}

}  // namespace darovidiz::acp
