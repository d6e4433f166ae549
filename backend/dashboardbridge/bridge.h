// The dashboard's continuity bridge: the small REST surface through which the packaged
// dashboard page, served by the desktop gateway under "/continuity-api/" (prefix removed), reads
// and changes continuity in the Core. It speaks for one fixed workspace and agent, and every
// "/v1/" route sits behind a browser guard (the dashboard client header, same-origin fetch
// metadata and the gateway's own origin), so only the page on the gateway's origin can use it.
//
// Routes: GET /health (unguarded); GET /v1/capabilities, /v1/goals,
// /v1/sessions/current/{binding,checkpoints,memory,children}, /v1/sessions/<id>; POST
// /v1/sessions and /v1/commands/{start_goal,update_goal,continue}. Answers are compact JSON
// objects with sorted keys and "<", ">", "&", U+2028 and U+2029 escaped, and a line feed.
// Refusals: 403 origin_forbidden, 404 not_found, 422 validation_error (never saying why), a Core
// fault's own code, status and detail, or 500 internal_error with one redacted, rate-limited
// log line. Bodies are read strictly (1 MiB, exact member names, no repeated name, one value).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/contract.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/time/time.h"

namespace darovidiz::dashboardbridge {

namespace errors = platform::errors;

struct Options {
  // Where the internal-error lines go, one call per line (with its line feed); absent: standard
  // error.
  std::function<void(std::string_view line)> log_writer;
  // Stamps the log lines and the criteria that update_goal creates; absent: the system clock.
  std::shared_ptr<const platform::time::Clock> clock;
};

// The bridge's handler over core, which must outlive it. Fails with "bridge: Core service is
// required" or "bridge: fixed workspace and agent identity are required" (a workspace id of 1 to
// 255 bytes and an agent id of 1 to 160 bytes, without surrounding white space, "/", "\",
// CR, LF or NUL).
errors::Result<std::shared_ptr<platform::http::Handler>> New(core::Service* core,
                                                             std::string workspace_id,
                                                             std::string agent_id,
                                                             Options options = {});

// The idempotency key derived from parts: prefix, "-" and the hex SHA-256 over each part
// followed by one zero byte.
std::string Derived(std::string_view prefix, std::initializer_list<std::string_view> parts);

}  // namespace darovidiz::dashboardbridge
