// Where a memory came from and when it holds: its provenance, and the bitemporal window of valid
// time (when the claim holds in the world) and transaction time (when the store holds it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::domain {

// The origin of a memory: what kind of source, the actor that captured it and when, and the
// optional references to the source.
struct Provenance {
  ProvenanceKind kind;
  std::string actor_id;
  Instant captured_at;
  std::optional<std::string> source_id;
  std::optional<std::string> source_uri;
  std::optional<std::string> event_id;
  std::optional<std::string> derivation;
  std::optional<std::string> source_hash;

  static const Fields<Provenance>& Table();
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// Two intervals, each from a start to an optional end (absent: open); an end that is present is
// strictly later than its start.
struct BitemporalWindow {
  Instant valid_from;
  std::optional<Instant> valid_to;
  Instant transaction_from;
  std::optional<Instant> transaction_to;

  static const Fields<BitemporalWindow>& Table();
  static void Check(Reader& r, const BitemporalWindow& w);
  friend bool operator==(const BitemporalWindow&, const BitemporalWindow&) = default;
};

Result<Provenance> DecodeProvenance(std::string_view path, const canonical::Value& v);
Result<BitemporalWindow> DecodeBitemporalWindow(std::string_view path, const canonical::Value& v);

}  // namespace darovidiz::domain
