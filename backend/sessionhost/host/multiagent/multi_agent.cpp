// Multi-agent mode in the host: the records of the service, the revision hooks (whether a
// policy may change now, and its application by rebinding the session), the proved models of a
// harness host for the delegation catalogue, and the five tool entry points of the daemon's MCP
// server.
#include "sessionhost/host/multiagent/multi_agent.h"

#include <limits>

#include "platform/crypto/crypto.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/multiagent/multi_agent_work.h"
#include "sessionhost/host/public_reads.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/host/turns/turn_resets.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

using domain::Custom;
using domain::OmitEmpty;
using domain::Written;

// A text member read as it is (absent: empty); anything but a string is refused.
void ReadRawText(domain::Reader& r, std::string_view key, std::string& member) {
  // An absent key leaves the member as it was built, so a missing text and an explicit "" look the
  // same afterwards. Tables that use this reader therefore do not enforce required texts: a
  // delegation without a prompt decodes with an empty one.
  const canonical::Value* v = r.Take(key);
  if (v == nullptr) return;
  if (!v->IsString()) return r.Fail(key, "must be a string");
  member = std::string(v->AsString());
}

// The NUL between parts keeps their borders in the hash: "ab","c" and "a","bc" would both be
// hashed as "abc" without it. The prefix is only put in front of the result and is not hashed, so
// the first part, a label naming the purpose, is what separates one kind of id from another.
std::string LabelledDigest(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string data;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) data.push_back('\0');
    data += p;
    first = false;
  }
  return std::string(prefix) + platform::crypto::SHA256Hex(data).substr(0, 48);
}

errors::Error DisabledFault() {
  return MakeFault("multi_agent_disabled", 409, "Enable Multi-Agent Mode before delegating.");
}

}  // namespace

const domain::Fields<MultiAgentPolicyRequest>& MultiAgentPolicyRequest::Table() {
  using R = MultiAgentPolicyRequest;
  // session_id has no entry, so the decoded body does not supply it; it has to be set from the
  // route.
  static const domain::Fields<R> table{
      domain::IntegerDefault<&R::expected_revision>("expected_revision", 0, 0),
      domain::Boolean<&R::enabled>("enabled", false),
      domain::StringList<&R::allowed_hosts>("allowed_hosts", 1, 64),
      Custom<&R::idempotency_key>("idempotency_key", ReadRawText, nullptr),
  };
  return table;
}

const domain::Fields<MultiAgentPolicyResponse>& MultiAgentPolicyResponse::Table() {
  using R = MultiAgentPolicyResponse;
  // enabled and requested_enabled are both written so that a client can tell a policy that was
  // asked for from one in force: true for the request with false for enabled is a revision not yet
  // applied.
  static const domain::Fields<R> table{
      Written<&R::schema_version>("schema_version"),
      Written<&R::session_id>("session_id"),
      Written<&R::revision>("revision"),
      Written<&R::enabled>("enabled"),
      Written<&R::requested_enabled>("requested_enabled"),
      Written<&R::allowed_hosts>("allowed_hosts"),
      OmitEmpty(Written<&R::content_hash>("content_hash")),
      Written<&R::application_state>("application_state"),
      OmitEmpty(Written<&R::pending_operation_id>("pending_operation_id")),
  };
  return table;
}

const domain::Fields<MultiAgentDelegateRequest>& MultiAgentDelegateRequest::Table() {
  using R = MultiAgentDelegateRequest;
  // parent_session_id is left out on purpose of the table: DecodeCanonicalStrict refuses
  // undeclared members, so a tool call that names its own parent fails with kErrInvalidRequest.
  // MultiAgentDelegate fills it from the scope.
  static const domain::Fields<R> table{
      Custom<&R::selector>("selector", ReadRawText, nullptr),
      Custom<&R::effort>("effort", ReadRawText, nullptr),
      Custom<&R::name>("name", ReadRawText, nullptr),
      Custom<&R::prompt>("prompt", ReadRawText, nullptr),
      Custom<&R::idempotency_key>("idempotency_key", ReadRawText, nullptr),
  };
  return table;
}

const domain::Fields<MultiAgentChildResponse>& MultiAgentChildResponse::Table() {
  using R = MultiAgentChildResponse;
  static const domain::Fields<R> table{
      Written<&R::schema_version>("schema_version"),
      Written<&R::child_session_id>("child_session_id"),
      Written<&R::name>("name"),
      Written<&R::selector>("selector"),
      Written<&R::effort>("effort"),
      Written<&R::status>("status"),
  };
  return table;
}

const domain::Fields<MultiAgentStopResponse>& MultiAgentStopResponse::Table() {
  using R = MultiAgentStopResponse;
  static const domain::Fields<R> table{
      Written<&R::schema_version>("schema_version"),
      Written<&R::child_session_id>("child_session_id"),
      Written<&R::cancellation_delivered>("cancellation_delivered"),
      Written<&R::status>("status"),
  };
  return table;
}

const domain::Fields<MultiAgentMessageRequest>& MultiAgentMessageRequest::Table() {
  using R = MultiAgentMessageRequest;
  // source_session_id has no entry for the same reason as the parent of a delegation: the sender
  // is the session of the tool's scope and cannot be chosen in the arguments.
  static const domain::Fields<R> table{
      Custom<&R::recipient_session_id>("recipient_session_id", ReadRawText, nullptr),
      Custom<&R::message_id>("message_id", ReadRawText, nullptr),
      Custom<&R::kind>("kind", ReadRawText, nullptr),
      Custom<&R::content>("content", ReadRawText, nullptr),
  };
  return table;
}

const domain::Fields<MultiAgentModel>& MultiAgentModel::Table() {
  using R = MultiAgentModel;
  static const domain::Fields<R> table{
      Written<&R::host_id>("host_id"),
      Written<&R::provider>("provider"),
      Written<&R::model_id>("model_id"),
      Written<&R::label>("label"),
      Written<&R::selector>("selector"),
      Written<&R::efforts>("efforts"),
      Written<&R::default_effort>("default_effort"),
  };
  return table;
}

const domain::Fields<MultiAgentFindModelsArguments>& MultiAgentFindModelsArguments::Table() {
  using R = MultiAgentFindModelsArguments;
  // Both arguments may be missing, which gives an empty query and a limit of 0.
  // MultiAgentFindModels passes them on as decoded, so what those values select is up to the
  // service.
  static const domain::Fields<R> table{
      Custom<&R::query>("query", ReadRawText, nullptr),
      domain::IntegerDefault<&R::limit>("limit", std::numeric_limits<int64_t>::min(), 0),
  };
  return table;
}

const domain::Fields<MultiAgentModelsResponse>& MultiAgentModelsResponse::Table() {
  using R = MultiAgentModelsResponse;
  static const domain::Fields<R> table{
      Written<&R::schema_version>("schema_version"),
      Written<&R::models>("models"),
  };
  return table;
}

std::string MultiAgentRebindOperationID(std::string_view session_id,
                                        std::string_view idempotency_key) {
  // The same session and key give the same id each time, which is how ApplyMultiAgentPolicy finds
  // the reconnect an earlier attempt recorded. Changing the label or the order of the parts would
  // stop retries from matching operations already stored.
  return LabelledDigest("multiagent_",
                        {"vantorel.multiagent.rebind.v1", session_id, idempotency_key});
}

std::string ChildInteractionTaskID(std::string_view parent_session_id,
                                   std::string_view child_session_id) {
  // The id follows from the two session ids alone, so it can be recomputed wherever it is needed
  // instead of being stored. The order counts: swapping parent and child gives another id.
  return LabelledDigest("multiagent_task_", {"vantorel.multiagent.interaction-task.v1",
                                             parent_session_id, child_session_id});
}

Result<std::vector<core::SessionChildRelationReceipt>> MultiAgentWork::ChildSessionsOf(
    const sync::Context& ctx, std::string_view parent_session_id) {
  // The query runs under the host's own workspace and actor, with the parent named both as the
  // session of the command and as the filter. It makes a single request bounded by the default
  // limit and does not page further.
  core::CommandMeta meta;
  meta.workspace = host_.options_.workspace;
  meta.actor = host_.options_.actor;
  meta.session_id = std::string(parent_session_id);
  core::RSIChildSessionQuery query;
  query.parent_session_id = std::string(parent_session_id);
  query.limit = core::kRSIChildSessionDefaultLimit;
  return host_.core_->ListRSIChildSessions(ctx, meta, query);
}

// Looks for work in three places: the projected child tasks, the live turns of the session's
// segments and the runtime operations of its hosts. Where a source cannot be read the answer is
// true, so that doubt holds a policy change back. The result is a snapshot, since the state lock
// is released on return.
bool MultiAgentWork::MultiAgentBusy(const sync::Context& ctx, std::string_view session_id) {
  if (host_.options_.runtime_public != nullptr) {
    auto tasks = host_.options_.runtime_public->ProjectChildTasks(
        ctx, host_.options_.default_host_id, session_id);
    if (!tasks) return true;
    // Only the four finished statuses count as idle; any other text, including a status added
    // later, makes the session busy.
    for (const auto& task : tasks->tasks) {
      if (task.status != "completed" && task.status != "error" && task.status != "failed" &&
          task.status != "interrupted")
        return true;
    }
  }
  auto session = host_.store_->Get(ctx, session_id);
  // A session the store does not know has no turns to disturb and is not busy; any other store
  // error counts as busy.
  if (!session) return !errors::Is(session.error(), kErrNotFound);
  std::vector<std::string> handles;
  // Live turns are matched by session handle, so the journal keys of each segment in the history
  // are gathered, not just those of the current one. This is done before the state lock is taken,
  // which keeps the store read and the key building outside it.
  for (const Segment& segment : session->history) {
    for (std::string& key :
         RuntimeSegmentJournalKeys(session_id, segment.ordinal, session->generation))
      handles.push_back(std::move(key));
  }
  std::unique_lock state(host_.state_.mu);
  for (const auto& [turn_id, live] : host_.state_.live_turns) {
    if (std::find(handles.begin(), handles.end(), live->identity.session_handle) != handles.end())
      return true;
  }
  // runtime_ops counts by host, not by session. With one operation open on the host of the active
  // or pending segment, this session is busy even if the operation belongs to another one.
  for (const std::optional<Segment>* segment : {&session->active, &session->pending}) {
    if (!*segment) continue;
    auto ops = host_.state_.runtime_ops.find((*segment)->host_id);
    if (ops != host_.state_.runtime_ops.end() && ops->second > 0) return true;
  }
  return false;
}

// False means "not now", while an error means the question could not be answered. The parent's
// stored work is checked first, then both checks run for each child, and the parent's live work
// comes last. Children are included because MultiAgentScope applies the parent's policy to them,
// so a change would reach their running work too.
Result<bool> MultiAgentWork::MultiAgentCanRevise(const sync::Context& ctx,
                                                 std::string_view parent_session_id) {
  auto* pending = dynamic_cast<SessionPendingWorkStore*>(host_.store_);
  // A store that cannot report pending work gives an error instead of false, since waiting would
  // not change the answer.
  if (pending == nullptr) return errors::Fail(kErrInvalidRequest);
  if (DZ_TRY(pending->HasPendingSessionWork(ctx, parent_session_id))) return false;
  const auto children = DZ_TRY(ChildSessionsOf(ctx, parent_session_id));
  // Above the host's limit for children the revision is refused without looking at them one by
  // one.
  if (children.size() > Host::kMaxChildSessions) return false;
  for (const auto& child : children) {
    if (DZ_TRY(pending->HasPendingSessionWork(ctx, child.child_session_id))) return false;
    if (MultiAgentBusy(ctx, child.child_session_id)) return false;
  }
  return !MultiAgentBusy(ctx, parent_session_id);
}

// Can be repeated with the same key: a finished rebind is not done again, an unfinished one is
// resumed, and only an unknown one starts from the current session.
Status MultiAgentWork::ApplyMultiAgentPolicy(const sync::Context& ctx, std::string_view session_id,
                                             std::string_view idempotency_key) {
  const std::string operation_id = MultiAgentRebindOperationID(session_id, idempotency_key);
  // Only the SQLite store is asked for a recorded operation; with any other store the code goes
  // straight on to a rebind built from the session as it is now.
  if (auto* recorded = dynamic_cast<SQLiteRuntimeStore*>(host_.store_); recorded != nullptr) {
    const ReconnectOperation op =
        DZ_TRY(recorded->MultiAgentReconnectOperation(ctx, session_id, operation_id));
    if (op.found && op.completed) return {};
    // An unfinished operation is repeated with its recorded host and request. A request built
    // afresh would carry the current generation: if the first attempt expected generation 3 and
    // the session has since moved to 4, the same operation id would stand for two different
    // requests.
    if (op.found) {
      DZ_TRY(
          host_.turn_resets_->ReconnectCanonicalSession(ctx, op.host_id, session_id, op.request));
      return {};
    }
  }
  auto session = host_.store_->Get(ctx, session_id);
  if (!session) {
    // A session missing from the store has nothing to rebind, so the policy counts as applied.
    if (errors::Is(session.error(), kErrNotFound)) return {};
    return errors::Fail(session.error());
  }
  // The active segment names the host, and the pending one only stands in when there is none. With
  // neither there is no host to rebind on, which is a conflict and not a success.
  const std::optional<Segment>& segment = session->active ? session->active : session->pending;
  if (!segment) return errors::Fail(kErrConflict);
  ReconnectRequest request;
  // The request is tied to the generation just read, and its key is the derived operation id, not
  // the caller's raw key, so that the lookup above can find it on a retry.
  request.expected_generation = session->generation;
  request.idempotency_key = operation_id;
  request.replace_native_session = true;
  DZ_TRY(host_.turn_resets_->ReconnectCanonicalSession(ctx, segment->host_id, session_id, request));
  return {};
}

// Asks the provider for the host's capability anew, stores it in the shared state and returns its
// models. The lifecycle lock is held throughout, but the state lock only around the two checks, so
// provider calls do not block other users of the state.
Result<std::vector<ModelCapability>> MultiAgentWork::MultiAgentModels(const sync::Context& ctx,
                                                                      std::string_view host_id) {
  DZ_TRY(ctx.Err());
  auto unlock = host_.LockRuntimeLifecycle(host_id);
  // Releases the lifecycle lock on every return path. It is declared before the later state lock,
  // and locals are destroyed in reverse order, so the state lock is let go first.
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock_guard{unlock};
  {
    std::shared_lock lock(host_.state_.mu);
    if (host_.state_.closed || host_.state_.tearing_down.contains(host_id) ||
        !host_.state_.leases.contains(host_id))
      return errors::Fail(
          MakeFault("runtime_not_connected", 409, "The selected runtime is not connected."));
  }
  // Readiness is an optional offer of the provider; one that does not make it is taken as ready
  // once the lease check has passed.
  if (auto* ready = Offers<ProviderRuntimeReadiness>(host_.provider_);
      ready != nullptr && !ready->RuntimeReady(ctx, host_id)) {
    return errors::Fail(
        MakeFault("runtime_not_connected", 409, "The selected runtime is not ready."));
  }
  // A provider that can refresh is asked to do so, so that the catalogue shows what the runtime
  // has now; otherwise its plain capability answer is used.
  Result<Capability> capability = [&] {
    if (auto* refresher = Offers<ProviderCapabilityRefresher>(host_.provider_))
      return refresher->RefreshCapabilities(ctx, host_id);
    return host_.provider_->Capabilities(ctx, host_id);
  }();
  if (!capability) return errors::Fail(capability.error());
  // An answer for another host or without authentication is refused before it can be stored under
  // this host's id.
  if (capability->host_id != host_id || !capability->authenticated) {
    return errors::Fail(MakeFault("runtime_authentication_required", 409,
                                  "The selected runtime capability is unavailable."));
  }
  // The state was unlocked during the provider call, so the host may have closed or begun teardown
  // meanwhile. Without this second check a capability would be written back for a runtime that is
  // going away.
  std::unique_lock lock(host_.state_.mu);
  if (host_.state_.closed || host_.state_.tearing_down.contains(host_id))
    return errors::Fail(TeardownFault());
  host_.state_.capabilities[std::string(host_id)] = *capability;
  return capability->models;
}

// The gate of the five tools: it matches the caller's workspace and actor with the host's and then
// requires the mode to be in force. It also establishes that options_.multi_agent is set, which
// the tools rely on when they use it without a check, so it has to run before them.
Status MultiAgentWork::MultiAgentScope(const sync::Context& ctx, const mcpserver::Scope& scope) {
  if (host_.options_.multi_agent == nullptr ||
      scope.workspace.workspace_id != host_.options_.workspace.workspace_id ||
      scope.actor.actor_id != host_.ActorAgentID())
    return errors::Fail(kErrInvalidRequest);
  const core::SessionReceipt core = DZ_TRY(host_.CoreSession(ctx, scope.session_id));
  // A child agent is governed by its parent's policy.
  const std::string policy_session =
      core.session.session.parent_session_id.value_or(scope.session_id);
  const MultiAgentPolicyResponse policy =
      DZ_TRY(host_.options_.multi_agent->Policy(ctx, policy_session));
  // enabled is true only once a requested policy has been applied, so while a revision is still
  // pending, with requested_enabled true and enabled false, the tools stay refused.
  if (!policy.enabled) return errors::Fail(DisabledFault());
  return {};
}

Result<canonical::Value> MultiAgentWork::MultiAgentDelegate(const sync::Context& ctx,
                                                            const mcpserver::Scope& scope,
                                                            const canonical::Object& arguments) {
  DZ_TRY(MultiAgentScope(ctx, scope));
  MultiAgentDelegateRequest request =
      DZ_TRY(DecodeCanonicalStrict<MultiAgentDelegateRequest>(arguments));
  // Set after decoding, so the parent is the session that called the tool.
  request.parent_session_id = scope.session_id;
  const MultiAgentChildResponse child = DZ_TRY(host_.options_.multi_agent->Delegate(ctx, request));
  return CanonicalResult(child);
}

Result<canonical::Value> MultiAgentWork::MultiAgentFindModels(const sync::Context& ctx,
                                                              const mcpserver::Scope& scope,
                                                              const canonical::Object& arguments) {
  DZ_TRY(MultiAgentScope(ctx, scope));
  const MultiAgentFindModelsArguments request =
      DZ_TRY(DecodeCanonicalStrict<MultiAgentFindModelsArguments>(arguments));
  MultiAgentModelsResponse response;
  // The scope's session is handed over as the parent, and the service's list is wrapped in a
  // response whose schema_version keeps its default of 1.
  response.models = DZ_TRY(
      host_.options_.multi_agent->FindModels(ctx, scope.session_id, request.query, request.limit));
  return CanonicalResult(response);
}

Result<canonical::Value> MultiAgentWork::MultiAgentList(const sync::Context& ctx,
                                                        const mcpserver::Scope& scope,
                                                        const canonical::Object& arguments) {
  // The tool takes no arguments, and any member at all is refused, here even before the scope is
  // checked.
  if (!arguments.empty()) return errors::Fail(kErrInvalidRequest);
  DZ_TRY(MultiAgentScope(ctx, scope));
  if (host_.options_.runtime_public == nullptr) {
    return errors::Fail(
        MakeFault("multi_agent_unavailable", 503, "Multi-Agent task projection is unavailable."));
  }
  // Reads through public_reads_, not from runtime_public directly; the check above only makes sure
  // that a projector is configured.
  const ChildTasksProjection tasks =
      DZ_TRY(host_.public_reads_->ProjectChildTasks(ctx, scope.host_id, scope.session_id));
  return CanonicalResult(tasks);
}

Result<canonical::Value> MultiAgentWork::MultiAgentMessage(const sync::Context& ctx,
                                                           const mcpserver::Scope& scope,
                                                           const canonical::Object& arguments) {
  DZ_TRY(MultiAgentScope(ctx, scope));
  MultiAgentMessageRequest request =
      DZ_TRY(DecodeCanonicalStrict<MultiAgentMessageRequest>(arguments));
  request.source_session_id = scope.session_id;
  // The service already answers with a canonical value, so it is returned as it is, without the
  // CanonicalResult step the other tools need.
  return host_.options_.multi_agent->Message(ctx, request);
}

Result<canonical::Value> MultiAgentWork::MultiAgentStop(const sync::Context& ctx,
                                                        const mcpserver::Scope& scope,
                                                        const canonical::Object& arguments) {
  DZ_TRY(MultiAgentScope(ctx, scope));
  // With a single argument there is no request record; the size test does the work of strict
  // decoding by refusing extra members. {"child_session_id": "x"} passes, while a second key or a
  // number in place of the text gives kErrInvalidRequest.
  const canonical::Value* child = arguments.Find("child_session_id");
  if (arguments.size() != 1 || child == nullptr || !child->IsString())
    return errors::Fail(kErrInvalidRequest);
  // The scope's session goes along as the parent, so the service can tell whose child is meant.
  const MultiAgentStopResponse stopped =
      DZ_TRY(host_.options_.multi_agent->Stop(ctx, scope.session_id, child->AsString()));
  return CanonicalResult(stopped);
}

// The five methods of this class only forward to the MultiAgentWork behind Agents(). Scope, mode
// and arguments are checked there, so a check added here would not cover callers that reach
// MultiAgentWork directly.
Result<canonical::Value> HostMultiAgentTools::MultiAgentDelegate(const mcpserver::CallContext& ctx,
                                                                 const mcpserver::Scope& scope,
                                                                 const canonical::Object& args) {
  return host_->Agents().MultiAgentDelegate(ctx, scope, args);
}
Result<canonical::Value> HostMultiAgentTools::MultiAgentFindModels(
    const mcpserver::CallContext& ctx, const mcpserver::Scope& scope,
    const canonical::Object& args) {
  return host_->Agents().MultiAgentFindModels(ctx, scope, args);
}
Result<canonical::Value> HostMultiAgentTools::MultiAgentList(const mcpserver::CallContext& ctx,
                                                             const mcpserver::Scope& scope,
                                                             const canonical::Object& args) {
  return host_->Agents().MultiAgentList(ctx, scope, args);
}
Result<canonical::Value> HostMultiAgentTools::MultiAgentMessage(const mcpserver::CallContext& ctx,
                                                                const mcpserver::Scope& scope,
                                                                const canonical::Object& args) {
  return host_->Agents().MultiAgentMessage(ctx, scope, args);
}
Result<canonical::Value> HostMultiAgentTools::MultiAgentStop(const mcpserver::CallContext& ctx,
                                                             const mcpserver::Scope& scope,
                                                             const canonical::Object& args) {
  return host_->Agents().MultiAgentStop(ctx, scope, args);
}

}  // namespace darovidiz::sessionhost::host
