// The idempotent command runner behind every Core write: it checks the metadata, hashes the
// operation name with the normalised request, and runs the operation's body (or replays its
// stored receipt) in one write transaction of the repository.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/meta.h"
#include "core/operations.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "service/faults.h"
#include "service/meta.h"
#include "service/service.h"
#include "store/store.h"

namespace darovidiz::service {

// The outcome of one operation body or replay.
template <class T>
struct CommandValue {
  T value{};
  // The canonical JSON text of the response: stored as the receipt and returned as is.
  std::string json;
  // The HTTP status the operation chose; 0 for none.
  int64_t status = 0;
  // The stream version to report.
  int64_t stream = 0;
};

// Runs the operation's body inside the write transaction.
template <class T>
using CommandExecute =
    std::function<errors::Result<CommandValue<T>>(const core::CallContext&, store::Tx&)>;
// Rebuilds the result from the stored receipt inside the write transaction.
template <class T>
using CommandReplay = std::function<errors::Result<CommandValue<T>>(
    const core::CallContext&, store::Tx&, const store::IdempotencyRecord&)>;

// The operation name stored with a receipt: the name of the operation's response model
// ("create_goal" is stored as "Goal"), or the operation name itself for the others.
using core::ResponseModelName;

// The request hash: Sum of {"operation": operation, "request": NormalizeRequestJSON(request)};
// a value the canonical encoder refuses gives a validation fault with the encoder's text.
errors::Result<std::string> RequestHash(std::string_view operation,
                                        const canonical::Value& request);

namespace runner_internal {

// The stored operation name is the one expected of this operation, else "integrity_error".
errors::Status CheckReplayedModel(std::string_view operation,
                                  const store::IdempotencyRecord& record);
// The body's response is one JSON text, else the wrapped store::kErrReceiptMismatch.
errors::Status CheckResponse(std::string_view json);
// The new receipt: a fresh id, the creation time from the service's clock (a zero instant is
// a validation fault), the response model name and the given response (taken over, it may be
// megabytes) and status.
errors::Result<store::IdempotencyRecord> NewRecord(const Service& service,
                                                   const core::CommandMeta& meta,
                                                   std::string_view operation,
                                                   const std::string& request_hash,
                                                   std::string json, int64_t status);

}  // namespace runner_internal

// Runs one command: ValidateMeta in command mode, RequestHash, then Command of the service's
// repository with a replay callback (checks the stored operation name, then replay) and an
// execute callback (execute, then the new receipt). Store errors come back through
// TranslateStoreError. The status is the operation's own, else the stored one, else 200.
template <class T>
errors::Result<core::Outcome<T>> RunCommand(const core::CallContext& ctx, const Service& service,
                                            std::string_view operation,
                                            const canonical::Value& request,
                                            const CommandReplay<T>& replay,
                                            const CommandExecute<T>& execute,
                                            const core::CommandMeta& meta) {
  if (auto ok = ValidateMeta(meta, true); !ok) return errors::Fail(ok.error());
  errors::Result<std::string> hash = RequestHash(operation, request);
  if (!hash) return errors::Fail(hash.error());

  CommandValue<T> slot;
  const store::Admission admission{meta.workspace.workspace_id, std::string(operation),
                                   meta.idempotency_key, *hash};
  store::CommandCallbacks callbacks;
  callbacks.replay = [&](store::Tx& tx,
                         const store::IdempotencyRecord& record) -> errors::Result<std::string> {
    if (auto ok = runner_internal::CheckReplayedModel(operation, record); !ok) {
      return errors::Fail(ok.error());
    }
    errors::Result<CommandValue<T>> value = replay(ctx, tx, record);
    if (!value) return errors::Fail(value.error());
    slot = std::move(*value);
    return slot.json;
  };
  callbacks.execute = [&](store::Tx& tx) -> errors::Result<store::IdempotencyRecord> {
    errors::Result<CommandValue<T>> value = execute(ctx, tx);
    if (!value) return errors::Fail(value.error());
    if (auto ok = runner_internal::CheckResponse(value->json); !ok) return errors::Fail(ok.error());
    if (value->status == 0) value->status = core::kStatusOK;
    errors::Result<store::IdempotencyRecord> record = runner_internal::NewRecord(
        service, meta, operation, *hash, std::move(value->json), value->status);
    if (!record) return errors::Fail(record.error());
    slot = std::move(*value);
    return std::move(*record);
  };
  // The record's response is the text CheckResponse passed, moved in unchanged.
  callbacks.execute_response_checked = true;

  errors::Result<store::CommandResult> done =
      service.repository().Command(ctx, admission, callbacks);
  if (!done) return errors::Fail(TranslateStoreError(done.error()));

  core::Outcome<T> result;
  int64_t status = slot.status;
  if (status == 0 && done->record.response_status) status = *done->record.response_status;
  if (status == 0) status = core::kStatusOK;
  result.value = std::move(slot.value);
  result.http_status = status;
  result.canonical_json = std::move(done->response_json);
  result.stream_version = slot.stream;
  result.replayed = done->replayed;
  return result;
}

}  // namespace darovidiz::service
