// Multi-agent mode as the session host carries it: the records of the multi-agent service's
// requests and answers, the service the host's routes and the agent's multi-agent tools hand
// them to, and the host's public-projection reader of a child's thread.
//
// The service's values are its own; the host checks the caller (route lease, tool scope) and
// the mode (the tools run only while the policy session has the mode in force), decodes the
// request strictly and writes the answer back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/interactions.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "mcpserver/server.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

// A revision of a session's multi-agent policy; the session is the route's.
struct MultiAgentPolicyRequest {
  std::string session_id;
  int64_t expected_revision = 0;
  bool enabled = false;
  std::vector<std::string> allowed_hosts;
  std::string idempotency_key;
  static const domain::Fields<MultiAgentPolicyRequest>& Table();
};

struct MultiAgentPolicyResponse {
  int64_t schema_version = 1;
  std::string session_id;
  int64_t revision = 0;
  bool enabled = false;  // requested and applied
  bool requested_enabled = false;
  std::vector<std::string> allowed_hosts;
  std::string content_hash;  // left out when empty
  std::string application_state;
  std::string pending_operation_id;  // left out when empty
  static const domain::Fields<MultiAgentPolicyResponse>& Table();
};

// One delegation; the parent is the route's session or the tool's scope.
struct MultiAgentDelegateRequest {
  std::string parent_session_id;
  std::string selector;
  std::string effort;
  std::string name;
  std::string prompt;
  std::string idempotency_key;
  static const domain::Fields<MultiAgentDelegateRequest>& Table();
};

struct MultiAgentChildResponse {
  int64_t schema_version = 1;
  std::string child_session_id;
  std::string name;
  std::string selector;
  std::string effort;
  std::string status;
  static const domain::Fields<MultiAgentChildResponse>& Table();
};

struct MultiAgentStopResponse {
  int64_t schema_version = 1;
  std::string child_session_id;
  bool cancellation_delivered = false;
  std::string status;
  static const domain::Fields<MultiAgentStopResponse>& Table();
};

// A message between a parent and its child; the source is the tool's scope session.
struct MultiAgentMessageRequest {
  std::string source_session_id;
  std::string recipient_session_id;
  std::string message_id;
  std::string kind;
  std::string content;
  static const domain::Fields<MultiAgentMessageRequest>& Table();
};

// One delegable model.
struct MultiAgentModel {
  std::string host_id;
  std::string provider;
  std::string model_id;
  std::string label;
  std::string selector;
  std::vector<std::string> efforts;
  std::string default_effort;
  static const domain::Fields<MultiAgentModel>& Table();
};

// The arguments of the find-models tool.
struct MultiAgentFindModelsArguments {
  std::string query;
  int64_t limit = 0;
  static const domain::Fields<MultiAgentFindModelsArguments>& Table();
};

// The answer of the find-models tool.
struct MultiAgentModelsResponse {
  int64_t schema_version = 1;
  std::vector<MultiAgentModel> models;
  static const domain::Fields<MultiAgentModelsResponse>& Table();
};

// The open turn of one session with pending interactions: the parent's own (no task id) or a
// child's (the child interaction task id, or for an attach the public child task id).
struct ChildInteractionScope {
  std::string session_id;
  std::string task_id;
  std::string host_id;
  std::string session_handle;
  std::string turn_key;
  std::string idempotency_key;
  std::vector<acp::Interaction> requests;  // 1 to 8, by id
};
// The most scopes one listing shows, and the most pending interactions of one scope.
inline constexpr size_t kMaxInteractionScopes = 8;
inline constexpr size_t kMaxScopeInteractions = 8;

class MultiAgentService {
 public:
  virtual ~MultiAgentService() = default;
  virtual Result<MultiAgentChildResponse> Delegate(const sync::Context& ctx,
                                                   const MultiAgentDelegateRequest& request) = 0;
  virtual Result<std::vector<MultiAgentModel>> FindModels(const sync::Context& ctx,
                                                          std::string_view parent_session_id,
                                                          std::string_view query,
                                                          int64_t limit) = 0;
  virtual Result<canonical::Value> Message(const sync::Context& ctx,
                                           const MultiAgentMessageRequest& request) = 0;
  virtual Result<MultiAgentPolicyResponse> Policy(const sync::Context& ctx,
                                                  std::string_view session_id) = 0;
  virtual Result<MultiAgentPolicyResponse> RevisePolicy(const sync::Context& ctx,
                                                        const MultiAgentPolicyRequest& request) = 0;
  virtual Result<MultiAgentStopResponse> Stop(const sync::Context& ctx,
                                              std::string_view parent_session_id,
                                              std::string_view child_session_id) = 0;
};

// The operation id a policy revision rebinds its session under: "multiagent_" and the first 48
// hex digits of the SHA-256 of "vantorel.multiagent.rebind.v1", NUL, the session id, NUL, the
// revision's idempotency key.
std::string MultiAgentRebindOperationID(std::string_view session_id,
                                        std::string_view idempotency_key);

// The task id a child is listed under in its parent's interactions: "multiagent_task_" and the
// first 48 hex digits of the SHA-256 of "vantorel.multiagent.interaction-task.v1", NUL, the
// parent id, NUL, the child id.
std::string ChildInteractionTaskID(std::string_view parent_session_id,
                                   std::string_view child_session_id);

// The record decoded from a canonical object whose every member R declares (undeclared
// members, wrong types and a second value refused with kErrInvalidRequest); declared members
// it lacks keep their zero values.
template <class R>
Result<R> DecodeCanonicalStrict(const canonical::Object& arguments) {
  auto text = canonical::Encode(canonical::Value(arguments));
  if (!text) return errors::Fail(text.error());
  auto value = canonical::Decode(*text);
  if (!value) return errors::Fail(kErrInvalidRequest);
  auto decoded = domain::Decode<R>("", *value);
  if (!decoded) return errors::Fail(kErrInvalidRequest);
  return std::move(*decoded);
}

// The record as the canonical value of its JSON (optional members left out when empty).
template <class R>
Result<canonical::Value> CanonicalResult(const R& record) {
  const std::string text = DZ_TRY(domain::TaggedJSON(record));
  return canonical::Decode(text);
}

class Host;
// The host's multi-agent tool methods as the daemon's MCP server calls them (through the
// private bridge); the host must outlive it.
class HostMultiAgentTools final : public mcpserver::MultiAgentHost {
 public:
  explicit HostMultiAgentTools(Host* host) : host_(host) {}
  Result<canonical::Value> MultiAgentDelegate(const mcpserver::CallContext& ctx,
                                              const mcpserver::Scope& scope,
                                              const canonical::Object& args) override;
  Result<canonical::Value> MultiAgentFindModels(const mcpserver::CallContext& ctx,
                                                const mcpserver::Scope& scope,
                                                const canonical::Object& args) override;
  Result<canonical::Value> MultiAgentList(const mcpserver::CallContext& ctx,
                                          const mcpserver::Scope& scope,
                                          const canonical::Object& args) override;
  Result<canonical::Value> MultiAgentMessage(const mcpserver::CallContext& ctx,
                                             const mcpserver::Scope& scope,
                                             const canonical::Object& args) override;
  Result<canonical::Value> MultiAgentStop(const mcpserver::CallContext& ctx,
                                          const mcpserver::Scope& scope,
                                          const canonical::Object& args) override;

 private:
  Host* host_;
};

}  // namespace darovidiz::sessionhost::host
