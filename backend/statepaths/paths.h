// Where the daemon keeps the local state of one workspace, and creating that layout without
// ever following a symbolic link:
//
//   <home>                                 VANTOREL_HOME, else ~/.vantorel
//     workspaces/
//       <workspace_key>/                   workspace_dir: slug of the workspace + "-" + 16 hex
//         vantorel.db                      core_database
//         .vantorel-owned-data.json        ownership marker (see marker.h)
//         runtime/                         runtime_dir
//           .vantorel-owned-data.json
//           framework-rules/               private, 0700, owned by the effective user
//           session-mcp/alive.sock         the same; the daemon's socket its MCP servers hold
//
// Directories are created with mode 0700; existing ones keep their modes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "statepaths/state_errors.h"

namespace darovidiz::statepaths {

inline constexpr std::string_view kHomeEnvironmentVariable = "VANTOREL_HOME";
inline constexpr std::string_view kDefaultHomeName = ".vantorel";
inline constexpr std::string_view kWorkspacesDirName = "workspaces";
inline constexpr std::string_view kCoreDatabaseName = "vantorel.db";
inline constexpr std::string_view kRuntimeDirName = "runtime";
inline constexpr std::string_view kSessionRuntimeDatabaseName = "session-runtime.db";
inline constexpr std::string_view kSessionJournalDatabaseName = "session-journal.db";
// The lock a serving daemon holds on its workspace, in the runtime directory.
inline constexpr std::string_view kDaemonLockName = "daemon.lock";
inline constexpr std::string_view kFrameworkRulesDirName = "framework-rules";
// The private directory of the socket on which a session's MCP server process (`darovidiz mcp`)
// tells the serving daemon it is alive, and the socket's name in it.
inline constexpr std::string_view kSessionMCPDirName = "session-mcp";
inline constexpr std::string_view kSessionMCPSocketName = "alive.sock";
// The slug part of a workspace key is at most this many bytes.
inline constexpr size_t kMaxSlugBytes = 48;

// The resolved state layout of one workspace. Every operation below takes the whole record and
// checks that its directories are exactly the owned layout before touching anything.
struct Paths {
  std::string home;            // absolute, lexically clean state home
  std::string workspace_key;   // slug, "-", 16 lower-case hex digits
  std::string workspace_dir;   // home/workspaces/workspace_key
  std::string core_database;   // workspace_dir/vantorel.db
  std::string runtime_dir;     // workspace_dir/runtime
  std::string workspace_root;  // the canonical workspace root the key was derived from

  friend bool operator==(const Paths&, const Paths&) = default;
};

// An environment lookup: the value of a variable, or nullopt when it is not set.
using LookupEnv = std::function<std::optional<std::string>(std::string_view name)>;

// Resolves the layout of the workspace at workspace_root (an absolute path that need not exist
// yet; its existing part is taken through its links) named workspace_id. VANTOREL_HOME comes
// from lookup when one is given, else from the process environment. Creates nothing.
Result<Paths> Resolve(std::string_view workspace_root, std::string_view workspace_id,
                      const LookupEnv& lookup = nullptr);

// Creates the home, "workspaces", the workspace and the runtime directories (each checked on
// the way: no links, directories only) and an empty ownership marker in the workspace and the
// runtime directory where none exists yet. Must run before any mark or private directory.
Status Ensure(const Paths& paths);

// Ensures the layout and the private runtime directory name ("framework-rules" or
// "session-mcp"): a real directory below runtime_dir, owned by the effective user, with
// permissions exactly 0700.
// Returns its path. Every refusal after Ensure is kErrPrivateRuntimeDirectoryUnsafe.
Result<std::string> EnsurePrivateRuntimeDirectory(std::string_view name, const Paths& paths);

}  // namespace darovidiz::statepaths
