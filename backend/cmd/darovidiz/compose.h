// The composition of the daemon without a provider runtime: what `serve-api` runs on. Today it
// holds the Core service over the workspace's Core store.
#pragma once

#include <iosfwd>
#include <memory>

#include "cmd/darovidiz/common_flags.h"
#include "cmd/darovidiz/core_only.h"
#include "cmd/darovidiz/entry.h"
#include "core/contract.h"

namespace darovidiz::cmd {

// The composed daemon. Close releases what composition opened, in reverse order; the Core
// service must not be used afterwards.
class Composed {
 public:
  explicit Composed(CoreOnly core) : core_(std::move(core)) {}
  ~Composed() { (void)Close(); }
  Composed(const Composed&) = delete;
  Composed& operator=(const Composed&) = delete;

  // The Core service, or nullptr once closed.
  core::Service* Core() const { return core_.service.get(); }
  // One close attempt; later calls do nothing.
  Status Close();

 private:
  CoreOnly core_;
  bool closed_ = false;
};

// Opens the state directories, the Core database (migrated when force_upgrade is set or the
// file is missing), the runtime policy authority (created on the first start) and the Core
// service with the runtime policy's guard verifier over that authority. An ended context stops
// it before anything is opened.
Result<std::unique_ptr<Composed>> ComposeBase(const core::CallContext& ctx, const Getenv& getenv,
                                              bool force_upgrade, const Config& config,
                                              std::ostream& err);

// Whether any direct provider setting is given: an authority digest, an authentication method,
// any Codex or Claude pinned-bundle text or authenticated flag, any Grok text or authenticated
// flag. The Qwen bundle texts do not count.
bool HasDirectProviderSettings(const ProviderFlags& providers);

}  // namespace darovidiz::cmd
