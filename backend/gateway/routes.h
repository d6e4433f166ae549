// The desktop gateway's handler: the route table (dashboard continuity bridge, companion,
// session host, external MCP registry, packaged notices, health, readiness and the static
// dashboard) behind one security filter that sets the security headers on every answer and
// enforces the Host rule, the desktop token and the same-origin rule read from fetch metadata.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/sync/context.h"

namespace darovidiz::gateway {

namespace errors = platform::errors;

// The digest of the dashboard's one reviewed inline bootstrap script (dashboard/index.html):
// "sha256-" and the padded base64 of the SHA-256 of its body with line ends made line feeds.
inline constexpr std::string_view kApprovedInlineScriptDigest =
    "sha256-0oMfzGAAXEKeaGunOqlq4dNq0RH4kRkZVimIUdDJwss=";

// The content security policy of every answer.
std::string ContentSecurityPolicy();

struct Options {
  std::string dashboard_dir;   // absolute; holds index.html
  std::string workspace_root;  // absolute; an existing directory
  std::string token;           // the desktop token
  std::string workspace_id;    // reported by /ready
  std::string agent_id;        // reported by /ready
  // The dashboard page's key (hex), given by /page-key to the page alone (the desktop token and
  // the same-origin rule): the page seals with it what it keeps in cookies of the loopback host.
  // Empty: /page-key answers 404.
  std::string page_key;
  std::shared_ptr<platform::http::Handler> core;  // the dashboard bridge; required
  std::shared_ptr<platform::http::Handler> companion;
  std::shared_ptr<platform::http::Handler> session_host;
  std::shared_ptr<platform::http::Handler> mcp_registry;
  std::string notices_dir;
  std::function<bool(const platform::sync::Context&)> ready;  // optional readiness probe
  // Told a dashboard file's name between its check and its open (a test's moment to replace
  // the file); optional.
  std::function<void(std::string_view)> before_static_open;
};

// Checks the options, reads the dashboard's index once and builds the handler.
errors::Result<std::shared_ptr<platform::http::Handler>> New(Options options);

// Tests the dashboard's index.html in the resolved directory dir: at most 2 MiB of UTF-8, with
// no inline script, or exactly one whose digest is kApprovedInlineScriptDigest.
errors::Status VerifyDashboardInlineScripts(const std::string& dir);

// The digest form of an inline script's body ("sha256-" and padded base64).
std::string InlineScriptDigest(std::string_view body);

}  // namespace darovidiz::gateway
