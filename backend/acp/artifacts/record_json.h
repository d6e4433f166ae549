// Reading JSON records the way a general-purpose record decoder does: members are matched to
// fields by name (an exact match first, else one that differs only in letter case), a repeated
// member overwrites the earlier value, null leaves a field as it was, and a strict record refuses
// a member that names no field. Also the one-document rule of the artifact readers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// One field of a record: its JSON name and how a non-null value is stored.
struct JSONField {
  std::string_view key;
  std::function<errors::Status(const canonical::Value&)> read;
};

JSONField TextField(std::string_view key, std::string& dst);
JSONField IntField(std::string_view key, int64_t& dst);
JSONField BoolField(std::string_view key, bool& dst);
JSONField TextListField(std::string_view key, std::vector<std::string>& dst);
// An object whose members are all texts.
JSONField TextMapField(std::string_view key, std::map<std::string, std::string>& dst);
// The value kept as it is (null included).
JSONField AnyField(std::string_view key, canonical::Value& dst);

// Stores the members of the object v into fields. Not an object: "json: cannot unmarshal <kind>
// into a record"; a member of the wrong type: "json: cannot unmarshal <kind> into field <key> of
// type <type>"; with strict, an unknown member: "json: unknown field \"<key>\"".
errors::Status ReadJSONRecord(const canonical::Value& v, const std::vector<JSONField>& fields,
                              bool strict);

// Reached through the error of DecodeOneJSON when the document is followed by more than white
// space.
inline const errors::Error kErrTrailingJSON = errors::Error("json: data after the document");

// One JSON document with exact integers, a repeated key keeping its last value (refused with
// refuse_duplicates). A fault inside the document is the decoder's error; anything but white
// space after it is kErrTrailingJSON.
errors::Result<canonical::Value> DecodeOneJSON(std::string_view text,
                                               bool refuse_duplicates = false);

}  // namespace darovidiz::acp
