// Field entries for records that a local store writes as compact JSON and reads back leniently
// (the session journal's events and execution state, the public activity and edit records).
//
// Such a record writes its tagged form (fields.h) with its empty members left out, and is read
// back the way a general-purpose JSON reader fills a structure: unknown keys are ignored, an
// absent or null member is the member's zero value, and texts are kept exactly as stored (no
// trimming, no bounds: the record's own validation decides what is acceptable). A member of
// the wrong JSON kind is still refused.
//
//   const Fields<Task>& Task::Table() {
//     static const Fields<Task> table{
//         StoredText<&Task::id>("id", /*omit_empty=*/false),
//         StoredText<&Task::title>("title"),
//         StoredInteger<&Task::count>("count"),
//     };
//     return table;
//   }
//   Result<Task> task = ParseStored<Task>(text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "internal/domain/reader.h"

namespace darovidiz::domain {

template <class R>
Result<R> DecodeStored(std::string_view path, const canonical::Value& value);

namespace stored_internal {

inline void ReadText(Reader& r, std::string_view key, std::string& member) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) {
    r.Fail(key, "expected a string");
    return;
  }
  member = v->AsString();
}

inline void ReadInteger(Reader& r, std::string_view key, int64_t& member) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsInt()) {
    r.Fail(key, "expected an integer");
    return;
  }
  auto [value, ok] = v->AsInt().Int64();
  if (!ok) {
    r.Fail(key, "integer out of range");
    return;
  }
  member = value;
}

inline void ReadOptionalInteger(Reader& r, std::string_view key, std::optional<int64_t>& member) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  int64_t value = 0;
  ReadInteger(r, key, value);
  if (!r.Failed(key)) member = value;
}

inline void ReadBool(Reader& r, std::string_view key, bool& member) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsBool()) {
    r.Fail(key, "expected a boolean");
    return;
  }
  member = v->AsBool();
}

inline void ReadTextList(Reader& r, std::string_view key, std::vector<std::string>& member) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsArray()) {
    r.Fail(key, "expected an array");
    return;
  }
  for (const canonical::Value& item : v->AsArray()) {
    if (!item.IsString()) {
      r.Fail(key, "expected an array of strings");
      return;
    }
    member.emplace_back(item.AsString());
  }
}

template <class R>
Field<R> Omit(Field<R> f, bool omit_empty) {
  return omit_empty ? OmitEmpty(std::move(f)) : f;
}

}  // namespace stored_internal

// A text kept verbatim; absent or null read as "".
template <auto P>
Field<field_internal::RecordOf<P>> StoredText(std::string_view key, bool omit_empty = true) {
  return stored_internal::Omit(Custom<P>(key, &stored_internal::ReadText), omit_empty);
}

// A signed 64-bit integer; absent or null read as 0.
template <auto P>
Field<field_internal::RecordOf<P>> StoredInteger(std::string_view key, bool omit_empty = true) {
  return stored_internal::Omit(Custom<P>(key, &stored_internal::ReadInteger), omit_empty);
}

// An integer that may be absent; a present zero is written.
template <auto P>
Field<field_internal::RecordOf<P>> StoredOptionalInteger(std::string_view key) {
  return OmitEmpty(Custom<P>(key, &stored_internal::ReadOptionalInteger));
}

// A boolean; absent or null read as false.
template <auto P>
Field<field_internal::RecordOf<P>> StoredBool(std::string_view key, bool omit_empty = true) {
  return stored_internal::Omit(Custom<P>(key, &stored_internal::ReadBool), omit_empty);
}

// A list of texts kept verbatim; absent or null read as [].
template <auto P>
Field<field_internal::RecordOf<P>> StoredTextList(std::string_view key, bool omit_empty = true) {
  return stored_internal::Omit(Custom<P>(key, &stored_internal::ReadTextList), omit_empty);
}

// An optional nested stored record, left out when absent.
template <auto P>
Field<field_internal::RecordOf<P>> StoredModel(std::string_view key) {
  using T = typename field_internal::IsOptional<field_internal::TypeOf<P>>::Inner;
  return OmitEmpty(OptionalModel<P>(key, &DecodeStored<T>));
}

// A list of nested stored records; absent reads as [].
template <auto P>
Field<field_internal::RecordOf<P>> StoredList(std::string_view key, bool omit_empty = true) {
  using T = typename field_internal::IsVector<field_internal::TypeOf<P>>::Inner;
  return stored_internal::Omit(List<P>(key, 0, &DecodeStored<T>), omit_empty);
}

// Decodes value as R, ignoring the keys R's table does not name.
template <class R>
Result<R> DecodeStored(std::string_view path, const canonical::Value& value) {
  if (!value.IsObject()) return Decode<R>(path, value);
  const canonical::ObjectView all = value.AsObject();
  // What the store wrote names only known keys: read it as it is, without a filtered copy.
  bool all_known = true;
  for (const auto& member : all) {
    bool named = false;
    for (const Field<R>& f : R::Table()) {
      if (f.key == member.first) {
        named = true;
        break;
      }
    }
    if (!named) {
      all_known = false;
      break;
    }
  }
  if (all_known) return Decode<R>(path, value);
  canonical::Object known;
  for (const Field<R>& f : R::Table()) {
    if (const canonical::Value* v = all.Find(f.key)) known.Set(std::string(f.key), *v);
  }
  return Decode<R>(path, canonical::Value(std::move(known)));
}

// Reads one stored JSON text as R: integers exact, a repeated key keeps its last value.
template <class R>
Result<R> ParseStored(std::string_view text) {
  canonical::LenientOptions options;
  options.numbers_as_float = false;
  canonical::Value value = DZ_TRY(canonical::DecodeLenient(text, options));
  return DecodeStored<R>("", value);
}

}  // namespace darovidiz::domain
