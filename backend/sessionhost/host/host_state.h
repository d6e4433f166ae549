// The state a host keeps under its state lock, the slot that orders one harness host's
// lifecycle calls, and one attempt to shut the host down.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/sync/channel.h"
#include "platform/sync/context.h"
#include "platform/sync/waitgroup.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host/host_fwd.h"
#include "sessionhost/host/live_turn.h"
#include "sessionhost/host/runtime_records.h"
#include "sessionhost/host/turns/turn_request.h"

namespace darovidiz::sessionhost::host {

// What the host state lock guards: the harness hosts' leases, generations, capabilities and
// catalogues, their marks (activating, starting up, tearing down), the host's own marks (closed,
// quiescing), the running preparations and turns, and the wait groups of its work.
struct HostState {
  std::shared_mutex mu;
  std::map<std::string, Lease, std::less<>> leases;
  std::map<std::string, int64_t, std::less<>> generations;
  std::map<std::string, Capability, std::less<>> capabilities;
  std::map<std::string, CatalogObservationState, std::less<>> catalog_observations;
  std::map<std::string, std::vector<CatalogEntry>, std::less<>> catalogs;
  std::map<std::string, std::vector<CatalogEntry>, std::less<>> commands;
  // Host id: the project skill contexts of its catalog by skill id, replaced with the
  // catalog and dropped at disconnect.
  std::map<std::string, std::map<std::string, SkillContext, std::less<>>, std::less<>>
      project_skill_contexts;
  std::map<std::string, int64_t, std::less<>> runtime_ops;
  std::map<std::string, bool, std::less<>> activating;
  std::map<std::string, bool, std::less<>> startup_pending;
  std::map<std::string, bool, std::less<>> tearing_down;
  std::map<std::string, bool, std::less<>> legacy_lanes;  // session id: a version-1 turn
  bool quiescing = false;
  bool closed = false;
  platform::sync::WaitGroup operations_wg;
  // Preparation id: the cancel function of its derived context.
  std::map<std::string, sync::CancelFunc, std::less<>> preparation_cancels;
  // Turn key: the record of a running turn (a version-1 turn's under its own key).
  std::map<std::string, std::shared_ptr<LiveTurn>, std::less<>> live_turns;
  platform::sync::WaitGroup turns_wg;
  platform::sync::WaitGroup watchers_wg;
  // The selection tokens of native imports, made on first use (native_selection.cpp).
  std::shared_ptr<NativeSelectionRegistry> native_selections;
};

// One harness host's lifecycle slot: connect, refresh, disconnect and the lapsed-runtime sweep
// take it in turn; refs counts its holders and waiters.
struct HostLifecycleSlot {
  std::mutex mu;
  int refs = 0;
};

// One attempt to shut the host down: started once, on its own thread; done is closed when it
// has finished, and err is its result from then on. Guarded by the host-state lock.
struct HostShutdownAttempt {
  std::once_flag start;
  platform::sync::Channel<std::monostate> done{0};
  Status err;
  std::thread runner;
};

}  // namespace darovidiz::sessionhost::host
