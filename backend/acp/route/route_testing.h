// Test helpers of routes: a valid durable identity.
#pragma once

#include <string>

#include "acp/route/route.h"

namespace darovidiz::acp {

// A valid durable identity of the host whose provider runtime has the version and digest.
inline DurableRouteIdentity TestIdentity(const std::string& host,
                                         const std::string& version = "1.0.0",
                                         const std::string& digest = std::string(64, 'a')) {
  DurableRouteIdentity id;
  id.host = host;
  id.adapter_family = "adapter";
  id.adapter_version = "1.0.0";
  id.adapter_artifact_digest = std::string(64, '1');
  id.provider_runtime_family = "runtime";
  id.provider_runtime_version = version;
  id.provider_runtime_artifact_digest = digest;
  id.workspace_authority_digest = std::string(64, '2');
  id.os_principal_authority_digest = std::string(64, '3');
  id.provider_home_authority_digest = std::string(64, '4');
  id.mcp_authority_digest = std::string(64, '5');
  id.launch_policy_revision = "launch-v1";
  id.auth_policy_revision = "auth-v1";
  return id;
}

}  // namespace darovidiz::acp
