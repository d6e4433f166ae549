// The pieces of the SQL store below Store: the transaction handle, the idempotency rows, the
// advisory-lock key and the time parser. Shared by the folder's sources and its tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sql/sql.h"
#include "store/store.h"

namespace darovidiz::store::sqlstore {

using errors::Error;

// RFC 3339 with an optional fraction of up to nine digits and "Z" or a numeric offset.
Result<Instant> ParseTime(std::string_view text);

// The PostgreSQL advisory-lock key of a command: BLAKE2b with an 8-byte digest over workspace,
// a NUL byte and key, read big-endian as a two's-complement signed 64-bit number.
int64_t AdvisoryLockID(std::string_view workspace, std::string_view key);

// A stored response column as JSON bytes: a blob is copied, a text taken as its bytes, another
// value written as JSON; the result must be valid JSON ("invalid stored JSON").
Result<std::string> RawJSON(const sql::Value& value);

// The stored record of workspace and key, or nothing.
Result<std::optional<IdempotencyRecord>> LookupIdempotency(sql::Querier& q, Dialect dialect,
                                                           std::string_view workspace,
                                                           std::string_view key);

// Checks a new record against its admission and fills in what it left empty.
Result<IdempotencyRecord> NormalizeReceipt(IdempotencyRecord record, const Admission& admission,
                                           bool response_checked = false);

Status InsertIdempotency(sql::Querier& q, Dialect dialect, const IdempotencyRecord& record);

// The Tx of the store over one SQL transaction.
class TxHandle final : public store::Tx {
 public:
  TxHandle(sql::Tx& t, store::Dialect dialect) : tx_(t), dialect_(dialect) {}

  Status CASVersion(VersionTarget target, std::string_view workspace_id, std::string_view id,
                    int64_t expected, int64_t next, Instant at) override;
  store::Dialect Dialect() const override { return dialect_; }
  Result<int64_t> Exec(std::string_view sql, std::span<const sql::Param> args) override {
    return tx_.Exec(sql, args);
  }
  Result<sql::Rows> Query(std::string_view sql, std::span<const sql::Param> args) override {
    return tx_.Query(sql, args);
  }
  sql::Row QueryRow(std::string_view sql, std::span<const sql::Param> args) override {
    return tx_.QueryRow(sql, args);
  }
  Result<std::optional<IdempotencyRecord>> FindReceipt(std::string_view workspace_id,
                                                       std::string_view key) override {
    return LookupIdempotency(tx_, dialect_, workspace_id, key);
  }
  using store::Tx::Exec;
  using store::Tx::Query;
  using store::Tx::QueryRow;

 private:
  sql::Tx& tx_;
  store::Dialect dialect_;
};

}  // namespace darovidiz::store::sqlstore
