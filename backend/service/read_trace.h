// A read's statements with the rows each gave, and the check that the same statements give the
// same rows again. A read whose answer is a function of its arguments and of the rows its
// statements give can keep that answer with its trace and give it again after SameRows: the read
// would have run the very same statements, since each statement it runs depends only on its
// arguments and the rows of the statements before it, and it would have built the same answer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "store/store.h"

namespace darovidiz::service {

namespace errors = platform::errors;
namespace sql = platform::sql;

class ReadTrace {
 public:
  // Whether every statement the read ran was recorded with its rows: false once the read ran
  // anything else (a write, a receipt look-up) or a statement or one of its rows failed.
  bool complete() const { return complete_; }
  // The bytes the recorded texts, parameters and values hold.
  size_t bytes() const { return bytes_; }
  size_t statements() const { return steps_.size(); }

  // Whether each recorded statement, run again in tx in the recorded order, gives exactly the
  // rows it gave: as many (for a first-row read, the first row or none alike), each of the same
  // kinds and values, byte for byte. False for an incomplete trace and on any failure;
  // failed_out, when given, tells whether a statement or a row failed (which may leave a PostgreSQL
  // transaction unfit for more statements).
  bool SameRows(store::Tx& tx, bool* failed_out = nullptr) const;

 private:
  friend class TracingTx;
  struct Step {
    std::string sql;
    std::vector<sql::Param> params;
    bool first_row_only = false;  // read through QueryRow: only its first row counts
    std::vector<std::vector<sql::Value>> rows;
  };
  void Add(Step step);

  std::vector<Step> steps_;
  bool complete_ = true;
  size_t bytes_ = 0;
};

// A transaction that passes every call on to inner and records each query it runs, with the rows
// it gives, into trace. A query read as rows is run twice on inner (once to record its rows, once
// for the caller), which the snapshot of a read transaction answers alike.
class TracingTx final : public store::Tx {
 public:
  TracingTx(store::Tx& inner, ReadTrace& trace) : inner_(inner), trace_(trace) {}

  store::Status CASVersion(store::VersionTarget target, std::string_view workspace_id,
                           std::string_view id, int64_t expected, int64_t next,
                           store::Instant at) override;
  store::Dialect Dialect() const override { return inner_.Dialect(); }
  store::Result<int64_t> Exec(std::string_view sql, std::span<const sql::Param> args) override;
  store::Result<sql::Rows> Query(std::string_view sql, std::span<const sql::Param> args) override;
  sql::Row QueryRow(std::string_view sql, std::span<const sql::Param> args) override;
  store::Result<std::optional<store::IdempotencyRecord>> FindReceipt(std::string_view workspace_id,
                                                                     std::string_view key) override;
  using store::Tx::Exec;
  using store::Tx::Query;
  using store::Tx::QueryRow;

 private:
  store::Tx& inner_;
  ReadTrace& trace_;
};

}  // namespace darovidiz::service
