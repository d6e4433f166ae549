// Test helpers of the supervisor: the scripted agent behind a supervisor route and the requests
// it received.
#pragma once

#include <string>
#include <vector>

#include "acp/connection/connection_testing.h"
#include "acp/route/route.h"
#include "acp/route/route_testing.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {

// The scripted agent behind a supervisor route.
class SupervisorTest : public AgentTest {
 protected:
  Route RouteOf(const LaunchSpec& spec, const std::string& provider = "opencode") {
    Route r;
    r.provider = provider;
    r.launch = spec;
    r.launch.provider = provider;
    return r;
  }
  // The params of the requests of a method the agent received, in order.
  std::vector<canonical::Value> RequestParams(const std::string& method) {
    std::vector<canonical::Value> out;
    for (const std::string& line : Received()) {
      auto v = canonical::DecodeLenient(line);
      if (!v || !v->IsObject()) continue;
      const canonical::Value* m = v->AsObject().Find("method");
      const canonical::Value* p = v->AsObject().Find("params");
      if (m != nullptr && m->IsString() && m->AsString() == method && p != nullptr) {
        out.push_back(*p);
      }
    }
    return out;
  }
};

}  // namespace darovidiz::acp
