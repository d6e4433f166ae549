#include "sessionhost/provider/native_import_readers.h"

#include "acp/readers/opencode_import.h"

namespace darovidiz::sessionhost::provider {

namespace {

GrokImportSummary SummaryOf(const acp::GrokImportSummary& s) {
  return {s.session_id,       s.title,   s.workspace,     s.git_branch,
          s.status,           s.repo,    s.worktree,      s.git_root,
          s.source_workspace, s.starred, s.created_at_ms, s.updated_at_ms};
}

OpenCodeImportSummary SummaryOf(const acp::OpenCodeImportSummary& s) {
  return {s.session_id, s.title, s.workspace, s.created_at_ms, s.updated_at_ms};
}

}  // namespace

std::string SupervisorGrokReader::SourceDigest(const acp::Route& route) {
  return reader_.SourceDigest(false, route);
}
std::string SupervisorGrokReader::CatalogDigest(const acp::Route& route) {
  return reader_.SourceDigest(true, route);
}

Result<GrokSessionPage> SupervisorGrokReader::ListSessions(const sync::Context& ctx, int limit,
                                                           std::string_view cursor,
                                                           const acp::Route& route) {
  const acp::GrokImportListing listed = DZ_TRY(reader_.List(ctx, limit, cursor, route));
  GrokSessionPage out;
  for (const acp::GrokImportSummary& s : listed.sessions) out.sessions.push_back(SummaryOf(s));
  out.next_cursor = listed.next_cursor;
  out.catalog_partial = listed.catalog_partial;
  return out;
}

Result<GrokImportSession> SupervisorGrokReader::ReadSession(const sync::Context& ctx,
                                                            std::string_view id,
                                                            const acp::Route& route) {
  const acp::GrokImportRead read = DZ_TRY(reader_.Read(ctx, id, route));
  GrokImportSession out;
  out.session = SummaryOf(read.summary);
  for (const acp::GrokImportMessage& m : read.messages)
    out.messages.push_back({m.id, m.role, m.text, "", m.created_at_ms, "", std::nullopt});
  out.history_truncated = read.truncated;
  return out;
}

std::string RefusingOpenCodeReader::ImportDigest(const acp::Route& route) {
  return acp::OpenCodeImportDigest(route);
}

Result<OpenCodeSessionPage> RefusingOpenCodeReader::ListSessions(const sync::Context& ctx,
                                                                 int limit, std::string_view cursor,
                                                                 const acp::Route& route) {
  const acp::OpenCodeImportListing listed =
      DZ_TRY(acp::ListOpenCodeImportSessions(ctx, limit, cursor, route));
  OpenCodeSessionPage out;
  for (const acp::OpenCodeImportSummary& s : listed.sessions) out.sessions.push_back(SummaryOf(s));
  out.next_cursor = listed.next_cursor;
  out.catalog_partial = listed.catalog_partial;
  return out;
}

Result<OpenCodeImportSession> RefusingOpenCodeReader::ReadSession(const sync::Context& ctx,
                                                                  std::string_view id,
                                                                  const acp::Route& route) {
  const acp::OpenCodeImportRead read = DZ_TRY(acp::ReadOpenCodeImportSession(ctx, id, route));
  OpenCodeImportSession out;
  out.session = SummaryOf(read.summary);
  for (const acp::OpenCodeImportMessage& m : read.messages)
    out.messages.push_back({m.id, m.role, m.text, "", m.created_at_ms, "", std::nullopt});
  out.history_truncated = read.truncated;
  return out;
}

}  // namespace darovidiz::sessionhost::provider
