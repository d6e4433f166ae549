// The backup archive: the manifest, its validation, and writing and reading it as a zip archive.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "dbops/internal.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/plain_fields.h"
#include "migrations/migrations.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"
#include "platform/zip/zip.h"

namespace darovidiz::dbops {

namespace fs = platform::fs;
namespace crypto = platform::crypto;
namespace zip = platform::zip;
namespace canonical = darovidiz::canonical;
using domain::Reader;

// --- the manifest's fields --------------------------------------------------------------------
//
// A manifest is read the way it is written: every key is optional and an absent or null one
// leaves its zero value (validation refuses what that makes wrong); a key of no field and a value
// of the wrong type are refused.

namespace {

// Builds and checks backup archives: a zip that holds one manifest and the payload files it lists
// with digest and size. Writing puts the manifest in first and proves each staged file against its
// digest while the zip is produced. Reading goes the other way: member names and sizes, then the
// manifest, and only then is a directory made and each payload copied out and hashed. Decoding
// alone accepts incomplete manifests, so ValidateManifest has to run before a decoded one is used.
// Refusals of content carry kErrIntegrity, while a stop through the context is reported as the
// context's own error.
void ReadStrings(Reader& r, std::string_view key, std::vector<std::string>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected an array");
  for (const canonical::Value& item : v->AsArray()) {
    // A null item becomes an empty text and so keeps its position. For columns, validation then
    // refuses it, since an empty name is no safe identifier.
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsString()) {
      out.emplace_back(item.AsString());
    } else {
      return r.Fail(key, "expected an array of strings");
    }
  }
}

// Reads a list of records, each through its own field table. The item's index is joined to the
// path, so an error tells which item failed. The first bad item ends the reading.
template <class T>
void ReadRecords(Reader& r, std::string_view key, std::vector<T>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) return r.Fail(key, "expected an array");
  const canonical::ArrayView items = v->AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    // A null item becomes a record of zero values. In payloads its empty path fails SafeEntry, so
    // ValidateManifest refuses it later.
    if (items[i].IsNull()) {
      out.emplace_back();
      continue;
    }
    Result<T> item = domain::Decode<T>(domain::JoinPath(r.Child(key), i), items[i]);
    if (!item) return r.Add(key, std::move(item).error());
    out.push_back(std::move(*item));
  }
}

}  // namespace

// One table serves both directions, reading in DecodeManifest and writing in ManifestJSON, so a
// key renamed here no longer matches archives already written. It is built once, on first use.
const domain::Fields<Payload>& Payload::Table() {
  using R = Payload;
  static const domain::Fields<R> table{
      domain::Custom<&R::path>("path", &domain::ReadPlainString),
      domain::Custom<&R::sha256>("sha256", &domain::ReadPlainString),
      domain::Custom<&R::size>("size", &domain::ReadPlainInt),
  };
  return table;
}

// The name, path, digest and size repeat what the payload list says about the same file;
// ValidateTables requires the two to agree.
const domain::Fields<TablePayload>& TablePayload::Table() {
  using R = TablePayload;
  static const domain::Fields<R> table{
      domain::Custom<&R::name>("name", &domain::ReadPlainString),
      domain::Custom<&R::path>("path", &domain::ReadPlainString),
      domain::Custom<&R::sha256>("sha256", &domain::ReadPlainString),
      domain::Custom<&R::size>("size", &domain::ReadPlainInt),
      domain::Custom<&R::rows>("rows", &domain::ReadPlainInt),
      domain::Custom<&R::columns>("columns", &ReadStrings),
      domain::Custom<&R::primary_key>("primary_key", &ReadStrings),
  };
  return table;
}

// "tables" is left out of the written manifest when the list is empty, which is the case for
// SQLite, where validation demands an empty list. Reading takes the missing key as an empty list
// again.
const domain::Fields<Manifest>& Manifest::Table() {
  using R = Manifest;
  static const domain::Fields<R> table{
      domain::Custom<&R::schema_version>("schema_version", &domain::ReadPlainInt),
      domain::Custom<&R::format>("format", &domain::ReadPlainString),
      domain::Custom<&R::engine>("engine", &domain::ReadPlainString),
      domain::Custom<&R::scope>("scope", &domain::ReadPlainString),
      domain::Custom<&R::created_at>("created_at", &domain::ReadPlainString),
      domain::Custom<&R::revision>("revision", &domain::ReadPlainString),
      domain::Custom<&R::schema_marker>("schema_marker", &domain::ReadPlainString),
      domain::Custom<&R::head_revision>("head_revision", &domain::ReadPlainString),
      domain::Custom<&R::known_revisions>("known_revisions", &ReadStrings),
      domain::Custom<&R::payloads>("payloads", &ReadRecords<Payload>),
      domain::OmitEmpty(domain::Custom<&R::tables>("tables", &ReadRecords<TablePayload>)),
      domain::Custom<&R::runtime_state_included>("runtime_state_included", &domain::ReadPlainBool),
      domain::Custom<&R::quiescent_workspace_snapshot_required_for_runtime_rollback>(
          "quiescent_workspace_snapshot_required_for_runtime_rollback", &domain::ReadPlainBool),
  };
  return table;
}

// The status is dropped on the ground given below, so a field of another type, such as a
// floating-point number, would need that status checked.
std::string ManifestJSON(const Manifest& manifest) {
  std::string out;
  // Texts, integers, booleans and lists of them always have a tagged form.
  (void)domain::AppendTagged(out, manifest);
  return out;
}

// Checks form only: an empty object decodes into a manifest of zero values, and it is
// ValidateManifest that refuses it, for its empty payload list among other things. Both failures
// are integrity refusals; trailing data just gets its own text.
Result<Manifest> DecodeManifest(std::string_view text) {
  Result<canonical::Value> value = canonical::Decode(text);
  if (!value) {
    if (errors::Is(value.error(), canonical::kErrTrailingData)) {
      return errors::Fail(Refusal(kErrIntegrity, "trailing manifest data"));
    }
    return errors::Fail(Refusal(kErrIntegrity, "invalid manifest"));
  }
  Result<Manifest> manifest = domain::Decode<Manifest>("", *value);
  if (!manifest) return errors::Fail(Refusal(kErrIntegrity, "invalid manifest"));
  return manifest;
}

// --- revisions and validation -----------------------------------------------------------------

const std::vector<std::string>& KnownRevisions() {
  static const std::vector<std::string> revisions = [] {
    std::vector<std::string> out;
    for (const migrations::Revision& r : migrations::Revisions()) out.emplace_back(r.id);
    return out;
  }();
  return revisions;
}

// Needs at least one migration, since back() on an empty vector is undefined. The view points into
// the static list and so does not dangle.
std::string_view MigrationsHead() { return KnownRevisions().back(); }

// None means that the revision is unknown here, which ValidateManifest treats as a refusal.
std::optional<std::string> ExpectedMarker(std::string_view revision) {
  for (const migrations::Revision& r : migrations::Revisions()) {
    if (r.id == revision) return std::string(r.marker);
  }
  return std::nullopt;
}

// Accepts a backup made at any point along the known migration list. With known revisions a, b, c,
// d and head c, the manifest must list exactly a, b, c in that order, and its revision must be one
// of them. A head that is not in the list is refused.
bool KnownBackupRevisionRegistry(const Manifest& m) {
  const std::vector<std::string>& known = KnownRevisions();
  const auto head = std::find(known.begin(), known.end(), m.head_revision);
  if (head == known.end()) return false;
  // head is not the end here, so head + 1 is a valid bound and the prefix includes the head
  // itself.
  const std::vector<std::string> prefix(known.begin(), head + 1);
  if (m.known_revisions != prefix) return false;
  return std::find(prefix.begin(), prefix.end(), m.revision) != prefix.end();
}

// Accepts only relative names that can be joined below a directory without leaving it.
// ExtractBackupArchive builds its file paths from such names, so loosening a test here widens
// where it may write.
bool SafeEntry(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.starts_with("/") || name.starts_with("../")) return false;
  // The length 3 is given because the set contains a NUL; without it the view would end before
  // that character and NUL would be let through.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // The name must already be in cleaned form, so two spellings of one path cannot both pass.
  return fs::Clean(name) == name;
}

// Lower case letters, digits and underscore, with a letter first and at most 63 bytes, which is
// also PostgreSQL's default limit. A name of one letter passes, because the test over the empty
// rest is true.
bool SafeIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool ValidDigest(std::string_view text) { return platform::text::IsLowerHexDigest(text); }

namespace {

// Accepts one spelling per instant by formatting the parsed time again and comparing. A fraction
// ".120Z" comes back as ".12Z" and is refused, as is an offset "+00:00" in place of "Z".
bool CanonicalTimestamp(std::string_view text) {
  if (!text.ends_with("Z")) return false;
  Result<platform::time::Instant> parsed = platform::time::ParseRFC3339(text);
  return parsed && platform::time::FormatRFC3339Nano(*parsed) == text;
}

// Proves that tables and payloads pair off one to one. The counts are equal, table names are
// unique, each path follows from its name, and each table must find its payload, so no payload is
// left without a table. It relies on ValidateManifest having checked the payload paths first.
Status ValidateTables(const Manifest& m) {
  const auto invalid = [] {
    return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL table authority is invalid"));
  };
  if (m.tables.empty() || m.tables.size() != m.payloads.size()) return invalid();
  std::set<std::string> payload_paths;
  for (const Payload& p : m.payloads) payload_paths.insert(p.path);
  std::set<std::string> names;
  for (const TablePayload& t : m.tables) {
    // The order of the conditions matters: a name joins the set only after it is known to be safe.
    // The table "goals" must have the path "tables/goals.copy". Names are lower case already, so
    // lowering the path changes nothing in an accepted one.
    const bool authority = SafeIdentifier(t.name) && names.insert(t.name).second &&
                           t.path == "tables/" + t.name + ".copy" &&
                           payload_paths.contains(platform::text::AsciiLower(t.path)) &&
                           ValidDigest(t.sha256) && t.size >= 0 && t.rows >= 0 &&
                           !t.columns.empty() && !t.primary_key.empty();
    if (!authority) return invalid();
    // The set above proves only that the path exists; this ties the table to that payload's digest
    // and size as well.
    const bool matched = std::any_of(m.payloads.begin(), m.payloads.end(), [&](const Payload& p) {
      return p.path == t.path && p.sha256 == t.sha256 && p.size == t.size;
    });
    if (!matched) return errors::Fail(Refusal(kErrIntegrity, "PostgreSQL table payload mismatch"));
    // A new set per table, so two tables may share a column name but one table may not repeat it.
    // The same set then answers whether each key column exists.
    std::set<std::string> columns;
    for (const std::string& c : t.columns) {
      if (!SafeIdentifier(c) || !columns.insert(c).second) {
        return errors::Fail(Refusal(kErrIntegrity, "unsafe PostgreSQL identifier"));
      }
    }
    for (const std::string& k : t.primary_key) {
      if (!columns.contains(k)) {
        return errors::Fail(Refusal(kErrIntegrity, "invalid PostgreSQL primary key"));
      }
    }
  }
  return {};
}

}  // namespace

// Checks the fixed fields first, then each payload, then what the engine requires.
// ExtractBackupArchive depends on the results: non-negative sizes make its casts to unsigned
// correct, and unique paths let it compare member counts.
Status ValidateManifest(const Manifest& m) {
  const std::optional<std::string> marker = ExpectedMarker(m.revision);
  // marker is tested before it is dereferenced, as an unknown revision has none. The flags have
  // one accepted value each: runtime state not included, and a quiescent workspace snapshot
  // required.
  const bool authority =
      m.schema_version == kManifestSchemaVersion && m.format == kManifestFormat &&
      (m.engine == kEngineSQLite || m.engine == kEnginePostgreSQL) && m.scope == kScope &&
      KnownBackupRevisionRegistry(m) && marker && *marker == m.schema_marker &&
      !m.runtime_state_included && m.quiescent_workspace_snapshot_required_for_runtime_rollback &&
      !m.payloads.empty() && static_cast<int64_t>(m.payloads.size()) <= kMaxPayloads;
  if (!authority) return errors::Fail(Refusal(kErrIntegrity, "manifest authority is invalid"));
  if (!CanonicalTimestamp(m.created_at)) {
    return errors::Fail(Refusal(kErrIntegrity, "backup timestamp is invalid"));
  }
  std::set<std::string> lowered;
  const std::string* previous = nullptr;
  for (const Payload& p : m.payloads) {
    // Paths must rise strictly in byte order, which rules out exact repeats. "Data" before "data"
    // would still pass that, so the lowered set refuses names that differ only in case; these
    // would meet in one file on a file system that ignores case.
    const bool ok = SafeEntry(p.path) && p.path != kManifestEntry &&
                    (previous == nullptr || p.path > *previous) &&
                    lowered.insert(platform::text::AsciiLower(p.path)).second &&
                    ValidDigest(p.sha256) && p.size >= 0;
    if (!ok) return errors::Fail(Refusal(kErrIntegrity, "payload authority is invalid"));
    previous = &p.path;
  }
  // One payload with the fixed name and no tables. The engine was proved above to be one of two,
  // so what goes past this block is PostgreSQL.
  if (m.engine == kEngineSQLite) {
    if (m.payloads.size() != 1 || m.payloads[0].path != kSQLitePayload || !m.tables.empty()) {
      return errors::Fail(Refusal(kErrIntegrity, "SQLite payload authority is invalid"));
    }
    return {};
  }
  return ValidateTables(m);
}

// --- writing ------------------------------------------------------------------------------------

namespace {

// Streams one staged file, open from the moment it is added, and proves while the archive is
// written that the bytes are the ones whose digest and size were checked.
class StagedSource : public zip::EntrySource {
 public:
  // changed is set when the bytes read are not the staged ones.
  StagedSource(const platform::sync::Context& ctx, fs::File file, std::string sha256, int64_t size,
               bool* changed)
      : ctx_(ctx),
        file_(std::move(file)),
        sha256_(std::move(sha256)),
        size_(size),
        changed_(changed) {}

  int64_t Size() const override { return size_; }

  // Has to run before Read, which uses the digest made here. Rewinding and starting count and
  // digest afresh lets the same source be read again from its beginning.
  Status Open() override {
    if (::lseek(file_.Fd(), 0, SEEK_SET) != 0) {
      return errors::Fail(fs::SysError("lseek", "", errno));
    }
    read_ = 0;
    digest_ = std::make_unique<crypto::SHA256Stream>();
    return {};
  }

  Result<size_t> Read(char* data, size_t len) override {
    // A stop ends the read, and so the archive.
    if (ctx_.Done()) return errors::Fail(fs::SysError("read", "", ECANCELED));
    ssize_t got;
    do {
      // A read broken off by a signal is tried again; other errors end the entry. Short reads are
      // fine, since digest and count take only the bytes received.
      got = ::read(file_.Fd(), data, len);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errors::Fail(fs::SysError("read", "", errno));
    digest_->Update(std::string_view(data, static_cast<size_t>(got)));
    read_ += got;
    // The proof comes at end of file, so the reader has to continue until it gets 0. A file of 10
    // bytes that grew to 12 gives a count of 12 against size_ 10 and fails even before digests are
    // considered.
    if (got == 0) {
      const auto sum = digest_->Finish();
      const std::string hex = crypto::HexEncode(
          std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
      if (hex != sha256_ || read_ != size_) {
        *changed_ = true;
        return errors::Fail(zip::kErrInconsistent);
      }
    }
    return static_cast<size_t>(got);
  }

 private:
  // Held by reference, as changed_ is held by pointer: the context and the flag must outlive the
  // source, which is read while the writer closes.
  const platform::sync::Context& ctx_;
  fs::File file_;
  std::string sha256_;
  int64_t size_ = 0;
  int64_t read_ = 0;
  std::unique_ptr<crypto::SHA256Stream> digest_;
  bool* changed_;
};

// One error for each way a staged file can differ, whether it cannot be opened, has another size
// or has another content.
errors::Error StagedChanged() { return Refusal(kErrIntegrity, "staged payload changed"); }

// Adds the staged file; its content is proved against the staged digest as the archive is
// written (the one read of it), its size here.
Status AddStaged(const platform::sync::Context& ctx, zip::Writer& writer,
                 const StagedPayload& staged, bool* changed) {
  // The file is opened now and the open file goes to the source, so later changes to the path do
  // not alter which file is read. The size and type tests use the open file too, for the same
  // reason.
  Result<fs::File> file = fs::OpenReadOnly(staged.file);
  if (!file) return errors::Fail(StagedChanged());
  Result<fs::FileInfo> info = file->Stat();
  if (!info || !info->IsRegular() || info->size != staged.payload.size) {
    return errors::Fail(StagedChanged());
  }
  return writer.AddSource(staged.payload.path, std::make_unique<StagedSource>(
                                                   ctx, std::move(*file), staged.payload.sha256,
                                                   staged.payload.size, changed));
}

}  // namespace

// Leaves either a complete archive or none at that path. Failures are gathered in a list, so that
// the removal and the choice of the error happen in one place at the end.
Status WriteBackupArchive(const platform::sync::Context& ctx, const std::string& archive,
                          const std::vector<StagedPayload>& payloads, const Manifest& manifest) {
  {
    // Exclusive creation fails when the path is taken, and that return comes before any removal,
    // so an archive that already existed is not deleted. It also reserves the name until the
    // writer replaces the file.
    fs::File created = DZ_TRY(fs::CreateExclusive(archive, 0600));
    DZ_TRY(created.Close());
  }
  std::vector<Error> failures;
  // The archive is written when it closes, into a temporary file beside it that is renamed over
  // this one.
  Result<std::unique_ptr<zip::Writer>> opened = zip::Writer::Open(archive);
  if (!opened) {
    (void)fs::Remove(archive);
    return errors::Fail(opened.error());
  }
  zip::Writer& writer = **opened;
  if (Status s = writer.AddBytes(std::string(kManifestEntry), ManifestJSON(manifest)); !s) {
    failures.push_back(s.error());
  }
  bool changed = false;
  for (const StagedPayload& staged : payloads) {
    // The first failure ends the adding; the archive will be discarded, so opening more files
    // would be wasted.
    if (!failures.empty()) break;
    if (Status s = AddStaged(ctx, writer, staged, &changed); !s) failures.push_back(s.error());
  }
  if (failures.empty()) {
    if (Status s = writer.Close(); !s) {
      // Staged files are read during Close, so a changed one shows up as a general zip error. The
      // flag turns it back into the integrity refusal.
      failures.push_back(changed ? StagedChanged() : s.error());
    }
  } else {
    // Drops the pending archive instead of closing it, since Close would write it out.
    writer.Discard();
  }
  if (failures.empty()) {
    // The rename put a new file at this path, so the mode given at creation does not carry over
    // and is set again. Sync makes the content durable before success is reported. Each of the
    // three steps is tried even if an earlier one failed.
    Result<fs::File> written = fs::OpenReadOnly(archive, false);
    if (!written) {
      failures.push_back(written.error());
    } else {
      if (Status s = written->Sync(); !s) failures.push_back(s.error());
      if (Status s = written->Chmod(0600); !s) failures.push_back(s.error());
      if (Status s = written->Close(); !s) failures.push_back(s.error());
    }
  }
  if (!failures.empty()) {
    (void)fs::Remove(archive);
    DZ_TRY(ctx.Err());  // a stop is told as such, not as the write it broke
    // Join's result is dereferenced, which is sound because this branch is entered only with at
    // least one failure.
    return errors::Fail(*errors::Join(std::move(failures)));
  }
  return {};
}

// --- reading ------------------------------------------------------------------------------------

Result<ExtractedBackup> ExtractBackupArchive(const platform::sync::Context& ctx,
                                             const std::string& archive,
                                             const std::string& payload_dir) {
  Result<std::unique_ptr<zip::Reader>> opened = zip::Reader::Open(archive);
  if (!opened) return errors::Fail(Refusal(kErrIntegrity, "invalid archive"));
  const zip::Reader& reader = **opened;
  const int64_t count = reader.Count();
  if (count < kMinArchiveEntries || count > kMaxArchiveEntries) {
    return errors::Fail(Refusal(kErrIntegrity, "invalid archive entry count"));
  }
  // What is kept from the first pass: the position by which a member is opened and its size. The
  // name is the map's key, in lower case.
  struct Entry {
    uint64_t index;
    uint64_t size;
  };
  std::map<std::string, Entry> entries;
  for (int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint64_t>(i);
    Result<zip::Entry> entry = reader.Stat(index);
    // Members are keyed by their lowered name, so a second "A.copy" after "a.copy" makes emplace
    // fail and the archive is refused. Anything that is not a regular file is refused too.
    if (!entry || !SafeEntry(entry->name) || !entry->regular || entry->size > kMaxEntryBytes ||
        !entries.emplace(platform::text::AsciiLower(entry->name), Entry{index, entry->size})
             .second) {
      return errors::Fail(Refusal(kErrIntegrity, "unsafe archive member"));
    }
  }
  const auto manifest_entry = entries.find(std::string(kManifestEntry));
  if (manifest_entry == entries.end() || manifest_entry->second.size > kMaxManifestBytes) {
    return errors::Fail(Refusal(kErrIntegrity, "manifest is unavailable"));
  }
  Result<std::string> text = reader.ReadEntry(manifest_entry->second.index, kMaxManifestBytes);
  if (!text) return errors::Fail(Refusal(kErrIntegrity, "archive entry exceeds limit"));
  Manifest manifest = DZ_TRY(DecodeManifest(*text));
  DZ_TRY(ValidateManifest(manifest));
  // Three payloads require four members, the manifest being the extra one. As each payload must
  // also be found below and their lowered paths differ, no unlisted member can remain.
  if (static_cast<size_t>(count) != manifest.payloads.size() + 1) {
    return errors::Fail(Refusal(kErrIntegrity, "unexpected archive members"));
  }
  // The directory must not exist yet: mkdir then fails, and the files of an earlier run cannot mix
  // with these.
  DZ_TRY(fs::Mkdir(payload_dir, 0700));
  ExtractedBackup out;
  std::string buf(1 << 20, '\0');
  for (const Payload& payload : manifest.payloads) {
    const auto entry = entries.find(platform::text::AsciiLower(payload.path));
    // Equality with the member's size also bounds payload.size by kMaxEntryBytes, so the budget of
    // size + 1 below cannot overflow.
    if (entry == entries.end() || entry->second.size != static_cast<uint64_t>(payload.size)) {
      return errors::Fail(Refusal(kErrIntegrity, "payload is unavailable"));
    }
    const std::string destination = fs::Join(payload_dir, payload.path);
    // Parent directories below the payload directory (names were proved by SafeEntry).
    std::string parent = payload_dir;
    const std::string rel_dir = fs::Dir(payload.path);
    if (rel_dir != ".") {
      size_t start = 0;
      // Makes one level per round. For "a/b/c" the directory part is "a/b", so "a" is made first
      // and then "a/b". A level that exists is accepted, since an earlier payload may share it.
      while (start <= rel_dir.size()) {
        const size_t slash = rel_dir.find('/', start);
        const std::string element =
            rel_dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        parent = fs::Join(parent, element);
        Status made = fs::Mkdir(parent, 0700);
        if (!made && !fs::IsExist(made.error())) return errors::Fail(made.error());
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    std::unique_ptr<zip::EntryReader> file =
        DZ_TRY(reader.OpenEntry(entry->second.index, payload.path));
    fs::File dest = DZ_TRY(fs::CreateExclusive(destination, 0600));
    crypto::SHA256Stream digest;
    // The extra byte reveals a member that is too long. For size 10 the loop may read 11 bytes,
    // and a count of 11 is then refused; stopping at 10 would hide the surplus. An empty payload
    // still gets one read.
    const uint64_t budget = static_cast<uint64_t>(payload.size) + 1;
    uint64_t copied = 0;
    bool failed = false;
    while (copied < budget) {
      if (ctx.Done()) {
        failed = true;
        break;
      }
      // Limits the last read to what is left of the budget, so copied never exceeds size + 1.
      const uint64_t want = std::min<uint64_t>(buf.size(), budget - copied);
      const Result<size_t> got = file->Read(buf.data(), want);
      if (!got) {
        failed = true;
        break;
      }
      if (*got == 0) break;
      const std::string_view chunk(buf.data(), *got);
      digest.Update(chunk);
      if (!dest.WriteAll(chunk)) {
        failed = true;
        break;
      }
      copied += *got;
    }
    // These run after a failed copy as well, so both files are closed on that path. A failed sync
    // or close counts as a failed payload, because the bytes may not have reached the disk.
    if (!dest.Sync()) failed = true;
    if (!dest.Close()) failed = true;
    if (!file->Close()) failed = true;
    const auto sum = digest.Finish();
    const std::string hex =
        crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
    if (failed || copied != static_cast<uint64_t>(payload.size) || hex != payload.sha256) {
      // A stop is reported before the mismatch, since a copy that was broken off has a wrong count
      // and digest anyway. Read and write errors share the mismatch message.
      DZ_TRY(ctx.Err());
      return errors::Fail(Refusal(kErrIntegrity, "payload checksum mismatch"));
    }
    // Recorded only after count and digest agree, so each listed file has been proved. The key is
    // the path as the manifest spells it, not the lowered one.
    out.files[payload.path] = destination;
  }
  out.manifest = std::move(manifest);
  return out;
}

}  // namespace darovidiz::dbops
