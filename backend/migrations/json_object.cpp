#include "migrations/json_object.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"

namespace darovidiz::migrations {

namespace {

namespace errors = platform::errors;
using canonical::Kind;
using canonical::Object;
using canonical::Value;
using errors::Result;

errors::Status Write(std::string& out, const Value& v) {
  if (v.IsAbsent()) return errors::Fail("stored JSON value is absent");
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return {};
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Kind::String:
      jsonwriter::AppendString(out, v.AsString());
      return {};
    case Kind::Int:
      out += v.AsInt().String();
      return {};
    case Kind::Float:
      if (!std::isfinite(v.AsFloat())) {
        return errors::Fail(fmt::format("json: unsupported value: {}", v.AsFloat()));
      }
      return jsonwriter::AppendFloat(out, v.AsFloat());
    case Kind::NumberText:
      // A number kept as its exact text is written back as it was read.
      out += v.AsNumberText();
      return {};
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        DZ_TRY(Write(out, item));
      }
      out += ']';
      return {};
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.AsObject()) {  // already in bytewise key order
        if (!first) out += ',';
        first = false;
        jsonwriter::AppendString(out, key);
        out += ':';
        DZ_TRY(Write(out, member));
      }
      out += '}';
      return {};
    }
  }
  return errors::Fail("stored JSON value has an unknown kind");
}

}  // namespace

Result<Value> ParseStoredJSON(std::string_view text) {
  return canonical::DecodeLenient(
      text,
      canonical::LenientOptions{
          .numbers_as_float = true, .last_duplicate_wins = true, .max_depth = kMaxStoredJSONDepth});
}

Result<Object> DecodeJSONObject(const platform::sql::Value& stored) {
  using platform::sql::Kind;
  if (stored.kind != Kind::kText && stored.kind != Kind::kBlob) {
    // NULL and numbers encode as JSON null or a number: never an object.
    return errors::Fail(kErrNotJSONObject);
  }
  Value v = DZ_TRY(ParseStoredJSON(stored.bytes));
  if (!v.IsObject()) return errors::Fail(kErrNotJSONObject);
  return Object(v.AsObject());
}

Result<std::string> WriteStoredJSON(const Value& value) {
  std::string out;
  DZ_TRY(Write(out, value));
  return out;
}

std::string FormatStoredFloat(double d) {
  // Non-finite values have no JSON form; they read as in writeStoredJSON's message.
  if (!std::isfinite(d)) return fmt::format("{}", d);
  std::string out;
  (void)jsonwriter::AppendFloat(out, d);  // cannot fail for a finite value
  return out;
}

}  // namespace darovidiz::migrations
