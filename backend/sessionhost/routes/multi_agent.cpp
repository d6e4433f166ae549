// The multi-agent routes of a session: its policy (GET reads, PUT revises), its delegations
// (POST delegates, POST {child}/stop stops), both handed to the multi-agent service; and the
// pending interactions of the parent's open turn and of its children's (GET lists, POST answers
// one; POST attach hands out the lease of one child's host).
#include <regex>

#include "sessionhost/host/interactions/turn_interactions.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/multiagent/multi_agent.h"
#include "sessionhost/host/multiagent/multi_agent_work.h"
#include "sessionhost/patterns.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

bool HasQuery(const http::Request& request) {
  return !request.raw_query.empty() || request.target.find('?') != std::string::npos;
}

errors::Error Unavailable() {
  return MakeFault("multi_agent_unavailable", 503, "Multi-Agent Mode is unavailable.");
}

errors::Error StaleChildRequest() {
  return MakeFault("interaction_stale", 409, "This child request is no longer pending.");
}

constexpr std::string_view kHarnessHosts[] = {
    "codex",    "claude_code",    "grok_build", "qwen_code", "opencode",    "kilocode",
    "openclaw", "kimi_code",      "qoder",      "devin",     "cursor",      "cline",
    "gemini",   "github_copilot", "goose",      "auggie",    "mistral_vibe"};

// One listed interaction with the scope it came from.
struct ChildInteractionEntry {
  acp::Interaction request;
  std::string source_host_id;
  std::optional<std::string> source_task_id;  // null for the parent's own turn
  static const domain::Fields<ChildInteractionEntry>& Table() {
    using R = ChildInteractionEntry;
    static const domain::Fields<R> table{
        domain::Written<&R::request>("request"),
        domain::Written<&R::source_host_id>("source_host_id"),
        domain::Written<&R::source_task_id>("source_task_id"),
    };
    return table;
  }
};

// The listing reply, its keys in byte order.
struct ChildInteractionsReply {
  std::string parent_session_id;
  host::Lease receipt;
  std::vector<ChildInteractionEntry> requests;
  int64_t schema_version = 1;
  static const domain::Fields<ChildInteractionsReply>& Table() {
    using R = ChildInteractionsReply;
    static const domain::Fields<R> table{
        domain::Written<&R::parent_session_id>("parent_session_id"),
        domain::Written<&R::receipt>("receipt"),
        domain::Written<&R::requests>("requests"),
        domain::Written<&R::schema_version>("schema_version"),
    };
    return table;
  }
};

struct AttachBody {
  std::string task_id;
  static const domain::Fields<AttachBody>& Table() {
    static const domain::Fields<AttachBody> table{
        domain::Text<&AttachBody::task_id>("task_id", 0, 0),
    };
    return table;
  }
};

struct AttachReply {
  int64_t schema_version = 1;
  std::string parent_session_id;
  std::string task_id;
  std::string source_host_id;
  host::Lease receipt;
  static const domain::Fields<AttachReply>& Table() {
    using R = AttachReply;
    static const domain::Fields<R> table{
        domain::Written<&R::schema_version>("schema_version"),
        domain::Written<&R::parent_session_id>("parent_session_id"),
        domain::Written<&R::task_id>("task_id"),
        domain::Written<&R::source_host_id>("source_host_id"),
        domain::Written<&R::receipt>("receipt"),
    };
    return table;
  }
};

void WriteChildInteractions(Call& call, const std::vector<host::ChildInteractionScope>& scopes,
                            const host::Lease& lease, std::string_view answered) {
  ChildInteractionsReply reply;
  reply.parent_session_id = call.session_id;
  reply.receipt = lease;
  for (const host::ChildInteractionScope& scope : scopes) {
    for (const acp::Interaction& i : scope.requests) {
      if (!answered.empty() && i.id == answered) continue;
      ChildInteractionEntry entry;
      entry.request = i;
      entry.source_host_id = lease.host_id;
      if (!scope.task_id.empty()) entry.source_task_id = scope.task_id;
      reply.requests.push_back(std::move(entry));
    }
  }
  WriteRecord(call.response, 200, reply);
}

void ServeAttach(host::Host* host, Call& call) {
  if (call.request.method != "POST" || HasQuery(call.request))
    return MethodNotAllowed(call.response);
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  AttachBody body;
  if (Status s = DecodeStrictBounded(call.request, body, kMaxBodyBytes); !s)
    return WriteError(call.response, s.error());
  static const std::regex kTaskID("^rsi_task_[0-9a-f]{48}$");
  if (!std::regex_match(body.task_id, kTaskID))
    return WriteError(call.response, kErrInvalidRequest);
  auto* resolver = dynamic_cast<host::ChildThreadResolver*>(host->options().runtime_public);
  if (resolver == nullptr) return WriteError(call.response, kErrUnsupported);
  auto binding = resolver->ResolveChildThread(call.ctx, call.session_id, body.task_id);
  if (!binding) return WriteError(call.response, binding.error());
  if (binding->parent_session_id != call.session_id || binding->task_id != body.task_id ||
      !Matches(Patterns().identifier, binding->child_session_id) ||
      std::find(std::begin(kHarnessHosts), std::end(kHarnessHosts), binding->source_host_id) ==
          std::end(kHarnessHosts))
    return WriteError(call.response, kErrConflict);
  auto scope = host->Agents().CurrentInteractionScope(call.ctx, binding->child_session_id,
                                                      binding->source_host_id, body.task_id);
  if (!scope || !*scope || (*scope)->requests.empty()) {
    return WriteError(call.response, MakeFault("interaction_stale", 409,
                                               "This child has no current interaction to attach."));
  }
  auto* attachments = host->Offered<host::InteractionAttachmentProvider>();
  if (attachments == nullptr) return WriteError(call.response, kErrUnsupported);
  std::optional<host::Lease> renewed;
  Status attached = attachments->WithPendingInteraction((*scope)->turn_key, [&]() -> Status {
    renewed = DZ_TRY(host->Agents().AttachChildInteraction(*lease, call.host_id, **scope));
    return {};
  });
  if (!attached || !renewed) {
    return WriteError(call.response, MakeFault("interaction_stale", 409,
                                               "This child interaction could not be attached."));
  }
  WriteRecord(call.response, 200,
              AttachReply{1, call.session_id, body.task_id, (*scope)->host_id, *renewed});
}

}  // namespace

void ServeMultiAgentInteractions(host::Host* host, Call& call,
                                 const std::vector<std::string>& rest) {
  if (rest.size() == 1 && rest[0] == "attach") return ServeAttach(host, call);
  if (!rest.empty()) return WriteError(call.response, kErrInvalidRequest);
  if (HasQuery(call.request) || (call.request.method != "GET" && call.request.method != "POST"))
    return MethodNotAllowed(call.response);
  // The lease headers must name the retained lease before anything is read; whether an expired
  // one still serves is known only once the scopes are.
  auto retained = RetainedAuthority(host, call.request, call.host_id);
  if (!retained) return WriteError(call.response, retained.error());
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  auto listed = host->Agents().InteractionScopesOf(call.ctx, call.session_id, call.host_id);
  if (!listed) return WriteError(call.response, listed.error());
  std::vector<host::ChildInteractionScope> scopes = std::move(*listed);

  if (call.request.method == "GET") {
    auto lease = scopes.empty() ? Authority(host, call.request, call.host_id)
                                : InteractionAuthorityOf(host, call.request, call.host_id,
                                                         scopes.front().turn_key,
                                                         scopes.front().idempotency_key);
    if (!lease) return WriteError(call.response, lease.error());
    return WriteChildInteractions(call, scopes, *lease, "");
  }
  acp::InteractionResponse answer;
  if (Status s = DecodeStrictBounded(call.request, answer, kMaxBodyBytes); !s)
    return WriteError(call.response, s.error());
  const host::ChildInteractionScope* target = nullptr;
  for (const host::ChildInteractionScope& s : scopes) {
    const bool holds =
        std::any_of(s.requests.begin(), s.requests.end(),
                    [&](const acp::Interaction& i) { return i.id == answer.request_id; });
    if (!holds) continue;
    if (target != nullptr) return WriteError(call.response, kErrConflict);
    target = &s;
  }
  if (target == nullptr) return WriteError(call.response, StaleChildRequest());
  auto lease = InteractionAuthorityOf(host, call.request, call.host_id, target->turn_key,
                                      target->idempotency_key);
  if (!lease) return WriteError(call.response, lease.error());
  const host::TurnInteractions::AnsweredTurn turn{target->host_id, target->session_id,
                                                  target->idempotency_key, target->turn_key, false};
  if (Status s = host->Interactions().AnswerInteraction(call.ctx, turn, true, answer); !s) {
    if (errors::Is(s.error(), kErrInteractionUnrecorded))
      return WriteError(call.response, s.error());
    return WriteError(call.response, StaleChildRequest());
  }
  WriteChildInteractions(call, scopes, *lease, answer.request_id);
}

void ServeMultiAgent(host::Host* host, Call& call, std::string_view kind,
                     const std::vector<std::string>& rest) {
  host::MultiAgentService* service = host->MultiAgent();
  if (service == nullptr || HasQuery(call.request)) return WriteError(call.response, Unavailable());
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  const std::string& method = call.request.method;
  if (kind == "multi-agent-policy") {
    if (!rest.empty()) return WriteError(call.response, kErrInvalidRequest);
    if (method == "GET") {
      auto policy = service->Policy(call.ctx, call.session_id);
      if (!policy) return WriteError(call.response, policy.error());
      return WriteRecord(call.response, 200, *policy);
    }
    if (method == "PUT") {
      if (auto lease = Authority(host, call.request, call.host_id); !lease)
        return WriteError(call.response, lease.error());
      host::MultiAgentPolicyRequest request;
      if (Status s = DecodeStrictBounded(call.request, request, kMaxBodyBytes); !s)
        return WriteError(call.response, s.error());
      request.session_id = call.session_id;
      auto policy = service->RevisePolicy(call.ctx, request);
      if (!policy) return WriteError(call.response, policy.error());
      return WriteRecord(call.response, 200, *policy);
    }
    return MethodNotAllowed(call.response);
  }
  if (method == "POST" && rest.empty()) {
    if (auto lease = Authority(host, call.request, call.host_id); !lease)
      return WriteError(call.response, lease.error());
    host::MultiAgentDelegateRequest request;
    if (Status s = DecodeStrictBounded(call.request, request, kMaxBodyBytes); !s)
      return WriteError(call.response, s.error());
    request.parent_session_id = call.session_id;
    auto child = service->Delegate(call.ctx, request);
    if (!child) return WriteError(call.response, child.error());
    return WriteRecord(call.response, 202, *child);
  }
  if (method == "POST" && rest.size() == 2 && rest[1] == "stop") {
    if (auto lease = Authority(host, call.request, call.host_id); !lease)
      return WriteError(call.response, lease.error());
    auto stopped = service->Stop(call.ctx, call.session_id, rest[0]);
    if (!stopped) return WriteError(call.response, stopped.error());
    return WriteRecord(call.response, 200, *stopped);
  }
  MethodNotAllowed(call.response);
}

}  // namespace darovidiz::sessionhost::routes
