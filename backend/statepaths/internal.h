// The steps behind the public operations, shared by the files of this folder and its tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "statepaths/marker.h"
#include "statepaths/paths.h"

namespace darovidiz::statepaths {

// The user's home directory, as the platform reports it.
using HomeDirFunc = std::function<Result<std::string>()>;

Result<Paths> ResolveWithHome(std::string_view workspace_root, std::string_view workspace_id,
                              const LookupEnv& env, const HomeDirFunc& home_dir);

// The cleaned absolute root with its existing prefix taken through its links.
Result<std::string> CanonicalWorkspaceRoot(std::string_view root);
Result<std::string> ResolveExistingPrefix(const std::string& cleaned);
// NFC, trimmed, single-line, non-empty.
Result<std::string> NormalizedWorkspaceID(std::string_view id);
Result<std::string> VantorelHome(const LookupEnv& env, const HomeDirFunc& home_dir);
std::optional<std::string> EnvironmentValue(const LookupEnv& env, std::string_view name);
std::string WorkspaceSlug(std::string_view source);
std::string WorkspaceName(std::string_view canonical_root);
std::string RootIdentity(std::string_view canonical_root);

Status ValidateOwnedPaths(const Paths& paths);
Status EnsureSafeDirectory(std::string_view target, const std::optional<std::string>& base);
// A directory another process created between this one's check and its own creation: a real
// directory of the effective user that grants nothing to others, as this one would have made it.
Status RequireRacedDirectory(const std::string& path);
Status RequireSafeDirectory(const std::string& path);

// Creates the directory's marker with an empty list when there is none; a marker another
// process created meanwhile must be ours.
Status MarkOwnedDatabases(const std::string& dir, bool runtime_dir);
Status MarkVerifiedDatabase(const std::string& dir, std::string_view name, const Paths& paths);

}  // namespace darovidiz::statepaths
