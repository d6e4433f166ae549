/*
 * Maps a continuity event between its canonical form and the struct, and applies the rules that a
 * single field cannot express. Decoding runs the field table, with Check comparing the two
 * instants across fields. The bounds of an idempotency key are shared by the table and
 * CheckIdempotencyKey, so a command's key can be tested alone before any event is built and meets
 * the same limits and wording.
 */
#include "internal/domain/event.h"

#include "internal/canonical/canonical.h"

namespace darovidiz::domain {

const Fields<EventRecord>& EventRecord::Table() {
  // The schema version is read last: absent leaves 1.
  static const Fields<EventRecord> table{
      EntityID<&EventRecord::event_id>("event_id"),
      EntityID<&EventRecord::stream_id>("stream_id"),
      Integer<&EventRecord::stream_version>("stream_version", 1),
      Text<&EventRecord::event_type>("event_type", 1, 300),
      Timestamp<&EventRecord::occurred_at>("occurred_at"),
      Timestamp<&EventRecord::recorded_at>("recorded_at"),
      Model<&EventRecord::actor>("actor"),
      EntityID<&EventRecord::workspace_id>("workspace_id"),
      RequiredJSONObject<&EventRecord::payload>("payload"),
      OptionalEntityID<&EventRecord::correlation_id>("correlation_id"),
      OptionalEntityID<&EventRecord::causation_id>("causation_id"),
      OptionalText<&EventRecord::idempotency_key>("idempotency_key", kIdempotencyKeyMinChars,
                                                  kIdempotencyKeyMaxChars),
      IntegerDefault<&EventRecord::schema_version>("schema_version", 1, 1),
  };
  return table;
}

// Wraps the key in a one-field object and reads it as the event table would. The field is always
// present here, so an empty key is refused as too short rather than taken as absent.
Status CheckIdempotencyKey(std::string_view key) {
  canonical::Object o;
  o.Set("idempotency_key", canonical::Value(key));
  const canonical::Value v(std::move(o));
  // The empty path makes the message start with the bare field name.
  Reader r("", v.AsObject());
  (void)r.OptionalText("idempotency_key", kIdempotencyKeyMinChars, kIdempotencyKeyMaxChars);
  // The value read is discarded; what counts is the failure the read recorded, which Close
  // returns.
  return r.Close();
}

// A timestamp that could not be read has no meaningful value, so comparing it would add a second,
// misleading error. Equal instants pass: an event may be recorded the moment it occurs.
void EventRecord::Check(Reader& r, const EventRecord& e) {
  if (!r.Failed("occurred_at") && !r.Failed("recorded_at") && e.recorded_at < e.occurred_at) {
    r.Fail("recorded_at", "recorded_at cannot precede occurred_at");
  }
}

// A field added to the record must be added here too, or records that differ only in it would
// compare equal.
bool operator==(const EventRecord& a, const EventRecord& b) {
  return a.event_id == b.event_id && a.stream_id == b.stream_id &&
         a.stream_version == b.stream_version && a.event_type == b.event_type &&
         a.schema_version == b.schema_version && a.occurred_at == b.occurred_at &&
         a.recorded_at == b.recorded_at && a.actor == b.actor && a.workspace_id == b.workspace_id &&
         a.correlation_id == b.correlation_id && a.causation_id == b.causation_id &&
         a.idempotency_key == b.idempotency_key &&
         canonical::Equal(canonical::Value(a.payload), canonical::Value(b.payload));
}

Result<EventRecord> DecodeEventRecord(std::string_view path, const canonical::Value& v) {
  return Decode<EventRecord>(path, v);
}

}  // namespace darovidiz::domain
