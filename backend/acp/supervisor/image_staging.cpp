/*
 * Replaces the images of a turn with text that points at files on disk, and takes those files away
 * again. Stage validates and decodes the list, charges its images and registers a set, has Write
 * fill the set, and hands out the rewritten list once Verify has read the files back. A set keeps
 * its place in sets_ and its share of count_ until Remove succeeds, so files that could not be
 * deleted still count towards the bound. Staging and removal do their file work while holding mu_,
 * so they run one after another.
 */
#include "acp/supervisor/image_staging.h"

#include <algorithm>

#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"

namespace darovidiz::acp {

namespace fs = platform::fs;
using errors::Status;
namespace crypto = platform::crypto;

namespace {

// Joined so that errors::Is matches either error. Write and Verify return it whichever step
// failed, so the underlying cause is not passed on.
errors::Error StagingError() {
  return *errors::Join({kErrInvalidAttachments, kErrImagePathUnprepared});
}

// The dot belongs to the result. An unlisted type gives an empty string, which would leave a file
// named just image-1.
std::string_view Extension(std::string_view mime_type) {
  if (mime_type == "image/png") return ".png";
  if (mime_type == "image/jpeg") return ".jpg";
  if (mime_type == "image/gif") return ".gif";
  if (mime_type == "image/webp") return ".webp";
  return "";
}

bool SameIdentity(const fs::FileInfo& a, const fs::FileInfo& b) { return fs::SameFile(a, b); }

// A view into the caller's array, valid only while sum lives.
std::string_view Bytes(const std::array<uint8_t, 32>& sum) {
  return {reinterpret_cast<const char*>(sum.data()), sum.size()};
}

// {"name","path","mime_type","sha256"} in that order, compact, with the writer's HTML escapes.
std::string ReferenceJSON(const Attachment& a, std::string_view path, std::string_view sha256) {
  std::string out = "{\"name\":";
  jsonwriter::AppendString(out, a.name);
  out += ",\"path\":";
  jsonwriter::AppendString(out, path);
  out += ",\"mime_type\":";
  jsonwriter::AppendString(out, a.mime_type);
  out += ",\"sha256\":";
  jsonwriter::AppendString(out, sha256);
  out += '}';
  return out;
}

// Steps 6 to 9 of staging: the directory, the files and the rewritten list.
// images holds each image attachment's decoded bytes at its index.
errors::Result<std::vector<Attachment>> Write(StagedImagePaths& set,
                                              const std::vector<Attachment>& attachments,
                                              const std::vector<std::string>& images) {
  const errors::Error failed = StagingError();
  // If this fails, set.dir is still empty and Remove reports the set as gone.
  errors::Result<std::string> made = fs::MkdirTemp(kImagePathDirPrefix);
  if (!made) return errors::Fail(failed);
  // MkdirTemp may answer with a relative path. It is then joined to the working directory, because
  // the agent is given the path and may run elsewhere.
  set.dir = fs::IsAbs(*made) ? *made : std::string();
  if (set.dir.empty()) {
    errors::Result<std::string> cwd = fs::RealPath(".");
    if (!cwd) return errors::Fail(failed);
    set.dir = fs::Join(*cwd, *made);
  }
  errors::Result<fs::FileInfo> first = fs::Lstat(set.dir);
  if (!first) return errors::Fail(failed);
  // Recorded ahead of the checks below, because Remove refuses to delete an existing directory
  // whose identity it does not hold.
  set.info = *first;
  if (!first->IsDir() || first->IsSymlink()) return errors::Fail(failed);
  errors::Result<std::string> resolved = fs::RealPath(set.dir);
  if (!resolved) return errors::Fail(failed);
  set.dir = std::move(*resolved);
  // The path is written into JSON text, so one that is not valid UTF-8 is refused here.
  if (set.dir.empty() || set.dir.front() != '/' || !platform::text::ValidUTF8(set.dir)) {
    return errors::Fail(failed);
  }
  errors::Result<fs::Root> root = fs::Root::Open(set.dir);
  if (!root) return errors::Fail(failed);
  set.root.emplace(std::move(*root));
  // Root was opened by path, after the first look at the directory. Comparing identities catches a
  // directory swapped in between, which would otherwise receive the files.
  errors::Result<fs::FileInfo> self = set.root->Lstat(".");
  if (!self || !SameIdentity(*self, *set.info)) return errors::Fail(failed);

  // The list rewritten as it is written: an image's encoded data is never copied.
  std::vector<Attachment> out;
  out.reserve(attachments.size());
  for (size_t i = 0; i < attachments.size(); ++i) {
    const Attachment& a = attachments[i];
    if (a.type != "image") {
      out.push_back(a);
      continue;
    }
    const std::string* bytes = &images[i];
    StagedImageFile file;
    // The number is the position in the whole list, text included: for a text, a PNG and a JPEG
    // the files are image-2.png and image-3.jpg.
    file.name = "image-" + std::to_string(i + 1) + std::string(Extension(a.mime_type));
    errors::Result<fs::File> f = set.root->CreateExclusive(file.name, 0600);
    if (!f) return errors::Fail(failed);
    errors::Result<fs::FileInfo> info = f->Stat();
    file.sum = crypto::SHA256(*bytes);
    file.size = static_cast<int64_t>(bytes->size());
    // Without info the file is still recorded below, since Remove needs just its name.
    if (info) file.info = *info;
    // Recorded before writing, so that a half-written file is removed too.
    set.files.push_back(file);
    if (!info) return errors::Fail(failed);
    if (Status w = f->WriteAll(*bytes); !w) return errors::Fail(failed);
    // Some file systems report a failed write only on close, so this status counts as well.
    if (Status c = f->Close(); !c) return errors::Fail(failed);
    const std::string path = fs::Join(set.dir, file.name);
    Attachment text;
    text.type = "text";
    text.name = a.name;
    text.text = std::string(kImagePathPreamble) +
                ReferenceJSON(a, path, crypto::HexEncode(Bytes(file.sum)));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

Status StagedImagePaths::Verify() const {
  const errors::Error failed = StagingError();
  if (!info || !root) return errors::Fail(failed);
  errors::Result<fs::FileInfo> now = fs::Lstat(dir);
  // The files below are read through root, but the agent will use the path, so the path must still
  // lead to the same directory.
  if (!now || now->IsSymlink() || !SameIdentity(*now, *info)) return errors::Fail(failed);
  for (const StagedImageFile& file : files) {
    errors::Result<fs::FileInfo> st = root->Lstat(file.name);
    // Turns away a link, a special file or a changed size before anything is opened.
    if (!st || !st->IsRegular() || !SameIdentity(*st, file.info) || st->size != file.size) {
      return errors::Fail(failed);
    }
    errors::Result<fs::File> f = root->OpenReadOnly(file.name);
    if (!f) return errors::Fail(failed);
    // The name can be pointed at another file between the Lstat and the open, so the opened handle
    // is compared too.
    errors::Result<fs::FileInfo> opened = f->Stat();
    errors::Result<std::string> bytes =
        f->ReadAllRegular(static_cast<size_t>(file.size) + 1, static_cast<size_t>(file.size));
    Status closed = f->Close();
    if (!opened || !SameIdentity(*opened, file.info) || !bytes || !closed ||
        static_cast<int64_t>(bytes->size()) != file.size || crypto::SHA256(*bytes) != file.sum) {
      return errors::Fail(failed);
    }
  }
  return {};
}

bool StagedImagePaths::Remove() {
  if (root) {
    bool complete = true;
    for (const StagedImageFile& file : files) {
      // A file already missing counts as removed, and a failure does not stop the loop from trying
      // the rest.
      if (Status s = root->Remove(file.name); !s && !fs::IsNotExist(s.error())) complete = false;
    }
    // root stays open, so a later call can still reach the files even if the directory has been
    // moved. Once it is reset, later calls go straight to the directory.
    if (!complete) return false;
    static_cast<void>(root->Close());
    root.reset();
  }
  if (dir.empty()) return true;
  errors::Result<fs::FileInfo> now = fs::Lstat(dir);
  if (!now) return fs::IsNotExist(now.error());
  if (!info) return false;
  // Another directory now standing at the path is never touched.
  if (!SameIdentity(*now, *info)) return false;
  // A foreign file inside makes this fail, which leaves the set for another attempt.
  return static_cast<bool>(fs::RemoveDir(dir));
}

errors::Result<StagedAttachments> ImagePathRegistry::Stage(
    const void* conn, const std::function<bool()>& open,
    const std::vector<Attachment>& attachments) {
  std::vector<std::string> decoded;
  // Runs before the lock is taken, and its error is returned unchanged.
  if (Status s = ValidateAttachments(attachments, &decoded); !s) return errors::Fail(s.error());
  const int images =
      static_cast<int>(std::count_if(attachments.begin(), attachments.end(),
                                     [](const Attachment& a) { return a.type == "image"; }));
  if (images == 0) return StagedAttachments{attachments, nullptr};

  std::lock_guard lock(mu_);
  // With 124 images charged, 4 more make 128 and pass, while 5 make 129 and are refused. open()
  // runs under mu_, as does before_verify, so neither may call back into this registry.
  if (!open() || count_ + images > kMaxStagedImages) return errors::Fail(StagingError());
  auto set = std::make_shared<StagedImagePaths>();
  set->count = images;
  // Registered and charged before a file exists, so each later failure can be undone through
  // RemoveLocked.
  sets_.emplace(set, conn);
  count_ += images;
  auto failed = [&](const errors::Error& err) -> errors::Result<StagedAttachments> {
    RemoveLocked(set);
    return errors::Fail(err);
  };
  errors::Result<std::vector<Attachment>> rewritten = Write(*set, attachments, decoded);
  if (!rewritten) return failed(rewritten.error());
  if (before_verify) before_verify(*set);
  // The new texts must meet the same rules as the user's own attachments. open() is asked last
  // because the connection may have closed during the file work.
  if (!ValidateAttachments(*rewritten) || !set->Verify() || !open()) return failed(StagingError());
  return StagedAttachments{std::move(*rewritten), set};
}

bool ImagePathRegistry::RemoveLocked(const std::shared_ptr<StagedImagePaths>& set) {
  if (!set->Remove()) {
    WarnLocked(*set);
    return false;
  }
  // The charge is given back only together with the map entry, so it cannot be given back twice.
  if (auto it = sets_.find(set); it != sets_.end()) {
    count_ -= it->first->count;
    sets_.erase(it);
  }
  return true;
}

void ImagePathRegistry::Release(const std::shared_ptr<StagedImagePaths>& set) {
  if (set == nullptr) return;
  std::lock_guard lock(mu_);
  // A set that was already removed ends here.
  if (!sets_.contains(set)) return;
  RemoveLocked(set);
}

Status ImagePathRegistry::ReleaseConnection(const void* conn) {
  std::lock_guard lock(mu_);
  // Collected first, because RemoveLocked erases from sets_ and would invalidate the iterator of a
  // loop over it.
  std::vector<std::shared_ptr<StagedImagePaths>> mine;
  for (const auto& [set, owner] : sets_) {
    if (owner == conn) mine.push_back(set);
  }
  bool incomplete = false;
  for (const std::shared_ptr<StagedImagePaths>& set : mine) {
    // Set before the attempt, so that RetryStopped picks the set up if removal fails.
    set->process_stopped = true;
    // RemoveLocked stands left of the ||, otherwise one failure would skip the removal of the
    // remaining sets.
    incomplete = !RemoveLocked(set) || incomplete;
  }
  if (incomplete) return errors::Fail(kErrImageCleanupIncomplete);
  return {};
}

void ImagePathRegistry::RetryStopped() {
  std::lock_guard lock(mu_);
  for (auto it = sets_.begin(); it != sets_.end();) {
    // Remove is called directly, so a failed retry does not warn and the erase can hand back the
    // next iterator.
    if (it->first->process_stopped && it->first->Remove()) {
      count_ -= it->first->count;
      it = sets_.erase(it);
    } else {
      ++it;
    }
  }
}

int ImagePathRegistry::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

void ImagePathRegistry::WarnLocked(StagedImagePaths& set) {
  if (set.cleanup_warned || diagnostics_ == nullptr) return;
  // Set only when there is a log to write to, and limits each set to one warning.
  set.cleanup_warned = true;
  runtimediag::Event e;
  e.component = "acp";
  e.level = "warn";
  e.code = "acp_image_path_cleanup_pending";
  e.phase = "image_path_cleanup";
  e.outcome = "error";
  e.error_message = "Temporary attachment cleanup is pending.";
  runtimediag::Emit(diagnostics_, std::move(e));
}

}  // namespace darovidiz::acp
