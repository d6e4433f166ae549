/*
 * Shape checks for journal text: most predicates give IsShaped a length limit, a test for the
 * first character and a test for the later ones, while the digest check goes straight to the text
 * library.
 */
#include "sessionjournal/patterns.h"
#include "platform/text/ascii.h"

namespace darovidiz::sessionjournal::internal {

namespace {

using platform::text::IsShaped;

constexpr bool Alnum(char c) { return platform::text::IsAsciiAlnum(c); }
constexpr bool Lower(char c) { return platform::text::IsAsciiLower(c); }
constexpr bool LowerDigit(char c) { return Lower(c) || platform::text::IsAsciiDigit(c); }

}  // namespace

bool IsHandle(std::string_view s) {
  return IsShaped(s, 128, Alnum, [](char c) { return Alnum(c) || c == '_' || c == '-'; });
}

bool IsScopeID(std::string_view s) {
  return IsShaped(s, 160, Alnum, [](char c) {
    return Alnum(c) || c == '.' || c == '_' || c == ':' || c == '@' || c == '-';
  });
}

bool IsHostID(std::string_view s) {
  return IsShaped(s, 64, Lower, [](char c) { return LowerDigit(c) || c == '_'; });
}

bool IsPhase(std::string_view s) {
  return IsShaped(s, 64, Lower, [](char c) { return LowerDigit(c) || c == '_' || c == '-'; });
}

// Reasons borrow the host id rule, so widening IsHostID for hosts also widens which ambiguity
// reasons pass.
bool IsReason(std::string_view s) { return IsHostID(s); }

bool IsDigest(std::string_view s) { return platform::text::IsLowerHexDigest(s); }

}  // namespace darovidiz::sessionjournal::internal
