// The frozen tool schemas: the input and output schemas that agents see for the Core tools, held
// in the contract surface document (contract_surface.json, compiled in as constant text) with the
// SHA-256 of each schema's canonical JSON. The loader refuses a document whose schemas do not
// match their digests or that gives one tool two different schemas.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;

// What the server keeps of one tool of the document: its schemas as JSON text (as written in
// the document) and their recorded digests.
struct FrozenTool {
  std::string name;
  std::string input;
  std::string input_sum;
  std::string output;
  std::string output_sum;
  // The two schemas as values.
  canonical::Value input_value;
  canonical::Value output_value;
};

using FrozenSchemaMap = std::map<std::string, FrozenTool, std::less<>>;

// The contract surface document compiled into the program.
std::string_view ContractSurfaceDocument();

// The tools of every surface of the compiled document (read once per process), by name (one entry
// for a name listed in several surfaces). Fails with "mcpserver: unsupported inventory schema %d",
// "mcpserver: frozen schema digest mismatch for %s", "mcpserver: inconsistent schema for %s", or
// the JSON reader's error unchanged.
errors::Result<FrozenSchemaMap> FrozenSchemas();
// The same over another document text.
errors::Result<FrozenSchemaMap> FrozenSchemasFrom(std::string_view document);

// Whether both texts decode canonically and their values are canonically equal; false when
// either does not decode.
bool EqualJSON(std::string_view a, std::string_view b);

}  // namespace darovidiz::mcpserver
