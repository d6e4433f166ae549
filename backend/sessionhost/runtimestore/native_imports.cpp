// The runtime store's imports of harness sessions: one transaction saves a new import's
// session, segment and snapshot rows (or finds the existing import of the source) and records
// the request; the reads run outside transactions.
#include "sessionhost/runtimestore/native_imports.h"

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

using sql::Param;

// What a recorded request is compared with when its key comes back: the import it named and the
// token hash it carried.
struct StoredRequest {
  std::string source_key, token_hash;
};

// Takes a Querier so that SaveNativeImport can read inside its transaction and ReadNativeImport
// outside one. A missing row is an empty optional and not an error, which leaves each caller to
// decide what absence means.
Result<std::optional<NativeImportRow>> ImportRow(sql::Querier& q, std::string_view source_key) {
  sql::Row row = q.QueryRow(
      "SELECT source_key, session_id, host_id, snapshot_json FROM runtime_native_imports "
      "WHERE source_key=?",
      {Param(source_key)});
  // Err is looked at before Scan to tell a missing row from a failed query, which is passed on as
  // an error.
  if (Status s = row.Err(); !s) {
    if (errors::Is(s.error(), sql::kErrNoRows)) return std::optional<NativeImportRow>();
    return errors::Fail(s.error());
  }
  NativeImportRow out;
  DZ_TRY(row.Scan(&out.source_key, &out.session_id, &out.host_id, &out.snapshot_json));
  return std::optional<NativeImportRow>(std::move(out));
}

// A request is identified by host and idempotency key together, so the same key under two hosts
// names two separate requests.
Result<std::optional<StoredRequest>> RequestRow(sql::Querier& q, std::string_view host_id,
                                                std::string_view idempotency_key) {
  sql::Row row = q.QueryRow(
      "SELECT source_key, token_hash FROM runtime_native_import_requests "
      "WHERE host_id=? AND idempotency_key=?",
      {Param(host_id), Param(idempotency_key)});
  if (Status s = row.Err(); !s) {
    if (errors::Is(s.error(), sql::kErrNoRows)) return std::optional<StoredRequest>();
    return errors::Fail(s.error());
  }
  StoredRequest out;
  DZ_TRY(row.Scan(&out.source_key, &out.token_hash));
  return std::optional<StoredRequest>(std::move(out));
}

// Whether any segment of the host keeps a handle that decodes to the host and native session.
// Segments of segment_host are read; a handle counts when it names host and native session.
Result<bool> HandleHeld(sql::Querier& q, const NativeHandleDecoder& decode,
                        std::string_view segment_host, std::string_view host,
                        std::string_view native_id) {
  sql::Rows rows =
      DZ_TRY(q.Query("SELECT provider_handle FROM runtime_segments "
                     "WHERE host_id=? AND provider_handle IS NOT NULL",
                     {Param(segment_host)}));
  // Handles are stored as opaque text, so the query can narrow by host alone and each handle has
  // to be decoded here. The cost grows with the number of segments of the host that keep one.
  while (DZ_TRY(rows.Next())) {
    const std::string handle = DZ_TRY(rows.Text(0));
    const auto named = decode(handle);
    // A stored handle that decodes to nothing is passed over, so one unreadable text does not stop
    // the search.
    if (named && named->first == host && named->second == native_id) return true;
  }
  return false;
}

}  // namespace

void SQLiteRuntimeStore::SetNativeHandleDecoder(NativeHandleDecoder decode) {
  handle_decoder_ = std::move(decode);
}

// Checks the form of the input before the transaction begins, then finds or writes the import,
// then finds or records the request. The order matters: the request check comes last, and a
// conflict there returns before Commit, so the rows inserted just before it are not kept.
Result<Session> SQLiteRuntimeStore::SaveNativeImport(const Context& ctx,
                                                     const NativeImportSave& save) {
  const NativeImportRow& row = save.row;
  const bool resume = save.continuation_mode == kNativeResume;
  const bool history = save.continuation_mode == kHistoryContinuation;
  // Mode and handle must agree: a native resume needs a valid handle and a history continuation an
  // empty one. An unknown mode leaves both flags false and is refused here too.
  if (!(resume && ValidProviderHandle(save.provider_handle)) &&
      !(history && save.provider_handle.empty()))
    return errors::Fail(kErrInvalidRequest);
  // The size bound is inclusive: a snapshot of exactly 1048576 bytes passes and one byte more is
  // refused. An empty snapshot is refused as well.
  if (!ValidKey(row.source_key) || !ValidSessionID(row.session_id) || !KnownHost(row.host_id) ||
      !ValidKey(save.idempotency_key) || !ValidFingerprint(save.token_hash) ||
      row.snapshot_json.empty() || row.snapshot_json.size() > kMaxNativeImportSnapshotBytes)
    return errors::Fail(kErrInvalidRequest);
  // Without a decoder no handle can be told apart from another session's: a native resume
  // cannot be saved.
  if (resume && !handle_decoder_) return errors::Fail(kErrUnsupported);
  sql::Tx tx = DZ_TRY(Begin(ctx));
  // Read inside the transaction, so the decision to insert and the inserts themselves belong to
  // one unit.
  const std::optional<NativeImportRow> existing = DZ_TRY(ImportRow(tx, row.source_key));
  if (existing) {
    // A known source must come back with the same session and host. Its stored snapshot stays, and
    // the one in this save is not compared with it.
    if (existing->session_id != row.session_id || existing->host_id != row.host_id)
      return errors::Fail(kErrConflict);
  } else {
    sql::Row present =
        tx.QueryRow("SELECT 1 FROM runtime_sessions WHERE session_id=?", {Param(row.session_id)});
    const Status found = present.Err();
    // Success here means that a row was found, so the session id is taken. The next line lets just
    // kErrNoRows go on, as other errors say nothing about whether the id is free.
    if (found) return errors::Fail(kErrConflict);
    if (!errors::Is(found.error(), sql::kErrNoRows)) return errors::Fail(found.error());
    if (resume) {
      const auto named = handle_decoder_(save.provider_handle);
      // Compares what the handles name rather than their text, so two different texts for one
      // harness session still collide. The search covers the segments of the import's own host.
      if (named &&
          DZ_TRY(HandleHeld(tx, handle_decoder_, row.host_id, named->first, named->second)))
        return errors::Fail(kErrConflict);
    }
    // One clock reading serves the session and the segment, so their times are equal.
    const int64_t now = DZ_TRY(NowMS());
    // Generation 1 with next_ordinal 2 leaves ordinal 1 for the segment written next.
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_sessions(session_id, generation, next_ordinal, updated_at_ms) "
                "VALUES(?, 1, 2, ?)",
                {Param(row.session_id), Param(now)}));
    // A history continuation stores NULL rather than an empty handle, which keeps its segment out
    // of the search in HandleHeld.
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_segments(session_id, ordinal, generation, host_id, status, "
                "provider_handle, reason_code, created_at_ms, updated_at_ms) "
                "VALUES(?, 1, 1, ?, 'preparing', ?, ?, ?, ?)",
                {Param(row.session_id), Param(row.host_id),
                 resume ? Param(save.provider_handle) : Param::Null(),
                 Param(resume ? "native_session_import" : "history_session_import"), Param(now),
                 Param(now)}));
    DZ_TRY(tx.Exec(
        "INSERT INTO runtime_native_imports(source_key, session_id, host_id, snapshot_json) "
        "VALUES(?, ?, ?, ?)",
        {Param(row.source_key), Param(row.session_id), Param(row.host_id),
         Param::Blob(row.snapshot_json)}));
  }
  // Runs for new and known imports alike, so a second key for a known import adds one request row
  // while the import rows stay as they are.
  const std::optional<StoredRequest> request =
      DZ_TRY(RequestRow(tx, row.host_id, save.idempotency_key));
  // A key that is already recorded with the same source and token hash needs no write, which makes
  // an exact repeat succeed.
  if (!request) {
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_native_import_requests(host_id, idempotency_key, token_hash, "
                "source_key) VALUES(?, ?, ?, ?)",
                {Param(row.host_id), Param(save.idempotency_key), Param(save.token_hash),
                 Param(row.source_key)}));
  } else if (request->source_key != row.source_key || request->token_hash != save.token_hash) {
    return errors::Fail(kErrConflict);
  }
  DZ_TRY(tx.Commit());
  // Read after the commit, so a repeat returns the session as it stands now and not as it was
  // first imported.
  return Get(ctx, row.session_id);
}

Result<NativeImportRow> SQLiteRuntimeStore::ReadNativeImport(const Context& ctx,
                                                             std::string_view source_key) {
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  std::optional<NativeImportRow> row = DZ_TRY(ImportRow(reads, source_key));
  if (!row) return errors::Fail(kErrNotFound);
  return std::move(*row);
}

// Goes in two steps, from host and key to the source key and from there to the import. The token
// hash is compared before the import is read, so a wrong hash gets kErrConflict and no snapshot.
Result<NativeImportRow> SQLiteRuntimeStore::ReadNativeImportRequest(
    const Context& ctx, std::string_view host_id, std::string_view idempotency_key,
    std::string_view token_hash) {
  DZ_TRY(ctx.Err());
  std::optional<StoredRequest> request;
  {
    // The block ends this read scope before ReadNativeImport opens its own.
    sql::Scoped reads = db_.With(ctx);
    request = DZ_TRY(RequestRow(reads, host_id, idempotency_key));
  }
  if (!request) return errors::Fail(kErrNotFound);
  if (request->token_hash != token_hash) return errors::Fail(kErrConflict);
  return ReadNativeImport(ctx, request->source_key);
}

// Looks up the source key of the session first and leaves the row itself to ReadNativeImport, so
// both lookups build their result the same way.
Result<NativeImportRow> SQLiteRuntimeStore::ReadNativeImportSession(const Context& ctx,
                                                                    std::string_view session_id) {
  DZ_TRY(ctx.Err());
  std::string source_key;
  {
    sql::Scoped reads = db_.With(ctx);
    sql::Row row = reads.QueryRow(
        "SELECT source_key FROM runtime_native_imports WHERE session_id=?", {Param(session_id)});
    if (Status s = row.Err(); !s) {
      if (errors::Is(s.error(), sql::kErrNoRows)) return errors::Fail(kErrNotFound);
      return errors::Fail(s.error());
    }
    DZ_TRY(row.Scan(&source_key));
  }
  return ReadNativeImport(ctx, source_key);
}

Result<bool> SQLiteRuntimeStore::NativeImportHandleExists(const Context& ctx,
                                                          std::string_view host_id,
                                                          std::string_view native_id) {
  // Without a decoder the answer is unknown, and false would wrongly say that no handle exists.
  if (!handle_decoder_) return errors::Fail(kErrUnsupported);
  DZ_TRY(ctx.Err());
  sql::Scoped reads = db_.With(ctx);
  // The host is passed twice: once to choose the segments and once to compare with the host named
  // inside the decoded handle.
  return HandleHeld(reads, handle_decoder_, host_id, host_id, native_id);
}

}  // namespace darovidiz::sessionhost
