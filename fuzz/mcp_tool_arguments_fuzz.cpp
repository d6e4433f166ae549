// The MCP server's tool calls on arbitrary argument texts, for every tool of the full session
// surface (every host present) and of the catalog surface, over a Core that refuses every
// operation: each call may fail, none may crash or hang, and every answer is one the server can
// write.
// Seeds: fuzz/seeds/mcp_tool_arguments fuzz/seeds/records
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "core/testing_service.h"
#include "fuzz_support.h"
#include "mcpserver/server.h"

using namespace darovidiz;
using mcpserver::CallContext;
using mcpserver::Scope;
using Args = canonical::Object;
using Answer = platform::errors::Result<canonical::Value>;

namespace {

// Turns each input into one tool call on an MCP server built once per process. AllSurfaces makes
// two servers over a shared SessionService, one scoped to a session with hosts and one for the
// catalog, and flattens their tools into one table of calls. The input's first byte picks a table
// entry and the remaining bytes go to CallTool as they are. Calls that reach a Hosts method end in
// the same "unused" failure, so what is exercised is the argument handling before it and the
// shaping of the answer after it.
Answer Unused() { return platform::errors::Fail("unused"); }

// The Core: the scope's own continuity session, and a refusal of everything else.
class SessionService : public core::fakes::RefusingService {
 public:
  platform::errors::Result<core::SessionAuthorityPolicy> GetSessionAuthority(
      const core::CallContext&, const core::CommandMeta& meta) override {
    // The policy echoes the caller's own workspace, actor and session, so it agrees with whichever
    // scope asked. For the session server that is ws-1, agent-1 and sess-1.
    core::SessionAuthorityPolicy p;
    p.workspace_id = meta.workspace.workspace_id;
    p.actor_id = meta.actor.actor_id;
    p.session_id = meta.session_id;
    p.capability = core::kSessionCapabilityContinuity;
    return p;
  }
};

// One object stands in for all eight host interfaces, so a single shared_ptr can fill every host
// option. It has no fields of its own, so its methods carry nothing from one input to the next.
class Hosts : public mcpserver::MultiAgentHost,
              public mcpserver::BrowserHost,
              public mcpserver::ThreadHost,
              public mcpserver::MainContextHost,
              public mcpserver::ComputerHost,
              public mcpserver::QuestionHost,
              public mcpserver::MCPConfigHost,
              public mcpserver::SessionRenameHost {
 public:
  Answer MultiAgentDelegate(const CallContext&, const Scope&, const Args&) override {
    return Unused();
  }
  Answer MultiAgentFindModels(const CallContext&, const Scope&, const Args&) override {
    return Unused();
  }
  Answer MultiAgentList(const CallContext&, const Scope&, const Args&) override { return Unused(); }
  Answer MultiAgentMessage(const CallContext&, const Scope&, const Args&) override {
    return Unused();
  }
  Answer MultiAgentStop(const CallContext&, const Scope&, const Args&) override { return Unused(); }
  Answer OpenBrowser(const CallContext&, const Scope&, const Args&) override { return Unused(); }
  Answer ReadThread(const CallContext&, const Scope&, const mcpserver::ThreadQuery&) override {
    return Unused();
  }
  Answer SearchMainContext(const CallContext&, const Scope&,
                           const mcpserver::MainContextQuery&) override {
    return Unused();
  }
  Answer ExecuteComputer(const CallContext&, const Scope&, const Args&) override {
    return Unused();
  }
  Answer AskUser(const CallContext&, const Scope&, const Args&) override { return Unused(); }
  Answer ConfigureMCP(const CallContext&, const Scope&, const Args&) override { return Unused(); }
  Answer ListMCPServers(const CallContext&, const Scope&, const Args&) override { return Unused(); }
  Answer RenameSession(const CallContext&, const Scope&, const Args&) override { return Unused(); }
  // The one host method that does not fail.
  bool SessionRenameEnabled() override { return true; }
};

struct Surfaces {
  std::vector<std::unique_ptr<mcpserver::Server>> servers;
  // The pointers are borrowed from servers, which must live as long as this table.
  std::vector<std::pair<const mcpserver::Server*, std::string>> calls;  // server, tool name
};

const Surfaces& AllSurfaces() {
  // Built on the first input and reused by all later ones.
  static const Surfaces surfaces = [] {
    auto service = std::make_shared<SessionService>();
    auto hosts = std::make_shared<Hosts>();
    Scope scope;
    scope.workspace.workspace_id = "ws-1";
    scope.actor.actor_id = "agent-1";
    scope.actor.kind = "agent";
    scope.actor.agent_id = "agent-1";
    scope.session_id = "sess-1";
    scope.host_id = "codex";
    mcpserver::ServerOptions full;
    full.scope = scope;
    full.multi_agent = hosts;
    full.browser = hosts;
    full.computer = hosts;
    full.questions = hosts;
    full.mcp_config = hosts;
    mcpserver::ServerOptions catalog;
    catalog.scope = scope;
    // Clears only the catalog's copy; the full surface keeps sess-1.
    catalog.scope.session_id.clear();
    catalog.catalog = true;
    Surfaces out;
    // The reference wrappers let the loop bind to the two option objects themselves; a plain
    // braced list would hold const copies.
    for (mcpserver::ServerOptions& options : {std::ref(full), std::ref(catalog)}) {
      auto server = mcpserver::New(service, options);
      if (!server) fuzz::Broken("server", server.error().Message());
      for (const mcpserver::Tool& tool : (*server)->Tools()) {
        // The raw pointer is taken before the move below empties server. It stays valid because
        // moving a unique_ptr leaves the Server where it is.
        out.calls.emplace_back(server->get(), std::string(tool.name));
      }
      out.servers.push_back(std::move(*server));
    }
    // An unknown name covers the lookup failure. It also keeps calls from ever being empty, which
    // the modulo on its size relies on.
    out.calls.emplace_back(out.servers.front().get(), "no_such_tool");
    return out;
  }();
  return surfaces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Surfaces& surfaces = AllSurfaces();
  // With 30 entries, byte 65 picks index 5. Adding or removing a tool changes the table size, so a
  // saved input may then reach another tool.
  const auto& [server, tool] = surfaces.calls[data[0] % surfaces.calls.size()];
  const std::string_view arguments = fuzz::AsText(data + 1, size - 1);
  const mcpserver::ToolResult result =
      server->CallTool(platform::sync::Background(), tool, arguments);
  // A failed call also comes back as a ToolResult, so both checks apply to refusals as well as
  // successes.
  auto text = canonical::Encode(result.ToValue());
  if (!text) fuzz::Broken("tool answer does not encode", tool + ": " + text.error().Message());
  if (result.content.empty()) fuzz::Broken("tool answer without content", tool);
  return 0;
}
