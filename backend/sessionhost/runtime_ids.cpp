// The patterns of the ids the runtime store accepts, and its statement helpers.
#include "sessionhost/runtime_internal.h"

namespace darovidiz::sessionhost {

namespace {

bool AlnumASCII(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A first character that is a letter or digit, then at most max_rest characters that are
// letters, digits or one of extra.
bool Pattern(std::string_view s, size_t max_rest, std::string_view extra) {
  if (s.empty() || s.size() > max_rest + 1 || !AlnumASCII(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!AlnumASCII(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool ValidSessionID(std::string_view id) { return Pattern(id, 159, "._:@-"); }

bool ValidKey(std::string_view key) { return Pattern(key, 127, "_-"); }

bool ValidFingerprint(std::string_view fingerprint) {
  if (fingerprint.size() != 64) return false;
  for (char c : fingerprint) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidHostID(std::string_view id) {
  if (id.empty() || id.size() > 64 || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char c : id.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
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
