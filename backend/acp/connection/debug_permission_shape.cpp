/*
 * Reduces the raw JSON of a permission request to seven small integers that reveal its structure
 * but none of its text. DebugPermissionShape descends from the params to toolCall and then
 * rawInput, using ReadObject to validate each level, and returns early with an envelope code when
 * a level does not fit. Only the last level is examined in detail, by the first character of each
 * member's value.
 */
#include "acp/connection/debug_permission_shape.h"

#include <optional>
#include <set>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

// The flags build on one another: object implies valid, and well_formed implies both. Members may
// be partly filled while well_formed is false, so that flag has to be checked before they are
// used.
struct ShapeObject {
  bool valid = false;        // one JSON value
  bool object = false;       // an object
  bool well_formed = false;  // at most 128 members, none repeated, nothing after it
  std::map<std::string, std::string, std::less<>> members;
};

ShapeObject ReadObject(std::string_view raw) {
  ShapeObject out;
  out.valid = canonical::IsJSONText(raw);
  if (!out.valid) return out;
  out.object = platform::text::TrimSpace(raw).starts_with('{');
  if (!out.object) return out;
  auto members = jsonrpc::RawMembers(raw);
  if (!members || members->size() > 128) return out;
  for (const jsonrpc::RawMember& m : *members) {
    // A repeated key makes emplace fail, and the object is returned as not well formed, since it
    // would be unclear which value counts.
    if (!out.members.emplace(std::string(m.key), std::string(m.value)).second) return out;
  }
  out.well_formed = true;
  return out;
}

}  // namespace

// Looks at one character only, so it relies on the caller having validated the JSON. It never
// returns 1, which leaves that number free to mean "no rawInput" in permission_raw_type.
int DebugShapeType(std::string_view raw) {
  const std::string_view t = platform::text::TrimSpace(raw);
  if (t.empty()) return 0;
  switch (t.front()) {
    case '"':
      return 5;
    case '[':
      return 4;
    case 'f':
    case 't':
      return 7;
    case 'n':
      return 2;
    case '{':
      return 3;
    default:
      return 6;
  }
}

std::map<std::string, int64_t> DebugPermissionShape(std::string_view raw) {
  std::map<std::string, int64_t> c = {{"permission_shape_v", 1},    {"permission_envelope", 0},
                                      {"permission_raw_type", 0},   {"permission_discriminator", 0},
                                      {"permission_name_state", 0}, {"permission_input_state", 0},
                                      {"permission_wrapper", 0}};
  // Checked before any parsing, which bounds the work: 65536 bytes are still read, 65537 give
  // envelope 3.
  if (raw.size() > 65536) {
    c["permission_envelope"] = 3;
    return c;
  }
  const ShapeObject params = ReadObject(raw);
  // Envelope 2 stands for text that cannot be read reliably, and 4 below for readable JSON of
  // another form. An array as params is valid but no object, so it passes here and gets 4.
  if (!params.valid || (params.object && !params.well_formed)) {
    c["permission_envelope"] = 2;
    return c;
  }
  auto tool_it = params.members.find("toolCall");
  if (!params.object || tool_it == params.members.end()) {
    c["permission_envelope"] = 4;
    return c;
  }
  const ShapeObject tool = ReadObject(tool_it->second);
  if (!tool.valid || (tool.object && !tool.well_formed)) {
    c["permission_envelope"] = 2;
    return c;
  }
  if (!tool.object) {
    c["permission_envelope"] = 4;
    return c;
  }
  auto input_it = tool.members.find("rawInput");
  if (input_it == tool.members.end()) {
    c["permission_envelope"] = 1;
    c["permission_raw_type"] = 1;
    return c;
  }
  const int type = DebugShapeType(input_it->second);
  const ShapeObject input = type == 3 ? ReadObject(input_it->second) : ShapeObject{};
  if (type == 3 && !input.well_formed) {
    c["permission_envelope"] = 2;
    return c;
  }
  c["permission_envelope"] = 1;
  c["permission_raw_type"] = type;
  // 2 means "not the recognised wrapper" and stays unless the final test succeeds.
  c["permission_wrapper"] = 2;
  if (type != 3) return c;
  // 1 is no variant, 2 a variant that is not a string, 3 and 4 the two known names, 5 any other
  // string.
  int discriminator = 1;
  if (auto v = input.members.find("variant"); v != input.members.end()) {
    discriminator = 2;
    if (DebugShapeType(v->second) == 5) {
      auto s = canonical::DecodeLenient(v->second);
      const std::string text = s && s->IsString() ? std::string(s->AsString()) : "";
      discriminator = text == "UseTool" ? 3 : text == "MCPTool" ? 4 : 5;
    }
  }
  // Gives 1 for a missing member, 2 for the expected type and 3 for another type.
  auto state = [&](std::string_view key, int expected) {
    auto it = input.members.find(key);
    if (it == input.members.end()) return 1;
    return DebugShapeType(it->second) == expected ? 2 : 3;
  };
  c["permission_discriminator"] = discriminator;
  c["permission_name_state"] = state("tool_name", 5);
  c["permission_input_state"] = state("tool_input", 3);
  // With variant and both tool members known to be present, a size of 3 proves there is no fourth.
  // Adding "y":1 to a recognised request therefore changes only the wrapper, from 1 to 2.
  if (input.members.size() == 3 && (discriminator == 3 || discriminator == 4) &&
      c["permission_name_state"] == 2 && c["permission_input_state"] == 2) {
    c["permission_wrapper"] = 1;
  }
  return c;
}

}  // namespace darovidiz::acp
