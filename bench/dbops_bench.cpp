// Backup and restore throughput of a Core database of about 100 MB: our SQLite backup (check,
// VACUUM INTO snapshot, digests, stored zip archive, publish) and restore (private copy,
// extraction, checks, publish), beside the sqlite3 tool's .backup and a plain zip of the same
// file (stored, and deflated) in the same run; with DAROVIDIZ_TEST_POSTGRES_URL set, our
// PostgreSQL backup beside pg_dump of the same database. Rates are MB/s of the database file
// (PostgreSQL: of its table data); building the databases and removing each run's output are
// outside the timed part. The closing lines give the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brief.h"
#include "dbops/dbops.h"
#include "migrations/migrations.h"
#include "platform/sql/sql.h"
#include "platform/sync/context.h"

// Measures how fast a database is backed up and restored, and how that compares with command-line
// tools on the same data. Two fixtures, built on first use, hold the databases, and FillGoals
// writes the same rows into both. The benchmarks hand a body to Timed, which runs it against one
// output path and credits the database's size per run. Bodies call dbops in process or start tools
// through Run and Output, which wait for them to end. main turns the collected rates into MB/s and
// ratios.
extern char** environ;

namespace {

using namespace darovidiz;
namespace sql = platform::sql;

// 24,000 descriptions of 4,096 bytes are 98,304,000 bytes, about 98 MB before the other columns.
constexpr int kGoals = 24000;
constexpr int kDescriptionBytes = 4096;

// Runs a program with its arguments, its output discarded; true when it exits with 0.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waiting reaps the child and keeps its whole run inside the caller's timing. A child ended by a
  // signal has no exit code and counts as a failure.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the command through the shell. The exit status isn't passed on, so callers judge by the
// text, which is empty when the pipe can't be opened.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A path that isn't there is no error, so callers may name files that were never made. remove_all
// also takes directories, which the raw restore has as its output.
void Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Text of the given size that compresses about as well as a Core database's prose.
std::string Prose(int seed, int bytes) {
  static const char* words[] = {"goal",  "memory", "checkpoint", "session", "release", "tests",
                                "drift", "review", "resume",     "agent",   "plan",    "step"};
  std::string out;
  // The text depends on the seed and length alone, so both databases get the same rows. Unsigned
  // overflow wraps, as the generator needs. For seed 0, x starts at 1 and becomes 1015568748; its
  // upper half, 15496, modulo 12 is 4, so the text begins with "release".
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  while (static_cast<int>(out.size()) < bytes) {
    x = x * 1664525u + 1013904223u;
    out += words[(x >> 16) % 12];
    out += ' ';
    if ((x & 0xff) < 16) out += std::to_string(x);
  }
  // The loop can overshoot by a word or a number, so the text is cut to exactly the size asked
  // for. It holds letters, digits and spaces, so FillGoals can put it between SQL quotes
  // unescaped.
  out.resize(static_cast<size_t>(bytes));
  return out;
}

// The goal rows of the fill, in SQL both engines read, one transaction.
bool FillGoals(const std::function<bool(const std::string&)>& exec) {
  // The caller opens and commits the transaction; exec runs one statement on its engine, and the
  // first failure ends the fill. Each goal is its own root.
  for (int i = 0; i < kGoals; ++i) {
    const std::string id = "goal_" + std::to_string(i);
    const std::string row =
        "INSERT INTO goals (id, workspace, root_goal_id, parent_goal_id, owner_id, "
        "created_session_id, title, description, required_for_parent, status, constraints, "
        "criteria, tags, metadata, goal_version, stream_version, created_at, updated_at, "
        "status_changed_at, terminal_at, terminal_reason) VALUES ('" +
        id + "', 'ws', '" + id + "', NULL, 'agent', NULL, 'Goal " + std::to_string(i) + "', '" +
        Prose(i, kDescriptionBytes) +
        "', TRUE, 'active', '[]', '[{\"text\":\"done\"}]', '[]', '{}', 1, 1, "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', NULL, NULL)";
    if (!exec(row)) return false;
  }
  return true;
}

// Migrates through the project's handle, fills through a plain SQLite handle, then makes one
// backup, untimed, so that the restore benchmarks have an archive whichever benchmarks run.
struct SQLiteFixture {
  bench::Dir dir{"dbops-bench"};
  std::string db;
  std::string archive;  // our backup of db, for the restore benchmark
  int64_t bytes = 0;

  SQLiteFixture() {
    db = dir.path() + "/vantorel.db";
    auto opened = sql::Db::Open(sql::Dialect::kSQLite,
                                "file:" + db + "?_txlock=immediate&_pragma=foreign_keys(1)");
    if (!opened || !migrations::MigrateTo(platform::sync::Background(), *opened,
                                          sql::Dialect::kSQLite, migrations::kHeadRevision))
      std::abort();
    if (!opened->Close()) std::abort();
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) std::abort();
    // Without a transaction around the fill, SQLite would commit each of the 24,000 inserts on its
    // own, which is far slower.
    bench::Exec(raw, "BEGIN");
    if (!FillGoals([&](const std::string& s) { return bench::Exec(raw, s.c_str()); })) std::abort();
    bench::Exec(raw, "COMMIT");
    // Closing before FileSize matters should the database be in WAL mode: the last connection to
    // close moves the log into the main file, which is the one measured.
    sqlite3_close(raw);
    bytes = FileSize(db);
    archive = dir.path() + "/reference.zip";
    auto made = dbops::Backup(platform::sync::Background(),
                              dbops::BackupOptions{"sqlite", db, "", archive, nullptr});
    if (!made) {
      std::fprintf(stderr, "backup failed: %s\n", made.error().Message().c_str());
      std::abort();
    }
  }
};

// Built by the first caller, before its timed loop begins, and kept for the rest of the process.
SQLiteFixture& TheSQLite() {
  static SQLiteFixture fixture;
  return fixture;
}

// Times body(out) for a fresh out path each iteration and counts the database's bytes.
template <class Body>
void Timed(benchmark::State& state, int64_t bytes, const std::string& out, Body body) {
  for (auto _ : state) {
    if (!body(out)) {
      state.SkipWithError(("failed: " + out).c_str());
      break;
    }
    // The same path is used again, so the output must go before the next run; zip, for one, would
    // update an archive it finds there. Deleting takes time of its own and is kept off the clock.
    state.PauseTiming();
    Remove(out);
    Remove(out + ".lock");
    state.ResumeTiming();
  }
  // Counts the source database, not the output, so stored and deflated archives compare on equal
  // terms. Four runs over 98 MB count as 392 MB.
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The backup options are positional: the second is the SQLite path and the third the PostgreSQL
// URL, so the one that doesn't apply is passed empty.
void BM_BackupSQLite(benchmark::State& state) {
  SQLiteFixture& f = TheSQLite();
  Timed(state, f.bytes, f.dir.path() + "/backup.zip", [&](const std::string& out) {
    return dbops::Backup(platform::sync::Background(),
                         dbops::BackupOptions{"sqlite", f.db, "", out, nullptr})
        .has_value();
  });
}
BENCHMARK(BM_BackupSQLite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

void BM_RestoreSQLite(benchmark::State& state) {
  SQLiteFixture& f = TheSQLite();
  Timed(state, f.bytes, f.dir.path() + "/restored.db", [&](const std::string& out) {
    return dbops::Restore(platform::sync::Background(),
                          dbops::RestoreOptions{f.archive, "sqlite", out, ""})
        .has_value();
  });
}
BENCHMARK(BM_RestoreSQLite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

void BM_Sqlite3ToolBackup(benchmark::State& state) {
  SQLiteFixture& f = TheSQLite();
  // The quotes are for sqlite3's own command parser; no shell is involved, as Run passes the
  // arguments straight on.
  Timed(state, f.bytes, f.dir.path() + "/tool.db", [&](const std::string& out) {
    return Run({"sqlite3", f.db, ".backup '" + out + "'"});
  });
}
// Wall time, as the tool works in a child process and would be missing from this process's CPU
// time.
BENCHMARK(BM_Sqlite3ToolBackup)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

void BM_ZipStored(benchmark::State& state) {
  SQLiteFixture& f = TheSQLite();
  Timed(state, f.bytes, f.dir.path() + "/stored.zip", [&](const std::string& out) {
    return Run({"zip", "-q", "-0", "-j", out, f.db});
  });
}
BENCHMARK(BM_ZipStored)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

void BM_ZipDeflated(benchmark::State& state) {
  SQLiteFixture& f = TheSQLite();
  Timed(state, f.bytes, f.dir.path() + "/deflated.zip", [&](const std::string& out) {
    return Run({"zip", "-q", "-j", out, f.db});
  });
}
BENCHMARK(BM_ZipDeflated)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

// The raw steps our backup pays for, done by the standard tools: a copy by sqlite3's .backup,
// its integrity and foreign key checks, the SHA-256 of the copy and a stored zip of it.
void BM_RawBackupSteps(benchmark::State& state) {
  SQLiteFixture& f = TheSQLite();
  const std::string copy = f.dir.path() + "/raw-copy.sqlite3";
  Timed(state, f.bytes, f.dir.path() + "/raw.zip", [&](const std::string& out) {
    // integrity_check prints ok and foreign_key_check prints a row per violation, so a sound copy
    // yields exactly one line. A digest is 64 hex digits followed by the file name, so more than
    // 64 characters means sha256sum produced one.
    const bool ok =
        Run({"sqlite3", f.db, ".backup '" + copy + "'"}) &&
        Output("sqlite3 '" + copy + "' 'PRAGMA integrity_check; PRAGMA foreign_key_check;'") ==
            "ok\n" &&
        Output("sha256sum '" + copy + "'").size() > 64 && Run({"zip", "-q", "-0", "-j", out, copy});
    // The copy isn't Timed's output path, so the body removes it itself, even after a failed step,
    // and the next run starts without it.
    Remove(copy);
    return ok;
  });
}
BENCHMARK(BM_RawBackupSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

// The raw steps our restore pays for: the payload taken out of our archive by unzip, its
// SHA-256, and its integrity and foreign key checks.
void BM_RawRestoreSteps(benchmark::State& state) {
  SQLiteFixture& f = TheSQLite();
  Timed(state, f.bytes, f.dir.path() + "/raw-restore", [&](const std::string& out) {
    // Here the output path is a directory, which unzip creates, and the payload lands inside it
    // under its archive name.
    const std::string file = out + "/core.sqlite3";
    return Run({"unzip", "-q", f.archive, "core.sqlite3", "-d", out}) &&
           Output("sha256sum '" + file + "'").size() > 64 &&
           Output("sqlite3 '" + file + "' 'PRAGMA integrity_check; PRAGMA foreign_key_check;'") ==
               "ok\n";
  });
}
BENCHMARK(BM_RawRestoreSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

// PostgreSQL: a fresh database on the server of DAROVIDIZ_TEST_POSTGRES_URL, migrated and
// filled like the SQLite one, dropped at exit.
struct PostgresFixture {
  std::string base;
  std::string name = "dz_bench_dbops_" + std::to_string(::getpid());
  std::string url;
  int64_t bytes = 0;
  bench::Dir dir{"dbops-bench-pg"};

  PostgresFixture() {
    const char* env = std::getenv("DAROVIDIZ_TEST_POSTGRES_URL");
    // With the variable unset or empty, base and url stay empty: the benchmarks skip on the empty
    // url, and the destructor finds no database to drop.
    if (env == nullptr || *env == '\0') return;
    base = env;
    // -X ignores the user's psqlrc. The statement goes alone because CREATE DATABASE can't run
    // inside a transaction block.
    if (!Run({"psql", "-X", "-q", base, "-c", "CREATE DATABASE " + name})) std::abort();
    auto conninfo = sql::ConnInfoWith(base, {{"dbname", name}});
    if (!conninfo) std::abort();
    url = *conninfo;
    auto db = sql::Db::Open(sql::Dialect::kPostgreSQL, url);
    if (!db || !migrations::MigrateTo(platform::sync::Background(), *db, sql::Dialect::kPostgreSQL,
                                      migrations::kHeadRevision))
      std::abort();
    auto tx = db->Begin(platform::sync::Background());
    if (!tx) std::abort();
    if (!FillGoals([&](const std::string& s) { return tx->Exec(s).has_value(); })) std::abort();
    if (!tx->Commit()) std::abort();
    (void)db->Close();
    // pg_table_size counts a table with its TOAST data but without its indexes. The server may
    // compress the long descriptions, so the sum can be well below the 98 MB of text.
    const std::string size =
        Output("psql -X -q -A -t '" + url +
               "' -c \"SELECT sum(pg_table_size(c.oid)) FROM pg_class c JOIN pg_namespace n ON "
               "n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind = 'r'\"");
    bytes = std::atoll(size.c_str());
  }
  ~PostgresFixture() {
    if (!base.empty()) Run({"psql", "-X", "-q", base, "-c", "DROP DATABASE " + name});
  }
};

PostgresFixture& ThePostgres() {
  static PostgresFixture fixture;
  return fixture;
}

void BM_BackupPostgres(benchmark::State& state) {
  PostgresFixture& f = ThePostgres();
  if (f.url.empty()) {
    state.SkipWithError("no PostgreSQL server (DAROVIDIZ_TEST_POSTGRES_URL)");
    return;
  }
  Timed(state, f.bytes, f.dir.path() + "/pg.zip", [&](const std::string& out) {
    return dbops::Backup(platform::sync::Background(),
                         dbops::BackupOptions{"postgresql", "", f.url, out, nullptr})
        .has_value();
  });
}
BENCHMARK(BM_BackupPostgres)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

void BM_PgDump(benchmark::State& state) {
  PostgresFixture& f = ThePostgres();
  if (f.url.empty()) {
    state.SkipWithError("no PostgreSQL server (DAROVIDIZ_TEST_POSTGRES_URL)");
    return;
  }
  // The custom format without compression, the nearest to our stored binary COPY files.
  Timed(state, f.bytes, f.dir.path() + "/pg.dump", [&](const std::string& out) {
    // Limited to the public schema, the one whose tables make up the fixture's byte count.
    return Run(
        {"pg_dump", "--format=custom", "--compress=0", "--schema=public", "--file=" + out, f.url});
  });
}
BENCHMARK(BM_PgDump)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::darovidiz::bench::MinTimeOr(2));

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::InterleavedArguments(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.rates_;
  const double mb = static_cast<double>(TheSQLite().bytes) / 1e6;
  auto rate = [&](const char* name) {
    // The library appends the minimum time and the clock to a benchmark's name, so this suffix
    // follows from the registrations. A name that isn't found, such as one filtered out, gives 0.
    auto it = r.find(std::string(name) + "/min_time:2.000/real_time");
    return it == r.end() ? 0.0 : it->second.real;
  };
  auto line = [&](const char* label, const char* ours, const char* ref, double size_mb) {
    // Runs per second times the size give MB/s: 2 runs a second over 100 MB are 200 MB/s. Beside a
    // tool at 4 runs a second the ratio is 0.500; above 1, ours is faster.
    const double a = rate(ours) * size_mb;
    const double b = rate(ref) * size_mb;
    if (a > 0 && b > 0) {
      std::printf("%s: %.0f MB/s beside %.0f MB/s; ratio %.3f\n", label, a, b, a / b);
    }
  };
  std::printf("SQLite database: %.1f MB\n", mb);
  line("backup vs sqlite3 .backup", "BM_BackupSQLite", "BM_Sqlite3ToolBackup", mb);
  line("backup vs zip -0", "BM_BackupSQLite", "BM_ZipStored", mb);
  line("backup vs zip", "BM_BackupSQLite", "BM_ZipDeflated", mb);
  line("restore vs sqlite3 .backup", "BM_RestoreSQLite", "BM_Sqlite3ToolBackup", mb);
  line("backup vs its raw steps (.backup, checks, sha256sum, zip -0)", "BM_BackupSQLite",
       "BM_RawBackupSteps", mb);
  line("restore vs its raw steps (unzip, sha256sum, checks)", "BM_RestoreSQLite",
       "BM_RawRestoreSteps", mb);
  if (!ThePostgres().url.empty()) {
    const double pg_mb = static_cast<double>(ThePostgres().bytes) / 1e6;
    std::printf("PostgreSQL table data: %.1f MB\n", pg_mb);
    line("PostgreSQL backup vs pg_dump", "BM_BackupPostgres", "BM_PgDump", pg_mb);
  }
  benchmark::Shutdown();
  return 0;
}
