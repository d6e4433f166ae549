// The fair write reference of the command benchmarks: the statements one command executes on a
// migrated Core database, captured once with SQLite's trace hook (sqlite3_trace_v2 on every
// connection the process opens, through an auto extension), then replayed with raw prepared
// statements and the same bound values.
//
// A capture records each statement's text with its parameters, read back from SQLite's own
// expansion of the bound values (sqlite3_expanded_sql, whose real numbers carry 15 significant
// digits). Two consecutive commands are captured; what differs between them says how a replay
// makes each later command's rows new: an integer that moves moves by the same step per command,
// and a text that differs has the capture's marker (an iteration tag the benchmark puts into its
// ids and keys) replaced by the iteration's tag and each 64-digit hexadecimal digest in it
// re-tagged, so that digests stay distinct and equal digests stay equal.
//
// The service draws its own identifiers at random and its digests are hashes, so their rows land
// at scattered places in the indexes. The replay does the same work: where the tag begins an
// identifier the service drew (the capture's identifiers have the form tag-0000-4000-8000-…) and
// at the head of each digest it writes a scattered 8-digit hexadecimal value, one per iteration
// and distinct between iterations; keys the caller chose keep the sequential tag in both.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"

namespace darovidiz::bench {

struct BoundValue {
  int type = SQLITE_NULL;  // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob
  bool operator==(const BoundValue&) const = default;
};

struct CapturedStatement {
  std::string sql;
  std::vector<BoundValue> params;
};

namespace replay_detail {

inline std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
inline std::atomic<bool>& Capturing() {
  static std::atomic<bool> on{false};
  return on;
}
inline std::vector<CapturedStatement>& Captured() {
  static std::vector<CapturedStatement> out;
  return out;
}
// When not empty, only statements on a database whose main file's path ends with it are kept.
inline std::string& Only() {
  static std::string suffix;
  return suffix;
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The literal SQLite wrote for one parameter at text[at...]; at moves past it.
inline std::optional<BoundValue> ParseLiteral(std::string_view text, size_t& at) {
  BoundValue v;
  if (text.substr(at, 4) == "NULL") {
    at += 4;
    return v;
  }
  if (at + 1 < text.size() && (text[at] == 'x' || text[at] == 'X') && text[at + 1] == '\'') {
    at += 2;
    v.type = SQLITE_BLOB;
    while (at + 1 < text.size() && text[at] != '\'') {
      v.bytes.push_back(static_cast<char>(HexDigit(text[at]) * 16 + HexDigit(text[at + 1])));
      at += 2;
    }
    ++at;
    return v;
  }
  if (at < text.size() && text[at] == '\'') {
    v.type = SQLITE_TEXT;
    for (++at; at < text.size(); ++at) {
      if (text[at] == '\'') {
        if (at + 1 < text.size() && text[at + 1] == '\'') {
          v.bytes.push_back('\'');
          ++at;
          continue;
        }
        ++at;
        return v;
      }
      v.bytes.push_back(text[at]);
    }
    return std::nullopt;
  }
  const size_t start = at;
  bool real = false;
  while (at < text.size() &&
         (std::string_view("+-0123456789.eEInfa").find(text[at]) != std::string_view::npos)) {
    if (text[at] == '.' || text[at] == 'e' || text[at] == 'E' || text[at] == 'I') real = true;
    ++at;
  }
  if (at == start) return std::nullopt;
  const std::string number(text.substr(start, at - start));
  if (real) {
    v.type = SQLITE_FLOAT;
    v.real = std::strtod(number.c_str(), nullptr);
  } else {
    v.type = SQLITE_INTEGER;
    v.integer = std::strtoll(number.c_str(), nullptr, 10);
  }
  return v;
}

// The parameters of a statement, by walking its text and its expansion side by side: they agree
// up to each "?" (outside quotes and comments), where the expansion holds the literal.
inline std::optional<std::vector<BoundValue>> Parameters(std::string_view sql,
                                                         std::string_view expanded) {
  std::vector<BoundValue> out;
  size_t i = 0, j = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t end = i + 1;
      while (end < sql.size() && sql[end] != c) ++end;
      const size_t len = end + 1 - i;
      i += len, j += len;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i, ++j;
      continue;
    }
    if (c == '?') {
      ++i;
      while (i < sql.size() && sql[i] >= '0' && sql[i] <= '9') ++i;
      std::optional<BoundValue> v = ParseLiteral(expanded, j);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
      continue;
    }
    if (j >= expanded.size() || expanded[j] != c) return std::nullopt;
    ++i, ++j;
  }
  return out;
}

inline int Trace(unsigned type, void*, void* p, void* x) {
  if (type != SQLITE_TRACE_STMT || !Capturing().load()) return 0;
  const char* text = static_cast<const char*>(x);
  // Statements run by triggers come as comments.
  if (text != nullptr && text[0] == '-' && text[1] == '-') return 0;
  sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(p);
  {
    std::lock_guard lock(Mu());
    const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
    if (!Only().empty() && (file == nullptr || !std::string_view(file).ends_with(Only()))) return 0;
  }
  CapturedStatement s;
  s.sql = sqlite3_sql(stmt);
  char* expanded = sqlite3_expanded_sql(stmt);
  std::optional<std::vector<BoundValue>> params =
      Parameters(s.sql, expanded != nullptr ? expanded : "");
  sqlite3_free(expanded);
  if (!params) {
    std::fprintf(stderr, "cannot read the parameters of: %s\n", s.sql.c_str());
    std::abort();
  }
  s.params = std::move(*params);
  std::lock_guard lock(Mu());
  Captured().push_back(std::move(s));
  return 0;
}

inline int Hook(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, Trace, nullptr);
  return SQLITE_OK;
}

}  // namespace replay_detail

// Traces every SQLite connection opened from now on (call before opening the probe database).
inline void TraceNewConnections() {
  // Registering the same hook again changes nothing.
  sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(replay_detail::Hook));
}

// Leaves the connections opened from now on untraced (those already open stay traced).
inline void StopTracingNewConnections() {
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(replay_detail::Hook));
}

// The statements the connections of this process execute while fn runs; with a database
// suffix, only those on the database whose file's path ends with it.
template <class Fn>
std::vector<CapturedStatement> CaptureStatements(Fn fn, std::string database_suffix = "") {
  {
    std::lock_guard lock(replay_detail::Mu());
    replay_detail::Captured().clear();
    replay_detail::Only() = std::move(database_suffix);
  }
  replay_detail::Capturing().store(true);
  fn();
  replay_detail::Capturing().store(false);
  std::lock_guard lock(replay_detail::Mu());
  replay_detail::Only().clear();
  return std::move(replay_detail::Captured());
}

// How many statements the capture that is running has kept so far: a mark where fn's work can be
// cut into parts (such as the statements before, during and after a timed stretch).
inline size_t CapturedSoFar() {
  std::lock_guard lock(replay_detail::Mu());
  return replay_detail::Captured().size();
}

// The iteration tag of iteration n: "Q" and seven digits.
inline std::string Tag(int64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "Q%07lld", static_cast<long long>(n));
  return buf;
}

// The scattered stand-in of iteration n for drawn identifiers and digest heads: 8 lower-case
// hexadecimal digits of a bijective mix of n's low 32 bits, so iterations never share one.
inline std::string Scattered(int64_t n) {
  uint32_t x = static_cast<uint32_t>(n);
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(x));
  return buf;
}

// A replay of one command's statements on a raw connection, each statement prepared once.
class StatementReplay {
 public:
  // first and second: the statements of the commands tagged first_n and first_n + 1.
  static std::optional<StatementReplay> Make(sqlite3* db,
                                             const std::vector<CapturedStatement>& first,
                                             const std::vector<CapturedStatement>& second,
                                             int64_t first_n, std::string* error) {
    if (first.size() != second.size()) {
      *error = "the two captured commands ran " + std::to_string(first.size()) + " and " +
               std::to_string(second.size()) + " statements";
      return std::nullopt;
    }
    StatementReplay r;
    r.db_ = db;
    r.first_n_ = first_n;
    r.tag_ = Tag(first_n);
    std::map<std::string, size_t> prepared;
    for (size_t k = 0; k < first.size(); ++k) {
      const CapturedStatement& a = first[k];
      const CapturedStatement& b = second[k];
      if (a.sql != b.sql || a.params.size() != b.params.size()) {
        *error = "the two captured commands differ at statement " + std::to_string(k) + ": " +
                 a.sql + " / " + b.sql;
        return std::nullopt;
      }
      auto [it, added] = prepared.emplace(a.sql, r.stmts_.size());
      if (added) {
        Stmt s = Prepare(db, a.sql.c_str());
        if (!s) {
          *error = std::string(sqlite3_errmsg(db)) + ": " + a.sql;
          return std::nullopt;
        }
        r.stmts_.push_back(std::move(s));
      }
      Step step;
      step.stmt = it->second;
      step.transaction = a.sql.starts_with("BEGIN") || a.sql == "COMMIT" || a.sql == "ROLLBACK";
      for (size_t p = 0; p < a.params.size(); ++p) {
        Param param;
        param.value = a.params[p];
        if (a.params[p].type == SQLITE_INTEGER && b.params[p].type == SQLITE_INTEGER) {
          param.step = b.params[p].integer - a.params[p].integer;
        }
        param.retag = a.params[p].type == SQLITE_TEXT && !(a.params[p] == b.params[p]);
        step.params.push_back(std::move(param));
      }
      r.script_.push_back(std::move(step));
    }
    return r;
  }

  size_t statements() const { return script_.size(); }

  // Whether Run reads every column of each row a statement gives (as a read path does with
  // what it selects); off unless set.
  void ReadRows(bool on) { read_rows_ = on; }
  // Whether Run leaves out the captured BEGIN, COMMIT and ROLLBACK statements (to replay many
  // commands in one transaction of the caller's, as a seeding does); off unless set.
  void SkipTransactions(bool on) { skip_transactions_ = on; }

  // Computes the changed texts of iteration n ahead, so that Run(n) binds them as they stand
  // (a benchmark stages outside its timing what the command it stands for has built anyway).
  void Stage(int64_t n) {
    staged_n_ = n;
    staged_.clear();
    const std::string tag = Tag(n);
    for (const Step& step : script_) {
      for (const Param& param : step.params) {
        if (param.value.type == SQLITE_TEXT && param.retag) {
          staged_.push_back(Retag(param.value.bytes, tag, n));
        }
      }
    }
  }

  // Runs the statements as iteration n; false (with the error) when one fails.
  bool Run(int64_t n, std::string* error) {
    const std::string tag = Tag(n);
    const bool staged = staged_n_ == n;
    size_t next_staged = 0;
    for (const Step& step : script_) {
      sqlite3_stmt* s = stmts_[step.stmt].get();
      if (skip_transactions_ && step.transaction) continue;
      for (size_t p = 0; p < step.params.size(); ++p) {
        const Param& param = step.params[p];
        const int i = static_cast<int>(p + 1);
        switch (param.value.type) {
          case SQLITE_INTEGER:
            sqlite3_bind_int64(s, i, param.value.integer + (n - first_n_) * param.step);
            break;
          case SQLITE_FLOAT:
            sqlite3_bind_double(s, i, param.value.real);
            break;
          case SQLITE_TEXT:
            if (param.retag && staged) {
              const std::string& text = staged_[next_staged++];
              sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
            } else if (param.retag) {
              scratch_ = Retag(param.value.bytes, tag, n);
              sqlite3_bind_text(s, i, scratch_.data(), static_cast<int>(scratch_.size()),
                                SQLITE_TRANSIENT);
            } else {
              sqlite3_bind_text(s, i, param.value.bytes.data(),
                                static_cast<int>(param.value.bytes.size()), SQLITE_STATIC);
            }
            break;
          case SQLITE_BLOB:
            sqlite3_bind_blob(s, i, param.value.bytes.data(),
                              static_cast<int>(param.value.bytes.size()), SQLITE_STATIC);
            break;
          default:
            sqlite3_bind_null(s, i);
        }
      }
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (!read_rows_) continue;
        for (int c = 0, columns = sqlite3_column_count(s); c < columns; ++c) {
          if (sqlite3_column_type(s, c) == SQLITE_INTEGER) {
            read_bytes_ += static_cast<size_t>(sqlite3_column_int64(s, c) & 1);
          } else if (sqlite3_column_blob(s, c) != nullptr) {
            read_bytes_ += static_cast<size_t>(sqlite3_column_bytes(s, c));
          }
        }
      }
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      if (rc != SQLITE_DONE) {
        *error = std::string(sqlite3_errmsg(db_)) + ": " + sqlite3_sql(s);
        return false;
      }
    }
    return true;
  }

 private:
  struct Param {
    BoundValue value;
    int64_t step = 0;
    bool retag = false;
  };
  struct Step {
    size_t stmt = 0;
    std::vector<Param> params;
    bool transaction = false;  // BEGIN, COMMIT or ROLLBACK
  };

  // The text with the capture's tag replaced by tag (by the scattered value of n where it begins
  // a drawn identifier) and the first twelve digits of each 64-digit hexadecimal run replaced by
  // the scattered value and four digits of n.
  std::string Retag(const std::string& text, const std::string& tag, int64_t n) const {
    static constexpr std::string_view kDrawnID = "-0000-4000-8000-";
    const std::string scattered = Scattered(n);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (text.compare(i, tag_.size(), tag_) == 0) {
        const bool drawn = text.compare(i + tag_.size(), kDrawnID.size(), kDrawnID) == 0;
        out += drawn ? scattered : tag;
        i += tag_.size();
        continue;
      }
      if (replay_detail::HexDigit(text[i]) >= 0 &&
          (i == 0 || replay_detail::HexDigit(text[i - 1]) < 0)) {
        size_t end = i;
        while (end < text.size() && replay_detail::HexDigit(text[end]) >= 0) ++end;
        if (end - i == 64) {
          char low[8];
          std::snprintf(low, sizeof low, "%04llx", static_cast<unsigned long long>(n & 0xffff));
          out += scattered;
          out.append(low, 4);
          out.append(text, i + 12, 52);
          i = end;
          continue;
        }
        out.append(text, i, end - i);
        i = end;
        continue;
      }
      out.push_back(text[i++]);
    }
    return out;
  }

  sqlite3* db_ = nullptr;
  int64_t first_n_ = 0;
  std::string tag_;
  std::vector<Stmt> stmts_;
  std::vector<Step> script_;
  std::string scratch_;
  bool read_rows_ = false;
  bool skip_transactions_ = false;
  size_t read_bytes_ = 0;
  int64_t staged_n_ = -1;
  std::vector<std::string> staged_;

 public:
  // What the reads took, so that they cannot be left out.
  size_t read_bytes() const { return read_bytes_; }
};

// Copies the SQLite database at from into a new file at to (SQLite's online backup); false when
// either cannot be opened or the copy fails.
inline bool CopyDatabase(const std::string& from, const std::string& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  const bool copied = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
  sqlite3_backup_finish(b);
  sqlite3_close_v2(src);
  sqlite3_close_v2(dst);
  return copied;
}

// A raw read-write connection to the database file, set up with the pragmas, and the replay of
// the two captured commands (tagged first_n and first_n + 1) on it; error says why either failed.
struct RawReplay {
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close_v2};
  std::optional<StatementReplay> replay;
  std::string error;
};
inline RawReplay OpenReplay(const std::string& path, const std::vector<std::string>& pragmas,
                            const std::vector<CapturedStatement>& first,
                            const std::vector<CapturedStatement>& second, int64_t first_n) {
  RawReplay out;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  out.db.reset(raw);
  if (opened != SQLITE_OK) {
    out.error = "cannot open the database";
    return out;
  }
  for (const std::string& pragma : pragmas) Exec(raw, pragma.c_str());
  out.replay = StatementReplay::Make(raw, first, second, first_n, &out.error);
  return out;
}

}  // namespace darovidiz::bench
