// How the Core service's rows speak to both database engines: instants as canonical UTC text,
// JSON arguments and scanned JSON columns, stored receipts, the stored form of canonical
// projections and the decoding of goal snapshots. Placeholders are the SQL layer's
// (sql::Statement).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/canonical/value.h"
#include "internal/domain/goal.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/time/time.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;
using platform::time::Instant;

// The persisted form of an instant: UTC, YYYY-MM-DDTHH:MM:SS.ffffffZ, digits below the
// microsecond cut.
using platform::time::FormatRFC3339Micros;
// An RFC 3339 text (any offset) as an instant in UTC; "integrity_error" "persisted timestamp is
// invalid" otherwise.
errors::Result<Instant> ParseTime(std::string_view text);
// ParseTime of a nullable column: nothing for NULL.
errors::Result<std::optional<Instant>> OptionalTime(const std::optional<std::string>& text);

// A boolean column's argument: an integer on SQLite, a literal the server reads as boolean on
// PostgreSQL.
sql::Param BoolArgument(store::Dialect dialect, bool value);

// JSON bytes as a statement argument: a JSON parameter on PostgreSQL (the server reads it as
// the column's json or jsonb), text on SQLite.
sql::Param JSONArgument(store::Dialect dialect, std::string_view json);

// The JSON text of a scanned column: text and blobs as they are, NULL as null, numbers in their
// JSON form; "integrity_error" "persisted JSON is invalid" when the bytes are not one JSON text.
errors::Result<std::string> RawJSON(const sql::Value& value);

// The stored receipt of workspace and key (store::Tx::FindReceipt), or nothing; a stored
// response that is not JSON is "integrity_error" "persisted JSON is invalid".
errors::Result<std::optional<store::IdempotencyRecord>> FindStoredReceipt(
    store::Tx& tx, std::string_view workspace_id, std::string_view key);

// A record that projects itself into a canonical value (the drift receipts' projectors).
class CanonicalProjector {
 public:
  virtual ~CanonicalProjector() = default;
  virtual errors::Result<canonical::Value> Canonical() const = 0;
};

// The stored and returned bytes of a canonical value: NormalizeRequestJSON, then the canonical
// encoding.
errors::Result<std::string> EncodeCanonical(const canonical::Value& value);
// EncodeCanonical of the projection; a projection error comes back unchanged.
errors::Result<std::string> EncodeProjector(const CanonicalProjector& projector);
// EncodeCanonical of a domain record's canonical form (Goal, Conflict, MemoryRecord,
// Checkpoint, ...).
template <class R>
requires(!std::derived_from<R, CanonicalProjector>) errors::Result<std::string> EncodeProjector(
    const R& record) {
  errors::Result<canonical::Value> v = domain::Canonical(record);
  if (!v) return errors::Fail(v.error());
  return EncodeCanonical(*v);
}

// A stored goal snapshot; "integrity_error" "persisted goal snapshot is invalid" when it is not
// canonical JSON of a valid goal.
errors::Result<domain::Goal> DecodeGoal(std::string_view bytes);

}  // namespace darovidiz::service
