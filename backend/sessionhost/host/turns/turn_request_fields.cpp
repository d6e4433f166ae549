// The field tables of a turn request's body and of its nested records. Strings are read
// exactly as sent (the request rules check them later); absent and null members are empty.
#include "internal/canonical/canonical.h"
#include "sessionhost/host/turns/turn_request.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

namespace {

using domain::Custom;
using domain::List;
using domain::OmitEmpty;
using domain::OptionalModel;
using domain::Reader;

// Absent and null both return before out is written, so the member keeps its default empty string
// and can't be told apart from a sent "". Any other non-string value fails the key. Nothing is
// trimmed or normalised.
void ExactText(Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

// Unlike ExactText, this keeps absence apart from empty text: absent or null leaves the optional
// unset, while "" sets it to an empty string. TurnRequestOf relies on that when it looks for a
// member sent beside its alias, and the written JSON keeps a key whose value is "".
void OptionalExactText(Reader& r, std::string_view key, std::optional<std::string>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

// Absent and null leave the caller's value as it was, which is 0 for the members bound to it here.
void Int64Value(Reader& r, std::string_view key, int64_t& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsInt()) return r.Fail(key, "expected a 64-bit integer");
  // An integer in the JSON can be wider than 64 bits, so being an integer is not enough.
  // 9223372036854775807 fits; 9223372036854775808 does not and fails the key instead of wrapping.
  auto [value, fits] = v->AsInt().Int64();
  if (!fits) return r.Fail(key, "expected a 64-bit integer");
  out = value;
}

// Absence is settled here first, because Int64Value would leave 0 for it and a missing number
// would then look like a sent 0. Int64Value takes the same key again, so this depends on Take
// giving the value a second time.
void OptionalInt64(Reader& r, std::string_view key, std::optional<int64_t>& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  int64_t value = 0;
  Int64Value(r, key, value);
  // The number is read into a local and copied only if the key did not fail, so a bad value leaves
  // the optional unset rather than set to 0.
  if (!r.Failed(key)) out = value;
}

// An explicit false, null and absence all end as false for the members bound here. Numbers and
// strings such as 1 or "true" fail the key.
void Flag(Reader& r, std::string_view key, bool& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsBool()) return r.Fail(key, "expected a boolean");
  out = v->AsBool();
}

// Any JSON value, kept as its canonical text; null is none.
void RawValue(Reader& r, std::string_view key, jsonwriter::RawJSON& out) {
  const canonical::Value* v = r.Take(key);
  // Null must stop here: encoded, it would become the text "null" and make an absent policy intent
  // look present.
  if (v == nullptr || v->IsNull()) return;
  // The text is encoded again from the parsed value, so spacing may differ from what was sent:
  // {"mode": "base"} is kept as {"mode":"base"}.
  auto text = canonical::Encode(*v);
  if (!text) return r.Fail(key, "expected a JSON value");
  out.text = std::move(*text);
}

}  // namespace

const domain::Fields<NativeConnection>& NativeConnection::Table() {
  using N = NativeConnection;
  // The table is built on the first call and the same object is returned afterwards; the language
  // makes that first construction thread-safe. A key without an entry makes decoding fail, so
  // {"id":"c1","kind":"app","x":1} is refused. The other tables work the same way.
  static const domain::Fields<N> table{
      Custom<&N::id>("id", &ExactText),
      Custom<&N::kind>("kind", &ExactText),
  };
  return table;
}

const domain::Fields<FrontGoalStart>& FrontGoalStart::Table() {
  using F = FrontGoalStart;
  // Only the scope fingerprint may be missing from the written form. The other keys are written
  // even when they hold 0 or "".
  static const domain::Fields<F> table{
      Custom<&F::schema_version>("schema_version", &Int64Value),
      Custom<&F::expected_goal_id>("expected_goal_id", &ExactText),
      Custom<&F::expected_goal_version>("expected_goal_version", &Int64Value),
      Custom<&F::expected_stream_version>("expected_stream_version", &Int64Value),
      Custom<&F::expected_policy_revision>("expected_policy_revision", &Int64Value),
      Custom<&F::expected_policy_content_hash>("expected_policy_content_hash", &ExactText),
      OmitEmpty(
          Custom<&F::expected_scope_fingerprint>("expected_scope_fingerprint", &OptionalExactText)),
  };
  return table;
}

const domain::Fields<FrontGoalCheck>& FrontGoalCheck::Table() {
  using F = FrontGoalCheck;
  // Nothing is left out on writing here, and the scope fingerprint is a plain string, so unlike in
  // FrontGoalStart an absent one reads as "".
  static const domain::Fields<F> table{
      Custom<&F::schema_version>("schema_version", &Int64Value),
      Custom<&F::expected_goal_id>("expected_goal_id", &ExactText),
      Custom<&F::expected_goal_version>("expected_goal_version", &Int64Value),
      Custom<&F::expected_stream_version>("expected_stream_version", &Int64Value),
      Custom<&F::expected_policy_revision>("expected_policy_revision", &Int64Value),
      Custom<&F::expected_policy_content_hash>("expected_policy_content_hash", &ExactText),
      Custom<&F::expected_scope_fingerprint>("expected_scope_fingerprint", &ExactText),
      Custom<&F::source_completed_turn_id>("source_completed_turn_id", &ExactText),
      Custom<&F::source_input_fingerprint>("source_input_fingerprint", &ExactText),
      Custom<&F::source_receipt_digest>("source_receipt_digest", &ExactText),
  };
  return table;
}

const domain::Fields<Attachment>& Attachment::Table() {
  using A = Attachment;
  // Both data and text are written whichever one is filled: a text attachment still carries
  // "data":"".
  static const domain::Fields<A> table{
      Custom<&A::type>("type", &ExactText),
      Custom<&A::name>("name", &ExactText),
      OmitEmpty(Custom<&A::mime_type>("mime_type", &OptionalExactText)),
      Custom<&A::data>("data", &ExactText),
      Custom<&A::text>("text", &ExactText),
  };
  return table;
}

const domain::Fields<SkillContext>& SkillContext::Table() {
  using S = SkillContext;
  // label and description are plain strings, so a sent "" counts as empty and its key is dropped
  // on writing.
  static const domain::Fields<S> table{
      Custom<&S::id>("id", &ExactText),
      OmitEmpty(Custom<&S::label>("label", &ExactText)),
      OmitEmpty(Custom<&S::description>("description", &ExactText)),
      Custom<&S::provenance>("provenance", &ExactText),
      Custom<&S::content_sha256>("content_sha256", &ExactText),
      Custom<&S::content>("content", &ExactText),
  };
  return table;
}

const domain::Fields<ComputerUseIntent>& ComputerUseIntent::Table() {
  using C = ComputerUseIntent;
  // These two are optionals, so only an unset one is dropped; a present "" is still written.
  static const domain::Fields<C> table{
      Custom<&C::service>("service", &ExactText),
      OmitEmpty(Custom<&C::app_id>("app_id", &OptionalExactText)),
      OmitEmpty(Custom<&C::label>("label", &OptionalExactText)),
  };
  return table;
}

const domain::Fields<SessionReference>& SessionReference::Table() {
  using S = SessionReference;
  static const domain::Fields<S> table{
      Custom<&S::session_id>("session_id", &ExactText),
      Custom<&S::title>("title", &ExactText),
      Custom<&S::lane>("lane", &ExactText),
      Custom<&S::context>("context", &ExactText),
  };
  return table;
}

const domain::Fields<SessionTitleRequest>& SessionTitleRequest::Table() {
  using S = SessionTitleRequest;
  static const domain::Fields<S> table{
      Custom<&S::token>("token", &ExactText),
  };
  return table;
}

const domain::Fields<TurnRequest>& TurnRequest::Table() {
  using T = TurnRequest;
  // The order of entries is the order of keys in the JSON. Internal members must stay out of this
  // table: without an entry they are neither written nor accepted, so a request that names
  // import_context fails to decode.
  static const domain::Fields<T> table{
      OmitEmpty(List<&T::native_connections>("native_connections")),
      OmitEmpty(OptionalModel<&T::front_goal_start>("front_goal_start")),
      OmitEmpty(OptionalModel<&T::front_goal_check>("front_goal_check")),
      OmitEmpty(Custom<&T::no_memory_writes>("no_memory_writes", &Flag)),
      OmitEmpty(OptionalModel<&T::session_title_request>("session_title_request")),
      OmitEmpty(List<&T::attachments>("attachments")),
      Custom<&T::input>("input", &ExactText),
      OmitEmpty(Custom<&T::model>("model", &OptionalExactText)),
      OmitEmpty(OptionalModel<&T::claude_explicit_model>("claude_explicit_model")),
      OmitEmpty(Custom<&T::effort>("effort", &OptionalExactText)),
      OmitEmpty(Custom<&T::context_window_tokens>("context_window_tokens", &OptionalInt64)),
      OmitEmpty(Custom<&T::mode>("mode", &OptionalExactText)),
      Custom<&T::fast>("fast", &Flag),
      OmitEmpty(Custom<&T::speed>("speed", &OptionalExactText)),
      Custom<&T::claude_ultracode>("claude_ultracode", &Flag),
      OmitEmpty(Custom<&T::command>("command", &OptionalExactText)),
      OmitEmpty(Custom<&T::skill>("skill", &OptionalExactText)),
      OmitEmpty(OptionalModel<&T::skill_context>("skill_context")),
      OmitEmpty(List<&T::computer_use_intents>("computer_use_intents")),
      OmitEmpty(List<&T::session_references>("session_references")),
      Custom<&T::idempotency_key>("idempotency_key", &ExactText),
      Custom<&T::expected_generation>("expected_generation", &Int64Value),
      OmitEmpty(Custom<&T::policy_intent>("policy_intent", &RawValue)),
  };
  return table;
}

const domain::Fields<TurnRequestBody>& TurnRequestBody::Table() {
  using T = TurnRequestBody;
  // Each alias has its own entry and member, so that TurnRequestOf can see when both spellings
  // were sent instead of one overwriting the other. A new wire member needs an entry here, one in
  // TurnRequest's table and a line in TurnRequestOf.
  static const domain::Fields<T> table{
      List<&T::native_connections>("native_connections"),
      OptionalModel<&T::front_goal_start>("front_goal_start"),
      OptionalModel<&T::front_goal_check>("front_goal_check"),
      Custom<&T::no_memory_writes>("no_memory_writes", &Flag),
      OptionalModel<&T::session_title_request>("session_title_request"),
      List<&T::attachments>("attachments"),
      Custom<&T::input>("input", &ExactText),
      Custom<&T::model>("model", &OptionalExactText),
      Custom<&T::model_id>("model_id", &OptionalExactText),
      OptionalModel<&T::claude_explicit_model>("claude_explicit_model"),
      Custom<&T::effort>("effort", &OptionalExactText),
      Custom<&T::context_window_tokens>("context_window_tokens", &OptionalInt64),
      Custom<&T::mode>("mode", &OptionalExactText),
      Custom<&T::fast>("fast", &Flag),
      Custom<&T::speed>("speed", &OptionalExactText),
      Custom<&T::claude_ultracode>("claude_ultracode", &Flag),
      Custom<&T::command>("command", &OptionalExactText),
      Custom<&T::command_id>("command_id", &OptionalExactText),
      Custom<&T::skill>("skill", &OptionalExactText),
      Custom<&T::skill_id>("skill_id", &OptionalExactText),
      OptionalModel<&T::skill_context>("skill_context"),
      List<&T::computer_use_intents>("computer_use_intents"),
      List<&T::session_references>("session_references"),
      Custom<&T::idempotency_key>("idempotency_key", &ExactText),
      Custom<&T::expected_generation>("expected_generation", &Int64Value),
      Custom<&T::policy_intent>("policy_intent", &RawValue),
  };
  return table;
}

// Takes the body by value and moves its strings and lists out, after all checks have passed. Input
// and idempotency_key are not checked here, so empty ones pass through.
Result<TurnRequest> TurnRequestOf(TurnRequestBody b) {
  // The match is exact: "Fast" and a present "" are both refused, while an absent speed passes.
  if (b.speed && *b.speed != "normal" && *b.speed != "fast" && *b.speed != "ultrafast")
    return errors::Fail(kErrInvalidRequest);
  // Speed is one of the three known words by now, so this refuses fast beside "normal" or
  // "ultrafast". The reverse is allowed: speed "fast" with fast false passes, and both are carried
  // over as they are.
  if (b.fast && b.speed && *b.speed != "fast") return errors::Fail(kErrInvalidRequest);
  // Presence counts, not content: model "m1" with model_id "m1" is refused although they agree,
  // and so is an empty alias beside its member.
  if ((b.model && b.model_id) || (b.command && b.command_id) || (b.skill && b.skill_id))
    return errors::Fail(kErrInvalidRequest);
  // The internal members, such as continuity_fence_id and verified_checkpoint, keep their
  // defaults, since the body has nothing to fill them from.
  TurnRequest r;
  r.native_connections = std::move(b.native_connections);
  r.front_goal_start = std::move(b.front_goal_start);
  r.front_goal_check = std::move(b.front_goal_check);
  r.no_memory_writes = b.no_memory_writes;
  r.session_title_request = std::move(b.session_title_request);
  r.attachments = std::move(b.attachments);
  r.input = std::move(b.input);
  // At most one of the two is set after the check above. With only model_id "m1" the model becomes
  // "m1"; with neither, the unset alias is moved and the model stays unset. Command and skill
  // follow the same pattern.
  r.model = b.model ? std::move(b.model) : std::move(b.model_id);
  r.claude_explicit_model = std::move(b.claude_explicit_model);
  r.effort = std::move(b.effort);
  r.context_window_tokens = b.context_window_tokens;
  r.mode = std::move(b.mode);
  r.fast = b.fast;
  r.speed = std::move(b.speed);
  r.claude_ultracode = b.claude_ultracode;
  r.command = b.command ? std::move(b.command) : std::move(b.command_id);
  r.skill = b.skill ? std::move(b.skill) : std::move(b.skill_id);
  r.skill_context = std::move(b.skill_context);
  r.computer_use_intents = std::move(b.computer_use_intents);
  r.session_references = std::move(b.session_references);
  r.idempotency_key = std::move(b.idempotency_key);
  r.expected_generation = b.expected_generation;
  r.policy_intent = std::move(b.policy_intent);
  return r;
}

}  // namespace darovidiz::sessionhost::host
