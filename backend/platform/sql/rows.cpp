// Parameters, column values and their typed reads, Rows and Row.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/sql/driver.h"

namespace darovidiz::platform::sql {

Param Param::Blob(std::string bytes) {
  Param p;
  p.kind_ = Kind::kBlob;
  p.bytes_ = std::move(bytes);
  return p;
}

Param Param::JSON(std::string text) {
  Param p;
  p.kind_ = Kind::kJSON;
  p.bytes_ = std::move(text);
  return p;
}

namespace {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "NULL";
    case Kind::kInt64:
      return "integer";
    case Kind::kDouble:
      return "double";
    case Kind::kText:
      return "text";
    case Kind::kBlob:
      return "blob";
  }
  return "value";
}

bool ParseInt(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseDouble(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

const std::vector<std::string>& RowReader::Columns() const {
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

Result<const Value*> RowReader::At(size_t column) const {
  if (error_) return Fail(*error_);
  if (!has_row_) return Fail("sql: no current row");
  if (column >= values_.size()) {
    return Fail(
        fmt::format("sql: column index {} out of range ({} columns)", column, values_.size()));
  }
  return &values_[column];
}

namespace {

Error ReadError(const std::vector<std::string>& columns, size_t column, Kind kind,
                std::string_view target) {
  return Error(fmt::format("sql: column {} ({}): cannot read {} as {}", column,
                           errors::Quote(column < columns.size() ? columns[column] : ""),
                           KindName(kind), target));
}

}  // namespace

Result<Kind> RowReader::KindOf(size_t column) const {
  const Value* v = DZ_TRY(At(column));
  return v->kind;
}

Result<bool> RowReader::IsNull(size_t column) const {
  const Value* v = DZ_TRY(At(column));
  return v->kind == Kind::kNull;
}

Result<Value> RowReader::Get(size_t column) const {
  const Value* v = DZ_TRY(At(column));
  return *v;
}

Result<int64_t> RowReader::Int64(size_t column) const {
  const Value* v = DZ_TRY(At(column));
  switch (v->kind) {
    case Kind::kInt64:
      return v->int64;
    case Kind::kDouble:
      // 2^63 is the first double above the int64 range.
      if (std::trunc(v->real) == v->real && v->real >= -9223372036854775808.0 &&
          v->real < 9223372036854775808.0) {
        return static_cast<int64_t>(v->real);
      }
      break;
    case Kind::kText: {
      int64_t n = 0;
      if (ParseInt(v->bytes, n)) return n;
      break;
    }
    default:
      break;
  }
  return Fail(ReadError(Columns(), column, v->kind, "int64"));
}

Result<double> RowReader::Double(size_t column) const {
  const Value* v = DZ_TRY(At(column));
  switch (v->kind) {
    case Kind::kDouble:
      return v->real;
    case Kind::kInt64:
      return static_cast<double>(v->int64);
    case Kind::kText: {
      double d = 0;
      if (ParseDouble(v->bytes, d)) return d;
      break;
    }
    default:
      break;
  }
  return Fail(ReadError(Columns(), column, v->kind, "double"));
}

Result<std::string> RowReader::Text(size_t column) const {
  const Value* v = DZ_TRY(At(column));
  switch (v->kind) {
    case Kind::kText:
    case Kind::kBlob:
      return v->bytes;
    case Kind::kInt64:
      return fmt::format("{}", v->int64);
    case Kind::kDouble:
      return fmt::format("{}", v->real);
    case Kind::kNull:
      break;
  }
  return Fail(ReadError(Columns(), column, v->kind, "text"));
}

Result<std::string> RowReader::Blob(size_t column) const { return Text(column); }

Result<std::optional<int64_t>> RowReader::OptionalInt64(size_t column) const {
  if (DZ_TRY(IsNull(column))) return std::optional<int64_t>();
  return std::optional<int64_t>(DZ_TRY(Int64(column)));
}

Result<std::optional<double>> RowReader::OptionalDouble(size_t column) const {
  if (DZ_TRY(IsNull(column))) return std::optional<double>();
  return std::optional<double>(DZ_TRY(Double(column)));
}

Result<std::optional<std::string>> RowReader::OptionalText(size_t column) const {
  if (DZ_TRY(IsNull(column))) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(Text(column)));
}

Status RowReader::ScanOne(size_t column, int64_t* out) const {
  *out = DZ_TRY(Int64(column));
  return {};
}
Status RowReader::ScanOne(size_t column, double* out) const {
  *out = DZ_TRY(Double(column));
  return {};
}
Status RowReader::ScanOne(size_t column, std::string* out) const {
  *out = DZ_TRY(Text(column));
  return {};
}
Status RowReader::ScanOne(size_t column, std::optional<int64_t>* out) const {
  *out = DZ_TRY(OptionalInt64(column));
  return {};
}
Status RowReader::ScanOne(size_t column, std::optional<double>* out) const {
  *out = DZ_TRY(OptionalDouble(column));
  return {};
}
Status RowReader::ScanOne(size_t column, std::optional<std::string>* out) const {
  *out = DZ_TRY(OptionalText(column));
  return {};
}
Status RowReader::ScanOne(size_t column, Value* out) const {
  *out = DZ_TRY(Get(column));
  return {};
}

// ---- Value lists kept for reuse

namespace detail {

namespace {

constexpr size_t kSpareLists = 8;
constexpr size_t kSpareListBytes = 4096;

// Set once the thread's lists are gone (at its exit), for the rows destroyed after them.
thread_local bool spares_gone = false;

struct Spares {
  std::vector<Value> lists[kSpareLists];  // the first count, oldest first
  size_t count = 0;
  ~Spares() { spares_gone = true; }
};
thread_local Spares spares;

}  // namespace

std::vector<Value> TakeValues(size_t columns) {
  if (spares_gone || spares.count == 0) return {};
  Spares& s = spares;
  size_t pick = s.count - 1;
  for (size_t i = s.count; i-- > 0;) {
    if (s.lists[i].size() == columns) {
      pick = i;
      break;
    }
  }
  std::vector<Value> values = std::move(s.lists[pick]);
  for (size_t i = pick + 1; i < s.count; ++i) s.lists[i - 1] = std::move(s.lists[i]);
  --s.count;
  s.lists[s.count] = {};
  return values;
}

void GiveValues(std::vector<Value> values) {
  if (spares_gone || values.capacity() == 0) return;
  size_t bytes = values.capacity() * sizeof(Value);
  for (const Value& v : values) {
    if (v.bytes.capacity() > std::string().capacity()) bytes += v.bytes.capacity();
  }
  if (bytes > kSpareListBytes) return;
  Spares& s = spares;
  if (s.count == kSpareLists) {
    for (size_t i = 1; i < s.count; ++i) s.lists[i - 1] = std::move(s.lists[i]);
    --s.count;
  }
  s.lists[s.count++] = std::move(values);
}

}  // namespace detail

// ---- Rows

Rows::Rows(std::shared_ptr<detail::Cursor> cursor, std::shared_ptr<detail::Lease> lease)
    : cursor_(std::move(cursor)), lease_(std::move(lease)) {
  columns_ = cursor_->columns();
}

Rows::Rows(Rows&& other) noexcept
    : RowReader(std::move(other)),
      cursor_(std::move(other.cursor_)),
      lease_(std::move(other.lease_)),
      view_(std::move(other.view_)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    RowReader::operator=(std::move(other));
    cursor_ = std::move(other.cursor_);
    lease_ = std::move(other.lease_);
    view_ = std::move(other.view_);
  }
  return *this;
}

Rows::~Rows() {
  Close();
  detail::GiveValues(std::move(values_));
}

Result<bool> Rows::Next() {
  has_row_ = false;
  if (!cursor_) return false;
  if (values_.capacity() == 0) values_ = detail::TakeValues(Columns().size());
  auto next = cursor_->Next(values_);
  // The cursor reads the columns of its statement as compiled for this run.
  if (columns_ != cursor_->columns()) columns_ = cursor_->columns();
  if (!next || !*next) {
    // At the end (or on an error) the cursor and its connection go back at once.
    Close();
    if (!next) return Fail(next.error());
    return false;
  }
  has_row_ = true;
  return true;
}

Result<bool> Rows::NextView() {
  has_row_ = false;
  if (!cursor_) {
    view_.clear();
    return false;
  }
  auto next = cursor_->NextView(view_);
  if (columns_ != cursor_->columns()) columns_ = cursor_->columns();
  if (!next || !*next) {
    view_.clear();
    Close();
    if (!next) return Fail(next.error());
    return false;
  }
  return true;
}

Result<std::string_view> Rows::ViewBytes(size_t column) const {
  if (column >= view_.size()) {
    if (view_.empty()) return Fail("sql: no current row");
    return Fail(
        fmt::format("sql: column index {} out of range ({} columns)", column, view_.size()));
  }
  const ValueView& v = view_[column];
  if (v.kind == Kind::kText || v.kind == Kind::kBlob) return v.bytes;
  return Fail(ReadError(Columns(), column, v.kind, "text"));
}

void Rows::Close() {
  if (cursor_) {
    cursor_->Close();
    cursor_.reset();
  }
  lease_.reset();
}

Row::~Row() { detail::GiveValues(std::move(values_)); }

Status Row::Err() const {
  if (error_) return Fail(*error_);
  return {};
}

}  // namespace darovidiz::platform::sql
