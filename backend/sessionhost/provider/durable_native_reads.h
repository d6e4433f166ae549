// Durable reads of a Codex session's native children: Codex keeps the child threads its
// subagents run in its own thread store and the parent thread records which children it spawned.
// A read is allowed only for the exact conversation this host launched and framed: it is
// qualified against the session's retained handle, its resolved route, the framework the handle
// records and the runtime's current epoch, and qualified again after every slow step. The
// parent's child registry is read once per qualified scope and cached (at most 256 sessions).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acp/projection/native_observation.h"
#include "acp/supervisor/codex_public_registry.h"
#include "acp/supervisor/codex_thread_reader.h"
#include "acp/supervisor/supervisor.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;
namespace sync = platform::sync;

// Why a durable read was refused; the message is the read state a task list carries.
inline const errors::Error kNativeReadUnavailable = errors::Error("unavailable");
inline const errors::Error kNativeFrameworkMismatch = errors::Error("framework_mismatch");
inline const errors::Error kNativeRouteMismatch = errors::Error("route_mismatch");
inline const errors::Error kNativeContextChanged = errors::Error("context_changed");
inline const errors::Error kNativeReadFailed = errors::Error("read_unavailable");

inline constexpr size_t kMaxNativeReadSessions = 256;
inline constexpr size_t kMaxNativeRegistryChildren = 128;

// The identity of one qualified read; equal scopes read the same registry.
struct NativeReadScope {
  std::string host;
  std::string session;
  std::string handle;
  std::string route;   // the digest of the route's durable identity
  std::string parent;  // the Codex thread of the parent conversation
  std::string launch;  // "native_launch_" over the members of the route's launch
  int64_t generation = 0;
  uint64_t epoch = 0;
  friend bool operator==(const NativeReadScope&, const NativeReadScope&) = default;
};

// The children of one parent.
class NativeChildRegistry {
 public:
  virtual ~NativeChildRegistry() = default;
  virtual std::vector<acp::NativeSubagentObservation> Snapshot() const = 0;
};

// The registry Codex's own records prove; live children merge into it.
class CodexChildRegistry final : public NativeChildRegistry {
 public:
  explicit CodexChildRegistry(acp::CodexPublicChildRegistry registry)
      : registry_(std::move(registry)) {}
  std::vector<acp::NativeSubagentObservation> Snapshot() const override {
    return registry_.Snapshot();
  }
  acp::CodexPublicChildRegistry& registry() { return registry_; }

 private:
  acp::CodexPublicChildRegistry registry_;
};

class NativeChildReader {
 public:
  virtual ~NativeChildReader() = default;
  virtual bool MatchesRoute(const acp::Route& route) const = 0;
  virtual errors::Result<acp::CodexThreadDetail> ReadChild(const sync::Context& ctx,
                                                           NativeChildRegistry& registry,
                                                           std::string_view child_id) = 0;
  virtual errors::Result<std::shared_ptr<NativeChildRegistry>> ReadParent(
      const sync::Context& ctx, std::string_view parent, std::string_view profile) = 0;
};

// The reader over one Codex read client (kept alive by owner).
class CodexPublicReader final : public NativeChildReader {
 public:
  CodexPublicReader(std::shared_ptr<void> owner, acp::CodexReadClient* client)
      : owner_(std::move(owner)), client_(client) {}
  bool MatchesRoute(const acp::Route& route) const override;
  errors::Result<acp::CodexThreadDetail> ReadChild(const sync::Context& ctx,
                                                   NativeChildRegistry& registry,
                                                   std::string_view child_id) override;
  errors::Result<std::shared_ptr<NativeChildRegistry>> ReadParent(
      const sync::Context& ctx, std::string_view parent, std::string_view profile) override;

 private:
  std::shared_ptr<void> owner_;
  acp::CodexReadClient* client_;
};

class DurableNativeReads {
 public:
  using RouteFn = std::function<errors::Result<acp::Route>(const sync::Context&, std::string_view,
                                                           std::string_view)>;
  using ReaderFn = std::function<errors::Result<std::unique_ptr<NativeChildReader>>()>;
  DurableNativeReads(acp::Supervisor* supervisor, RouteFn route, ReaderFn reader)
      : supervisor_(supervisor), route_(std::move(route)), reader_(std::move(reader)) {}

  // The snapshot of a Codex session: a refused read is the read state of a snapshot that is not
  // live; only a failing live observation read is an error.
  errors::Result<acp::NativeSubagentSnapshot> Snapshot(const sync::Context& ctx,
                                                       std::string_view host,
                                                       std::string_view session,
                                                       std::string_view handle, int64_t generation);
  // The conversation of one listed child: "session host conflict" when the read is refused or
  // changed, "session host record not found" for a child without an available thread, the
  // unsupported error when the child read fails.
  errors::Result<acp::CodexThreadDetail> Child(const sync::Context& ctx, std::string_view host,
                                               std::string_view session, std::string_view handle,
                                               std::string_view child_id, int64_t generation);

  // The parts, exposed for their own tests.
  struct Qualified {
    NativeReadScope scope;
    acp::Route route;
  };
  errors::Result<Qualified> Qualify(const sync::Context& ctx, std::string_view host,
                                    std::string_view session, std::string_view handle,
                                    int64_t generation);
  errors::Result<std::shared_ptr<NativeChildRegistry>> Registry(const sync::Context& ctx,
                                                                const NativeReadScope& scope,
                                                                const acp::Route& route);
  size_t CachedSessions();

 private:
  errors::Status Recheck(const sync::Context& ctx, const NativeReadScope& scope);
  errors::Result<std::unique_ptr<NativeChildReader>> Reader(const acp::Route& route);
  errors::Status MergeLive(NativeChildRegistry& registry, const NativeReadScope& scope);

  struct Entry {
    NativeReadScope scope;
    std::shared_ptr<NativeChildRegistry> registry;
    bool loading = false;
    uint64_t serial = 0;  // which load made the entry
    std::list<std::string>::iterator used;
  };
  acp::Supervisor* supervisor_;
  RouteFn route_;
  ReaderFn reader_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> recency_;  // most recently used first
  uint64_t serial_ = 0;
};

}  // namespace darovidiz::sessionhost::provider
