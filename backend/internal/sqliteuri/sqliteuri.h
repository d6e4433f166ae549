// The "file:" URIs that every SQLite database of the daemon is opened with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::sqliteuri {

// Connection parameters: a name and its values, kept in the order given. The names the stores
// use are "_pragma" (pragma texts such as "busy_timeout(5000)"), "_txlock" ("immediate") and
// "mode" ("ro").
using Params = std::map<std::string, std::vector<std::string>>;

// "file:" + the path percent-encoded as a URL path + "?" + the parameters as a query (names in
// bytewise order, each value as name=value in its stored order, query-escaped); no "?" when
// there are no parameters. The path is used as given: callers pass an absolute, clean path.
std::string File(std::string_view path, const Params& params);

// The busy time-out given to a time-out of 0 or below.
inline constexpr int64_t kDefaultBusyTimeoutMillis = 5000;

// The pragmas every connection to the Core database runs: foreign_keys(1), journal_mode(WAL) and
// busy_timeout(<ms>), in this order. A time-out of 0 or below is kDefaultBusyTimeoutMillis.
std::vector<std::string> CorePragmas(int64_t busy_timeout_ms);
// The Core database's write handle: CorePragmas as _pragma and _txlock immediate.
Params CoreWriteParams(int64_t busy_timeout_ms);
// The Core database's read handle: CorePragmas alone.
Params CoreReadParams(int64_t busy_timeout_ms);

}  // namespace darovidiz::sqliteuri
