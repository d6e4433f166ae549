// The companion: registers the daemon's own stdio MCP server (the executable run with "mcp") in
// the configuration files of the other agent hosts on this machine. FileManager is the one
// lifecycle manager over those files: a fixed table of six hosts, a view of each host's
// registration, HMAC revisions that detect edits made since a client last looked, and the
// mutations Connect, SetEnabled and Disconnect, with the two read-only queries a start-up
// coordinator relies on. It keeps no state but its construction values: everything it reports is
// read from the host files at the time of the call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/host_files.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::companion {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Error;
using errors::Result;
using errors::Status;

// The MCP launch written into host files.
struct Launch {
  std::string command;                             // absolute executable path
  std::optional<std::vector<std::string>> args;    // must be given (may be empty)
  std::map<std::string, std::string> environment;  // variable name to value
};

// Finds an executable by name; absent means the platform's PATH search.
using LookPath = std::function<Result<std::string>(std::string_view name)>;

struct Options {
  std::string workspace;
  std::string agent;
  std::string home;               // empty: the current user's home
  std::string working_directory;  // empty: the process's working directory
  LookPath look_path;
  Launch launch;
  std::optional<std::string> revision_key;    // absent: 32 fresh random bytes
  class LifecycleManager* manager = nullptr;  // used by the HTTP API only
};

// The view of one host.
struct Connection {
  std::string host_id;
  std::string display_name;
  std::string presence;      // "observed" or "not_observed"
  std::string registration;  // "absent", "enabled", "disabled", "conflict", "unreadable", "manual"
  std::string revision;      // 64 lower-case hex digits
  std::string note;
  std::vector<std::string> detected;  // "path" and/or "config"
  bool can_connect = false;
  bool can_disconnect = false;
  bool can_toggle = false;
  std::string toggle;  // "native" or "unavailable"
};

// One lifecycle request.
struct Mutation {
  std::string host_id;
  std::string revision;
  std::string idempotency_key;
  std::string workspace_id;
  std::string agent_id;
  std::optional<bool> enabled;
};

// A refusal with an HTTP meaning; its text is the detail alone.
struct LifecycleError : errors::Detail {
  LifecycleError(std::string code, std::string detail, int status)
      : code(std::move(code)), detail(std::move(detail)), status(status) {}
  std::string code;
  std::string detail;
  int status;
};
Error Life(std::string code, int status, std::string detail);
// The first LifecycleError in err's chain, or nullptr.
const LifecycleError* AsLifecycleError(const Error& err);

class LifecycleManager {
 public:
  virtual ~LifecycleManager() = default;
  virtual Result<Connection> Connect(const sync::Context& ctx, const Mutation& m) = 0;
  virtual Result<std::vector<Connection>> Connections(const sync::Context& ctx) = 0;
  virtual Result<Connection> Disconnect(const sync::Context& ctx, const Mutation& m) = 0;
  virtual Result<Connection> SetEnabled(const sync::Context& ctx, const Mutation& m) = 0;
};
class StartupIntentSource {
 public:
  virtual ~StartupIntentSource() = default;
  virtual Result<bool> StartupEligible(const sync::Context& ctx, std::string_view host_id) = 0;
};
class MutationValidator {
 public:
  virtual ~MutationValidator() = default;
  // operation is "enable" or "disconnect"; writes nothing.
  virtual Status ValidateMutation(const sync::Context& ctx, const Mutation& m,
                                  std::string_view operation) = 0;
};

// One row of the fixed host table.
struct HostRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view executable;  // empty: none looked up
  std::vector<std::string_view> paths;
  enum class Form { kTOML, kJSONTop, kJSONOpenCode, kNone } form;
  bool manual;
  bool toggle;
};
// The six hosts in table order; the Claude Desktop path is the running platform's.
const std::vector<HostRow>& HostTable();
const HostRow* FindHost(std::string_view id);

class FileManager final : public LifecycleManager,
                          public StartupIntentSource,
                          public MutationValidator {
 public:
  Result<Connection> Connect(const sync::Context& ctx, const Mutation& m) override;
  Result<std::vector<Connection>> Connections(const sync::Context& ctx) override;
  Result<Connection> Disconnect(const sync::Context& ctx, const Mutation& m) override;
  Result<Connection> SetEnabled(const sync::Context& ctx, const Mutation& m) override;
  Result<bool> StartupEligible(const sync::Context& ctx, std::string_view host_id) override;
  Status ValidateMutation(const sync::Context& ctx, const Mutation& m,
                          std::string_view operation) override;

  // The entry text forms, for tests and the benchmark.
  std::string TOMLBlock(bool enabled) const;

 private:
  friend Result<std::unique_ptr<FileManager>> NewFileManager(
      std::string workspace, std::string agent, std::string home, std::string cwd,
      LookPath look_path, Launch launch, std::optional<std::string> revision_key);
  FileManager() = default;

  struct Target {
    std::string status;  // "ok", "manual", "conflict", "unreadable"
    std::string path;
    std::optional<Error> error;
    // With "ok": the file's bytes read by the same walk, or the read's failure.
    Result<std::string> bytes = std::string();
    // With "ok": what the read saw of the file at path.
    FileStamp stamp;
    // For each of the row's paths walked without a refusal, whether a regular file stands there.
    std::vector<std::optional<bool>> regular;
    // The revision of bytes, when it is known already.
    std::optional<std::string> revision;
  };
  struct Presence {
    bool owned = false;
    bool present = false;
  };
  struct Range {
    size_t start = 0;
    size_t end = 0;
    bool enabled = false;
  };

  std::string Expand(std::string_view table_path) const;
  std::vector<std::string> Detect(const HostRow& row, const Target& target) const;
  Target FindTarget(const HostRow& row) const;
  std::string Revision(std::string_view host_id, std::string_view bytes) const;
  // The view of the host; target, when given, receives what the view was made from.
  Connection Inspect(const HostRow& row, Target* target = nullptr) const;
  Connection Judge(const HostRow& row, const Target& target) const;
  // The view after a mutation: from target when the mutation wrote from the bytes the
  // admission read (target then holds what it wrote), else read again.
  Connection After(const HostRow& row, Target target, bool wrote) const;
  Status Admit(const Mutation& m, const Connection& view) const;

  // Entries in the host files.
  Presence Entry(std::string_view bytes, const HostRow& row) const;
  bool ExactTOML(std::string_view bytes, bool enabled) const;
  bool ExactJSON(std::string_view bytes, bool enabled, const HostRow& row) const;
  std::string JSONEntry(bool enabled, const HostRow& row) const;
  // The mutations write from the bytes the admission read while the file is the one it read
  // (target then holds the bytes written, and wrote is set); a file changed since is read again
  // and written from what it holds now.
  Status Upsert(Target& target, bool enabled, const HostRow& row, bool* wrote) const;
  Status Remove(Target& target, const HostRow& row, bool* wrote) const;
  // The new text of the file for bytes, or nothing when the file stays as it is. With same, a
  // text that would equal bytes is not made: same is set and the text left empty.
  Result<std::optional<std::string>> Upserted(std::string_view bytes, bool enabled,
                                              const HostRow& row, bool* same = nullptr) const;
  Result<std::optional<std::string>> Removed(std::string_view bytes, const HostRow& row) const;
  using Edit =
      std::function<Result<std::optional<std::string>>(std::string_view bytes, bool* same)>;
  Status Rewrite(Target& target, const Edit& edit, bool* wrote) const;
  std::optional<Range> NormalizedGrokRange(std::string_view bytes) const;
  std::optional<Range> LegacyGrokRange(std::string_view bytes) const;

  // The directories the running operation opened (under mu_).
  struct Operation {
    explicit Operation(const FileManager* m);
    ~Operation();
    const FileManager* m_;
  };
  DirCache* Walks() const { return walks_ ? &*walks_ : nullptr; }
  void Admitted() const {
    if (mutation_hook_for_testing) mutation_hook_for_testing("admitted");
  }

 public:
  // A seam for tests: runs after a mutation's admission, and again just before its new bytes
  // replace the file.
  std::function<void(std::string_view stage)> mutation_hook_for_testing;

 private:
  std::string workspace_;
  std::string agent_;
  std::string home_;
  std::string cwd_;
  Launch launch_;
  std::string revision_key_;
  LookPath look_path_;
  mutable std::mutex mu_;
  mutable std::optional<DirCache> walks_;
};

Result<std::unique_ptr<FileManager>> NewFileLifecycleManager(Options options);
Result<std::unique_ptr<FileManager>> NewFileManager(std::string workspace, std::string agent,
                                                    std::string home, std::string cwd,
                                                    LookPath look_path, Launch launch,
                                                    std::optional<std::string> revision_key);

// The text with the daemon's TOML block cut out (nothing changes without a block), with room
// for spare more bytes.
std::string RemoveTOML(std::string_view text, size_t spare = 0);
// RemoveTOML's result as the two parts of text (or of a line feed) it is made of.
std::pair<std::string_view, std::string_view> RemoveTOMLParts(std::string_view text);

// The predecessor runtime's MCP module, as its Grok Build entries name it.
inline constexpr std::string_view kLegacyMCPModule = "vantorel_companion.mcp";

// A Grok Build table in the normalised layout: its range and its five values as JSON text.
struct GrokBlock {
  size_t start = 0;
  size_t end = 0;
  std::map<std::string, std::string> values;
};
std::optional<GrokBlock> GrokNativeBlock(std::string_view bytes);
std::optional<std::string> GrokNativeString(std::string_view text);

// Whether text passes the identity rule: min..max bytes, no surrounding white space, none of
// "/", "\", CR, LF and NUL.
bool Safe(std::string_view text, size_t min, size_t max);

}  // namespace darovidiz::companion
