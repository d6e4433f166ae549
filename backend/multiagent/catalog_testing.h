// Test helpers of the model catalog: a fake of the host's live catalog and a capability maker.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "multiagent/catalog.h"

namespace darovidiz::multiagent {

// A fake of the host's catalog: a host's capabilities, or no answer for a host not connected.
class FakeRuntimeCatalog final : public RuntimeCatalog {
 public:
  Result<std::vector<sessionhost::host::ModelCapability>> MultiAgentModels(
      const Context&, std::string_view host) override {
    asked.push_back(std::string(host));
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return errors::Fail("runtime is not connected");
    return it->second;
  }
  std::map<std::string, std::vector<sessionhost::host::ModelCapability>> hosts;
  std::vector<std::string> asked;
};

inline sessionhost::host::ModelCapability Cap(std::string id, std::string label,
                                              std::vector<std::string> efforts = {"low", "high"},
                                              std::string default_effort = "low") {
  sessionhost::host::ModelCapability c;
  c.id = std::move(id);
  c.label = std::move(label);
  c.efforts = std::move(efforts);
  c.default_effort = std::move(default_effort);
  return c;
}

}  // namespace darovidiz::multiagent
