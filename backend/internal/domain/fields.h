// Field tables: a record declares its fields once, and generic code decodes it strictly and
// writes its canonical object.
//
// How to declare a record
// -----------------------
//   // goal.h
//   struct Goal {
//     std::string goal_id;
//     std::optional<std::string> parent_goal_id;
//     bool required_for_parent = true;
//     std::string title;
//     GoalStatus status;                      // enumerated values are plain text
//     std::vector<CompletionCriterion> criteria;
//     int64_t goal_version = 1;
//     Instant created_at;
//     std::vector<std::string> tags;
//
//     static const Fields<Goal>& Table();           // the one description of the fields
//     static void Check(Reader& r, const Goal& g);  // optional: the record's own rules
//   };
//   Result<Goal> DecodeGoal(std::string_view path, const canonical::Value& v);
//
//   // goal.cpp
//   const Fields<Goal>& Goal::Table() {
//     static const Fields<Goal> table{
//         EntityID<&Goal::goal_id>("goal_id"),
//         OptionalEntityID<&Goal::parent_goal_id>("parent_goal_id"),
//         Boolean<&Goal::required_for_parent>("required_for_parent", true),
//         Text<&Goal::title>("title", 1, 300),
//         Enum<&Goal::status>("status", "GoalStatus", "draft", /*optional=*/true),
//         List<&Goal::criteria>("criteria", 1),
//         IntegerDefault<&Goal::goal_version>("goal_version", 1, 1),
//         Timestamp<&Goal::created_at>("created_at"),
//         StringList<&Goal::tags>("tags"),
//     };
//     return table;
//   }
//   void Goal::Check(Reader& r, const Goal& g) {
//     if (g.parent_goal_id && *g.parent_goal_id == g.goal_id)
//       r.Fail("parent_goal_id", "a goal cannot be its own parent");
//     if (!r.Failed("created_at") && ...) ...
//   }
//   Result<Goal> DecodeGoal(std::string_view path, const canonical::Value& v) {
//     return Decode<Goal>(path, v);
//   }
//
// Then Decode<Goal>(path, value) reads the fields in table order (each through the Reader
// operation of the same name), runs Check, and closes the reader; Canonical(goal) writes every
// key of the table: an absent optional as null, a list as an array, an absent object as {},
// instants as canonical timestamps, nested records through their own tables.
//
// Entries and the member types they need:
//   Text<&R::m>(key, min, max), EntityID, SHA256, Enum(key, enumeration, def, optional)
//                                                                          std::string
//   OptionalText(key, min, max), OptionalEntityID, OptionalSHA256    std::optional<std::string>
//   Integer(key, min), IntegerDefault(key, min, def)                       int64_t
//   OptionalInteger(key, min)                                              std::optional<int64_t>
//   UnitFloat(key, optional, def)                                          double
//   Boolean(key, def)                                                      bool
//   Timestamp(key)                                                         Instant
//   OptionalTimestamp(key)                                                 std::optional<Instant>
//   JSONObject(key), RequiredJSONObject(key)                               canonical::Object
//   AnyValue(key), RequiredAnyValue(key)          canonical::Value (absent writes null)
//   StringList(key, min, max) (item bounds)                                std::vector<std::string>
//   Model(key), OptionalModel(key), List(key, min_items)      T, std::optional<T>, std::vector<T>
//       where T is a record with a table (or with a ToCanonical hook and a decoder passed as
//       the last argument).
//   Tag<R>(key, enumeration, value): no member; a required enumerated key whose canonical
//       value is fixed (the kind of one record of a sum type)
//   Custom<&R::m>(key, read, write): captureless functions
//       void read(Reader& r, std::string_view key, M& member)
//       Status write(canonical::Object& out, std::string_view key, const M& member)
//     for a field with its own reading (write may be nullptr: the member is written by type).
//   Written<&R::m>(key, write = nullptr): a member of any writable type that records leaving
//     the system write and nothing decodes (receipts and projections whose readers, where they
//     exist, are written by hand); write as for Custom. Decode refuses such a field.
//
// Tagged form. Besides its canonical object a record has a tagged JSON text (TaggedJSON,
// AppendTagged): its keys in table order, no white space, values in the forms of
// internal/jsonwriter (strings HTML-safe, instants as RFC 3339 with up to nine fraction digits,
// raw JSON compacted, nested records through their own tables). OmitEmpty(entry) leaves the key
// out of the tagged form (only) when the member is empty: the empty text, 0, false, an absent
// optional, an empty list, an empty object, a null value, an empty raw text. Instants and nested
// records are never empty. A std::vector is a list that is always there and is written [] when
// empty; a list that may be absent is a std::optional<std::vector<T>>, written null when absent
// (and empty under OmitEmpty when absent or without items). jsonwriter::RawJSON members hold a
// JSON text embedded as a value (canonically: the value the text holds).
//
// Keys and enumeration names are kept as views: pass literals. In Check, r.Failed(key) tells
// whether anything under key was refused (a nested record, a list item), for rules that only
// apply to cleanly read values.
//
// Optional static hooks of a record R, found by name:
//   static void Check(Reader&, const R&)               rules after all fields, through r.Fail
//   static Status Extend(canonical::Object&, const R&) adds or replaces canonical-only keys
//   static Result<canonical::Value> ToCanonical(const R&)  replaces the canonical form whole
//                                                          (WriteFields writes the table part)
//   static Status ToTagged(std::string& out, const R&)     replaces the tagged form whole:
//                                                          appends one JSON value to out
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/domain/enums.h"
#include "internal/domain/reader.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/time/time.h"

namespace darovidiz::domain {

// The most items of a list that callers fill (tags, constraints, criteria, milestones, next
// actions, blockers, evidence, steps, participants, selections): generous for any real use, and
// a bound on what one request can make the Core store and process.
inline constexpr int64_t kMaxListItems = 1000;

// Parameters of one entry; which ones apply depends on the entry.
struct FieldArgs {
  int64_t min = 0;
  int64_t max = 0;
  int64_t max_items = 0;  // lists: the most items (0: no bound)
  int64_t int_default = 0;
  double float_default = 0;
  bool optional = false;
  bool bool_default = false;
  bool omit_empty = false;  // tagged form only: leave the key out when the member is empty
  std::string_view enumeration;
  std::string_view text_default;
  void (*custom_read)() = nullptr;   // type-erased ReadFn or Decoder
  void (*custom_write)() = nullptr;  // type-erased WriteFn

  FieldArgs& Min(int64_t v) { return min = v, *this; }
  FieldArgs& Max(int64_t v) { return max = v, *this; }
  FieldArgs& MaxItems(int64_t v) { return max_items = v, *this; }
  FieldArgs& IntDefault(int64_t v) { return int_default = v, *this; }
  FieldArgs& FloatDefault(double v) { return float_default = v, *this; }
  FieldArgs& Optional(bool v) { return optional = v, *this; }
  FieldArgs& BoolDefault(bool v) { return bool_default = v, *this; }
  FieldArgs& Enumeration(std::string_view v) { return enumeration = v, *this; }
  FieldArgs& TextDefault(std::string_view v) { return text_default = v, *this; }
  FieldArgs& CustomRead(void (*v)()) { return custom_read = v, *this; }
};

// One field of record R: its key, its parameters, and how to read and write it.
template <class R>
struct Field {
  std::string_view key;
  FieldArgs args;
  void (*read)(Reader& r, const Field& f, R& rec);
  Status (*write)(canonical::Object& out, const Field& f, const R& rec);
  // Appends the member to a tagged object being written (see AppendTagged); nullptr when the
  // member's type has no tagged form.
  Status (*tagged)(std::string& out, const Field& f, const R& rec) = nullptr;
};

// The fields of R in decoding order.
template <class R>
class Fields {
 public:
  Fields(std::initializer_list<Field<R>> fields) : fields_(fields) {}
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field<R>> fields_;
};

template <class M>
using ReadFn = void (*)(Reader& r, std::string_view key, M& member);
template <class M>
using WriteFn = Status (*)(canonical::Object& out, std::string_view key, const M& member);

// Records with a field table, and the optional hooks.
template <class R>
concept TableRecord = requires {
  { R::Table() } -> std::same_as<const Fields<R>&>;
};
template <class R>
concept HasCheck = requires(Reader& rd, R& rec) {
  R::Check(rd, rec);
};
template <class R>
concept HasExtend = requires(canonical::Object& out, const R& rec) {
  { R::Extend(out, rec) } -> std::same_as<Status>;
};
template <class R>
concept HasToCanonical = requires(const R& rec) {
  { R::ToCanonical(rec) } -> std::same_as<Result<canonical::Value>>;
};
template <class R>
concept HasToTagged = requires(std::string& out, const R& rec) {
  { R::ToTagged(out, rec) } -> std::same_as<Status>;
};
template <class T>
concept CanonicalRecord = TableRecord<T> || HasToCanonical<T>;
template <class T>
concept TaggedRecord = TableRecord<T> || HasToTagged<T>;

template <class R>
Result<canonical::Value> Canonical(const R& rec);
template <class R>
Status AppendTagged(std::string& out, const R& rec);

namespace field_internal {

template <class T>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using Record = R;
  using Type = M;
};
template <auto P>
using RecordOf = typename MemberOf<decltype(P)>::Record;
template <auto P>
using TypeOf = typename MemberOf<decltype(P)>::Type;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Inner = T;
};

// Whether ToValue knows the member type.
template <class M>
constexpr bool CanWrite() {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                std::is_same_v<M, int64_t> || std::is_same_v<M, double> ||
                std::is_same_v<M, Instant> || std::is_same_v<M, canonical::Object> ||
                std::is_same_v<M, canonical::Value> || std::is_same_v<M, jsonwriter::RawJSON>) {
    return true;
  } else if constexpr (IsOptional<M>::value) {
    return CanWrite<typename IsOptional<M>::Inner>();
  } else if constexpr (IsVector<M>::value) {
    return CanWrite<typename IsVector<M>::Inner>();
  } else {
    return CanonicalRecord<M>;
  }
}

// The canonical value of a member, chosen by its type.
template <class M>
Result<canonical::Value> ToValue(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return canonical::Value(m);
  } else if constexpr (std::is_same_v<M, bool>) {
    return canonical::Value(m);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return canonical::Value(m);
  } else if constexpr (std::is_same_v<M, double>) {
    return canonical::Value(m);
  } else if constexpr (std::is_same_v<M, Instant>) {
    std::string text = DZ_TRY(canonical::Timestamp(m));
    return canonical::Value(std::move(text));
  } else if constexpr (std::is_same_v<M, canonical::Object>) {
    return canonical::Value(m);
  } else if constexpr (std::is_same_v<M, canonical::Value>) {
    if (m.IsAbsent()) return canonical::Value(canonical::Null{});
    return m;
  } else if constexpr (std::is_same_v<M, jsonwriter::RawJSON>) {
    if (m.text.empty()) return canonical::Value(canonical::Null{});
    return canonical::Decode(m.text);
  } else if constexpr (IsOptional<M>::value) {
    if (!m) return canonical::Value(canonical::Null{});
    return ToValue(*m);
  } else if constexpr (IsVector<M>::value) {
    canonical::Array items;
    items.reserve(m.size());
    for (const auto& item : m) {
      canonical::Value v = DZ_TRY(ToValue(item));
      items.push_back(std::move(v));
    }
    return canonical::Value(std::move(items));
  } else if constexpr (CanonicalRecord<M>) {
    return Canonical(m);
  } else {
    static_assert(sizeof(M) == 0, "no canonical form for this member type");
  }
}

// Whether AppendTaggedValue knows the member type.
template <class M>
constexpr bool CanTag() {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                std::is_same_v<M, int64_t> || std::is_same_v<M, double> ||
                std::is_same_v<M, Instant> || std::is_same_v<M, canonical::Object> ||
                std::is_same_v<M, canonical::Value> || std::is_same_v<M, jsonwriter::RawJSON>) {
    return true;
  } else if constexpr (IsOptional<M>::value) {
    return CanTag<typename IsOptional<M>::Inner>();
  } else if constexpr (IsVector<M>::value) {
    return CanTag<typename IsVector<M>::Inner>();
  } else {
    return TaggedRecord<M>;
  }
}

// Whether an OmitEmpty entry leaves the member out of the tagged form.
template <class M>
bool TaggedEmpty(const M& m) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, canonical::Object>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, double>) {
    return m == 0;
  } else if constexpr (std::is_same_v<M, canonical::Value>) {
    return m.IsAbsent() || m.IsNull();
  } else if constexpr (std::is_same_v<M, jsonwriter::RawJSON>) {
    return m.text.empty();
  } else if constexpr (IsOptional<M>::value) {
    if constexpr (IsVector<typename IsOptional<M>::Inner>::value) {
      return !m || m->empty();  // a list: absent or without items
    } else {
      return !m.has_value();
    }
  } else if constexpr (IsVector<M>::value) {
    return m.empty();
  } else {
    return false;  // instants and records
  }
}

// Appends the tagged JSON value of a member, chosen by its type.
template <class M>
Status AppendTaggedValue(std::string& out, const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    jsonwriter::AppendString(out, m);
    return {};
  } else if constexpr (std::is_same_v<M, bool>) {
    jsonwriter::AppendBool(out, m);
    return {};
  } else if constexpr (std::is_same_v<M, int64_t>) {
    jsonwriter::AppendInt(out, m);
    return {};
  } else if constexpr (std::is_same_v<M, double>) {
    return jsonwriter::AppendFloat(out, m);
  } else if constexpr (std::is_same_v<M, Instant>) {
    jsonwriter::AppendInstant(out, m);
    return {};
  } else if constexpr (std::is_same_v<M, canonical::Object>) {
    return jsonwriter::AppendValue(out, canonical::Value(m));
  } else if constexpr (std::is_same_v<M, canonical::Value>) {
    return jsonwriter::AppendValue(out, m);
  } else if constexpr (std::is_same_v<M, jsonwriter::RawJSON>) {
    return jsonwriter::AppendRaw(out, m);
  } else if constexpr (IsOptional<M>::value) {
    if (!m) {
      out += "null";
      return {};
    }
    return AppendTaggedValue(out, *m);
  } else if constexpr (IsVector<M>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : m) {
      if (!first) out += ',';
      first = false;
      if (Status s = AppendTaggedValue(out, item); !s) return s;
    }
    out += ']';
    return {};
  } else if constexpr (TaggedRecord<M>) {
    return AppendTagged(out, m);
  } else {
    static_assert(sizeof(M) == 0, "no tagged form for this member type");
  }
}

// Appends ,"key":value to the object being written, or "key":value as its first member (a
// JSON value never ends with "{", so an object just opened is told by its last character).
template <auto P>
Status WriteTagged(std::string& out, const Field<RecordOf<P>>& f, const RecordOf<P>& rec) {
  if (f.args.omit_empty && TaggedEmpty(rec.*P)) return {};
  if (out.back() != '{') out += ',';
  jsonwriter::AppendString(out, f.key);
  out += ':';
  return AppendTaggedValue(out, rec.*P);
}

template <auto P>
constexpr Status (*TaggedOf())(std::string&, const Field<RecordOf<P>>&, const RecordOf<P>&) {
  if constexpr (CanTag<TypeOf<P>>()) {
    return &WriteTagged<P>;
  } else {
    return nullptr;
  }
}

template <auto P>
Status Write(canonical::Object& out, const Field<RecordOf<P>>& f, const RecordOf<P>& rec) {
  canonical::Value v = DZ_TRY(ToValue(rec.*P));
  out.Set(std::string(f.key), std::move(v));
  return {};
}

template <auto P>
Status WriteCustom(canonical::Object& out, const Field<RecordOf<P>>& f, const RecordOf<P>& rec) {
  auto write = reinterpret_cast<WriteFn<TypeOf<P>>>(f.args.custom_write);
  return write(out, f.key, rec.*P);
}

template <auto P>
void ReadCustom(Reader& r, const Field<RecordOf<P>>& f, RecordOf<P>& rec) {
  auto read = reinterpret_cast<ReadFn<TypeOf<P>>>(f.args.custom_read);
  read(r, f.key, rec.*P);
}

template <class T>
Decoder<T> DecoderOf(const FieldArgs& args) {
  if (args.custom_read != nullptr) return reinterpret_cast<Decoder<T>>(args.custom_read);
  if constexpr (TableRecord<T>) {
    return &Decode<T>;
  } else {
    return nullptr;  // refused when the entry is built
  }
}

// A record without a table must name its decoder; a table that forgets it is a programming
// error caught the first time the table is built.
template <class T>
void NeedDecoder(Decoder<T> decoder) {
  if constexpr (!TableRecord<T>) {
    if (decoder == nullptr) std::abort();
  }
}

template <auto P>
Field<RecordOf<P>> Make(std::string_view key, FieldArgs args,
                        void (*read)(Reader&, const Field<RecordOf<P>>&, RecordOf<P>&)) {
  return Field<RecordOf<P>>{key, args, read, &Write<P>, TaggedOf<P>()};
}

}  // namespace field_internal

#define DZ_FIELD_TYPE(P, T, what) \
  static_assert(std::is_same_v<field_internal::TypeOf<P>, T>, what " needs a member of type " #T)

template <auto P>
Field<field_internal::RecordOf<P>> Text(std::string_view key, int64_t min, int64_t max) {
  DZ_FIELD_TYPE(P, std::string, "Text");
  return field_internal::Make<P>(
      key, FieldArgs().Min(min).Max(max),
      [](Reader& r, const auto& f, auto& rec) { rec.*P = r.Text(f.key, f.args.min, f.args.max); });
}

template <auto P>
Field<field_internal::RecordOf<P>> EntityID(std::string_view key) {
  DZ_FIELD_TYPE(P, std::string, "EntityID");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.EntityID(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> OptionalText(std::string_view key, int64_t min = 0,
                                                int64_t max = 0) {
  DZ_FIELD_TYPE(P, std::optional<std::string>, "OptionalText");
  return field_internal::Make<P>(key, FieldArgs().Min(min).Max(max),
                                 [](Reader& r, const auto& f, auto& rec) {
                                   rec.*P = r.OptionalText(f.key, f.args.min, f.args.max);
                                 });
}

template <auto P>
Field<field_internal::RecordOf<P>> OptionalEntityID(std::string_view key) {
  DZ_FIELD_TYPE(P, std::optional<std::string>, "OptionalEntityID");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.OptionalEntityID(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> SHA256(std::string_view key) {
  DZ_FIELD_TYPE(P, std::string, "SHA256");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.SHA256(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> OptionalSHA256(std::string_view key) {
  DZ_FIELD_TYPE(P, std::optional<std::string>, "OptionalSHA256");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.OptionalSHA256(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> Integer(std::string_view key, int64_t min) {
  DZ_FIELD_TYPE(P, int64_t, "Integer");
  return field_internal::Make<P>(
      key, FieldArgs().Min(min),
      [](Reader& r, const auto& f, auto& rec) { rec.*P = r.Integer(f.key, f.args.min); });
}

template <auto P>
Field<field_internal::RecordOf<P>> IntegerDefault(std::string_view key, int64_t min, int64_t def) {
  DZ_FIELD_TYPE(P, int64_t, "IntegerDefault");
  return field_internal::Make<P>(key, FieldArgs().Min(min).IntDefault(def),
                                 [](Reader& r, const auto& f, auto& rec) {
                                   rec.*P = r.IntegerDefault(f.key, f.args.min, f.args.int_default);
                                 });
}

template <auto P>
Field<field_internal::RecordOf<P>> OptionalInteger(std::string_view key, int64_t min) {
  DZ_FIELD_TYPE(P, std::optional<int64_t>, "OptionalInteger");
  return field_internal::Make<P>(
      key, FieldArgs().Min(min),
      [](Reader& r, const auto& f, auto& rec) { rec.*P = r.OptionalInteger(f.key, f.args.min); });
}

template <auto P>
Field<field_internal::RecordOf<P>> UnitFloat(std::string_view key, bool optional = false,
                                             double def = 0) {
  DZ_FIELD_TYPE(P, double, "UnitFloat");
  return field_internal::Make<P>(key, FieldArgs().FloatDefault(def).Optional(optional),
                                 [](Reader& r, const auto& f, auto& rec) {
                                   rec.*P =
                                       r.UnitFloat(f.key, f.args.optional, f.args.float_default);
                                 });
}

template <auto P>
Field<field_internal::RecordOf<P>> Boolean(std::string_view key, bool def) {
  DZ_FIELD_TYPE(P, bool, "Boolean");
  return field_internal::Make<P>(
      key, FieldArgs().BoolDefault(def),
      [](Reader& r, const auto& f, auto& rec) { rec.*P = r.Boolean(f.key, f.args.bool_default); });
}

template <auto P>
Field<field_internal::RecordOf<P>> Timestamp(std::string_view key) {
  DZ_FIELD_TYPE(P, Instant, "Timestamp");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.Timestamp(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> OptionalTimestamp(std::string_view key) {
  DZ_FIELD_TYPE(P, std::optional<Instant>, "OptionalTimestamp");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.OptionalTimestamp(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> JSONObject(std::string_view key) {
  DZ_FIELD_TYPE(P, canonical::Object, "JSONObject");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.JSONObject(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> RequiredJSONObject(std::string_view key) {
  DZ_FIELD_TYPE(P, canonical::Object, "RequiredJSONObject");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.RequiredJSONObject(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> AnyValue(std::string_view key) {
  DZ_FIELD_TYPE(P, canonical::Value, "AnyValue");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.AnyValue(f.key); });
}

template <auto P>
Field<field_internal::RecordOf<P>> RequiredAnyValue(std::string_view key) {
  DZ_FIELD_TYPE(P, canonical::Value, "RequiredAnyValue");
  return field_internal::Make<P>(
      key, {}, [](Reader& r, const auto& f, auto& rec) { rec.*P = r.RequiredAnyValue(f.key); });
}

// min and max bound each item's character count (max 0: no bound), max_items the number of
// items (0: no bound); absent reads as [].
template <auto P>
Field<field_internal::RecordOf<P>> StringList(std::string_view key, int64_t min = 0,
                                              int64_t max = 0, int64_t max_items = 0) {
  DZ_FIELD_TYPE(P, std::vector<std::string>, "StringList");
  return field_internal::Make<P>(key, FieldArgs().Min(min).Max(max).MaxItems(max_items),
                                 [](Reader& r, const auto& f, auto& rec) {
                                   rec.*P = r.StringList(f.key, f.args.min, f.args.max,
                                                         f.args.max_items);
                                 });
}

// Required enumerated fields pass the empty default.
template <auto P>
Field<field_internal::RecordOf<P>> Enum(std::string_view key, std::string_view enumeration,
                                        std::string_view def = {}, bool optional = false) {
  DZ_FIELD_TYPE(P, std::string, "Enum");
  return field_internal::Make<P>(
      key, FieldArgs().Optional(optional).Enumeration(enumeration).TextDefault(def),
      [](Reader& r, const auto& f, auto& rec) {
        rec.*P = r.Enum(f.key, f.args.enumeration, f.args.text_default, f.args.optional);
      });
}

// A key without a member: the fixed kind of a record of a sum type (a memory payload's "kind").
// Read as a required member of enumeration (the value read is not kept), written as value.
template <class R>
Field<R> Tag(std::string_view key, std::string_view enumeration, std::string_view value) {
  return Field<R>{
      key, FieldArgs().Enumeration(enumeration).TextDefault(value),
      [](Reader& r, const Field<R>& f, R&) { r.Enum(f.key, f.args.enumeration, {}, false); },
      [](canonical::Object& out, const Field<R>& f, const R&) -> Status {
        out.Set(std::string(f.key), canonical::Value(f.args.text_default));
        return {};
      },
      [](std::string& out, const Field<R>& f, const R&) -> Status {
        if (out.back() != '{') out += ',';
        jsonwriter::AppendString(out, f.key);
        out += ':';
        jsonwriter::AppendString(out, f.args.text_default);
        return {};
      }};
}

// A required nested record, decoded at the field's path.
template <auto P>
Field<field_internal::RecordOf<P>> Model(std::string_view key,
                                         Decoder<field_internal::TypeOf<P>> decoder = nullptr) {
  using T = field_internal::TypeOf<P>;
  static_assert(CanonicalRecord<T>, "Model needs a record member");
  field_internal::NeedDecoder<T>(decoder);
  return field_internal::Make<P>(key, FieldArgs().CustomRead(reinterpret_cast<void (*)()>(decoder)),
                                 [](Reader& r, const auto& f, auto& rec) {
                                   rec.*P = r.DecodeModel<T>(f.key,
                                                             field_internal::DecoderOf<T>(f.args));
                                 });
}

// An optional nested record: absent or null read as none, and none is written as null.
template <auto P>
Field<field_internal::RecordOf<P>> OptionalModel(
    std::string_view key,
    Decoder<typename field_internal::IsOptional<field_internal::TypeOf<P>>::Inner> decoder =
        nullptr) {
  using M = field_internal::TypeOf<P>;
  static_assert(field_internal::IsOptional<M>::value, "OptionalModel needs a std::optional member");
  using T = typename field_internal::IsOptional<M>::Inner;
  static_assert(CanonicalRecord<T>, "OptionalModel needs an optional record member");
  field_internal::NeedDecoder<T>(decoder);
  return field_internal::Make<P>(key, FieldArgs().CustomRead(reinterpret_cast<void (*)()>(decoder)),
                                 [](Reader& r, const auto& f, auto& rec) {
                                   rec.*P = r.DecodeOptionalModel<T>(
                                       f.key, field_internal::DecoderOf<T>(f.args));
                                 });
}

// A list of nested records of at least min_items items and at most max_items (0: no bound);
// absent reads as [] (refused when min_items is above 0).
template <auto P>
Field<field_internal::RecordOf<P>> List(
    std::string_view key, int64_t min_items = 0,
    Decoder<typename field_internal::IsVector<field_internal::TypeOf<P>>::Inner> decoder = nullptr,
    int64_t max_items = 0) {
  using M = field_internal::TypeOf<P>;
  static_assert(field_internal::IsVector<M>::value, "List needs a std::vector member");
  using T = typename field_internal::IsVector<M>::Inner;
  static_assert(CanonicalRecord<T>, "List needs a vector of records");
  field_internal::NeedDecoder<T>(decoder);
  return field_internal::Make<P>(key,
                                 FieldArgs().Min(min_items).MaxItems(max_items).CustomRead(
                                     reinterpret_cast<void (*)()>(decoder)),
                                 [](Reader& r, const auto& f, auto& rec) {
                                   rec.*P = r.DecodeList<T>(f.key, f.args.min,
                                                            field_internal::DecoderOf<T>(f.args),
                                                            f.args.max_items);
                                 });
}

// A field with its own reading and, when write is not nullptr, its own writing.
template <auto P>
Field<field_internal::RecordOf<P>> Custom(std::string_view key,
                                          ReadFn<field_internal::TypeOf<P>> read,
                                          WriteFn<field_internal::TypeOf<P>> write = nullptr) {
  using R = field_internal::RecordOf<P>;
  FieldArgs args;
  args.custom_read = reinterpret_cast<void (*)()>(read);
  args.custom_write = reinterpret_cast<void (*)()>(write);
  constexpr auto tagged = field_internal::TaggedOf<P>();
  if (write != nullptr) {
    return Field<R>{key, args, &field_internal::ReadCustom<P>, &field_internal::WriteCustom<P>,
                    tagged};
  }
  if constexpr (field_internal::CanWrite<field_internal::TypeOf<P>>()) {
    return Field<R>{key, args, &field_internal::ReadCustom<P>, &field_internal::Write<P>, tagged};
  } else {
    std::abort();  // a member of a type without a canonical form needs its own writer
  }
}

// A field that is written and never decoded; write as for Custom.
template <auto P>
Field<field_internal::RecordOf<P>> Written(std::string_view key,
                                           WriteFn<field_internal::TypeOf<P>> write = nullptr) {
  using R = field_internal::RecordOf<P>;
  FieldArgs args;
  args.custom_write = reinterpret_cast<void (*)()>(write);
  constexpr auto read = [](Reader& r, const Field<R>& f, R&) {
    r.Take(f.key);
    r.Fail(f.key, "field is written only and cannot be decoded");
  };
  constexpr auto tagged = field_internal::TaggedOf<P>();
  if (write != nullptr) return Field<R>{key, args, read, &field_internal::WriteCustom<P>, tagged};
  if constexpr (field_internal::CanWrite<field_internal::TypeOf<P>>()) {
    return Field<R>{key, args, read, &field_internal::Write<P>, tagged};
  } else {
    std::abort();  // a member of a type without a canonical form needs its own writer
  }
}

// The entry with its key left out of the tagged form when the member is empty.
template <class R>
Field<R> OmitEmpty(Field<R> f) {
  f.args.omit_empty = true;
  return f;
}

#undef DZ_FIELD_TYPE

// Reads every field of the table into rec, in table order.
template <TableRecord R>
void ReadFields(Reader& r, R& rec) {
  for (const Field<R>& f : R::Table()) f.read(r, f, rec);
}

// Writes every key of the table into out (hooks not included).
template <TableRecord R>
Status WriteFields(const R& rec, canonical::Object& out) {
  for (const Field<R>& f : R::Table()) {
    if (Status s = f.write(out, f, rec); !s) return s;
  }
  return {};
}

// Decodes value at path: the fields in table order, then Check, then Close. Not an object: the
// single field error at path; otherwise every problem in one combined error.
template <class R>
Result<R> Decode(std::string_view path, const canonical::Value& value) {
  static_assert(TableRecord<R>, "Decode needs a record with a field table");
  Reader reader = DZ_TRY(Reader::Open(path, value));
  R rec{};
  ReadFields(reader, rec);
  if constexpr (HasCheck<R>) R::Check(reader, rec);
  DZ_TRY(reader.Close());
  return rec;
}

// The canonical object of rec: ToCanonical when the record has it, else every key of the table
// followed by Extend. Fails only where a member cannot be written (an instant finer than a
// microsecond) or a hook says so; it checks nothing.
template <class R>
Result<canonical::Value> Canonical(const R& rec) {
  if constexpr (HasToCanonical<R>) {
    return R::ToCanonical(rec);
  } else {
    static_assert(TableRecord<R>, "Canonical needs a record with a field table");
    canonical::Object out;
    DZ_TRY(WriteFields(rec, out));
    if constexpr (HasExtend<R>) {
      DZ_TRY(R::Extend(out, rec));
    }
    return canonical::Value(std::move(out));
  }
}

// Appends the tagged JSON text of rec: ToTagged when the record has it, else an object of the
// table's keys in table order (see the header comment). On error out is left as it was.
template <class R>
Status AppendTagged(std::string& out, const R& rec) {
  if constexpr (HasToTagged<R>) {
    return R::ToTagged(out, rec);
  } else {
    static_assert(TableRecord<R>, "AppendTagged needs a record with a field table");
    const size_t mark = out.size();
    out += '{';
    for (const Field<R>& f : R::Table()) {
      Status s = f.tagged != nullptr
                     ? f.tagged(out, f, rec)
                     : errors::Fail("no tagged form for field " + errors::Quote(f.key));
      if (!s) {
        out.resize(mark);
        return s;
      }
    }
    out += '}';
    return {};
  }
}

// The tagged JSON text of rec. Fails only where a member cannot be written (a float NaN or
// infinite, a raw JSON text that is not one JSON value) or a hook says so.
template <class R>
Result<std::string> TaggedJSON(const R& rec) {
  std::string out;
  DZ_TRY(AppendTagged(out, rec));
  return out;
}

}  // namespace darovidiz::domain
