/*
 * Binds each working-context record to its JSON keys through a field table, which Table() builds
 * on its first call and shares from then on. The order of the entries is the order of the keys in
 * the written text, so moving or renaming one changes stored receipts and hashed requests. Custom
 * entries name one of the readers below, which decides whether a missing key is accepted. The
 * readers return nothing: a wrong type is noted on the Reader and the member keeps its value.
 */
#include "core/working_context.h"

#include <limits>

namespace darovidiz::core {

using domain::Boolean;
using domain::Custom;
using domain::Model;
using domain::OmitEmpty;
using domain::Timestamp;
using domain::Written;

namespace {

// The stored records are read back as written: texts exactly (no trimming, any length), any
// integer; the rules on them are checked by the service where it loads them.
void ExactText(domain::Reader& r, std::string_view key, std::string& member) {
  const canonical::Value* v = r.Required(key);
  if (v == nullptr) return;
  if (!v->IsString()) {
    r.Fail(key, "expected a string");
    return;
  }
  // Reached only for a string, which may be empty: "" passes here, while a missing key does not.
  member = v->AsString();
}

// Absent gives the empty text.
void ExactTextOrEmpty(domain::Reader& r, std::string_view key, std::string& member) {
  // Nothing is assigned for an absent key, so the empty text is that of a freshly constructed
  // record; a reused record would keep its old text.
  if (r.Optional(key) == nullptr) return;
  ExactText(r, key, member);
}

void AnyInteger(domain::Reader& r, std::string_view key, int64_t& member) {
  const canonical::Value* v = r.Required(key);
  // The lowest int64_t as bound lets negative numbers through, so a stored -1 reaches the
  // service's own checks instead of failing here.
  if (v != nullptr) member = r.IntegerValue(key, *v, std::numeric_limits<int64_t>::min());
}

// Absent gives 0.
void AnyIntegerOrZero(domain::Reader& r, std::string_view key, int64_t& member) {
  // As with the texts, the 0 for an absent key is the member's initial value, not an assignment.
  const canonical::Value* v = r.Optional(key);
  if (v != nullptr) member = r.IntegerValue(key, *v, std::numeric_limits<int64_t>::min());
}

}  // namespace

const domain::Fields<SessionContextSource>& SessionContextSource::Table() {
  using S = SessionContextSource;
  // A function-local static is initialised once, even with concurrent first calls, so the returned
  // reference stays valid for later callers.
  static const domain::Fields<S> table{
      Custom<&S::segment_id>("segment_id", &ExactText),
      Custom<&S::generation>("generation", &AnyInteger),
      Custom<&S::turn_id>("turn_id", &ExactText),
      Custom<&S::turn_ordinal>("turn_ordinal", &AnyInteger),
      Custom<&S::public_result_digest>("public_result_digest", &ExactText),
  };
  return table;
}

// A policy stored without a revision reads as revision 0, the same value a new policy starts with.
const domain::Fields<SessionContextCapturePolicy>& SessionContextCapturePolicy::Table() {
  using P = SessionContextCapturePolicy;
  static const domain::Fields<P> table{
      Boolean<&P::enabled>("enabled", false),
      Custom<&P::revision>("revision", &AnyIntegerOrZero),
  };
  return table;
}

const domain::Fields<CreateSideContextSessionCommand>& CreateSideContextSessionCommand::Table() {
  using C = CreateSideContextSessionCommand;
  // These keys enter the hashed request, so another spelling or order here gives the same command
  // a different tagged text.
  static const domain::Fields<C> table{
      Written<&C::parent_session_id>("ParentSessionID"),
      Written<&C::expected_parent_version>("ExpectedParentVersion"),
  };
  return table;
}

const domain::Fields<AdoptSideContextSessionCommand>& AdoptSideContextSessionCommand::Table() {
  using C = AdoptSideContextSessionCommand;
  // Both ids come before both versions; swapping the two ids yields another request, since each
  // has its own key.
  static const domain::Fields<C> table{
      Written<&C::parent_session_id>("ParentSessionID"),
      Written<&C::side_session_id>("SideSessionID"),
      Written<&C::expected_parent_version>("ExpectedParentVersion"),
      Written<&C::expected_side_version>("ExpectedSideVersion"),
  };
  return table;
}

const domain::Fields<SetSessionContextCapturePolicyCommand>&
SetSessionContextCapturePolicyCommand::Table() {
  using C = SetSessionContextCapturePolicyCommand;
  // Neither entry is OmitEmpty, so switching capture off for the first time still writes both
  // keys: {"Enabled":false,"ExpectedPolicyRevision":0}.
  static const domain::Fields<C> table{
      Written<&C::enabled>("Enabled"),
      Written<&C::expected_policy_revision>("ExpectedPolicyRevision"),
  };
  return table;
}

const domain::Fields<CaptureSessionWorkingContextCommand>&
CaptureSessionWorkingContextCommand::Table() {
  using C = CaptureSessionWorkingContextCommand;
  // Empty texts stay in the request as "". Policy and Source are written through their own tables,
  // which is why lower-case keys appear below these capitalised ones.
  static const domain::Fields<C> table{
      Written<&C::expected_context_revision>("ExpectedContextRevision"),
      Written<&C::policy>("Policy"),
      Written<&C::no_memory_writes>("NoMemoryWrites"),
      Written<&C::source>("Source"),
      Written<&C::user_request>("UserRequest"),
      Written<&C::assistant_report>("AssistantReport"),
      Written<&C::outcome>("Outcome"),
  };
  return table;
}

const domain::Fields<SideContextSessionEnvelope>& SideContextSessionEnvelope::Table() {
  using E = SideContextSessionEnvelope;
  // The session member is raw JSON: it is embedded as an object, not as a quoted string, and text
  // that does not parse fails the write.
  static const domain::Fields<E> table{
      Written<&E::session>("session"),
      Written<&E::parent_session_id>("parent_session_id"),
      Written<&E::relation_version>("relation_version"),
  };
  return table;
}

const domain::Fields<SessionContextCaptureReceipt>& SessionContextCaptureReceipt::Table() {
  using R = SessionContextCaptureReceipt;
  // The writer and the reader of content_hash must agree: OmitEmpty drops the key when the digest
  // is empty, so reading needs ExactTextOrEmpty. With ExactText, a stored
  // {"status":"capture_suppressed","revision":3} could not be read back.
  static const domain::Fields<R> table{
      Custom<&R::status>("status", &ExactTextOrEmpty),
      Custom<&R::revision>("revision", &AnyIntegerOrZero),
      OmitEmpty(Custom<&R::content_hash>("content_hash", &ExactTextOrEmpty)),
  };
  return table;
}

const domain::Fields<SessionContextObservation>& SessionContextObservation::Table() {
  using O = SessionContextObservation;
  // The source is read through its own table, so its five keys are required inside each
  // observation. The byte bounds on text are not checked here.
  static const domain::Fields<O> table{
      Custom<&O::kind>("kind", &ExactText),
      Custom<&O::text>("text", &ExactText),
      Model<&O::source>("source"),
      Custom<&O::outcome>("outcome", &ExactText),
      Timestamp<&O::captured_at>("captured_at"),
      Boolean<&O::truncated>("truncated", false),
      Boolean<&O::untrusted>("untrusted", false),
  };
  return table;
}

const domain::Fields<SessionContextRoot>& SessionContextRoot::Table() {
  using R = SessionContextRoot;
  static const domain::Fields<R> table{
      Written<&R::goal_id>("goal_id"),
      Written<&R::title>("title"),
      Written<&R::status>("status"),
      Written<&R::goal_version>("goal_version"),
      Written<&R::stream_version>("stream_version"),
  };
  return table;
}

const domain::Fields<SessionContextCheckpoint>& SessionContextCheckpoint::Table() {
  using C = SessionContextCheckpoint;
  // Only focus disappears when empty. The two lists are written as [] instead, so a consumer can
  // rely on their keys.
  static const domain::Fields<C> table{
      Written<&C::checkpoint_id>("checkpoint_id"),
      Written<&C::stream_version>("stream_version"),
      Written<&C::summary>("summary"),
      OmitEmpty(Written<&C::focus>("focus")),
      Written<&C::next_actions>("next_actions"),
      Written<&C::blockers>("blockers"),
  };
  return table;
}

const domain::Fields<SessionContextProjection>& SessionContextProjection::Table() {
  using P = SessionContextProjection;
  // OmitEmpty marks what may not apply: the link to a parent, the reason, the last capture, the
  // root and the checkpoint. Zero and false are otherwise still written, so context_revision 0
  // appears while relation_version 0 does not.
  static const domain::Fields<P> table{
      Written<&P::schema_version>("schema_version"),
      Written<&P::source>("source"),
      Written<&P::scope>("scope"),
      OmitEmpty(Written<&P::parent_session_id>("parent_session_id")),
      OmitEmpty(Written<&P::relation_version>("relation_version")),
      Written<&P::context_revision>("context_revision"),
      Written<&P::capture_policy>("capture_policy"),
      Written<&P::status>("status"),
      OmitEmpty(Written<&P::unavailable_reason>("unavailable_reason")),
      Written<&P::observed_at>("observed_at"),
      OmitEmpty(Written<&P::captured_at>("captured_at")),
      OmitEmpty(Written<&P::latest_source>("latest_source")),
      Written<&P::observations>("observations"),
      OmitEmpty(Written<&P::root>("root")),
      OmitEmpty(Written<&P::checkpoint>("checkpoint")),
      Written<&P::shared_memories>("shared_memories"),
      Written<&P::truncated>("truncated"),
      Written<&P::untrusted>("untrusted"),
      Written<&P::external_state_unverified>("external_state_unverified"),
  };
  return table;
}

}  // namespace darovidiz::core
