// The packaged notices: the licence and notice texts shipped in the notices folder beside the
// dashboard, verified file by file against the folder's index.json (size and SHA-256) and
// grouped by component on every request; nothing is cached.
#pragma once

#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace darovidiz::gateway {

namespace errors = platform::errors;

// The JSON answer of the notices endpoint for dir (compact, one line feed), or an error whose
// text is the reason served as the 503 detail.
errors::Result<std::string> LoadPackagedNotices(const std::string& dir);

// Answers GET without a query: 200 with the notices, 503 "packaged_notices_unavailable" with
// the reason, 405 "method_not_allowed" for anything else.
std::shared_ptr<platform::http::Handler> PackagedNoticesHandler(std::string dir);

}  // namespace darovidiz::gateway
