// The desktop's route of a session's pending questions (/v2/sessions/{session}/questions): GET
// lists them, POST answers or skips one, then lists. An answer is reported given only once the
// agent's call was written it; one its call has not taken yet while its turn runs (a paused
// agent) is kept for it, and the reply says so (202, with the question's id as answer_kept).
#include "sessionhost/host/interactions/questions.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// The reply of the questions route.
struct QuestionsReply {
  host::Lease receipt;
  std::string session_id;
  std::vector<host::QuestionRequest> requests;
  std::string answer_kept;  // the question whose answer waits for its agent to take it
  static const domain::Fields<QuestionsReply>& Table() {
    using R = QuestionsReply;
    static const domain::Fields<R> table{
        domain::Written<&R::receipt>("receipt"),
        domain::Written<&R::session_id>("session_id"),
        domain::Written<&R::requests>("requests"),
        domain::OmitEmpty(domain::Written<&R::answer_kept>("answer_kept")),
    };
    return table;
  }
};

}  // namespace

void ServeSessionQuestions(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  if (!call.request.raw_query.empty() || call.request.target.find('?') != std::string::npos)
    return WriteError(call.response, kErrInvalidRequest);
  if (!rest.empty()) return WriteError(call.response, kErrInvalidRequest);
  if (call.request.method != "GET" && call.request.method != "POST")
    return MethodNotAllowed(call.response);
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  const host::Options& o = host->options();
  const host::QuestionScope scope{o.workspace.workspace_id, o.actor.actor_id, call.session_id,
                                  call.host_id};
  host::QuestionBridge* bridge = host->Questions();
  std::string kept;
  if (call.request.method == "POST") {
    if (bridge == nullptr) return WriteError(call.response, kErrConflict);
    host::QuestionResponse body;
    if (Status s = DecodeStrictBounded(call.request, body, kMaxBodyBytes); !s)
      return WriteError(call.response, s.error());
    auto answers = host::QuestionAnswers(body.answers);
    if (!answers) return WriteError(call.response, answers.error());
    if (Status s = bridge->Respond(call.ctx, body.request_id, body.action, *answers, scope); !s) {
      return WriteError(call.response,
                        MakeFault("question_stale_or_invalid", 409,
                                  "This question is no longer pending or the answer is invalid."));
    }
    // An answer counts as given once the agent has been written it: the call may end first
    // (the agent gave it up, or its turn ended), and the user is then told the answer did
    // not arrive rather than that it was given.
    if (body.action == "submit") {
      if (call.response.stream != nullptr) call.response.stream->Waits();
      if (Status s = bridge->AwaitReceipt(call.ctx, body.request_id, scope); !s) {
        if (!call.ctx.Err()) return WriteError(call.response, s.error());
        // The agent has not taken it yet, its turn running on: the answer is kept for it.
        if (errors::Is(s.error(), host::kErrAnswerKept)) {
          kept = body.request_id;
        } else {
          return WriteError(call.response,
                            MakeFault("question_answer_not_received", 409,
                                      "The agent stopped waiting before your answer reached it, "
                                      "so it was not given; the agent may ask again."));
        }
      }
    }
  }
  QuestionsReply reply{*lease, call.session_id, {}, kept};
  if (bridge != nullptr) {
    auto pending = bridge->Pending(call.ctx, scope);
    if (!pending) return WriteError(call.response, pending.error());
    reply.requests = std::move(*pending);
  }
  WriteRecord(call.response, kept.empty() ? 200 : 202, reply);
}

}  // namespace darovidiz::sessionhost::routes
