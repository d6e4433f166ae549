// The ownership marker ".vantorel-owned-data.json", one in the workspace directory and one in
// the runtime directory: the database files there (with their "-wal" and "-shm" companions)
// that the daemon has verified as its own, so that an uninstall clean-up removes exactly those
// and leaves anything else alone. A marker only ever gains names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "statepaths/paths.h"

namespace darovidiz::statepaths {

inline constexpr std::string_view kOwnershipMarkerName = ".vantorel-owned-data.json";
inline constexpr std::string_view kOwnershipMarkerFormat = "vantorel.user-data.v1";
inline constexpr std::string_view kOwnershipMarkerKind = "backend-state";
// The product's bundle identifier.
inline constexpr std::string_view kProductID = "com.vantorel.desktop";
// A larger marker is not ours.
inline constexpr size_t kMaxOwnershipMarkerBytes = 16384;
// The temporary file a mark writes before renaming it over the marker.
inline constexpr std::string_view kOwnershipTempPattern = ".vantorel-ownership-*.tmp";

// The marker's content.
struct OwnershipMarker {
  std::string format;                    // "format"
  std::string product_id;                // "product_id"
  std::string kind;                      // "kind"
  std::vector<std::string> owned_files;  // "owned_files": base names in the marker's directory
};

// The bytes of a new marker: compact, members in the order format, product_id, kind,
// owned_files (empty), and a line feed.
std::string NewOwnershipMarkerBytes();

// Records vantorel.db (and its -wal and -shm files) in the workspace directory's marker. Call
// only after the Core database was opened and verified at its head revision.
Status MarkVerifiedCoreDatabase(const Paths& paths);

// Records name ("session-runtime.db" or "session-journal.db"; any other is a PathError) in the
// runtime directory's marker. Call only after that database passed its ownership check.
Status MarkVerifiedRuntimeDatabase(std::string_view name, const Paths& paths);

}  // namespace darovidiz::statepaths
