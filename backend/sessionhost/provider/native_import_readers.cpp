/*
 * Adapts the acp readers to the provider's reader interfaces: each method forwards its call,
 * returns a failure unchanged and otherwise copies the result into the provider's own records.
 * Grok and OpenCode share two templates for pages and sessions, with overloads of SummaryOf
 * picking the conversion by type. Claude's methods are written out, since its pages have no
 * partial flag and its messages carry a model and usage. The Claude and Grok adapters each hold
 * the object they forward to, while the OpenCode one has no state and calls free functions.
 */
#include "sessionhost/provider/native_import_readers.h"

#include "acp/readers/opencode_import.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Filled by position, so the order must follow the field order of the provider's
// GrokImportSummary. The first nine fields are all strings, and swapping two of them would still
// compile.
GrokImportSummary SummaryOf(const acp::GrokImportSummary& s) {
  return {s.session_id,       s.title,   s.workspace,     s.git_branch,
          s.status,           s.repo,    s.worktree,      s.git_root,
          s.source_workspace, s.starred, s.created_at_ms, s.updated_at_ms};
}

ClaudeImportSummary SummaryOf(const acp::ClaudeSessionSummary& s) {
  return {s.session_id, s.title, s.workspace, s.git_branch, s.created_at_ms, s.updated_at_ms};
}

OpenCodeImportSummary SummaryOf(const acp::OpenCodeImportSummary& s) {
  return {s.session_id, s.title, s.workspace, s.created_at_ms, s.updated_at_ms};
}

// A reader's listing or read in the provider's records.
template <class Page, class Listing>
Page PageOf(const Listing& listed) {
  Page out;
  // SummaryOf is resolved by the type of the element. Its overloads must stay declared above the
  // template, because argument-dependent lookup searches the namespace of the acp types, not this
  // one.
  for (const auto& s : listed.sessions) out.sessions.push_back(SummaryOf(s));
  out.next_cursor = listed.next_cursor;
  out.catalog_partial = listed.catalog_partial;
  return out;
}
template <class Session, class Read>
Session SessionOf(const Read& read) {
  Session out;
  out.session = SummaryOf(read.summary);
  // The two empty strings are phase and model, and the last value is usage: none of these is taken
  // over from Grok or OpenCode messages.
  for (const auto& m : read.messages)
    out.messages.push_back({m.id, m.role, m.text, "", m.created_at_ms, "", std::nullopt});
  out.history_truncated = read.truncated;
  return out;
}

}  // namespace

Result<ClaudeSessionPage> SDKClaudeReader::ListSessions(const sync::Context& ctx, int limit,
                                                        std::string_view cursor) {
  const acp::ClaudeCatalogPage listed = DZ_TRY(client_->ListSessionsContext(ctx, limit, cursor));
  ClaudeSessionPage out;
  for (const acp::ClaudeSessionSummary& s : listed.sessions) out.sessions.push_back(SummaryOf(s));
  out.next_cursor = listed.next_cursor;
  return out;
}

Result<ClaudeImportSession> SDKClaudeReader::ReadSession(const sync::Context& ctx,
                                                         std::string_view id) {
  const acp::ClaudeSessionRead read = DZ_TRY(client_->ReadSessionContext(ctx, id));
  ClaudeImportSession out;
  out.session = SummaryOf(read.session);
  for (const acp::ClaudeImportMessage& m : read.messages) {
    // Stays empty when the message reports no usage, which keeps "not reported" distinct from
    // counts of zero.
    std::optional<host::NativeImportUsage> usage;
    if (m.usage)
      usage = host::NativeImportUsage{m.usage->input_tokens, m.usage->output_tokens,
                                      m.usage->cache_read_input_tokens,
                                      m.usage->cache_creation_input_tokens};
    out.messages.push_back({m.id, m.role, m.text, "", m.created_at_ms, m.model, usage});
  }
  out.history_truncated = read.truncated;
  return out;
}

// The flag passed to the reader selects the digest: false for the source, true in CatalogDigest
// for the catalogue.
std::string SupervisorGrokReader::SourceDigest(const acp::Route& route) {
  return reader_.SourceDigest(false, route);
}
std::string SupervisorGrokReader::CatalogDigest(const acp::Route& route) {
  return reader_.SourceDigest(true, route);
}

Result<GrokSessionPage> SupervisorGrokReader::ListSessions(const sync::Context& ctx, int limit,
                                                           std::string_view cursor,
                                                           const acp::Route& route) {
  return PageOf<GrokSessionPage>(DZ_TRY(reader_.List(ctx, limit, cursor, route)));
}

Result<GrokImportSession> SupervisorGrokReader::ReadSession(const sync::Context& ctx,
                                                            std::string_view id,
                                                            const acp::Route& route) {
  return SessionOf<GrokImportSession>(DZ_TRY(reader_.Read(ctx, id, route)));
}

// Depends on the route alone, so equal digests for source and catalogue are expected here.
std::string RefusingOpenCodeReader::ImportDigest(const acp::Route& route) {
  return acp::OpenCodeImportDigest(route);
}

Result<OpenCodeSessionPage> RefusingOpenCodeReader::ListSessions(const sync::Context& ctx,
                                                                 int limit, std::string_view cursor,
                                                                 const acp::Route& route) {
  return PageOf<OpenCodeSessionPage>(
      DZ_TRY(acp::ListOpenCodeImportSessions(ctx, limit, cursor, route)));
}

Result<OpenCodeImportSession> RefusingOpenCodeReader::ReadSession(const sync::Context& ctx,
                                                                  std::string_view id,
                                                                  const acp::Route& route) {
  return SessionOf<OpenCodeImportSession>(DZ_TRY(acp::ReadOpenCodeImportSession(ctx, id, route)));
}

}  // namespace darovidiz::sessionhost::provider
