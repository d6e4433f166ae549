// The Codex read client: reads what the Codex runtime keeps about itself (the account and its
// rate limits, the workspace's threads with their turns, the skills in scope) by running the
// native Codex executable of the verified Codex bundle in app-server mode. Every read is one
// short-lived process: started with the single argument "app-server", taken through its
// handshake, asked over newline-delimited JSON-RPC with bounded lines, and killed with its whole
// process group when the read ends. The client itself only holds what starting needs.
//
//   auto client = acp::NewCodexReadClientFromBundle(bundle);
//   auto page = (*client)->ListThreadsContext(ctx, 20, "");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/bundle.h"
#include "acp/readers/native_catalog.h"
#include "acp/supervisor/codex_thread_reader.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

// The bounds of one app-server process.
inline constexpr size_t kAppServerMaxLine = 1048576;    // one stdout line, line feed counted
inline constexpr size_t kAppServerMaxOutput = 8388608;  // all stdout of one process
inline constexpr size_t kAppServerMaxStderr = 262144;   // all stderr, counted and discarded
inline constexpr size_t kAppServerMaxRequest = 131072;  // one request line with its line feed

// The reviewed native Codex version of this build (empty in a plain build).
std::string BuildCodexNativeVersion();

// What building a client may set besides the bundle; production uses the defaults.
struct CodexClientOptions {
  // The reviewed native Codex version the bundle's native package must carry; empty proves none.
  std::string native_version = BuildCodexNativeVersion();
  // The deadline of one whole read (handshake included); zero or less: 30 seconds.
  std::chrono::milliseconds timeout{30000};
  // Replaces the argument list after the executable when not empty.
  std::vector<std::string> test_args;
};

// The absolute path of the one proved native Codex executable of a verified Codex bundle.
errors::Result<std::string> CodexExecutable(const LoadedBundle& bundle,
                                            std::string_view native_version);

// One running app server, private to one read.
class CodexAppServer;

struct CodexAccountIdentity {
  std::string account_key;  // 64 lower-case hex digits, or empty
  std::string error;        // "auth_required" when no account is signed in
};
struct CodexLimitWindow {
  std::string unit = "percent";
  double used = 0;
  int64_t limit = 100;
  int64_t observed_at_ms = 0, reset_at_ms = 0;
  int64_t window_duration_mins = 0;  // 0: not reported
};
struct CodexRateLimits {
  std::string account_key;
  std::vector<CodexLimitWindow> windows;
  int64_t observed_at_ms = 0;
  std::string error;  // "auth_required" or "rate_limits_unavailable"
};
struct CodexThreadPage {
  std::vector<CodexThreadSummary> threads;
  std::string next_cursor;  // empty at the end
};
struct CodexSkill {
  std::string name, display_name, description, scope;
  bool enabled = false;
};
struct CodexSkillList {
  std::vector<CodexSkill> skills;
  bool cut = false;  // the runtime listed more than 256
};
struct CodexImportMessage {
  std::string id;    // 64 lower-case hex digits, stable per thread, turn, item and block
  std::string role;  // "user" or "assistant"
  std::string text;
  std::string phase;  // assistant only: "commentary", "final" or empty
  std::optional<int64_t> created_at_ms;
};
struct CodexImportRead {
  CodexThreadSummary thread;
  std::vector<CodexImportMessage> messages;
  bool truncated = false;
};

class CodexAppServerClient final : public CodexReadClient {
 public:
  // One thread/read answered with its every turn (the paged history in full), oldest first.
  errors::Result<CodexThreadRead> ReadThread(const sync::Context& ctx,
                                             std::string_view thread_id) override;
  errors::Result<CodexThreadRead> ReadRawThread(const sync::Context& ctx,
                                                std::string_view thread_id, int turn_limit,
                                                bool all_turns) override;

  errors::Result<CodexAccountIdentity> ReadAccountIdentityContext(const sync::Context& ctx);
  // With an error the record is empty.
  errors::Result<CodexRateLimits> ReadRateLimitsContext(const sync::Context& ctx);
  // The workspace's threads (limit 1 to 100, cursor at most 256 bytes), newest update first.
  errors::Result<CodexThreadPage> ListThreadsContext(const sync::Context& ctx, int limit,
                                                     std::string_view cursor);
  // The same in import mode (every directory, importable sources only) and of the archive.
  errors::Result<CodexThreadPage> ListThreadsArchiveContext(const sync::Context& ctx, int limit,
                                                            std::string_view cursor, bool import,
                                                            bool archived);
  // The raw read: the summary, the raw turns (the newest turn_limit unless all_turns) and
  // whether the thread has more.
  errors::Result<CodexThreadRead> ReadRawThreadContext(const sync::Context& ctx,
                                                       std::string_view thread_id, int turn_limit,
                                                       bool all_turns, bool import);
  errors::Result<CodexSkillList> ListSkillsContext(const sync::Context& ctx);

  // The import listing: live threads, then archived ones under scoped cursors, then "".
  errors::Result<CodexThreadPage> ListImportThreadsContext(const sync::Context& ctx, int limit,
                                                           std::string_view cursor);
  std::string CodexImportSourceDigest() const;
  std::string CodexImportCatalogDigest() const;
  errors::Result<CodexImportRead> ReadImportThreadContext(const sync::Context& ctx,
                                                          std::string_view thread_id,
                                                          int turn_limit);

  // One read: a fresh app server taken through its handshake, op run on it under the read's
  // deadline, the process killed with its group on every way out.
  using Operation = std::function<errors::Status(CodexAppServer&, const sync::Context&)>;
  errors::Status With(const sync::Context& ctx, const Operation& op) const;

  const std::string& exe() const { return exe_; }

 private:
  friend errors::Result<std::unique_ptr<CodexAppServerClient>> NewCodexReadClientFromBundle(
      const LoadedBundle& bundle, CodexClientOptions options);
  CodexAppServerClient() = default;
  std::string codexImportSourceDigest(bool with_workspace) const;

  std::string exe_;
  std::chrono::milliseconds timeout_{30000};
  std::vector<std::string> test_args_;
};

// The phase of an agent message item of an imported turn ("commentary", "final" or empty), or
// none when the item is not importable.
std::optional<std::string> CodexImportAssistantPhase(const canonical::Value& item);

// The client of a verified Codex bundle; starts nothing. Failures carry stage "bundle_verify"
// (not a Codex bundle, no proved executable) or "source_scope" (a relative launch directory).
errors::Result<std::unique_ptr<CodexAppServerClient>> NewCodexReadClientFromBundle(
    const LoadedBundle& bundle, CodexClientOptions options = {});

class CodexAppServer {
 public:
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  // Sends one request and gives the response's result object.
  errors::Result<canonical::Value> Request(const sync::Context& ctx, std::string_view method,
                                           canonical::Value params);
  // Writes one message as one compact line (keys sorted); "acp: request exceeded limit" before
  // writing anything when the line would pass kAppServerMaxRequest.
  errors::Status Write(const canonical::Value& message);
  errors::Status Notify(std::string_view method);
  // Ends the process: input closed, group killed, exit awaited for at most 2 seconds.
  void Close();
  // The process id (its group's), for tests that prove the group is gone.
  int PID() const;

 private:
  friend class CodexAppServerClient;
  struct State;
  explicit CodexAppServer(std::shared_ptr<State> state);
  static errors::Result<std::unique_ptr<CodexAppServer>> Start(const std::string& exe,
                                                               const std::vector<std::string>& args,
                                                               const std::string& cwd,
                                                               const std::vector<std::string>& env);
  std::shared_ptr<State> state_;
};

}  // namespace darovidiz::acp
