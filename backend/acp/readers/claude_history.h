// The Claude history reader: lists and reads the sessions Claude Code keeps itself, without ever
// opening its files. Every operation runs the Node executable of the verified Claude launch on a
// small module script carried here as a text constant; the script asks the Claude agent SDK
// inside the same bundle for the catalogue or for one session's messages and prints one JSON
// answer. One process per operation, in its own group, killed when the operation ends; its error
// output is counted and discarded. Everything the script answers is bounded and checked again
// here.
//
//   auto client = acp::NewClaudeReadClientFromBundle(bundle);
//   auto page = (*client)->ListSessionsContext(ctx, 20, "");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/adapters.h"
#include "acp/artifacts/bundle.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
namespace sync = platform::sync;

// The bounds of one history process and its answer.
inline constexpr size_t kClaudeMaxRequest = 8192;
inline constexpr size_t kClaudeMaxOutput = 7340032;
inline constexpr size_t kClaudeMaxStderr = 65536;
inline constexpr size_t kClaudeMaxSDKPackage = 65536;
inline constexpr size_t kClaudeMaxMessages = 256;
inline constexpr size_t kClaudeMaxHistoryText = 1048576;

// The reviewed SDK versions: the first always, the second only for a launch whose SDK 0.3.306
// controls are proved.
inline constexpr std::string_view kReviewedClaudeSDKVersion = "0.3.232";
inline constexpr std::string_view kReviewedClaudeSDK306Version = "0.3.306";

// What building a client may set besides the bundle; production uses the defaults.
struct ClaudeReaderOptions {
  std::string adapter_version = std::string(kReviewedClaudeVersion);
  std::string sdk_version = std::string(kReviewedClaudeSDKVersion);
  std::string sdk306_version = std::string(kReviewedClaudeSDK306Version);
  // The deadline of one operation; zero or less: 30 seconds.
  std::chrono::milliseconds timeout{30000};
};

struct ClaudeImportUsage {
  std::optional<int64_t> input_tokens, output_tokens, cache_read_input_tokens,
      cache_creation_input_tokens;
  friend bool operator==(const ClaudeImportUsage&, const ClaudeImportUsage&) = default;
};
struct ClaudeSessionSummary {
  std::string session_id, title, workspace, git_branch;
  std::optional<int64_t> created_at_ms, updated_at_ms;
  friend bool operator==(const ClaudeSessionSummary&, const ClaudeSessionSummary&) = default;
};
struct ClaudeImportMessage {
  std::string id, role, text;
  std::string model;  // assistant messages only
  std::optional<ClaudeImportUsage> usage;
  std::optional<int64_t> created_at_ms;
};
struct ClaudeCatalogPage {
  std::vector<ClaudeSessionSummary> sessions;
  std::string next_cursor;  // empty on the last page
};
struct ClaudeSessionRead {
  ClaudeSessionSummary session;  // as read after the messages
  std::vector<ClaudeImportMessage> messages;
  bool truncated = false;
};

class ClaudeReadClient {
 public:
  // The catalogue (every workspace) in the SDK's order; page size 1 to 100; a cursor from an
  // earlier page of the same source, or empty.
  errors::Result<ClaudeCatalogPage> ListSessionsContext(const sync::Context& ctx, int limit,
                                                        std::string_view cursor) const;
  // One session of the client's workspace with its public messages.
  errors::Result<ClaudeSessionRead> ReadSessionContext(const sync::Context& ctx,
                                                       std::string_view id) const;
  // With the workspace, and without it.
  const std::string& ClaudeImportSourceDigest() const { return source_digest_; }
  const std::string& ClaudeImportCatalogDigest() const { return catalog_digest_; }

  const std::string& node() const { return node_; }
  const std::string& sdk() const { return sdk_; }
  const std::string& cwd() const { return cwd_; }

  // One exchange with the script: the request (with "sdk" and "cwd" added) written, the answer
  // object read. Public for the tests of its bounds.
  errors::Result<canonical::Value> Exchange(const sync::Context& ctx,
                                            canonical::Object request) const;

 private:
  friend errors::Result<std::unique_ptr<ClaudeReadClient>> NewClaudeReadClientFromBundle(
      const LoadedBundle& bundle, const std::vector<std::string>& daemon_env,
      ClaudeReaderOptions options);
  ClaudeReadClient() = default;

  std::string node_, sdk_, cwd_, source_digest_, catalog_digest_;
  std::vector<std::string> env_;
  std::chrono::milliseconds timeout_{30000};
};

// The client of a verified, pinned Claude bundle; starts nothing. Node, the adapter's entry and
// the SDK files are proved on the descriptors opened: direct regular files, and for the listed
// ones the listed size and digest of exactly the bytes read. daemon_env makes the safe agent
// environment when the launch has none.
errors::Result<std::unique_ptr<ClaudeReadClient>> NewClaudeReadClientFromBundle(
    const LoadedBundle& bundle, const std::vector<std::string>& daemon_env = {},
    ClaudeReaderOptions options = {});

// The anchor digest of a summary, as a cursor carries it.
std::string ClaudeSummaryDigest(const ClaudeSessionSummary& s);

}  // namespace darovidiz::acp
