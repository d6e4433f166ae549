// The patterns of the ids the runtime store accepts, and its statement helpers.
#include <array>

#include "platform/text/ascii.h"
#include "sessionhost/runtimestore/runtime_internal.h"

namespace darovidiz::sessionhost {

namespace {

namespace text = platform::text;

// The characters after the first: letters, digits and those of extra, one entry a byte.
using Rest = std::array<bool, 256>;
constexpr Rest RestOf(std::string_view extra) {
  Rest rest{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    rest[b] = text::IsAsciiAlnum(c) || extra.find(c) != std::string_view::npos;
  }
  return rest;
}
constexpr Rest kSessionIDRest = RestOf("._:@-");
constexpr Rest kKeyRest = RestOf("_-");
constexpr Rest kProviderHandleRest = RestOf("_.:@/-");

// A first character that is a letter or digit, then at most max_rest characters of rest.
bool Pattern(std::string_view s, size_t max_rest, const Rest& rest) {
  return text::IsShaped(s, max_rest + 1, text::IsAsciiAlnum,
                        [&rest](char c) { return rest[static_cast<unsigned char>(c)]; });
}

}  // namespace

bool ValidSessionID(std::string_view id) { return Pattern(id, 159, kSessionIDRest); }

bool ValidKey(std::string_view key) { return Pattern(key, 127, kKeyRest); }

bool ValidFingerprint(std::string_view fingerprint) { return text::IsLowerHexDigest(fingerprint); }

bool ValidHostID(std::string_view id) {
  return text::IsShaped(id, 64, text::IsAsciiLower, [](char c) {
    return text::IsAsciiLower(c) || text::IsAsciiDigit(c) || c == '_';
  });
}

bool ValidProviderHandle(std::string_view handle) {
  return Pattern(handle, 511, kProviderHandleRest);
}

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
