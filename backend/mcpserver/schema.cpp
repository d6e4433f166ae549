#include "mcpserver/schema.h"

#include <fmt/format.h>

#include "internal/canonical/canonical.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Value;
using errors::Fail;
using errors::Result;

// The shape the loader reads: a member of the wrong type is a decoding error, like a document
// that is not JSON; other members are ignored.
Result<const Value*> Member(const Value& object, std::string_view key) {
  const Value* v = object.AsObject().Find(key);
  if (v == nullptr) return static_cast<const Value*>(nullptr);
  return v;
}

errors::Error ShapeError(std::string_view what) {
  return errors::Error(fmt::format("mcpserver: contract surface document: {}", what));
}

Result<std::string> TextMember(const Value& object, std::string_view key) {
  const Value* v = DZ_TRY(Member(object, key));
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return Fail(ShapeError(fmt::format("{} must be a string", key)));
  return std::string(v->AsString());
}

// Checks one schema against its recorded digest and returns its canonical text.
Result<std::string> CheckedSchema(const Value& tool, std::string_view key, std::string_view sum_key,
                                  std::string_view name, std::string* recorded, Value* out) {
  const Value* schema = DZ_TRY(Member(tool, key));
  *recorded = DZ_TRY(TextMember(tool, sum_key));
  // The schema's text, as the document holds it, goes through the canonical decoder: a
  // duplicated key there is refused with that decoder's own error.
  Value value = schema == nullptr ? Value(canonical::Null{}) : *schema;
  auto text = canonical::Encode(value);
  if (!text) return Fail(std::move(text).error());
  auto decoded = canonical::Decode(*text);
  if (!decoded) return Fail(std::move(decoded).error());
  auto sum = canonical::Sum(*decoded);
  if (!sum || *sum != *recorded) {
    return Fail(fmt::format("mcpserver: frozen schema digest mismatch for {}", name));
  }
  *out = std::move(*decoded);
  return std::move(*text);
}

}  // namespace

Result<FrozenSchemaMap> FrozenSchemas() {
  // The document is constant, so its outcome is too: it is read once per process.
  static const Result<FrozenSchemaMap> loaded = FrozenSchemasFrom(ContractSurfaceDocument());
  return loaded;
}

Result<FrozenSchemaMap> FrozenSchemasFrom(std::string_view document) {
  // The canonical decoder reads the whole document, so a key repeated anywhere in it (inside a
  // schema included) is refused with that decoder's error.
  auto decoded = canonical::Decode(document);
  if (!decoded) return Fail(std::move(decoded).error());
  const Value& doc = *decoded;
  if (!doc.IsObject()) return Fail(ShapeError("not an object"));

  const Value* version = DZ_TRY(Member(doc, "schema_version"));
  int64_t found = 0;
  if (version != nullptr && !version->IsNull()) {
    if (!version->IsInt()) return Fail(ShapeError("schema_version must be an integer"));
    auto [v, ok] = version->AsInt().Int64();
    if (!ok) return Fail(ShapeError("schema_version out of range"));
    found = v;
  }
  if (found != 2) return Fail(fmt::format("mcpserver: unsupported inventory schema {}", found));

  FrozenSchemaMap out;
  const Value* mcp = DZ_TRY(Member(doc, "mcp"));
  if (mcp == nullptr || mcp->IsNull()) return out;
  if (!mcp->IsObject()) return Fail(ShapeError("mcp must be an object"));
  const Value* surfaces = DZ_TRY(Member(*mcp, "surfaces"));
  if (surfaces == nullptr || surfaces->IsNull()) return out;
  if (!surfaces->IsArray()) return Fail(ShapeError("mcp.surfaces must be an array"));

  for (const Value& surface : surfaces->AsArray()) {
    if (!surface.IsObject()) return Fail(ShapeError("a surface must be an object"));
    const Value* tools = DZ_TRY(Member(surface, "tools"));
    if (tools == nullptr || tools->IsNull()) continue;
    if (!tools->IsArray()) return Fail(ShapeError("tools must be an array"));
    for (const Value& tool : tools->AsArray()) {
      if (!tool.IsObject()) return Fail(ShapeError("a tool must be an object"));
      FrozenTool entry;
      entry.name = DZ_TRY(TextMember(tool, "name"));
      entry.input = DZ_TRY(CheckedSchema(tool, "input_schema", "input_schema_sha256", entry.name,
                                         &entry.input_sum, &entry.input_value));
      entry.output = DZ_TRY(CheckedSchema(tool, "output_schema", "output_schema_sha256", entry.name,
                                          &entry.output_sum, &entry.output_value));
      if (auto seen = out.find(entry.name); seen != out.end()) {
        if (!EqualJSON(seen->second.input, entry.input) ||
            !EqualJSON(seen->second.output, entry.output)) {
          return Fail(fmt::format("mcpserver: inconsistent schema for {}", entry.name));
        }
      }
      std::string name = entry.name;
      out.insert_or_assign(std::move(name), std::move(entry));
    }
  }
  return out;
}

bool EqualJSON(std::string_view a, std::string_view b) {
  auto va = canonical::Decode(a);
  auto vb = canonical::Decode(b);
  if (!va || !vb) return false;
  return canonical::Equal(*va, *vb);
}

}  // namespace darovidiz::mcpserver
