// Authority digests: the operating-system principal, provider home, workspace and MCP descriptor
// a retained session runs under, each condensed into a SHA-256 that hides the identifiers behind
// it and stays the same from one run of the daemon to the next. Retained sessions depend on the
// exact bytes hashed here: none of the fixed texts may change once sessions exist.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The digest of {"schema":"vantorel.acp.authority.v1","scope":scope,"values":values}. The scope
// and every name and value must be identifiers; 1 to 32 values.
errors::Result<std::string> AuthorityDigest(std::string_view scope,
                                            const std::map<std::string, std::string>& values);
// SHA-256 of label, one NUL byte and value, in hex.
std::string PrivateAuthorityDigest(std::string_view label, std::string_view value);

// What the OS principal digest is made of, read from the machine by CurrentOSPrincipal.
struct OSPrincipal {
  std::string user_id;                    // decimal
  std::optional<std::string> machine_id;  // /etc/machine-id, nullopt when unreadable
  std::string host_name;
  std::optional<std::string> user_namespace;  // the target of /proc/self/ns/user
};
errors::Result<OSPrincipal> CurrentOSPrincipal();
errors::Result<std::string> OSPrincipalAuthorityDigest(const OSPrincipal& p);
errors::Result<std::string> CurrentOSPrincipalAuthorityDigest();

// The provider home of host under env (a map as EnvironmentMap gives): the host's own variable
// (CODEX_HOME, GROK_HOME, CLAUDE_CONFIG_DIR) or its default below the home directory.
errors::Result<std::string> ProviderHomeAuthorityDigest(
    std::string_view host_id, const std::map<std::string, std::string>& env);
errors::Result<std::string> WorkspaceAuthorityDigest(std::string_view root,
                                                     std::string_view workspace_id);
// An empty session id stands for the host-global descriptor.
errors::Result<std::string> MCPAuthorityDigest(std::string_view workspace_id,
                                               std::string_view agent_id,
                                               std::string_view session_id,
                                               std::string_view descriptor_digest);

// NAME=value entries as a map, each under its name and again under its name upper-cased; a later
// entry wins. Entries without "=" or with an empty name are skipped.
std::map<std::string, std::string> EnvironmentMap(const std::vector<std::string>& entries);

}  // namespace darovidiz::acp
