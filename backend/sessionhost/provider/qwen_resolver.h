// The route resolver of qwen_code: the reviewed Qwen Code 0.23.4 runtime run by its bundle's own
// Node from a pinned archive. Every resolution answers by the bundle's proof on disk (archive,
// unpacked tree, Node and entry script), kept between resolutions only while a change notice over
// everything it read saw nothing, so a file changed after start stops the route instead of
// launching it; the route's identity pins the archive, the tree and the entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/artifacts/descriptor.h"
#include "acp/artifacts/module_tree.h"
#include "sessionhost/provider/route_resolver.h"

namespace darovidiz::sessionhost::provider {

class QwenRouteResolver final : public ACPRouteResolver, public ACPReadOnlyRouteResolver {
 public:
  // The bundle proved (its own errors), the reviewed descriptor and an authority (not owned)
  // required ("Qwen bundle route requires the reviewed Qwen 0.23.4 descriptor"), and an adapter
  // that can be made (its errors).
  static Result<std::unique_ptr<QwenRouteResolver>> New(std::string workspace_root,
                                                        std::vector<std::string> environment,
                                                        ACPAuthorityResolver* authority,
                                                        acp::RuntimeDescriptor descriptor,
                                                        acp::QwenBundle bundle);

  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context& ctx,
                                         const ACPRouteRequest& request) override;
  // The same: it reads and hashes the bundle (or keeps its proof) and asks the authority,
  // nothing more.
  Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                 const ACPRouteRequest& request) override {
    return ResolveACPRoute(ctx, request);
  }

 private:
  QwenRouteResolver() = default;

 public:
  // The bundle's kept proof, for tests; null without a bundle.
  acp::KeptBundleProof* BundleProofForTesting() { return bundle_.get(); }

 private:
  acp::RuntimeDescriptor descriptor_;
  std::string executable_, entry_, executable_sha_, workspace_root_;
  std::vector<std::string> environment_;
  ACPAuthorityResolver* authority_ = nullptr;
  std::unique_ptr<acp::KeptBundleProof> bundle_;
};

}  // namespace darovidiz::sessionhost::provider
