// Tool calls: the lookup in the surface's list, the arguments form, the identity refusal and
// the routing to the handlers.
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/contract.h"
#include "core/narrow.h"
#include "core/working_context.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "mcpserver/computer_input.h"
#include "mcpserver/computer_metadata.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/results.h"
#include "mcpserver/server.h"
#include "mcpserver/tools.h"
#include "mcpserver/vantorel_link.h"

namespace darovidiz::mcpserver {

namespace {

// Members that would choose an identity; presence alone is refused, whatever the value.
constexpr std::array<std::string_view, 9> kIdentityMembers = {
    "workspace", "workspace_id", "actor",      "actor_id",          "agent",
    "agent_id",  "session",      "session_id", "parent_session_id",
};

bool Listed(const std::vector<Tool>& tools, std::string_view name) {
  for (const Tool& t : tools) {
    if (t.name == name) return true;
  }
  return false;
}

}  // namespace

ToolResult Server::CallTool(const CallContext& ctx, std::string_view name,
                            std::string_view arguments) const {
  if (!Listed(Tools(), name)) {
    return ToolError("not_found", 404, "Unknown or unavailable Vantorel tool.");
  }
  std::unique_ptr<MemoryEnvelope> envelope;
  if (!catalog_ && !child_) envelope = MemoryEnvelope::Begin(ctx, memory_observer_, name);
  if (envelope == nullptr) return CallListed(ctx, name, arguments);
  // Whatever path the call ends on, the envelope is completed with its result. The handlers of
  // every memory tool but the binding reach the Core through the recording wrapper; the binding
  // records its read in the parent context step.
  CallContext observed = envelope->Attach(ctx);
  std::optional<MemoryResultService> wrapped;
  if (name != kSessionBindingTool) {
    wrapped.emplace(*service_, *envelope);
    observed = WithCallService(observed, &*wrapped);
  }
  ToolResult result = CallListed(observed, name, arguments);
  if (HeldCompletion* held = HeldCompletionOf(ctx); held != nullptr) {
    held->Hold(std::move(envelope), ctx);
  } else {
    envelope->Complete(observed, result.is_error);
  }
  return result;
}

ToolResult Server::CallListed(const CallContext& ctx, std::string_view name,
                              std::string_view arguments) const {
  auto request = ParseToolRequest(name, arguments);
  if (!request) return ToolError("domain_validation_failed", 422, "Request validation failed.");
  for (std::string_view member : kIdentityMembers) {
    if (request->Contains(member)) {
      return ToolError("authorization_denied", 403,
                       "MCP identity is bound at process construction.");
    }
  }
  if (vantorel_link_only_) {
    // Checked again on every call: the session may have been linked since the server was built.
    if (auto st = ValidateVantorelLinkRole(ctx); !st) return Fault(st.error());
    if (name == "vantorel_get_link_skill") {
      if (!request->empty()) {
        return ToolError("domain_validation_failed", 422, "Request validation failed.");
      }
      return ToolValue(LinkSkillRecord());
    }
    if (name == "vantorel_checkpoint") {
      for (std::string_view member : {"criterion_updates", "subgoal_completions"}) {
        const canonical::Value* v = request->Find(member);
        if (v != nullptr && !(v->IsArray() && v->AsArray().empty())) {
          return ToolError("authorization_denied", 403,
                           "VantorelLink checkpoints cannot update criteria or complete subgoals.");
        }
      }
    }
    // The session binding is the plain read here, without the context other surfaces attach.
  }
  if (name == kComputerObserveTool || name == kComputerActionTool) {
    return CallComputer(ctx, name, std::move(*request));
  }
  if (name == kChildTaskContextTool) return Handlers::ChildTask(ctx, *this, *request);
  if (name.starts_with(kMultiAgentPrefix)) {
    return Handlers::CallMultiAgent(ctx, *this, name, *request);
  }
  if (name == "vantorel_open_browser") return Handlers::OpenBrowser(ctx, *this, *request);
  if (name == "vantorel_search_main_context") {
    return Handlers::SearchMainContext(ctx, *this, *request);
  }
  if (name == "vantorel_get_thread") return Handlers::ReadThread(ctx, *this, *request);
  if (name == "vantorel_list_mcp_servers" || name == "vantorel_configure_mcp") {
    return Handlers::CallMCPConfig(ctx, *this, name, *request);
  }
  if (name == "vantorel_ask_user") return Handlers::AskUser(ctx, *this, *request);
  if (name == "vantorel_rename_session") return Handlers::RenameSession(ctx, *this, *request);
  if (auto handler = HandlerOf(name)) {
    ToolResult result = handler(ctx, *this, *request);
    if (name == kSessionBindingTool && !vantorel_link_only_) {
      result = WithParentContext(ctx, std::move(result));
      result = WithRuntimeContext(std::move(result));
      result = WithRecentThread(ctx, std::move(result));
    }
    return result;
  }
  return ToolError("not_available", 503,
                   "This typed Core operation is not available in this transport build.");
}

namespace {

constexpr size_t kParentContextMaxBytes = 8192;
constexpr size_t kRecentThreadMaxBytes = 16384;
constexpr int64_t kRecentThreadTurns = 3;

}  // namespace

ToolResult Server::WithParentContext(const CallContext& ctx, ToolResult result) const {
  if (child_ || catalog_ || result.is_error) return result;
  auto* reader = core::Narrow<core::SessionContextReader>(service_.get());
  if (reader == nullptr) return result;
  auto read = reader->GetSessionContext(ctx, Meta());
  const bool parent = read && read->scope == core::kContextScopeParentReadOnly;
  MemoryEnvelope* envelope = MemoryEnvelope::Of(ctx);
  if (parent && envelope != nullptr) envelope->BeginParentContext(ctx);
  if (!read) return Fault(read.error());
  if (!parent) return result;
  core::SessionContextProjection& p = *read;
  auto text = domain::TaggedJSON(p);
  if (!text) return Fault(text.error());
  if (text->size() > kParentContextMaxBytes) {
    p.observations.clear();
    p.shared_memories.clear();
    p.root.reset();
    p.checkpoint.reset();
    p.status = std::string(core::kContextStatusUnavailable);
    p.unavailable_reason = "projection_bounds";
    p.truncated = true;
    text = domain::TaggedJSON(p);
    if (!text || text->size() > kParentContextMaxBytes) {
      return ToolError("internal_error", 500, "Vantorel context exceeded its safe public bounds.");
    }
  }
  auto context = canonical::Decode(*text);
  if (!context) return Fault(context.error());
  if (!result.structured.IsObject()) return result;
  std::string written;
  if (auto st = jsonwriter::AppendValue(written, result.structured); !st) return Fault(st.error());
  auto binding = canonical::Decode(written);
  if (!binding) return Fault(binding.error());
  canonical::Object value(binding->AsObject());
  value.Set("parent_context", std::move(*context));
  ToolResult widened = ToolValue(canonical::Value(std::move(value)));
  if (widened.is_error || p.status == core::kContextStatusUnavailable) return widened;
  if (envelope != nullptr) envelope->ReadCount(static_cast<int64_t>(p.shared_memories.size()));
  return widened;
}

ToolResult Server::WithRecentThread(const CallContext& ctx, ToolResult result) const {
  const bool absent = thread_ == nullptr || catalog_ || binding_only_ || computer_only_ ||
                      interaction_only_ || child_;
  if (absent || result.is_error) return result;
  canonical::Object item{{"source", "vantorel_thread"},
                         {"status", "unavailable"},
                         {"untrusted", true},
                         {"external_state", "unverified"}};
  auto thread = thread_->ReadThread(ctx, scope_, ThreadQuery{kRecentThreadTurns});
  if (thread) {
    item.Set("status", "available");
    item.Set("thread", std::move(*thread));
  }
  auto text = canonical::Encode(canonical::Value(item));
  if (!text || text->size() > kRecentThreadMaxBytes) {
    canonical::Object bounded;
    for (const auto& [key, value] : item) {
      if (key != "thread") bounded.Set(key, value);
    }
    bounded.Set("status", "unavailable");
    bounded.Set("reason", "public_result_bounds");
    text = canonical::Encode(canonical::Value(std::move(bounded)));
    if (!text) return result;
  }
  result.content.push_back(canonical::Object{{"type", "text"}, {"text", std::move(*text)}});
  return result;
}

ToolResult Server::CallComputer(const CallContext& ctx, std::string_view name,
                                canonical::Object request) const {
  request.Set("kind", name == kComputerObserveTool ? "observe" : "action");
  if (!ComputerInput(request)) {
    return ToolError("invalid_request", 400,
                     "Computer request does not match the supported route schema.");
  }
  errors::Result<canonical::Value> reply = errors::Fail("no computer host");
  if (computer_ != nullptr) reply = computer_->ExecuteComputer(ctx, scope_, request);
  if (!reply) {
    return ToolError("not_available", 503, "Computer request is unavailable or its scope changed.");
  }
  // The result blocks travel as content items after the first, never inside the value, and the
  // desktop's claim on the request stays with the bridge.
  std::optional<canonical::Array> blocks;
  canonical::Value value = std::move(*reply);
  if (value.IsObject()) {
    canonical::Object trimmed;
    for (const auto& [key, member] : value.AsObject()) {
      if (key == "content") {
        if (member.IsArray()) {
          const canonical::ArrayView items = member.AsArray();
          blocks.emplace(items.begin(), items.end());
        }
      } else if (key != "claim_token") {
        trimmed.Set(std::string(key), member);
      }
    }
    value = canonical::Value(std::move(trimmed));
  }
  ToolResult result = ComputerToolValue(value);
  if (!value.IsObject()) return result;
  if (blocks) {
    for (const canonical::Value& block : *blocks) {
      if (!block.IsObject()) continue;
      auto text = canonical::Encode(block);
      if (!text) continue;
      auto generic = canonical::DecodeLenient(*text);
      if (!generic || !generic->IsObject()) continue;
      result.content.push_back(std::move(*generic));
    }
  }
  const canonical::Value* status = value.AsObject().Find("status");
  if (status == nullptr || !status->IsString() || status->AsString() != "completed") {
    result.is_error = true;
  }
  return result;
}

ToolResult Server::WithRuntimeContext(ToolResult result) const {
  if (!runtime_context_ || child_ || catalog_ || result.is_error) return result;
  // {"source", "external_state", "runtime_context"} in that order, the record as written.
  std::string text = R"({"source":"session_host_runtime_snapshot","external_state":"unverified",)"
                     R"("runtime_context":)" +
                     runtime_context_->Written() + "}";
  result.content.push_back(canonical::Object{{"type", "text"}, {"text", std::move(text)}});
  return result;
}

}  // namespace darovidiz::mcpserver
