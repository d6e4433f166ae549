// Test support: a Core service that records the queries it is asked and answers what the test
// set, and hosts that do nothing but exist.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/testing_service.h"
#include "core/working_context.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "mcpserver/readiness.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver::mcpserver_testing {

namespace errors = platform::errors;

class RecordingService : public core::fakes::RefusingService {
 public:
  // GetSessionAuthority: the authority of the scope below with this capability, or the error.
  std::optional<std::string> capability = std::string(core::kSessionCapabilityContinuity);
  std::optional<errors::Error> authority_error;
  core::CommandMeta authority_for;  // the scope the authority names

  int calls = 0;
  std::optional<core::GoalQuery> goal_query;
  std::optional<core::GoalListQuery> goal_list_query;
  std::optional<core::HistoryQuery> history_query;
  std::optional<core::HistoryQuery> timeline_query;
  std::optional<core::ConflictQuery> conflict_query;
  std::optional<core::MemoryQuery> memory_query;
  std::optional<core::CommandMeta> last_meta;

  // What the reads answer; an error set here wins.
  std::optional<errors::Error> read_error;
  domain::Goal goal;
  std::vector<domain::Goal> goals;
  std::vector<domain::EventRecord> events;
  std::vector<core::TimelineItem> timeline;
  std::vector<domain::Conflict> conflicts;
  std::vector<domain::MemoryRecord> memories;
  std::optional<core::SessionBindingReceipt> binding;
  std::optional<errors::Error> binding_error;
  std::optional<core::SessionReceipt> session;
  std::optional<errors::Error> session_error;
  int session_reads = 0;

  errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const core::CallContext&, const core::CommandMeta& meta) override {
    if (authority_error) return errors::Fail(*authority_error);
    if (!capability) return errors::Fail(core::AsError(core::NewFault("not_found", "no session")));
    core::SessionAuthorityPolicy p;
    const core::CommandMeta& who =
        authority_for.workspace.workspace_id.empty() ? meta : authority_for;
    p.workspace_id = who.workspace.workspace_id;
    p.actor_id = who.actor.actor_id;
    p.session_id = who.session_id;
    p.capability = *capability;
    return p;
  }

  template <class T>
  errors::Result<T> Answer(const core::CommandMeta& meta, const T& value) {
    ++calls;
    last_meta = meta;
    if (read_error) return errors::Fail(*read_error);
    return value;
  }

  errors::Result<domain::Goal> GetGoal(const core::CallContext&, const core::CommandMeta& meta,
                                       const core::GoalQuery& q) override {
    goal_query = q;
    return Answer(meta, goal);
  }
  errors::Result<std::vector<domain::Goal>> ListGoals(const core::CallContext&,
                                                      const core::CommandMeta& meta,
                                                      const core::GoalListQuery& q) override {
    goal_list_query = q;
    return Answer(meta, goals);
  }
  errors::Result<std::vector<domain::EventRecord>> History(const core::CallContext&,
                                                           const core::CommandMeta& meta,
                                                           const core::HistoryQuery& q) override {
    history_query = q;
    return Answer(meta, events);
  }
  errors::Result<std::vector<core::TimelineItem>> Timeline(const core::CallContext&,
                                                           const core::CommandMeta& meta,
                                                           const core::HistoryQuery& q) override {
    timeline_query = q;
    return Answer(meta, timeline);
  }
  errors::Result<std::vector<domain::Conflict>> ListConflicts(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::ConflictQuery& q) override {
    conflict_query = q;
    return Answer(meta, conflicts);
  }
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::MemoryQuery& q) override {
    memory_query = q;
    return Answer(meta, memories);
  }
  errors::Result<core::SessionBindingReceipt> GetSessionBinding(
      const core::CallContext&, const core::CommandMeta& meta) override {
    ++calls;
    last_meta = meta;
    if (binding_error) return errors::Fail(*binding_error);
    if (!binding) return errors::Fail(core::AsError(core::NewFault("not_found", "no binding")));
    return *binding;
  }
  errors::Result<core::SessionReceipt> GetSession(const core::CallContext&,
                                                  const core::CommandMeta&,
                                                  std::string_view) override {
    ++session_reads;
    if (session_error) return errors::Fail(*session_error);
    if (!session) return errors::Fail(core::AsError(core::NewFault("not_found", "no session")));
    return *session;
  }
};

// The agent session "sess-1" of "agent-1" in "ws-1", started at started_at, with no binding
// recorded for it.
inline void SetUnboundAgentSession(RecordingService& svc, platform::time::Instant started_at) {
  core::SessionReceipt session;
  session.session.session.session_id = "sess-1";
  session.workspace.workspace_id = "ws-1";
  session.actor.actor_id = "agent-1";
  session.actor.kind = "agent";
  session.started_at = started_at;
  svc.session = session;
  core::Fault missing = core::NewFault("not_found", "session binding \"sess-1\" was not found.");
  missing.metadata.Set("resource_type", "session binding");
  svc.binding_error = core::AsError(missing);
}

// A recording service that also reads the session's working context.
class ContextService : public RecordingService, public core::SessionContextReader {
 public:
  core::SessionContextProjection projection;
  std::optional<errors::Error> context_error;
  int context_reads = 0;

  errors::Result<core::SessionContextProjection> GetSessionContext(
      const core::CallContext&, const core::CommandMeta&) override {
    ++context_reads;
    if (context_error) return errors::Fail(*context_error);
    return projection;
  }
};

class NullMultiAgent : public MultiAgentHost {
 public:
  errors::Result<canonical::Value> MultiAgentDelegate(const CallContext&, const Scope&,
                                                      const canonical::Object&) override {
    return errors::Fail("unused");
  }
  errors::Result<canonical::Value> MultiAgentFindModels(const CallContext&, const Scope&,
                                                        const canonical::Object&) override {
    return errors::Fail("unused");
  }
  errors::Result<canonical::Value> MultiAgentList(const CallContext&, const Scope&,
                                                  const canonical::Object&) override {
    return errors::Fail("unused");
  }
  errors::Result<canonical::Value> MultiAgentMessage(const CallContext&, const Scope&,
                                                     const canonical::Object&) override {
    return errors::Fail("unused");
  }
  errors::Result<canonical::Value> MultiAgentStop(const CallContext&, const Scope&,
                                                  const canonical::Object&) override {
    return errors::Fail("unused");
  }
};

// A browser host; with_thread and with_search add the two optional operations.
class NullBrowser : public BrowserHost {
 public:
  errors::Result<canonical::Value> OpenBrowser(const CallContext&, const Scope&,
                                               const canonical::Object&) override {
    return errors::Fail("unused");
  }
};
class FullBrowser : public NullBrowser, public ThreadHost, public MainContextHost {
 public:
  errors::Result<canonical::Value> ReadThread(const CallContext&, const Scope&,
                                              const ThreadQuery&) override {
    return errors::Fail("unused");
  }
  errors::Result<canonical::Value> SearchMainContext(const CallContext&, const Scope&,
                                                     const MainContextQuery&) override {
    return errors::Fail("unused");
  }
};

class NullComputer : public ComputerHost {
 public:
  errors::Result<canonical::Value> ExecuteComputer(const CallContext&, const Scope&,
                                                   const canonical::Object&) override {
    return errors::Fail("unused");
  }
};

class NullQuestions : public QuestionHost {
 public:
  errors::Result<canonical::Value> AskUser(const CallContext&, const Scope&,
                                           const canonical::Object&) override {
    return errors::Fail("unused");
  }
};

// A host that is a loopback bridge client at the given base URL and capability.
template <class Host>
class BridgeClient : public Host, public BridgeEndpoint {
 public:
  BridgeClient(std::string url, std::string capability)
      : url_(std::move(url)), capability_(std::move(capability)) {}
  std::string BridgeBaseURL() const override { return url_; }
  std::string BridgeCapability() const override { return capability_; }

 private:
  std::string url_, capability_;
};
using BridgeComputer = BridgeClient<NullComputer>;
using BridgeQuestions = BridgeClient<NullQuestions>;

// An MCP configuration host that also renames, with renames on while rename_on is set.
class RenamingConfig : public MCPConfigHost, public SessionRenameHost {
 public:
  bool rename_on = false;
  errors::Result<canonical::Value> ConfigureMCP(const CallContext&, const Scope&,
                                                const canonical::Object&) override {
    return errors::Fail("unused");
  }
  errors::Result<canonical::Value> ListMCPServers(const CallContext&, const Scope&,
                                                  const canonical::Object&) override {
    return errors::Fail("unused");
  }
  errors::Result<canonical::Value> RenameSession(const CallContext&, const Scope&,
                                                 const canonical::Object&) override {
    return errors::Fail("unused");
  }
  bool SessionRenameEnabled() override { return rename_on; }
};

// An observer that records what it hears; begin_error or an empty token refuse the begin.
class RecordingObserver : public MemoryObserver {
 public:
  struct Begun {
    std::string tool;
    MemoryOrigin origin;
  };
  struct Completed {
    std::string token;
    publicactivity::Memory memory;
  };
  std::vector<Begun> begun;
  std::vector<Completed> completed;
  std::optional<errors::Error> begin_error;
  std::string token = "token-1";

  errors::Result<std::string> BeginMemory(const CallContext&, std::string_view tool,
                                          const MemoryOrigin& origin) override {
    begun.push_back({std::string(tool), origin});
    if (begin_error) return errors::Fail(*begin_error);
    return token;
  }
  errors::Status CompleteMemory(const CallContext&, std::string_view t,
                                const publicactivity::Memory& memory) override {
    completed.push_back({std::string(t), memory});
    return errors::Fail("the observer's failure is ignored");
  }
};

// A shared semantic memory of workspace "ws-1" with the given status.
inline domain::MemoryRecord SampleMemory(std::string status = "active") {
  domain::MemoryRecord m;
  m.memory_id = "m-1";
  m.workspace_id = "ws-1";
  m.visibility = "shared";
  domain::SemanticMemoryPayload p;
  p.subject = "build";
  p.predicate = "uses";
  p.object = canonical::Value("cmake");
  m.payload = domain::MemoryPayload{p};
  m.provenance.actor_id = "agent-1";
  m.provenance.kind = "agent";
  m.status = std::move(status);
  return m;
}

// A scope of workspace "ws-1", agent actor "agent-1" and session "sess-1" on host "codex".
inline Scope SampleScope() {
  Scope s;
  s.workspace.workspace_id = "ws-1";
  s.actor.actor_id = "agent-1";
  s.actor.kind = "agent";
  s.actor.agent_id = "agent-1";
  s.session_id = "sess-1";
  s.host_id = "codex";
  return s;
}

inline std::unique_ptr<Server> MustNew(std::shared_ptr<core::Service> service,
                                       ServerOptions options) {
  auto s = New(std::move(service), std::move(options));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A server in the sample scope over a fresh recording service.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<RecordingService>();
    ServerOptions o;
    o.scope = SampleScope();
    server_ = MustNew(svc_, o);
    ASSERT_NE(server_, nullptr);
  }

  std::shared_ptr<RecordingService> svc_;
  std::unique_ptr<Server> server_;
};

// The result as the JSON writer writes it.
inline std::string Written(const ToolResult& r) {
  std::string out;
  auto st = jsonwriter::AppendValue(out, r.ToValue());
  EXPECT_TRUE(st);
  return out;
}

// The fault code of an error result ("" for a value).
inline std::string CodeOf(const ToolResult& r) {
  if (!r.is_error || !r.structured.IsObject()) return "";
  const canonical::Value* c = r.structured.AsObject().Find("code");
  return c != nullptr && c->IsString() ? std::string(c->AsString()) : "";
}

}  // namespace darovidiz::mcpserver::mcpserver_testing
