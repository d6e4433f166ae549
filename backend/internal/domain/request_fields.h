// Request tables: the Core requests that the transports read (the continuity API's request
// bodies and query parameters, the MCP server's tool request objects), each declared once.
//
// A request table reads otherwise than a record's field table (fields.h): it stops at the first
// fault, takes texts as given (no trimming), and says the fault in the words of the transport
// reading it; the texts stay in the process (both transports answer every refused request with
// one fixed validation error). Where the transports give a member different rules (a bound
// counted in bytes or in code points, a null read as absent or refused, a member that a route's
// path names instead of the body, a message of its own), the entry carries the difference as a
// named option for the transports it applies to, so that a bound or a message changes in one
// place.
//
//   // requests.cpp
//   const RequestFields<MemoryQuery>& MemoryQuery::Request() {
//     static const RequestFields<MemoryQuery> table{
//         On::kBoth,  // the transports that refuse a member outside the table
//         {
//             RequestText<&MemoryQuery::root_goal_id>("root_goal_id", 1, 160)
//                 .Required()
//                 .CodePoints(On::kMCP),
//             RequestInteger<&MemoryQuery::limit>("limit", 50, 1, 500)
//                 .Say(On::kHTTP, RequestFault::kInteger, "{} range"),
//         }};
//     return table;
//   }
//   Result<MemoryQuery> q = DecodeRequest<MemoryQuery>(Transport::kMCP, object);
//
// Reading, for each transport: a closed table first refuses a member it does not name
// (kUnknown); then the entries are read in table order, each entry the transport reads (an
// entry it does not read leaves the member as the caller fills it, or sets a fixed value). A
// member is absent, null or present: absent gives the default (kRequired when required), null
// reads as absent when the entry says so and is refused otherwise (kNullRequired or kNull), and
// a present value is checked by kind. A message is a format whose {} is the key (a list item's
// path for a nested record that is not an object); the rule's own wording comes first, then the
// transport's, and a null without wording of its own is refused as the kind's type fault.
//
// Entries (member types):
//   RequestText(key, min, max)            std::string (absent: the default text) or
//                                         std::optional<std::string>
//   RequestInteger(key, def, min, max)    int64_t (max 0: no bound)
//   RequestBoolean(key, def)              bool
//   RequestEnum(key, enumeration, def)    std::string or std::optional<std::string>
//   RequestEnumList(key, enumeration, def)  std::vector<std::string>; absent gives {def}
//   RequestTextList(key, max_items)       std::vector<std::string> or its std::optional
//   RequestTimestamp(key)                 std::optional<Instant>
//   RequestModel(key, decoder)            T: a nested record, decoded at path key
//   RequestModels(key, max_items, decoder)  std::vector<T> or its std::optional; items decoded at
//                                         the transport's item path; a T with a request table
//                                         of its own is read through it by the same transport
//   RequestOneOrList(one, list, max_items, decoder)  std::vector<T>: exactly one of a single
//                                         record under one and a non-empty list under list
//   RequestFixed(http, mcp)               int64_t: no key; the value each transport sets
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "internal/domain/reader.h"
#include "platform/time/time.h"

namespace darovidiz::domain {

// The two readers of Core requests.
enum class Transport : uint8_t { kHTTP = 0, kMCP = 1 };
inline constexpr size_t kTransportCount = 2;

// The transports an option applies to.
enum class On : uint8_t { kNone = 0, kHTTP = 1, kMCP = 2, kBoth = 3 };

constexpr bool Applies(On on, Transport t) {
  return (static_cast<uint8_t>(on) & (1u << static_cast<uint8_t>(t))) != 0;
}

// Why a member is refused; each transport says it in its own words.
enum class RequestFault : uint8_t {
  kUnknown,       // a member the table does not name
  kRequired,      // a required member is absent
  kNullRequired,  // a required member is null
  kNull,          // an optional member that may not be null is null
  kString,        // not a string
  kInteger,       // not an integer
  kBoolean,       // not a boolean
  kArray,         // not an array
  kObject,        // not an object (a nested record of a request table)
  kLength,        // a text outside its length bounds
  kRange,         // an integer outside its range, or not fitting 64 signed bits
  kEnum,          // not a member of the enumeration
  kMaxItems,      // a list of too many items
  kMinItems,      // a list of too few items
  kTimestamp,     // not an RFC 3339 instant
  kOneForm,       // neither or both of a single record and a list of them
};
inline constexpr size_t kRequestFaultCount = 16;

// How a text's length is counted.
enum class Count : uint8_t { kBytes, kCodePoints };

// A message of a rule's own for one fault.
struct Wording {
  RequestFault fault = RequestFault::kUnknown;
  std::string_view text;
};

// How one transport reads one entry.
struct RequestRule {
  bool read = true;             // false: the transport does not read the member
  bool required = false;        // absent is refused
  bool null_is_absent = false;  // null reads as absent (else it is refused)
  bool decimal_text = false;    // an integer written as decimal text (a query parameter)
  Count count = Count::kBytes;  // texts
  int64_t min = 0;              // a text's length, an integer's least value
  int64_t max = 0;              // a text's length, an integer's greatest value (0: no bound)
  int64_t min_items = 0;        // lists
  int64_t max_items = 0;        // lists (0: no bound)
  int64_t item_min = 0;         // lists of texts: each item's length
  int64_t item_max = 0;
  int64_t fixed = 0;          // RequestFixed: the value set
  bool items_as_one = false;  // RequestOneOrList: every list item decoded at the path one
  std::array<Wording, 2> say{};
};

class RequestReader;

// One entry of the table of R.
template <class R>
struct RequestField {
  std::string_view key;   // empty for RequestFixed
  std::string_view also;  // a second key the entry reads (RequestOneOrList)
  std::array<RequestRule, kTransportCount> rules{};
  std::string_view enumeration;
  std::string_view text_default;
  int64_t int_default = 0;
  bool bool_default = false;
  void (*decoder)() = nullptr;  // type-erased Decoder of a nested record
  Status (*read)(const RequestReader& r, const RequestField& f, R& rec) = nullptr;

  // Options; each applies to the transports named (both by default).
  RequestField& Required(On on = On::kBoth) {
    return Each(on, [](RequestRule& r) { r.required = true; });
  }
  RequestField& NullIsAbsent(On on = On::kBoth) {
    return Each(on, [](RequestRule& r) { r.null_is_absent = true; });
  }
  RequestField& NullRefused(On on = On::kBoth) {
    return Each(on, [](RequestRule& r) { r.null_is_absent = false; });
  }
  RequestField& CodePoints(On on = On::kBoth) {
    return Each(on, [](RequestRule& r) { r.count = Count::kCodePoints; });
  }
  // RequestOneOrList: each item of the list is decoded at the single record's path, so that
  // every record of either form is named alike.
  RequestField& ItemsAsOne(On on = On::kBoth) {
    return Each(on, [](RequestRule& r) { r.items_as_one = true; });
  }
  RequestField& DecimalText(On on = On::kBoth) {
    return Each(on, [](RequestRule& r) { r.decimal_text = true; });
  }
  // The transport does not read the member: a route's path names it, or the caller fills it.
  RequestField& NotRead(On on = On::kBoth) {
    return Each(on, [](RequestRule& r) { r.read = false; });
  }
  RequestField& Bounds(On on, int64_t min, int64_t max) {
    for (size_t t = 0; t < kTransportCount; ++t) {
      if (Applies(on, static_cast<Transport>(t))) rules[t].min = min, rules[t].max = max;
    }
    return *this;
  }
  RequestField& ItemBounds(On on, int64_t min, int64_t max) {
    for (size_t t = 0; t < kTransportCount; ++t) {
      if (Applies(on, static_cast<Transport>(t))) rules[t].item_min = min, rules[t].item_max = max;
    }
    return *this;
  }
  RequestField& MinItems(int64_t n, On on = On::kBoth) {
    for (size_t t = 0; t < kTransportCount; ++t) {
      if (Applies(on, static_cast<Transport>(t))) rules[t].min_items = n;
    }
    return *this;
  }
  // A message of the entry's own for fault, on the transports named.
  RequestField& Say(On on, RequestFault fault, std::string_view text) {
    for (size_t t = 0; t < kTransportCount; ++t) {
      if (!Applies(on, static_cast<Transport>(t))) continue;
      for (Wording& w : rules[t].say) {
        if (w.text.empty()) {
          w = Wording{fault, text};
          break;
        }
      }
    }
    return *this;
  }

 private:
  template <class F>
  RequestField& Each(On on, F f) {
    for (size_t t = 0; t < kTransportCount; ++t) {
      if (Applies(on, static_cast<Transport>(t))) f(rules[t]);
    }
    return *this;
  }
};

// The entries of R in reading order, and the transports that refuse a member outside them.
template <class R>
class RequestFields {
 public:
  RequestFields(On closed, std::initializer_list<RequestField<R>> fields)
      : closed_(closed), fields_(fields) {}
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool Closed(Transport t) const { return Applies(closed_, t); }

 private:
  On closed_;
  std::vector<RequestField<R>> fields_;
};

template <class R>
concept RequestRecord = requires {
  { R::Request() } -> std::same_as<const RequestFields<R>&>;
};

// Reads the members of one request object for one transport; each read returns the value, none
// for an absent member that has no default, or the first fault.
class RequestReader {
 public:
  RequestReader(Transport transport, canonical::ObjectView object)
      : transport_(transport), object_(object) {}

  Transport transport() const { return transport_; }
  canonical::ObjectView object() const { return object_; }

  // The error of fault on the member key; type is the kind's type fault (a null without
  // wording of its own is refused as that).
  Error Refuse(const RequestRule& rule, RequestFault fault, std::string_view key,
               RequestFault type) const;
  // The error of a member that is not one of the names read by this transport (kUnknown).
  Error Unknown(std::string_view key) const;

  // The value under key: nullptr when absent (refused when required) or when null reads as
  // absent; a null otherwise refused.
  Result<const canonical::Value*> Member(const RequestRule& rule, std::string_view key,
                                         RequestFault type) const;

  Result<std::optional<std::string>> Text(const RequestRule& rule, std::string_view key) const;
  Result<std::optional<int64_t>> Integer(const RequestRule& rule, std::string_view key) const;
  Result<std::optional<bool>> Boolean(const RequestRule& rule, std::string_view key) const;
  Result<std::optional<std::string>> Enum(const RequestRule& rule, std::string_view key,
                                          std::string_view enumeration) const;
  Result<std::optional<std::vector<std::string>>> EnumList(const RequestRule& rule,
                                                           std::string_view key,
                                                           std::string_view enumeration) const;
  Result<std::optional<std::vector<std::string>>> TextList(const RequestRule& rule,
                                                           std::string_view key) const;
  Result<std::optional<Instant>> Timestamp(const RequestRule& rule, std::string_view key) const;
  // The items of a list of records, checked for their kind and number (not their least number:
  // see MinItems), or none.
  Result<std::optional<canonical::ArrayView>> Items(const RequestRule& rule,
                                                    std::string_view key) const;
  // The list of a single-or-list pair: the one record under one as a list of its value, or the
  // items under list; exactly one form must be given (kOneForm).
  Result<canonical::ArrayView> OneOrList(const RequestRule& rule, std::string_view one,
                                         std::string_view list, canonical::Array& single) const;
  // A list of items decoded is refused below rule.min_items (kMinItems).
  Status MinItems(const RequestRule& rule, std::string_view key, size_t n) const;
  // The path of the item index of the list key, as the transport writes it.
  std::string ItemPath(std::string_view key, size_t index) const;

 private:
  Transport transport_;
  canonical::ObjectView object_;
};

// The integer that a decimal text writes: an optional sign and decimal digits, fitting
// 64 signed bits; none otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

template <RequestRecord R>
Result<R> DecodeRequest(Transport t, canonical::ObjectView object);
template <class R>
Result<R> DecodeRequest(const RequestFields<R>& table, Transport t, canonical::ObjectView object);

namespace request_internal {

using field_internal::IsOptional;
using field_internal::IsVector;
using field_internal::RecordOf;
using field_internal::TypeOf;

// The item type of a member that is a list or an optional list.
template <class M>
struct Plain {
  using Type = M;
};
template <class M>
struct Plain<std::optional<M>> {
  using Type = M;
};
template <class M>
using ItemOf = typename IsVector<typename Plain<M>::Type>::Inner;

// Stores a value read into a member that is either optional (none stays none) or plain (none
// gives fallback).
template <class M, class V, class D>
void Store(M& member, std::optional<V> value, D fallback) {
  if constexpr (IsOptional<M>::value) {
    member = std::move(value);
  } else {
    member = value ? std::move(*value) : M(fallback);
  }
}

// Reads the member of P through the reader's Read, an absent member giving the entry's
// Fallback (a member of the entry; nullptr: the member type's empty value).
template <auto P, auto Read, auto Fallback>
Status ReadInto(const RequestReader& r, const RequestField<RecordOf<P>>& f, RecordOf<P>& rec) {
  const RequestRule& rule = f.rules[static_cast<size_t>(r.transport())];
  if constexpr (std::is_null_pointer_v<decltype(Fallback)>) {
    Store(rec.*P, DZ_TRY((r.*Read)(rule, f.key)), TypeOf<P>{});
  } else {
    Store(rec.*P, DZ_TRY((r.*Read)(rule, f.key)), f.*Fallback);
  }
  return {};
}

template <auto P>
RequestField<RecordOf<P>> Make(std::string_view key,
                               Status (*read)(const RequestReader&,
                                              const RequestField<RecordOf<P>>&, RecordOf<P>&)) {
  RequestField<RecordOf<P>> f;
  f.key = key;
  f.read = read;
  return f;
}

// The record at path: through its own request table by the same transport, else through decoder.
template <class T>
Result<T> DecodeAt(const RequestReader& r, void (*decoder)(), std::string_view path,
                   const canonical::Value& v) {
  if constexpr (RequestRecord<T>) {
    if (!v.IsObject()) {
      return std::unexpected(
          r.Refuse(RequestRule{}, RequestFault::kObject, path, RequestFault::kObject));
    }
    return DecodeRequest<T>(r.transport(), v.AsObject());
  } else {
    return reinterpret_cast<Decoder<T>>(decoder)(path, v);
  }
}

template <class T>
Result<std::vector<T>> DecodeItems(const RequestReader& r, void (*decoder)(), std::string_view key,
                                   canonical::ArrayView items) {
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    out.push_back(DZ_TRY(DecodeAt<T>(r, decoder, r.ItemPath(key, i), items[i])));
  }
  return out;
}

}  // namespace request_internal

template <auto P>
RequestField<request_internal::RecordOf<P>> RequestText(std::string_view key, int64_t min,
                                                        int64_t max) {
  using F = RequestField<request_internal::RecordOf<P>>;
  auto f = request_internal::Make<P>(
      key, &request_internal::ReadInto<P, &RequestReader::Text, &F::text_default>);
  return f.Bounds(On::kBoth, min, max);
}

template <auto P>
RequestField<request_internal::RecordOf<P>> RequestInteger(std::string_view key, int64_t def,
                                                           int64_t min, int64_t max = 0) {
  static_assert(std::is_same_v<request_internal::TypeOf<P>, int64_t>);
  using F = RequestField<request_internal::RecordOf<P>>;
  auto f = request_internal::Make<P>(
      key, &request_internal::ReadInto<P, &RequestReader::Integer, &F::int_default>);
  f.int_default = def;
  return f.Bounds(On::kBoth, min, max);
}

template <auto P>
RequestField<request_internal::RecordOf<P>> RequestBoolean(std::string_view key, bool def) {
  static_assert(std::is_same_v<request_internal::TypeOf<P>, bool>);
  using F = RequestField<request_internal::RecordOf<P>>;
  auto f = request_internal::Make<P>(
      key, &request_internal::ReadInto<P, &RequestReader::Boolean, &F::bool_default>);
  f.bool_default = def;
  return f;
}

// Text bounds of 1 and no upper bound; def is the value of an absent member of a plain text.
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestEnum(std::string_view key,
                                                        std::string_view enumeration,
                                                        std::string_view def = {}) {
  auto f = request_internal::Make<P>(
      key, [](const RequestReader& r, const auto& f, auto& rec) -> Status {
        const RequestRule& rule = f.rules[static_cast<size_t>(r.transport())];
        request_internal::Store(rec.*P, DZ_TRY(r.Enum(rule, f.key, f.enumeration)), f.text_default);
        return Status{};
      });
  f.enumeration = enumeration;
  f.text_default = def;
  return f.Bounds(On::kBoth, 1, 0);
}

// Items of at least one character by default (ItemBounds); absent gives the list of def alone.
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestEnumList(std::string_view key,
                                                            std::string_view enumeration,
                                                            std::string_view def,
                                                            int64_t max_items) {
  static_assert(std::is_same_v<request_internal::TypeOf<P>, std::vector<std::string>>);
  auto f = request_internal::Make<P>(
      key, [](const RequestReader& r, const auto& f, auto& rec) -> Status {
        const RequestRule& rule = f.rules[static_cast<size_t>(r.transport())];
        auto items = DZ_TRY(r.EnumList(rule, f.key, f.enumeration));
        rec.*P = items ? std::move(*items) : std::vector<std::string>{std::string(f.text_default)};
        return Status{};
      });
  f.enumeration = enumeration;
  f.text_default = def;
  for (RequestRule& rule : f.rules) rule.max_items = max_items;
  return f.ItemBounds(On::kBoth, 1, 0);
}

// Items of at least one character by default (ItemBounds); absent gives none or [].
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestTextList(std::string_view key,
                                                            int64_t max_items) {
  auto f = request_internal::Make<P>(
      key, &request_internal::ReadInto<P, &RequestReader::TextList, nullptr>);
  for (RequestRule& rule : f.rules) rule.max_items = max_items;
  return f.ItemBounds(On::kBoth, 1, 0);
}

// Text bounds of 1 and no upper bound.
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestTimestamp(std::string_view key) {
  static_assert(std::is_same_v<request_internal::TypeOf<P>, std::optional<Instant>>);
  auto f = request_internal::Make<P>(
      key, [](const RequestReader& r, const auto& f, auto& rec) -> Status {
        const RequestRule& rule = f.rules[static_cast<size_t>(r.transport())];
        rec.*P = DZ_TRY(r.Timestamp(rule, f.key));
        return Status{};
      });
  return f.Bounds(On::kBoth, 1, 0);
}

// A required nested record, decoded at the path key.
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestModel(
    std::string_view key, Decoder<request_internal::TypeOf<P>> decoder) {
  auto f = request_internal::Make<P>(
      key, [](const RequestReader& r, const auto& f, auto& rec) -> Status {
        using T = request_internal::TypeOf<P>;
        const RequestRule& rule = f.rules[static_cast<size_t>(r.transport())];
        const canonical::Value* v = DZ_TRY(r.Member(rule, f.key, RequestFault::kObject));
        if (v != nullptr) rec.*P = DZ_TRY(request_internal::DecodeAt<T>(r, f.decoder, f.key, *v));
        return Status{};
      });
  f.decoder = reinterpret_cast<void (*)()>(decoder);
  return f.Required();
}

// A list of nested records; decoder may be nullptr for records with a request table.
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestModels(
    std::string_view key, int64_t max_items,
    Decoder<request_internal::ItemOf<request_internal::TypeOf<P>>> decoder) {
  auto f = request_internal::Make<P>(
      key, [](const RequestReader& r, const auto& f, auto& rec) -> Status {
        using M = request_internal::TypeOf<P>;
        using T = request_internal::ItemOf<M>;
        const RequestRule& rule = f.rules[static_cast<size_t>(r.transport())];
        std::optional<canonical::ArrayView> items = DZ_TRY(r.Items(rule, f.key));
        std::optional<std::vector<T>> out;
        if (items) out = DZ_TRY(request_internal::DecodeItems<T>(r, f.decoder, f.key, *items));
        DZ_TRY(r.MinItems(rule, f.key, out ? out->size() : 0));
        request_internal::Store(rec.*P, std::move(out), std::vector<T>{});
        return Status{};
      });
  f.decoder = reinterpret_cast<void (*)()>(decoder);
  for (RequestRule& rule : f.rules) rule.max_items = max_items;
  return f;
}

// A single record under one (null reads as absent) or a non-empty list of them under list (null
// refused), exactly one of the two; the single record is decoded at the path one, the items at
// their item paths (or at one, ItemsAsOne).
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestOneOrList(
    std::string_view one, std::string_view list, int64_t max_items,
    Decoder<request_internal::ItemOf<request_internal::TypeOf<P>>> decoder) {
  auto f = request_internal::Make<P>(
      one, [](const RequestReader& r, const auto& f, auto& rec) -> Status {
        using T = request_internal::ItemOf<request_internal::TypeOf<P>>;
        const RequestRule& rule = f.rules[static_cast<size_t>(r.transport())];
        canonical::Array single;
        const canonical::ArrayView items = DZ_TRY(r.OneOrList(rule, f.key, f.also, single));
        if (!single.empty()) {
          rec.*P = {DZ_TRY(request_internal::DecodeAt<T>(r, f.decoder, f.key, single.front()))};
        } else if (rule.items_as_one) {
          std::vector<T> out;
          out.reserve(items.size());
          for (const canonical::Value& item : items) {
            out.push_back(DZ_TRY(request_internal::DecodeAt<T>(r, f.decoder, f.key, item)));
          }
          rec.*P = std::move(out);
        } else {
          rec.*P = DZ_TRY(request_internal::DecodeItems<T>(r, f.decoder, f.also, items));
        }
        return Status{};
      });
  f.also = list;
  f.decoder = reinterpret_cast<void (*)()>(decoder);
  for (RequestRule& rule : f.rules) rule.max_items = max_items;
  return f;
}

// A member that no transport reads from the request: each sets its fixed value.
template <auto P>
RequestField<request_internal::RecordOf<P>> RequestFixed(int64_t http, int64_t mcp) {
  static_assert(std::is_same_v<request_internal::TypeOf<P>, int64_t>);
  auto f =
      request_internal::Make<P>({}, [](const RequestReader& r, const auto& f, auto& rec) -> Status {
        rec.*P = f.rules[static_cast<size_t>(r.transport())].fixed;
        return Status{};
      });
  f.rules[static_cast<size_t>(Transport::kHTTP)].fixed = http;
  f.rules[static_cast<size_t>(Transport::kMCP)].fixed = mcp;
  return f;
}

// Decodes object for transport t through table: the unknown members of a closed table, then
// every entry in order; the first fault ends it.
template <class R>
Result<R> DecodeRequest(const RequestFields<R>& table, Transport t, canonical::ObjectView object) {
  const RequestReader reader(t, object);
  const size_t ti = static_cast<size_t>(t);
  if (table.Closed(t)) {
    for (const auto& [key, value] : object) {
      bool known = false;
      for (const RequestField<R>& f : table) {
        if (!f.rules[ti].read || f.key.empty()) continue;
        known = known || f.key == key || f.also == key;
      }
      if (!known) return std::unexpected(reader.Unknown(key));
    }
  }
  R rec{};
  for (const RequestField<R>& f : table) {
    if (f.key.empty() || f.rules[ti].read) DZ_TRY(f.read(reader, f, rec));
  }
  return rec;
}

template <RequestRecord R>
Result<R> DecodeRequest(Transport t, canonical::ObjectView object) {
  return DecodeRequest(R::Request(), t, object);
}

}  // namespace darovidiz::domain
