// The user's external stdio MCP servers of one workspace: the registry file mcp-servers.json with
// its records and rules, the sealed secrets file beside it, the descriptors the records give an
// agent session, the connection test that starts a server and lists its tools, and the HTTP API
// the dashboard edits them through (below /mcp-api/).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acp/route/mcp.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/sync/context.h"

namespace darovidiz::mcpregistry {

namespace errors = platform::errors;
namespace sync = platform::sync;
using errors::Error;
using errors::Result;
using errors::Status;

inline constexpr size_t kMaxServers = 24;
inline constexpr size_t kMaxRegistryBytes = 262144;
inline constexpr size_t kMaxScopeIDBytes = 512;
inline constexpr size_t kMaxArgs = 64;
inline constexpr size_t kMaxArgBytes = 4096;
inline constexpr size_t kMaxEnvRefs = 32;
inline constexpr size_t kMaxSecrets = 64;
inline constexpr size_t kMaxSecretBytes = 8192;
inline constexpr size_t kMaxSecretsFileBytes = 1048576;

// The file names beside the Core database.
inline constexpr std::string_view kRegistryFileName = "mcp-servers.json";
inline constexpr std::string_view kSecretsSuffix = ".secrets";

inline const Error kErrTooManyServers = Error("at most 24 servers supported");
inline const Error kErrInvalidName = Error("invalid or reserved name");
inline const Error kErrUnsupportedHarness =
    Error("unsupported harness; configure manually in native harness");
inline const Error kErrScope = Error("select an exact session or project");
inline const Error kErrInvalidCommand = Error("invalid stdio command");
inline const Error kErrInvalidArgument = Error("invalid argument");
inline const Error kErrInvalidEnvRef = Error("invalid or reserved environment reference");
// A Replace under a revision that is no longer the current one.
inline const Error kErrConflict = Error("configuration changed; refresh and retry");
inline const Error kErrTooLarge = Error("registry too large");
inline const Error kErrInvalidRegistry = Error("invalid registry");
inline const Error kErrNeedsAuthentication = Error("needs_authentication");
inline const Error kErrExecutableUnavailable = Error("stdio executable unavailable or unsupported");
inline const Error kErrSessionRequired = Error("canonical session required");
// Every failure of the secret store, whatever its cause.
inline const Error kErrSecretStorage = Error("local secret storage unavailable");
// Wraps kErrSecretStorage: the secrets file is there but does not open under the installed key
// (sealed for another workspace, actor or authority). The key is installed with no secrets.
inline const Error kErrSecretsSealedElsewhere =
    Error::WithCause("saved secrets were sealed under another key", kErrSecretStorage);

// One registered server. Absent lists and maps are kept apart from empty ones: the file writes
// them as null.
struct Server {
  std::string id;
  std::string name;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env_refs;
  bool enabled = false;
  std::string harness;
  std::string scope;
  std::string scope_id;
  friend bool operator==(const Server&, const Server&) = default;
};

// The whole registry: the file's document. A registry always holds its list; an empty list is a
// registry without servers.
struct Snapshot {
  uint64_t revision = 0;
  std::vector<Server> servers;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// "^[A-Za-z0-9][A-Za-z0-9_.-]{0,47}$": server ids and names, secret names, catalog ids.
bool ValidIdentifier(std::string_view text);
// "^[A-Za-z_][A-Za-z0-9_]{0,127}$".
bool ValidEnvName(std::string_view text);
// "secret:<identifier>", or an environment variable name outside the reserved prefix.
bool ValidReference(std::string_view reference);
bool ValidSecret(std::string_view name, std::string_view value);

// The first rule a list breaks, with its message. Ids that differ only in letter case are
// refused as one name: the descriptors they give would collide in later layers.
Status Validate(const std::vector<Server>& servers);

// Whether the server is one of the managed computer-use servers, which reach sessions only
// through the computer-use bridge.
bool ManagedComputerDescriptor(std::string_view id, std::string_view command,
                               const std::vector<std::string>& args);

// The file form (indented) and the compact form of the API's answers.
Result<std::string> EncodeFile(const Snapshot& snapshot);
Result<std::string> EncodeCompact(const Snapshot& snapshot);
// Reads a document: leniently (undeclared members ignored) or strictly (refused, and no
// trailing data), members matched without regard to letter case, the last of a repeat kept.
// A strict read requires the server list: a document without "servers", or with null there, is
// refused. A lenient read (the stored file) takes either as the empty list.
Result<Snapshot> DecodeSnapshot(std::string_view text, bool strict);

// Replaces the file at path with bytes: a temporary file named by pattern in its directory (mode
// 0600), written, flushed to stable storage and closed, then renamed over path; the temporary name
// is removed on every way out. Either the rename happened and the call succeeds, or path is as it
// was.
Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             std::string_view pattern);

// The JSON text of a descriptor that its authority digest is taken over (name, command, args,
// env; every value as it will reach the runtime).
std::string DescriptorDigestText(const acp::MCPServerStdio& descriptor);

// The outcome of a connection test.
struct TestResult {
  std::string status = "failed";
  std::vector<std::string> tools;
  std::string agent_exposure = "unverified";
};
std::string EncodeTestResult(const TestResult& result);

struct Options {
  // The daemon's environment: the value of a set variable, none for an unset one. Empty: the
  // process's own.
  std::function<std::optional<std::string>(std::string_view name)> lookup_env;
  // The only daemon variables an environment reference may name; every other name is not found.
  std::set<std::string> env_passthrough;
  // The connection test's limit; 8 s when zero.
  std::chrono::nanoseconds test_timeout{0};
};

class Registry {
 public:
  // Loads the file at path (absolute); a missing file is an empty registry at revision 0.
  static Result<std::unique_ptr<Registry>> Open(std::string path, Options options = {});
  // A registry without a file, key or secrets: only environment references resolve.
  static std::unique_ptr<Registry> Empty(Options options = {});

  // A private copy of the current state.
  mcpregistry::Snapshot Snapshot() const;
  // Writes the new list if next.revision is still the current one; the state after it.
  Result<mcpregistry::Snapshot> Replace(const mcpregistry::Snapshot& next);
  // The stdio descriptor of one record, its references resolved.
  Result<acp::MCPServerStdio> Descriptor(const Server& server) const;
  // The descriptors of the enabled records of the harness bound to the session or project.
  Result<std::vector<acp::MCPServerStdio>> Resolve(std::string_view harness,
                                                   std::string_view session_id,
                                                   std::string_view project_id) const;

  // Installs the 32-byte key and opens the secrets file with it. A file that does not open
  // under the key leaves the key installed with no secrets and fails with
  // kErrSecretsSealedElsewhere; any other failure leaves the store unavailable.
  Status ConfigureSecretKey(std::string_view key);
  Status PutSecret(std::string_view name, std::string_view value);
  Status DeleteSecret(std::string_view name);
  // The value of a reference, none when it does not resolve.
  std::optional<std::string> LookupReference(std::string_view reference) const;

  // Starts the server, lists its tools and stops it again; every outcome is a status.
  TestResult Test(const sync::Context& ctx, std::string_view id);

  // The routes below /mcp-api/ (full paths; the gateway has checked the token).
  std::shared_ptr<platform::http::Handler> Handler();

  const std::string& Path() const { return path_; }
  std::string SecretsPath() const { return path_ + std::string(kSecretsSuffix); }

 private:
  explicit Registry(std::string path, Options options);
  Status ChangeSecret(std::string_view name, const std::optional<std::string_view>& value);
  std::optional<std::string> LookupEnv(std::string_view name) const;

  const std::string path_;
  const Options options_;
  mutable std::mutex mu_;
  std::optional<std::string> key_;  // the installed cipher's key; none: unconfigured
  std::map<std::string, std::string> secrets_;
  mcpregistry::Snapshot state_;
  std::mutex probe_;  // held by the one running connection test
};

}  // namespace darovidiz::mcpregistry
