/*
 * Builds a closure that passes one public event to the usage store and then, translated, to the
 * host. Each branch picks the kind and copies only the fields that belong to it, so the rest of
 * the provider event keeps its defaults. What Observe returns matters only to the two usage types.
 */
#include "sessionhost/provider/provider_events.h"

namespace darovidiz::sessionhost::provider {

std::function<void(const acp::PublicEvent&)> ProviderEventCallback(
    LiveUsageStore* usage, std::string host_id, std::string session_id, LiveUsageFenceRef fence,
    std::shared_ptr<PromptUsageObserver> observer,
    std::function<void(const host::ProviderEvent&)> on_event) {
  // The strings, fence and observer are moved in because the closure runs after this function has
  // returned; usage stays a raw pointer.
  return [usage, on_event = std::move(on_event), observer = std::move(observer),
          fence = std::move(fence), host_id = std::move(host_id),
          session_id = std::move(session_id)](const acp::PublicEvent& e) {
    // Comes before the on_event test, so usage is still observed when the host passed no callback.
    const bool recorded = usage->Observe(host_id, session_id, fence, observer.get(), e);
    if (!on_event) return;
    host::ProviderEvent out;
    if (e.type == "context_usage" || e.type == "provider_usage") {
      if (!recorded) return;
      out.kind = "provider";
      // Only this marker goes out; no usage numbers are copied into the event.
      out.usage_observation_revision = 1;
    } else if (e.type == "task_started" || e.type == "task_progress") {
      out.kind = "task_upsert";
      out.task = host::ProviderTask{.id = e.task_id,
                                    .title = e.title,
                                    .status = e.status,
                                    .detail = e.detail,
                                    .category = "subagent",
                                    .parent_id = ""};
    } else if (e.type == "tool_activity" || e.type == "session_title" ||
               e.type == "session_activity") {
      out.kind = "provider";
      out.activities = e.activities;
      out.session_title = e.title;
      out.files_read = e.files_read;
      out.files_edited = e.files_edited;
    } else if (e.type == "assistant_text") {
      out.kind = "assistant_delta";
      out.text = e.text;
    } else if (e.type == "session_phase") {
      out.kind = "phase";
      out.phase = e.activity;
    } else {
      return;
    }
    on_event(out);
  };
}

}  // namespace darovidiz::sessionhost::provider
