// The delegable models of a parent: the proved model capabilities the session host reports for
// each harness host the parent's applied policy allows, offered only when they pass a strict
// check. Find lists them by a search text; Resolve turns a selector ("host/model") and an
// optional effort into the model a delegation uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multiagent/policy.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::multiagent {

// The host's live catalog: fails while the host's runtime is not connected, ready and
// authenticated.
class RuntimeCatalog {
 public:
  virtual ~RuntimeCatalog() = default;
  virtual Result<std::vector<sessionhost::host::ModelCapability>> MultiAgentModels(
      const Context& ctx, std::string_view host_id) = 0;
};

struct Model {
  std::string host_id;
  std::string provider;  // the host id
  std::string model_id;
  std::string label;
  std::string selector;        // host_id + "/" + model_id
  std::string default_effort;  // after Resolve: the effort chosen
  std::vector<std::string> efforts;
  bool operator==(const Model&) const = default;
};

inline constexpr size_t kMaxFindLimit = 100;
inline constexpr size_t kMaxQueryBytes = 1024;
inline constexpr size_t kMaxLabelBytes = 240;
inline constexpr size_t kMaxEfforts = 16;

// The model of an accepted capability: ids, a label of at most 240 bytes, 1 to 16 distinct
// effort ids and a default among them; none otherwise.
std::optional<Model> VerifiedModel(std::string_view host_id,
                                   const sessionhost::host::ModelCapability& capability);
// Trimmed, lower case, "_" and "-" as spaces, runs of white space as one space.
std::string NormalizedSearch(std::string_view text);

class Catalog {
 public:
  // The runtime may be absent (every call is then kErrDisabled); it must outlive the catalog.
  explicit Catalog(RuntimeCatalog* runtime = nullptr) : runtime_(runtime) {}
  void SetRuntime(RuntimeCatalog* runtime) { runtime_ = runtime; }

  // The allowed hosts' accepted models matching the query, sorted by selector, at most limit.
  // A host that does not answer is left out.
  Result<std::vector<Model>> Find(const Context& ctx, const Policy& policy, std::string_view query,
                                  int64_t limit) const;
  // The first accepted model of the selector; kErrUnavailable for everything that does not
  // resolve, without saying why.
  Result<Model> Resolve(const Context& ctx, const Policy& policy, std::string_view selector,
                        std::string_view effort) const;

 private:
  RuntimeCatalog* runtime_;
};

}  // namespace darovidiz::multiagent
