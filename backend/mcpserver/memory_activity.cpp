#include "mcpserver/memory_activity.h"

#include <any>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Value;

// The keys of the two context values; only their addresses count.
char kOriginKey = 0;
char kEnvelopeKey = 0;

bool ControlCharacter(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool ValidPart(std::string_view s) {
  if (s.empty() || s.size() > 256 || !platform::text::ValidUTF8(s)) return false;
  if (platform::text::TrimSpace(s).size() != s.size()) return false;
  while (!s.empty()) {
    const platform::text::Rune r = platform::text::DecodeRune(s);
    if (ControlCharacter(r.cp)) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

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
  const std::optional<canonical::ObjectView> meta =
      params ? ObjectMember(*params, "_meta") : std::nullopt;
  const std::optional<canonical::ObjectView> turn =
      meta ? ObjectMember(*meta, "x-codex-turn-metadata") : std::nullopt;
  if (!turn) return {};
  const std::optional<std::string_view> thread_id = StringMember(*meta, "threadId");
  const std::optional<std::string_view> turn_id = StringMember(*turn, "turn_id");
  const std::optional<std::string_view> call_id = StringMember(*meta, "callId");
  if (!thread_id || !turn_id || !call_id) return {};
  MemoryOrigin origin{std::string(*thread_id), std::string(*turn_id), std::string(*call_id)};
  if (!origin.Valid()) return {};
  return origin;
}

CallContext WithMemoryOrigin(const CallContext& ctx, MemoryOrigin origin) {
  return platform::sync::WithValue(ctx, &kOriginKey, std::move(origin));
}

const MemoryOrigin* MemoryOriginOf(const CallContext& ctx) {
  const std::any* v = ctx.Value(&kOriginKey);
  return v == nullptr ? nullptr : std::any_cast<MemoryOrigin>(v);
}

std::unique_ptr<MemoryEnvelope> MemoryEnvelope::Begin(const CallContext& ctx,
                                                      std::shared_ptr<MemoryObserver> observer,
                                                      std::string_view tool) {
  const std::string_view operation = Operation(tool);
  if (operation.empty() || observer == nullptr) return nullptr;
  const MemoryOrigin* origin = MemoryOriginOf(ctx);
  if (origin == nullptr || !origin->Valid()) return nullptr;
  std::unique_ptr<MemoryEnvelope> env(new MemoryEnvelope());
  env->observer_ = std::move(observer);
  env->outcome_.operation = std::string(operation);
  env->outcome_.outcome = "unknown";
  if (tool == "vantorel_get_session_binding") {
    env->binding_origin_ = *origin;
    return env;
  }
  auto token = env->observer_->BeginMemory(ctx, tool, *origin);
  if (!token || token->empty()) return nullptr;
  env->token_ = std::move(*token);
  return env;
}

void MemoryEnvelope::BeginParentContext(const CallContext& ctx) {
  if (!binding_origin_) return;
  const MemoryOrigin origin = std::move(*binding_origin_);
  binding_origin_.reset();
  auto token = observer_->BeginMemory(ctx, "vantorel_get_session_binding", origin);
  if (token) token_ = std::move(*token);
}

void MemoryEnvelope::ReadCount(int64_t n) {
  core_succeeded_ = true;
  if (n < 0 || n > 500) return;
  outcome_.accepted_count = n;
  outcome_.outcome = n == 0 ? "empty" : "accepted";
}

void MemoryEnvelope::RecordQuery(const errors::Result<std::vector<domain::MemoryRecord>>& records) {
  if (outcome_.operation != "read" || !records) return;
  int64_t active = 0;
  for (const domain::MemoryRecord& r : *records) active += r.status == "active" ? 1 : 0;
  ReadCount(active);
}

void MemoryEnvelope::RecordWrite(
    const errors::Result<core::Outcome<std::vector<domain::MemoryRecord>>>& written) {
  if (!written) return;
  core_succeeded_ = true;
  if (written->replayed) {
    outcome_.outcome = "replayed";
    outcome_.accepted_count.reset();
    return;
  }
  int64_t active = 0;
  for (const domain::MemoryRecord& r : written->value) active += r.status == "active" ? 1 : 0;
  if (active > 100) return;
  outcome_.accepted_count = active;
  outcome_.outcome = active == 0 ? "not_accepted" : "accepted";
}

void MemoryEnvelope::Complete(const CallContext& ctx, bool result_is_error) {
  if (token_.empty()) return;
  if (result_is_error) {
    outcome_.accepted_count.reset();
    outcome_.outcome = core_succeeded_ ? "unknown" : "failed";
  }
  (void)observer_->CompleteMemory(ctx, token_, outcome_);
}

CallContext MemoryEnvelope::Attach(const CallContext& ctx) {
  return platform::sync::WithValue(ctx, &kEnvelopeKey, this);
}

MemoryEnvelope* MemoryEnvelope::Of(const CallContext& ctx) {
  const std::any* v = ctx.Value(&kEnvelopeKey);
  if (v == nullptr) return nullptr;
  MemoryEnvelope* const* env = std::any_cast<MemoryEnvelope*>(v);
  return env == nullptr ? nullptr : *env;
}

}  // namespace darovidiz::mcpserver
