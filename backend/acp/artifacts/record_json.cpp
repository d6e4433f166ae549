/*
 * Each field builder pairs a JSON name with a closure that checks the kind of a decoded value and
 * stores it through a captured reference. ReadJSONRecord walks an object's members, finds the
 * field for each and runs its closure. DecodeOneJSON comes before that step and turns text into
 * the value the record reader takes. The keys are views and the destinations references, so both
 * must outlive the field list.
 */
#include "acp/artifacts/record_json.h"

#include <cctype>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

// Names the kind that was found, not the value itself; the list and map readers pass the offending
// element, reported under the key of the whole field.
errors::Status Mismatch(const canonical::Value& v, std::string_view key, std::string_view type) {
  return errors::Fail("json: cannot unmarshal " + std::string(canonical::KindName(v.kind())) +
                      " into field " + std::string(key) + " of type " + std::string(type));
}

using platform::text::EqualFoldAscii;

}  // namespace

JSONField TextField(std::string_view key, std::string& dst) {
  return {key, [key, &dst](const canonical::Value& v) -> errors::Status {
            if (!v.IsString()) return Mismatch(v, key, "string");
            dst = v.AsString();
            return {};
          }};
}

JSONField IntField(std::string_view key, int64_t& dst) {
  return {key, [key, &dst](const canonical::Value& v) -> errors::Status {
            if (!v.IsInt()) return Mismatch(v, key, "int64");
            auto [n, ok] = v.AsInt().Int64();
            // An integer for which Int64 reports failure gets the same error as a wrong kind, and
            // dst keeps its old value.
            if (!ok) return Mismatch(v, key, "int64");
            dst = n;
            return {};
          }};
}

JSONField BoolField(std::string_view key, bool& dst) {
  return {key, [key, &dst](const canonical::Value& v) -> errors::Status {
            if (!v.IsBool()) return Mismatch(v, key, "bool");
            dst = v.AsBool();
            return {};
          }};
}

JSONField TextListField(std::string_view key, std::vector<std::string>& dst) {
  return {key, [key, &dst](const canonical::Value& v) -> errors::Status {
            if (!v.IsArray()) return Mismatch(v, key, "[]string");
            // Elements gather in a local list, so a bad one leaves dst untouched; success replaces
            // the old list rather than adding to it.
            std::vector<std::string> out;
            for (const canonical::Value& item : v.AsArray()) {
              if (!item.IsString()) return Mismatch(item, key, "string");
              out.emplace_back(item.AsString());
            }
            dst = std::move(out);
            return {};
          }};
}

JSONField TextMapField(std::string_view key, std::map<std::string, std::string>& dst) {
  return {key, [key, &dst](const canonical::Value& v) -> errors::Status {
            if (!v.IsObject()) return Mismatch(v, key, "map[string]string");
            std::map<std::string, std::string> out;
            for (const auto& [name, item] : v.AsObject()) {
              if (item.IsNull()) {
                // Indexing alone creates the entry with an empty text, so {"A": null} maps A to
                // "". A null element in TextListField is a mismatch instead.
                out[std::string(name)];
                continue;
              }
              if (!item.IsString()) return Mismatch(item, key, "string");
              out[std::string(name)] = item.AsString();
            }
            dst = std::move(out);
            return {};
          }};
}

JSONField AnyField(std::string_view key, canonical::Value& dst) {
  return {key, [&dst](const canonical::Value& v) -> errors::Status {
            dst = v;
            return {};
          }};
}

errors::Status ReadJSONRecord(const canonical::Value& v, const std::vector<JSONField>& fields,
                              bool strict) {
  if (!v.IsObject()) {
    return errors::Fail("json: cannot unmarshal " + std::string(canonical::KindName(v.kind())) +
                        " into a record");
  }
  for (const auto& [name, value] : v.AsObject()) {
    const JSONField* field = nullptr;
    // The exact pass covers the whole list before letter case is ignored: with fields "id" and
    // "ID", member "ID" reaches the second, while "Id" falls to the first listed.
    for (const JSONField& f : fields) {
      if (f.key == name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const JSONField& f : fields) {
        if (EqualFoldAscii(f.key, name)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) {
      if (strict) return errors::Fail("json: unknown field " + errors::Quote(name));
      continue;
    }
    if (value.IsNull()) continue;  // null leaves the field as it was
    // The first failure ends the walk, but members stored before it stay stored, so after an error
    // the destinations may be partly filled.
    if (errors::Status s = field->read(value); !s) return s;
  }
  return {};
}

errors::Result<canonical::Value> DecodeOneJSON(std::string_view text, bool refuse_duplicates) {
  const size_t end = jsonrpc::FirstValueEnd(text);
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  exact.last_duplicate_wins = !refuse_duplicates;
  if (end == std::string_view::npos) return canonical::DecodeLenient(text, exact);
  errors::Result<canonical::Value> v = canonical::DecodeLenient(text.substr(0, end), exact);
  if (!v) return v;
  // Checked after decoding, so a fault inside the document is reported ahead of trailing data.
  if (!jsonrpc::Blank(text.substr(end))) return errors::Fail(kErrTrailingJSON);
  return v;
}

}  // namespace darovidiz::acp
