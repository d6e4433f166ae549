// The questions an agent puts to the desktop through the question bridge, as the host's
// questions route shows and answers them, and the bridge the host reaches them through.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::sessionhost::host {

struct QuestionOption {
  std::string id, label, description;
  static const domain::Fields<QuestionOption>& Table();
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

struct Question {
  std::string id;
  std::optional<std::string> header;
  std::string question;
  std::optional<std::vector<QuestionOption>> options;
  std::optional<bool> allow_free_text;
  static const domain::Fields<Question>& Table();
  friend bool operator==(const Question&, const Question&) = default;
};

// One answer: a chosen option, free text, or both where the question allows it.
struct QuestionAnswer {
  std::optional<std::string> option_id;
  std::optional<std::string> text;
  static const domain::Fields<QuestionAnswer>& Table();
  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
};

// A pending (or answered) question request of a session, as the bridge keeps it; answers are
// keyed by question id.
struct QuestionRequest {
  std::string request_id;
  std::string turn_key;
  std::vector<Question> questions;
  std::string status;
  canonical::Object answers;  // question id: a QuestionAnswer
  // How long the question has waited since the agent asked it, in milliseconds, as the bridge
  // read it: the page tells from it until when the agent waits.
  std::optional<int64_t> waited_ms;
  static const domain::Fields<QuestionRequest>& Table();
};

// The body of an answer on the questions route.
struct QuestionResponse {
  std::string request_id;
  std::string action;
  canonical::Object answers;  // question id: a QuestionAnswer, each read strictly
  static const domain::Fields<QuestionResponse>& Table();
  static void Check(domain::Reader& r, const QuestionResponse& q);
};
// The answers of a response by question id; kErrInvalidRequest for one that is no
// QuestionAnswer.
platform::errors::Result<std::map<std::string, QuestionAnswer>> QuestionAnswers(
    const canonical::Object& answers);

// The session a bridge call is for: the host's workspace and actor, the session and the host.
struct QuestionScope {
  std::string workspace_id;
  std::string actor_id;
  std::string session_id;
  std::string host_id;
  friend bool operator==(const QuestionScope&, const QuestionScope&) = default;
};

// AwaitReceipt's answer for an answer the agent's call has not taken yet while its turn runs (a
// paused agent): the answer is kept for the call, which reads it when it asks again.
inline const platform::errors::Error kErrAnswerKept =
    platform::errors::Error("answer kept for its call");

// The daemon's question bridge, as the host's questions route uses it.
class QuestionBridge {
 public:
  virtual ~QuestionBridge() = default;
  // The pending requests of exactly that scope, oldest first.
  virtual platform::errors::Result<std::vector<QuestionRequest>> Pending(
      const platform::sync::Context& ctx, const QuestionScope& scope) = 0;
  // Answers ("submit") or skips ("skip") one pending request of the scope; an error when it is
  // not pending or the answer does not fit.
  virtual platform::errors::Status Respond(const platform::sync::Context& ctx,
                                           std::string_view request_id, std::string_view action,
                                           const std::map<std::string, QuestionAnswer>& answers,
                                           const QuestionScope& scope) = 0;
  // After a submit: ok once the agent's call that asked has read the answer; kErrAnswerKept
  // when it has not within the bridge's wait while its turn runs (the answer waits for it);
  // another error when it never will (the call ended first, or its turn did), the answer then
  // taken back. Waits for the call's next read; a bridge that hands answers over at once has
  // nothing to wait for.
  virtual platform::errors::Status AwaitReceipt(const platform::sync::Context& ctx,
                                                std::string_view request_id,
                                                const QuestionScope& scope) {
    (void)ctx, (void)request_id, (void)scope;
    return {};
  }
};

}  // namespace darovidiz::sessionhost::host
