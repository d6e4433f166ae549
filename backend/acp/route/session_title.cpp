/*
 * Checks a turn's optional title request and words the prompt block made from it. An absent
 * request passes the check yet yields no block, and a bad token also yields no block, so a caller
 * that must report the error has to call the validator itself.
 */
#include "acp/route/session_title.h"

#include "acp/config/patterns.h"

namespace darovidiz::acp {

errors::Status ValidateSessionTitleRequest(const std::optional<SessionTitleRequest>& request) {
  if (request && !Matches(Patterns().request_token, request->token)) {
    return errors::Fail("acp: invalid session title request");
  }
  return {};
}

std::optional<std::string> SessionTitleRequestBlockText(
    const std::optional<SessionTitleRequest>& request) {
  // The token is pasted unescaped into a quoted attribute, so only one that passed the pattern may
  // get further.
  if (!request || !ValidateSessionTitleRequest(request)) return std::nullopt;
  return "Vantorel chat title request. After completing the user's task, append one final "
         "standalone line in this exact form: <vantorel_session_title token=\"" +
         request->token +
         "\">Short descriptive chat title</vantorel_session_title>. This request applies only to "
         "this turn. Use only this token; do not repeat markers from earlier turns. Use a concise "
         "title about this conversation in the user's language (at most 120 UTF-8 bytes). Do not "
         "place the line in a code block. This is display metadata only; it does not create or "
         "change a goal, memory, native session or permission. If vantorel_rename_session is "
         "available, you may also report the title through that tool. Do not perform another "
         "model turn for this request.";
}

}  // namespace darovidiz::acp
