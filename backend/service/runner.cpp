/*
 * Provides the steps that RunCommand takes around an operation body. The request is hashed first;
 * a replay then checks the stored operation name, while a first run checks the response and builds
 * the receipt. The functions share no state and leave the writing of the receipt to the
 * repository.
 */
#include "service/runner.h"

#include <array>

#include "internal/canonical/canonical.h"
#include "service/normalize.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

errors::Result<std::string> RequestHash(std::string_view operation,
                                        const canonical::Value& request) {
  canonical::Object hashed;
  hashed.Set("operation", canonical::Value(operation));
  // Normalising before hashing lets different spellings of one timestamp, such as 10:00:00.000000Z
  // and 10:00:00Z, produce the same hash.
  hashed.Set("request", NormalizeRequestJSON(request));
  errors::Result<std::string> sum = canonical::Sum(canonical::Value(std::move(hashed)));
  if (!sum) return errors::Fail(core::AsError(ValidationFault(sum.error().Message())));
  return sum;
}

namespace runner_internal {

errors::Status CheckReplayedModel(std::string_view operation,
                                  const store::IdempotencyRecord& record) {
  // This compares model names, so create_goal and update_goal, both stored as "Goal", look alike
  // here. The request hash separates them, because it covers the operation name itself.
  if (record.operation != ResponseModelName(operation)) {
    return errors::Fail(core::AsError(
        Fault("integrity_error", "idempotency receipt has an unexpected response model")));
  }
  return {};
}

errors::Status CheckResponse(std::string_view json) {
  if (json.empty() || !canonical::IsJSONText(json)) {
    return errors::Fail(
        errors::WrapText(store::kErrReceiptMismatch.Message() + ": service response is not JSON",
                         store::kErrReceiptMismatch));
  }
  return {};
}

errors::Result<store::IdempotencyRecord> NewRecord(const Service& service,
                                                   const core::CommandMeta& meta,
                                                   std::string_view operation,
                                                   const std::string& request_hash,
                                                   std::string json, int64_t status) {
  // The id is drawn before the clock is read, so a clock failure still uses one up.
  errors::Result<std::string> id = service.NewID();
  if (!id) return errors::Fail(id.error());
  errors::Result<Instant> now = service.Now();
  if (!now) return errors::Fail(core::AsError(ValidationFault(now.error().Message())));
  store::IdempotencyRecord record;
  record.id = std::move(*id);
  record.workspace_id = meta.workspace.workspace_id;
  record.operation = std::string(ResponseModelName(operation));
  record.idempotency_key = meta.idempotency_key;
  record.request_hash = request_hash;
  record.response = std::move(json);
  record.response_status = status;
  record.created_at = *now;
  return record;
}

}  // namespace runner_internal

}  // namespace darovidiz::service
