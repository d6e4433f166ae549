// The JSON records of the daemon's own control files, each with one field table; read strictly
// (a member the table does not name, a value of another kind and trailing data are refused; an
// absent member keeps its zero value and the caller's rules refuse what that makes wrong).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"

namespace darovidiz::providerconfig {

namespace errors = platform::errors;

struct ManifestRef {
  std::string path;
  std::string sha256;
  static const domain::Fields<ManifestRef>& Table();
};

struct ReleaseManifest {
  int64_t schema_version = 0;
  std::string format;
  std::string product_version;
  std::string target;
  std::string source_revision;
  ManifestRef runtime_manifest;
  static const domain::Fields<ReleaseManifest>& Table();
};

struct ManifestAuthority {
  std::string workspace_digest;
  std::string os_principal_digest;
  std::string provider_home_digest;
  std::string mcp_digest;
  std::vector<std::string> auth_methods;
  static const domain::Fields<ManifestAuthority>& Table();
};

struct RuntimeRoute {
  std::string host;
  std::string manifest;
  std::string manifest_sha256;
  std::string artifact_root;
  std::string working_directory;
  std::string model_catalog;
  bool authenticated = false;
  std::string executable;
  std::string artifact_sha256;
  std::string model;
  std::string effort;
  static const domain::Fields<RuntimeRoute>& Table();
};

struct RuntimeManifestRecord {
  int64_t schema_version = 0;
  std::string format;
  std::string node_executable;
  ManifestAuthority authority;
  std::vector<RuntimeRoute> routes;
  std::vector<ManifestRef> acp_descriptors;
  bool rsi_retired = false;  // an rsi member present with anything but null
  static const domain::Fields<RuntimeManifestRecord>& Table();
};

struct GenericRegistration {
  std::string host_id;
  std::string version;
  std::string executable;
  std::string artifact_sha256;
  std::vector<std::string> arguments;
  std::string entry;
  std::string entry_sha256;
  std::string module_root;
  std::string module_tree_sha256;
  int64_t configured_at = 0;
  static const domain::Fields<GenericRegistration>& Table();
};

struct GenericRegistrationStore {
  int64_t schema_version = 0;
  std::string format;
  std::vector<GenericRegistration> registrations;
  static const domain::Fields<GenericRegistrationStore>& Table();
};

// One entry of a model catalog file.
struct CatalogModeOption {
  std::string id, label, description;
  int64_t context_window_tokens = 0;
  std::string resolved_model_id;
  static const domain::Fields<CatalogModeOption>& Table();
};
struct CatalogModel {
  std::string id, label;
  std::vector<std::string> efforts;
  std::string default_effort;
  std::vector<std::string> modes;
  std::vector<CatalogModeOption> mode_options;
  std::string mode_unavailable_reason, default_mode;
  bool fast = false;
  std::vector<std::string> speeds;
  bool supports_ultracode = false;
  int64_t context_window_tokens = 0;
  std::vector<int64_t> context_window_options;
  static const domain::Fields<CatalogModel>& Table();
};

// One JSON document of the record R, strictly; any failure is fail.
template <class R>
errors::Result<R> DecodeStrict(std::string_view text, const errors::Error& fail) {
  errors::Result<canonical::Value> value = canonical::Decode(text);
  if (!value || !value->IsObject()) return errors::Fail(fail);
  errors::Result<R> record = domain::Decode<R>("", *value);
  if (!record) return errors::Fail(fail);
  return record;
}

}  // namespace darovidiz::providerconfig
