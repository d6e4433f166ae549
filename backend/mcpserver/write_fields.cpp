/*
 * Turns members of a decoded request object into typed values, or into short error texts that tell
 * which check failed. RequiredKey reads its string itself and leaves the version to RequiredInt,
 * while FlatOrNestedModel looks at the whole request, checking member names before it picks a form
 * and builds a separate record. The functions keep no state and leave the request unchanged, so
 * the order of calls decides only which error a caller sees first.
 */
#include "mcpserver/write_fields.h"

#include <algorithm>
#include <string>

#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;

namespace {

bool Among(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

errors::Result<WriteKey> RequiredKey(const canonical::Object& request) {
  const canonical::Value* v = request.Find("idempotency_key");
  if (v == nullptr || !v->IsString() || !platform::text::ValidUTF8(v->AsString())) {
    return errors::Fail("key");
  }
  const std::string_view key = v->AsString();
  const size_t n = platform::text::RuneCount(key);
  // The upper bound counts the untrimmed key, the lower bound both: seven letters and a space make
  // 8 code points but 7 once trimmed, so they are refused.
  if (n < 8 || n > 256 || platform::text::RuneCount(platform::text::TrimSpace(key)) < 8) {
    return errors::Fail("key");
  }
  const int64_t version = DZ_TRY(RequiredInt(request, "expected_stream_version", 0));
  return WriteKey{std::string(key), version};
}

errors::Result<int64_t> RequiredInt(const canonical::Object& request, std::string_view name,
                                    int64_t min) {
  const canonical::Value* v = request.Find(name);
  if (v == nullptr) return errors::Fail("required");
  if (!v->IsInt()) return errors::Fail("integer");
  const auto [n, fits] = v->AsInt().Int64();
  // n counts only when fits holds, so that is tested first. With min 1, 0 is refused and 1 passes.
  if (!fits || n < min) return errors::Fail("range");
  return n;
}

errors::Result<std::string> StringRequired(const canonical::Object& request, std::string_view name,
                                           int64_t min, int64_t max) {
  const canonical::Value* v = request.Find(name);
  if (v == nullptr || !v->IsString()) return errors::Fail("string required");
  // Bytes, not the code points RequiredKey counts: a two-byte letter takes 2 of max.
  const auto n = static_cast<int64_t>(v->AsString().size());
  if (n < min || n > max) return errors::Fail("string length");
  return std::string(v->AsString());
}

errors::Result<std::optional<std::string>> OptionalString(const canonical::Object& request,
                                                          std::string_view name, int64_t max) {
  const canonical::Value* v = request.Find(name);
  // An empty string does not count as absent; it fails the length check below.
  if (v == nullptr || v->IsNull()) return std::optional<std::string>();
  if (!v->IsString()) return errors::Fail("string");
  const auto n = static_cast<int64_t>(v->AsString().size());
  if (n < 1 || n > max) return errors::Fail("string");
  return std::optional<std::string>(std::string(v->AsString()));
}

errors::Result<std::string> DecodeTag(std::string_view path, const canonical::Value& v) {
  if (!v.IsString()) return errors::Fail(std::string(path) + " string");
  return std::string(v.AsString());
}

errors::Result<canonical::Object> FlatOrNestedModel(const canonical::Object& request,
                                                    const FlatOrNested& form,
                                                    std::string_view bound_actor_id) {
  bool flat_present = false;
  for (const auto& [key, value] : request) {
    const bool flat = Among(form.flat, key);
    flat_present = flat_present || flat;
    // This runs over the whole request before the forms are compared, so an unknown member is
    // reported even when the forms are also mixed.
    if (key != form.nested_key && !flat && !Among(form.other, key)) {
      return errors::Fail("unknown request field");
    }
  }
  // Presence alone selects the nested form: a null under the key is refused, not read as flat.
  if (const canonical::Value* nested = request.Find(form.nested_key)) {
    if (flat_present) return errors::Fail("mixed request forms");
    if (!nested->IsObject()) return errors::Fail("nested object required");
    canonical::Object record(nested->AsObject());
    const canonical::Value* actor = record.Find(form.actor_key);
    if (actor == nullptr || !actor->IsString() || actor->AsString() != bound_actor_id) {
      return errors::Fail("bound actor required");
    }
    return record;
  }
  canonical::Object record;
  record.Set(std::string(form.actor_key), canonical::Value(std::string(bound_actor_id)));
  for (const auto& [key, value] : request) {
    // Values go in unchecked and missing members are not noticed, so a request with only its own
    // keys yields a record holding just the actor.
    if (Among(form.flat, key)) record.Set(key, value);
  }
  return record;
}

}  // namespace darovidiz::mcpserver
