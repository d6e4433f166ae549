/*
 * Builds the JSON schema of a parent session's context and grafts it into an existing output
 * schema given as text. Small helpers produce schema fragments as canonical values, which
 * SessionParentContextSchema nests by moving finished pieces into larger closed objects.
 * SessionContextBindingSchema decodes the text, copies the levels it has to change, sets the new
 * definition and the references to it, and puts the copies back from the inside out. No state is
 * kept between calls.
 */
#include "mcpserver/session_context.h"

#include <initializer_list>
#include <utility>

#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Array;
using canonical::Object;
using canonical::Value;

// 2 to the 53rd, 9007199254740992. Up to here a double holds each integer exactly, so a reader
// that parses JSON numbers as doubles can still tell versions and revisions apart.
constexpr int64_t kMaxSafe = int64_t{1} << 53;

// JSON Schema counts these bounds in characters, not bytes, and both are inclusive: Str(0, 256)
// accepts an empty string, Str(1, 160) refuses it.
Value Str(int64_t min, int64_t max) {
  return Object{{"type", "string"}, {"minLength", min}, {"maxLength", max}};
}
Value Int(int64_t min, int64_t max) {
  return Object{{"type", "integer"}, {"minimum", min}, {"maximum", max}};
}
Value Bool() { return Object{{"type", "boolean"}}; }
Value Const(Value type, Value v) {
  return Object{{"type", std::move(type)}, {"const", std::move(v)}};
}
Value Enum(std::initializer_list<std::string_view> members) {
  Array a;
  for (std::string_view m : members) a.emplace_back(std::string(m));
  return Object{{"type", "string"}, {"enum", std::move(a)}};
}
Value ArrayOf(Value items, int64_t max_items) {
  return Object{{"type", "array"}, {"items", std::move(items)}, {"maxItems", max_items}};
}

// A closed object of the given properties; the names listed in required are required.
Value Closed(Object properties, std::initializer_list<std::string_view> required) {
  // Each name here must also be a key of properties. Otherwise required would demand a member that
  // additionalProperties false forbids, and no object could pass.
  Array names;
  for (std::string_view r : required) names.emplace_back(std::string(r));
  return Object{{"type", "object"},
                {"additionalProperties", false},
                {"properties", std::move(properties)},
                {"required", std::move(names)}};
}

Value Source() {
  // The anchors matter because a JSON Schema pattern may match anywhere in the string; with them
  // it takes exactly 64 lower-case hex digits.
  Value digest = Object{{"type", "string"}, {"pattern", "^[a-f0-9]{64}$"}};
  return Closed(Object{{"segment_id", Str(1, 160)},
                       {"generation", Int(1, kMaxSafe)},
                       {"turn_id", Str(1, 160)},
                       {"turn_ordinal", Int(1, kMaxSafe)},
                       {"public_result_digest", std::move(digest)}},
                {"generation", "public_result_digest", "segment_id", "turn_id", "turn_ordinal"});
}

}  // namespace

Value SessionParentContextSchema() {
  Value observation =
      Closed(Object{{"kind", Enum({"user_request", "assistant_report"})},
                    {"text", Str(0, 1024)},
                    {"source", Source()},
                    {"outcome", Enum({"completed"})},
                    {"captured_at", Str(1, 64)},
                    {"truncated", Bool()},
                    {"untrusted", Const("boolean", true)}},
             {"captured_at", "kind", "outcome", "source", "text", "truncated", "untrusted"});
  Value root = Closed(Object{{"goal_id", Str(1, 160)},
                             {"title", Str(1, 300)},
                             {"status", Str(1, 64)},
                             {"goal_version", Int(1, kMaxSafe)},
                             {"stream_version", Int(0, kMaxSafe)}},
                      {"goal_id", "goal_version", "status", "stream_version", "title"});
  // focus is left out of the required list, so a checkpoint without it passes, while next_actions
  // and blockers must be present even when empty.
  Value checkpoint =
      Closed(Object{{"checkpoint_id", Str(1, 160)},
                    {"stream_version", Int(0, kMaxSafe)},
                    {"summary", Str(0, 512)},
                    {"focus", Str(0, 256)},
                    {"next_actions", ArrayOf(Str(0, 256), 3)},
                    {"blockers", ArrayOf(Str(0, 256), 3)}},
             {"blockers", "checkpoint_id", "next_actions", "stream_version", "summary"});
  Value shared_memory = Closed(Object{{"memory_id", Str(1, 160)},
                                      {"revision", Int(1, kMaxSafe)},
                                      {"payload", Object{{"type", "object"}}}},
                               {"memory_id", "payload", "revision"});
  Value capture_policy =
      Closed(Object{{"enabled", Bool()}, {"revision", Int(0, kMaxSafe)}}, {"enabled", "revision"});
  // Seven members are optional: parent_session_id, relation_version, unavailable_reason,
  // captured_at, latest_source, root and checkpoint. An answer without them still needs
  // observations and shared_memories, as arrays that may be empty.
  return Closed(Object{{"schema_version", Const("integer", int64_t{1})},
                       {"source", Const("string", "core_session_context")},
                       {"scope", Const("string", "parent_read_only")},
                       {"parent_session_id", Str(1, 160)},
                       {"relation_version", Int(1, kMaxSafe)},
                       {"context_revision", Int(0, kMaxSafe)},
                       {"capture_policy", std::move(capture_policy)},
                       {"status", Str(1, 64)},
                       {"unavailable_reason", Str(0, 160)},
                       {"observed_at", Str(1, 64)},
                       {"captured_at", Str(1, 64)},
                       {"latest_source", Source()},
                       {"observations", ArrayOf(std::move(observation), 3)},
                       {"root", std::move(root)},
                       {"checkpoint", std::move(checkpoint)},
                       {"shared_memories", ArrayOf(std::move(shared_memory), 5)},
                       {"truncated", Bool()},
                       {"untrusted", Const("boolean", true)},
                       {"external_state_unverified", Const("boolean", true)}},
                {"capture_policy", "context_revision", "external_state_unverified", "observations",
                 "observed_at", "schema_version", "scope", "shared_memories", "source", "status",
                 "truncated", "untrusted"});
}

std::string SessionContextBindingSchema(std::string_view schema) {
  canonical::LenientOptions options;
  // Integers in the schema, such as length limits and version bounds, are not to pass through
  // floating point on the way back to text.
  options.numbers_as_float = false;
  auto decoded = canonical::DecodeLenient(schema, options);
  if (!decoded || !decoded->IsObject()) return std::string(schema);
  Object top(decoded->AsObject());
  const Value* found = top.Find("$defs");
  if (found == nullptr || !found->IsObject()) return std::string(schema);
  Object defs(found->AsObject());
  defs.Set("SessionParentContext", SessionParentContextSchema());
  // A definition that is missing or has no properties object is skipped without failing the call;
  // the other one is still widened.
  for (std::string_view name : {"SessionBindingReceipt", "UnboundSessionBindingOutput"}) {
    const Value* def = defs.Find(name);
    if (def == nullptr || !def->IsObject()) continue;
    const Value* properties = def->AsObject().Find("properties");
    if (properties == nullptr || !properties->IsObject()) continue;
    Object widened(properties->AsObject());
    widened.Set("parent_context", Object{{"$ref", "#/$defs/SessionParentContext"}});
    Object rewritten(def->AsObject());
    rewritten.Set("properties", std::move(widened));
    // def and properties point into defs, so the copies are finished before this Set replaces the
    // entry; neither pointer is read afterwards.
    defs.Set(std::string(name), std::move(rewritten));
  }
  top.Set("$defs", std::move(defs));
  std::string out;
  // out could hold a partial text at this point, so it is dropped and the caller's schema goes
  // back instead.
  if (auto st = jsonwriter::AppendValue(out, top); !st) return std::string(schema);
  return out;
}

}  // namespace darovidiz::mcpserver
