// Opening and closing the runtime store file, its path checks, the clock and the derived ids.
#include "sessionhost/runtime_store.h"

#include <fmt/format.h>

#include "internal/sqliteuri/sqliteuri.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtime_internal.h"
#include "sqliteownership/sqliteownership.h"

namespace darovidiz::sessionhost {

namespace fs = platform::fs;

namespace {

errors::Error Refusal(std::string_view reason) {
  return errors::WrapText(kErrInvalidRequest.Message() + ": " + std::string(reason),
                          kErrInvalidRequest);
}

// The checked absolute path of the store file, or a refusal. Missing parent directories are
// created 0700.
Result<std::string> SecureSQLitePath(std::string_view raw) {
  if (platform::text::TrimSpace(raw).empty() || !raw.starts_with('/')) {
    return errors::Fail(Refusal("runtime store path must be absolute"));
  }
  const std::string path = fs::Clean(raw);
  const std::string parent = fs::Dir(path);
  DZ_TRY(fs::MkdirAll(parent, 0700));
  auto resolved = fs::RealPath(parent);
  if (!resolved || !SamePath(*resolved, parent)) {
    return errors::Fail(Refusal("runtime store path contains indirection"));
  }
  auto info = fs::Lstat(path);
  if (!info) {
    if (fs::IsNotExist(info.error())) return path;
    return errors::Fail(info.error());
  }
  if (!info->IsRegular()) return errors::Fail(Refusal("runtime store leaf is unsafe"));
  return path;
}

// Creates the file 0600 when it is missing (so SQLite never creates it with the umask's mode;
// its -wal and -shm files take the mode of the database file) and narrows an existing one to
// 0600. Gives the status of the file the store is about to open.
Result<fs::FileInfo> PrivateLeaf(const std::string& path) {
  auto info = fs::EnsureRegularFile(path, 0600);
  if (!info) {
    if (errors::Is(info.error(), fs::kErrNotRegular)) {
      return errors::Fail(Refusal("runtime store leaf is unsafe"));
    }
    return errors::Fail(info.error());
  }
  if ((info->mode & 07777) != 0600) {
    fs::File file = DZ_TRY(fs::OpenReadOnly(path, /*follow_links=*/false));
    const fs::FileInfo opened = DZ_TRY(file.Stat());
    if (!opened.IsRegular() || !fs::SameFile(opened, *info)) {
      return errors::Fail(Refusal("runtime store leaf is unsafe"));
    }
    DZ_TRY(file.Chmod(0600));
  }
  return info;
}

bool ValidHostList(const std::vector<std::string>& host_ids, std::set<std::string>& out,
                   errors::Error& refusal) {
  for (const std::string& id : host_ids) {
    if (!ValidHostID(id)) {
      refusal = Refusal("invalid host id");
      return false;
    }
    out.insert(id);
  }
  if (out.empty()) {
    refusal = Refusal("at least one host is required");
    return false;
  }
  return true;
}

}  // namespace

bool SamePath(std::string_view a, std::string_view b) { return fs::Clean(a) == fs::Clean(b); }

std::string Opaque(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string input;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) input.push_back('\0');
    first = false;
    input.append(part);
  }
  std::string id(prefix);
  id += platform::crypto::SHA256Hex(input);
  return id;
}

Result<std::unique_ptr<SQLiteRuntimeStore>> OpenRuntimeStore(
    const Context& ctx, std::string_view raw_path, const std::vector<std::string>& host_ids,
    StoreClock clock, int64_t busy_timeout_ms) {
  const std::string path = DZ_TRY(SecureSQLitePath(raw_path));
  std::set<std::string> hosts;
  errors::Error refusal = kErrInvalidRequest;
  if (!ValidHostList(host_ids, hosts, refusal)) return errors::Fail(refusal);
  const fs::FileInfo leaf = DZ_TRY(PrivateLeaf(path));

  if (busy_timeout_ms <= 0) busy_timeout_ms = kDefaultRuntimeBusyTimeoutMillis;
  const sqliteuri::Params params{
      {"_pragma",
       {"foreign_keys(1)", "journal_mode(WAL)", "synchronous(FULL)",
        fmt::format("busy_timeout({})", busy_timeout_ms)}},
      {"_txlock", {"immediate"}},
  };
  sql::Db db = DZ_TRY(
      sql::Db::Open(sql::Dialect::kSQLite, sqliteuri::File(path, params), {.max_readers = 0}));
  std::unique_ptr<SQLiteRuntimeStore> store(new SQLiteRuntimeStore());
  store->db_ = db;
  store->path_ = path;
  store->hosts_ = std::move(hosts);
  store->clock_ =
      clock ? std::move(clock) : StoreClock([] { return platform::time::SystemClock().Now(); });
  auto fail = [&](errors::Error err) -> Result<std::unique_ptr<SQLiteRuntimeStore>> {
    (void)store->db_.Close();
    return errors::Fail(std::move(err));
  };
  if (Status pinged = store->db_.Ping(); !pinged) return fail(pinged.error());
  if (Status initialized = store->Initialize(ctx); !initialized) return fail(initialized.error());
  // The leaf is checked again now that SQLite has it open: the same regular file, not a link
  // or another file put there in between.
  auto after = fs::Lstat(path);
  if (!after || !after->IsRegular() || !fs::SameFile(*after, leaf)) {
    return fail(Refusal("runtime store leaf is unsafe"));
  }
  return store;
}

SQLiteRuntimeStore::~SQLiteRuntimeStore() { (void)db_.Close(); }

Status SQLiteRuntimeStore::Close() { return db_.Close(); }

Result<int64_t> SQLiteRuntimeStore::NowMS() const {
  const platform::time::Instant now = clock_();
  if (now.IsZero()) return errors::Fail(kErrZeroClock);
  return now.UnixMillis();
}

Result<sql::Tx> SQLiteRuntimeStore::Begin(const Context& ctx) {
  DZ_TRY(ctx.Err());
  return db_.Begin();
}

Status SQLiteRuntimeStore::VerifyDatabaseOwnership(const Context& ctx) {
  DZ_TRY(ctx.Err());
  return sqliteownership::Verify(db_, RuntimeInventory());
}

}  // namespace darovidiz::sessionhost
