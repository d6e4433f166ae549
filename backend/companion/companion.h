// The companion's HTTP API, mounted by the desktop gateway under "/companion-api/" (which it
// strips): "/health", the retired "/v1/hosts", "/v1/connections" and the mutations below
// "/v1/connections/". Every route but the health check serves only the dashboard's browser
// client (a CSRF guard over fetch metadata and a client header; the gateway's token is the one
// authentication).
#pragma once

#include <memory>

#include "companion/manager.h"
#include "platform/http/http.h"

namespace darovidiz::companion {

// The handler for one fixed workspace and agent over options.manager, or without one over a
// FileManager of its own built from the options.
Result<std::shared_ptr<platform::http::Handler>> New(Options options);

// The JSON view of one host for the fixed identity (13 members, keys in ascending order).
std::string ConnectionView(const Connection& c, std::string_view workspace, std::string_view agent);

}  // namespace darovidiz::companion
