// The shape of a permission request reduced to a few small numbers for the debug log, so that
// the structure of an agent's permission requests can be studied without any of their text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace darovidiz::acp {

// The seven counters: "permission_shape_v" (1), "permission_envelope", "permission_raw_type",
// "permission_discriminator", "permission_name_state", "permission_input_state",
// "permission_wrapper".
std::map<std::string, int64_t> DebugPermissionShape(std::string_view raw_params);
// The JSON type of a raw value by its first character: 0 empty, 2 null, 3 object, 4 array,
// 5 string, 6 number or anything else, 7 boolean.
int DebugShapeType(std::string_view raw);

}  // namespace darovidiz::acp
