// Project skills: markdown instructions the user keeps in the trusted workspace root, one
// directory per skill under .agents/skills holding SKILL.md. The listing reads the workspace only
// through a confined root handle and refuses every symbolic link on its way.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/turns/turn_request.h"

namespace darovidiz::sessionhost::host {

inline constexpr size_t kMaxSkillDirEntries = 256;
inline constexpr size_t kMaxProjectSkills = 64;
inline constexpr size_t kMaxSkillFileBytes = 24576;

inline constexpr std::string_view kErrRootIndirect =
    "trusted workspace root is unavailable or indirect";
inline constexpr std::string_view kErrRootUnavailable = "trusted workspace root is unavailable";
inline constexpr std::string_view kErrAgentsDirIndirect =
    "project agents directory is unavailable or indirect";
inline constexpr std::string_view kErrSkillsDirIndirect =
    "project skills directory is unavailable or indirect";

struct ProjectSkillListing {
  std::vector<CatalogEntry> entries;  // sorted by id
  std::map<std::string, SkillContext, std::less<>> contexts;
};

// The project skills under root: nothing for an empty root or a missing .agents or skills
// directory; kErrInvalidRequest for a root that is not absolute or holds a NUL; the fixed texts
// above for a root, .agents or skills that is a link or not a directory; the directory's read
// error. Bad skill directories and files are left out, never failing the listing: at most 256
// entries are read, at most 64 skills accepted in name order.
Result<ProjectSkillListing> ProjectSkills(std::string_view root);

struct SkillMetadata {
  std::string name, description;
};
// The name and description of a SKILL.md's front matter ("---" lines around "key: value" lines),
// each bounded (120 and 240 bytes).
SkillMetadata ProjectSkillMetadata(std::string_view content);
// White space runs folded to one blank and trimmed, then cut to limit bytes on a character
// boundary.
std::string BoundedSkillMetadata(std::string_view value, size_t limit);

}  // namespace darovidiz::sessionhost::host
