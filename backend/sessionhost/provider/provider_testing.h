// Test helpers of the provider: valid routes and catalogs, and scripted route resolvers.
#pragma once

#include <string>

#include "acp/route/route_testing.h"
#include "sessionhost/provider/acp_provider.h"

namespace darovidiz::sessionhost::provider::testing {

// The host goes into the identity alone, while the provider is set on both the route and its
// launch so that the two agree.
inline acp::Route TestRoute(const std::string& host, const std::string& provider) {
  acp::Route r;
  r.provider = provider;
  r.launch.provider = provider;
  r.launch.argv = {"/bin/true"};
  r.identity = acp::TestIdentity(host);
  // 64 letters a have the length of a SHA-256 in hex but are not the hash of /bin/true; for other
  // providers the field keeps its default.
  if (provider == "qwen" || provider == "grok") r.launch.executable_sha256 = std::string(64, 'a');
  return r;
}

inline host::ModelCapability TestModel(const std::string& id) {
  host::ModelCapability m;
  m.id = id;
  m.label = id;
  m.efforts = {"low", "high"};
  // Must stay one of the efforts listed above, or the model would contradict itself.
  m.default_effort = "low";
  return m;
}

inline ACPRouteConfig TestConfig(const std::string& host, const std::string& provider) {
  ACPRouteConfig c;
  c.route = TestRoute(host, provider);
  c.models = {TestModel("model-a")};
  return c;
}

// Answers every host with a fixed configuration; optionally attests and closes.
class ScriptedResolver : public ACPRouteResolver {
 public:
  explicit ScriptedResolver(ACPRouteConfig config) : config_(std::move(config)) {}
  // Records the request and counts the call before looking at error, so a scripted failure still
  // shows in last and calls.
  Result<ACPRouteConfig> ResolveACPRoute(const sync::Context&, const ACPRouteRequest& r) override {
    last = r;
    ++calls;
    if (error) return errors::Fail(*error);
    return config_;
  }
  ACPRouteRequest last;
  int calls = 0;
  // While set, each resolution fails with it; clearing it brings the fixed configuration back.
  std::optional<errors::Error> error;

 private:
  ACPRouteConfig config_;
};

class AttestingMember : public ScriptedResolver,
                        public AttestingResolver,
                        public ClosableResolver,
                        public ACPReadOnlyRouteResolver {
 public:
  using ScriptedResolver::ScriptedResolver;
  std::string AttestationStatus() override { return status; }
  // Only counts: status stays as it was, so a test that wants a new attestation result sets status
  // itself.
  void RetryAttestation() override { ++retries; }
  Status Close(const sync::Context&) override {
    if (close_error) return errors::Fail(*close_error);
    return {};
  }
  Result<ACPRouteConfig> ResolveACPRouteReadOnly(const sync::Context& ctx,
                                                 const ACPRouteRequest& r) override {
    // A read-only call is counted twice, here and in calls: one read-only and one ordinary
    // resolution leave read_only_calls at 1 and calls at 2.
    ++read_only_calls;
    return ResolveACPRoute(ctx, r);
  }
  std::string status = "checking";
  int retries = 0;
  int read_only_calls = 0;
  std::optional<errors::Error> close_error;
};

}  // namespace darovidiz::sessionhost::provider::testing
