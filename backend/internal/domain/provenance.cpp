/*
 * Declares how the members of a provenance record and of a two-interval time window are read, each
 * as a static table, and adds a rule that spans two members of the window: an end must come after
 * its start. The decode functions pass the record type to the generic Decode.
 */
#include "internal/domain/provenance.h"

namespace darovidiz::domain {

namespace {

// An end that failed to read is no end; a start that failed to read is no bound to test against.
void CheckInterval(Reader& r, std::string_view from_key, const Instant& from,
                   std::string_view to_key, const std::optional<Instant>& to, std::string detail) {
  // Reader::OptionalTimestamp returns an engaged optional holding Instant{} for a bad text, so
  // testing the optional alone would let a failed end through and add a second, misleading error.
  if (!to || r.Failed(to_key) || r.Failed(from_key)) return;
  // Equal instants are refused too, and the error goes to the end's key, not to the start's.
  if (*to <= from) r.Fail(to_key, std::move(detail));
}

}  // namespace

const Fields<Provenance>& Provenance::Table() {
  // Built once on the first call; the returned reference stays valid afterwards.
  static const Fields<Provenance> table{
      Enum<&Provenance::kind>("kind", "ProvenanceKind"),
      EntityID<&Provenance::actor_id>("actor_id"),
      Timestamp<&Provenance::captured_at>("captured_at"),
      OptionalEntityID<&Provenance::source_id>("source_id"),
      OptionalText<&Provenance::source_uri>("source_uri"),
      OptionalEntityID<&Provenance::event_id>("event_id"),
      OptionalText<&Provenance::derivation>("derivation"),
      OptionalSHA256<&Provenance::source_hash>("source_hash"),
  };
  return table;
}

const Fields<BitemporalWindow>& BitemporalWindow::Table() {
  static const Fields<BitemporalWindow> table{
      Timestamp<&BitemporalWindow::valid_from>("valid_from"),
      OptionalTimestamp<&BitemporalWindow::valid_to>("valid_to"),
      Timestamp<&BitemporalWindow::transaction_from>("transaction_from"),
      OptionalTimestamp<&BitemporalWindow::transaction_to>("transaction_to"),
  };
  return table;
}

void BitemporalWindow::Check(Reader& r, const BitemporalWindow& w) {
  CheckInterval(r, "valid_from", w.valid_from, "valid_to", w.valid_to,
                "valid_to must be later than valid_from");
  CheckInterval(r, "transaction_from", w.transaction_from, "transaction_to", w.transaction_to,
                "transaction_to must be later than transaction_from");
}

Result<Provenance> DecodeProvenance(std::string_view path, const canonical::Value& v) {
  return Decode<Provenance>(path, v);
}

Result<BitemporalWindow> DecodeBitemporalWindow(std::string_view path, const canonical::Value& v) {
  return Decode<BitemporalWindow>(path, v);
}

}  // namespace darovidiz::domain
