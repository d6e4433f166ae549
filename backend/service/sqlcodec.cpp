/*
 * Converts between column values and the service's types, keeping the differences between the two
 * dialects in one place. Reading is strict: a timestamp, JSON text or goal snapshot that does not
 * parse becomes an integrity_error with a fixed detail, and the parser's own message is dropped.
 * Writing runs through EncodeCanonical, so every projected record gets the same stored form.
 */
#include "service/sqlcodec.h"

#include <fmt/format.h>

#include "internal/canonical/canonical.h"
#include "service/faults.h"
#include "service/normalize.h"

namespace darovidiz::service {

namespace {

errors::Error Integrity(std::string detail) {
  return core::AsError(Fault("integrity_error", std::move(detail)));
}

}  // namespace

errors::Result<Instant> ParseTime(std::string_view text) {
  errors::Result<Instant> t = platform::time::ParseRFC3339(text);
  if (!t) return errors::Fail(Integrity("persisted timestamp is invalid"));
  return *t;
}

errors::Result<std::optional<Instant>> OptionalTime(const std::optional<std::string>& text) {
  // Only NULL gives nothing; a text that is present but malformed is still an error.
  if (!text) return std::optional<Instant>();
  errors::Result<Instant> t = ParseTime(*text);
  if (!t) return errors::Fail(t.error());
  return std::optional<Instant>(*t);
}

sql::Param BoolArgument(store::Dialect dialect, bool value) {
  if (dialect == store::Dialect::kPostgreSQL) return sql::Param(value ? "true" : "false");
  return sql::Param(value ? 1 : 0);
}

sql::Param JSONArgument(store::Dialect dialect, std::string_view json) {
  if (dialect == store::Dialect::kPostgreSQL) return sql::Param::JSON(std::string(json));
  return sql::Param(std::string(json));
}

errors::Result<std::string> RawJSON(const sql::Value& value) {
  std::string bytes;
  switch (value.kind) {
    case sql::Kind::kText:
    case sql::Kind::kBlob:
      bytes = value.bytes;
      break;
    case sql::Kind::kNull:
      bytes = "null";
      break;
    case sql::Kind::kInt64:
      bytes = std::to_string(value.int64);
      break;
    case sql::Kind::kDouble: {
      errors::Result<std::string> f = canonical::FormatFloat(value.real);
      // A number that cannot be formatted keeps the formatter's own error and is not reported as
      // an integrity_error.
      if (!f) return errors::Fail(f.error());
      bytes = std::move(*f);
      break;
    }
  }
  // The text is checked but not rewritten, so " [1, 2] " comes back with its spaces.
  if (!canonical::IsJSONText(bytes)) return errors::Fail(Integrity("persisted JSON is invalid"));
  return bytes;
}

errors::Result<std::optional<store::IdempotencyRecord>> FindStoredReceipt(
    store::Tx& tx, std::string_view workspace_id, std::string_view key) {
  errors::Result<std::optional<store::IdempotencyRecord>> found = tx.FindReceipt(workspace_id, key);
  // Only this one store error is translated; other errors, and a lookup that finds nothing, pass
  // through unchanged.
  if (!found && errors::Is(found.error(), store::kErrInvalidStoredJSON)) {
    return errors::Fail(Integrity("persisted JSON is invalid"));
  }
  return found;
}

errors::Result<std::string> EncodeCanonical(const canonical::Value& value) {
  // Normalizing has to come before encoding: it turns a resolved_at of 10:00:00.000000Z into
  // 10:00:00Z, and without it the stored bytes would differ.
  return canonical::Encode(NormalizeRequestJSON(value));
}

errors::Result<std::string> EncodeProjector(const CanonicalProjector& projector) {
  errors::Result<canonical::Value> v = projector.Canonical();
  if (!v) return errors::Fail(v.error());
  return EncodeCanonical(*v);
}

errors::Result<domain::Goal> DecodeGoal(std::string_view bytes) {
  errors::Result<canonical::Value> v = canonical::Decode(bytes);
  // Bytes that do not decode and JSON that is not a valid goal give the same detail, so a caller
  // cannot tell the two apart.
  if (!v) return errors::Fail(Integrity("persisted goal snapshot is invalid"));
  errors::Result<domain::Goal> goal = domain::DecodeGoal("goal", *v);
  if (!goal) return errors::Fail(Integrity("persisted goal snapshot is invalid"));
  return std::move(*goal);
}

}  // namespace darovidiz::service
