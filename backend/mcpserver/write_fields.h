// Readers that the write tools share beyond the request tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

// The caller's idempotency key and the stream version it expects, which every write carries.
struct WriteKey {
  std::string idempotency_key;  // as given, untrimmed
  int64_t expected_stream_version = 0;
};

// idempotency_key: a string of valid UTF-8 of 8 to 256 code points that keeps at least 8 once
// trimmed of white space at both ends ("key"); then expected_stream_version by RequiredInt with
// minimum 0.
platform::errors::Result<WriteKey> RequiredKey(const canonical::Object& request);
// A present integer ("required", "integer") that fits 64 signed bits and is at least min
// ("range").
platform::errors::Result<int64_t> RequiredInt(const canonical::Object& request,
                                              std::string_view name, int64_t min);
// A string of min to max UTF-8 bytes ("string required", "string length").
platform::errors::Result<std::string> StringRequired(const canonical::Object& request,
                                                     std::string_view name, int64_t min,
                                                     int64_t max);

// Absent or null: none; else a string of 1 to max UTF-8 bytes ("string").
platform::errors::Result<std::optional<std::string>> OptionalString(
    const canonical::Object& request, std::string_view name, int64_t max);
// A tag: any string, taken whole ("<path> string" for anything else).
platform::errors::Result<std::string> DecodeTag(std::string_view path, const canonical::Value& v);

// Where a tool takes a record either nested under one key or spread flat over its request.
struct FlatOrNested {
  std::string_view nested_key;              // the key of the nested form
  std::string_view actor_key;               // the record's member naming its actor
  std::span<const std::string_view> other;  // the request's own keys beside the record
  std::span<const std::string_view> flat;   // the record's members in the flat form
};

// The record of a request object, nested or flat. The record's actor is always the bound
// actor: a nested record must name it, a flat one gets it (and may not carry an actor member).
// Errors (they stay in the process): "unknown request field", "mixed request forms", "nested
// object required", "bound actor required".
platform::errors::Result<canonical::Object> FlatOrNestedModel(const canonical::Object& request,
                                                              const FlatOrNested& form,
                                                              std::string_view bound_actor_id);

}  // namespace darovidiz::mcpserver
