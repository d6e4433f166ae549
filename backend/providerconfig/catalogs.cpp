/*
 * Loads two JSON control files into the structures the session host and the generic ACP adapters
 * take. Both loaders refuse anything but a regular file, bound the bytes they read and give all or
 * nothing: one bad entry fails the whole file. The model catalog is checked by shape alone, while
 * the registration store must first match a pinned digest. Each registration is then tried against
 * its host's profile before it is returned.
 */
#include "providerconfig/catalogs.h"

#include <set>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/text/ascii.h"
#include "providerconfig/manifest.h"
#include "providerconfig/records.h"

namespace darovidiz::providerconfig {

namespace fs = platform::fs;
namespace host = sessionhost::host;

errors::Result<std::vector<host::ModelCapability>> ReadModels(const std::string& path) {
  if (!RegularFile(path)) return errors::Fail(kErrCatalogUnavailable);
  fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
  errors::Result<std::string> text = file.ReadAll(kModelCatalogLimit);
  if (!text) {
    // Only the size and content failures are turned into catalog errors; any other read error
    // reaches the caller unchanged.
    if (errors::Is(text.error(), fs::kErrTooLarge)) return errors::Fail(kErrCatalogTooLarge);
    return errors::Fail(text.error());
  }
  errors::Result<canonical::Value> doc = canonical::Decode(*text);
  if (!doc || !doc->IsArray()) return errors::Fail(kErrCatalogInvalid);
  const canonical::ArrayView items = doc->AsArray();
  // An empty array is an error, not a catalog without models, so a successful result holds at
  // least one entry.
  if (items.empty() || items.size() > kModelCatalogEntries) {
    return errors::Fail(kErrCatalogInvalid);
  }
  std::vector<host::ModelCapability> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    errors::Result<CatalogModel> m =
        domain::Decode<CatalogModel>(domain::JoinPath("", i), items[i]);
    if (!m) return errors::Fail(kErrCatalogInvalid);
    host::ModelCapability c;
    c.id = m->id;
    c.label = m->label;
    c.efforts = m->efforts;
    c.default_effort = m->default_effort;
    c.modes = m->modes;
    for (const CatalogModeOption& o : m->mode_options) {
      c.mode_options.push_back(
          {o.id, o.label, o.description, o.context_window_tokens, o.resolved_model_id});
    }
    c.mode_unavailable_reason = m->mode_unavailable_reason;
    c.default_mode = m->default_mode;
    c.fast = m->fast;
    c.speeds = m->speeds;
    c.supports_ultra = m->supports_ultracode;
    c.context_window_tokens = m->context_window_tokens;
    c.context_window_options = m->context_window_options;
    out.push_back(std::move(c));
  }
  return out;
}

errors::Result<std::vector<GenericACPRouteRegistration>> LoadGenericACPRegistrations(
    const std::string& path, std::string_view pinned_sha256, const std::string& workspace_root) {
  // Only both values empty means that nothing is registered. A path without a pin, or a pin
  // without a path, falls through to kErrProofIncomplete, so a half-given setting is not taken for
  // none.
  if (path.empty() && pinned_sha256.empty()) return std::vector<GenericACPRouteRegistration>{};
  if (path.empty() || path[0] != '/' || workspace_root.empty() || workspace_root[0] != '/' ||
      pinned_sha256.size() != 64) {
    return errors::Fail(kErrProofIncomplete);
  }
  // The size is tested before the open, and ReadAll applies the same limit again in case the file
  // grows in between; both give kErrStoreIndirect.
  auto info = fs::Lstat(path);
  if (!info || !info->IsRegular() || info->size > static_cast<int64_t>(kRegistrationStoreLimit)) {
    return errors::Fail(kErrStoreIndirect);
  }
  errors::Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!file) return errors::Fail(kErrStoreUnavailable);
  errors::Result<std::string> bytes = file->ReadAll(kRegistrationStoreLimit);
  if (!bytes) {
    if (errors::Is(bytes.error(), fs::kErrTooLarge)) return errors::Fail(kErrStoreIndirect);
    return errors::Fail(kErrStoreUnavailable);
  }
  // The comparison below is byte by byte, so the pin is lowered first: a pin starting "AB12" then
  // matches a computed "ab12".
  std::string pinned(pinned_sha256);
  for (char& c : pinned) c = platform::text::AsciiLower(c);
  // The digest is checked before the JSON is parsed, and over the same bytes that are decoded
  // next, so the file is not read a second time and unproved content does not reach the decoder.
  if (!platform::crypto::ConstantTimeEqual(platform::crypto::SHA256Hex(*bytes), pinned)) {
    return errors::Fail(kErrStoreDigest);
  }
  const GenericRegistrationStore store =
      DZ_TRY(DecodeStrict<GenericRegistrationStore>(*bytes, kErrStoreInvalid));
  if (store.schema_version != 1 || store.format != kRegistrationFormat ||
      store.registrations.size() > 13) {
    return errors::Fail(kErrStoreInvalid);
  }
  std::vector<GenericACPRouteRegistration> out;
  std::set<std::string> seen;
  for (const GenericRegistration& r : store.registrations) {
    // Accepts 1 to 9007199254740991, the range of positive integers a JSON reader based on doubles
    // can hold exactly; 0 is refused.
    if (r.configured_at < 1 || r.configured_at > kMaxConfiguredAt) {
      return errors::Fail(kErrTimestamp);
    }
    // insert reports false for a host already seen, so two entries for one host fail the store
    // instead of the later one replacing the earlier.
    if (!seen.insert(r.host_id).second) return errors::Fail(kErrRepeatsHost);
    std::optional<acp::GenericProfile> profile = acp::GenericProfileForHost(r.host_id);
    if (!profile) return errors::Fail(kErrUnsupportedHost);
    acp::GenericOptions options;
    options.profile = *profile;
    options.executable = r.executable;
    // The working directory comes from the caller, not from the store, so a registration cannot
    // choose its own.
    options.cwd = workspace_root;
    options.version = r.version;
    options.artifact_digest = r.artifact_sha256;
    options.entry = r.entry;
    options.entry_digest = r.entry_sha256;
    options.module_root = r.module_root;
    options.module_tree_digest = r.module_tree_sha256;
    // No list of its own: the launch takes the daemon's environment through the allow-list.
    options.environment = std::nullopt;
    options.additional_arguments = r.arguments;
    // The adapter is built only to have the options checked and is dropped at once; its error ends
    // the load. This has to come before the options are moved into the result.
    DZ_TRY(acp::NewGenericAdapter(options));
    out.push_back({r.host_id, std::move(options)});
  }
  return out;
}

}  // namespace darovidiz::providerconfig
