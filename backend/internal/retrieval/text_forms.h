// The fixed text forms that recall matches and shows: value texts with True, False and None,
// date-times with "+00:00", rounding through decimal text, tokens under full Unicode case
// folding, and the text dump of a memory payload.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/memory_payload.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::retrieval {

namespace errors = platform::errors;
using platform::time::Instant;

// The parts joined with sep between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// x written in fixed notation with that many fraction digits (correctly rounded, exact halves
// to even) and read back; x itself when the text does not read back.
double PythonRound(int places, double x);

// A scalar's text: integers in decimal, floats in the canonical number form, True/False, a
// string unchanged, None for null; anything else is "unsupported scalar %T".
errors::Result<std::string> PythonStr(const canonical::Value& v);

// An object's keys in byte order, each as key, a space and its value's text, joined by spaces;
// an array's elements' texts joined by spaces; a scalar's PythonStr.
errors::Result<std::string> PythonText(const canonical::Value& v);

// "2025-03-04 05:06:07.250000+00:00" in UTC (no fraction on a whole microsecond-free second).
std::string PythonDateTime(Instant t);
// The same with "T" between date and time.
std::string PythonISO(Instant t);

// Full Unicode case folding; the text unchanged when nothing folds; an invalid byte becomes
// U+FFFD.
std::string CaseFold(std::string_view text);

// The case-folded runs of letters, numbers and underscores of the text, as a set.
std::set<std::string> Tokens(std::string_view text);

// The payload's field texts as "name text", names in byte order, joined by single spaces.
errors::Result<std::string> PayloadDumpText(const domain::MemoryPayload& payload);

}  // namespace darovidiz::retrieval
