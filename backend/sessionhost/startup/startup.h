// The start-up coordinator: at daemon start it reconnects the runtimes of the harness hosts
// whose saved connection says so (one background task per host), and as the lifecycle manager
// of the saved connections it lets a disable or disconnect change a host's saved configuration
// only once no runtime it started for that host is left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "platform/sync/waitgroup.h"
#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

// A user's change of one host's saved connection.
struct StartupMutation {
  std::string host_id;
  std::string revision;
  std::string idempotency_key;
  std::string workspace_id;
  std::string agent_id;
  std::optional<bool> enabled;
};

// The saved-connection view of one host, passed on unchanged.
struct HostConnection {
  std::string host_id;
  std::string view_json;
};

// The saved host connections' own manager and its two read-only views.
class LifecycleManager {
 public:
  virtual ~LifecycleManager() = default;
  virtual Result<HostConnection> Connect(const sync::Context& ctx, const StartupMutation& m) = 0;
  virtual Result<std::vector<HostConnection>> Connections(const sync::Context& ctx) = 0;
  virtual Result<HostConnection> Disconnect(const sync::Context& ctx, const StartupMutation& m) = 0;
  virtual Result<HostConnection> SetEnabled(const sync::Context& ctx, const StartupMutation& m) = 0;
};
class StartupIntentSource {
 public:
  virtual ~StartupIntentSource() = default;
  // Whether the host's saved connection asks for its runtime at start.
  virtual Result<bool> StartupEligible(const sync::Context& ctx, std::string_view host_id) = 0;
};
class MutationValidator {
 public:
  virtual ~MutationValidator() = default;
  // Nothing when the mutation ("enable" or "disconnect") would be accepted now; read-only.
  virtual Status ValidateMutation(const sync::Context& ctx, const StartupMutation& m,
                                  std::string_view operation) = 0;
};

// What the coordinator needs of the session host.
class StartupRuntime {
 public:
  virtual ~StartupRuntime() = default;
  virtual Result<DisconnectedResponse> Disconnect(const sync::Context& ctx,
                                                  std::string_view host_id,
                                                  std::string_view lease_id,
                                                  int64_t generation) = 0;
  virtual Result<RuntimeResponse> EnsureConnected(const sync::Context& ctx,
                                                  std::string_view host_id) = 0;
  virtual StartupLeaseVerdict StartupLeaseState(std::string_view host_id, const Lease& lease) = 0;
  virtual Status StartupWithAbsentRuntime(const sync::Context& ctx, std::string_view host_id,
                                          const std::function<Status()>& fn) = 0;
  // The pending marks, when the runtime keeps them.
  virtual StartupMarks* Marks() { return nullptr; }
};

// The session host as the coordinator's runtime.
class HostStartupRuntime final : public StartupRuntime {
 public:
  explicit HostStartupRuntime(Host* host) : host_(host) {}
  Result<DisconnectedResponse> Disconnect(const sync::Context& ctx, std::string_view host_id,
                                          std::string_view lease_id, int64_t generation) override {
    return host_->Disconnect(ctx, host_id, lease_id, generation);
  }
  Result<RuntimeResponse> EnsureConnected(const sync::Context& ctx,
                                          std::string_view host_id) override {
    return host_->EnsureConnected(ctx, host_id);
  }
  StartupLeaseVerdict StartupLeaseState(std::string_view host_id, const Lease& lease) override {
    return host_->StartupLeaseState(host_id, lease);
  }
  Status StartupWithAbsentRuntime(const sync::Context& ctx, std::string_view host_id,
                                  const std::function<Status()>& fn) override {
    return host_->StartupWithAbsentRuntime(ctx, host_id, fn);
  }
  StartupMarks* Marks() override { return host_; }

 private:
  Host* host_;
};

// The harness hosts whose runtimes start with the daemon, in order.
inline constexpr std::string_view kStartupHosts[] = {"codex", "claude_code", "grok_build"};

// The coordinator's timings; tests shorten them.
struct StartupTimings {
  std::chrono::milliseconds retry_delay{150};
  std::chrono::milliseconds attempt_limit{30000};
  std::chrono::milliseconds proof_wait_limit{120000};
  std::chrono::milliseconds proof_poll_delay{1000};
  std::chrono::milliseconds stop_timeout{5000};
  std::chrono::milliseconds wait_timeout{7000};
};

class StartupCoordinator final : public LifecycleManager {
 public:
  // manager must also be a StartupIntentSource and a MutationValidator.
  static Result<std::unique_ptr<StartupCoordinator>> New(const sync::Context& ctx,
                                                         StartupRuntime* runtime,
                                                         LifecycleManager* manager,
                                                         StartupTimings timings = {});
  ~StartupCoordinator() override;
  StartupCoordinator(const StartupCoordinator&) = delete;
  StartupCoordinator& operator=(const StartupCoordinator&) = delete;

  // Starts one task per start-up host, once; nothing after Close.
  void Start();
  // Stops the tasks and waits for them until ctx ends; runtimes they left running stay.
  Status Close(const sync::Context& ctx);

  Result<std::vector<HostConnection>> Connections(const sync::Context& ctx) override;
  Result<HostConnection> Connect(const sync::Context& ctx, const StartupMutation& m) override;
  Result<HostConnection> SetEnabled(const sync::Context& ctx, const StartupMutation& m) override;
  Result<HostConnection> Disconnect(const sync::Context& ctx, const StartupMutation& m) override;

 private:
  struct Slot {
    std::string host_id;
    sync::Context ctx;
    sync::CancelFunc cancel;
    // Ends when the slot's task ends.
    sync::Context done;
    sync::CancelFunc finish;
    bool suppressed = false;
    std::optional<Lease> receipt;
  };
  StartupCoordinator() = default;
  void Run(Slot* slot);
  bool WaitRetry(const sync::Context& ctx, std::chrono::milliseconds d);
  Status StopExact(std::string_view host_id, const Lease& lease);
  Result<HostConnection> Deescalate(const sync::Context& ctx, std::string_view operation,
                                    const StartupMutation& m);
  // Whether the slot's task must end now.
  bool Halted(const Slot* slot);

  StartupRuntime* runtime_ = nullptr;
  LifecycleManager* manager_ = nullptr;
  StartupIntentSource* intents_ = nullptr;
  MutationValidator* validator_ = nullptr;
  StartupTimings timings_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::mutex mu_;
  std::mutex user_mu_;
  std::mutex config_mu_;
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots_;
  bool started_ = false;
  bool closed_ = false;
  platform::sync::WaitGroup wg_;
  std::vector<std::thread> tasks_;
};

}  // namespace darovidiz::sessionhost::host
