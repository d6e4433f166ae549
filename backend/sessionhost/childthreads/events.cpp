// The public form of one thread turn: its bounded text, the model and effort it may show with
// their provenance, and its timing.
#include <array>

#include "platform/text/text.h"
#include "sessionhost/childthreads/childthreads.h"

namespace darovidiz::sessionhost::childthreads {
namespace {

// "request" is what the host asked for; "provider_reported" what the runtime said; nothing
// else is shown.
std::optional<std::string> MappedProvenance(std::string_view provenance) {
  if (provenance == "request") return "requested";
  if (provenance == "provider_reported") return "provider_reported";
  return std::nullopt;
}

bool ShownServerPhase(std::string_view phase) {
  return phase == "running" || phase == "completed" || phase == "failed" || phase == "interrupted";
}

}  // namespace

BoundedText BoundedChildThreadText(std::string_view text) {
  if (text.size() <= kChildThreadTextBytes) return {std::string(text), false};
  return {std::string(platform::text::CutUTF8(text, kChildThreadTextBytes)), true};
}

bool PublicRecordedModelID(std::string_view id) {
  if (!sessionjournal::ValidRecordedModelID(id)) return false;
  const size_t slash = id.rfind('/');
  const std::string last =
      platform::text::ToLower(slash == std::string_view::npos ? id : id.substr(slash + 1));
  static constexpr std::array<std::string_view, 4> kPlaceholders = {
      "unknown", "default", "claude-default", "unavailable"};
  for (std::string_view placeholder : kPlaceholders)
    if (last == placeholder) return false;
  return true;
}

std::optional<Provenanced> ChildThreadModel(
    const std::optional<sessionjournal::ExecutionState>& execution) {
  if (!execution || execution->model_id.empty() || execution->model_provenance.empty())
    return std::nullopt;
  if (!PublicRecordedModelID(execution->model_id)) return std::nullopt;
  std::optional<std::string> provenance = MappedProvenance(execution->model_provenance);
  if (!provenance) return std::nullopt;
  return Provenanced{execution->model_id, std::move(*provenance)};
}

std::optional<Provenanced> ChildThreadEffort(
    const std::optional<sessionjournal::ExecutionState>& execution) {
  if (!execution || execution->effort.empty() || execution->effort_provenance.empty())
    return std::nullopt;
  static constexpr std::array<std::string_view, 8> kShown = {"none", "minimal", "low", "medium",
                                                             "high", "xhigh",   "max", "ultra"};
  bool shown = false;
  for (std::string_view effort : kShown) shown = shown || execution->effort == effort;
  if (!shown) return std::nullopt;
  std::optional<std::string> provenance = MappedProvenance(execution->effort_provenance);
  if (!provenance) return std::nullopt;
  return Provenanced{execution->effort, std::move(*provenance)};
}

Timing ChildThreadTiming(const std::optional<sessionjournal::ExecutionState>& execution) {
  // The journal folds a timing fact only with its phase: without a server phase there is no
  // start, and with one the elapsed time is the one recorded beside it.
  if (!execution || execution->server_phase.empty()) return {};
  const int64_t started = execution->started_at_ms;
  if (started < 1 || started > kMaxThreadTime || !ShownServerPhase(execution->server_phase))
    return {};
  Timing t;
  t.started_at_ms = started;
  if (execution->server_phase == "running") return t;
  const int64_t elapsed = execution->elapsed_ms;
  if (elapsed >= 0 && elapsed <= kMaxThreadTime - started) t.elapsed_ms = elapsed;
  return t;
}

}  // namespace darovidiz::sessionhost::childthreads
