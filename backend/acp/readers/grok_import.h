// The Grok Build sessions a route's live connection can hand over for import: a listing of the
// runtime's whole catalogue behind an opaque cursor, and the read of one session of the route's
// workspace (its catalogue entry and public user and assistant text), read twice and compared
// by digest. Nothing here starts or stops a process; only the one import-qualified release is
// ever asked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/route/route.h"
#include "acp/supervisor/supervisor.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

// The one release qualified for import: its version, its executable's digest and the
// framework rules transport of its native sessions.
struct GrokImportRelease {
  std::string version, artifact_digest, rules_transport;
};
// The reviewed release: 1.0.62 with its pinned digest.
GrokImportRelease QualifiedGrokImportRelease();

struct GrokImportSummary {
  std::string session_id, title, workspace, git_branch, status, repo, worktree, git_root,
      source_workspace;
  std::optional<bool> starred;
  std::optional<int64_t> created_at_ms, updated_at_ms;
  friend bool operator==(const GrokImportSummary&, const GrokImportSummary&) = default;
};
struct GrokImportListing {
  std::vector<GrokImportSummary> sessions;
  std::string next_cursor;
  bool catalog_partial = false;
};
struct GrokImportMessage {
  std::string id, role, text;
  std::optional<int64_t> created_at_ms;
};
struct GrokImportRead {
  GrokImportSummary summary;
  std::vector<GrokImportMessage> messages;
  bool truncated = false;
};

// The last max bytes of text, begun on a character boundary (the whole text when it fits).
std::string GrokImportTail(std::string text, size_t max);

class GrokImportReader {
 public:
  GrokImportReader(Supervisor* supervisor, GrokImportRelease release)
      : supervisor_(supervisor), release_(std::move(release)) {}

  // Called once a listing or a read has its answer, just before the route's live connection is
  // checked to be still the one that answered (none by default). Tests replace the connection
  // there.
  void SetBeforeRecheck(std::function<void()> hook) { before_recheck_ = std::move(hook); }

  // Whether the route is the qualified release's, exactly as reviewed.
  bool Qualified(const Route& route) const { return Unqualified(route).empty(); }
  // Each condition of the qualification the route fails, naming what it compares and both
  // values ("launch.profile_id: \"a\" where \"b\" is due"); empty when it is qualified.
  std::vector<std::string> Unqualified(const Route& route) const;
  // The source digest (the route's release, profile, transport and workspace), or with catalog
  // the same without the workspace; empty when the route is not qualified.
  std::string SourceDigest(bool catalog, const Route& route) const;
  // One page of at most limit (1 to 100) sessions of every workspace, and the next cursor.
  errors::Result<GrokImportListing> List(const sync::Context& ctx, int limit,
                                         std::string_view cursor, const Route& route) const;
  // One session of the route's workspace.
  errors::Result<GrokImportRead> Read(const sync::Context& ctx, std::string_view session_id,
                                      const Route& route) const;

 private:
  Supervisor* supervisor_;
  GrokImportRelease release_;
  std::function<void()> before_recheck_;
};

}  // namespace darovidiz::acp
