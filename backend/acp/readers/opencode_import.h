// The OpenCode import reader. No OpenCode route is qualified for import: the listing and the
// read check their arguments and then refuse, the import digest is always empty, and nothing is
// started, written or kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/route/route.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
namespace sync = platform::sync;

struct OpenCodeImportSummary {
  std::string session_id, title, workspace;
  std::optional<int64_t> created_at_ms, updated_at_ms;
};
struct OpenCodeImportMessage {
  std::string id, role, text;
  std::optional<int64_t> created_at_ms;
};
struct OpenCodeImportListing {
  std::vector<OpenCodeImportSummary> sessions;
  std::string next_cursor;
  bool catalog_partial = false;
};
struct OpenCodeImportRead {
  OpenCodeImportSummary summary;
  std::vector<OpenCodeImportMessage> messages;
  bool truncated = false;
};

// "acp: OpenCode import limit out of bounds" for a page size outside 1 to 100, else "acp:
// OpenCode import route is not qualified".
errors::Result<OpenCodeImportListing> ListOpenCodeImportSessions(const sync::Context& ctx,
                                                                 int limit, std::string_view cursor,
                                                                 const Route& route);
// "acp: invalid OpenCode history identity" for an id outside ^ses[A-Za-z0-9_-]{1,156}$, else
// "acp: OpenCode import route is not qualified".
errors::Result<OpenCodeImportRead> ReadOpenCodeImportSession(const sync::Context& ctx,
                                                             std::string_view session_id,
                                                             const Route& route);
// Always empty: no route is qualified.
std::string OpenCodeImportDigest(const Route& route);

}  // namespace darovidiz::acp
