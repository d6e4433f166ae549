// Field errors and the strict reader that every record decoder is built on.
//
// A record decoder opens one Reader on the object it decodes, reads every field through it (each
// read marks the key as known and records what is wrong with the value, never stopping), applies
// the record's own rules with Fail, and ends with Close, which refuses the keys nobody read and
// returns all problems as one combined error: one ValidationError per line, lines in bytewise
// order. Most records never touch the Reader directly: they declare a field table (fields.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::domain {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;
using platform::time::Instant;

// One field error: the dotted path of the refused field (possibly empty) and what is wrong.
class ValidationError : public errors::Detail {
 public:
  ValidationError(std::string path, std::string detail)
      : path(std::move(path)), detail(std::move(detail)) {}

  // "path: detail", or the detail alone when the path is empty.
  std::string Error() const;
  // Stable code and status of a refused value; nothing reads them today.
  std::string_view Code() const { return "domain_validation_failed"; }
  int Status() const { return 422; }

  std::string path;
  std::string detail;
};

// An error carrying one ValidationError; its message is the field error's text.
Error Invalid(std::string path, std::string detail);

// Every field error of err in the order of its lines: the members of a combined error are walked
// in order; otherwise the first ValidationError along the chain of causes is taken.
std::vector<ValidationError> ValidationErrors(const Error& err);

// The combined error of several field errors: members sorted stably by their text, bytewise;
// no errors give none.
std::optional<Error> Combine(std::vector<Error> errs);

// Whether any text occurs twice.
bool Duplicated(const std::vector<std::string>& items);

// The path of field name below path ("name" alone at the top).
std::string Child(std::string_view path, std::string_view name);
// The path of list item index below path.
std::string JoinPath(std::string_view path, size_t index);

// The decoder of a nested record: path of the value, the value.
template <class T>
using Decoder = Result<T> (*)(std::string_view path, const canonical::Value& value);

// The generic decoder of a record with a field table (fields.h).
template <class R>
Result<R> Decode(std::string_view path, const canonical::Value& value);

// Reads the members of one object. Lives for one decode and borrows the object it reads, which
// must outlive it. Every read marks its name as known whether or not the key is present; a read
// that records an error returns the zero value unless said otherwise.
class Reader {
 public:
  // A reader on value at path, or the single field error "expected a JSON object, got %s" at path
  // itself when value is not an object.
  static Result<Reader> Open(std::string_view path, const canonical::Value& value);
  Reader(std::string_view path, canonical::ObjectView fields);

  // The path of the object itself, and of one of its fields.
  const std::string& Path() const { return path_; }
  std::string Child(std::string_view name) const { return domain::Child(path_, name); }

  // The value under name (null included), or nullptr when absent.
  const canonical::Value* Take(std::string_view name);
  // The value under name, or nullptr when absent or null.
  const canonical::Value* Optional(std::string_view name);
  // The value under name, or nullptr after recording "field is required" (absent) or "field must
  // not be null" (null).
  const canonical::Value* Required(std::string_view name);

  // A required string, trimmed; its character count within [min, max] (max 0: no upper bound).
  std::string Text(std::string_view name, int64_t min, int64_t max);
  // A required identifier: Text of 1 to 160 characters.
  std::string EntityID(std::string_view name);
  // Absent or null give none; otherwise read as TextValue.
  std::optional<std::string> OptionalText(std::string_view name, int64_t min, int64_t max);
  std::optional<std::string> OptionalEntityID(std::string_view name);
  // The trimmed text of value (also after a bound error), checked against [min, max].
  std::string TextValue(std::string_view name, const canonical::Value& value, int64_t min,
                        int64_t max);

  // A required 64-digit lowercase hexadecimal digest, trimmed.
  std::string SHA256(std::string_view name);
  std::optional<std::string> OptionalSHA256(std::string_view name);
  std::string SHA256Value(std::string_view name, const canonical::Value& value);

  // A required integer of at least min.
  int64_t Integer(std::string_view name, int64_t min);
  // Absent gives def silently; null is refused and gives def.
  int64_t IntegerDefault(std::string_view name, int64_t min, int64_t def);
  std::optional<int64_t> OptionalInteger(std::string_view name, int64_t min);
  // The integer of value (also when below min).
  int64_t IntegerValue(std::string_view name, const canonical::Value& value, int64_t min);

  // A float or integer within [0, 1]; absent gives def, refused unless optional.
  double UnitFloat(std::string_view name, bool optional, double def);
  // Absent gives def silently; null and other kinds are refused and give def.
  bool Boolean(std::string_view name, bool def);

  // A required RFC 3339 instant with an offset, at most microsecond precision, in UTC.
  Instant Timestamp(std::string_view name);
  std::optional<Instant> OptionalTimestamp(std::string_view name);
  Instant TimestampValue(std::string_view name, const canonical::Value& value);

  // An object; absent gives the empty object silently.
  canonical::Object JSONObject(std::string_view name);
  canonical::Object RequiredJSONObject(std::string_view name);
  // Any value; absent and null give null (absent refused by the required form).
  canonical::Value AnyValue(std::string_view name);
  canonical::Value RequiredAnyValue(std::string_view name);

  // An array of strings, each read by TextValue at its item's path with the item bounds; absent
  // gives the empty list. Failed items stay in the list as read.
  std::vector<std::string> StringList(std::string_view name, int64_t min, int64_t max,
                                      int64_t max_items = 0);

  // A member of the named enumeration (enums.h); absent gives def, refused unless optional.
  std::string Enum(std::string_view name, std::string_view enumeration, std::string_view def,
                   bool optional);

  // A required nested record decoded at the field's path; the zero record on any error.
  template <class T>
  T DecodeModel(std::string_view name, Decoder<T> decoder = &Decode<T>) {
    const canonical::Value* v = Required(name);
    if (v == nullptr) return T{};
    Result<T> r = decoder(Child(name), *v);
    if (!r) {
      Add(name, std::move(r).error());
      return T{};
    }
    return std::move(*r);
  }

  // Absent or null give none; a nested record that fails gives none.
  template <class T>
  std::optional<T> DecodeOptionalModel(std::string_view name, Decoder<T> decoder = &Decode<T>) {
    const canonical::Value* v = Optional(name);
    if (v == nullptr) return std::nullopt;
    Result<T> r = decoder(Child(name), *v);
    if (!r) {
      Add(name, std::move(r).error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  // An array of nested records of at least min_items and, when max_items is above 0, at most
  // max_items items, each decoded at its item's path; items that fail are left out.
  template <class T>
  std::vector<T> DecodeList(std::string_view name, int64_t min_items,
                            Decoder<T> decoder = &Decode<T>, int64_t max_items = 0) {
    std::vector<T> out;
    const std::optional<canonical::ArrayView> items = ListItems(name, min_items, max_items);
    if (!items) return out;
    const std::string path = Child(name);
    for (size_t i = 0; i < items->size(); ++i) {
      Result<T> r = decoder(JoinPath(path, i), (*items)[i]);
      if (!r) {
        Add(name, std::move(r).error());
        continue;
      }
      out.push_back(std::move(*r));
    }
    return out;
  }

  // Records detail at the path of field name (which may itself be dotted, as "roles.2").
  void Fail(std::string_view name, std::string detail);
  // Records a nested decoder's error (kept whole, as one member) against field name.
  void Add(std::string_view name, Error err);

  // Whether some error was recorded against name or a path below it (for rules that only apply
  // to values read cleanly).
  bool Failed(std::string_view name) const;

  // Refuses every key that no read asked for, then returns the combined error of everything
  // recorded, if anything.
  Status Close();

 private:
  void Mark(std::string_view name);
  // The items of an array field for DecodeList (none when absent, null or not an array,
  // after recording what applies).
  // A list of more than max_items items (when above 0) is refused whole, its items unread.
  std::optional<canonical::ArrayView> ListItems(std::string_view name, int64_t min_items,
                                                int64_t max_items);

  std::string path_;
  canonical::ObjectView fields_;
  std::vector<std::string> seen_;
  std::vector<std::string> failed_;
  std::vector<Error> errs_;
};

}  // namespace darovidiz::domain
