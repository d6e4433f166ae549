// The fakes the descriptor factories' tests share: a Core that knows session authorities, a
// session host with grant checks and runtimes, and a next factory with a fixed descriptor.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/testing_service.h"
#include "mcpdescriptor/browser.h"

namespace darovidiz::mcpdescriptor::testing {

// A fake Core: the session authority of known sessions, with their capability and workspace.
class FakeCore : public core::fakes::RefusingService {
 public:
  struct Entry {
    std::string capability = std::string(core::kSessionCapabilityContinuity);
    std::string workspace = "local";
    // What the authority names instead of the asked actor and session, when set.
    std::optional<std::string> actor;
    std::optional<std::string> session;
  };
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta&,
                                                  std::string_view id) override {
    core::SessionReceipt r;
    r.session.session.session_id = std::string(id);
    return r;
  }
  errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const core::CallContext&, const core::CommandMeta& meta) override {
    auto it = sessions.find(meta.session_id);
    if (it == sessions.end()) return errors::Fail("fake core: no such session");
    core::SessionAuthorityPolicy p;
    p.workspace_id = it->second.workspace;
    p.actor_id = it->second.actor.value_or(meta.actor.actor_id);
    p.session_id = it->second.session.value_or(meta.session_id);
    p.capability = it->second.capability;
    return p;
  }
  std::map<std::string, Entry> sessions;
};

// A fake session host: a grant check, canonical runtimes by session and the forwarded
// operations, which record what reached them.
class FakeHost : public BrowserSessionHost {
 public:
  errors::Status CheckPrivateMCPGrant(const CallContext&, std::string_view, std::string_view,
                                      int64_t generation, std::string_view lease) override {
    if (generation != current_generation) return errors::Fail("runtime_generation_stale");
    if (current_lease && lease != *current_lease) return errors::Fail("runtime_lease_expired");
    return {};
  }
  errors::Result<std::string> MCPRuntimeContext(const MCPDescriptorRequest&) override {
    return std::string();
  }
  errors::Result<CanonicalRuntime> SessionRuntime(const CallContext&,
                                                  std::string_view session) override {
    auto it = runtimes.find(std::string(session));
    if (it == runtimes.end()) return errors::Fail("fake host: no runtime record");
    return it->second;
  }
  errors::Result<canonical::Value> SearchMainContext(
      const CallContext&, const mcpserver::Scope& scope,
      const mcpserver::MainContextQuery& q) override {
    calls.push_back("search " + scope.session_id + " " + q.query);
    return canonical::Value("found");
  }
  errors::Result<canonical::Value> ReadThread(const CallContext&, const mcpserver::Scope& scope,
                                              const mcpserver::ThreadQuery& q) override {
    calls.push_back("thread " + scope.session_id + " " + std::to_string(q.limit));
    return canonical::Value("turns");
  }
  errors::Result<std::string> BeginMemoryActivity(const CallContext&, const mcpserver::Scope& scope,
                                                  int64_t generation, std::string_view lease,
                                                  std::string_view operation,
                                                  const mcpserver::MemoryOrigin&) override {
    calls.push_back("begin " + scope.session_id + " " + scope.host_id + " " +
                    std::to_string(generation) + " " + std::string(lease) + " " +
                    std::string(operation));
    return std::string(48, 'k');
  }
  errors::Status CompleteMemoryActivity(const CallContext&, const mcpserver::Scope& scope, int64_t,
                                        std::string_view, std::string_view,
                                        const publicactivity::Memory& memory) override {
    calls.push_back("complete " + scope.session_id + " " + memory.outcome);
    return {};
  }
  int64_t current_generation = 2;
  std::optional<std::string> current_lease;  // when set, the only lease that verifies
  std::map<std::string, CanonicalRuntime> runtimes;
  std::vector<std::string> calls;
};

// The next factory in the chain: a fixed descriptor, its digest settable, or a failure.
class FakeNext : public MCPDescriptorFactory {
 public:
  errors::Result<acp::MCPServerStdio> Descriptor(const CallContext&,
                                                 const MCPDescriptorRequest&) override {
    if (fail) return errors::Fail("fake next: refused");
    acp::MCPServerStdio d;
    d.name = "vantorel";
    d.command = exe;
    d.args = {"mcp", "--session", "parent"};
    d.env = {{"VANTOREL_HOME", "/home/state"}};
    d.authority_digest = base_digest;
    return d;
  }
  std::string exe;
  std::string base_digest = std::string(64, 'b');
  bool fail = false;
};

inline mcpserver::Scope ScopeOf(std::string session) {
  mcpserver::Scope s;
  s.workspace.workspace_id = "local";
  s.actor.actor_id = "dashboard-browser";
  s.actor.kind = "agent";
  s.session_id = std::move(session);
  s.host_id = "codex";
  return s;
}

}  // namespace darovidiz::mcpdescriptor::testing
