#include "statepaths/marker.h"

#include <algorithm>
#include <array>

#include "internal/canonical/canonical.h"
#include "platform/fs/atomic.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "statepaths/internal.h"

namespace darovidiz::statepaths {

namespace fs = platform::fs;

namespace {

constexpr std::array<std::string_view, 3> kCoreOwnedNames = {"vantorel.db", "vantorel.db-wal",
                                                             "vantorel.db-shm"};
constexpr std::array<std::string_view, 6> kRuntimeOwnedNames = {
    "session-runtime.db", "session-runtime.db-wal", "session-runtime.db-shm",
    "session-journal.db", "session-journal.db-wal", "session-journal.db-shm"};

bool IsRuntimeDatabaseName(std::string_view name) {
  return name == kSessionRuntimeDatabaseName || name == kSessionJournalDatabaseName;
}

// A member that must be a JSON text: its value, or nullopt when missing or another kind.
std::optional<std::string> TextMember(canonical::ObjectView obj, std::string_view key) {
  const canonical::Value* v = obj.Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

// Reads and checks a marker that lstat described as info; the marker's content when it is ours.
Result<OwnershipMarker> ReadOwnershipMarker(const std::string& path, const fs::FileInfo& info,
                                            bool runtime_dir) {
  const Error not_small = NewSafetyError("ownership marker must be a small regular file");
  if (!info.IsRegular() || info.size > static_cast<int64_t>(kMaxOwnershipMarkerBytes)) {
    return errors::Fail(not_small);
  }
  // Opened without following a link and read under the same bound, in case the file was
  // swapped or grew since the status query.
  fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
  auto bytes = file.ReadAll(kMaxOwnershipMarkerBytes);
  if (!bytes) {
    if (errors::Is(bytes.error(), fs::kErrTooLarge)) return errors::Fail(not_small);
    return errors::Fail(bytes.error());
  }
  const canonical::Value doc = DZ_TRY(canonical::Decode(*bytes));
  if (!doc.IsObject() && !doc.IsNull()) {
    return errors::Fail("decode ownership marker: a JSON " +
                        std::string(canonical::KindName(doc.kind())) +
                        " is not an ownership marker object");
  }
  const canonical::Value empty{canonical::Object{}};
  const canonical::ObjectView obj = (doc.IsObject() ? doc : empty).AsObject();
  if (obj.size() != 4) return errors::Fail(NewSafetyError("unknown ownership marker schema"));

  OwnershipMarker marker;
  auto format = TextMember(obj, "format");
  auto product = TextMember(obj, "product_id");
  auto kind = TextMember(obj, "kind");
  if (format != kOwnershipMarkerFormat || product != kProductID || kind != kOwnershipMarkerKind) {
    return errors::Fail(NewSafetyError("unknown ownership marker identity"));
  }
  marker.format = std::move(*format);
  marker.product_id = std::move(*product);
  marker.kind = std::move(*kind);

  const Error bad_list = NewSafetyError("unknown ownership file list");
  const canonical::Value* list = obj.Find("owned_files");
  if (list == nullptr || !list->IsArray()) return errors::Fail(bad_list);
  for (const canonical::Value& item : list->AsArray()) {
    if (!item.IsString()) return errors::Fail(bad_list);
    marker.owned_files.emplace_back(item.AsString());
  }

  const auto allowed = [&](const std::string& name) {
    if (runtime_dir) {
      return std::ranges::find(kRuntimeOwnedNames, name) != kRuntimeOwnedNames.end();
    }
    return std::ranges::find(kCoreOwnedNames, name) != kCoreOwnedNames.end();
  };
  for (size_t i = 0; i < marker.owned_files.size(); ++i) {
    const std::string& name = marker.owned_files[i];
    if (!allowed(name) ||
        std::find(marker.owned_files.begin(), marker.owned_files.begin() + static_cast<long>(i),
                  name) != marker.owned_files.begin() + static_cast<long>(i)) {
      return errors::Fail(NewSafetyError("unknown ownership file claim"));
    }
  }
  return marker;
}

// The bytes of a rewritten marker: compact, members in ascending key order, and a line feed.
Result<std::string> EncodeOwnershipMarker(const OwnershipMarker& marker) {
  canonical::Array files;
  files.reserve(marker.owned_files.size());
  for (const std::string& name : marker.owned_files) files.emplace_back(name);
  const canonical::Object obj{
      {"format", canonical::Value(marker.format)},
      {"kind", canonical::Value(marker.kind)},
      {"owned_files", canonical::Value(std::move(files))},
      {"product_id", canonical::Value(marker.product_id)},
  };
  std::string bytes = DZ_TRY(canonical::Encode(canonical::Value(obj)));
  bytes.push_back('\n');
  return bytes;
}

}  // namespace

std::string NewOwnershipMarkerBytes() {
  // Every value is a fixed text that needs no escaping.
  std::string out = "{\"format\":\"";
  out += kOwnershipMarkerFormat;
  out += "\",\"product_id\":\"";
  out += kProductID;
  out += "\",\"kind\":\"";
  out += kOwnershipMarkerKind;
  out += "\",\"owned_files\":[]}\n";
  return out;
}

Status MarkOwnedDatabases(const std::string& dir, bool runtime_dir) {
  const std::string path = fs::Join(dir, kOwnershipMarkerName);
  auto existing = fs::Lstat(path);
  if (existing) return {};
  if (!fs::IsNotExist(existing.error())) return errors::Fail(existing.error());
  // Written whole before it takes its name, so that no reader (another process marking its
  // database) ever finds a marker cut short, and exactly one of the processes racing to create
  // it wins.
  Status created =
      fs::CreateFileAtomic(path, NewOwnershipMarkerBytes(), 0600, kOwnershipTempPattern);
  if (created) return {};
  if (!fs::IsExist(created.error())) return created;
  // Another process created it meanwhile: go on when it made what this one would have (a
  // private regular file of this user holding one of our markers).
  const fs::FileInfo info = DZ_TRY(fs::Lstat(path));
  if (info.IsRegular() && (info.uid != fs::EffectiveUID() || (info.Perm() & 0077) != 0)) {
    return errors::Fail(NewSafetyError("ownership marker made by another process is not ours"));
  }
  DZ_TRY(ReadOwnershipMarker(path, info, runtime_dir));
  return {};
}

Status MarkVerifiedDatabase(const std::string& dir, std::string_view name, const Paths& paths) {
  DZ_TRY(ValidateOwnedPaths(paths));
  DZ_TRY(EnsureSafeDirectory(dir, std::nullopt));
  const std::string path = fs::Join(dir, kOwnershipMarkerName);
  const fs::FileInfo info = DZ_TRY(fs::Lstat(path));
  OwnershipMarker marker = DZ_TRY(ReadOwnershipMarker(path, info, dir == paths.runtime_dir));

  bool appended = false;
  for (const std::string& owned :
       {std::string(name), std::string(name) + "-wal", std::string(name) + "-shm"}) {
    if (std::ranges::find(marker.owned_files, owned) == marker.owned_files.end()) {
      marker.owned_files.push_back(owned);
      appended = true;
    }
  }
  if (!appended) return {};

  const std::string bytes = DZ_TRY(EncodeOwnershipMarker(marker));
  Status replaced = fs::WriteFileAtomic(path, bytes, 0600, kOwnershipTempPattern);
  if (!replaced) {
    const auto* op = errors::As<fs::OpError>(replaced.error());
    if (op != nullptr && op->op == "rename") {
      return errors::Fail(errors::Wrap(replaced.error(), "update verified ownership"));
    }
    return replaced;
  }
  return {};
}

Status MarkVerifiedCoreDatabase(const Paths& paths) {
  return MarkVerifiedDatabase(paths.workspace_dir, kCoreDatabaseName, paths);
}

Status MarkVerifiedRuntimeDatabase(std::string_view name, const Paths& paths) {
  if (!IsRuntimeDatabaseName(name)) {
    return errors::Fail(NewPathError(
        "runtime database must be " + std::string(kSessionRuntimeDatabaseName) + " or " +
        std::string(kSessionJournalDatabaseName) + ", not " + errors::Quote(name)));
  }
  return MarkVerifiedDatabase(paths.runtime_dir, name, paths);
}

}  // namespace darovidiz::statepaths
