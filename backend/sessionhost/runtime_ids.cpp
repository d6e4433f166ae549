// The patterns of the ids the runtime store accepts, and its statement helpers.
#include "platform/text/ascii.h"
#include "sessionhost/runtime_internal.h"

namespace darovidiz::sessionhost {

namespace {

namespace text = platform::text;

// A first character that is a letter or digit, then at most max_rest characters that are
// letters, digits or one of extra.
bool Pattern(std::string_view s, size_t max_rest, std::string_view extra) {
  return text::IsShaped(s, max_rest + 1, text::IsAsciiAlnum, [extra](char c) {
    return text::IsAsciiAlnum(c) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

bool ValidSessionID(std::string_view id) { return Pattern(id, 159, "._:@-"); }

bool ValidKey(std::string_view key) { return Pattern(key, 127, "_-"); }

bool ValidFingerprint(std::string_view fingerprint) { return text::IsLowerHexDigest(fingerprint); }

bool ValidHostID(std::string_view id) {
  return text::IsShaped(id, 64, text::IsAsciiLower, [](char c) {
    return text::IsAsciiLower(c) || text::IsAsciiDigit(c) || c == '_';
  });
}

bool ValidProviderHandle(std::string_view handle) { return Pattern(handle, 511, "_.:@/-"); }

bool AdmissibleSegmentReason(const std::optional<std::string>& reason) {
  return reason && (*reason == "policy_route_rebind" || *reason == "forced_interruption" ||
                    *reason == "mcp_reconfiguration");
}

errors::Result<int64_t> Count(sql::Querier& q, std::string_view statement,
                              std::initializer_list<sql::Param> params) {
  sql::Row row = q.QueryRow(statement, params);
  int64_t n = 0;
  DZ_TRY(row.Scan(&n));
  return n;
}

}  // namespace darovidiz::sessionhost
