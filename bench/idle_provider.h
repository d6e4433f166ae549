// A session host provider for benchmarks that read what the host holds: it connects a host with
// one model and is never asked to run anything.
#pragma once

#include <string>
#include <string_view>

#include "sessionhost/host/contract.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::bench {

class IdleProvider : public sessionhost::host::Provider {
 public:
  platform::errors::Result<sessionhost::host::Capability> Capabilities(
      const platform::sync::Context&, std::string_view host_id) override {
    sessionhost::host::Capability c;
    c.host_id = std::string(host_id);
    c.authenticated = true;
    sessionhost::host::ModelCapability m;
    m.id = "gpt-5";
    m.efforts = {"low"};
    m.default_effort = "low";
    c.models = {m};
    return c;
  }
  platform::errors::Result<sessionhost::host::ProviderOutcome> Submit(
      const platform::sync::Context&, sessionhost::host::ProviderRequest) override {
    return platform::errors::Fail(sessionhost::kErrUnsupported);
  }
  platform::errors::Result<sessionhost::host::ProviderOutcome> Observe(
      const platform::sync::Context&, std::string_view) override {
    return platform::errors::Fail(sessionhost::kErrUnsupported);
  }
  platform::errors::Result<bool> Cancel(const platform::sync::Context&, std::string_view) override {
    return false;
  }
  platform::errors::Status Close(const platform::sync::Context&) override { return {}; }
};

}  // namespace darovidiz::bench
