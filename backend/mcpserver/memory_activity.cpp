/*
 * Follows a memory tool call from its raw request line to the outcome reported to an observer. The
 * line yields an origin that travels in the call context, and Begin reads it back to open an
 * envelope, whose token Complete needs before it reports anything. In between, MemoryResultService
 * passes query and write results to the envelope, which turns them into an outcome and a count.
 * HeldCompletion can own the envelope until the answer is written. Contexts carry the envelope,
 * slot and service as raw pointers, so these must outlive lookups through them. Separately,
 * validation errors of a write become text through a fixed table.
 */
#include "mcpserver/memory_activity.h"

#include <algorithm>
#include <any>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/domain/reader.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Value;

// The keys of the two context values; only their addresses count.
char kOriginKey = 0;
char kEnvelopeKey = 0;
char kHeldKey = 0;
char kServiceKey = 0;

// The messages of the memory write paths.
struct PathMessage {
  // Matched exactly, so paths below a list are spelled without an index, in the form
  // MemoryValidationPath returns.
  std::string_view path;
  std::string_view message;
};
// A path absent from this table is left out of the refusal text, so a new write field needs an
// entry here to be named there.
constexpr PathMessage kWritePaths[] = {
    {"write", "Supply a typed memory object."},
    {"write.memory_id", "Supply a nonempty memory_id of at most 160 characters."},
    {"write.goal_id", "Use a nonempty goal_id of at most 160 characters, or omit it."},
    {"write.owner_agent_id",
     "Agent-private memory requires a nonempty owner_agent_id of at most 160 characters."},
    {"write.visibility", "Use shared or agent_private visibility."},
    {"write.payload", "Supply a typed payload matching its kind."},
    {"write.payload.kind", "Use working, episodic, semantic or procedural payload kind."},
    {"write.payload.key", "Supply a working-memory key containing 1\u2013300 characters."},
    {"write.payload.value",
     "Supply a working-memory value; any JSON value, including null, is allowed."},
    {"write.payload.purpose", "Use a string purpose, or omit it."},
    {"write.payload.expires_at",
     "Use an RFC 3339 expires_at timestamp with a UTC offset and at most microsecond "
     "precision, or omit it."},
    {"write.payload.episode_id", "Supply a nonempty episode_id of at most 160 characters."},
    {"write.payload.summary", "Supply an episodic summary containing 1\u201310000 characters."},
    {"write.payload.occurred_at",
     "Supply an RFC 3339 occurred_at timestamp with a UTC offset and at most microsecond "
     "precision."},
    {"write.payload.participants",
     "Use an array of participant strings, each containing 1\u2013160 characters."},
    {"write.payload.details", "Use a JSON object for episodic details."},
    {"write.payload.subject", "Supply a semantic subject containing 1\u20131000 characters."},
    {"write.payload.predicate", "Supply a semantic predicate containing 1\u2013300 characters."},
    {"write.payload.object",
     "Supply a semantic object; any JSON value, including null, is allowed."},
    {"write.payload.confidence", "Use a confidence number between 0 and 1, or omit it."},
    {"write.payload.qualifiers", "Use a JSON object for semantic qualifiers."},
    {"write.payload.procedure", "Supply a procedure name containing 1\u2013300 characters."},
    {"write.payload.applicability", "Supply applicability containing 1\u20132000 characters."},
    {"write.payload.steps",
     "Supply at least one procedure step with contiguous ordinals starting at 1."},
    {"write.payload.steps.ordinal",
     "Supply an integer step ordinal of at least 1; ordinals must be contiguous starting at 1."},
    {"write.payload.steps.instruction",
     "Supply a step instruction containing 1\u20135000 characters."},
    {"write.payload.steps.guard", "Use a string step guard, or omit it."},
    {"write.provenance", "Supply provenance with kind, actor_id and captured_at."},
    {"write.provenance.kind",
     "Use user, agent, event, artifact, import or inference provenance kind."},
    {"write.provenance.actor_id", "Supply a nonempty actor_id of at most 160 characters."},
    {"write.provenance.captured_at",
     "Supply an RFC 3339 captured_at timestamp with a UTC offset and at most microsecond "
     "precision."},
    {"write.provenance.source_id",
     "Use a nonempty source_id of at most 160 characters, or omit it."},
    {"write.provenance.event_id", "Use a nonempty event_id of at most 160 characters, or omit it."},
    {"write.provenance.source_uri", "Use a string source_uri, or omit it."},
    {"write.provenance.derivation", "Use a string derivation, or omit it."},
    {"write.provenance.source_hash",
     "Use a SHA-256 digest containing 64 lowercase hexadecimal characters, or omit it."},
    {"write.temporal", "Supply temporal with valid_from and transaction_from timestamps."},
    {"write.temporal.valid_from",
     "Supply an RFC 3339 valid_from timestamp with a UTC offset and at most microsecond "
     "precision."},
    {"write.temporal.transaction_from",
     "Supply an RFC 3339 transaction_from timestamp with a UTC offset and at most microsecond "
     "precision."},
    {"write.temporal.valid_to", "Use a valid_to timestamp later than valid_from, or omit it."},
    {"write.temporal.transaction_to",
     "Use a transaction_to timestamp later than transaction_from, or omit it."},
    {"write.revision", "Use an integer revision of at least 1."},
    {"write.expected_prior_revision",
     "Supply expected_prior_revision as an integer of at least 1 together with "
     "supersedes_memory_id, or omit both."},
    {"write.supersedes_memory_id",
     "Supply supersedes_memory_id and expected_prior_revision together, or omit both; a memory "
     "cannot supersede itself."},
};

// The result views a string literal and so stays valid for the whole run; an empty result means an
// unknown path, which the caller uses as its filter.
std::string_view MessageOf(std::string_view path) {
  for (const PathMessage& p : kWritePaths) {
    if (p.path == path) return p.message;
  }
  return {};
}

// Tests digits without converting them, so a long index cannot overflow; "12" passes, while "-1"
// and the empty text do not.
bool Unsigned(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ControlCharacter(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The size limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
// refused.
bool ValidPart(std::string_view s) {
  if (s.empty() || s.size() > 256 || !platform::text::ValidUTF8(s)) return false;
  // Trimming is used only as a test: a shorter result means white space at an end, and the text is
  // refused rather than repaired.
  if (platform::text::TrimSpace(s).size() != s.size()) return false;
  // UTF-8 validity was checked above, so this loop steps through well-formed sequences, one code
  // point at a time.
  while (!s.empty()) {
    const platform::text::Rune r = platform::text::DecodeRune(s);
    if (ControlCharacter(r.cp)) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

// A missing member and one of another type give the same nullopt, so callers need a single check.
std::optional<canonical::ObjectView> ObjectMember(canonical::ObjectView o, std::string_view name) {
  const Value* v = o.Find(name);
  if (v == nullptr || !v->IsObject()) return std::nullopt;
  return v->AsObject();
}

std::optional<std::string_view> StringMember(canonical::ObjectView o, std::string_view name) {
  const Value* v = o.Find(name);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return v->AsString();
}

// The operation of a memory tool, or empty for any other tool.
std::string_view Operation(std::string_view tool) {
  // The returned word becomes outcome_.operation, and RecordQuery compares it with "read"; change
  // both together.
  if (tool == "vantorel_remember" || tool == "vantorel_write_memory") return "write";
  if (tool == "vantorel_query_memory" || tool == "vantorel_get_session_binding") return "read";
  return {};
}

}  // namespace

bool MemoryOrigin::Valid() const {
  return ValidPart(thread_id) && ValidPart(turn_id) && ValidPart(call_id);
}

MemoryOrigin MemoryOriginFromRequest(std::string_view line) {
  auto v = canonical::Decode(line);
  if (!v || !v->IsObject()) return {};
  const canonical::ObjectView top = v->AsObject();
  const std::optional<std::string_view> method = StringMember(top, "method");
  if (!method || *method != "tools/call") return {};
  const std::optional<canonical::ObjectView> params = ObjectMember(top, "params");
  // Each step of this chain passes an absent parent on as nullopt, so the one test of turn below
  // covers params, _meta and the turn metadata.
  const std::optional<canonical::ObjectView> meta =
      params ? ObjectMember(*params, "_meta") : std::nullopt;
  const std::optional<canonical::ObjectView> turn =
      meta ? ObjectMember(*meta, "x-codex-turn-metadata") : std::nullopt;
  if (!turn) return {};
  // A present turn implies a present meta, so *meta may be dereferenced here. The thread and call
  // ids sit directly in _meta, the turn id one object deeper.
  const std::optional<std::string_view> thread_id = StringMember(*meta, "threadId");
  const std::optional<std::string_view> turn_id = StringMember(*turn, "turn_id");
  const std::optional<std::string_view> call_id = StringMember(*meta, "callId");
  if (!thread_id || !turn_id || !call_id) return {};
  // The members were read as views of the decoded value, which ends with this function, so the
  // texts are copied into strings.
  MemoryOrigin origin{std::string(*thread_id), std::string(*turn_id), std::string(*call_id)};
  if (!origin.Valid()) return {};
  return origin;
}

CallContext WithMemoryOrigin(const CallContext& ctx, MemoryOrigin origin) {
  return platform::sync::WithValue(ctx, &kOriginKey, std::move(origin));
}

// Points into the stored value rather than to a copy. The pointer form of any_cast gives null on
// another type instead of throwing.
const MemoryOrigin* MemoryOriginOf(const CallContext& ctx) {
  const std::any* v = ctx.Value(&kOriginKey);
  return v == nullptr ? nullptr : std::any_cast<MemoryOrigin>(v);
}

std::unique_ptr<MemoryEnvelope> MemoryEnvelope::Begin(const CallContext& ctx,
                                                      std::shared_ptr<MemoryObserver> observer,
                                                      std::string_view tool) {
  const std::string_view operation = Operation(tool);
  // A null envelope is the ordinary answer for an unobserved call, so callers must test for it.
  if (operation.empty() || observer == nullptr) return nullptr;
  const MemoryOrigin* origin = MemoryOriginOf(ctx);
  if (origin == nullptr || !origin->Valid()) return nullptr;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<MemoryEnvelope> env(new MemoryEnvelope());
  env->observer_ = std::move(observer);
  env->outcome_.operation = std::string(operation);
  // Stands until a Record method or ReadCount replaces it, so a call that records nothing and ends
  // without an error is reported as "unknown".
  env->outcome_.outcome = "unknown";
  // No token exists yet on this path: unless BeginParentContext obtains one, Complete reports
  // nothing.
  if (tool == "vantorel_get_session_binding") {
    env->binding_origin_ = *origin;
    return env;
  }
  auto token = env->observer_->BeginMemory(ctx, tool, *origin);
  // An empty token marks an activity that has not begun, so an envelope could not make use of one
  // from the observer.
  if (!token || token->empty()) return nullptr;
  env->token_ = std::move(*token);
  return env;
}

void MemoryEnvelope::BeginParentContext(const CallContext& ctx) {
  if (!binding_origin_) return;
  const MemoryOrigin origin = std::move(*binding_origin_);
  // Cleared before the observer is asked, so there is one attempt even if that attempt fails.
  binding_origin_.reset();
  auto token = observer_->BeginMemory(ctx, "vantorel_get_session_binding", origin);
  // On failure token_ stays empty, which makes the later Complete a no-op.
  if (token) token_ = std::move(*token);
}

void MemoryEnvelope::ReadCount(int64_t n) {
  // Set before the range check: a count of 501 leaves the outcome as it was, yet a later error
  // result still counts as coming after the Core's success.
  core_succeeded_ = true;
  if (n < 0 || n > 500) return;
  outcome_.accepted_count = n;
  outcome_.outcome = n == 0 ? "empty" : "accepted";
}

void MemoryEnvelope::RecordQuery(const errors::Result<std::vector<domain::MemoryRecord>>& records) {
  // A failed query leaves core_succeeded_ false, so an error result then ends as "failed" rather
  // than "unknown".
  if (outcome_.operation != "read" || !records) return;
  int64_t active = 0;
  // Three records of which two are active count as 2; if none is active the read is "empty", even
  // though records came back.
  for (const domain::MemoryRecord& r : *records) active += r.status == "active" ? 1 : 0;
  ReadCount(active);
}

void MemoryEnvelope::RecordWrite(
    const errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>>& written) {
  if (!written) return;
  core_succeeded_ = true;
  if (written->replayed) {
    outcome_.outcome = "replayed";
    // A replay reports no count, so one recorded earlier is dropped.
    outcome_.accepted_count.reset();
    return;
  }
  int64_t active = 0;
  for (const domain::MemoryRecord& r : written->value) active += r.status == "active" ? 1 : 0;
  // With 101 active records the outcome and count keep their earlier values, while core_succeeded_
  // is already set.
  if (active > 100) return;
  outcome_.accepted_count = active;
  outcome_.outcome = active == 0 ? "not_accepted" : "accepted";
}

// The token is kept afterwards, so a second call would report again; CompleteEnvelope prevents
// that by giving up the envelope first.
void MemoryEnvelope::Complete(const CallContext& ctx, bool result_is_error) {
  if (token_.empty()) return;
  if (result_is_error) {
    outcome_.accepted_count.reset();
    // Example: a write stores two records and records "accepted", then its answer turns into an
    // error; the report says "unknown" without a count, because the Core's part did take place.
    outcome_.outcome = core_succeeded_ ? "unknown" : "failed";
  }
  (void)observer_->CompleteMemory(ctx, token_, outcome_);
}

// Stores a borrowed pointer to this. Moving the owning unique_ptr, as Hold does, leaves the
// address unchanged, but destroying the envelope leaves the pointer dangling.
CallContext MemoryEnvelope::Attach(const CallContext& ctx) {
  return platform::sync::WithValue(ctx, &kEnvelopeKey, this);
}

MemoryEnvelope* MemoryEnvelope::Of(const CallContext& ctx) {
  const std::any* v = ctx.Value(&kEnvelopeKey);
  if (v == nullptr) return nullptr;
  // The any holds a pointer, so the cast yields a pointer to that pointer; null here means another
  // stored type.
  MemoryEnvelope* const* env = std::any_cast<MemoryEnvelope*>(v);
  return env == nullptr ? nullptr : *env;
}

HeldCompletion::~HeldCompletion() {
  // Does nothing if Complete already took the envelope; otherwise the activity ends as an error
  // before the steps run.
  CompleteEnvelope(true);
  // Moved to a local so that a step calling AtEnd cannot disturb the loop; a step added that late
  // is not run. Steps run in the order they were added and must not throw out of this destructor.
  std::vector<std::function<void(bool)>> steps = std::move(at_end_);
  for (auto& step : steps) step(answered_);
}

void HeldCompletion::Hold(std::unique_ptr<MemoryEnvelope> envelope, const CallContext& ctx) {
  // An envelope still held is completed as an error first, while ctx_ is still the context it was
  // stored with.
  CompleteEnvelope(true);
  envelope_ = std::move(envelope);
  // Kept as its own context object, since the completion may come after the caller's reference has
  // ended.
  ctx_ = ctx;
}

void HeldCompletion::Complete(bool result_is_error) {
  // Set even when no envelope is held or the result is an error: it records that an answer came,
  // not that it succeeded.
  answered_ = true;
  CompleteEnvelope(result_is_error);
}

void HeldCompletion::AtEnd(std::function<void(bool answered)> step) {
  at_end_.push_back(std::move(step));
}

void HeldCompletion::CompleteEnvelope(bool result_is_error) {
  if (envelope_ == nullptr) return;
  // Taken out of the member first, so that a further call finds nothing to complete; the envelope
  // is destroyed when this function returns.
  std::unique_ptr<MemoryEnvelope> envelope = std::move(envelope_);
  // Hold fills ctx_ together with envelope_, so a held envelope implies a context; it is reset
  // only after this use.
  envelope->Complete(*ctx_, result_is_error);
  ctx_.reset();
}

CallContext WithHeldCompletion(const CallContext& ctx, HeldCompletion* slot) {
  return platform::sync::WithValue(ctx, &kHeldKey, slot);
}

HeldCompletion* HeldCompletionOf(const CallContext& ctx) {
  const std::any* v = ctx.Value(&kHeldKey);
  if (v == nullptr) return nullptr;
  HeldCompletion* const* slot = std::any_cast<HeldCompletion*>(v);
  return slot == nullptr ? nullptr : *slot;
}

errors::Result<std::vector<domain::MemoryRecord>> MemoryResultService::QueryMemories(
    const CallContext& ctx, const core::CommandMeta& meta, const core::MemoryQuery& query) {
  auto records = inner_.QueryMemories(ctx, meta, query);
  // Failures are passed on too; RecordQuery ignores them, and the caller receives the result
  // unchanged.
  envelope_.RecordQuery(records);
  return records;
}

errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>> MemoryResultService::WriteMemory(
    const CallContext& ctx, const core::CommandMeta& meta, const core::WriteMemoryCommand& cmd) {
  auto written = inner_.WriteMemory(ctx, meta, cmd);
  envelope_.RecordWrite(written);
  return written;
}

// Splits at each dot, then decides by the number of parts; a path that matches neither list rule
// is returned as it came.
std::string MemoryValidationPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = path;;) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The size test comes first because it guards the indexing after it. "write.payload.key" has
  // three parts and is returned here.
  if (parts.size() < 4 || parts[0] != "write" || parts[1] != "payload" || !Unsigned(parts[3])) {
    return std::string(path);
  }
  if (parts[2] == "steps" && parts.size() <= 5) {
    std::string out = "write.payload.steps";
    // "write.payload.steps.0" has four parts and becomes "write.payload.steps"; a fifth part is
    // appended as the field, and a sixth would have kept the path unchanged.
    if (parts.size() == 5) out += "." + std::string(parts[4]);
    return out;
  }
  if (parts[2] == "participants" && parts.size() == 4) return "write.payload.participants";
  return std::string(path);
}

std::string MemoryWriteValidationDetail(const errors::Error& err) {
  constexpr size_t kMostPaths = 8;
  std::string detail = "Request validation failed.";
  std::vector<std::string> named;
  for (const domain::ValidationError& e : domain::ValidationErrors(err)) {
    // Counts named paths, not errors seen, so skipped errors use up none of the eight places.
    if (named.size() == kMostPaths) break;
    std::string path = MemoryValidationPath(e.path);
    const std::string_view message = MessageOf(path);
    // Compares paths after their index is dropped: errors at steps.0.instruction and
    // steps.2.instruction yield one entry. If no path is known, the opening sentence is the whole
    // detail.
    if (message.empty() || std::find(named.begin(), named.end(), path) != named.end()) continue;
    detail += " " + path + ": " + std::string(message);
    // Comes last because it empties path, which the line above still reads.
    named.push_back(std::move(path));
  }
  return detail;
}

// The parameter type fixes what is stored: a MemoryResultService pointer converts to
// core::Service* here, and the cast in CallServiceOf matches that exact type, not a derived one.
CallContext WithCallService(const CallContext& ctx, core::Service* service) {
  return platform::sync::WithValue(ctx, &kServiceKey, service);
}

core::Service* CallServiceOf(const CallContext& ctx) {
  const std::any* v = ctx.Value(&kServiceKey);
  if (v == nullptr) return nullptr;
  core::Service* const* service = std::any_cast<core::Service*>(v);
  return service == nullptr ? nullptr : *service;
}

}  // namespace darovidiz::mcpserver
