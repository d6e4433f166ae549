/*
 * Reads a runtime descriptor, ties it to a known host and, for a bundled runtime, to the bundle it
 * names. Control runs from the location and digest of the file, through decoding, to fixed rules
 * for each host. An external command-line host is finished at that point. A bundled one goes on to
 * load its pinned bundle, whose manifest and adapter must agree with what the descriptor says.
 * Paths are checked twice: as text, and again with links resolved.
 */
#include "acp/artifacts/descriptor.h"

#include <set>

#include "acp/artifacts/artifact_text.h"
#include "acp/artifacts/record_json.h"
#include "acp/connection/direct_paths.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::acp {
namespace {

using artifact_text::SHA256Hex;

namespace fs = platform::fs;

constexpr std::string_view kDescriptorFormat = "vantorel-acp-runtime-descriptor-v1";

// A failed Rel gives a path starting with "../", which SafeDescriptorRelative refuses, so the
// caller needs no error branch of its own for it.
std::string MustRelative(const std::string& base, const std::string& target) {
  errors::Result<std::string> rel = fs::Rel(base, target);
  return rel ? *rel : std::string("../invalid");
}

// The field list refers to the members of d, and reading the record fills them in place. Nothing
// here judges the values, so Validate has to run before the result is used.
errors::Result<RuntimeDescriptor> DecodeDescriptor(const canonical::Value& v) {
  RuntimeDescriptor d;
  DZ_TRY(
      ReadJSONRecord(v,
                     {IntField("schema_version", d.schema_version), TextField("format", d.format),
                      TextField("host_id", d.host_id), TextField("family", d.family),
                      TextField("package_name", d.package_name), TextField("version", d.version),
                      TextField("runtime_kind", d.runtime_kind),
                      TextField("manifest_relative_path", d.manifest_relative_path),
                      TextField("manifest_sha256", d.manifest_sha256),
                      TextField("artifact_root_relative_path", d.artifact_root_relative_path),
                      TextField("entry_relative_path", d.entry_relative_path),
                      TextField("semantic_digest", d.semantic_digest),
                      IntField("minimum_runtime_major", d.minimum_runtime_major),
                      TextField("launch_policy_revision", d.launch_policy_revision),
                      TextField("auth_policy_revision", d.auth_policy_revision),
                      TextField("public_task_projection_policy", d.public_task_projection_policy),
                      TextField("executable_name", d.executable_name),
                      TextListField("automatic_auth_method_ids", d.automatic_auth_method_ids),
                      TextField("framework_prompt_transport", d.framework_prompt_transport)},
                     /*strict=*/true));
  return d;
}

// Filled by position with values of one type, so two swapped entries would still compile; keep the
// initializers in this order. The views own no text and rely on the literals and constants passed
// in to outlive the call.
struct BundledHostRules {
  std::string_view family, package, version, entry, launch, auth, projection, transport;
};

// Compares a bundled descriptor with one host's fixed values. The automatic auth methods are not
// looked at here; Validate has already checked their form.
errors::Status ValidateBundled(const RuntimeDescriptor& d, const BundledHostRules& want) {
  // An empty transport passes and means none is claimed; a stated one has to be the host's own.
  if (!d.framework_prompt_transport.empty() && d.framework_prompt_transport != want.transport) {
    return errors::Fail(
        "acp: bundled runtime descriptor has an unproved framework prompt transport");
  }
  // The path rules have messages of their own, checked after the rest of the host's column.
  const bool matches =
      d.runtime_kind == "bundled_node_acp" && d.family == want.family &&
      d.package_name == want.package && d.version == want.version &&
      ValidSHA256(d.manifest_sha256) && ValidSHA256(d.semantic_digest) &&
      d.minimum_runtime_major == 22 && d.launch_policy_revision == want.launch &&
      d.auth_policy_revision == want.auth && d.public_task_projection_policy == want.projection &&
      d.executable_name.empty() &&
      d.entry_relative_path == d.artifact_root_relative_path + "/" + std::string(want.entry);
  if (!matches) {
    return errors::Fail("acp: bundled runtime descriptor does not match pinned provider");
  }
  // The match above shows only that the entry is the artifact root plus a fixed tail. With a root
  // of "../x" and an entry below "../x/" it would hold, and this loop is what refuses it.
  for (const std::string* p :
       {&d.manifest_relative_path, &d.artifact_root_relative_path, &d.entry_relative_path}) {
    DZ_TRY(SafeDescriptorRelative(*p));
  }
  // The slash belongs to the comparison: without it a manifest in "a/bundle2" would count as
  // inside "a/bundle". The prefix is enough because both paths have just passed the text rules.
  if (!d.manifest_relative_path.starts_with(d.artifact_root_relative_path + "/")) {
    return errors::Fail("acp: bundle manifest is outside artifact root");
  }
  return {};
}

// An external host has no bundle, so each field that describes one must be empty or zero.
// LoadRuntimeDescriptor returns such a descriptor without comparing it to anything, so a stray
// value has to be caught here.
bool ExternalCommon(const RuntimeDescriptor& d) {
  return d.runtime_kind == "external_cli_acp" && d.manifest_relative_path.empty() &&
         d.manifest_sha256.empty() && d.artifact_root_relative_path.empty() &&
         d.entry_relative_path.empty() && d.semantic_digest.empty() &&
         d.minimum_runtime_major == 0 && d.public_task_projection_policy == "none";
}

}  // namespace

// Looks only at the text, not at the disk, and gives the path back unchanged. Links are
// ResolveRuntimePath's concern.
errors::Result<std::string> SafeDescriptorRelative(const std::string& path) {
  // The empty test comes first because front() on an empty string is undefined.
  if (path.empty() || path.find('\\') != std::string::npos || path.front() == '/') {
    return errors::Fail("acp: descriptor path must be POSIX-relative");
  }
  // Only the spelling Clean itself would give is accepted, so one path cannot be written in two
  // ways. The "../" test keeps its slash so that a name such as "..data" is still allowed.
  if (fs::Clean(path) != path || path == "." || path == ".." || path.starts_with("../")) {
    return errors::Fail("acp: descriptor path escapes runtime root");
  }
  return path;
}

// Joins rel to root and makes sure the place it leads to is still below root once links are
// followed. Root is resolved as well, so a root reached through a link works. A link inside "/rt"
// that leads to "/etc" gives a relative path starting with "../" and is refused.
errors::Result<std::string> ResolveRuntimePath(const std::string& root, const std::string& rel) {
  DZ_TRY(SafeDescriptorRelative(rel));
  const std::string joined = fs::Join(root, rel);
  const std::string real_root = DZ_TRY(fs::RealPath(root));
  const std::string real_joined = DZ_TRY(fs::RealPath(joined));
  errors::Result<std::string> inside = fs::Rel(real_root, real_joined);
  if (!inside || *inside == ".." || inside->starts_with("../")) {
    return errors::Fail("acp: descriptor path escapes runtime root");
  }
  // The path is returned as joined, with any links in it left unresolved; the resolved forms serve
  // the check alone.
  return joined;
}

// Needs no file access: the rules are constants, chosen by host_id once the parts common to all
// hosts have passed.
errors::Status RuntimeDescriptor::Validate() const {
  if (schema_version != 1 || format != kDescriptorFormat || automatic_auth_method_ids.size() > 16) {
    return errors::Fail("acp: runtime descriptor schema is invalid");
  }
  std::set<std::string> seen;
  for (const std::string& id : automatic_auth_method_ids) {
    if (!ValidIdentifier(id)) return errors::Fail("acp: descriptor auth method is invalid");
    // insert reports false for a value already present, so a list of a, b, a fails at its third
    // item.
    if (!seen.insert(id).second) return errors::Fail("acp: descriptor auth method repeats");
  }
  if (host_id == "codex") {
    return ValidateBundled(
        *this, {"codex-acp", "@agentclientprotocol/codex-acp", kReviewedCodexVersion,
                "node_modules/@agentclientprotocol/codex-acp/dist/index.js", "codex-acp-launch-v1",
                "codex-agent-auth-v1", "codex_subagent_activity_v1", kCodexAddendumTransport});
  }
  if (host_id == "claude_code") {
    return ValidateBundled(
        *this, {"claude-agent-acp", "@agentclientprotocol/claude-agent-acp", kReviewedClaudeVersion,
                "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js",
                "claude-dontask-ultracode-workflow-v1", "claude-agent-auth-v1",
                "claude_agent_task_v1", kClaudeAddendumTransport});
  }
  // Unlike the bundled hosts, this one must state its transport, and it may list no automatic auth
  // methods.
  if (host_id == "qwen_code") {
    if (!ExternalCommon(*this) || family != "qwen-code-acp" ||
        package_name != "@qwen-code/qwen-code" || version != kReviewedQwenVersion ||
        launch_policy_revision != "qwen-code-acp-launch-v1" ||
        auth_policy_revision != "qwen-code-external-auth-v1" || executable_name != "qwen" ||
        !automatic_auth_method_ids.empty() || framework_prompt_transport != kQwenAppendTransport) {
      return errors::Fail("acp: external Qwen descriptor is invalid");
    }
    return {};
  }
  // Any version passes as long as it is not empty, since no fixed one is compared here. A
  // transport must be absent.
  if (host_id == "grok_build") {
    if (!ExternalCommon(*this) || family != "grok-build-native-acp" ||
        package_name != "grok-build-cli" || version.empty() ||
        launch_policy_revision != "grok-native-acp-launch-v2-subagents-fail-closed" ||
        auth_policy_revision != "grok-cached-token-auth-v1" || executable_name != "grok" ||
        !framework_prompt_transport.empty()) {
      return errors::Fail("acp: external Grok descriptor is invalid");
    }
    return {};
  }
  // An empty or unknown host ends here. A new bundled host needs a branch above and also a place
  // in the host mapping of LoadRuntimeDescriptor.
  return errors::Fail("acp: runtime descriptor host is unsupported");
}

// The order matters: location, kind and size are settled before the file is opened, and the digest
// before its bytes are parsed. Many causes are folded into short general messages, while those
// from Validate are passed on.
errors::Result<RuntimeDescriptor> ReadRuntimeDescriptor(const std::string& path,
                                                        const std::string& expected_sha256,
                                                        const std::string& runtime_root) {
  if (path.empty() || path.front() != '/' || runtime_root.empty() || runtime_root.front() != '/') {
    return errors::Fail("acp: descriptor paths must be absolute");
  }
  // Turning the path into a relative one and resolving it again puts it under the same rules as
  // paths inside a descriptor. With root "/rt", "/rt/d.json" becomes "d.json" and passes, while
  // "/etc/d.json" becomes "../etc/d.json" and fails.
  errors::Result<std::string> joined =
      ResolveRuntimePath(runtime_root, MustRelative(runtime_root, path));
  if (!joined || !SameFilesystemPath(*joined, path)) {
    // A descriptor that is not there (removed) is missing, not pointing elsewhere.
    if (!fs::Lstat(path)) return errors::Fail("acp: runtime descriptor is unavailable");
    return errors::Fail("acp: descriptor escapes runtime root");
  }
  errors::Result<fs::FileInfo> info = RegularDirect(path, false);
  if (!info) return errors::Fail("acp: runtime descriptor is unavailable");
  if (info->size > kMaxRuntimeDescriptorBytes) {
    return errors::Fail("acp: runtime descriptor is too large");
  }
  fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
  // The limit is given again because the size above was taken before the file was opened.
  std::string bytes = DZ_TRY(file.ReadAll(kMaxRuntimeDescriptorBytes));
  // The hash covers the raw bytes, so even a change of white space in the JSON fails. A malformed
  // expected digest gives the same message as a mismatch.
  if (!ValidSHA256(expected_sha256) || SHA256Hex(bytes) != expected_sha256) {
    return errors::Fail("acp: runtime descriptor digest mismatch");
  }
  errors::Result<canonical::Value> doc = DecodeOneJSON(bytes);
  if (!doc && errors::Is(doc.error(), kErrTrailingJSON)) {
    return errors::Fail("acp: runtime descriptor has trailing data");
  }
  if (!doc) return errors::Fail("acp: runtime descriptor is invalid");
  errors::Result<RuntimeDescriptor> d = DecodeDescriptor(*doc);
  if (!d) return errors::Fail("acp: runtime descriptor is invalid");
  DZ_TRY(d->Validate());
  return d;
}

// For an external host the bundle part stays empty, and the context, node path, working folder and
// environment go unused.
errors::Result<LoadedRuntimeDescriptor> LoadRuntimeDescriptor(
    const platform::sync::Context& ctx, const std::string& path, const std::string& expected_sha256,
    const std::string& runtime_root, const std::string& node_path, const std::string& working_dir,
    const std::vector<std::string>& env) {
  RuntimeDescriptor d = DZ_TRY(ReadRuntimeDescriptor(path, expected_sha256, runtime_root));
  if (d.runtime_kind == "external_cli_acp") return LoadedRuntimeDescriptor{std::move(d), {}};
  const std::string manifest = DZ_TRY(ResolveRuntimePath(runtime_root, d.manifest_relative_path));
  const std::string root = DZ_TRY(ResolveRuntimePath(runtime_root, d.artifact_root_relative_path));
  // The bundle side uses shorter host names. Treating everything else as codex holds because
  // Validate lets just these two hosts through with a bundled kind.
  const std::string host = d.host_id == "claude_code" ? "claude" : "codex";
  LoadedBundle bundle = DZ_TRY(
      LoadPinnedBundle(ctx, manifest, d.manifest_sha256, root, node_path, working_dir, host, env));
  // The descriptor gives the entry from the runtime root and the manifest gives it from the
  // artifact root, so "r/dist/a.js" under root "r" has to become "dist/a.js" before the two are
  // compared.
  std::string entry = d.entry_relative_path;
  const std::string prefix = d.artifact_root_relative_path + "/";
  if (entry.starts_with(prefix)) entry = entry.substr(prefix.size());
  const BundleManifest& m = bundle.manifest;
  // Both records state these values on their own; a descriptor that passed its digest and host
  // rules can still name a bundle with other contents.
  if (d.semantic_digest != bundle.semantic_digest || d.family != m.family ||
      d.package_name != m.package_name || d.version != m.package_version || entry != m.entry ||
      d.minimum_runtime_major != m.minimum_node_major) {
    return errors::Fail("acp: runtime descriptor differs from verified bundle");
  }
  if (d.public_task_projection_policy != bundle.adapter->Launch().public_task_projection_policy) {
    return errors::Fail("acp: runtime descriptor public projection policy differs");
  }
  // The moves come last, since m refers into bundle and must not be read once bundle has been
  // moved from.
  return LoadedRuntimeDescriptor{std::move(d), std::move(bundle)};
}

}  // namespace darovidiz::acp
