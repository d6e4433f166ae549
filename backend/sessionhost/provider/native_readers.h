// The readers of the harnesses' own session stores, as the provider's legacy reads and import
// sources use them: a Codex read client and a Claude read client, each built only from the
// verified runtime bundle of its host, and the Grok import reader over a route's live
// connection. How each reaches its store (an app-server child, a history script, the live ACP
// connection) is the reader's own; the provider sees only these results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/bundle.h"
#include "acp/route/route.h"
#include "acp/supervisor/codex_thread_reader.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Result;

struct CodexSkill {
  std::string name, display_name, description, scope;
  bool enabled = false;
};
using CodexLimitWindow = host::CodexLimitWindow;
using CodexRateLimits = host::CodexRateLimits;
using CodexAccountIdentity = host::CodexAccountIdentity;
// One turn of a thread read for the version-1 reads: its texts by role, in order.
using CodexTurnRecord = acp::CodexTurnRecord;
struct CodexLegacyThread {
  acp::CodexThreadSummary thread;
  std::vector<CodexTurnRecord> turns;
  bool turns_truncated = false;
};
struct CodexThreadPage {
  std::vector<acp::CodexThreadSummary> threads;
  std::string next_cursor;  // empty at the end
};
// One message of a harness history as a reader gives it.
struct NativeMessage {
  std::string id, role, text, phase;
  std::optional<int64_t> created_at_ms;
  std::string model;                             // Claude only
  std::optional<host::NativeImportUsage> usage;  // Claude only
};
struct CodexImportThread {
  acp::CodexThreadSummary thread;
  std::vector<NativeMessage> messages;
  bool history_truncated = false;
};

// A reader of the Codex threads of one workspace, bound to one verified Codex bundle.
class CodexNativeReader {
 public:
  virtual ~CodexNativeReader() = default;
  // Threads of the workspace (limit 1 to 100, cursor at most 256 bytes).
  virtual Result<CodexThreadPage> ListThreads(const sync::Context& ctx, int limit,
                                              std::string_view cursor) = 0;
  // A thread with its newest turns (1 to 32), without child lineage or public child turns.
  virtual Result<CodexLegacyThread> ReadThread(const sync::Context& ctx, std::string_view id,
                                               int turn_limit) = 0;
  virtual Result<std::vector<CodexSkill>> ListSkills(const sync::Context& ctx) = 0;
  virtual Result<CodexRateLimits> ReadRateLimits(const sync::Context& ctx) = 0;
  virtual Result<CodexAccountIdentity> ReadAccountIdentity(const sync::Context& ctx) = 0;
  // The import fingerprints: with the workspace, and without it; empty when not qualified.
  virtual std::string ImportSourceDigest() = 0;
  virtual std::string ImportCatalogDigest() = 0;
  // Live threads first, then archived ones marked so.
  virtual Result<CodexThreadPage> ListImportThreads(const sync::Context& ctx, int limit,
                                                    std::string_view cursor) = 0;
  virtual Result<CodexImportThread> ReadImportThread(const sync::Context& ctx, std::string_view id,
                                                     int turn_limit) = 0;
  // The read client underneath, for the durable child reads; none when the reader has none.
  virtual acp::CodexReadClient* ReadClient() { return nullptr; }
};

struct ClaudeImportSummary {
  std::string session_id, title, workspace, git_branch;
  std::optional<int64_t> created_at_ms, updated_at_ms;
};
struct ClaudeSessionPage {
  std::vector<ClaudeImportSummary> sessions;
  std::string next_cursor;
};
struct ClaudeImportSession {
  ClaudeImportSummary session;
  std::vector<NativeMessage> messages;
  bool history_truncated = false;
};
// A reader of the Claude histories of one workspace, bound to one verified Claude bundle.
class ClaudeNativeReader {
 public:
  virtual ~ClaudeNativeReader() = default;
  virtual std::string SourceDigest() = 0;
  virtual std::string CatalogDigest() = 0;
  virtual Result<ClaudeSessionPage> ListSessions(const sync::Context& ctx, int limit,
                                                 std::string_view cursor) = 0;
  virtual Result<ClaudeImportSession> ReadSession(const sync::Context& ctx,
                                                  std::string_view id) = 0;
};

struct GrokImportSummary {
  std::string session_id, title, workspace, git_branch, status, repo, worktree, git_root,
      source_workspace;
  std::optional<bool> starred;
  std::optional<int64_t> created_at_ms, updated_at_ms;
};
struct GrokSessionPage {
  std::vector<GrokImportSummary> sessions;
  std::string next_cursor;
  bool catalog_partial = false;
};
struct GrokImportSession {
  GrokImportSummary session;
  std::vector<NativeMessage> messages;
  bool history_truncated = false;
};
// The Grok sessions reachable over a route's live connection.
class GrokImportReader {
 public:
  virtual ~GrokImportReader() = default;
  // Empty when the route is not qualified for import.
  virtual std::string SourceDigest(const acp::Route& route) = 0;
  virtual std::string CatalogDigest(const acp::Route& route) = 0;
  virtual Result<GrokSessionPage> ListSessions(const sync::Context& ctx, int limit,
                                               std::string_view cursor,
                                               const acp::Route& route) = 0;
  virtual Result<GrokImportSession> ReadSession(const sync::Context& ctx, std::string_view id,
                                                const acp::Route& route) = 0;
};

struct OpenCodeImportSummary {
  std::string session_id, title, workspace;
  std::optional<int64_t> created_at_ms, updated_at_ms;
};
struct OpenCodeSessionPage {
  std::vector<OpenCodeImportSummary> sessions;
  std::string next_cursor;
  bool catalog_partial = false;
};
struct OpenCodeImportSession {
  OpenCodeImportSummary session;
  std::vector<NativeMessage> messages;
  bool history_truncated = false;
};
// What an OpenCode reader answers for a history that was moved or forked: one fixed value, found
// by identity.
inline const errors::Error kErrOpenCodeHistoryScope =
    errors::Error("acp: OpenCode history source scope is unsupported");
// The OpenCode sessions reachable through a route's runtime.
class OpenCodeImportReader {
 public:
  virtual ~OpenCodeImportReader() = default;
  // The route's import digest, of its sources and of its catalogue; empty when the route is not
  // qualified for import.
  virtual std::string ImportDigest(const acp::Route& route) = 0;
  virtual Result<OpenCodeSessionPage> ListSessions(const sync::Context& ctx, int limit,
                                                   std::string_view cursor,
                                                   const acp::Route& route) = 0;
  virtual Result<OpenCodeImportSession> ReadSession(const sync::Context& ctx, std::string_view id,
                                                    const acp::Route& route) = 0;
};

// Builds the readers. The Codex and Claude readers come only from a verified bundle.
class NativeReaderFactory {
 public:
  virtual ~NativeReaderFactory() = default;
  virtual Result<std::unique_ptr<CodexNativeReader>> NewCodexReader(
      const acp::LoadedBundle& bundle) = 0;
  virtual Result<std::unique_ptr<ClaudeNativeReader>> NewClaudeReader(
      const acp::LoadedBundle& bundle) = 0;
  // None: no Grok session is importable.
  virtual GrokImportReader* Grok() = 0;
  // None (the default): no OpenCode route is qualified for import.
  virtual OpenCodeImportReader* OpenCode() { return nullptr; }
};

// "msg_" and the first 24 hex digits of the SHA-256 of "session:turn:role:index".
std::string LegacyMessageID(std::string_view session_id, std::string_view turn_id,
                            std::string_view role, int index);
// "import_message_" and the hex SHA-256 of the source digest, a NUL byte and the message id.
std::string ImportedMessageID(std::string_view source_digest, std::string_view message_id);

}  // namespace darovidiz::sessionhost::provider
