// The checks of the read tools' request objects and the Core queries built from them. A member
// counts as present when the object holds its name, whatever its value; only the integer kind
// of number counts as an integer (10.0 and 1e2 are floats). The error texts stay inside the
// server: every failure is answered with the one validation fault.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;
using RequestObject = canonical::Object;

// Every member name must be one of allowed ("unknown read field").
errors::Status ReadFields(const RequestObject& request,
                          std::initializer_list<std::string_view> allowed);
// Absent: "required" when required, else none; a null when not required: none; otherwise a
// string of min..max code points ("string").
errors::Result<std::optional<std::string>> ReadString(const RequestObject& request,
                                                      std::string_view name, int64_t min,
                                                      int64_t max, bool required);
// A string of 1 to 160 bytes; absent "required", anything else (null too) "string".
errors::Result<std::string> StringRequired(const RequestObject& request, std::string_view name);
// Absent: def; otherwise a signed 64-bit integer in min..max ("integer", "range").
errors::Result<int64_t> ReadInt(const RequestObject& request, std::string_view name, int64_t def,
                                int64_t min, int64_t max);
// An optional RFC 3339 instant with "Z" or an offset, any fraction digits, in UTC ("timestamp").
errors::Result<std::optional<platform::time::Instant>> ReadTime(const RequestObject& request,
                                                                std::string_view name);
// An optional member of the named domain enumeration ("enum").
errors::Result<std::optional<std::string>> ReadEnum(const RequestObject& request,
                                                    std::string_view name,
                                                    std::string_view enumeration);

errors::Result<core::GoalListQuery> DecodeGoalList(const RequestObject& request);
// after_stream_version and goal_id; the limit is always 500.
errors::Result<core::HistoryQuery> DecodeHistory(const RequestObject& request);
errors::Result<core::ConflictQuery> DecodeConflicts(const RequestObject& request);
errors::Result<core::MemoryQuery> DecodeMemoryQuery(const RequestObject& request);

}  // namespace darovidiz::mcpserver
