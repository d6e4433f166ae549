// The model catalog refreshes of a host's connected harnesses: the whole catalog or one model's
// controls proved again on the live runtime, one provider refresh per host and model at a time,
// which identical requests join. Its own lock guards only the running refreshes; the refresh
// itself runs in the host's lifecycle slot as a runtime operation.
#pragma once

#include "sessionhost/host/host.h"

namespace darovidiz::sessionhost::host {

class ModelRefreshes {
 public:
  explicit ModelRefreshes(Host& host) : host_(host) {}
  ModelRefreshes(const ModelRefreshes&) = delete;
  ModelRefreshes& operator=(const ModelRefreshes&) = delete;

  // Re-proves the host's whole model catalog (or, with a model id, the controls of that model
  // of its catalog) on the live runtime under exactly the given current lease, and stores it
  // with the lease renewed and a catalog observation. Identical refreshes share one provider
  // call, each caller waiting on its own context; the shared call runs on the starter's values
  // without its cancellation, for at most the refresh time limit. A model id of 1 to 160 bytes
  // without control characters; kErrInvalidRequest otherwise or when the catalog lacks it.
  Result<RuntimeResponse> RefreshModelCatalog(const sync::Context& ctx, std::string_view host_id,
                                              std::string_view lease_id, int64_t generation);
  Result<RuntimeResponse> RefreshModelCapability(const sync::Context& ctx, std::string_view host_id,
                                                 std::string_view lease_id, int64_t generation,
                                                 std::string_view model_id);
  // How many callers wait on the host's running model refreshes.
  int RefreshWaiters(std::string_view host_id);
  // Waits for the threads of the shared refreshes; the host's destructor calls it.
  void Wait() { catalog_refresh_wg_.Wait(); }

 private:
  // A model refresh running under a key (host id, NUL, model id); done is closed once it has
  // left the map, response and err hold its answer from then on.
  struct CatalogRefreshFlight {
    std::string lease_id;
    int64_t generation = 0;
    sync::WithCancelResult done = sync::WithCancel(sync::Background());
    RuntimeResponse response;
    std::optional<errors::Error> err;
    int waiters = 0;  // callers holding the flight, the starter included
  };
  Result<RuntimeResponse> RefreshModels(const sync::Context& ctx, std::string_view host_id,
                                        std::string_view lease_id, int64_t generation,
                                        std::string_view model_id);
  // The host's current unexpired lease is exactly this one (else its fault, or
  // "runtime_lease_mismatch").
  Status ModelCatalogLease(std::string_view host_id, std::string_view lease_id, int64_t generation);
  // One provider refresh in the host's lifecycle slot, as a runtime operation.
  Result<RuntimeResponse> RunModelCatalogRefresh(const sync::Context& ctx, std::string_view host_id,
                                                 std::string_view lease_id, int64_t generation,
                                                 std::string_view model_id);

  Host& host_;
  std::mutex catalog_refresh_mu_;
  std::map<std::string, std::shared_ptr<CatalogRefreshFlight>, std::less<>>
      catalog_refresh_flights_;
  // The threads of shared model refreshes; the destructor waits for them.
  platform::sync::WaitGroup catalog_refresh_wg_;
};

}  // namespace darovidiz::sessionhost::host
