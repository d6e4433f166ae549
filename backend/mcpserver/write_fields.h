// Readers that the write tools share beyond the request tables.
#pragma once

#include <span>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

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
