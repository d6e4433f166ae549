// The whole durable identity of a route (schema 3): the adapter and provider runtime it launches,
// the four authorities it runs under, its policies and its immutable session configuration. A
// retained session may only be taken up again under an identity with the same digest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acp/route.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

struct RouteIdentityRecord {
  int64_t schema_version = 3;
  std::string host;
  std::string adapter_family;
  std::string adapter_version;
  std::string adapter_artifact_digest;
  std::string provider_runtime_family;
  std::string provider_runtime_version;
  std::string provider_runtime_artifact_digest;
  std::string workspace_authority_digest;
  std::string os_principal_authority_digest;
  std::string provider_home_authority_digest;
  std::string mcp_authority_digest;
  std::string launch_policy_revision;
  std::string auth_policy_revision;
  std::vector<std::string> auth_policy_allowlist;
  canonical::Object immutable_session_config;

  // The first broken rule, in a fixed order: schema, semantic tokens, digests, the allow-list,
  // the immutable configuration (at most 32 identifier keys, values nested at most 4 deep).
  errors::Status Validate() const;
  // The route identity digest: SHA-256 of the identity's compact JSON object (adapter,
  // provider_runtime, authority and policy grouped, the allow-list sorted), in hex.
  errors::Result<std::string> Digest() const;
  // The part of the identity the connections read.
  DurableRouteIdentity ForRoute() const;
};

}  // namespace darovidiz::acp
