/*
 * Records the queries a read makes through a wrapping transaction and later replays them to learn
 * whether they still give the same rows. While the trace is complete, the wrapper appends a step
 * for each query that succeeds, in call order. A write, a receipt look-up or a failure clears the
 * complete flag for good, since nothing here sets it again. The replay runs the steps in that
 * order and stops at the first difference.
 */
#include "service/read_trace.h"

#include <utility>

namespace darovidiz::service {

namespace {

// Counts each parameter object plus its byte content; the bookkeeping of the vectors is left out,
// so the total is an estimate of memory, not an exact figure.
size_t ParamBytes(std::span<const sql::Param> params) {
  size_t n = 0;
  for (const sql::Param& p : params) n += sizeof p + p.bytes().size();
  return n;
}

size_t RowBytes(const std::vector<sql::Value>& row) {
  size_t n = 0;
  for (const sql::Value& v : row) n += sizeof v + v.bytes.size();
  return n;
}

// Whether the rows' next row is exactly row; failed is set when reading it failed.
bool NextIs(sql::Rows& rows, const std::vector<sql::Value>& row, bool& failed) {
  auto next = rows.NextView();
  if (!next) failed = true;
  // A failed read and the end of the rows both give false; only the failure sets the flag.
  if (!next || !*next) return false;
  const std::span<const sql::ValueView> view = rows.View();
  if (view.size() != row.size()) return false;
  for (size_t i = 0; i < row.size(); ++i) {
    if (!view[i].Is(row[i])) return false;
  }
  return true;
}

}  // namespace

void ReadTrace::Add(Step step) {
  // The sizes are taken before the move below empties the step.
  bytes_ += step.sql.size() + ParamBytes(step.params);
  for (const auto& row : step.rows) bytes_ += RowBytes(row);
  steps_.push_back(std::move(step));
}

bool ReadTrace::SameRows(store::Tx& tx, bool* failed_out) const {
  bool ignored = false;
  bool& failed = failed_out != nullptr ? *failed_out : ignored;
  // Reset first, so a value left by an earlier call cannot be taken for a failure of this one. An
  // incomplete trace then returns false with no failure reported.
  failed = false;
  if (!complete_) return false;
  for (const Step& step : steps_) {
    auto rows = tx.Query(step.sql, step.params);
    if (!rows) {
      failed = true;
      return false;
    }
    bool same = true;
    for (const auto& row : step.rows) {
      if (!(same = NextIs(*rows, row, failed))) break;
    }
    // A first-row step with a recorded row ends here, whatever follows that row. A first-row step
    // that found nothing must still look, or a row that has since appeared would go unseen.
    if (same && (!step.first_row_only || step.rows.empty())) {
      // No row beyond the recorded ones, and no failure in looking for one.
      auto more = rows->NextView();
      if (!more) failed = true;
      same = more && !*more;
    }
    rows->Close();
    if (!same) return false;
  }
  return true;
}

store::Status TracingTx::CASVersion(store::VersionTarget target, std::string_view workspace_id,
                                    std::string_view id, int64_t expected, int64_t next,
                                    store::Instant at) {
  trace_.complete_ = false;
  return inner_.CASVersion(target, workspace_id, id, expected, next, at);
}

store::Result<int64_t> TracingTx::Exec(std::string_view sql, std::span<const sql::Param> args) {
  // Cleared before the call, so even a write that fails or touches no row ends the recording.
  trace_.complete_ = false;
  return inner_.Exec(sql, args);
}

store::Result<sql::Rows> TracingTx::Query(std::string_view sql, std::span<const sql::Param> args) {
  if (trace_.complete_) {
    ReadTrace::Step step{std::string(sql), {args.begin(), args.end()}, false, {}};
    auto rows = inner_.Query(sql, args);
    if (!rows) {
      trace_.complete_ = false;
      return rows;
    }
    for (;;) {
      auto next = rows->NextView();
      if (!next) {
        trace_.complete_ = false;
        break;
      }
      if (!*next) break;
      std::vector<sql::Value>& row = step.rows.emplace_back();
      // Copied because the trace outlives this cursor.
      for (const sql::ValueView& v : rows->View()) row.push_back(v.Copy());
    }
    rows->Close();
    if (trace_.complete_) trace_.Add(std::move(step));
  }
  // Recording used up the first cursor, so the caller gets a fresh one. With the trace already
  // incomplete this is the only run.
  return inner_.Query(sql, args);
}

sql::Row TracingTx::QueryRow(std::string_view sql, std::span<const sql::Param> args) {
  sql::Row row = inner_.QueryRow(sql, args);
  if (!trace_.complete_) return row;
  ReadTrace::Step step{std::string(sql), {args.begin(), args.end()}, true, {}};
  if (store::Status found = row.Err(); !found) {
    // Finding no row is an answer to record, as a step with empty rows; other errors end the
    // trace.
    if (!errors::Is(found.error(), sql::kErrNoRows)) {
      trace_.complete_ = false;
      return row;
    }
  } else {
    std::vector<sql::Value>& values = step.rows.emplace_back();
    for (size_t i = 0; i < row.Columns().size(); ++i) {
      auto v = row.Get(i);
      if (!v) {
        trace_.complete_ = false;
        return row;
      }
      values.push_back(std::move(*v));
    }
  }
  trace_.Add(std::move(step));
  return row;
}

store::Result<std::optional<store::IdempotencyRecord>> TracingTx::FindReceipt(
    std::string_view workspace_id, std::string_view key) {
  trace_.complete_ = false;
  return inner_.FindReceipt(workspace_id, key);
}

}  // namespace darovidiz::service
