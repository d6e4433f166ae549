/*
 * Checks a route's whole durable identity and reduces it to one digest over a grouped JSON object.
 * The digest method validates first, so a record that breaks a rule yields that rule's error and
 * no digest. The narrower identity made for connections is copied without validation, so callers
 * who need a checked record must ask for it.
 */
#include "acp/route_identity.h"

#include <algorithm>
#include <set>

#include "acp/authority.h"

namespace darovidiz::acp {
namespace {

// Counts container levels by recursion: a scalar is 0, an empty array or object 1, and {"a":[1]}
// is 2.
int Depth(const canonical::Value& v) {
  int deepest = 0;
  if (v.IsArray()) {
    for (const canonical::Value& item : v.AsArray()) deepest = std::max(deepest, Depth(item));
    return deepest + 1;
  }
  if (v.IsObject()) {
    for (const auto& [key, item] : v.AsObject()) deepest = std::max(deepest, Depth(item));
    return deepest + 1;
  }
  // An absent value lands here too and counts as 0, which is why the validator tests for absence
  // separately.
  return 0;
}

canonical::Value Text(const std::string& s) { return canonical::Value(s); }

}  // namespace

errors::Status RouteIdentityRecord::Validate() const {
  if (schema_version != 3) {
    return errors::Fail("acp: durable route identity must use schema version 3");
  }
  // Pointers avoid copying the strings, and the loop stops at the first bad one. The message does
  // not say which field failed.
  for (const std::string* token :
       {&host, &adapter_family, &adapter_version, &provider_runtime_family,
        &provider_runtime_version, &launch_policy_revision, &auth_policy_revision}) {
    if (!ValidIdentifier(*token)) {
      return errors::Fail("acp: durable route contains an invalid semantic token");
    }
  }
  for (const std::string* digest :
       {&adapter_artifact_digest, &provider_runtime_artifact_digest, &workspace_authority_digest,
        &os_principal_authority_digest, &provider_home_authority_digest, &mcp_authority_digest}) {
    if (!ValidSHA256(*digest)) {
      return errors::Fail("acp: durable route contains an invalid authority digest");
    }
  }
  if (auth_policy_allowlist.size() > 16) {
    return errors::Fail("acp: durable route authentication allowlist is too large");
  }
  std::set<std::string> seen;
  for (const std::string& id : auth_policy_allowlist) {
    if (!ValidIdentifier(id)) {
      return errors::Fail("acp: durable route authentication method is invalid");
    }
    // A repeat is refused, not merged, so the list size checked above is also the number of
    // distinct methods.
    if (!seen.insert(id).second) {
      return errors::Fail("acp: durable route authentication method repeats");
    }
  }
  if (immutable_session_config.size() > 32) {
    return errors::Fail("acp: durable route immutable configuration is too large");
  }
  for (const auto& [key, value] : immutable_session_config) {
    if (!ValidIdentifier(key)) {
      return errors::Fail("acp: durable route immutable configuration key is invalid");
    }
    // Four nested arrays around a number pass; a fifth level fails.
    if (value.IsAbsent() || Depth(value) > 4) {
      return errors::Fail("acp: durable route immutable configuration value is invalid");
    }
  }
  return {};
}

errors::Result<std::string> RouteIdentityRecord::Digest() const {
  DZ_TRY(Validate());
  // Sorting a copy makes the digest independent of the configured order: {"b","a"} and {"a","b"}
  // give the same result, while the record keeps its own order.
  std::vector<std::string> allow = auth_policy_allowlist;
  std::sort(allow.begin(), allow.end());
  canonical::Array allow_values;
  for (const std::string& id : allow) allow_values.emplace_back(id);
  canonical::Object adapter{{"artifact_digest", Text(adapter_artifact_digest)},
                            {"family", Text(adapter_family)},
                            {"version", Text(adapter_version)}};
  canonical::Object runtime{{"artifact_digest", Text(provider_runtime_artifact_digest)},
                            {"family", Text(provider_runtime_family)},
                            {"version", Text(provider_runtime_version)}};
  canonical::Object authority{{"mcp_digest", Text(mcp_authority_digest)},
                              {"os_principal_digest", Text(os_principal_authority_digest)},
                              {"provider_home_digest", Text(provider_home_authority_digest)},
                              {"workspace_digest", Text(workspace_authority_digest)}};
  canonical::Object policy{{"auth_allowlist", canonical::Value(std::move(allow_values))},
                           {"auth_revision", Text(auth_policy_revision)},
                           {"launch_revision", Text(launch_policy_revision)}};
  // Member names and grouping are part of the hashed text. Renaming, moving or adding one changes
  // the digest of every route, so sessions retained under the old digest would no longer match.
  canonical::Object top{{"adapter", canonical::Value(std::move(adapter))},
                        {"authority", canonical::Value(std::move(authority))},
                        {"host", Text(host)},
                        {"immutable_session_config", canonical::Value(immutable_session_config)},
                        {"policy", canonical::Value(std::move(policy))},
                        {"provider_runtime", canonical::Value(std::move(runtime))},
                        {"schema_version", canonical::Value(schema_version)}};
  return JSONDigest(canonical::Value(std::move(top)));
}

// The values bind by position, so their order must follow the member order of the target type.
DurableRouteIdentity RouteIdentityRecord::ForRoute() const {
  return DurableRouteIdentity{host, provider_runtime_version, provider_runtime_artifact_digest};
}

}  // namespace darovidiz::acp
