// The turn records, the request rules and fingerprint, and the small steps of the preparation
// that stand in for services of their own: the catalog selection, the forced-turn lookup, the
// owner id and the collision with a turn that still owns the session.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "acp/connection/session_updates.h"
#include "acp/route/attachments.h"
#include "acp/route/computer_use_intents.h"
#include "acp/route/session_title.h"
#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/sync/memo.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/fingerprint.h"
#include "sessionhost/host/host.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host/runtime_listings.h"
#include "sessionhost/host/turns/prepare_internal.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

using domain::OmitEmpty;
using domain::Written;

// Each Table() pairs a record's members with the names they are written under. The table is a
// function-local static: it is built once, on the first call, which C++ makes thread-safe, and the
// returned reference stays good for the rest of the run.
const domain::Fields<TurnUsage>& TurnUsage::Table() {
  using U = TurnUsage;
  static const domain::Fields<U> table{
      OmitEmpty(Written<&U::cost_usd_ticks>("cost_usd_ticks")),
      OmitEmpty(Written<&U::cost_provenance>("cost_provenance")),
      Written<&U::input_tokens>("input_tokens"),
      Written<&U::output_tokens>("output_tokens"),
      Written<&U::total_tokens>("total_tokens"),
  };
  return table;
}

const domain::Fields<ContextCapturePolicyReceipt>& ContextCapturePolicyReceipt::Table() {
  using P = ContextCapturePolicyReceipt;
  static const domain::Fields<P> table{
      Written<&P::enabled>("enabled"),
      Written<&P::revision>("revision"),
  };
  return table;
}

const domain::Fields<ContextCaptureAdmissionReceipt>& ContextCaptureAdmissionReceipt::Table() {
  using A = ContextCaptureAdmissionReceipt;
  static const domain::Fields<A> table{
      Written<&A::available>("available"),
      Written<&A::policy>("policy"),
      Written<&A::no_memory_writes>("no_memory_writes"),
      Written<&A::context_revision>("context_revision"),
  };
  return table;
}

const domain::Fields<AcceptedTurn>& AcceptedTurn::Table() {
  using T = AcceptedTurn;
  // Member and written name differ in one place: assistant goes out as "assistant_text". Renaming
  // a member is harmless here, but changing a quoted string changes the record's written form.
  static const domain::Fields<T> table{
      OmitEmpty(Written<&T::usage>("usage")),
      OmitEmpty(Written<&T::generation>("generation")),
      OmitEmpty(Written<&T::context_capture_admission>("context_capture_admission")),
      Written<&T::id>("id"),
      Written<&T::session_id>("session_id"),
      Written<&T::segment_ordinal>("segment_ordinal"),
      Written<&T::status>("status"),
      Written<&T::assistant>("assistant_text"),
      Written<&T::input_fingerprint>("input_fingerprint"),
      Written<&T::created_at_ms>("created_at_ms"),
      Written<&T::claude_ultracode>("claude_ultracode"),
      OmitEmpty(Written<&T::failure_classification>("failure_classification")),
      OmitEmpty(Written<&T::failure_stage>("failure_stage")),
      Written<&T::continuity>("continuity"),
      OmitEmpty(Written<&T::fresh_conversation>("fresh_conversation")),
  };
  return table;
}

const domain::Fields<ContinuityCriterion>& ContinuityCriterion::Table() {
  using C = ContinuityCriterion;
  static const domain::Fields<C> table{
      Written<&C::description>("description"),
      Written<&C::status>("status"),
  };
  return table;
}

const domain::Fields<ContinuityReceipt>& ContinuityReceipt::Table() {
  using R = ContinuityReceipt;
  static const domain::Fields<R> table{
      Written<&R::schema_version>("schema_version"),
      Written<&R::binding_state>("binding_state"),
      Written<&R::root_goal_id>("root_goal_id"),
      Written<&R::root_title>("root_title"),
      Written<&R::root_description>("root_description"),
      Written<&R::root_status>("root_status"),
      Written<&R::criteria>("criteria"),
      Written<&R::goal_version>("goal_version"),
      Written<&R::stream_version>("stream_version"),
      Written<&R::observed_at_ms>("observed_at_ms"),
      Written<&R::text_truncated>("text_truncated"),
      Written<&R::criteria_truncated>("criteria_truncated"),
      Written<&R::content_hash>("content_hash"),
  };
  return table;
}

// Gives a pointer into the value the context returned, not a copy, so it must not outlive that
// value. The pointer form of any_cast gives null when another type is stored under the key, so a
// wrong type and a missing value look the same to the caller and nothing throws.
const TrustedTurnPreparation* TrustedPreparationOf(const sync::Context& ctx) {
  const std::any* v = ctx.Value(&kTrustedTurnPreparationKey);
  return v ? std::any_cast<TrustedTurnPreparation>(v) : nullptr;
}

// The match is exact and case-sensitive. Every other status, the empty one included, counts as not
// yet finished.
bool TerminalStatus(std::string_view status) {
  return status == "completed" || status == "ambiguous" || status == "failed" ||
         status == "cancelled";
}

// Hashes the same parts as the first entry of ComputeSegmentJournalKeys, with generation fixed at
// "1", so both give the same key for a segment. The two must change together.
std::string RuntimeSegmentJournalKey(std::string_view session_id, int64_t ordinal) {
  const std::string n = std::to_string(ordinal);
  return Opaque("rs_", {session_id, n, "1"});
}

namespace {

// The list runs from generation 1 upward, so entry i belongs to generation i + 1: generation 3
// gives the keys of 1, 2 and 3. Generation 1 is always present, even when the argument is zero or
// negative, so the list is never empty.
std::vector<std::string> ComputeSegmentJournalKeys(std::string_view session_id, int64_t ordinal,
                                                   int64_t generation) {
  const std::string n = std::to_string(ordinal);
  std::vector<std::string> out{Opaque("rs_", {session_id, n, "1"})};
  // Past the limit the list is just the generation 1 key, not a list cut off at the limit. This
  // keeps a huge generation from costing one hash per step.
  if (generation > kMaxJournalKeyGeneration) return out;
  for (int64_t g = 2; g <= generation; ++g)
    out.push_back(Opaque("rs_", {session_id, n, std::to_string(g)}));
  return out;
}

// The handles are a function of the session id, the ordinal and the generation alone, and each
// costs a SHA-256: a segment's list is computed once and kept under exactly those three (the two
// numbers' eight bytes each, then the session id's bytes). At most 1,024 lists of 4 MiB in all.
using SegmentKeys = std::shared_ptr<const std::vector<std::string>>;

// The memo is allocated once and never deleted, so no destructor runs at exit while another thread
// may still be using it.
platform::sync::BoundedMemo<SegmentKeys>& RememberedSegmentKeys() {
  static auto* memo = new platform::sync::BoundedMemo<SegmentKeys>(1024, size_t{4} << 20);
  return *memo;
}

// The numbers take fixed places in front and the session id comes last, so no separator is needed
// and two different triples cannot give the same key. A 10-byte session id gives a 26-byte key.
// The numbers are copied in the machine's own byte order, which suits a lookup key but not a
// stored or shared one.
std::string SegmentKeysKey(std::string_view session_id, int64_t ordinal, int64_t generation) {
  std::string key(16 + session_id.size(), '\0');
  std::memcpy(key.data(), &ordinal, 8);
  std::memcpy(key.data() + 8, &generation, 8);
  std::memcpy(key.data() + 16, session_id.data(), session_id.size());
  return key;
}

}  // namespace

// Looks in the memo first, and computes and remembers the list on a miss. Two threads that miss
// together may both compute it, which costs time but gives equal lists. The list is const and
// shared, so a caller can go on reading it after the memo has dropped it.
std::shared_ptr<const std::vector<std::string>> SharedRuntimeSegmentJournalKeys(
    std::string_view session_id, int64_t ordinal, int64_t generation) {
  const std::string key = SegmentKeysKey(session_id, ordinal, generation);
  if (std::optional<SegmentKeys> kept = RememberedSegmentKeys().Find(key)) return *kept;
  auto keys = std::make_shared<const std::vector<std::string>>(
      ComputeSegmentJournalKeys(session_id, ordinal, generation));
  // The weight counted against the memo's byte limit is each string object plus its characters. It
  // is an estimate that leaves out the vector itself and the lookup key.
  size_t bytes = 0;
  for (const std::string& k : *keys) bytes += sizeof(std::string) + k.size();
  RememberedSegmentKeys().Remember(key, keys, bytes);
  return keys;
}

// Copies the shared list for callers that want a vector of their own. Code that only reads should
// use the shared form and avoid the copy.
std::vector<std::string> RuntimeSegmentJournalKeys(std::string_view session_id, int64_t ordinal,
                                                   int64_t generation) {
  return *SharedRuntimeSegmentJournalKeys(session_id, ordinal, generation);
}

namespace {

// Keeps an absent value apart from an empty one: absent becomes null and "" stays a string, so the
// two lead to different fingerprints.
canonical::Value Opt(const std::optional<std::string>& v) {
  return v ? canonical::Value(*v) : canonical::Value(canonical::Null{});
}

// The range starts at '!', so a space fails as well as control characters. Bytes from 0x80 up fail
// whether char is signed (they are negative, below '!') or unsigned (they are above '~'). An empty
// string passes, so callers must check for that themselves.
bool PrintableASCII(std::string_view s) {
  for (char c : s)
    if (c < '!' || c > '~') return false;
  return true;
}

}  // namespace

namespace {

// Allows up to eight connections, each with an id of 1 to 128 characters. Uniqueness is of the id
// and kind together: "x" as "app" and "x" as "mcp" may both appear, but "x" as "app" twice is
// refused.
Status ValidateNativeConnections(const std::vector<NativeConnection>& connections) {
  static const RE2 kID(R"(^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$)");
  if (connections.size() > 8) return errors::Fail(kErrInvalidRequest);
  std::set<std::pair<std::string, std::string>> seen;
  for (const NativeConnection& c : connections) {
    if (!RE2::FullMatch(c.id, kID) || (c.kind != "app" && c.kind != "mcp") ||
        !seen.insert({c.id, c.kind}).second)
      return errors::Fail(kErrInvalidRequest);
  }
  return {};
}

// Checks each reference alone, then the size of the whole list. Session ids must be distinct, and
// the title and context limits (120 and 4,096) count bytes, not characters.
Status ValidateSessionReferences(const std::vector<SessionReference>& references) {
  const auto bad = [] { return errors::Fail(kErrInvalidRequest); };
  if (references.size() > 4) return bad();
  auto clean = [](std::string_view s) {
    return platform::text::ValidUTF8(s) && s.find('\0') == std::string_view::npos;
  };
  std::set<std::string> ids;
  canonical::Array list;
  for (const SessionReference& r : references) {
    if (!Matches(Patterns().identifier, r.session_id) || !ids.insert(r.session_id).second ||
        (r.lane != "main" && r.lane != "side") || r.title.size() > 120 ||
        r.context.size() >= 4097 || !clean(r.title) || !clean(r.context))
      return bad();
    // The context travels as a string, but that string must itself be the JSON text of an object.
    // It is decoded only to be checked; the list below and the fingerprint use the original
    // string.
    auto context = canonical::Decode(r.context);
    if (!context || !context->IsObject()) return bad();
    const canonical::ObjectView o = context->AsObject();
    // A missing or non-string member comes back as "\x01", which equals none of the values
    // accepted below, so it fails the same comparison as a wrong value and needs no branch of its
    // own.
    auto text = [&](std::string_view key) -> std::string_view {
      const canonical::Value* v = o.Find(key);
      return v != nullptr && v->IsString() ? v->AsString() : std::string_view("\x01");
    };
    // Only a JSON true counts. A missing member, false, the number 1 and the string "true" all
    // give false.
    auto yes = [&](std::string_view key) {
      const canonical::Value* v = o.Find(key);
      return v != nullptr && v->IsBool() && v->AsBool();
    };
    const std::string_view source = text("source");
    if ((source != "core_session_context" && source != "session_host_context" &&
         source != "imported_public_history") ||
        text("scope") != "own_session" || !yes("untrusted") || !yes("external_state_unverified"))
      return bad();
    list.emplace_back(canonical::Object{{"session_id", r.session_id},
                                        {"title", r.title},
                                        {"lane", r.lane},
                                        {"context", r.context}});
  }
  // The bound is of the list as the prompt frames it, with "<", ">" and "&" escaped.
  auto form = canonical::Encode(canonical::Value(std::move(list)));
  // References that pass one by one can still fail together. Four full contexts are 16,384 bytes
  // before encoding, and each quote inside them gains a backslash when the context is written as a
  // JSON string, which can carry the list over 20,000. A list that cannot be encoded is refused
  // too.
  if (!form || canonical::EscapeHTMLSensitive(*form).size() > 20000) return bad();
  return {};
}

// Goal version and policy revision count from 1, while a stream version of 0 is valid. The scope
// fingerprint may be absent, but if present it must be a digest.
Status ValidateFrontGoalStart(const FrontGoalStart& f) {
  if (f.schema_version != 1 || !Matches(Patterns().identifier, f.expected_goal_id) ||
      f.expected_goal_version < 1 || f.expected_stream_version < 0 ||
      f.expected_policy_revision < 1 ||
      !Matches(Patterns().hex_digest, f.expected_policy_content_hash) ||
      (f.expected_scope_fingerprint &&
       !Matches(Patterns().hex_digest, *f.expected_scope_fingerprint)))
    return errors::Fail(kErrInvalidRequest);
  return {};
}

// Stricter than the start claim: the scope fingerprint is required here, and the claim must also
// name the completed turn it rests on, with that turn's input fingerprint and receipt digest.
Status ValidateFrontGoalCheck(const FrontGoalCheck& f) {
  const HostPatterns& p = Patterns();
  if (f.schema_version != 1 || !Matches(p.identifier, f.expected_goal_id) ||
      f.expected_goal_version < 1 || f.expected_stream_version < 0 ||
      f.expected_policy_revision < 1 || !Matches(p.idempotency_key, f.source_completed_turn_id) ||
      !Matches(p.hex_digest, f.expected_policy_content_hash) ||
      !Matches(p.hex_digest, f.expected_scope_fingerprint) ||
      !Matches(p.hex_digest, f.source_input_fingerprint) ||
      !Matches(p.hex_digest, f.source_receipt_digest))
    return errors::Fail(kErrInvalidRequest);
  return {};
}

// Copies the attachments into the acp form so that the acp rules decide. An absent MIME type
// becomes "", so absent and empty are judged alike, as they are in the fingerprint.
Status ValidateRequestAttachments(const std::vector<Attachment>& attachments) {
  std::vector<acp::Attachment> list;
  for (const Attachment& a : attachments)
    list.push_back({a.type, a.name, a.mime_type.value_or(""), a.data, a.text});
  if (!acp::ValidateAttachments(list)) return errors::Fail(kErrInvalidRequest);
  return {};
}

// Same approach as for attachments: an absent app id or label is passed on as an empty string, and
// any refusal becomes the one invalid-request error.
Status ValidateRequestIntents(const std::vector<ComputerUseIntent>& intents) {
  std::vector<acp::ComputerUseIntent> list;
  for (const ComputerUseIntent& i : intents)
    list.push_back({i.service, i.app_id.value_or(""), i.label.value_or("")});
  if (!acp::ValidateComputerUseIntents(list)) return errors::Fail(kErrInvalidRequest);
  return {};
}

Status ValidateTitleRequest(const std::optional<SessionTitleRequest>& title) {
  if (!title) return {};
  if (!acp::ValidateSessionTitleRequest(acp::SessionTitleRequest{title->token}))
    return errors::Fail(kErrInvalidRequest);
  return {};
}

// The digest is recomputed from the content, so a context cannot carry a hash that belongs to
// other text. The hashing comes last, after the size limit of 24,576 bytes and the other cheap
// checks have passed.
bool ValidProjectSkillContext(const SkillContext& s) {
  return s.provenance == "project" && Matches(Patterns().skill_name, s.id) && !s.content.empty() &&
         s.content.size() <= 24576 && s.content.find('\0') == std::string::npos &&
         s.content_sha256.size() == 64 && Matches(Patterns().hex_digest, s.content_sha256) &&
         platform::crypto::SHA256Hex(s.content) == s.content_sha256;
}

}  // namespace

// Builds one JSON object from the request and returns its canonical digest. The idempotency key
// and the continuity fence id are not part of it, so requests that differ only there share a
// fingerprint. Any change to a name, or to when a member is written, changes the result for
// requests that carry it.
Result<std::string> RequestFingerprint(const TurnRequest& r) {
  const auto bad = [] { return errors::Fail(kErrInvalidRequest); };
  // What the members must still satisfy here, whoever built the request.
  if (r.speed && *r.speed != "normal" && *r.speed != "fast" && *r.speed != "ultrafast")
    return bad();
  // The older flag and the named speed must agree. Fast with no speed passes, fast with "fast"
  // passes, and fast with "normal" or "ultrafast" is refused.
  if (r.fast && r.speed && *r.speed != "fast") return bad();
  if (r.context_window_tokens &&
      (*r.context_window_tokens < 1 || *r.context_window_tokens > 2'000'000'000))
    return bad();
  // No host is known here, so the host list is empty. ValidateTurnRequest runs the same check
  // again with the real host id.
  if (!ValidateClaudeExplicitModel(r, {})) return bad();
  DZ_TRY(ValidateNativeConnections(r.native_connections));
  DZ_TRY(ValidateRequestAttachments(r.attachments));
  DZ_TRY(ValidateRequestIntents(r.computer_use_intents));
  DZ_TRY(ValidateTitleRequest(r.session_title_request));

  canonical::Object o;
  // The eight members from here to policy_intent are always written, with null for an absent one.
  // Those after them are written only when set. Moving a member from one group to the other would
  // change the fingerprint of requests that leave it out.
  o.Set("input", canonical::Value(r.input));
  o.Set("model", Opt(r.model));
  o.Set("effort", Opt(r.effort));
  o.Set("fast", canonical::Value(r.fast));
  o.Set("command", Opt(r.command));
  o.Set("skill", Opt(r.skill));
  o.Set("expected_generation", canonical::Value(r.expected_generation));
  if (r.policy_intent.text.empty()) {
    o.Set("policy_intent", canonical::Value(canonical::Null{}));
  } else {
    // The policy intent goes in through its canonical form, not as the raw text, and a failure to
    // produce that form ends the call with its error.
    o.Set("policy_intent", DZ_TRY(CanonicalRawJSON(r.policy_intent.text)));
  }
  // An absent speed is left out and not read as "normal", so those two requests have different
  // fingerprints.
  if (r.speed) o.Set("speed", canonical::Value(*r.speed));
  if (r.context_window_tokens)
    o.Set("context_window_tokens", canonical::Value(*r.context_window_tokens));
  if (r.claude_explicit_model)
    o.Set("claude_explicit_model",
          canonical::Value(canonical::Object{
              {"model_id", canonical::Value(r.claude_explicit_model->model_id)}}));
  if (!r.native_connections.empty()) {
    canonical::Array a;
    for (const auto& c : r.native_connections)
      a.emplace_back(
          canonical::Object{{"id", canonical::Value(c.id)}, {"kind", canonical::Value(c.kind)}});
    o.Set("native_connections", canonical::Value(std::move(a)));
  }
  // Only the digest of the imported context enters the object, and under a name that differs from
  // the member's.
  if (!r.import_context_digest.empty())
    o.Set("import_context_sha256", canonical::Value(r.import_context_digest));
  if (r.front_goal_start) {
    const FrontGoalStart& f = *r.front_goal_start;
    canonical::Object start{
        {"schema_version", f.schema_version},
        {"expected_goal_id", f.expected_goal_id},
        {"expected_goal_version", f.expected_goal_version},
        {"expected_stream_version", f.expected_stream_version},
        {"expected_policy_revision", f.expected_policy_revision},
        {"expected_policy_content_hash", f.expected_policy_content_hash},
    };
    // Left out when absent, not written as null, unlike model or effort above.
    if (f.expected_scope_fingerprint)
      start.Set("expected_scope_fingerprint", canonical::Value(*f.expected_scope_fingerprint));
    o.Set("front_goal_start", canonical::Value(std::move(start)));
  }
  if (r.front_goal_check) {
    const FrontGoalCheck& f = *r.front_goal_check;
    o.Set("front_goal_check", canonical::Value(canonical::Object{
                                  {"schema_version", f.schema_version},
                                  {"expected_goal_id", f.expected_goal_id},
                                  {"expected_goal_version", f.expected_goal_version},
                                  {"expected_stream_version", f.expected_stream_version},
                                  {"expected_policy_revision", f.expected_policy_revision},
                                  {"expected_policy_content_hash", f.expected_policy_content_hash},
                                  {"expected_scope_fingerprint", f.expected_scope_fingerprint},
                                  {"source_completed_turn_id", f.source_completed_turn_id},
                                  {"source_input_fingerprint", f.source_input_fingerprint},
                                  {"source_receipt_digest", f.source_receipt_digest},
                              }));
  }
  // Entries are added in request order, so the same attachments in another order are a different
  // request. The same goes for the other lists here.
  if (!r.attachments.empty()) {
    canonical::Array a;
    for (const auto& at : r.attachments) {
      canonical::Object item{{"type", at.type}, {"name", at.name}};
      // Empty strings are dropped like absent ones: an attachment with mime_type "" has the same
      // fingerprint as one without it.
      if (at.mime_type && !at.mime_type->empty()) item.Set("mime_type", *at.mime_type);
      if (!at.data.empty()) item.Set("data", at.data);
      if (!at.text.empty()) item.Set("text", at.text);
      a.emplace_back(std::move(item));
    }
    o.Set("attachments", canonical::Value(std::move(a)));
  }
  if (r.skill_context) {
    // Label and description only describe the skill; they do not change the turn.
    const auto& s = *r.skill_context;
    o.Set("skill_context",
          canonical::Value(canonical::Object{{"id", canonical::Value(s.id)},
                                             {"provenance", canonical::Value(s.provenance)},
                                             {"content_sha256", canonical::Value(s.content_sha256)},
                                             {"content", canonical::Value(s.content)}}));
  }
  if (!r.session_references.empty()) {
    canonical::Array a;
    for (const auto& s : r.session_references)
      a.emplace_back(canonical::Object{{"session_id", canonical::Value(s.session_id)},
                                       {"title", canonical::Value(s.title)},
                                       {"lane", canonical::Value(s.lane)},
                                       {"context", canonical::Value(s.context)}});
    o.Set("session_references", canonical::Value(std::move(a)));
  }
  if (!r.computer_use_intents.empty()) {
    canonical::Array a;
    for (const auto& i : r.computer_use_intents) {
      canonical::Object item{{"service", i.service}};
      if (i.app_id && !i.app_id->empty()) item.Set("app_id", *i.app_id);
      if (i.label && !i.label->empty()) item.Set("label", *i.label);
      a.emplace_back(std::move(item));
    }
    o.Set("computer_use_intents", canonical::Value(std::move(a)));
  }
  // Mode is written whenever it is present, even if empty, while the two flags below are written
  // only when true. A false flag therefore leaves no trace, unlike fast, which is always written.
  if (r.mode) o.Set("mode", canonical::Value(*r.mode));
  if (r.claude_ultracode) o.Set("claude_ultracode", canonical::Value(true));
  if (r.no_memory_writes) o.Set("no_memory_writes", canonical::Value(true));
  if (r.session_title_request)
    o.Set("session_title_request",
          canonical::Value(
              canonical::Object{{"token", canonical::Value(r.session_title_request->token)}}));
  auto sum = canonical::Sum(canonical::Value(std::move(o)));
  if (!sum) return errors::Fail(kErrInvalidRequest);
  return *sum;
}

// Runs the checks in the numbered order and returns the first failure. It only reads the request,
// so a refusal leaves nothing to undo.
Status ValidateTurnRequest(std::string_view host_id, const TurnRequest& r) {
  // A context window is accepted for "grok_build" alone: 200,000 is in range, but is refused for
  // any other host.
  const auto bad = [] { return errors::Fail(kErrInvalidRequest); };
  // 1-3. Context window, title request, the explicit Claude model.
  if (r.context_window_tokens &&
      (*r.context_window_tokens < 1 || *r.context_window_tokens > 2'000'000'000 ||
       host_id != "grok_build"))
    return bad();
  DZ_TRY(ValidateTitleRequest(r.session_title_request));
  DZ_TRY(ValidateClaudeExplicitModel(r, {std::string(host_id)}));
  // 4. Native connections, computer-use intents, session references (never with a front goal).
  DZ_TRY(ValidateNativeConnections(r.native_connections));
  DZ_TRY(ValidateRequestIntents(r.computer_use_intents));
  DZ_TRY(ValidateSessionReferences(r.session_references));
  if (!r.session_references.empty() && (r.front_goal_start || r.front_goal_check)) return bad();
  // 5-6. Front-goal claims.
  if (r.front_goal_start) {
    DZ_TRY(ValidateFrontGoalStart(*r.front_goal_start));
    // A start claim stands alone: it cannot come with a check claim, a policy intent or a
    // continuity fence.
    if (r.front_goal_check || !r.policy_intent.text.empty() || !r.continuity_fence_id.empty())
      return bad();
  }
  if (r.front_goal_check) {
    DZ_TRY(ValidateFrontGoalCheck(*r.front_goal_check));
    // A check needs a generation of at least 1, while other requests may send 0.
    if (r.expected_generation <= 0 || !r.policy_intent.text.empty() ||
        !r.continuity_fence_id.empty())
      return bad();
  }
  // 7-9. Attachments, input, key and generation.
  DZ_TRY(ValidateRequestAttachments(r.attachments));
  // Blank input is allowed only when there is at least one attachment.
  if (r.attachments.empty() && platform::text::IsBlank(r.input)) return bad();
  // The limit of 32,000 is in bytes, so text outside ASCII reaches it with fewer characters.
  if (r.input.find('\0') != std::string::npos || r.input.size() > 32000 ||
      !platform::text::ValidUTF8(r.input))
    return bad();
  if (!Matches(Patterns().idempotency_key, r.idempotency_key) || r.expected_generation < 0)
    return bad();
  // 10-11. Command or skill, and a project skill's context.
  if (r.command && r.skill) return bad();
  // The order matters: r.skill is tested before it is dereferenced, and the content is hashed only
  // once the id matches the chosen skill.
  if (r.skill_context && (!r.skill || r.command || r.skill_context->id != *r.skill ||
                          !ValidProjectSkillContext(*r.skill_context)))
    return bad();
  // 12. A model id with a slash escapes the shape rule, but never carries a control character.
  auto control = [](std::string_view s) {
    // The casts are needed where char is signed. Without them the bytes of a non-ASCII character
    // would be negative, fall below 0x20 and be taken for control characters.
    return std::any_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
    });
  };
  if (r.model) {
    // This host has its own id rule, which replaces the length, control-character and shape checks
    // of the other branch.
    if (host_id == "qwen_code") {
      if (!ValidQwenModelID(*r.model)) return bad();
    } else if (r.model->size() > 160 || control(*r.model) ||
               (!Matches(Patterns().model_id, *r.model) &&
                r.model->find('/') == std::string::npos)) {
      return bad();
    }
  }
  // 13-16. Effort, mode, command and skill names.
  if (r.effort && !Matches(Patterns().identifier, *r.effort)) return bad();
  // The empty case is tested separately because PrintableASCII accepts an empty string.
  if (r.mode && (r.mode->empty() || r.mode->size() > 160 || !PrintableASCII(*r.mode))) return bad();
  if (r.command && !acp::ValidSlashCommandID(*r.command)) return bad();
  if (r.skill && !Matches(Patterns().skill_name, *r.skill)) return bad();
  return {};
}

// Uses the id source from the options when one is set, otherwise a random id. A failed draw and an
// id of the wrong shape give the same error, so the source's own error is not passed on.
Result<std::string> Host::DrawOwnerID() {
  auto id = options_.new_id ? options_.new_id() : RandomID();
  if (!id || !Matches(Patterns().idempotency_key, *id))
    return errors::Fail(errors::Error("turn preparation owner is unavailable"));
  return *id;
}

// Asks whether the store holds a forced interruption for this turn. The lookup is an optional
// ability of the store, found by the cast; a store without it gives false.
bool Host::TurnForced(const sync::Context& ctx, std::string_view session_id, std::string_view key) {
  auto* forced = dynamic_cast<ForceResetStore*>(store_);
  if (forced == nullptr) return false;
  auto found = forced->ForcedInterruption(ctx, session_id, key);
  // A failed lookup counts as forced. A lookup error gives true, a successful lookup with no
  // record gives false, and one with a record gives true.
  return !found || found->has_value();
}

// Checks a chosen skill against the host's cached catalog, and a chosen command against what the
// session's runtime lists now. With neither there is nothing to check. If both were set the
// command would decide, but ValidateTurnRequest refuses that pair.
Status Host::ValidateCatalogSelection(const sync::Context& ctx, std::string_view host_id,
                                      std::string_view session_id, const TurnRequest& r) {
  if (!r.command && !r.skill) return {};
  if (r.skill && !r.command) {
    std::vector<CatalogEntry> skills;
    std::optional<SkillContext> stored;
    {
      // The catalog and the stored context are copied under one shared lock, so they come from the
      // same moment, and the comparisons below run after it is released.
      std::shared_lock lock(state_.mu);
      if (auto it = state_.catalogs.find(host_id); it != state_.catalogs.end()) skills = it->second;
      if (auto it = state_.project_skill_contexts.find(host_id);
          it != state_.project_skill_contexts.end()) {
        if (auto c = it->second.find(*r.skill); c != it->second.end()) stored = c->second;
      }
    }
    // Only the first entry of the id counts.
    auto it = std::find_if(skills.begin(), skills.end(),
                           [&](const CatalogEntry& e) { return e.id == *r.skill; });
    if (it == skills.end()) return errors::Fail(kErrInvalidRequest);
    // Whether the request carries a context decides which kind of skill it may name. With one, the
    // entry must be a project skill and both digest and content must equal the stored copy, so
    // text that has since changed is refused. Without one, it must be a runtime skill with native
    // invocation.
    if (r.skill_context) {
      if (it->provenance != "project" || !stored ||
          stored->content_sha256 != r.skill_context->content_sha256 ||
          stored->content != r.skill_context->content)
        return errors::Fail(kErrInvalidRequest);
    } else if (it->provenance != "runtime" || !it->native_invocation) {
      return errors::Fail(kErrInvalidRequest);
    }
    return {};
  }
  // This call is made without holding the state lock, and its error goes straight back to the
  // caller.
  const std::vector<CatalogEntry> commands =
      DZ_TRY(runtime_listings_->SessionRuntimeCommands(ctx, host_id, session_id));
  if (std::none_of(commands.begin(), commands.end(),
                   [&](const CatalogEntry& e) { return e.id == *r.command; })) {
    // An unlisted command gets its own 409 fault, not the general invalid-request error, so a
    // caller can tell a command that is not on offer from a malformed request.
    return errors::Fail(MakeFault("native_command_unavailable", 409,
                                  "This command is no longer advertised by the current native "
                                  "session."));
  }
  return {};
}

// Replaces a collision error with one that describes the running turn, but only if the error names
// an unresolved turn and that turn is live in this host. Otherwise the error comes back unchanged.
errors::Error Host::NameRunningTurn(const errors::Error& collision) {
  const auto* named = errors::As<UnresolvedTurnFault>(collision);
  if (named == nullptr || named->code != kUnresolvedTurnCode) return collision;
  {
    // The lock covers only the lookup, so the turn may end before the caller sees the answer.
    std::shared_lock lock(state_.mu);
    if (!state_.live_turns.contains(named->turn_id)) return collision;
  }
  // The new error joins the general collision error with the turn's key, id, generation and phase.
  // The error passed in is not part of it.
  return *errors::Join({kErrAdmissionCollision, RunningTurn(named->idempotency_key, named->turn_id,
                                                            named->generation, named->phase)});
}

// Turns a lost claim into a recorded refusal: it builds the turn, opens its journal entry, and
// then either reports a replay or completes the entry as failed and returns the claim error.
Host::PrepareResult Host::RejectPreparationCollision(
    const sync::Context& ctx, std::string_view host_id, std::string_view session_id,
    std::string_view fingerprint, const TurnRequest& request, const std::optional<Session>& session,
    const core::SessionReceipt& core_session, const errors::Error& claim_error) {
  PrepareResult r;
  // The journal identity needs the ordinal of an active segment on this host. Without one nothing
  // can be recorded, so the claim error is returned at once.
  if (!session || !session->active || session->active->host_id != host_id) {
    r.error = claim_error;
    return r;
  }
  PreparedTurn& turn = r.turn;
  turn.session = *session;
  turn.segment = *session->active;
  turn.request = request;
  turn.fingerprint = std::string(fingerprint);
  auto continuity = BuildContinuity(NowMS(), core_session);
  if (!continuity) {
    r.error = continuity.error();
    return r;
  }
  turn.continuity = *continuity;
  // The identity includes both the idempotency key and the fingerprint, along with the host,
  // session and segment. It must be set before Begin, and Complete below uses the same one.
  turn.identity = JournalIdentityOf(host_id, session_id, turn.segment.ordinal,
                                    request.idempotency_key, fingerprint);
  auto begun = journal_->Begin(ctx, turn.identity, std::nullopt, std::nullopt);
  if (!begun) {
    r.error = begun.error();
    return r;
  }
  // The creation time comes from the journal's entry and not from this call's clock, so a replay
  // keeps the time of that entry.
  turn.created_at_ms = begun->entry.created_at.UnixMillis();
  // On a replay no error is set and the claim error is dropped. The caller must look at replayed
  // to tell this from a turn that was prepared.
  if (begun->disposition == sessionjournal::kReplay) {
    r.replayed = true;
    return r;
  }
  // The refusal is answered only once its failed entry is recorded, so that the repeat replays
  // it; a journal that cannot record it answers its own error instead.
  if (Status completed = journal_->Complete(
          ctx, turn.identity, FailedReceipt(turn, "turn_preparation_conflict"), "failed");
      !completed) {
    r.error = completed.error();
    return r;
  }
  r.error = claim_error;
  return r;
}

}  // namespace darovidiz::sessionhost::host
