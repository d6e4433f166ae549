// Three generic operations shared by the tool handlers: an optional list member decoded into
// typed records, the canonical value of a Core command's result, and the items object of the
// list tools.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/meta.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/domain/conflict.h"
#include "internal/domain/fields.h"
#include "internal/domain/goal.h"
#include "platform/errors/errors.h"

namespace darovidiz::mcpserver {

namespace errors = platform::errors;

// Decodes one element at a path ("constraints[0]").
template <class T>
using ElementDecoder = errors::Result<T> (*)(std::string_view path, const canonical::Value& v);

// Absent: none. Null: none when null_is_absent, else refused. Otherwise an array of at most 100
// elements ("%s array"), each decoded at "%s[%d]"; the first decoder error is returned
// unchanged. A present empty array gives a present empty list.
template <class T>
errors::Result<std::optional<std::vector<T>>> OptionalModels(const canonical::Object& request,
                                                             std::string_view name,
                                                             bool null_is_absent,
                                                             ElementDecoder<T> decode) {
  const canonical::Value* v = request.Find(name);
  if (v == nullptr) return std::optional<std::vector<T>>();
  if (v->IsNull() && null_is_absent) return std::optional<std::vector<T>>();
  if (!v->IsArray() || v->AsArray().size() > 100) {
    return errors::Fail(fmt::format("{} array", name));
  }
  std::vector<T> out;
  out.reserve(v->AsArray().size());
  for (size_t i = 0; i < v->AsArray().size(); ++i) {
    auto item = decode(fmt::format("{}[{}]", name, i), v->AsArray()[i]);
    if (!item) return errors::Fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

// The records whose own canonical object is the command's stored receipt; for the other receipts
// only the stored text is trusted.
template <class T>
inline constexpr bool kRecordIsReceipt =
    std::is_same_v<T, domain::Goal> || std::is_same_v<T, domain::Conflict>;

// The canonical value of a command's result: its stored canonical JSON when there is one (a
// replay returns exactly the stored value), else, for a goal or a conflict, the record's own
// canonical form, else "missing canonical Core result".
template <class T>
errors::Result<canonical::Value> CanonicalResult(const core::Outcome<T>& result) {
  if (!result.canonical_json.empty()) return canonical::Decode(result.canonical_json);
  if constexpr (kRecordIsReceipt<T>) {
    return domain::Canonical(result.value);
  } else {
    return errors::Fail("missing canonical Core result");
  }
}

// {"items": [canonical form of each record, in order]}; the first error ends it.
template <class T>
errors::Result<canonical::Value> CanonicalItems(const std::vector<T>& records) {
  canonical::Array items;
  items.reserve(records.size());
  for (const T& r : records) {
    auto v = domain::Canonical(r);
    if (!v) return errors::Fail(std::move(v).error());
    items.push_back(std::move(*v));
  }
  return canonical::Value(canonical::Object{{"items", std::move(items)}});
}

}  // namespace darovidiz::mcpserver
