// The JSON values of the continuity API's answers. Domain records and the Core's receipts with
// field tables are sent in their canonical form; the session record, the session binding and
// the timeline item, which have none, are built here key by key. Lists travel in the envelope
// {"items": [...]}, and a command's stored canonical text is sent again unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/meta.h"
#include "core/receipts.h"
#include "core/session.h"
#include "internal/canonical/canonical.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"

namespace darovidiz::httpapi {

namespace errors = platform::errors;
using canonical::Value;
using errors::Result;

// A stream version worth sending: the version when above 0, else none.
inline std::optional<int64_t> VersionPtr(int64_t v) {
  return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

// JSON null for no instant, else its canonical timestamp.
Result<Value> NullTime(const std::optional<platform::time::Instant>& t);

Result<Value> ProjectSession(const core::SessionRecord& s);
Result<Value> ProjectBinding(const core::SessionBindingReceipt& b);
Result<Value> ProjectTimeline(const core::TimelineItem& item);

// The answer form of one value: the canonical form of a record or receipt with a field table,
// or the projection above for the three without.
template <class T>
Result<Value> ProjectAny(const T& v) {
  return domain::Canonical(v);
}
inline Result<Value> ProjectAny(const core::SessionRecord& v) { return ProjectSession(v); }
inline Result<Value> ProjectAny(const core::SessionBindingReceipt& v) { return ProjectBinding(v); }
inline Result<Value> ProjectAny(const core::TimelineItem& v) { return ProjectTimeline(v); }
template <class T>
Result<Value> Envelope(const std::vector<T>& list);
// A list of records travels in the envelope.
template <class T>
Result<Value> ProjectAny(const std::vector<T>& v) {
  return Envelope(v);
}

// {"items": [...]} of each element's answer form, in order.
template <class T>
Result<Value> Envelope(const std::vector<T>& list) {
  canonical::Array items;
  items.reserve(list.size());
  for (const T& v : list) items.push_back(DZ_TRY(ProjectAny(v)));
  return Value(canonical::Object{{"items", Value(std::move(items))}});
}

// A command's answer: its stored canonical text decoded again when there is one that decodes,
// else the answer form of its value.
// (Outcome is the Core's command result type.)
template <class Outcome>
Result<Value> ResultValue(const Outcome& outcome) {
  if (!outcome.canonical_json.empty()) {
    Result<Value> stored = canonical::Decode(outcome.canonical_json);
    if (stored) return stored;
  }
  return ProjectAny(outcome.value);
}

}  // namespace darovidiz::httpapi
