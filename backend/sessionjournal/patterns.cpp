#include "sessionjournal/patterns.h"

namespace darovidiz::sessionjournal::internal {

namespace {

bool Alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool LowerDigit(char c) { return Lower(c) || (c >= '0' && c <= '9'); }

template <class First, class Rest>
bool Shape(std::string_view s, size_t max, First first, Rest rest) {
  if (s.empty() || s.size() > max || !first(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!rest(s[i])) return false;
  }
  return true;
}

}  // namespace

bool IsHandle(std::string_view s) {
  return Shape(s, 128, Alnum, [](char c) { return Alnum(c) || c == '_' || c == '-'; });
}

bool IsScopeID(std::string_view s) {
  return Shape(s, 160, Alnum, [](char c) {
    return Alnum(c) || c == '.' || c == '_' || c == ':' || c == '@' || c == '-';
  });
}

bool IsHostID(std::string_view s) {
  return Shape(s, 64, Lower, [](char c) { return LowerDigit(c) || c == '_'; });
}

bool IsPhase(std::string_view s) {
  return Shape(s, 64, Lower, [](char c) { return LowerDigit(c) || c == '_' || c == '-'; });
}

bool IsReason(std::string_view s) { return IsHostID(s); }

bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace darovidiz::sessionjournal::internal
