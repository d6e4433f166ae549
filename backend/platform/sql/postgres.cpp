// The PostgreSQL driver over libpq: PQconnectdb, PQexecParams with text-format parameters (bytea
// in binary), text-format results read by column type, COPY through PQputCopyData and
// PQgetCopyData.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sql/driver.h"

namespace darovidiz::platform::sql::detail {

namespace {

// Type OIDs of pg_type that the cursor reads natively.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

// Handles a null connection and an empty libpq message with a fixed text, so an error is never
// blank.
std::string ConnMessage(const PGconn* conn) {
  std::string text = conn != nullptr ? PQerrorMessage(conn) : "";
  text = TrimNewlines(std::move(text));
  if (text.empty()) text = "PostgreSQL connection failed";
  return text;
}

// The server's error of a result (or the connection's when there is no result).
Error PostgresError(const PGconn* conn, const PGresult* res) {
  // Carries the SQLSTATE and constraint name apart from the message, so callers can tell a unique
  // violation (23505) from other errors without parsing text.
  auto detail = std::make_shared<DriverError>();
  detail->dialect = Dialect::kPostgreSQL;
  std::string message;
  if (res != nullptr) {
    const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    // The nonlocalized severity stays the same whatever language the server's messages are in.
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    if (sqlstate != nullptr) detail->sqlstate = sqlstate;
    if (constraint != nullptr) detail->constraint = constraint;
    if (primary != nullptr) {
      message = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", primary);
      if (sqlstate != nullptr) message += fmt::format(" (SQLSTATE {})", sqlstate);
    } else {
      // Errors raised by libpq itself, such as a lost connection, have no primary field, only a
      // whole message.
      message = TrimNewlines(PQresultErrorMessage(res));
    }
  }
  if (message.empty()) message = ConnMessage(conn);
  return Error::WithDetail(std::move(message), std::move(detail));
}

struct ResultCloser {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// Reads and drops what is left of the results of the current command.
void DrainResults(PGconn* conn) {
  // libpq takes no new command until PQgetResult has given null. The bound keeps a connection that
  // never gets there from looping forever.
  for (int i = 0; i < 1024; ++i) {
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) return;
    const ExecStatusType status = PQresultStatus(res);
    PQclear(res);
    // While a COPY is open, PQgetResult keeps giving the same COPY status, so the COPY has to be
    // ended before the loop can get any further.
    if (status == PGRES_COPY_IN) {
      PQputCopyEnd(conn, "copy not expected here");
    } else if (status == PGRES_COPY_OUT) {
      char* buf = nullptr;
      while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
    }
  }
}

// Leaves a COPY the server entered where the caller did not expect one.
void AbandonCopy(PGconn* conn, ExecStatusType status) {
  // LastResult has already taken the result that announced the COPY, so its status is passed in
  // and handled here before the rest is drained.
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(conn, "copy not expected here");
  } else if (status == PGRES_COPY_OUT) {
    char* buf = nullptr;
    while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
  }
  DrainResults(conn);
}

// The count comes from the command tag: "INSERT 0 3" gives 3, while CREATE TABLE has an empty
// count and gives 0.
int64_t CommandRows(const PGresult* res) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(res));
  int64_t n = 0;
  if (text == nullptr || *text == '\0') return 0;
  std::string_view view(text);
  std::from_chars(view.data(), view.data() + view.size(), n);
  return n;
}

// Uses PostgreSQL's own spellings for the special values. For the others fmt writes the shortest
// text that reads back as the same double, so 0.1 is sent as "0.1".
std::string DoubleText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", value);
}

// The highest $n placeholder of a statement, outside quoted strings, quoted identifiers,
// dollar-quoted strings and comments.
size_t HighestPlaceholder(std::string_view sql) {
  // A repeated placeholder counts once and gaps are not noticed: "SELECT $2, '$5', $2" gives 2,
  // since $5 stands inside a string.
  size_t highest = 0;
  size_t i = 0;
  const size_t n = sql.size();
  // Bytes from 0x80 up belong to UTF-8 letters, which PostgreSQL allows in identifiers.
  auto ident = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // E'...' strings escape with backslashes; all quoted texts double their quote.
      const bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                           (i == 1 || !ident(sql[i - 2]));
      size_t j = i + 1;
      while (j < n) {
        if (escapes && sql[j] == '\\') {
          j += 2;
        } else if (sql[j] == c && j + 1 < n && sql[j + 1] == c) {
          // A doubled quote stays inside the text: in 'a''$1' the $1 is still part of the string.
          j += 2;
        } else if (sql[j] == c) {
          break;
        } else {
          ++j;
        }
      }
      // Without a closing quote j has reached or passed n, which ends the outer loop.
      i = j + 1;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t j = sql.find('\n', i);
      i = j == std::string_view::npos ? n : j + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t j = sql.find("*/", i + 2);
      i = j == std::string_view::npos ? n : j + 2;
    } else if (c == '$' && (i == 0 || !ident(sql[i - 1]))) {
      // Only a $ that does not follow an identifier character gets here, because a$1 is a plain
      // name in PostgreSQL.
      size_t j = i + 1;
      if (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) {
        size_t number = 0;
        // The number stops growing at kMaxParams + 1, so a long run of digits cannot overflow and
        // is still too high to match an accepted argument count.
        while (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) {
          number =
              std::min<size_t>(number * 10 + static_cast<size_t>(sql[j] - '0'), kMaxParams + 1);
          ++j;
        }
        highest = std::max(highest, number);
        i = j;
        continue;
      }
      // A dollar-quoted string: $tag$ ... $tag$.
      while (j < n && ident(sql[j])) ++j;
      if (j < n && sql[j] == '$') {
        // The tag includes both dollar signs: for $fn$ it is those four characters, for $$ just
        // two. Everything up to its next occurrence is skipped, so a $1 in a function body is not
        // counted.
        const std::string_view tag = sql.substr(i, j - i + 1);
        const size_t end = sql.find(tag, j + 1);
        i = end == std::string_view::npos ? n : end + tag.size();
      } else {
        // A lone $ opens nothing. j is at least i + 1, so the scan still moves on.
        i = j;
      }
    } else {
      ++i;
    }
  }
  return highest;
}

// Compares with the highest number, not with how many placeholders there are: a statement using $1
// and $3 needs three arguments. A mismatch is caught before anything is sent.
Status CheckArgumentCount(std::string_view sql, size_t given) {
  const size_t want = HighestPlaceholder(sql);
  if (want != given) return Fail(fmt::format("sql: expected {} arguments, got {}", want, given));
  return {};
}

// The parameter arrays of PQexecParams.
struct Bound {
  // values points into texts for numbers and into the Params for text and blobs, so both must live
  // until the statement has been sent. Moving a Bound is fine, since the vector's elements stay
  // where they are.
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

Result<Bound> BindParams(std::span<const Param> params) {
  if (params.size() > kMaxParams) return Fail("sql: too many parameters");
  Bound b;
  const size_t n = params.size();
  // Sized once, before any pointer is taken. Growing it later would move the short strings and
  // leave values dangling.
  b.texts.resize(n);
  // The defaults describe a NULL in text format. Type 0 leaves it to the server to infer the type
  // from where the placeholder stands.
  b.values.assign(n, nullptr);
  b.lengths.assign(n, 0);
  b.formats.assign(n, 0);
  b.types.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    switch (p.kind()) {
      case Param::Kind::kNull:
        break;
      case Param::Kind::kInt64:
        b.texts[i] = fmt::format("{}", p.int64());
        b.types[i] = kInt8Oid;
        b.values[i] = b.texts[i].c_str();
        break;
      case Param::Kind::kDouble:
        b.texts[i] = DoubleText(p.real());
        b.types[i] = kFloat8Oid;
        b.values[i] = b.texts[i].c_str();
        break;
      case Param::Kind::kText:
      case Param::Kind::kJSON:
        // Text parameters travel as C strings and libpq ignores their length, so a NUL would
        // silently cut the value short. The message counts from 1 to match $1.
        if (p.bytes().find('\0') != std::string::npos) {
          return Fail(fmt::format("sql: text argument {} holds a NUL byte", i + 1));
        }
        // The type stays 0, so the same text can go into a text, json or timestamp column without
        // a cast.
        b.values[i] = p.bytes().c_str();
        break;
      case Param::Kind::kBlob:
        // libpq takes lengths as int.
        if (p.bytes().size() > static_cast<size_t>(INT32_MAX)) {
          return Fail(fmt::format("sql: blob argument {} is too large", i + 1));
        }
        b.types[i] = kByteaOid;
        // Binary format sends the bytes as they are, without escaping, and uses the length, so NUL
        // bytes survive. An empty blob still has a non-null pointer and is therefore not taken for
        // NULL.
        b.formats[i] = 1;
        b.values[i] = p.bytes().data();
        b.lengths[i] = static_cast<int>(p.bytes().size());
        break;
    }
  }
  return b;
}

Result<Value> ReadValue(const PGresult* res, int row, int column, Oid type) {
  Value v;
  // Must come first: PQgetvalue gives an empty string for NULL, which the number types would
  // reject and text would confuse with a real empty value.
  if (PQgetisnull(res, row, column)) return v;
  const char* text = PQgetvalue(res, row, column);
  const int size = PQgetlength(res, row, column);
  std::string_view view(text, static_cast<size_t>(size));
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), v.int64);
      // The whole text has to be a number within range; trailing characters are an error as well.
      if (ec != std::errc() || end != view.data() + view.size()) {
        return Fail(fmt::format("sql: cannot read integer {}", errors::Quote(view)));
      }
      v.kind = Kind::kInt64;
      return v;
    }
    case kBoolOid:
      v.kind = Kind::kInt64;
      // PostgreSQL writes booleans as t and f; they become the integers 1 and 0.
      v.int64 = view == "t" ? 1 : 0;
      return v;
    case kFloat4Oid:
    case kFloat8Oid: {
      // from_chars also reads NaN, Infinity and -Infinity, the forms PostgreSQL sends. A float4 is
      // read from its text, so 0.1 becomes the double 0.1 and not the widened float.
      auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), v.real);
      if (ec != std::errc() || end != view.data() + view.size()) {
        return Fail(fmt::format("sql: cannot read number {}", errors::Quote(view)));
      }
      v.kind = Kind::kDouble;
      return v;
    }
    case kByteaOid: {
      size_t length = 0;
      // Decodes the text form, so \x4142 gives the two bytes AB. The length is needed because the
      // bytes may include NUL, and the buffer belongs to libpq's allocator.
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
      if (bytes == nullptr) return Fail("sql: cannot read bytea value");
      v.kind = Kind::kBlob;
      v.bytes.assign(reinterpret_cast<const char*>(bytes), length);
      PQfreemem(bytes);
      return v;
    }
    // Types such as numeric, timestamp and json keep the server's text, so a numeric loses no
    // digits.
    default:
      v.kind = Kind::kText;
      v.bytes.assign(view);
      return v;
  }
}

// Whether ReadValue gives a value of the type as its text, unchanged.
bool ReadsAsText(Oid type) {
  // Must agree with the switch in ReadValue. A type given its own case there but not here would
  // come out of NextView as raw text and out of Next converted.
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
    case kBoolOid:
    case kFloat4Oid:
    case kFloat8Oid:
    case kByteaOid:
      return false;
    default:
      return true;
  }
}

// Holds the complete result in memory and never touches the connection, so the rows can be read
// after the connection has gone back to the pool.
class PostgresCursor final : public Cursor {
 public:
  explicit PostgresCursor(ResultPtr res) : res_(std::move(res)) {
    const int n = PQnfields(res_.get());
    // Shared, so a Row can keep the column names after the cursor is gone.
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) {
      names->emplace_back(PQfname(res_.get(), i));
      types_.push_back(PQftype(res_.get(), i));
    }
    columns_ = std::move(names);
    rows_ = PQntuples(res_.get());
  }

  // Gives false at the end and an error once closed. If a value cannot be read, next_ stays put
  // and the next call meets the same row again.
  Result<bool> Next(std::vector<Value>& row) override {
    if (!res_) return Fail(kErrRowsClosed);
    if (next_ >= rows_) return false;
    row.assign(columns_->size(), Value{});
    for (size_t i = 0; i < columns_->size(); ++i) {
      row[i] = DZ_TRY(ReadValue(res_.get(), next_, static_cast<int>(i), types_[i]));
    }
    ++next_;
    return true;
  }

  // Text values as libpq holds them in the result; the others read as Next reads them.
  Result<bool> NextView(std::vector<ValueView>& row) override {
    if (!res_) return Fail(kErrRowsClosed);
    if (next_ >= rows_) return false;
    const size_t n = columns_->size();
    row.resize(n);
    // Owns what the views of converted columns point to. The row is valid only until the next
    // NextView or Close, which overwrite or free that memory.
    converted_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const int column = static_cast<int>(i);
      if (PQgetisnull(res_.get(), next_, column)) {
        row[i] = ValueView{};
        continue;
      }
      if (ReadsAsText(types_[i])) {
        const size_t size = static_cast<size_t>(PQgetlength(res_.get(), next_, column));
        // No copy is made: the view points into libpq's result.
        row[i] = ValueView{Kind::kText, 0, 0,
                           std::string_view(PQgetvalue(res_.get(), next_, column), size)};
        continue;
      }
      Value& v = converted_[i];
      v = DZ_TRY(ReadValue(res_.get(), next_, column, types_[i]));
      row[i] = ValueView{v.kind, v.int64, v.real, v.bytes};
    }
    ++next_;
    return true;
  }

  void Close() override { res_.reset(); }

 private:
  ResultPtr res_;
  std::vector<Value> converted_;  // the values of the row NextView gave that are not text
  std::vector<Oid> types_;
  int rows_ = 0;
  int next_ = 0;
};

// Replaces libpq's default processor, which prints server notices to stderr.
void IgnoreNotice(void*, const char*) {}

// The time between two cancel requests for a statement that still runs: a request that reaches
// the server before it has read the statement is ignored there, so it is sent again.
constexpr std::chrono::milliseconds kCancelResend{250};

// Ends a statement of one connection when its context ends: the context's callback starts a
// thread that asks the server to cancel the statement while it still runs, again every
// kCancelResend until it has returned. The thread is joined before the statement's call
// returns, and a request is only sent while the statement runs, so none reaches a later one.
class CancelWatch {
 public:
  // PQgetCancel copies what a cancel request needs, so another thread can use it while this
  // connection is busy reading.
  explicit CancelWatch(PGconn* conn) : cancel_(PQgetCancel(conn)) {}
  ~CancelWatch() {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // Sends the statement (send gives false when libpq could not), then runs finish (which reads
  // its results) under ctx. A statement that fails after ctx ended fails with ctx's error.
  template <class T>
  Result<T> Run(const sync::Context& ctx, const std::function<bool()>& send,
                const std::function<Result<T>()>& finish) {
    DZ_TRY(ctx.Err());
    // After a failed send, finish still runs, because it turns libpq's error into the one
    // returned.
    if (!send()) return finish();
    // Without a context that can end, or without a cancel object, no registration is needed.
    if (!ctx.CanEnd() || cancel_ == nullptr) return finish();
    {
      std::lock_guard lock(mu_);
      // Set before the registration, because Start may be called at once and does nothing while
      // this is false.
      running_ = true;
    }
    Result<T> result = [&] {
      // Registered after the send: a context that ended in between calls back at once, and
      // the request then finds the statement on the server.
      sync::Context::Registration registration = ctx.OnDone([this] { Start(); });
      return finish();
    }();  // the registration is gone: its callback is not running and never will
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    // Wakes the thread from its pause between requests, so the join need not sit out the 250 ms.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The server would only say that the statement was canceled; the caller gets the context's own
    // reason. A statement that finished in spite of the end keeps its result.
    if (!result && ctx.Done()) return Fail(ctx.Err().error());
    return result;
  }

 private:
  // The context's callback: must not block.
  void Start() {
    std::lock_guard lock(mu_);
    // A joinable thread means one has already been started for this statement.
    if (!running_ || thread_.joinable()) return;
    // PQcancel opens a connection of its own and waits for it, which the callback must not do.
    thread_ = std::thread([this] {
      // The lock is held during PQcancel and let go only in the wait. Run therefore cannot clear
      // running_ while a request is under way, which keeps the request from hitting the next
      // statement.
      std::unique_lock lock(mu_);
      while (running_) {
        char message[256];
        (void)PQcancel(cancel_, message, sizeof message);
        cv_.wait_for(lock, kCancelResend, [this] { return !running_; });
      }
    });
  }

  PGcancel* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::thread thread_;
};

// The last result of the command sent, as PQexec gives it: a COPY or a lost connection ends
// the reading early.
ResultPtr LastResult(PGconn* conn) {
  // With several statements in one text, earlier results are freed and the last one is kept.
  // Reading on to null leaves the connection ready for a new command.
  ResultPtr last;
  for (;;) {
    ResultPtr res(PQgetResult(conn));
    if (!res) break;
    last = std::move(res);
    const ExecStatusType status = PQresultStatus(last.get());
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(conn) == CONNECTION_BAD) {
      break;
    }
  }
  // Null if there was no result at all; callers treat that as a fatal error and take the message
  // from the connection.
  return last;
}

// One libpq connection with one watch, which every statement reuses in turn. The session owns the
// connection and closes it in its destructor.
class PostgresSession final : public Session {
 public:
  explicit PostgresSession(PGconn* conn) : conn_(conn), watch_(conn) {}
  ~PostgresSession() override {
    CloseCursors();
    PQfinish(conn_);
  }

  Dialect dialect() const override { return Dialect::kPostgreSQL; }
  PGconn* conn() const { return conn_; }

  // Sends the statement text with its parameters (the simple protocol without them, so the
  // text may hold several statements) and gives the last result, under ctx.
  Result<ResultPtr> Send(const sync::Context& ctx, std::string_view sql,
                         std::span<const Param> params, bool simple) {
    if (sql.size() > kMaxStatementBytes) return Fail("sql: statement is too long");
    // libpq needs a terminated string, which a string_view does not promise. The copy and b stay
    // alive until Watched returns, as the lambdas refer to them.
    const std::string text(sql);
    Bound b;
    if (!simple) {
      DZ_TRY(CheckArgumentCount(sql, params.size()));
      b = DZ_TRY(BindParams(params));
    }
    return Watched<ResultPtr>(
        ctx,
        [&] {
          if (simple) return PQsendQuery(conn_, text.c_str()) == 1;
          // The last argument, 0, asks for results in text format, which ReadValue relies on.
          return PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()),
                                   b.types.data(), b.values.data(), b.lengths.data(),
                                   b.formats.data(), 0) == 1;
        },
        [&]() -> Result<ResultPtr> {
          ResultPtr res = LastResult(conn_);
          const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
          switch (status) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            // An empty statement counts as success here: Exec reports 0 rows for it, while Query
            // refuses it.
            case PGRES_EMPTY_QUERY:
              return res;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
              // The connection would otherwise stay in COPY mode and take no further statement.
              AbandonCopy(conn_, status);
              return Fail("sql: COPY statements run through CopyTo and CopyFrom");
            default:
              return Fail(PostgresError(conn_, res.get()));
          }
        });
  }

  template <class T>
  Result<T> Watched(const sync::Context& ctx, const std::function<bool()>& send,
                    const std::function<Result<T>()>& finish) {
    return watch_.Run<T>(ctx, send, finish);
  }

  // Without parameters the text may hold several statements, and the count is that of the last
  // one.
  Result<int64_t> Exec(const sync::Context& ctx, std::string_view sql,
                       std::span<const Param> params) override {
    ResultPtr res = DZ_TRY(Send(ctx, sql, params, params.empty()));
    return CommandRows(res.get());
  }

  Result<std::shared_ptr<Cursor>> Query(const sync::Context& ctx, std::string_view sql,
                                        std::span<const Param> params) override {
    // Always uses the extended protocol, so the text must be a single statement and its
    // placeholders are checked even when no parameters are given.
    ResultPtr res = DZ_TRY(Send(ctx, sql, params, false));
    if (PQresultStatus(res.get()) == PGRES_EMPTY_QUERY) {
      return Fail(PostgresError(conn_, res.get()));
    }
    if (PQnfields(res.get()) > static_cast<int>(kMaxColumns)) {
      return Fail("sql: the query has too many columns");
    }
    return std::shared_ptr<Cursor>(std::make_shared<PostgresCursor>(std::move(res)));
  }

  // A statement of the session's own (BEGIN, ROLLBACK), which never waits for a context.
  Result<int64_t> Exec(std::string_view sql, std::span<const Param> params) {
    return Exec(sync::Context(), sql, params);
  }

  Status Begin(const TxOptions& options, bool& restore_query_only) override {
    // Only meaningful to a driver that has something to restore; End ignores it here.
    restore_query_only = false;
    // Asks libpq for the state it tracks, so a BEGIN sent as an ordinary statement is noticed too,
    // which the lease's in_tx flag would miss.
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      return Fail("sql: the connection already has a transaction in progress");
    }
    std::string begin = "BEGIN";
    switch (options.isolation) {
      case Isolation::kDefault:
        // Adds nothing, so the server's configured default level applies.
        break;
      case Isolation::kReadCommitted:
        begin += " ISOLATION LEVEL READ COMMITTED";
        break;
      case Isolation::kRepeatableRead:
        begin += " ISOLATION LEVEL REPEATABLE READ";
        break;
      case Isolation::kSerializable:
        begin += " ISOLATION LEVEL SERIALIZABLE";
        break;
    }
    if (options.read_only) begin += " READ ONLY";
    DZ_TRY(Exec(begin, {}));
    return {};
  }

  Status End(bool commit, bool) override {
    CloseCursors();
    if (!commit) {
      DZ_TRY(Exec("ROLLBACK", {}));
      return {};
    }
    // Sent directly because the command tag is needed below, and Exec would return only a row
    // count.
    ResultPtr res(PQexec(conn_, "COMMIT"));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      // Built before the ROLLBACK, which would replace the connection's message. The ROLLBACK is
      // needed only if the transaction is still open; a COMMIT that fails on a deferred constraint
      // has already ended it.
      Error err = PostgresError(conn_, res.get());
      if (PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)Exec("ROLLBACK", {});
      return Fail(std::move(err));
    }
    // COMMIT of a transaction that an earlier error aborted rolls it back instead.
    if (std::string_view(PQcmdStatus(res.get())) == "ROLLBACK") {
      return Fail("sql: commit unexpectedly resulted in rollback");
    }
    return {};
  }

  Status Ping(const sync::Context& ctx) override {
    DZ_TRY(Exec(ctx, "SELECT 1", {}));
    return {};
  }

  // False tells the pool to drop the connection rather than lend it again.
  bool Reset() override {
    CloseCursors();
    // This is libpq's last known state, with no round trip. A connection the server has dropped
    // since then shows up only at the next statement.
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE:
        return true;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR:
        // A transaction left open is rolled back, and the state is checked again, so nobody
        // inherits its locks or its error.
        return Exec("ROLLBACK", {}).has_value() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
      // A command still running or an unknown state cannot be cleared up here.
      default:
        return false;
    }
  }

 private:
  PGconn* conn_;
  CancelWatch watch_;
};

// Sessions arrive through the common interface, so this is where COPY on a SQLite connection is
// turned down.
Result<PostgresSession*> AsPostgres(Session& session) {
  auto* pg = dynamic_cast<PostgresSession*>(&session);
  if (pg == nullptr) return Fail("sql: COPY needs a PostgreSQL connection");
  return pg;
}

// Reads the final result of a COPY and the command tag's row count.
Result<int64_t> FinishCopy(PGconn* conn) {
  // Call once the data has ended: the next result is then the outcome of the COPY itself, and its
  // tag "COPY 3" gives 3.
  ResultPtr res(PQgetResult(conn));
  std::optional<Error> err;
  int64_t rows = 0;
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    // Taken before the drain, since reading further results can change the connection's message.
    err = PostgresError(conn, res.get());
  } else {
    rows = CommandRows(res.get());
  }
  res.reset();
  DrainResults(conn);
  if (err) return Fail(*err);
  return rows;
}

}  // namespace

Result<std::unique_ptr<Session>> OpenPostgres(const std::string& conninfo) {
  // A failed connection still gives an object, which holds the message and has to be freed with
  // PQfinish. Null means only that memory ran out.
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr) return Fail("sql: PostgreSQL connection failed: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    auto detail = std::make_shared<DriverError>();
    detail->dialect = Dialect::kPostgreSQL;
    // The message is copied here, before PQfinish frees it.
    Error err = Error::WithDetail(ConnMessage(conn), std::move(detail));
    PQfinish(conn);
    return Fail(std::move(err));
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  // Makes text cross the wire as UTF-8 whatever encoding the database uses.
  if (PQsetClientEncoding(conn, "UTF8") != 0) {
    Error err = PostgresError(conn, nullptr);
    PQfinish(conn);
    return Fail(std::move(err));
  }
  return std::unique_ptr<Session>(std::make_unique<PostgresSession>(conn));
}

namespace {

// Runs as the finish step of Watched, so the COPY has already been sent. On each way out the
// results are read to the end, so the connection can go on to other statements.
Result<int64_t> CopyOut(PGconn* conn, const std::function<Status(std::string_view)>& sink) {
  ResultPtr res = LastResult(conn);
  const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COPY_OUT) {
    if (status == PGRES_COPY_IN) {
      AbandonCopy(conn, status);
      return Fail("sql: CopyTo needs a COPY ... TO STDOUT statement");
    }
    // An ordinary statement has run by the time its status is known; only its result is refused.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      return Fail("sql: CopyTo needs a COPY ... TO STDOUT statement");
    }
    return Fail(PostgresError(conn, res.get()));
  }
  res.reset();
  std::optional<Error> sink_error;
  for (;;) {
    char* buf = nullptr;
    // Blocks until a whole row has arrived. A positive value is its length, -1 the end of the data
    // and -2 an error.
    const int n = PQgetCopyData(conn, &buf, 0);
    if (n > 0) {
      // After a failed sink the rest of the data is read and dropped, so the connection
      // stays usable.
      if (!sink_error) {
        // The view is valid only during the call, because the buffer is freed right after it.
        auto written = sink(std::string_view(buf, static_cast<size_t>(n)));
        if (!written) sink_error = written.error();
      }
      PQfreemem(buf);
      continue;
    }
    if (n == -1) break;
    Error err = PostgresError(conn, nullptr);
    DrainResults(conn);
    return Fail(std::move(err));
  }
  auto rows = FinishCopy(conn);
  // The sink's error wins over the server's outcome, but FinishCopy has to run in either case.
  if (sink_error) return Fail(*sink_error);
  return rows;
}

Result<int64_t> CopyIn(PGconn* conn, const std::function<Result<size_t>(char*, size_t)>& source) {
  ResultPtr res = LastResult(conn);
  const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COPY_IN) {
    if (status == PGRES_COPY_OUT) {
      AbandonCopy(conn, status);
      return Fail("sql: CopyFrom needs a COPY ... FROM STDIN statement");
    }
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      return Fail("sql: CopyFrom needs a COPY ... FROM STDIN statement");
    }
    return Fail(PostgresError(conn, res.get()));
  }
  res.reset();
  // The source fills up to 64 KiB at a time. The pieces need not end at row boundaries, since the
  // server joins them.
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = source(buf.data(), buf.size());
    // A count above the buffer size would make libpq read past its end, so it is handled like a
    // failed source.
    if (!n || *n > buf.size()) {
      Error err = n ? Error("sql: COPY source gave more bytes than asked for") : n.error();
      // Ending with a message makes the server fail the COPY, so none of the rows sent so far are
      // stored. The source's error is returned, not the server's.
      PQputCopyEnd(conn, "COPY source failed");
      (void)FinishCopy(conn);
      return Fail(std::move(err));
    }
    if (*n == 0) break;
    // At most 65536 bytes at this point, so the cast to int cannot overflow.
    if (PQputCopyData(conn, buf.data(), static_cast<int>(*n)) != 1) {
      Error err = PostgresError(conn, nullptr);
      DrainResults(conn);
      return Fail(std::move(err));
    }
  }
  // A null message ends the data normally.
  if (PQputCopyEnd(conn, nullptr) != 1) {
    Error err = PostgresError(conn, nullptr);
    DrainResults(conn);
    return Fail(std::move(err));
  }
  // Rows the server rejects, for a bad format or a broken constraint, are reported here and not
  // while the data is being sent.
  return FinishCopy(conn);
}

}  // namespace

Result<int64_t> PostgresCopyOut(Session& session, const sync::Context& ctx, std::string_view sql,
                                const std::function<Status(std::string_view)>& sink) {
  PostgresSession* pg = DZ_TRY(AsPostgres(session));
  PGconn* conn = pg->conn();
  const std::string text(sql);
  // The sink runs on the calling thread while the watch covers the whole transfer, so the end of
  // ctx also cancels a COPY that is half done.
  return pg->Watched<int64_t>(
      ctx, [&] { return PQsendQuery(conn, text.c_str()) == 1; },
      [&] { return CopyOut(conn, sink); });
}

Result<int64_t> PostgresCopyIn(Session& session, const sync::Context& ctx, std::string_view sql,
                               const std::function<Result<size_t>(char*, size_t)>& source) {
  PostgresSession* pg = DZ_TRY(AsPostgres(session));
  PGconn* conn = pg->conn();
  const std::string text(sql);
  // The end of ctx cancels the COPY on the server but does not interrupt source: a source that
  // blocks holds up the return until it gives something back.
  return pg->Watched<int64_t>(
      ctx, [&] { return PQsendQuery(conn, text.c_str()) == 1; },
      [&] { return CopyIn(conn, source); });
}

}  // namespace darovidiz::platform::sql::detail
