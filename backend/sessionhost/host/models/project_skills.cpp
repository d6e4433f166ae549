// The project skill listing under the trusted workspace root, its front-matter metadata, and the
// host's read of one recorded skill by id and digest.
#include "sessionhost/host/models/project_skills.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/root.h"
#include "platform/text/text.h"
#include "sessionhost/host/host.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace fs = platform::fs;
namespace text = platform::text;

namespace {

constexpr size_t kMaxSkillNameBytes = 120;
constexpr size_t kMaxSkillDescriptionBytes = 240;

// A directory that is not a link, or the error text; nullopt when it does not exist.
enum class DirState { kMissing, kDirectory, kBad };
// Only a plain "does not exist" counts as missing; another failure, such as a denied lookup, is
// kBad, so the caller reports it instead of giving an empty listing.
DirState Examine(const Result<fs::FileInfo>& info) {
  if (!info) return fs::IsNotExist(info.error()) ? DirState::kMissing : DirState::kBad;
  if (info->IsSymlink() || !info->IsDir()) return DirState::kBad;
  return DirState::kDirectory;
}

// The content of one skill directory's SKILL.md, when the directory and the file are no links,
// the file is a plain, bounded, valid text and the file opened is the one examined.
std::optional<std::string> ReadSkillFile(const fs::Root& root, const std::string& name) {
  // ProjectSkills has matched the name against the skill_name pattern before it is joined into a
  // path here.
  const std::string dir = ".agents/skills/" + name;
  auto dir_info = root.Lstat(dir);
  if (!dir_info || dir_info->IsSymlink() || !dir_info->IsDir()) return std::nullopt;
  const std::string path = dir + "/SKILL.md";
  auto info = root.Lstat(path);
  // The type is checked before the open because opening a FIFO for reading can block until a
  // writer comes. A link fails here too, as Lstat describes the link itself.
  if (!info || !S_ISREG(info->mode) || info->size < 0 ||
      static_cast<size_t>(info->size) > kMaxSkillFileBytes)
    return std::nullopt;
  auto file = root.OpenReadOnly(path);
  if (!file) return std::nullopt;
  auto opened = file->Stat();
  // The path may be replaced between the Lstat and the open, so the opened file must be the one
  // examined.
  if (!opened || !S_ISREG(opened->mode) || !fs::SameFile(*opened, *info)) {
    (void)file->Close();
    return std::nullopt;
  }
  // Asks for one byte past the limit, so a file that has grown beyond 24576 bytes since it was
  // examined is left out, not silently cut.
  auto content = file->ReadAll(kMaxSkillFileBytes + 1);
  Status closed = file->Close();
  if (!content || !closed || content->empty() || content->size() > kMaxSkillFileBytes ||
      !text::ValidUTF8(*content) || content->find('\0') != std::string::npos)
    return std::nullopt;
  return std::move(*content);
}

// Strips whole runs of either quote from both ends, without asking that they match; quotes inside
// the value stay.
std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

}  // namespace

// A blank is only remembered when white space is met and written before the next visible
// character, so leading and trailing runs vanish: "  Big \t plan " becomes "Big plan".
std::string BoundedSkillMetadata(std::string_view value, size_t limit) {
  std::string folded;
  bool blank = false;
  for (size_t i = 0; i < value.size();) {
    const text::Rune r = text::DecodeRune(value.substr(i));
    // A zero-length decode still advances one byte, which keeps the loop moving.
    const size_t n = r.len == 0 ? 1 : r.len;
    if (text::IsSpace(r.cp)) {
      blank = true;
    } else {
      if (blank && !folded.empty()) folded += ' ';
      blank = false;
      folded.append(value.substr(i, n));
    }
    i += n;
  }
  // The limit applies to the folded text, so white space that was folded away doesn't count
  // against it.
  if (folded.size() <= limit) return folded;
  // The cut can split a character, so bytes are dropped until the text is valid again: 119 letters
  // and a two-byte character at limit 120 end as 119 bytes. Input with an invalid byte earlier on
  // would shrink to just before that byte; ReadSkillFile lets only valid UTF-8 reach this point.
  folded.resize(limit);
  while (!folded.empty() && !text::ValidUTF8(folded)) folded.pop_back();
  return folded;
}

SkillMetadata ProjectSkillMetadata(std::string_view content) {
  // The lines are views into content; only the bounded copies in the result outlive it.
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      // The rest after the last newline is a line too, even when empty: "---\nname: A\n" gives
      // three lines, the same text without its final newline two.
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  SkillMetadata out;
  if (lines.size() < 3 || text::TrimSpace(lines[0]) != "---") return out;
  // Without a closing "---" the loop runs to the end of the file, so body lines that look like
  // "name: x" count as well. A repeated key overwrites the earlier value.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::TrimSpace(line) == "---") break;
    // Splits at the first colon only, so "description: Use when: asked" keeps "Use when: asked".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimQuotes(text::TrimSpace(line.substr(colon + 1)));
    if (key == "name") out.name = BoundedSkillMetadata(value, kMaxSkillNameBytes);
    if (key == "description")
      out.description = BoundedSkillMetadata(value, kMaxSkillDescriptionBytes);
  }
  return out;
}

Result<ProjectSkillListing> ProjectSkills(std::string_view root) {
  ProjectSkillListing out;
  if (root.empty()) return out;
  if (!root.starts_with('/') || root.find('\0') != std::string_view::npos)
    return errors::Fail(kErrInvalidRequest);
  // Lstat doesn't follow a link in the last component, so a linked root is refused before it is
  // opened. The lookups after this go through the confined handle.
  auto root_info = fs::Lstat(root);
  if (!root_info || root_info->IsSymlink() || !root_info->IsDir())
    return errors::Fail(std::string(kErrRootIndirect));
  auto confined = fs::Root::Open(root);
  if (!confined) return errors::Fail(std::string(kErrRootUnavailable));
  switch (Examine(confined->Lstat(".agents"))) {
    case DirState::kMissing:
      return out;
    case DirState::kBad:
      return errors::Fail(std::string(kErrAgentsDirIndirect));
    case DirState::kDirectory:
      break;
  }
  switch (Examine(confined->Lstat(".agents/skills"))) {
    case DirState::kMissing:
      return out;
    case DirState::kBad:
      return errors::Fail(std::string(kErrSkillsDirIndirect));
    case DirState::kDirectory:
      break;
  }
  fs::File skills = DZ_TRY(confined->OpenDirectory(".agents/skills"));
  // The cap of 256 applies in the order the directory yields its names, before the sort. In a
  // larger directory, which names are considered therefore depends on that order.
  auto names = fs::ReadDirNames(skills, kMaxSkillDirEntries);
  if (!names) {
    (void)skills.Close();
    return errors::Fail(names.error());
  }
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    // Counts accepted skills, so names and files that were skipped use up none of the 64 places.
    if (out.contexts.size() >= kMaxProjectSkills) break;
    if (!Matches(Patterns().skill_name, name)) continue;
    std::optional<std::string> content = ReadSkillFile(*confined, name);
    if (!content) continue;
    const SkillMetadata meta = ProjectSkillMetadata(*content);
    SkillContext context;
    context.id = name;
    context.label = meta.name.empty() ? name : meta.name;
    context.description = meta.description;
    context.provenance = "project";
    // The digest must be taken before the content is moved out on the next line.
    context.content_sha256 = platform::crypto::SHA256Hex(*content);
    context.content = std::move(*content);
    CatalogEntry entry;
    entry.id = name;
    entry.label = context.label;
    entry.description = context.description;
    entry.provenance = "project";
    entry.content_sha256 = context.content_sha256;
    // Names arrive sorted and are unique within a directory, so entries stay in id order and each
    // has its context under the same key.
    out.entries.push_back(std::move(entry));
    out.contexts.emplace(name, std::move(context));
  }
  (void)skills.Close();
  return out;
}

Result<ProjectSkillRead> Host::ReadProjectSkill(std::string_view host_id, std::string_view skill_id,
                                                std::string_view content_sha256) {
  // The digest is checked for length only; 64 characters that are no digest fall through to
  // kErrNotFound.
  if (!Matches(Patterns().skill_name, skill_id) || content_sha256.size() != 64)
    return errors::Fail(kErrInvalidRequest);
  ProjectSkillRead out;
  // The lease is proved before the lookup, so a host without a current one answers with the lease
  // fault, whether or not the skill exists.
  out.receipt = DZ_TRY(CurrentLease(host_id));
  std::optional<SkillContext> found;
  {
    // Copies the skill while the lock is held, because the iterators may not survive a change to
    // the maps afterwards.
    std::shared_lock lock(state_.mu);
    if (auto host = state_.project_skill_contexts.find(host_id);
        host != state_.project_skill_contexts.end()) {
      if (auto it = host->second.find(skill_id); it != host->second.end()) found = it->second;
    }
  }
  // An unknown skill and an outdated digest give the same answer. The comparison is exact, so a
  // digest in upper case isn't found either.
  if (!found || found->content_sha256 != content_sha256) return errors::Fail(kErrNotFound);
  out.skill = std::move(*found);
  return out;
}

const domain::Fields<ProjectSkillRead>& ProjectSkillRead::Table() {
  static const domain::Fields<ProjectSkillRead> table{
      domain::Written<&ProjectSkillRead::receipt>("receipt"),
      domain::Written<&ProjectSkillRead::skill>("skill"),
  };
  return table;
}

}  // namespace darovidiz::sessionhost::host
