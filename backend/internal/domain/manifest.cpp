/*
 * Lays out the fields of manifests, integrity warnings and completion blockers in one static table
 * per type, and decodes manifests and their entries through them. A manifest is also checked as a
 * whole: its resource pairs must be unique and its manifest_hash must equal the digest of its
 * entries. That digest comes from ManifestHash, which other code can call too, so a manifest built
 * with it satisfies the same comparison.
 */
#include "internal/domain/manifest.h"

#include <set>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/contract/contract.h"

namespace darovidiz::domain {

namespace {

// Absent reads as 1; null is refused and leaves 1; otherwise an integer of at least 1. The
// version is then put to the contract registry: a value below 1 as read, one that is no integer
// or does not fit 64 bits as 0.
void ReadSchemaVersion(Reader& r, std::string_view key, int64_t& version) {
  version = 1;
  if (const canonical::Value* v = r.Take(key); v != nullptr) {
    if (v->IsNull()) {
      r.Fail(key, "field must not be null");
    } else {
      version = r.IntegerValue(key, *v, 1);
    }
  }
  if (std::optional<Error> refused = contract::Accept(kResumeManifestComponent, version)) {
    r.Fail(key, refused->Message());
  }
}

}  // namespace

const Fields<ManifestEntry>& ManifestEntry::Table() {
  static const Fields<ManifestEntry> table{
      Enum<&ManifestEntry::resource_kind>("resource_kind", "ManifestResourceKind"),
      EntityID<&ManifestEntry::resource_id>("resource_id"),
      Integer<&ManifestEntry::version>("version", 0),
      SHA256<&ManifestEntry::content_hash>("content_hash"),
  };
  return table;
}

// Read in this order: the entries, the instant and the digest first, the schema version last.
const Fields<ResumeManifest>& ResumeManifest::Table() {
  static const Fields<ResumeManifest> table{
      List<&ResumeManifest::entries>("entries"),
      Timestamp<&ResumeManifest::generated_at>("generated_at"),
      SHA256<&ResumeManifest::manifest_hash>("manifest_hash"),
      Custom<&ResumeManifest::schema_version>("schema_version", &ReadSchemaVersion),
  };
  return table;
}

void ResumeManifest::Check(Reader& r, const ResumeManifest& m) {
  // The views point into m.entries, which outlives the set, so the strings need no copying.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const ManifestEntry& e : m.entries) {
    // Both parts must match to count as a repeat, so one id may appear under two kinds. The loop
    // stops at the first repeat, which keeps it to one message per manifest.
    if (!seen.emplace(e.resource_kind, e.resource_id).second) {
      r.Fail("entries", "manifest resource kind/id pairs must be unique");
      break;
    }
  }
  Result<std::string> digest = ManifestHash(m.entries);
  if (!digest) {
    r.Add("manifest_hash", std::move(digest).error());
  } else if (!m.manifest_hash.empty() && m.manifest_hash != *digest) {
    // An empty manifest_hash is not compared, so it brings no mismatch message here.
    r.Fail("manifest_hash", "manifest_hash does not match entries");
  }
}

const Fields<IntegrityWarning>& IntegrityWarning::Table() {
  static const Fields<IntegrityWarning> table{
      Enum<&IntegrityWarning::code>("code", "IntegrityWarningCode"),
      Text<&IntegrityWarning::detail>("detail", 0, 0),
      OptionalText<&IntegrityWarning::resource_kind>("resource_kind"),
      OptionalEntityID<&IntegrityWarning::resource_id>("resource_id"),
      AnyValue<&IntegrityWarning::expected>("expected"),
      AnyValue<&IntegrityWarning::actual>("actual"),
  };
  return table;
}

const Fields<CompletionBlocker>& CompletionBlocker::Table() {
  static const Fields<CompletionBlocker> table{
      Enum<&CompletionBlocker::kind>("kind", "CompletionBlockerKind"),
      EntityID<&CompletionBlocker::resource_id>("resource_id"),
      Text<&CompletionBlocker::detail>("detail", 0, 0),
  };
  return table;
}

Result<ManifestEntry> DecodeManifestEntry(std::string_view path, const canonical::Value& v) {
  return Decode<ManifestEntry>(path, v);
}

Result<ResumeManifest> DecodeResumeManifest(std::string_view path, const canonical::Value& v) {
  return Decode<ResumeManifest>(path, v);
}

// Hashes the entries as one canonical array in the order given, so swapping two different entries
// changes the digest. An empty list is hashed as an empty array.
Result<std::string> ManifestHash(const std::vector<ManifestEntry>& entries) {
  canonical::Array items;
  items.reserve(entries.size());
  // An entry that cannot be put in canonical form ends the function with its error, so no digest
  // of part of the list is returned.
  for (const ManifestEntry& e : entries) items.push_back(DZ_TRY(Canonical(e)));
  return canonical::Sum(canonical::Value(std::move(items)));
}

}  // namespace darovidiz::domain
