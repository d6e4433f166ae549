// Opening and closing the runtime store file, its path checks, the clock and the derived ids.
#include "sessionhost/runtimestore/runtime_store.h"

#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sqliteownership/sqliteownership.h"

namespace darovidiz::sessionhost {

namespace fs = platform::fs;

namespace {

// Opens the runtime store over a side store connection, and supplies its clock reading,
// transactions, ownership check and derived ids. OpenRuntimeStore describes the path, host and
// schema rules in a spec, and fills the store's fields only after the side store has opened. Later
// operations then work through that one side store and its connection. Path and host refusals
// share one error kind and differ in their text.
errors::Error Refusal(std::string_view reason) {
  return errors::WrapText(kErrInvalidRequest.Message() + ": " + std::string(reason),
                          kErrInvalidRequest);
}

// Duplicate ids collapse in the set. On a refusal out may already hold the ids before the bad one,
// so it is usable only after true.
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
    // The NUL keeps part boundaries in the hash: "ab","c" and "a","bc" would otherwise both hash
    // "abc" and give the same id.
    if (!first) input.push_back('\0');
    first = false;
    input.append(part);
  }
  std::string id(prefix);
  id += platform::crypto::SHA256Hex(input);
  return id;
}

Result<std::unique_ptr<SQLiteRuntimeStore>> OpenRuntimeStore(
    const Context& ctx, std::string_view path, const std::vector<std::string>& host_ids,
    StoreClock clock, int64_t busy_timeout_ms) {
  std::set<std::string> hosts;
  const sidestore::Spec spec{
      .profile = sidestore::Profile::kWalFullForeignKeys,
      .busy_timeout_ms = busy_timeout_ms > 0 ? busy_timeout_ms : kDefaultRuntimeBusyTimeoutMillis,
      .parent = sidestore::Parent::kCreateUnlinked,
      .leaf_after_parent = true,
      .check = [&](const std::string&) -> Status {
        errors::Error refusal = kErrInvalidRequest;
        if (!ValidHostList(host_ids, hosts, refusal)) return errors::Fail(refusal);
        return {};
      },
      .init = InitializeSchema,
      .ctx = ctx,
      .refuse = [](sidestore::Step step, const errors::Error& cause) -> errors::Error {
        switch (step) {
          case sidestore::Step::kNotAbsolute:
            return Refusal("runtime store path must be absolute");
          case sidestore::Step::kIndirection:
            return Refusal("runtime store path contains indirection");
          case sidestore::Step::kLeafUnsafe:
          case sidestore::Step::kLeafChanged:
            return Refusal("runtime store leaf is unsafe");
          // Other steps pass their cause through unchanged, so callers can still match the
          // specific error.
          default:
            return cause;
        }
      },
  };
  // The constructor is private and this function is a friend, which std::make_unique is not.
  std::unique_ptr<SQLiteRuntimeStore> store(new SQLiteRuntimeStore());
  store->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  store->db_ = store->store_.db();
  store->path_ = store->store_.path();
  // The spec's check fills hosts while Open runs, so the move has to come after it.
  store->hosts_ = std::move(hosts);
  store->clock_ =
      clock ? std::move(clock) : StoreClock([] { return platform::time::SystemClock().Now(); });
  return store;
}

// A destructor cannot return the status; a caller that needs the close error calls Close itself.
SQLiteRuntimeStore::~SQLiteRuntimeStore() { (void)store_.Close(); }

Status SQLiteRuntimeStore::Close() { return store_.Close(); }

Result<int64_t> SQLiteRuntimeStore::NowMS() const {
  const platform::time::Instant now = clock_();
  // A zero time becomes an error here, so it cannot end up as a stored timestamp.
  if (now.IsZero()) return errors::Fail(kErrZeroClock);
  return now.UnixMillis();
}

Result<sql::Tx> SQLiteRuntimeStore::Begin(const Context& ctx) { return store_.Begin(ctx); }

Status SQLiteRuntimeStore::VerifyDatabaseOwnership(const Context& ctx) {
  DZ_TRY(ctx.Err());
  sql::Scoped db = db_.With(ctx);
  return sqliteownership::Verify(db, RuntimeInventory());
}

}  // namespace darovidiz::sessionhost
