// Debug timing spans of a turn's stages and the diagnostic codes of errors.
#include "core/fault.h"
#include "platform/sql/sql.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

// Reduces errors to short codes and forwards stage timings to the provider when it offers that
// ability. A stage begins with DebugStageStart, whose instant is later handed to DebugStage or
// DebugStageCounts; a zero instant marks timing as off and turns both into no-ops, so callers need
// no check of their own. Errors reported with a stage first pass through WithDiagnosticCode, which
// attaches the code that DiagnosticCode picks, trying the most specific source first.
std::string DiagnosticCode(const errors::Error& err) {
  if (const DiagnosticError* d = errors::As<DiagnosticError>(err)) return d->Code();
  if (const Fault* f = AsFault(err)) return f->code;
  if (const core::Fault* f = errors::As<core::Fault>(err)) return f->code;
  // A provider failure with an empty code falls through to the checks below.
  if (const ProviderFailure* f = AsProviderFailure(err); f && !f->FailureCode().empty()) {
    return f->FailureCode();
  }
  const std::pair<const errors::Error*, const char*> sentinels[] = {
      {&kErrPreparationRunning, "preparation_pending"},
      {&kErrUnresolved, "turn_unresolved"},
      {&kErrNotFound, "not_found"},
      {&kErrConflict, "conflict"},
      {&kErrAmbiguous, "ambiguous"},
      {&kErrUnsupported, "unsupported"},
      {&kErrInvalidRequest, "invalid_request"},
  };
  // The first match wins, so table order decides for an error that matches several sentinels.
  for (const auto& [sentinel, code] : sentinels) {
    if (errors::Is(err, *sentinel)) return code;
  }
  if (errors::Is(err, platform::sql::kErrNoRows)) return "store_no_rows";
  // Matched by the start of the message text; the same words further inside a message end up as
  // "unclassified".
  if (err.Message().starts_with("sql: Scan error")) return "store_scan";
  return "unclassified";
}

errors::Error WithDiagnosticCode(const errors::Error& cause) {
  // Message and cause are kept, so the wrapped error reads the same as before.
  return errors::Error::WithDetail(cause.Message(),
                                   std::make_shared<DiagnosticError>(DiagnosticCode(cause)), cause);
}

sync::Context Host::DebugTurnContext(const sync::Context& ctx, std::string_view host_id,
                                     std::string_view session_id,
                                     std::string_view idempotency_key) {
  auto* timing = Offers<RuntimeTimingProvider>(provider_);
  if (timing == nullptr || !timing->DebugTimingsEnabled()) return ctx;
  return timing->DebugTurnContext(ctx, host_id, CanonicalTurnID(session_id, idempotency_key));
}

platform::time::Instant Host::DebugStageStart() {
  auto* timing = Offers<RuntimeTimingProvider>(provider_);
  // Saves the clock read too when nobody will receive the timing.
  if (timing == nullptr || !timing->DebugTimingsEnabled()) return platform::time::Instant::Zero();
  return platform::time::SystemClock().Now();
}

void Host::DebugStage(const sync::Context& ctx, std::string_view stage,
                      platform::time::Instant start, const std::optional<errors::Error>& err) {
  // The enabled flag is not asked again here: a stage begun while timing was off stays unreported
  // even if it is on by now.
  if (start.IsZero()) return;
  auto* timing = Offers<RuntimeTimingProvider>(provider_);
  if (timing == nullptr) return;
  std::optional<errors::Error> wrapped;
  if (err) wrapped = WithDiagnosticCode(*err);
  timing->DebugStage(ctx, stage, start, wrapped);
}

void Host::DebugStageCounts(const sync::Context& ctx, std::string_view stage,
                            platform::time::Instant start,
                            const std::map<std::string, int64_t>& counts,
                            const std::optional<errors::Error>& err) {
  if (start.IsZero()) return;
  auto* with_counts = Offers<StageCountsProvider>(provider_);
  if (with_counts == nullptr) {
    // Without count support the stage is still reported, minus its counts. The bare err is passed
    // because DebugStage does the wrapping itself.
    DebugStage(ctx, stage, start, err);
    return;
  }
  std::optional<errors::Error> wrapped;
  if (err) wrapped = WithDiagnosticCode(*err);
  with_counts->DebugStageCounts(ctx, stage, start, counts, wrapped);
}

}  // namespace darovidiz::sessionhost::host
