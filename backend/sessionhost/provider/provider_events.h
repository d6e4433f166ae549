// The callback a turn hands the supervisor for its public events: each event's usage goes to
// the live usage store and the turn's usage observer under the turn's fence, and the event
// reaches the host as a provider event ("assistant_delta", "task_upsert", "phase" or
// "provider"); a usage event only when the store recorded it, events of no other type not at
// all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "acp/projection/public_event.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/provider/live_usage.h"

namespace darovidiz::sessionhost::provider {

// usage must outlive the callback.
std::function<void(const acp::PublicEvent&)> ProviderEventCallback(
    LiveUsageStore* usage, std::string host_id, std::string session_id, LiveUsageFenceRef fence,
    std::shared_ptr<PromptUsageObserver> observer,
    std::function<void(const host::ProviderEvent&)> on_event);

}  // namespace darovidiz::sessionhost::provider
