#include "providerconfig/records.h"

#include "internal/domain/plain_fields.h"

namespace darovidiz::providerconfig {

namespace {

using domain::Reader;

void ReadStrings(Reader& r, std::string_view key, std::vector<std::string>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected an array");
  for (const canonical::Value& item : v->AsArray()) {
    if (!item.IsString()) return r.Fail(key, "expected an array of strings");
    out.emplace_back(item.AsString());
  }
}

template <class T>
void ReadRecords(Reader& r, std::string_view key, std::vector<T>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected an array");
  const canonical::ArrayView items = v->AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    errors::Result<T> item = domain::Decode<T>(domain::JoinPath(r.Child(key), i), items[i]);
    if (!item) return r.Add(key, std::move(item).error());
    out.push_back(std::move(*item));
  }
}

template <class T>
void ReadRecord(Reader& r, std::string_view key, T& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  errors::Result<T> item = domain::Decode<T>(r.Child(key), *v);
  if (!item) return r.Add(key, std::move(item).error());
  out = std::move(*item);
}

void ReadRSI(Reader& r, std::string_view key, bool& out) {
  const canonical::Value* v = r.Take(key);
  out = v != nullptr && !v->IsNull();
}

void ReadInts(Reader& r, std::string_view key, std::vector<int64_t>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected an array");
  for (const canonical::Value& item : v->AsArray()) {
    if (!item.IsInt()) return r.Fail(key, "expected an array of integers");
    const auto [n, fits] = item.AsInt().Int64();
    if (!fits) return r.Fail(key, "integer out of range");
    out.push_back(n);
  }
}

}  // namespace

const domain::Fields<CatalogModeOption>& CatalogModeOption::Table() {
  using R = CatalogModeOption;
  static const domain::Fields<R> table{
      domain::Custom<&R::id>("id", &domain::ReadPlainString),
      domain::Custom<&R::label>("label", &domain::ReadPlainString),
      domain::Custom<&R::description>("description", &domain::ReadPlainString),
      domain::Custom<&R::context_window_tokens>("context_window_tokens", &domain::ReadPlainInt),
      domain::Custom<&R::resolved_model_id>("resolved_model_id", &domain::ReadPlainString),
  };
  return table;
}

const domain::Fields<CatalogModel>& CatalogModel::Table() {
  using R = CatalogModel;
  static const domain::Fields<R> table{
      domain::Custom<&R::id>("id", &domain::ReadPlainString),
      domain::Custom<&R::label>("label", &domain::ReadPlainString),
      domain::Custom<&R::efforts>("efforts", &ReadStrings),
      domain::Custom<&R::default_effort>("default_effort", &domain::ReadPlainString),
      domain::Custom<&R::modes>("modes", &ReadStrings),
      domain::Custom<&R::mode_options>("mode_options", &ReadRecords<CatalogModeOption>),
      domain::Custom<&R::mode_unavailable_reason>("mode_unavailable_reason",
                                                  &domain::ReadPlainString),
      domain::Custom<&R::default_mode>("default_mode", &domain::ReadPlainString),
      domain::Custom<&R::fast>("fast", &domain::ReadPlainBool),
      domain::Custom<&R::speeds>("speeds", &ReadStrings),
      domain::Custom<&R::supports_ultracode>("supports_ultracode", &domain::ReadPlainBool),
      domain::Custom<&R::context_window_tokens>("context_window_tokens", &domain::ReadPlainInt),
      domain::Custom<&R::context_window_options>("context_window_options", &ReadInts),
  };
  return table;
}

const domain::Fields<ManifestRef>& ManifestRef::Table() {
  using R = ManifestRef;
  static const domain::Fields<R> table{
      domain::Custom<&R::path>("path", &domain::ReadPlainString),
      domain::Custom<&R::sha256>("sha256", &domain::ReadPlainString),
  };
  return table;
}

const domain::Fields<ReleaseManifest>& ReleaseManifest::Table() {
  using R = ReleaseManifest;
  static const domain::Fields<R> table{
      domain::Custom<&R::schema_version>("schema_version", &domain::ReadPlainInt),
      domain::Custom<&R::format>("format", &domain::ReadPlainString),
      domain::Custom<&R::product_version>("product_version", &domain::ReadPlainString),
      domain::Custom<&R::target>("target", &domain::ReadPlainString),
      domain::Custom<&R::source_revision>("source_revision", &domain::ReadPlainString),
      domain::Custom<&R::runtime_manifest>("runtime_manifest", &ReadRecord<ManifestRef>),
  };
  return table;
}

const domain::Fields<ManifestAuthority>& ManifestAuthority::Table() {
  using R = ManifestAuthority;
  static const domain::Fields<R> table{
      domain::Custom<&R::workspace_digest>("workspace_digest", &domain::ReadPlainString),
      domain::Custom<&R::os_principal_digest>("os_principal_digest", &domain::ReadPlainString),
      domain::Custom<&R::provider_home_digest>("provider_home_digest", &domain::ReadPlainString),
      domain::Custom<&R::mcp_digest>("mcp_digest", &domain::ReadPlainString),
      domain::Custom<&R::auth_methods>("auth_methods", &ReadStrings),
  };
  return table;
}

const domain::Fields<RuntimeRoute>& RuntimeRoute::Table() {
  using R = RuntimeRoute;
  static const domain::Fields<R> table{
      domain::Custom<&R::host>("host", &domain::ReadPlainString),
      domain::Custom<&R::manifest>("manifest", &domain::ReadPlainString),
      domain::Custom<&R::manifest_sha256>("manifest_sha256", &domain::ReadPlainString),
      domain::Custom<&R::artifact_root>("artifact_root", &domain::ReadPlainString),
      domain::Custom<&R::working_directory>("working_directory", &domain::ReadPlainString),
      domain::Custom<&R::model_catalog>("model_catalog", &domain::ReadPlainString),
      domain::Custom<&R::authenticated>("authenticated", &domain::ReadPlainBool),
      domain::Custom<&R::executable>("executable", &domain::ReadPlainString),
      domain::Custom<&R::artifact_sha256>("artifact_sha256", &domain::ReadPlainString),
      domain::Custom<&R::model>("model", &domain::ReadPlainString),
      domain::Custom<&R::effort>("effort", &domain::ReadPlainString),
  };
  return table;
}

const domain::Fields<RuntimeManifestRecord>& RuntimeManifestRecord::Table() {
  using R = RuntimeManifestRecord;
  static const domain::Fields<R> table{
      domain::Custom<&R::schema_version>("schema_version", &domain::ReadPlainInt),
      domain::Custom<&R::format>("format", &domain::ReadPlainString),
      domain::Custom<&R::node_executable>("node_executable", &domain::ReadPlainString),
      domain::Custom<&R::authority>("authority", &ReadRecord<ManifestAuthority>),
      domain::Custom<&R::routes>("routes", &ReadRecords<RuntimeRoute>),
      domain::Custom<&R::acp_descriptors>("acp_descriptors", &ReadRecords<ManifestRef>),
      domain::Custom<&R::rsi_retired>("rsi", &ReadRSI),
  };
  return table;
}

const domain::Fields<GenericRegistration>& GenericRegistration::Table() {
  using R = GenericRegistration;
  static const domain::Fields<R> table{
      domain::Custom<&R::host_id>("host_id", &domain::ReadPlainString),
      domain::Custom<&R::version>("version", &domain::ReadPlainString),
      domain::Custom<&R::executable>("executable", &domain::ReadPlainString),
      domain::Custom<&R::artifact_sha256>("artifact_sha256", &domain::ReadPlainString),
      domain::Custom<&R::arguments>("arguments", &ReadStrings),
      domain::Custom<&R::entry>("entry", &domain::ReadPlainString),
      domain::Custom<&R::entry_sha256>("entry_sha256", &domain::ReadPlainString),
      domain::Custom<&R::module_root>("module_root", &domain::ReadPlainString),
      domain::Custom<&R::module_tree_sha256>("module_tree_sha256", &domain::ReadPlainString),
      domain::Custom<&R::configured_at>("configured_at", &domain::ReadPlainInt),
  };
  return table;
}

const domain::Fields<GenericRegistrationStore>& GenericRegistrationStore::Table() {
  using R = GenericRegistrationStore;
  static const domain::Fields<R> table{
      domain::Custom<&R::schema_version>("schema_version", &domain::ReadPlainInt),
      domain::Custom<&R::format>("format", &domain::ReadPlainString),
      domain::Custom<&R::registrations>("registrations", &ReadRecords<GenericRegistration>),
  };
  return table;
}

}  // namespace darovidiz::providerconfig
