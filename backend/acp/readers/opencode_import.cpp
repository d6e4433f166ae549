/*
 * Offers a listing and a read that test their own arguments before they ask Qualify about the
 * route. Because of that order a bad limit or session id gets its own message, whatever the route
 * is.
 */
#include "acp/readers/opencode_import.h"

#include <re2/re2.h>

namespace darovidiz::acp {

namespace {

// No qualification rule exists yet: every route is refused.
errors::Status Qualify(const Route&) {
  return errors::Fail(errors::Error("acp: OpenCode import route is not qualified"));
}

}  // namespace

errors::Result<OpenCodeImportListing> ListOpenCodeImportSessions(const sync::Context&, int limit,
                                                                 std::string_view,
                                                                 const Route& route) {
  if (limit < 1 || limit > 100)
    return errors::Fail(errors::Error("acp: OpenCode import limit out of bounds"));
  DZ_TRY(Qualify(route));
  return OpenCodeImportListing{};
}

errors::Result<OpenCodeImportRead> ReadOpenCodeImportSession(const sync::Context&,
                                                             std::string_view session_id,
                                                             const Route& route) {
  // Compiled once, on the first call, and shared by later ones. It admits ids of 4 to 159 bytes:
  // "ses" fails for want of a further character, "ses_1" passes, and "ses_1/2" fails on the slash.
  static const re2::RE2 pattern("^ses[A-Za-z0-9_-]{1,156}$");
  if (!re2::RE2::FullMatch(session_id, pattern))
    return errors::Fail(errors::Error("acp: invalid OpenCode history identity"));
  DZ_TRY(Qualify(route));
  return OpenCodeImportRead{};
}

std::string OpenCodeImportDigest(const Route&) { return ""; }

}  // namespace darovidiz::acp
