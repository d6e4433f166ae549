/*
 * Forwards each Codex read to the app-server client and converts the answer into the provider's
 * own record types. A failed client call goes back to the caller through DZ_TRY before any
 * conversion starts. The factory at the end builds the clients from a loaded bundle and wraps them
 * in readers that own them.
 */
#include "sessionhost/provider/codex_app_server_reader.h"

#include "sessionhost/host_errors.h"
#include "sessionhost/provider/native_import_readers.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Shared by the ordinary and the import listing, so both hand out pages and cursors in the same
// form. Taking the page by value lets its contents be moved.
CodexThreadPage PageOf(acp::CodexThreadPage page) {
  return CodexThreadPage{std::move(page.threads), std::move(page.next_cursor)};
}

}  // namespace

Result<CodexThreadPage> AppServerCodexReader::ListThreads(const sync::Context& ctx, int limit,
                                                          std::string_view cursor) {
  return PageOf(DZ_TRY(client_->ListThreadsContext(ctx, limit, cursor)));
}

Result<CodexLegacyThread> AppServerCodexReader::ReadThread(const sync::Context& ctx,
                                                           std::string_view id, int turn_limit) {
  // Not const, because the thread and its records are moved out below.
  acp::CodexThreadDetail detail =
      DZ_TRY(acp::ReadThreadContext(*client_, ctx, id, turn_limit, false, false));
  return CodexLegacyThread{std::move(detail.thread), std::move(detail.records),
                           detail.turns_truncated};
}

Result<std::vector<CodexSkill>> AppServerCodexReader::ListSkills(const sync::Context& ctx) {
  const acp::CodexSkillList listed = DZ_TRY(client_->ListSkillsContext(ctx));
  std::vector<CodexSkill> out;
  // Disabled skills are passed on with their flag, so leaving them out is up to the caller.
  for (const acp::CodexSkill& s : listed.skills)
    out.push_back({s.name, s.display_name, s.description, s.scope, s.enabled});
  return out;
}

Result<CodexRateLimits> AppServerCodexReader::ReadRateLimits(const sync::Context& ctx) {
  const acp::CodexRateLimits read = DZ_TRY(client_->ReadRateLimitsContext(ctx));
  CodexRateLimits out;
  out.account_key = read.account_key;
  out.observed_at_ms = read.observed_at_ms;
  // An error inside the answer is copied as data and the call still succeeds. A caller therefore
  // has to look at this field as well as at the Result.
  out.error = read.error;
  for (const acp::CodexLimitWindow& w : read.windows) {
    host::CodexLimitWindow window;
    window.unit = w.unit;
    window.used = w.used;
    window.limit = w.limit;
    window.observed_at_ms = w.observed_at_ms;
    window.reset_at_ms = w.reset_at_ms;
    // A duration of zero or less isn't copied, and the window keeps the default of a new record.
    if (w.window_duration_mins > 0) window.window_duration_mins = w.window_duration_mins;
    out.windows.push_back(window);
  }
  return out;
}

Result<CodexAccountIdentity> AppServerCodexReader::ReadAccountIdentity(const sync::Context& ctx) {
  // As with the rate limits, an error reported in the answer travels in the record, not as a
  // failed Result.
  const acp::CodexAccountIdentity read = DZ_TRY(client_->ReadAccountIdentityContext(ctx));
  CodexAccountIdentity out;
  out.account_key = read.account_key;
  out.error = read.error;
  return out;
}

Result<CodexThreadPage> AppServerCodexReader::ListImportThreads(const sync::Context& ctx, int limit,
                                                                std::string_view cursor) {
  return PageOf(DZ_TRY(client_->ListImportThreadsContext(ctx, limit, cursor)));
}

Result<CodexImportThread> AppServerCodexReader::ReadImportThread(const sync::Context& ctx,
                                                                 std::string_view id,
                                                                 int turn_limit) {
  acp::CodexImportRead read = DZ_TRY(client_->ReadImportThreadContext(ctx, id, turn_limit));
  CodexImportThread out;
  out.thread = std::move(read.thread);
  // Tells the caller that the messages are not the full history, for instance when the turn limit
  // cut them off.
  out.history_truncated = read.truncated;
  // A mutable reference, so the strings of each message are moved and long histories aren't
  // copied. The order of the messages is kept.
  for (acp::CodexImportMessage& m : read.messages) {
    NativeMessage message;
    message.id = std::move(m.id);
    message.role = std::move(m.role);
    message.text = std::move(m.text);
    message.phase = std::move(m.phase);
    message.created_at_ms = m.created_at_ms;
    out.messages.push_back(std::move(message));
  }
  return out;
}

Result<std::unique_ptr<CodexNativeReader>> AppServerReaderFactory::NewCodexReader(
    const acp::LoadedBundle& bundle) {
  // A build without a reviewed native version reads nothing of Codex's own.
  if (options_.native_version.empty()) return errors::Fail(kErrUnsupported);
  // Built only after the version check above, so an unsupported build never touches the bundle.
  // The reader then takes sole ownership of the client.
  std::unique_ptr<acp::CodexAppServerClient> client =
      DZ_TRY(acp::NewCodexReadClientFromBundle(bundle, options_));
  return std::unique_ptr<CodexNativeReader>(
      std::make_unique<AppServerCodexReader>(std::move(client)));
}

// There is no version check here as there is for Codex; a bundle that the client constructor
// refuses comes back as its error.
Result<std::unique_ptr<ClaudeNativeReader>> AppServerReaderFactory::NewClaudeReader(
    const acp::LoadedBundle& bundle) {
  std::unique_ptr<acp::ClaudeReadClient> client =
      DZ_TRY(acp::NewClaudeReadClientFromBundle(bundle, {}, claude_));
  return std::unique_ptr<ClaudeNativeReader>(std::make_unique<SDKClaudeReader>(std::move(client)));
}

}  // namespace darovidiz::sessionhost::provider
