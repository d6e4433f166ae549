/*
 * Loads the model registry of a Claude bundle and accepts it only when the manifest, the
 * provenance, the SDK package and the sidecar agree on paths, versions and digests.
 * LoadClaudeModelRegistryControls hands the work to LoadValidated, whose file reads go through
 * CopyClaudeRegistryPinnedFile, so bytes are parsed after their digest has matched the manifest.
 * ClaudeRegistrySidecarProof then follows the patch digests from the addendum to the adapter
 * entry. The numbered steps depend on their order, because later ones use map entries and shapes
 * that earlier ones have settled. A call ends in a registry, in no registry, or in the one shared
 * error.
 */
#include "acp/artifacts/claude_registry.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "acp/artifacts/record_json.h"
#include "acp/config/patterns.h"
#include "acp/connection/direct_paths.h"
#include "acp/connection/launch.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;
using canonical::Value;

constexpr std::string_view kRegistryRevision = "vantorel_claude_model_registry_v1";
constexpr std::string_view kRegistryAddendum = "vantorel_claude_model_registry_addendum";
// These two are member names in the provenance; the revisions below are values expected inside
// them. They differ per stage, so a model stage placed under the effort name is refused.
constexpr std::string_view kModelStage = "vantorel_claude_sdk306_model_controls_addendum";
constexpr std::string_view kEffortStage = "vantorel_claude_sdk306_effort_controls_addendum";
constexpr std::string_view kModelRevision = "vantorel_claude_sdk306_model_controls_v1";
constexpr std::string_view kEffortRevision = "vantorel_claude_sdk306_effort_controls_v1";
constexpr std::string_view kSDKPackage = "@anthropic-ai/claude-agent-sdk";

// The reader of the provenance file and the package manifests.
constexpr JSONShapeBounds kRegistryBounds{16, 20000, 1024};

// Returning the bare unexpected lets the same call serve functions that return a Result and those
// that return a Status.
std::unexpected<errors::Error> Refuse() { return errors::Fail(kErrClaudeModelRegistryAuthority); }

// The document when it is an object, or nullopt.
std::optional<Value> JSONObject(std::string_view bytes) {
  std::optional<Value> v = ReadBoundedUniqueJSON(bytes, kRegistryBounds);
  if (!v || !v->IsObject()) return std::nullopt;
  return v;
}

const Value* Member(canonical::ObjectView o, std::string_view key) { return o.Find(key); }

// An absent member and one that is not a string count as a mismatch, so callers need no separate
// null or type test.
bool IsStringEqual(canonical::ObjectView o, std::string_view key, std::string_view want) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString() && v->AsString() == want;
}

bool IntegerTextIsOne(const Value* v) {
  if (v == nullptr || !v->IsInt()) return false;
  // The ok flag is tested with the number, so an integer that does not convert to 64 bits is never
  // compared by its leftover value.
  auto [n, ok] = v->AsInt().Int64();
  return ok && n == 1;
}

// The text is filled chunk by chunk before its digest is known; on failure DZ_TRY leaves with the
// error and the partial text is dropped.
errors::Result<std::string> ReadPinned(const std::string& root,
                                       const std::map<std::string, BundleFile>& files,
                                       std::string_view path, int64_t limit) {
  std::string out;
  DZ_TRY(CopyClaudeRegistryPinnedFile(&out, root, files, path, limit));
  return out;
}

// The strict record form of the sidecar: every member named, nothing else.
errors::Result<ClaudeModelCandidates> DecodeCandidates(const Value& v) {
  // The field readers below write into this local through references, so it has to outlive the
  // ReadJSONRecord call that runs them.
  ClaudeModelCandidates c;
  auto models = JSONField{
      "models", [&c](const Value& list) -> errors::Status {
        // This message does not reach the loader's caller: LoadValidated replaces a failed decode
        // with the common refusal.
        if (!list.IsArray()) return errors::Fail("json: models is not a list");
        for (const Value& entry : list.AsArray()) {
          ClaudeModelCandidate m;
          DZ_TRY(ReadJSONRecord(
              entry, {TextField("model_id", m.model_id), TextField("display_name", m.display_name)},
              true));
          c.models.push_back(std::move(m));
        }
        return {};
      }};
  DZ_TRY(
      ReadJSONRecord(v,
                     {IntField("schema_version", c.schema_version), TextField("source", c.source),
                      TextField("runtime_version", c.runtime_version),
                      TextField("source_registry_sha256", c.source_registry_sha256),
                      TextField("source_artifact_sha256", c.source_artifact_sha256), models},
                     true));
  return c;
}

// An empty optional means the bundle has no registry, which is not an error. The flag is written
// only on the last step, so the caller has to start it at false.
errors::Result<std::optional<ClaudeModelCandidates>> LoadValidated(const std::string& root,
                                                                   bool& controls_proved,
                                                                   const BundleManifest& m) {
  // 1. The manifest's files by path.
  std::map<std::string, BundleFile> files;
  for (const BundleFile& f : m.files) {
    // A path listed twice is refused; otherwise emplace would keep the first record and silently
    // ignore the digest of the second.
    if (!files.emplace(f.path, f).second) return Refuse();
  }
  const bool sidecar_listed = files.contains(std::string(kClaudeRegistrySidecarPath));
  // 2. Without a provenance file only a bundle without the sidecar loads.
  if (!files.contains(std::string(kClaudeProvenancePath))) {
    if (sidecar_listed) return Refuse();
    return std::optional<ClaudeModelCandidates>();
  }
  // 3. The provenance and its addenda.
  const std::string provenance_bytes =
      DZ_TRY(ReadPinned(root, files, kClaudeProvenancePath, kClaudeProvenanceLimit));
  // Kept as a named local because the object view taken from it is still read in step 12.
  const std::optional<Value> provenance_document = JSONObject(provenance_bytes);
  if (!provenance_document) return Refuse();
  const canonical::ObjectView provenance = provenance_document->AsObject();
  const Value* addendum_value = Member(provenance, kRegistryAddendum);
  // Only the presence of the stages matters here; their contents are checked by the proof in step
  // 12.
  const bool model_stage = Member(provenance, kModelStage) != nullptr;
  const bool effort_stage = Member(provenance, kEffortStage) != nullptr;
  // 4. No registry addendum: no registry, unless something else claims one.
  if (addendum_value == nullptr) {
    if (!sidecar_listed && !model_stage && !effort_stage) {
      return std::optional<ClaudeModelCandidates>();
    }
    return Refuse();
  }
  // 5. A Claude bundle with the sidecar and an addendum of ten texts.
  if (!sidecar_listed || m.host_id != "claude" || m.family != "claude-agent-acp" ||
      !addendum_value->IsObject() || addendum_value->AsObject().size() != 10) {
    // The count of ten equals the number of names step 6 reads, source_path included, so an
    // unknown extra member would have to displace one of them.
    return Refuse();
  }
  std::map<std::string, std::string> a;
  for (const auto& [key, value] : addendum_value->AsObject()) {
    if (!value.IsString()) return Refuse();
    a.emplace(key, value.AsString());
  }
  auto text = [&a](std::string_view key) -> const std::string& {
    // Static, because the lambda returns a reference that must stay valid after the call. A
    // missing key thus reads as empty text, which is why source_path is tested with contains.
    static const std::string kNone;
    auto it = a.find(std::string(key));
    return it == a.end() ? kNone : it->second;
  };
  // 6. The addendum's own rules, in order.
  if (!a.contains("source_path") || text("revision") != kRegistryRevision ||
      text("modified_path") != kClaudeAdapterEntryPath ||
      text("registry_path") != kClaudeRegistrySidecarPath ||
      !ValidSHA256(text("preimage_sha256")) || !ValidSHA256(text("final_sha256")) ||
      text("preimage_sha256") == text("final_sha256") ||
      !ValidSHA256(text("registry_file_sha256")) || !ValidSHA256(text("source_artifact_sha256")) ||
      !ValidSHA256(text("source_registry_sha256")) ||
      !Matches(Patterns().claude_registry_v21, text("runtime_version"))) {
    // Equal preimage and final digests also end here: the addendum has to describe a patch that
    // changed the entry.
    return Refuse();
  }
  // 7. The manifest's digests of the sidecar and the source.
  const std::string& source_path = text("source_path");
  auto sidecar = files.find(std::string(kClaudeRegistrySidecarPath));
  auto source = files.find(source_path);
  // The sidecar iterator needs no end test since step 5 refused an unlisted sidecar. The source
  // path is free text from the addendum, so it does.
  if (sidecar->second.sha256 != text("registry_file_sha256") || source == files.end() ||
      source->second.sha256 != text("source_artifact_sha256")) {
    return Refuse();
  }
  // 8, 9. The native package of the target, and the source being the SDK or its binary.
  std::optional<std::string> native = ClaudeRegistryNativePackage(m.target);
  if (!native) return Refuse();
  // For windows-x64 this gives node_modules/@anthropic-ai/claude-agent-sdk-win32-x64/claude.exe.
  // The suffix is chosen by the manifest's target name, not by the package's win32 spelling.
  const std::string native_binary =
      "node_modules/" + *native + "/claude" + (m.target.starts_with("windows-") ? ".exe" : "");
  const bool from_native = source_path == native_binary;
  if (source_path != kClaudeSDKSourcePath && !from_native) return Refuse();
  // 10. The source and the adapter entry.
  DZ_TRY(CopyClaudeRegistryPinnedFile(nullptr, root, files, source_path, kClaudeSourceLimit));
  // Step 12 compares digests from the manifest alone; this read is what ties the entry's listed
  // digest to the file on disk. With no output the bytes are hashed and not kept.
  DZ_TRY(CopyClaudeRegistryPinnedFile(nullptr, root, files, kClaudeAdapterEntryPath,
                                      kClaudeEntryLimit));
  // 11. The SDK package manifest names the SDK, the runtime and its own version.
  const std::optional<Value> sdk_document =
      JSONObject(DZ_TRY(ReadPinned(root, files, kClaudeSDKManifestPath, kClaudeSmallFileLimit)));
  if (!sdk_document) return Refuse();
  const canonical::ObjectView sdk = sdk_document->AsObject();
  if (!IsStringEqual(sdk, "name", kSDKPackage) ||
      !IsStringEqual(sdk, "claudeCodeVersion", text("runtime_version"))) {
    return Refuse();
  }
  const Value* version_value = Member(sdk, "version");
  if (version_value == nullptr || !version_value->IsString() ||
      !Matches(Patterns().claude_registry_v03, version_value->AsString())) {
    return Refuse();
  }
  const std::string sdk_version(version_value->AsString());
  // 12. The digest chain ends at the adapter entry.
  const std::string& entry_sha256 = files.find(std::string(kClaudeAdapterEntryPath))->second.sha256;
  // The lookup above is used without an end test because step 10 has already refused an unlisted
  // entry.
  if (!ClaudeRegistrySidecarProof(provenance, a, entry_sha256, sdk_version)) return Refuse();
  // 13. A registry taken from the native binary needs that exact native package.
  if (from_native) {
    const Value* optional = Member(sdk, "optionalDependencies");
    // The dependency has to be the exact version text: for SDK 0.3.306 a range such as ^0.3.306 is
    // refused.
    if (optional == nullptr || !optional->IsObject() ||
        !IsStringEqual(optional->AsObject(), *native, sdk_version)) {
      return Refuse();
    }
    const std::optional<Value> native_manifest = JSONObject(DZ_TRY(ReadPinned(
        root, files, "node_modules/" + *native + "/package.json", kClaudeSmallFileLimit)));
    if (!native_manifest || !IsStringEqual(native_manifest->AsObject(), "name", *native) ||
        !IsStringEqual(native_manifest->AsObject(), "version", sdk_version)) {
      return Refuse();
    }
  }
  // 14. The sidecar's shape under the candidate reader.
  const std::string sidecar_bytes =
      DZ_TRY(ReadPinned(root, files, kClaudeRegistrySidecarPath, kClaudeSmallFileLimit));
  std::optional<Value> shape = ReadBoundedUniqueJSON(sidecar_bytes, kClaudeCandidateBounds);
  // Six members match the six fields DecodeCandidates binds.
  if (!shape || !shape->IsObject() || shape->AsObject().size() != 6 ||
      !IntegerTextIsOne(shape->AsObject().Find("schema_version"))) {
    return Refuse();
  }
  const Value* models = shape->AsObject().Find("models");
  if (models == nullptr || !models->IsArray()) return Refuse();
  for (const Value& entry : models->AsArray()) {
    if (!entry.IsObject()) return Refuse();
    const Value* id = entry.AsObject().Find("model_id");
    const Value* label = entry.AsObject().Find("display_name");
    // An absent display_name passes this loop, while one of another type is refused. An empty list
    // passes too and is left to step 15.
    if (id == nullptr || !id->IsString() || (label != nullptr && !label->IsString())) {
      return Refuse();
    }
  }
  // 15. The strict record, valid and naming the addendum's runtime and source.
  errors::Result<ClaudeModelCandidates> record = DecodeCandidates(*shape);
  // The failed decode is tested first, since the following conditions dereference the record.
  if (!record || !ValidateClaudeModelCandidates(*record) ||
      record->runtime_version != text("runtime_version") ||
      record->source_registry_sha256 != text("source_registry_sha256") ||
      record->source_artifact_sha256 != text("source_artifact_sha256")) {
    return Refuse();
  }
  // 16. Proved controls need both SDK 0.3.306 stages.
  controls_proved = model_stage && effort_stage;
  // Step 12 refused a single stage, so the flag stands for both or neither. False here means a
  // valid SDK 0.3.232 chain, not a failure.
  return std::optional<ClaudeModelCandidates>(std::move(*record));
}

}  // namespace

std::optional<std::string> ClaudeRegistryNativePackage(std::string_view target) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPlatforms = {{
      {"windows-x64", "win32-x64"},
      {"windows-arm64", "win32-arm64"},
      {"darwin-x64", "darwin-x64"},
      {"darwin-arm64", "darwin-arm64"},
      {"linux-x64-gnu", "linux-x64"},
      {"linux-arm64-gnu", "linux-arm64"},
  }};
  for (const auto& [t, platform] : kPlatforms) {
    // The match is exact: linux-x64-gnu gives @anthropic-ai/claude-agent-sdk-linux-x64, while a
    // bare linux-x64 gives nullopt.
    if (t == target) return std::string(kSDKPackage) + "-" + std::string(platform);
  }
  return std::nullopt;
}

std::optional<std::string> ClaudeRegistrySDK306Stage(const Value& stage, std::string_view revision,
                                                     std::string_view preimage) {
  // The preimage is checked too, because the caller's lookup yields empty text for a missing
  // addendum member.
  if (!stage.IsObject() || stage.AsObject().size() != 6 || !ValidSHA256(preimage)) {
    return std::nullopt;
  }
  const canonical::ObjectView o = stage.AsObject();
  const std::string final_sha256(canonical::StringMember(o, "final_sha256"));
  // A stage whose final digest equals its preimage changed nothing and is refused.
  if (!ValidSHA256(final_sha256) || final_sha256 == preimage) return std::nullopt;
  // With the size fixed at six, these six names leave no room for another member. The final_sha256
  // row compares the value with itself, which still demands that the member is a string.
  const std::pair<std::string_view, std::string_view> want[] = {
      {"modified_path", kClaudeAdapterEntryPath},
      {"sdk_version", "0.3.306"},
      {"native_version", "2.1.306"},
      {"revision", revision},
      {"preimage_sha256", preimage},
      {"final_sha256", final_sha256},
  };
  for (const auto& [key, value] : want) {
    if (!IsStringEqual(o, key, value)) return std::nullopt;
  }
  return final_sha256;
}

// Example: the addendum patches A to B, the model stage B to C and the effort stage C to D; the
// entry must then be listed with digest D. Without the stages it must be B.
bool ClaudeRegistrySidecarProof(canonical::ObjectView provenance,
                                const std::map<std::string, std::string>& addendum,
                                std::string_view entry_sha256, std::string_view sdk_version) {
  auto text = [&addendum](std::string_view key) {
    auto it = addendum.find(std::string(key));
    return it == addendum.end() ? std::string() : it->second;
  };
  const Value* model = provenance.Find(kModelStage);
  const Value* effort = provenance.Find(kEffortStage);
  if (model == nullptr && effort == nullptr) {
    return sdk_version == "0.3.232" && text("runtime_version") == "2.1.232" &&
           entry_sha256 == text("final_sha256");
  }
  // One stage without the other is an unfinished chain, whatever the versions say.
  if (model == nullptr || effort == nullptr) return false;
  if (sdk_version != "0.3.306" || text("runtime_version") != "2.1.306") return false;
  std::optional<std::string> f1 =
      ClaudeRegistrySDK306Stage(*model, kModelRevision, text("final_sha256"));
  if (!f1) return false;
  // The model stage's final digest is the preimage here, which fixes the order of the two stages.
  std::optional<std::string> f2 = ClaudeRegistrySDK306Stage(*effort, kEffortRevision, *f1);
  // The last test rules out a chain that returns to its start, such as B to C to B, where each
  // stage alone does change the file.
  return f2 && entry_sha256 == *f2 && entry_sha256 != text("final_sha256");
}

// Bytes are appended to out without clearing it and before the digest is checked, so after a
// failure its content must not be used.
errors::Status CopyClaudeRegistryPinnedFile(std::string* out, const std::string& root,
                                            const std::map<std::string, BundleFile>& files,
                                            std::string_view path, int64_t limit,
                                            const ClaudeRegistryCopySteps& steps) {
  if (!SafeRelative(path)) return Refuse();
  auto it = files.find(std::string(path));
  if (it == files.end()) return Refuse();
  const BundleFile& record = it->second;
  if (root.empty() || root.front() != '/' || !ValidSHA256(record.sha256) || record.size < 0 ||
      record.size > limit) {
    return Refuse();
  }
  const std::string full = fs::Join(root, path);
  errors::Result<fs::FileInfo> before = RegularDirect(full, false);
  if (!before || before->size != record.size) return Refuse();
  if (steps.after_stat) steps.after_stat();
  errors::Result<fs::File> file = fs::OpenReadOnly(full, false);
  if (!file) return Refuse();
  errors::Result<fs::FileInfo> open = file->Stat();
  // The open descriptor is compared with the earlier stat of the path, so a file swapped in
  // between the two steps is refused.
  if (!open || !fs::SameFile(*before, *open) || open->size != record.size || !open->IsRegular()) {
    return Refuse();
  }
  if (steps.after_open) steps.after_open();
  // At most one byte past the record is read, so a file that grew is seen without reading it all.
  platform::crypto::SHA256Stream sum;
  // For a listed size of 100 the budget is 101: a file that grew to 150 stops at 101 copied bytes
  // and fails the size test below.
  const int64_t budget = record.size + 1;
  int64_t copied = 0;
  char buf[65536];
  while (copied < budget) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, budget - copied));
    const ssize_t n = ::read(file->Fd(), buf, want);
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refuse();
    // End of file before the budget is the normal exit; a file that shrank leaves copied below the
    // listed size.
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    sum.Update(chunk);
    if (out != nullptr) out->append(chunk);
    copied += n;
  }
  const auto digest = sum.Finish();
  const std::string hex = platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (copied != record.size || hex != record.sha256) return Refuse();
  if (steps.after_read) steps.after_read();
  // The path is looked up again and compared with the descriptor that was read, so a replacement
  // made during the read is refused as well.
  errors::Result<fs::FileInfo> after = RegularDirect(full, false);
  if (!after || !fs::SameFile(*after, *open) || after->size != record.size) return Refuse();
  return {};
}

errors::Result<ClaudeRegistryControls> LoadClaudeModelRegistryControls(
    const std::string& artifact_root, const BundleManifest& manifest) {
  // Starts at false because LoadValidated leaves it untouched when the bundle has no registry.
  bool proved = false;
  std::optional<ClaudeModelCandidates> registry =
      DZ_TRY(LoadValidated(artifact_root, proved, manifest));
  if (!registry) return ClaudeRegistryControls{};
  return ClaudeRegistryControls{std::move(registry), proved};
}

}  // namespace darovidiz::acp
