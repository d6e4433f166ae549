// The records of the questions route.
#include "sessionhost/host/interactions/questions.h"

#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

using domain::OmitEmpty;
using domain::Written;

const domain::Fields<QuestionOption>& QuestionOption::Table() {
  using O = QuestionOption;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialization thread-safe.
  static const domain::Fields<O> table{
      Written<&O::id>("id"),
      Written<&O::label>("label"),
      Written<&O::description>("description"),
  };
  return table;
}

const domain::Fields<Question>& Question::Table() {
  using Q = Question;
  // The members wrapped in OmitEmpty are the three std::optional ones; id and question are plain
  // strings and stay unwrapped.
  static const domain::Fields<Q> table{
      Written<&Q::id>("id"),
      OmitEmpty(Written<&Q::header>("header")),
      Written<&Q::question>("question"),
      OmitEmpty(Written<&Q::options>("options")),
      OmitEmpty(Written<&Q::allow_free_text>("allow_free_text")),
  };
  return table;
}

const domain::Fields<QuestionAnswer>& QuestionAnswer::Table() {
  using A = QuestionAnswer;
  static const domain::Fields<A> table{
      OmitEmpty(domain::OptionalText<&A::option_id>("option_id", 0, 1024)),
      OmitEmpty(domain::OptionalText<&A::text>("text", 0, 65536)),
  };
  return table;
}

const domain::Fields<QuestionRequest>& QuestionRequest::Table() {
  using R = QuestionRequest;
  // turn_key and answers are not std::optional, so for them an empty value stands for an absent
  // one.
  static const domain::Fields<R> table{
      Written<&R::request_id>("request_id"),      OmitEmpty(Written<&R::turn_key>("turn_key")),
      Written<&R::questions>("questions"),        Written<&R::status>("status"),
      OmitEmpty(Written<&R::answers>("answers")), OmitEmpty(Written<&R::waited_ms>("waited_ms")),
  };
  return table;
}

const domain::Fields<QuestionResponse>& QuestionResponse::Table() {
  using R = QuestionResponse;
  // The table takes answers only as a JSON object; its entries are decoded in Check.
  static const domain::Fields<R> table{
      domain::Text<&R::request_id>("request_id", 1, 256),
      domain::Text<&R::action>("action", 1, 64),
      domain::JSONObject<&R::answers>("answers"),
  };
  return table;
}

// Decodes the answers just to validate them and drops the map, so a caller that needs typed
// answers calls QuestionAnswers itself. An "answers" field that already failed is skipped, keeping
// its first failure.
void QuestionResponse::Check(domain::Reader& r, const QuestionResponse& q) {
  if (!r.Failed("answers") && !QuestionAnswers(q.answers)) r.Fail("answers", "invalid answer");
}

// All or nothing: with a valid "q1" and a malformed "q2" the result is kErrInvalidRequest and no
// map. An empty object gives an empty map, not an error.
errors::Result<std::map<std::string, QuestionAnswer>> QuestionAnswers(
    const canonical::Object& answers) {
  std::map<std::string, QuestionAnswer> out;
  for (const auto& [id, value] : answers) {
    auto answer = domain::Decode<QuestionAnswer>("answers", value);
    if (!answer) return errors::Fail(kErrInvalidRequest);
    out.emplace(id, std::move(*answer));
  }
  return out;
}

}  // namespace darovidiz::sessionhost::host
