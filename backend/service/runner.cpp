#include "service/runner.h"

#include <array>

#include "internal/canonical/canonical.h"
#include "service/normalize.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

std::string_view ResponseModelName(std::string_view operation) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kModels = {{
      {"checkpoint", "CheckpointReceipt"},
      {"resume_goal", "ResumeBundle"},
      {"create_goal", "Goal"},
      {"update_goal", "Goal"},
      {"transition_goal", "Goal"},
      {"check_drift", "DriftCheckResponse"},
      {"resolve_drift", "DriftResolutionReceipt"},
      {"create_session", "SessionReceipt"},
      {"bind_session_root", "SessionReceipt"},
      {"bind_base_policy_root", "SessionReceipt"},
      {"revise_session_rsi_policy", "SessionReceipt"},
      {"write_memories", "_MemoryBatch"},
      {"resolve_conflict", "Conflict"},
      {"admit_rsi_child_session", "SessionChildAdmissionReceipt"},
  }};
  for (const auto& [op, model] : kModels) {
    if (op == operation) return model;
  }
  return operation;
}

errors::Result<std::string> RequestHash(std::string_view operation,
                                        const canonical::Value& request) {
  canonical::Object hashed;
  hashed.Set("operation", canonical::Value(operation));
  hashed.Set("request", NormalizeRequestJSON(request));
  errors::Result<std::string> sum = canonical::Sum(canonical::Value(std::move(hashed)));
  if (!sum) return errors::Fail(core::AsError(ValidationFault(sum.error().Message())));
  return sum;
}

namespace runner_internal {

errors::Status CheckReplayedModel(std::string_view operation,
                                  const store::IdempotencyRecord& record) {
  if (record.Operation != ResponseModelName(operation)) {
    return errors::Fail(core::AsError(
        Fault("integrity_error", "idempotency receipt has an unexpected response model")));
  }
  return {};
}

errors::Status CheckResponse(std::string_view json) {
  if (json.empty() || !IsJSONText(json)) {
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
                                                   const std::string& json, int64_t status) {
  errors::Result<std::string> id = service.NewID();
  if (!id) return errors::Fail(id.error());
  errors::Result<Instant> now = service.Now();
  if (!now) return errors::Fail(core::AsError(ValidationFault(now.error().Message())));
  store::IdempotencyRecord record;
  record.ID = std::move(*id);
  record.WorkspaceID = meta.workspace.workspace_id;
  record.Operation = std::string(ResponseModelName(operation));
  record.IdempotencyKey = meta.idempotency_key;
  record.RequestHash = request_hash;
  record.Response = json;
  record.ResponseStatus = status;
  record.CreatedAt = *now;
  return record;
}

}  // namespace runner_internal

}  // namespace darovidiz::service
