// The optional abilities of a provider over a harness's own sessions: the version-1 reads and
// the imports of native sessions.
#pragma once

#include "sessionhost/host/provider_records.h"

namespace darovidiz::sessionhost::host {

// A harness's own session as the version-1 reads show it. Update and creation times are as the
// runtime reported them (seconds or milliseconds).
struct LegacySessionSummary {
  std::string id;
  std::string title;
  int64_t updated_at_ms = 0;
  static const domain::Fields<LegacySessionSummary>& Table();
  friend bool operator==(const LegacySessionSummary&, const LegacySessionSummary&) = default;
};
struct LegacySessionMessage {
  std::string id;
  std::string role;  // "user" or "assistant"
  std::string content;
  int64_t created_at_ms = 0;
  static const domain::Fields<LegacySessionMessage>& Table();
  friend bool operator==(const LegacySessionMessage&, const LegacySessionMessage&) = default;
};
struct LegacySessionDetail {
  std::string id;
  std::string title;
  int64_t updated_at_ms = 0;
  std::vector<LegacySessionMessage> messages;
  static const domain::Fields<LegacySessionDetail>& Table();
};
struct LegacySessionPage {
  std::vector<LegacySessionSummary> sessions;
  std::string next_cursor;  // empty at the end
};

// The version-1 reads of a harness's own sessions and skills.
class ProviderLegacyReader {
 public:
  virtual ~ProviderLegacyReader() = default;
  virtual bool SupportsLegacyRead(std::string_view host_id) = 0;
  virtual Result<LegacySessionPage> ListLegacySessions(const sync::Context& ctx,
                                                       std::string_view host_id, int limit,
                                                       std::string_view cursor) = 0;
  virtual Result<LegacySessionDetail> ReadLegacySession(const sync::Context& ctx,
                                                        std::string_view host_id,
                                                        std::string_view session_id,
                                                        int turn_limit) = 0;
  virtual Result<std::vector<CatalogEntry>> ListLegacySkills(const sync::Context& ctx,
                                                             std::string_view host_id) = 0;
};

// What is shown of a harness session offered for import; provenance is always written, the
// other members only when present.
struct NativeImportMetadata {
  std::string title;
  std::optional<int64_t> created_at_ms, updated_at_ms;
  std::optional<std::string> model, model_provider, effort, workspace, status, source, git_branch;
  std::optional<bool> starred;
  std::optional<std::string> repo, worktree, git_root, source_workspace;
  std::string provenance = "provider_reported";
  static const domain::Fields<NativeImportMetadata>& Table();
  friend bool operator==(const NativeImportMetadata&, const NativeImportMetadata&) = default;
};
struct NativeImportUsage {
  std::optional<int64_t> input_tokens, output_tokens, cache_read_input_tokens,
      cache_creation_input_tokens;
  static const domain::Fields<NativeImportUsage>& Table();
  friend bool operator==(const NativeImportUsage&, const NativeImportUsage&) = default;
};
struct NativeImportMessage {
  std::string id, role, content;
  std::optional<int64_t> created_at_ms;
  std::string phase;
  std::optional<std::string> model;
  std::optional<NativeImportUsage> usage;
  static const domain::Fields<NativeImportMessage>& Table();
  friend bool operator==(const NativeImportMessage&, const NativeImportMessage&) = default;
};
// An imported history: the metadata, the messages and whether the history was cut; the
// continuation members are the host's.
struct NativeImportHistory {
  NativeImportMetadata metadata;
  std::vector<NativeImportMessage> messages;
  bool history_truncated = false;
  std::string continuation_mode;
  bool context_truncated = false;
  // The snapshot's form (EncodeNativeImportHistory, native_import.h).
  static Status ToTagged(std::string& out, const NativeImportHistory& history);
  friend bool operator==(const NativeImportHistory&, const NativeImportHistory&) = default;
};
// One listed harness session: its source and catalogue fingerprints (64 lower-case hex each).
struct NativeImportSource {
  std::string native_id;
  std::string source_digest;
  std::string catalog_digest;
  NativeImportMetadata metadata;
  bool resume_available = false;
  bool context_available = false;
  friend bool operator==(const NativeImportSource&, const NativeImportSource&) = default;
};
struct NativeImportPage {
  std::vector<NativeImportSource> sources;
  std::string next_cursor;
  bool catalog_partial = false;
};

// The source side of importing a harness's own sessions.
class NativeImportProvider {
 public:
  virtual ~NativeImportProvider() = default;
  virtual bool SupportsNativeImport(std::string_view host_id) = 0;
  virtual Result<NativeImportPage> ListNativeImportSessions(const sync::Context& ctx,
                                                            std::string_view host_id, int limit,
                                                            std::string_view cursor) = 0;
  virtual Result<NativeImportHistory> ReadNativeImportSession(const sync::Context& ctx,
                                                              std::string_view host_id,
                                                              std::string_view native_id,
                                                              std::string_view source_digest) = 0;
  // The retained handle under which an imported session continues the harness's own.
  virtual Result<std::string> NativeImportHandle(const sync::Context& ctx, std::string_view host_id,
                                                 std::string_view session_id,
                                                 std::string_view native_id,
                                                 std::string_view source_digest) = 0;
};

}  // namespace darovidiz::sessionhost::host
