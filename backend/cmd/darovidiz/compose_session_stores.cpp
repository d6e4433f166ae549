// The session host's stores: the runtime store and the journal, each with its predecessor's
// one-time import, and the workspace map.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

Status OpenSessionStores(ComposeRun& run, Composition* c) {
  const core::CallContext& ctx = run.ctx;
  Config& config = run.config;
  std::ostream& err = run.err;
  DZ_TRY(run.Step("runtime"));
  c->runtime = DZ_TRY(sessionhost::OpenRuntimeStore(
      ctx, fs::Join(c->paths.runtime_dir, statepaths::kSessionRuntimeDatabaseName),
      c->provider.hosts));
  c->Opened("runtime_store", [c = c] { return c->runtime->Close(); });
  // Which harness session a stored retained handle names, for the imports of native sessions.
  c->runtime->SetNativeHandleDecoder(
      [](std::string_view text) -> std::optional<std::pair<std::string, std::string>> {
        auto handle = sessionhost::provider::DecodeACPHandle(text);
        if (!handle) return std::nullopt;
        return std::make_pair(handle->host_id, handle->session_id);
      });
  RecordRuntimeOwnership(ctx, statepaths::kSessionRuntimeDatabaseName, *c->runtime, c->paths, err);
  // The predecessor runtime's segment and handoff stores beside it are carried in once; a source
  // the store cannot take stops the start, and one that changed since its import is reported and
  // left alone.
  const sessionhost::PythonRuntimeImport runtime_import = DZ_TRY(c->runtime->ImportPythonRuntime(
      ctx, fs::Join(c->paths.runtime_dir, kPredecessorSegmentsFileName),
      fs::Join(c->paths.runtime_dir, kPredecessorHandoffsFileName)));
  if (runtime_import.source_changed) {
    err << PredecessorRuntimeChangedLine(runtime_import.recorded_digest,
                                         runtime_import.inspection.source_digest);
  }

  DZ_TRY(run.Step("journal"));
  c->journal = DZ_TRY(sessionjournal::Journal::New(
      fs::Join(c->paths.runtime_dir, statepaths::kSessionJournalDatabaseName)));
  c->Opened("journal", [c = c] { return c->journal->Close(); });
  RecordRuntimeOwnership(ctx, statepaths::kSessionJournalDatabaseName, *c->journal, c->paths, err);
  // The predecessor runtime's journal beside it is moved in once and what was imported reported;
  // a content already imported is reported and passed over, and a known file whose content
  // changed (also when met again through another path, its state home moved) is reported and
  // left alone, so that it never stops a start.
  if (const std::string predecessor =
          fs::Join(c->paths.runtime_dir, sessionjournal::kPredecessorJournalFileName);
      !DZ_TRY(MissingRegular(predecessor))) {
    const sessionjournal::ImportResult imported =
        DZ_TRY(c->journal->ImportPythonJournal(ctx, predecessor));
    if (imported.source_changed) {
      err << kPredecessorJournalChangedLine;
    } else if (imported.already_imported) {
      err << kPredecessorJournalAlreadyImportedLine;
    } else {
      err << "Predecessor turn journal imported (turns: " << imported.imported_entries
          << ", events: " << imported.imported_events
          << ", progress rows: " << imported.imported_progress_rows
          << ", unreadable rows left out: " << imported.skipped_rows << ").\n";
    }
    err.flush();
  }

  DZ_TRY(run.Step("workspace_map"));
  c->workspace_map = DZ_TRY(WorkspaceMap::Open(
      fs::Join(c->paths.workspace_dir, "workspace-map.sqlite3"), config.workspace_root));
  c->Opened("workspace_map", [c = c] { return c->workspace_map->Close(); });

  domain::WorkspaceContext& workspace = run.workspace;
  workspace.workspace_id = config.workspace_id;
  workspace.timezone = "UTC";
  domain::ActorContext& actor = run.actor;
  actor.actor_id = config.agent_id;
  actor.kind = "agent";
  actor.agent_id = config.agent_id;
  return {};
}

}  // namespace darovidiz::cmd
