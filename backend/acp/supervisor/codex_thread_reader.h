// The reading side of the Codex public child registry: a reader of Codex threads bound to one
// verified Codex bundle and workspace, the bounded thread read over it (with the parent's child
// lineage), the parent read that builds a registry, the child read that the registry alone
// allows, and whether a reader belongs to a route.
//
//   auto registry = acp::ReadChildRegistry(reader, ctx, parent_thread, profile);
//   auto child = acp::ReadRegisteredChild(reader, ctx, &*registry, task_id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/launch.h"
#include "acp/projection/codex_child_lineage.h"
#include "acp/route/route.h"
#include "acp/supervisor/codex_public_registry.h"
#include "acp/supervisor/codex_turns.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

namespace sync = platform::sync;

inline const errors::Error kErrInvalidThreadReadBounds =
    errors::Error("acp: invalid thread read bounds");
inline const errors::Error kErrThreadReadMismatch =
    errors::Error("acp: thread read answered for another thread");

inline constexpr int kMaxThreadReadTurns = 32;

struct CodexThreadSummary {
  std::string thread_id, title, source, status, model_provider, workspace;
  int64_t created_at = 0, updated_at = 0;
  bool pinned = false, ephemeral = false;
  bool in_workspace = false;  // the thread belongs to the reader's workspace
  bool archived = false;
};

struct CodexThreadDetail {
  CodexThreadSummary thread;
  std::vector<canonical::Value> turns;  // the newest kept turns, oldest first
  bool turns_truncated = false;
  // The kept turns reduced (ParseCodexTurn, or ParsePublicChildTurn for a child in public form);
  // none in lineage mode.
  std::vector<CodexTurnRecord> records;
  std::vector<CodexSpawnProof> children;  // lineage mode only; never shown to a client
};

// One thread as the app-server's thread/read gives it: its summary and every turn, oldest first.
struct CodexThreadRead {
  CodexThreadSummary thread;
  std::vector<canonical::Value> turns;
  bool truncated = false;  // the runtime holds more turns than were read
};

// A reader of Codex threads bound to a verified Codex bundle and workspace. The app-server that
// answers it is another component's; this side reads only what is listed here.
class CodexReadClient {
 public:
  virtual ~CodexReadClient() = default;
  // One thread/read of the thread; any failure of the app-server is the error.
  virtual errors::Result<CodexThreadRead> ReadThread(const sync::Context& ctx,
                                                     std::string_view thread_id) = 0;
  // The thread with enough of its newest turns for turn_limit, or every turn (all_turns), oldest
  // first; a reader that always reads every turn need not override it.
  virtual errors::Result<CodexThreadRead> ReadRawThread(const sync::Context& ctx,
                                                        std::string_view thread_id, int turn_limit,
                                                        bool all_turns) {
    static_cast<void>(turn_limit);
    static_cast<void>(all_turns);
    return ReadThread(ctx, thread_id);
  }

  std::string cwd;               // the workspace directory the app-server runs in
  std::string source_profile;    // the profile of the verified bundle the reader was built from
  std::string semantic_digest;   // that bundle's semantic digest
  std::vector<std::string> env;  // the app-server's environment, "name=value" entries
};

// Reads a thread keeping its newest max_turns turns (1..32); in lineage mode every turn is read
// and the private children are the parent's spawn proofs of all of them. A thread id of another
// form, bounds outside 1..32 (kErrInvalidThreadReadBounds) or a reply about another thread are
// refused.
errors::Result<CodexThreadDetail> ReadThreadContext(CodexReadClient& reader,
                                                    const sync::Context& ctx,
                                                    std::string_view thread_id, int max_turns,
                                                    bool public_child_turns, bool lineage);

// The registry of a parent thread read from all of its turns; kErrPublicChildUnavailable when
// the read answered another thread or one outside the reader's workspace.
errors::Result<CodexPublicChildRegistry> ReadChildRegistry(CodexReadClient& reader,
                                                           const sync::Context& ctx,
                                                           std::string_view parent,
                                                           std::string_view profile);

// The thread of a child the registry holds under the task id, titled with the child's name;
// kErrPublicChildUnavailable (and an empty detail) without a registry or for any other task id.
errors::Result<CodexThreadDetail> ReadRegisteredChild(CodexReadClient& reader,
                                                      const sync::Context& ctx,
                                                      const CodexPublicChildRegistry* registry,
                                                      std::string_view task_id);

// Whether value is an absolute path naming the directory dir once both are made absolute and
// cleaned.
bool SameAppPath(std::string_view value, std::string_view dir);

// Whether the reader belongs to the route run with the launch spec: the bundle's digest
// is the route's adapter and runtime artifact, the workspace is the launch directory, the launch
// profile is the reader's source profile (with or without its MCP suffix), and both
// environments are equal once normalised.
bool MatchesRetainedCodexRoute(const CodexReadClient& reader, const Route& route,
                               const LaunchSpec& launch);
// The same with the route's own launch spec.
inline bool MatchesRoute(const CodexReadClient& reader, const Route& route) {
  return MatchesRetainedCodexRoute(reader, route, route.launch);
}

}  // namespace darovidiz::acp
