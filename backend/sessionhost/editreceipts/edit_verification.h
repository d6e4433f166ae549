// The workspace knowledge of one running turn that reports structured edits: an inventory taken
// when the turn starts (every name, and the digest of every readable public text file), single
// files read again during the turn, all through a directory handle confined beneath the
// workspace root that never follows a link and never writes, and the check of each reported
// edit against the state before the turn and the state now. Whatever the inventory could not
// see makes the turn's edit record partial.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fs/root.h"
#include "platform/sync/context.h"
#include "publicedit/publicedit.h"
#include "sessionhost/editreceipts/edit_receipts.h"

namespace darovidiz::sessionhost::host {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;
using errors::Status;

inline constexpr size_t kEditMaxEntries = 4096;
inline constexpr size_t kEditMaxImages = 4096;
inline constexpr size_t kEditMaxTotalBytes = 33554432;
inline constexpr size_t kEditMaxFileBytes = 65536;
inline constexpr size_t kEditMaxDirComponents = 64;
inline constexpr size_t kEditMaxDirPathBytes = 1024;

// One file as seen at one moment.
struct EditImage {
  bool exists = false;
  std::string data = {};    // kept only while a check needs it
  std::string digest = {};  // lower-case hex SHA-256 of the content; empty when not read
  std::string name = {};    // workspace-relative path
  std::string alternate = {};
  bool aliases_known = false;  // false: the image is unusable
};

// The key under which two spellings are the same name on a case-insensitive file system.
std::string EditPathKey(std::string_view name);
// Whether a workspace-relative path names version control, credentials, caches or dependency
// trees.
bool EditPrivatePath(std::string_view path);
// Whether info is a plain directory (want_dir) or a plain regular file.
bool SafeEditNode(const std::optional<platform::fs::FileInfo>& info, bool want_dir);
// Whether path and each of its ancestors is a plain directory, no link on the way.
bool SafeEditRoot(std::string_view path);

class EditVerification {
 public:
  using RootOpener = std::function<Result<platform::fs::Root>(std::string_view)>;

  // Takes the inventory of the workspace at root_path. Never fails: a failed capture gives a
  // verification without root that is partial. An empty opener opens the confined handle.
  // listed, when given, is told each directory's path once its entries are listed and sorted,
  // before they are walked (a test's moment to change the directory).
  static std::shared_ptr<EditVerification> Capture(
      const sync::Context& ctx, std::string_view root_path, const RootOpener& opener,
      publicedit::Receipt scope, const std::function<void(std::string_view)>& listed = {});

  // The image of path now (content read on request); on failure the error, and the image
  // still carries its name when the file was found but its content is not usable.
  std::pair<EditImage, std::optional<errors::Error>> ReadImage(std::string_view path,
                                                               bool read_content);
  // The status of each component of path, checked one by one beneath the root.
  Result<std::vector<platform::fs::FileInfo>> SafeComponents(std::string_view path, bool want_dir,
                                                             bool allow_private);
  // Whether path provably did not exist when the turn started.
  bool AbsentAtAdmission(std::string_view path);

  // The public receipt of a reported edit that the workspace confirms, or none (and the record
  // becomes partial).
  std::optional<publicedit::Receipt> Verify(const StructuredEditReceipt& receipt);

  // Closes once; later calls do nothing.
  void End();
  // Runs append under the verification's lock, so that records are journalled one at a time;
  // an append that fails (gives false) makes the record partial and ends the verification, so
  // the turn's later records are journalled partial and prove nothing.
  void Append(const std::function<bool()>& append);
  bool Coverage();
  void MarkPartial();

  // What the capture saw; for checks.
  bool InventoryComplete();
  bool Closed();
  std::optional<EditImage> Before(std::string_view path);
  std::optional<bool> Known(std::string_view name);
  bool Ambiguous(std::string_view name);

 private:
  struct Walk;
  explicit EditVerification(publicedit::Receipt scope) : scope_(std::move(scope)) {}

  std::pair<EditImage, std::optional<errors::Error>> ReadImageLocked(std::string_view path,
                                                                     bool read_content);
  Result<std::vector<platform::fs::FileInfo>> SafeComponentsLocked(std::string_view path,
                                                                   bool want_dir,
                                                                   bool allow_private);
  bool AbsentAtAdmissionLocked(std::string_view path);
  // The image of the walk's entry name of the opened directory dir (its workspace path path,
  // its status as listed), read through the directory: what ReadImageLocked gives for it.
  std::pair<EditImage, std::optional<errors::Error>> ReadWalkImage(
      const platform::fs::File& dir, std::string_view name, std::string_view path,
      const platform::fs::FileInfo& listed, bool read_content);
  void RecordAdmissionName(std::string_view name, std::string_view alternate, bool is_dir);
  std::pair<std::string, bool> AbsenceName(std::string_view path);
  void WalkDir(const sync::Context& ctx, const std::string& path, Walk& walk,
               const std::function<void(std::string_view)>& listed);
  std::optional<publicedit::Receipt> VerifyLocked(const StructuredEditReceipt& receipt);
  void EndLocked();

  std::mutex mu_;
  std::optional<platform::fs::Root> root_;
  std::string root_path_;
  platform::fs::FileInfo root_info_;
  std::map<std::string, EditImage, std::less<>> before_;
  std::map<std::string, bool, std::less<>> known_;
  std::map<std::string, bool, std::less<>> ambiguous_;
  std::map<std::string, std::string, std::less<>> name_owners_;
  std::map<std::string, std::string, std::less<>> dir_names_;
  bool inventory_complete_ = false;
  bool closed_ = false;
  bool partial_ = true;
  publicedit::Receipt scope_;
};

}  // namespace darovidiz::sessionhost::host
