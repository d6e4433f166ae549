// The "file:" URIs that every SQLite database of the daemon is opened with.
#pragma once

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

}  // namespace darovidiz::sqliteuri
