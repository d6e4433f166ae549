// Test helpers of the Claude model registry: a synthetic Claude bundle with a registry sidecar
// and its provenance, laid out below a temporary root.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "acp/artifacts/artifacts_testing.h"
#include "acp/artifacts/claude_registry.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {

using canonical::Array;
using canonical::Object;
using canonical::Value;

inline const std::string kNative = "@anthropic-ai/claude-agent-sdk-darwin-x64";
inline const std::string kNativeBinary = "node_modules/" + kNative + "/claude";
inline const std::string kNativeManifest = "node_modules/" + kNative + "/package.json";

// What a synthetic Claude bundle holds; each case changes a part of it.
struct Layout {
  std::string sdk_version = "0.3.232";
  std::string runtime_version = "2.1.232";
  bool stages = false;          // the two SDK 0.3.306 patch stages
  bool from_native = false;     // the registry was taken from the native binary
  bool list_provenance = true;  // the manifest lists the provenance file
  bool list_sidecar = true;     // the manifest lists the sidecar
  std::string target = "darwin-x64";
  Object provenance, addendum, sidecar, sdk, native;
};

// Lays the bundle out below root and gives its manifest; every digest in the manifest and in the
// provenance comes from Python's hashlib over the bytes written.
class RegistryBundle {
 public:
  explicit RegistryBundle(std::string root) : root_(std::move(root)) {}

  // The layout of a valid bundle of l's SDK version; digests are filled in by Write.
  void Defaults(Layout& l) {
    l.sdk = Object{{"name", Value("@anthropic-ai/claude-agent-sdk")},
                   {"claudeCodeVersion", Value(l.runtime_version)},
                   {"version", Value(l.sdk_version)},
                   {"optionalDependencies", Value(Object{{kNative, Value(l.sdk_version)}})}};
    l.native = Object{{"name", Value(kNative)}, {"version", Value(l.sdk_version)}};
    l.sidecar =
        Object{{"schema_version", Value(1)},
               {"source", Value("qualified_native_registry")},
               {"runtime_version", Value(l.runtime_version)},
               {"source_registry_sha256", Value(std::string(64, 'c'))},
               {"source_artifact_sha256", Value("")},
               {"models", Value(Array{Value(Object{{"model_id", Value("claude-opus-4-5[1m]")},
                                                   {"display_name", Value("Opus 4.5 (1M)")}}),
                                      Value(Object{{"model_id", Value("claude-haiku-4")}})})}};
    l.addendum = Object{
        {"revision", Value("vantorel_claude_model_registry_v1")},
        {"modified_path", Value(std::string(kClaudeAdapterEntryPath))},
        {"registry_path", Value(std::string(kClaudeRegistrySidecarPath))},
        {"preimage_sha256", Value(PySHA256("entry before the registry patch"))},
        {"final_sha256", Value("")},
        {"registry_file_sha256", Value("")},
        {"source_artifact_sha256", Value("")},
        {"source_registry_sha256", Value(std::string(64, 'c'))},
        {"runtime_version", Value(l.runtime_version)},
        {"source_path", Value(l.from_native ? kNativeBinary : std::string(kClaudeSDKSourcePath))}};
  }

  // Writes the files. fix runs after the digests are known and before the sidecar and the
  // provenance are written.
  BundleManifest Write(Layout& l, const std::function<void(Layout&)>& fix = {}) {
    files_.clear();
    Add(std::string(kClaudeAdapterEntryPath), "// patched adapter entry\n");
    Add(std::string(kClaudeSDKSourcePath), "export const sdk = 1;\n");
    Add(kNativeBinary, "native claude binary\n");
    const std::string entry = PySHA256File(Path(std::string(kClaudeAdapterEntryPath)));
    const std::string source =
        PySHA256File(Path(l.from_native ? kNativeBinary : std::string(kClaudeSDKSourcePath)));
    l.sidecar.Set("source_artifact_sha256", Value(source));
    l.addendum.Set("source_artifact_sha256", Value(source));
    if (l.stages) {
      // registry patch → model stage → effort stage, ending at the entry in the bundle.
      const std::string registry_final = PySHA256("entry after the registry patch");
      const std::string model_final = PySHA256("entry after the model controls");
      l.addendum.Set("final_sha256", Value(registry_final));
      l.provenance.Set(
          "vantorel_claude_sdk306_model_controls_addendum",
          Value(Stage("vantorel_claude_sdk306_model_controls_v1", registry_final, model_final)));
      l.provenance.Set(
          "vantorel_claude_sdk306_effort_controls_addendum",
          Value(Stage("vantorel_claude_sdk306_effort_controls_v1", model_final, entry)));
    } else {
      l.addendum.Set("final_sha256", Value(entry));
    }
    if (fix) fix(l);
    Add(kNativeManifest, Encode(l.native));
    Add(std::string(kClaudeSDKManifestPath), Encode(l.sdk));
    const std::string sidecar_text = Encode(l.sidecar);
    Put(Path(std::string(kClaudeRegistrySidecarPath)), sidecar_text);
    // A case that drops the addendum leaves it empty: the provenance then holds none.
    if (!l.addendum.empty()) {
      l.addendum.Set("registry_file_sha256",
                     Value(PySHA256File(Path(std::string(kClaudeRegistrySidecarPath)))));
      l.provenance.Set("vantorel_claude_model_registry_addendum", Value(l.addendum));
    }
    if (l.list_sidecar) Add(std::string(kClaudeRegistrySidecarPath), sidecar_text);
    if (l.list_provenance) Add(std::string(kClaudeProvenancePath), Encode(l.provenance));
    BundleManifest m;
    m.host_id = "claude";
    m.family = "claude-agent-acp";
    m.target = l.target;
    m.files = files_;
    return m;
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  const std::string& root() const { return root_; }

 private:
  static std::string Encode(const Object& o) { return canonical::Encode(Value(o)).value(); }
  static Object Stage(std::string_view revision, const std::string& pre, const std::string& fin) {
    return Object{{"modified_path", Value(std::string(kClaudeAdapterEntryPath))},
                  {"sdk_version", Value("0.3.306")},
                  {"native_version", Value("2.1.306")},
                  {"revision", Value(std::string(revision))},
                  {"preimage_sha256", Value(pre)},
                  {"final_sha256", Value(fin)}};
  }
  void Add(const std::string& rel, const std::string& text) {
    Put(Path(rel), text);
    files_.push_back({rel, PySHA256File(Path(rel)), static_cast<int64_t>(text.size())});
  }

  std::string root_;
  std::vector<BundleFile> files_;
};

}  // namespace darovidiz::acp
