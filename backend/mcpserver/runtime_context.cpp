/*
 * Turns the forced-interruption record into JSON and back, with one check for both directions.
 * Reading goes from the raw text through the canonical decoder, an exact member test and typed
 * extraction to a RuntimeContext; writing builds the same struct from arguments and the bound
 * scope. Each direction calls Validate before it returns a record or text, so the encoder formats
 * only values that passed the patterns. Whatever rule fails, the caller gets the same kErrInvalid.
 */
#include "mcpserver/runtime_context.h"

#include <fmt/format.h>

#include <utility>

#include "internal/canonical/canonical.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Object;
using canonical::Value;

const errors::Error kErrInvalid("mcpserver: invalid runtime context");

// Leaves room for the successor: at this value generation is 9007199254740991 (2^53 - 1), the
// largest integer that JSON readers working in doubles keep apart from its neighbours.
constexpr int64_t kMaxPreviousGeneration = 9007199254740990;  // 2^53 - 2
constexpr int64_t kFutureSlackMs = 300000;                    // 5 minutes

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// UTF-8 characters fail.
bool Alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A first letter or digit, then up to max_rest of letters, digits and the given extra bytes.
bool Matches(std::string_view s, std::string_view extra, size_t max_rest) {
  if (s.empty() || s.size() > max_rest + 1 || !Alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!Alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// At most 160 bytes, the first one included: "agent-1" passes, "-agent" does not. Written depends
// on neither pattern admitting a quote, a backslash or a control character.
bool Identifier(std::string_view s) { return Matches(s, "._:@-", 159); }
bool TurnKey(std::string_view s) { return Matches(s, "_-", 127); }

// v when it is an object of exactly the given members, or null.
const Value* ExactObject(const Value* v, std::initializer_list<std::string_view> names) {
  // Equal counts plus every name present leave no room for an extra member, as long as the given
  // names are distinct. Null is accepted so that the result of a failed Find can be passed
  // straight in.
  if (v == nullptr || !v->IsObject() || v->AsObject().size() != names.size()) return nullptr;
  for (std::string_view n : names) {
    if (!v->AsObject().Contains(n)) return nullptr;
  }
  return v;
}

std::optional<int64_t> IntOf(canonical::ObjectView o, std::string_view name) {
  const Value* v = o.Find(name);
  if (v == nullptr || !v->IsInt()) return std::nullopt;
  auto [n, ok] = v->AsInt().Int64();
  if (!ok) return std::nullopt;
  return n;
}

std::optional<std::string> StringOf(canonical::ObjectView o, std::string_view name) {
  const Value* v = o.Find(name);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

}  // namespace

errors::Status RuntimeContext::Validate(const Scope& scope, platform::time::Instant now) const {
  const RuntimeInterruption& f = forced_interruption;
  // The order matters for the generations: the upper bound is tested before previous_generation +
  // 1 is computed, so the addition cannot overflow. With now at 1714554000000 the latest accepted
  // interruption time is 1714554300000.
  const bool ok =
      schema_version == 1 && Identifier(workspace_id) && Identifier(actor_id) &&
      Identifier(session_id) && workspace_id == scope.workspace.workspace_id &&
      actor_id == scope.actor.actor_id && session_id == scope.session_id && TurnKey(f.turn_key) &&
      f.previous_generation >= 1 && f.previous_generation <= kMaxPreviousGeneration &&
      f.generation == f.previous_generation + 1 && f.interrupted_at_ms >= 0 &&
      f.interrupted_at_ms <= now.UnixMillis() + kFutureSlackMs && f.reconciliation_required;
  if (!ok) return errors::Fail(kErrInvalid);
  return {};
}

// Call it on a record that passed Validate, since the texts go between quotes unescaped. Doubled
// braces are fmt's form of a literal brace.
std::string RuntimeContext::Written() const {
  // Every text matches a pattern of letters, digits and punctuation that needs no escape.
  const RuntimeInterruption& f = forced_interruption;
  return fmt::format(
      R"({{"schema_version":{},"workspace_id":"{}","actor_id":"{}","session_id":"{}",)"
      R"("forced_interruption":{{"turn_key":"{}","previous_generation":{},"generation":{},)"
      R"("interrupted_at_ms":{},"reconciliation_required":{}}}}})",
      schema_version, workspace_id, actor_id, session_id, f.turn_key, f.previous_generation,
      f.generation, f.interrupted_at_ms, f.reconciliation_required ? "true" : "false");
}

errors::Result<std::optional<RuntimeContext>> ParseRuntimeContext(std::string_view text,
                                                                  const Scope& scope,
                                                                  platform::time::Instant now) {
  // No text is a success without a record, decided here because the decoder would refuse it.
  if (text.empty()) return std::optional<RuntimeContext>();
  if (text.size() > kMaxRuntimeContextBytes) return errors::Fail(kErrInvalid);
  auto v = canonical::Decode(text);
  if (!v) return errors::Fail(kErrInvalid);
  const Value* top_value = ExactObject(
      &*v, {"schema_version", "workspace_id", "actor_id", "session_id", "forced_interruption"});
  const Value* f_value = top_value == nullptr
                             ? nullptr
                             : ExactObject(top_value->AsObject().Find("forced_interruption"),
                                           {"turn_key", "previous_generation", "generation",
                                            "interrupted_at_ms", "reconciliation_required"});
  if (f_value == nullptr) return errors::Fail(kErrInvalid);
  // Both views look into the decoded value v, which has to stay alive until the members are taken
  // out.
  const canonical::ObjectView top = top_value->AsObject();
  const canonical::ObjectView f = f_value->AsObject();
  auto schema = IntOf(top, "schema_version");
  auto workspace = StringOf(top, "workspace_id");
  auto actor = StringOf(top, "actor_id");
  auto session = StringOf(top, "session_id");
  auto turn = StringOf(f, "turn_key");
  auto previous = IntOf(f, "previous_generation");
  auto generation = IntOf(f, "generation");
  auto at = IntOf(f, "interrupted_at_ms");
  // Cannot be null: ExactObject has already found this member, so only its type is left to check.
  const Value* reconcile = f.Find("reconciliation_required");
  if (!schema || !workspace || !actor || !session || !turn || !previous || !generation || !at ||
      !reconcile->IsBool()) {
    return errors::Fail(kErrInvalid);
  }
  RuntimeContext rc{*schema,
                    std::move(*workspace),
                    std::move(*actor),
                    std::move(*session),
                    {std::move(*turn), *previous, *generation, *at, reconcile->AsBool()}};
  DZ_TRY(rc.Validate(scope, now));
  return std::optional<RuntimeContext>(std::move(rc));
}

errors::Result<std::string> EncodeRuntimeContext(std::string turn_key, int64_t previous_generation,
                                                 int64_t generation, int64_t interrupted_at_ms,
                                                 bool reconciliation_required, const Scope& scope,
                                                 platform::time::Instant now) {
  // The ids come from the scope itself, so Validate's comparison with it holds by construction,
  // but their patterns are still tested.
  RuntimeContext rc{1,
                    scope.workspace.workspace_id,
                    scope.actor.actor_id,
                    scope.session_id,
                    {std::move(turn_key), previous_generation, generation, interrupted_at_ms,
                     reconciliation_required}};
  DZ_TRY(rc.Validate(scope, now));
  std::string text = rc.Written();
  // The same limit as the parser's, so a returned text is never too long to be read back.
  if (text.size() > kMaxRuntimeContextBytes) return errors::Fail(kErrInvalid);
  return text;
}

}  // namespace darovidiz::mcpserver
