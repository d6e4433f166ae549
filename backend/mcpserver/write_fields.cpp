#include "mcpserver/write_fields.h"

#include <algorithm>
#include <string>

namespace darovidiz::mcpserver {

namespace errors = platform::errors;

namespace {

bool Among(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

errors::Result<canonical::Object> FlatOrNestedModel(const canonical::Object& request,
                                                    const FlatOrNested& form,
                                                    std::string_view bound_actor_id) {
  bool flat_present = false;
  for (const auto& [key, value] : request) {
    const bool flat = Among(form.flat, key);
    flat_present = flat_present || flat;
    if (key != form.nested_key && !flat && !Among(form.other, key)) {
      return errors::Fail("unknown request field");
    }
  }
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
    if (Among(form.flat, key)) record.Set(key, value);
  }
  return record;
}

}  // namespace darovidiz::mcpserver
