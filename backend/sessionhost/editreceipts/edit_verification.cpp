#include "sessionhost/editreceipts/edit_verification.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

namespace fs = platform::fs;
namespace text = platform::text;

namespace {

std::vector<std::string> SplitSlash(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    out.emplace_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string JoinSlash(std::string_view prefix, std::string_view name) {
  if (prefix.empty() || prefix == ".") return std::string(name);
  std::string out(prefix);
  out += '/';
  out += name;
  return out;
}

bool PrivateLower(std::string_view c) {
  static constexpr std::string_view kEquals[] = {
      ".git", ".vantorel", ".tmp",         ".cache",      ".codex",
      ".aws", ".venv",     "node_modules", "__pycache__", ".env"};
  for (std::string_view e : kEquals)
    if (c == e) return true;
  if (c.starts_with(".env.") || c.starts_with("id_rsa")) return true;
  if (c.find("secret") != std::string_view::npos ||
      c.find("credential") != std::string_view::npos || c.find("private") != std::string_view::npos)
    return true;
  return c.ends_with(".pem") || c.ends_with(".key");
}

bool PrivateComponent(std::string_view component) {
  // An ASCII component's lower case is its ASCII lower case; others need the Unicode mapping
  // (KELVIN SIGN lowers to "k").
  if (std::all_of(component.begin(), component.end(), [](char c) { return (c & 0x80) == 0; })) {
    char small[128];
    std::string large;
    char* lower = small;
    if (component.size() > sizeof small) {
      large.resize(component.size());
      lower = large.data();
    }
    for (size_t i = 0; i < component.size(); ++i) {
      const char c = component[i];
      lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return PrivateLower(std::string_view(lower, component.size()));
  }
  return PrivateLower(text::ToLower(component));
}

bool SameSizeAndTime(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

errors::Error Invalid() { return kErrInvalidRequest; }

}  // namespace

std::string EditPathKey(std::string_view name) {
  // An ASCII name folds to its lower case: no composition or case folding moves it further.
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string key(name);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  // Not UTF-8: the bytes, ASCII letters upper-cased, are their own key.
  if (!text::ValidUTF8(name)) return text::AsciiUpper(name);
  const std::string upper = text::ToUpper(name);
  auto nfc = text::NFC(upper);
  if (!nfc) return upper;
  auto folded = text::CaseFold(*nfc);
  return folded ? *folded : *nfc;
}

bool EditPrivatePath(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    if (PrivateComponent(path.substr(start, end == std::string_view::npos ? end : end - start)))
      return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool SafeEditNode(const std::optional<fs::FileInfo>& info, bool want_dir) {
  if (!info) return false;
  const mode_t m = info->mode;
  if (S_ISLNK(m) || S_ISBLK(m) || S_ISCHR(m) || S_ISFIFO(m) || S_ISSOCK(m)) return false;
  if (want_dir) return S_ISDIR(m);
  return S_ISREG(m);
}

bool SafeEditRoot(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::string dir = fs::Clean(path);
  while (true) {
    auto info = fs::Lstat(dir);
    if (!info || !SafeEditNode(*info, true)) return false;
    const std::string parent = fs::Dir(dir);
    if (parent == dir) return true;
    dir = parent;
  }
}

struct EditVerification::Walk {
  bool complete = true;
  size_t entries = 0;
  size_t bytes_read = 0;
};

std::shared_ptr<EditVerification> EditVerification::Capture(
    const sync::Context& ctx, std::string_view root_path, const RootOpener& opener,
    publicedit::Receipt scope, const std::function<void(std::string_view)>& listed) {
  std::shared_ptr<EditVerification> v(new EditVerification(std::move(scope)));
  v->root_path_ = std::string(root_path);
  if (ctx.Done() || root_path.empty() || root_path.front() != '/' || !SafeEditRoot(root_path))
    return v;
  auto status = fs::Lstat(root_path);
  if (!status || !SafeEditNode(*status, true)) return v;
  auto root = opener ? opener(root_path) : fs::Root::Open(root_path);
  if (!root) return v;
  auto self = root->Lstat(".");
  if (!self || !SafeEditNode(*self, true) || !fs::SameFile(*self, *status)) {
    (void)root->Close();
    return v;
  }
  v->root_.emplace(std::move(*root));
  v->root_info_ = *status;
  Walk walk;
  v->WalkDir(ctx, ".", walk, listed);
  v->inventory_complete_ = walk.complete;
  v->partial_ = !walk.complete || v->known_.size() > v->before_.size();
  return v;
}

void EditVerification::WalkDir(const sync::Context& ctx, const std::string& path, Walk& walk,
                               const std::function<void(std::string_view)>& listed) {
  if (ctx.Done() || walk.entries >= kEditMaxEntries) {
    walk.complete = false;
    return;
  }
  fs::FileInfo expected;
  if (path == ".") {
    expected = root_info_;
  } else {
    auto comps = SafeComponentsLocked(path, true, true);
    if (!comps) {
      walk.complete = false;
      return;
    }
    expected = comps->back();
  }
  // The workspace root is still the directory the capture opened: the files of this
  // directory are read through it.
  if (auto now = fs::Lstat(root_path_);
      !now || !SafeEditNode(*now, true) || !fs::SameFile(*now, root_info_)) {
    walk.complete = false;
    return;
  }
  auto dir = root_->OpenDirectory(path);
  if (!dir) {
    walk.complete = false;
    return;
  }
  auto opened = dir->Stat();
  if (!opened || !SafeEditNode(*opened, true) || !fs::SameFile(*opened, expected)) {
    (void)dir->Close();
    walk.complete = false;
    return;
  }
  auto final_check = [&] {
    auto again = dir->Stat();
    if (!again || !fs::SameFile(*again, expected) || again->mtime_ns != expected.mtime_ns)
      walk.complete = false;
    (void)dir->Close();
  };
  if (path != ".") RecordAdmissionName(path, "", true);
  if (path != "." && EditPrivatePath(path)) {
    final_check();
    return;
  }
  auto names = fs::ReadDirNames(*dir, kEditMaxEntries + 1 - walk.entries);
  {
    auto again = dir->Stat();
    if (!again || again->mtime_ns != expected.mtime_ns) walk.complete = false;
  }
  if (!names) {
    walk.complete = false;
    final_check();
    return;
  }
  std::sort(names->begin(), names->end());
  if (listed) listed(path);
  for (const std::string& name : *names) {
    ++walk.entries;
    if (walk.entries > kEditMaxEntries || ctx.Done()) {
      walk.complete = false;
      final_check();
      return;
    }
    const std::string entry = JoinSlash(path, name);
    RecordAdmissionName(entry, "", false);
    // The entry as the opened directory holds it: that directory is the one the walk vouched
    // for, and its re-check at the end catches a change of its entries.
    auto info = fs::LstatIn(*dir, name);
    const bool is_dir = info && info->IsDir();
    if (!info || !SafeEditNode(*info, is_dir)) {
      walk.complete = false;
      continue;
    }
    if (is_dir) {
      if (SplitSlash(entry).size() > kEditMaxDirComponents || entry.size() > kEditMaxDirPathBytes) {
        walk.complete = false;
        continue;
      }
      WalkDir(ctx, entry, walk, listed);
      continue;
    }
    const bool read = !EditPrivatePath(entry) && before_.size() < kEditMaxImages &&
                      walk.bytes_read < kEditMaxTotalBytes;
    auto [image, err] = ReadWalkImage(*dir, name, entry, *info, read);
    // The entry's own name is recorded already.
    if (!image.name.empty() && (image.name != entry || !image.alternate.empty()))
      RecordAdmissionName(image.name, image.alternate, false);
    if (!image.aliases_known) walk.complete = false;
    if (read && !err && walk.bytes_read + image.data.size() <= kEditMaxTotalBytes) {
      walk.bytes_read += image.data.size();
      image.data = std::string();
      std::string key = image.name;
      before_.insert_or_assign(std::move(key), std::move(image));
    }
  }
  final_check();
}

Result<std::vector<fs::FileInfo>> EditVerification::SafeComponents(std::string_view path,
                                                                   bool want_dir,
                                                                   bool allow_private) {
  std::lock_guard hold(mu_);
  return SafeComponentsLocked(path, want_dir, allow_private);
}

Result<std::vector<fs::FileInfo>> EditVerification::SafeComponentsLocked(std::string_view path,
                                                                         bool want_dir,
                                                                         bool allow_private) {
  if (!root_ || path.empty() || path.front() == '/' ||
      path.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos ||
      (!allow_private && EditPrivatePath(path)))
    return errors::Fail(Invalid());
  const std::vector<std::string> comps = SplitSlash(path);
  for (const std::string& c : comps) {
    if (c.empty() || c == "." || c == ".." || text::TrimSpace(c) != c || c.back() == '.')
      return errors::Fail(Invalid());
  }
  std::vector<fs::FileInfo> out;
  std::string prefix;
  for (size_t i = 0; i < comps.size(); ++i) {
    prefix = JoinSlash(prefix, comps[i]);
    auto info = root_->Lstat(prefix);
    if (!info) return errors::Fail(info.error());
    const bool last = i + 1 == comps.size();
    if (!SafeEditNode(*info, !last || want_dir)) return errors::Fail(Invalid());
    out.push_back(*info);
  }
  return out;
}

std::pair<EditImage, std::optional<errors::Error>> EditVerification::ReadImage(
    std::string_view path, bool read_content) {
  std::lock_guard hold(mu_);
  return ReadImageLocked(path, read_content);
}

std::pair<EditImage, std::optional<errors::Error>> EditVerification::ReadImageLocked(
    std::string_view path, bool read_content) {
  using Out = std::pair<EditImage, std::optional<errors::Error>>;
  if (!root_) return Out{EditImage{}, Invalid()};
  {
    auto now = fs::Lstat(root_path_);
    if (!now || !SafeEditNode(*now, true) || !fs::SameFile(*now, root_info_))
      return Out{EditImage{}, Invalid()};
  }
  auto comps = SafeComponentsLocked(path, false, !read_content);
  if (!comps) {
    if (!fs::IsNotExist(comps.error())) return Out{EditImage{}, comps.error()};
    const std::string parent = fs::Dir(path);
    if (parent != ".") {
      auto p = SafeComponentsLocked(parent, true, false);
      if (!p) return Out{EditImage{}, p.error()};
    }
    auto self = root_->Lstat(path);
    if (!self && fs::IsNotExist(self.error())) {
      EditImage absent;
      absent.name = std::string(path);
      absent.aliases_known = true;
      return Out{std::move(absent), std::nullopt};
    }
    return Out{EditImage{}, Invalid()};
  }
  auto file = root_->OpenReadOnly(path);
  if (!file) return Out{EditImage{}, file.error()};
  auto opened = file->Stat();
  if (!opened || !SafeEditNode(*opened, false) || !fs::SameFile(*opened, comps->back()))
    return Out{EditImage{}, Invalid()};
  EditImage image;
  image.exists = true;
  image.name = std::string(path);
  image.aliases_known = true;
  if (!read_content) return Out{std::move(image), std::nullopt};
  if (EditPrivatePath(path) || comps->back().size > static_cast<int64_t>(kEditMaxFileBytes))
    return Out{std::move(image), Invalid()};
  auto data = file->ReadAll(kEditMaxFileBytes);
  if (!data || !text::ValidUTF8(*data) || data->find('\0') != std::string::npos ||
      !publicedit::SafeText(*data))
    return Out{std::move(image), Invalid()};
  auto again = file->Stat();
  if (!again || !SameSizeAndTime(*again, comps->back())) return Out{EditImage{}, Invalid()};
  auto second = SafeComponentsLocked(path, false, false);
  if (!second || second->size() != comps->size()) return Out{EditImage{}, Invalid()};
  for (size_t i = 0; i < comps->size(); ++i)
    if (!fs::SameFile((*second)[i], (*comps)[i])) return Out{EditImage{}, Invalid()};
  if (!SameSizeAndTime(second->back(), *again)) return Out{EditImage{}, Invalid()};
  image.digest = platform::crypto::SHA256Hex(*data);
  image.data = std::move(*data);
  return Out{std::move(image), std::nullopt};
}

std::pair<EditImage, std::optional<errors::Error>> EditVerification::ReadWalkImage(
    const fs::File& dir, std::string_view name, std::string_view path, const fs::FileInfo& listed,
    bool read_content) {
  using Out = std::pair<EditImage, std::optional<errors::Error>>;
  auto file = fs::OpenReadOnlyIn(dir, name);
  if (!file) return Out{EditImage{}, file.error()};
  auto opened = file->Stat();
  if (!opened || !SafeEditNode(*opened, false) || !fs::SameFile(*opened, listed))
    return Out{EditImage{}, Invalid()};
  EditImage image;
  image.exists = true;
  image.name = std::string(path);
  image.aliases_known = true;
  if (!read_content) return Out{std::move(image), std::nullopt};
  if (EditPrivatePath(path) || listed.size > static_cast<int64_t>(kEditMaxFileBytes))
    return Out{std::move(image), Invalid()};
  auto data = file->ReadAllRegular(kEditMaxFileBytes, static_cast<size_t>(listed.size));
  if (!data || !text::ValidUTF8(*data) || data->find('\0') != std::string::npos ||
      !publicedit::SafeText(*data))
    return Out{std::move(image), Invalid()};
  // Unchanged while it was read: the directory still holds the same file under the name, of
  // the size and time it was listed with.
  auto entry = fs::LstatIn(dir, name);
  if (!entry || !fs::SameFile(*entry, listed) || !SameSizeAndTime(*entry, listed))
    return Out{EditImage{}, Invalid()};
  image.digest = platform::crypto::SHA256Hex(*data);
  image.data = std::move(*data);
  return Out{std::move(image), std::nullopt};
}

void EditVerification::RecordAdmissionName(std::string_view name, std::string_view alternate,
                                           bool is_dir) {
  if (name.empty() || name == ".") return;
  std::vector<std::string> keys{EditPathKey(name)};
  if (!alternate.empty()) {
    const std::string dir = fs::Dir(name);
    keys.push_back(EditPathKey(JoinSlash(dir, alternate)));
  }
  for (std::string& key : keys) {
    auto [owner, first] = name_owners_.try_emplace(key, name);
    if (!first && owner->second != name) ambiguous_[key] = true;
    if (is_dir) dir_names_.insert_or_assign(key, std::string(name));
    known_.insert_or_assign(std::move(key), true);
  }
}

std::pair<std::string, bool> EditVerification::AbsenceName(std::string_view path) {
  const std::vector<std::string> comps = SplitSlash(path);
  std::string prefix;
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string candidate = JoinSlash(prefix, comps[i]);
    const std::string key = EditPathKey(candidate);
    if (ambiguous_.contains(key)) return {"", false};
    if (i + 1 == comps.size()) return {candidate, !EditPrivatePath(candidate)};
    auto dir = dir_names_.find(key);
    if (dir == dir_names_.end()) {
      std::string rest = candidate;
      for (size_t j = i + 1; j < comps.size(); ++j) rest = JoinSlash(rest, comps[j]);
      return {rest, !EditPrivatePath(rest)};
    }
    prefix = dir->second;
    if (EditPrivatePath(prefix)) return {"", false};
  }
  return {"", false};
}

bool EditVerification::AbsentAtAdmission(std::string_view path) {
  std::lock_guard hold(mu_);
  return AbsentAtAdmissionLocked(path);
}

bool EditVerification::AbsentAtAdmissionLocked(std::string_view path) {
  if (auto it = before_.find(path); it != before_.end()) return !it->second.exists;
  auto [name, usable] = AbsenceName(path);
  if (!usable || !inventory_complete_) return false;
  auto it = known_.find(EditPathKey(name));
  return it == known_.end() || !it->second;
}

std::optional<publicedit::Receipt> EditVerification::Verify(const StructuredEditReceipt& r) {
  std::lock_guard hold(mu_);
  auto out = VerifyLocked(r);
  if (!out) partial_ = true;
  return out;
}

std::optional<publicedit::Receipt> EditVerification::VerifyLocked(const StructuredEditReceipt& r) {
  if (closed_ || !root_ || r.evidence_state != "complete" || !r.old_text || !r.new_text)
    return std::nullopt;
  if (r.kind != "delete" && r.kind != "rename" && r.old_exists && *r.old_text == *r.new_text)
    return std::nullopt;
  const bool rename = r.kind == "rename";
  std::string target = rename ? r.previous_path : r.path;
  auto [current, err] = ReadImageLocked(r.path, true);
  if (err) return std::nullopt;
  if (!rename && current.exists) target = current.name;
  std::optional<EditImage> admission;
  if (auto it = before_.find(target); it != before_.end()) {
    admission = it->second;
  } else if (!r.old_exists && AbsentAtAdmissionLocked(r.path) &&
             AbsentAtAdmissionLocked(current.name)) {
    admission = EditImage{.name = target, .aliases_known = true};
  }
  if (!admission) return std::nullopt;
  if (admission->exists && admission->digest != r.before_sha256) return std::nullopt;

  WorkspaceObservation o;
  o.observed = true;
  o.before_exists = admission->exists;
  o.before = *r.old_text;
  o.after_exists = current.exists;
  o.after = current.data;
  if (rename) {
    std::optional<EditImage> new_admission;
    if (auto it = before_.find(current.name); it != before_.end()) {
      new_admission = it->second;
    } else if (AbsentAtAdmissionLocked(r.path) && AbsentAtAdmissionLocked(current.name)) {
      new_admission = EditImage{.name = current.name, .aliases_known = true};
    }
    auto [old_now, old_err] = ReadImageLocked(r.previous_path, true);
    if (!new_admission || old_err) return std::nullopt;
    o.rename_checked = true;
    o.rename_target_existed = new_admission->exists;
    o.rename_source_exists = old_now.exists;
  }
  const StructuredEditReceipt checked = VerifyStructuredEditReceipt(r, o);
  if (checked.verification != publicedit::kVerification) return std::nullopt;

  publicedit::Receipt out = scope_;
  out.version = 1;
  out.id = checked.id;
  out.sequence = checked.sequence;
  out.kind = checked.kind;
  out.previous_path = checked.previous_path;
  out.before_sha256 = checked.before_sha256;
  out.after_sha256 = checked.after_sha256;
  out.verification = checked.verification;
  out.provenance = checked.provenance;
  out.evidence_state = checked.evidence_state;
  out.path = current.exists ? current.name : target;
  out.old_exists = admission->exists;
  out.new_exists = current.exists;
  out.old_text = *checked.old_text;
  out.new_text = *checked.new_text;
  publicedit::Projection alone;
  alone.receipts.push_back(out);
  if (!publicedit::ValidReceipt(out) || !publicedit::Valid(alone)) return std::nullopt;

  EditImage stored = current;
  stored.data = std::string();
  before_[r.path] = stored;
  if (current.exists)
    RecordAdmissionName(current.name, current.alternate, false);
  else
    known_[EditPathKey(r.path)] = false;
  if (rename) {
    before_[r.previous_path] = EditImage{.name = r.previous_path, .aliases_known = true};
    known_[EditPathKey(r.previous_path)] = false;
  }
  return out;
}

void EditVerification::End() {
  std::lock_guard hold(mu_);
  EndLocked();
}

void EditVerification::Append(const std::function<bool()>& append) {
  std::lock_guard hold(mu_);
  if (!append()) {
    partial_ = true;
    EndLocked();
  }
}

void EditVerification::EndLocked() {
  if (closed_) return;
  closed_ = true;
  before_.clear();
  known_.clear();
  ambiguous_.clear();
  name_owners_.clear();
  dir_names_.clear();
  if (root_) (void)root_->Close();
  root_.reset();
}

bool EditVerification::Coverage() {
  std::lock_guard hold(mu_);
  return partial_;
}

void EditVerification::MarkPartial() {
  std::lock_guard hold(mu_);
  partial_ = true;
}

bool EditVerification::InventoryComplete() {
  std::lock_guard hold(mu_);
  return inventory_complete_;
}

bool EditVerification::Closed() {
  std::lock_guard hold(mu_);
  return closed_;
}

std::optional<EditImage> EditVerification::Before(std::string_view path) {
  std::lock_guard hold(mu_);
  if (auto it = before_.find(path); it != before_.end()) return it->second;
  return std::nullopt;
}

std::optional<bool> EditVerification::Known(std::string_view name) {
  std::lock_guard hold(mu_);
  if (auto it = known_.find(EditPathKey(name)); it != known_.end()) return it->second;
  return std::nullopt;
}

bool EditVerification::Ambiguous(std::string_view name) {
  std::lock_guard hold(mu_);
  return ambiguous_.contains(EditPathKey(name));
}

}  // namespace darovidiz::sessionhost::host
