// The rows of idempotency_records: lookup, receipt normalisation and insert.
#include <fmt/format.h>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/time/time.h"
#include "store/sqlstore/internal.h"

namespace darovidiz::store::sqlstore {

namespace {

// The column order is the order in which LookupIdempotency scans the row, so the two must change
// together. The search uses workspace and key alone: a record made by another operation or with
// another request hash is found as well.
constexpr std::string_view kLookupSQL =
    "SELECT id, workspace, operation, idempotency_key, request_hash,\n"
    "response, response_status, created_at, expires_at\n"
    "FROM idempotency_records WHERE workspace = ? AND idempotency_key = ?";

// The nine placeholders are filled by position from params in InsertIdempotency, so a column added
// here needs its value at the same place there.
constexpr std::string_view kInsertSQL =
    "INSERT INTO idempotency_records\n"
    "(id, workspace, operation, idempotency_key, request_hash, response, response_status, "
    "created_at, expires_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Built on the first call and then shared; the language guarantees a single construction even when
// several threads arrive together.
const sql::Statement& LookupStatement() {
  static const sql::Statement statement(kLookupSQL);
  return statement;
}

const sql::Statement& InsertStatement() {
  static const sql::Statement statement(kInsertSQL);
  return statement;
}

// Text that does not parse is an error, never a default time. The message quotes the stored text,
// as in: invalid stored timestamp "yesterday": followed by the parser's reason.
Result<Instant> StoredTime(const std::string& text) {
  auto t = ParseTime(text);
  if (!t) {
    return errors::Fail(errors::WrapText(
        fmt::format("invalid stored timestamp {}: {}", errors::Quote(text), t.error().Message()),
        t.error()));
  }
  return *t;
}

// Puts the detail into the message and keeps kErrReceiptMismatch wrapped inside, so callers can
// test for the kind of error whatever the detail says.
Error ReceiptMismatch(std::string_view detail) {
  return errors::WrapText(fmt::format("{}: {}", kErrReceiptMismatch.Message(), detail),
                          kErrReceiptMismatch);
}

}  // namespace

Result<std::string> RawJSON(const sql::Value& value) {
  std::string bytes;
  switch (value.kind) {
    case sql::Kind::kBlob:
    case sql::Kind::kText:
      bytes = value.bytes;
      break;
    // An engine may hand a JSON number back as a number: on SQLite a stored '42' arrives as the
    // integer 42 and is written out as "42" again.
    case sql::Kind::kInt64:
      bytes = fmt::format("{}", value.int64);
      break;
    case sql::Kind::kDouble:
      bytes = fmt::format("{}", value.real);
      break;
    case sql::Kind::kNull:
      bytes = "null";
      break;
  }
  // The check runs on the finished bytes, whatever kind they came from. SQL NULL has become the
  // valid text null and passes, while an infinite double would be written as inf and be refused.
  if (!canonical::IsJSONText(bytes)) return errors::Fail(kErrInvalidStoredJSON);
  return bytes;
}

Result<std::optional<IdempotencyRecord>> LookupIdempotency(sql::Querier& q, Dialect dialect,
                                                           std::string_view workspace,
                                                           std::string_view key) {
  sql::Row row = q.QueryRow(LookupStatement().In(dialect), {workspace, key});
  // No matching row is an ordinary answer and gives an empty optional; other errors are passed on,
  // so a failed query is not taken for an unused key.
  if (Status err = row.Err(); !err) {
    if (errors::Is(err.error(), sql::kErrNoRows)) return std::nullopt;
    return errors::Fail(err.error());
  }
  // The response is read as a raw sql::Value because its kind can differ by engine and content.
  // The optional expires_at takes a NULL, which later leaves the record without an expiry.
  IdempotencyRecord record;
  sql::Value response;
  std::string created_at;
  std::optional<std::string> expires_at;
  DZ_TRY(row.Scan(&record.id, &record.workspace_id, &record.operation, &record.idempotency_key,
                  &record.request_hash, &response, &record.response_status, &created_at,
                  &expires_at));
  auto bytes = RawJSON(response);
  if (!bytes) return errors::Fail(errors::Wrap(bytes.error(), "decode idempotency response"));
  record.response = std::move(*bytes);
  record.created_at = DZ_TRY(StoredTime(created_at));
  if (expires_at) record.expires_at = DZ_TRY(StoredTime(*expires_at));
  return record;
}

Result<IdempotencyRecord> NormalizeReceipt(IdempotencyRecord record, const Admission& admission,
                                           bool response_checked) {
  struct Pair {
    std::string* field;
    const std::string* want;
    std::string_view label;
  };
  // The entries point into this function's own copy of the record and into admission, so writing
  // through field changes the record that is returned.
  const Pair pairs[] = {
      {&record.workspace_id, &admission.workspace_id, "workspace"},
      {&record.idempotency_key, &admission.idempotency_key, "idempotency key"},
      {&record.request_hash, &admission.request_hash, "request hash"},
  };
  for (const Pair& p : pairs) {
    // With admission workspace "ws", an empty workspace_id becomes "ws", "ws" is kept, and "other"
    // fails with "workspace differs".
    if (p.field->empty()) {
      *p.field = *p.want;
    } else if (*p.field != *p.want) {
      return errors::Fail(ReceiptMismatch(fmt::format("{} differs", p.label)));
    }
  }
  // The operation must be present but is not compared with anything, so a receipt may carry a name
  // other than the command's.
  if (record.operation.empty()) {
    return errors::Fail(ReceiptMismatch("response operation/type is required"));
  }
  // response_checked lets a caller that has already validated the JSON skip a second parse; an
  // empty response is refused regardless.
  if (record.response.empty() || (!response_checked && !canonical::IsJSONText(record.response))) {
    return errors::Fail(ReceiptMismatch("response is not JSON"));
  }
  if (record.id.empty()) record.id = DZ_TRY(platform::crypto::RandomUUID());
  // Unlike the id, the creation time gets no default: the caller has to set it.
  if (record.created_at.IsZero()) return errors::Fail(ReceiptMismatch("created_at is required"));
  return record;
}

Status InsertIdempotency(sql::Querier& q, Dialect dialect, const IdempotencyRecord& record) {
  // Left empty, this is bound as NULL, which LookupIdempotency reads back as no expiry.
  std::optional<std::string> expires_at;
  if (record.expires_at) expires_at = platform::time::FormatRFC3339Micros(*record.expires_at);
  const sql::Param params[] = {
      record.id,
      record.workspace_id,
      record.operation,
      record.idempotency_key,
      record.request_hash,
      sql::Param::JSON(record.response),
      record.response_status,
      platform::time::FormatRFC3339Micros(record.created_at),
      expires_at,
  };
  // The SQL has no conflict clause, so a row the table refuses as a duplicate comes back as an
  // error and does not replace the stored one.
  DZ_TRY(q.Exec(InsertStatement().In(dialect), params));
  return {};
}

}  // namespace darovidiz::store::sqlstore
