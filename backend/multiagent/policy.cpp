/*
 * Validates and hashes policies and keeps their revisions in SQLite, one row per session and
 * revision. ReviseForApply inserts a pending row, the caller applies it, and MarkApplied then
 * flips its state; until that happens, a revision under another key is refused. Current returns
 * the highest row in whichever state it is, so callers must look at application_state. Hosts are
 * checked by ValidID before they are stored, and the joined host text and the hash both rely on
 * that.
 */
#include "multiagent/policy.h"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"

namespace darovidiz::multiagent {

namespace sql = platform::sql;

namespace {

auto Invalid() { return errors::Fail(kErrInvalid); }

// The primary key gives a revision number to one row per session, and the unique key gives an
// operation one row. The apply_state column is not listed because PrepareSchema adds it, so new
// and existing files end up with the same columns.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS multiagent_policy (session_id TEXT NOT NULL, "
    "revision INTEGER NOT NULL, enabled INTEGER NOT NULL, allowed_hosts TEXT NOT NULL, "
    "content_hash TEXT NOT NULL, idempotency_key TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (session_id, revision), UNIQUE (session_id, idempotency_key))";
// Plain: a session may come back to an earlier content (the mode off, then on again with the
// same hosts) under a new key.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS multiagent_policy_hash ON multiagent_policy "
    "(session_id, content_hash)";
// Gives no row when the index does not exist yet, which PrepareSchema takes as nothing to drop.
constexpr std::string_view kIndexUnique =
    "SELECT \"unique\" FROM pragma_index_list('multiagent_policy') "
    "WHERE name = 'multiagent_policy_hash'";
constexpr std::string_view kDropIndex = "DROP INDEX multiagent_policy_hash";
constexpr std::string_view kTableInfo = "PRAGMA table_info(multiagent_policy)";
// The default marks rows stored before this column existed as applied, so they do not block the
// next revision.
constexpr std::string_view kAddState =
    "ALTER TABLE multiagent_policy ADD COLUMN apply_state TEXT NOT NULL DEFAULT 'applied' "
    "CHECK(apply_state IN ('pending','applied'))";
// ScanReceipt reads these columns by position, so the two must change together.
constexpr std::string_view kColumns =
    "SELECT session_id, revision, enabled, allowed_hosts, content_hash, created_at_ms, "
    "idempotency_key, apply_state FROM multiagent_policy ";
constexpr std::string_view kInsert =
    "INSERT INTO multiagent_policy (session_id, revision, enabled, allowed_hosts, content_hash, "
    "idempotency_key, created_at_ms, apply_state) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending')";
// Asking for the pending state makes a second mark of the same revision change no row.
constexpr std::string_view kMarkApplied =
    "UPDATE multiagent_policy SET apply_state = 'applied' WHERE session_id = ? AND revision = ? "
    "AND idempotency_key = ? AND apply_state = 'pending'";

bool IDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Runs on each open and must leave a current file as it is. The index step comes in two parts
// because CREATE INDEX IF NOT EXISTS would keep a unique index of the same name.
Status PrepareSchema(sql::Tx& tx) {
  DZ_TRY(tx.Exec(kCreateTable));
  std::optional<int64_t> unique;
  DZ_TRY(tx.EachRow(kIndexUnique, {}, [&](const sql::RowReader& row) -> Status {
    unique = DZ_TRY(row.Int64(0));
    return {};
  }));
  // A file of an earlier version holds the index as unique: it is replaced under its name.
  if (unique && *unique != 0) DZ_TRY(tx.Exec(kDropIndex));
  DZ_TRY(tx.Exec(kCreateIndex));
  bool has_state = false;
  Status columns = tx.EachRow(kTableInfo, {}, [&](const sql::RowReader& row) -> Status {
    int64_t cid = 0, notnull = 0, pk = 0;
    std::string name, type;
    std::optional<std::string> dflt;
    // A row of table_info has six columns and each needs a target; the default is optional because
    // it is NULL for columns without one.
    if (!row.Scan(&cid, &name, &type, &notnull, &dflt, &pk)) return Invalid();
    if (name == "apply_state") has_state = true;
    return {};
  });
  if (!columns) return errors::Fail(columns.error());
  if (!has_state) DZ_TRY(tx.Exec(kAddState));
  return {};
}

// A newline needs no escaping as separator because ValidID admits none. An empty list gives an
// empty string.
std::string JoinHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const std::string& h : hosts) {
    if (!out.empty()) out += '\n';
    out += h;
  }
  return out;
}

Result<PolicyReceipt> ScanReceipt(const sql::RowReader& row) {
  PolicyReceipt r;
  int64_t enabled = 0;
  std::string hosts;
  DZ_TRY(row.Scan(&r.session_id, &r.revision, &enabled, &hosts, &r.content_hash, &r.created_at_ms,
                  &r.idempotency_key, &r.application_state));
  r.policy.enabled = enabled == 1;
  size_t start = 0;
  // For "claude\ncodex" the first pass takes 6 characters from 0 and the second starts at 7, finds
  // no newline and takes the rest, as the count npos - 7 reaches past the end. Empty text skips
  // the loop, so an empty list does not turn into one empty host.
  while (!hosts.empty()) {
    const size_t end = hosts.find('\n', start);
    r.policy.allowed_hosts.push_back(hosts.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return r;
}

// If several rows matched, the last would win, so callers pass a condition that leaves at most
// one: a unique key or LIMIT 1. The condition becomes part of the SQL text; values belong in
// params.
Result<std::optional<PolicyReceipt>> ReadOne(sql::Querier& q, std::string_view where,
                                             std::initializer_list<sql::Param> params) {
  std::string query(kColumns);
  query += where;
  std::optional<PolicyReceipt> found;
  DZ_TRY(q.EachRow(query, params, [&](const sql::RowReader& row) -> Status {
    found = DZ_TRY(ScanReceipt(row));
    return {};
  }));
  return found;
}

// Stands in for a session without rows. Being applied and at revision 0, it lets the first
// ReviseForApply with expected revision 0 through and store revision 1.
PolicyReceipt RevisionZero(std::string_view session_id) {
  PolicyReceipt r;
  r.session_id = std::string(session_id);
  r.application_state = std::string(kApplied);
  return r;
}

}  // namespace

// Other code builds on the characters left out here: no slash (selectors), no newline (JoinHosts),
// no quote or backslash (PolicyContentHash). Widening the set would break those formats.
bool ValidID(std::string_view text) {
  if (text.empty() || text.size() > 160 || !IDChar(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return IDChar(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

bool ValidText(std::string_view text, size_t max) {
  // Length is counted in bytes, not characters. White space inside the text is allowed; only the
  // edges are compared, through the trimmed size.
  return !text.empty() && text.size() <= max && text.find('\0') == std::string_view::npos &&
         platform::text::TrimSpace(text).size() == text.size();
}

Status Policy::Validate() const {
  if (schema_version != 1 || allowed_hosts.size() > kMaxAllowedHosts) return Invalid();
  // Duplicates are refused, not merged, and a disabled policy is held to the same rules.
  std::set<std::string_view> seen;
  for (const std::string& h : allowed_hosts) {
    if (!ValidID(h) || !seen.insert(h).second) return Invalid();
  }
  return {};
}

bool Policy::Allows(std::string_view host_id) const {
  return enabled && Validate() &&
         std::find(allowed_hosts.begin(), allowed_hosts.end(), host_id) != allowed_hosts.end();
}

bool Policy::AllowsMessageHost(std::string_view host_id, bool check_host) const {
  if (!enabled || !Validate()) return false;
  // With check_host false the host id is ignored, and an enabled, valid policy is enough.
  return !check_host || Allows(host_id);
}

// Sorts a copy by bytes and leaves the policy's own order alone; the hash, the stored text and the
// order of Find depend on it.
std::vector<std::string> Policy::CanonicalHosts() const {
  std::vector<std::string> out = allowed_hosts;
  std::sort(out.begin(), out.end());
  return out;
}

// The JSON is written by hand so that its bytes stay fixed; a changed space or key order would no
// longer match stored hashes. An enabled policy with codex and claude is hashed as
// {"schema_version":1,"enabled":true,"allowed_hosts":["claude","codex"]}, whichever host came
// first.
std::string PolicyContentHash(const Policy& policy) {
  std::string text = "{\"schema_version\":1,\"enabled\":";
  text += policy.enabled ? "true" : "false";
  text += ",\"allowed_hosts\":";
  const std::vector<std::string> hosts = policy.CanonicalHosts();
  if (hosts.empty()) {
    text += "null";
  } else {
    text += '[';
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (i > 0) text += ',';
      text += '"' + hosts[i] + '"';
    }
    text += ']';
  }
  text += '}';
  return platform::crypto::SHA256Hex(text);
}

Result<std::unique_ptr<PolicyStore>> PolicyStore::New(std::string_view path, PolicyClock clock) {
  const sidestore::Spec spec{
      .profile = sidestore::Profile::kWalFull,
      .busy_timeout_ms = 5000,
      .clean_path = false,
      .parent = sidestore::Parent::kExisting,
      .init = [](sql::Tx& tx) { return PrepareSchema(tx); },
      .refuse = [](sidestore::Step step, const Error& cause) -> Error {
        // Failures to open or ping keep their own cause; a failure at another step is reported as
        // kErrInvalid.
        switch (step) {
          case sidestore::Step::kOpen:
          case sidestore::Step::kPing:
            return cause;
          default:
            return kErrInvalid;
        }
      },
  };
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<PolicyStore> store(new PolicyStore());
  store->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  store->clock_ =
      clock ? std::move(clock) : PolicyClock([] { return platform::time::SystemClock().Now(); });
  return store;
}

// A destructor cannot report a failed close; call Close first when the status matters.
PolicyStore::~PolicyStore() { (void)store_.Close(); }

Status PolicyStore::Close() { return store_.Close(); }

Result<PolicyReceipt> PolicyStore::Current(const Context& ctx, std::string_view session_id) {
  if (!ValidID(session_id)) return Invalid();
  auto scoped = store_.db().With(ctx);
  std::optional<PolicyReceipt> row =
      DZ_TRY(ReadOne(scoped, "WHERE session_id = ? ORDER BY revision DESC LIMIT 1", {session_id}));
  if (!row) return RevisionZero(session_id);
  // A stored row that breaks the policy rules fails the call and is not returned as a policy.
  DZ_TRY(row->policy.Validate());
  return std::move(*row);
}

Result<PolicyStore::Found> PolicyStore::ByOperation(const Context& ctx, std::string_view session_id,
                                                    std::string_view key) {
  if (!ValidID(session_id) || !ValidText(key, kMaxKeyBytes)) return Invalid();
  auto scoped = store_.db().With(ctx);
  std::optional<PolicyReceipt> row =
      DZ_TRY(ReadOne(scoped, "WHERE session_id = ? AND idempotency_key = ?", {session_id, key}));
  // An unknown key is a success with found false, so callers must test the flag before using the
  // receipt.
  if (!row) return Found{};
  return Found{std::move(*row), true};
}

Result<PolicyStore::Revised> PolicyStore::ReviseForApply(
    const Context& ctx, std::string_view session_id, int64_t expected_revision,
    std::string_view content_hash, const Policy& policy, std::string_view key) {
  const bool digest = content_hash.size() == 64 &&
                      std::all_of(content_hash.begin(), content_hash.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  if (!ValidID(session_id) || !policy.Validate() || !digest || !ValidText(key, kMaxKeyBytes)) {
    return Invalid();
  }
  Revised out;
  // Reading the highest revision and inserting the next happen in one serializable transaction, so
  // two callers cannot both build on the same revision.
  DZ_TRY(store_.InTx(
      ctx,
      [&](sql::Tx& tx) -> Status {
        std::optional<PolicyReceipt> same =
            DZ_TRY(ReadOne(tx, "WHERE session_id = ? AND idempotency_key = ?", {session_id, key}));
        // The key is looked up before the pending and revision checks, so repeating an operation
        // returns its own row even while it is pending or after later revisions. Reusing a key
        // with another hash is invalid.
        if (same) {
          if (same->content_hash != content_hash) return Invalid();
          out.needs_apply = same->application_state == kPending;
          out.receipt = std::move(*same);
          return {};
        }
        std::optional<PolicyReceipt> highest = DZ_TRY(
            ReadOne(tx, "WHERE session_id = ? ORDER BY revision DESC LIMIT 1", {session_id}));
        const PolicyReceipt top = highest ? std::move(*highest) : RevisionZero(session_id);
        if (top.application_state == kPending) return errors::Fail(kErrUnavailable);
        // With revision 3 on top, a caller expecting 3 writes 4; a second caller still expecting 3
        // then gets kErrInvalid, or kErrUnavailable while 4 is pending.
        if (top.revision != expected_revision) return Invalid();
        const int64_t now = clock_().UnixMillis();
        DZ_TRY(tx.Exec(kInsert, {session_id, top.revision + 1, policy.enabled ? 1 : 0,
                                 JoinHosts(policy.CanonicalHosts()), content_hash, key, now}));
        // The fields are filled by position and the first four are all strings, so a swapped pair
        // would still compile.
        out.receipt = PolicyReceipt{std::string(session_id),
                                    std::string(content_hash),
                                    std::string(key),
                                    std::string(kPending),
                                    top.revision + 1,
                                    policy,
                                    now};
        out.needs_apply = true;
        return {};
      },
      {.isolation = sql::Isolation::kSerializable}));
  return out;
}

Status PolicyStore::MarkApplied(const Context& ctx, std::string_view session_id, int64_t revision,
                                std::string_view key) {
  auto scoped = store_.db().With(ctx);
  const int64_t changed = DZ_TRY(scoped.Exec(kMarkApplied, {session_id, revision, key}));
  // Session and revision are the primary key, so at most one row changes. Zero means no such
  // revision, another key, or a revision already applied, and all three give kErrUnavailable.
  if (changed != 1) return errors::Fail(kErrUnavailable);
  return {};
}

}  // namespace darovidiz::multiagent
