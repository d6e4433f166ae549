// What the runtime store keeps of an imported harness session: the canonical session it became
// (its runtime session, written at generation 1 with segment 1 "preparing"), the snapshot of the
// history that was imported, and one request row per accepted import request. The snapshot is
// the host's JSON text; the store only bounds it and hands it back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/runtimestore/runtime_records.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;
using errors::Result;
using Context = platform::sync::Context;

// The largest snapshot the store keeps, in bytes.
inline constexpr size_t kMaxNativeImportSnapshotBytes = 1048576;
// The two ways an imported session goes on.
inline constexpr std::string_view kNativeResume = "native_resume";
inline constexpr std::string_view kHistoryContinuation = "history_continuation";

// One stored import.
struct NativeImportRow {
  std::string source_key, session_id, host_id;
  std::string snapshot_json;
  friend bool operator==(const NativeImportRow&, const NativeImportRow&) = default;
};

// What a new import is saved with: its row, its continuation mode (its segment's reason code is
// "native_session_import" for a native resume, "history_session_import" for a history
// continuation), the retained handle of a native resume (empty for a history continuation), and
// the request's idempotency key and token hash.
struct NativeImportSave {
  NativeImportRow row;
  std::string continuation_mode;
  std::string provider_handle;
  std::string idempotency_key;
  std::string token_hash;
};

// The host and the harness session a retained handle names, or none for a text that is no
// handle.
using NativeHandleDecoder =
    std::function<std::optional<std::pair<std::string, std::string>>(std::string_view handle)>;

// The store's imports. Every read answers kErrNotFound when there is no row.
class NativeImportStore {
 public:
  virtual ~NativeImportStore() = default;
  // Saves a new import (its session, segment and import rows) or finds the existing import of
  // the source key, then records the request; returns the runtime session. kErrInvalidRequest
  // for inputs out of form (nothing written); kErrConflict for a source imported for another
  // session or host, a session id already present, a harness session whose handle another
  // segment of the host holds, or an idempotency key that names another import or token hash.
  virtual Result<Session> SaveNativeImport(const Context& ctx, const NativeImportSave& save) = 0;
  virtual Result<NativeImportRow> ReadNativeImport(const Context& ctx,
                                                   std::string_view source_key) = 0;
  // kErrConflict when the key was recorded with another token hash.
  virtual Result<NativeImportRow> ReadNativeImportRequest(const Context& ctx,
                                                          std::string_view host_id,
                                                          std::string_view idempotency_key,
                                                          std::string_view token_hash) = 0;
  virtual Result<NativeImportRow> ReadNativeImportSession(const Context& ctx,
                                                          std::string_view session_id) = 0;
};

// Whether a stored segment of the host retains a handle to the harness session.
class NativeImportHandleIndex {
 public:
  virtual ~NativeImportHandleIndex() = default;
  virtual Result<bool> NativeImportHandleExists(const Context& ctx, std::string_view host_id,
                                                std::string_view native_id) = 0;
};

}  // namespace darovidiz::sessionhost
