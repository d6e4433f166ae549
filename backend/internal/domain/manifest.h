// What a resume bundle was built from and what stands in the way of completing a goal: the
// manifest of the bundle's resources with its digest, the integrity warnings found against the
// store, and the completion blockers of a goal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// The contract component that versions resume manifests.
inline constexpr std::string_view kResumeManifestComponent = "core.resume_manifest";

// One resource of a resume bundle with its version and content digest.
struct ManifestEntry {
  ManifestResourceKind resource_kind;
  std::string resource_id;
  int64_t version = 0;
  std::string content_hash;

  static const Fields<ManifestEntry>& Table();
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Every resource that went into a resume bundle and one digest over the list. A decoded
// manifest has no repeated (resource_kind, resource_id) pair, a manifest_hash equal to
// ManifestHash(entries), and a schema version the contract registry accepts. Its canonical
// object writes manifest_hash as stored, never recomputed.
struct ResumeManifest {
  int64_t schema_version = 1;
  std::vector<ManifestEntry> entries;
  Instant generated_at;
  std::string manifest_hash;

  static const Fields<ResumeManifest>& Table();
  static void Check(Reader& r, const ResumeManifest& m);
  friend bool operator==(const ResumeManifest&, const ResumeManifest&) = default;
};

// One discrepancy between a manifest and the store. Built by code, never decoded; the absent
// resource fields and values write null.
struct IntegrityWarning {
  IntegrityWarningCode code;
  std::string detail;
  std::optional<ManifestResourceKind> resource_kind;
  std::optional<std::string> resource_id;
  canonical::Value expected;  // absent: none
  canonical::Value actual;    // absent: none

  static const Fields<IntegrityWarning>& Table();
};

// One reason why a goal cannot be completed now: the blocking criterion, subgoal, conflict or
// drift event. Built by code, never decoded.
struct CompletionBlocker {
  CompletionBlockerKind kind;
  std::string resource_id;
  std::string detail;

  static const Fields<CompletionBlocker>& Table();
  friend bool operator==(const CompletionBlocker&, const CompletionBlocker&) = default;
};

Result<ManifestEntry> DecodeManifestEntry(std::string_view path, const canonical::Value& v);
Result<ResumeManifest> DecodeResumeManifest(std::string_view path, const canonical::Value& v);

// The canonical digest of the array of the entries' canonical objects, in the order given (the
// caller sorts). Fails only when the canonical encoder refuses a text.
Result<std::string> ManifestHash(const std::vector<ManifestEntry>& entries);

}  // namespace darovidiz::domain
