#include "runtimepolicy/policy_intent_store.h"

#include <array>
#include <variant>

#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "internal/sqliteuri/sqliteuri.h"
#include "platform/fs/file.h"
#include "platform/fs/fs_error.h"
#include "platform/fs/path.h"
#include "runtimepolicy/budget/private_file.h"
#include "runtimepolicy/guard.h"

namespace darovidiz::runtimepolicy {

namespace fs = platform::fs;
namespace sql = platform::sql;
namespace jw = jsonwriter;
using platform::time::Instant;

namespace {

auto Journal() { return errors::Fail(kErrPolicyIntentJournal); }
auto Conflict() { return errors::Fail(kErrPolicyIntentConflict); }

constexpr std::string_view kCreateMetadata =
    "CREATE TABLE IF NOT EXISTS rsi_policy_intent_metadata ("
    "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID";
constexpr std::string_view kSelectSchemaVersion =
    "SELECT value FROM rsi_policy_intent_metadata WHERE key = 'schema_version'";
constexpr std::string_view kCreateOperations =
    "CREATE TABLE rsi_policy_intent_operations ("
    "operation TEXT NOT NULL CHECK(operation IN ('revise','first_turn')), "
    "workspace_id TEXT NOT NULL, agent_id TEXT NOT NULL, session_id TEXT NOT NULL, "
    "idempotency_key TEXT NOT NULL, request_fingerprint TEXT NOT NULL, "
    "guard_json TEXT, receipt_json TEXT, "
    "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (operation, workspace_id, agent_id, session_id, idempotency_key)) WITHOUT ROWID";
constexpr std::string_view kInsertSchemaVersion =
    "INSERT INTO rsi_policy_intent_metadata (key, value) VALUES ('schema_version', ?)";
constexpr std::string_view kSelectIntent =
    "SELECT operation, workspace_id, agent_id, session_id, idempotency_key, "
    "request_fingerprint, guard_json, receipt_json FROM rsi_policy_intent_operations "
    "WHERE operation = ? AND workspace_id = ? AND agent_id = ? AND session_id = ? AND "
    "idempotency_key = ?";
// Live intents: those not completed. Completed rows stay for their replays.
constexpr std::string_view kCountLive =
    "SELECT count(*) FROM rsi_policy_intent_operations WHERE receipt_json IS NULL";
constexpr std::string_view kInsertIntent =
    "INSERT INTO rsi_policy_intent_operations (operation, workspace_id, agent_id, session_id, "
    "idempotency_key, request_fingerprint, guard_json, receipt_json, created_at_ms, "
    "updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?, ?)";
constexpr std::string_view kUpdateGuard =
    "UPDATE rsi_policy_intent_operations SET guard_json = ?, updated_at_ms = ? "
    "WHERE operation = ? AND workspace_id = ? AND agent_id = ? AND session_id = ? AND "
    "idempotency_key = ?";
constexpr std::string_view kUpdateReceipt =
    "UPDATE rsi_policy_intent_operations SET receipt_json = ?, updated_at_ms = ? "
    "WHERE operation = ? AND workspace_id = ? AND agent_id = ? AND session_id = ? AND "
    "idempotency_key = ?";

// The claims' fields in the stored guard form, in record order.
using ClaimsMember =
    std::variant<int64_t core::RuntimeGuardClaims::*, std::string core::RuntimeGuardClaims::*,
                 std::optional<int64_t> core::RuntimeGuardClaims::*,
                 std::optional<std::string> core::RuntimeGuardClaims::*,
                 Instant core::RuntimeGuardClaims::*>;
struct ClaimsField {
  std::string_view key;
  ClaimsMember member;
};
using C = core::RuntimeGuardClaims;
const std::array<ClaimsField, 21> kClaimsFields = {{
    {"SchemaVersion", &C::schema_version},
    {"WorkspaceID", &C::workspace_id},
    {"SessionID", &C::session_id},
    {"ActorID", &C::actor_id},
    {"RootGoalID", &C::root_goal_id},
    {"ExpectedSessionVersion", &C::expected_session_version},
    {"ExpectedStreamVersion", &C::expected_stream_version},
    {"ExpectedRSIPolicyRevision", &C::expected_rsi_policy_revision},
    {"ExpectedRSIPolicyContentHash", &C::expected_rsi_policy_content_hash},
    {"ExpectedRSIPolicyAdmissionHash", &C::expected_rsi_policy_admission_hash},
    {"RequestedExecutionPolicyHash", &C::requested_execution_policy_hash},
    {"OwnerConsentReceiptID", &C::owner_consent_receipt_id},
    {"RolloutRevision", &C::rollout_revision},
    {"RolloutPolicyDigest", &C::rollout_policy_digest},
    {"RiskNoticeRevision", &C::risk_notice_revision},
    {"RuntimeGeneration", &C::runtime_generation},
    {"RuntimeLeaseID", &C::runtime_lease_id},
    {"RuntimePolicyAuthorityDigest", &C::runtime_policy_authority_digest},
    {"Nonce", &C::nonce},
    {"IssuedAt", &C::issued_at},
    {"ExpiresAt", &C::expires_at},
}};

// A JSON object holding exactly the given keys.
template <size_t N>
bool HasExactly(canonical::ObjectView object, const std::array<std::string_view, N>& keys) {
  if (object.size() != N) return false;
  for (std::string_view key : keys) {
    if (!object.Contains(key)) return false;
  }
  return true;
}

std::optional<int64_t> Int64Of(const canonical::Value& v) {
  if (!v.IsInt()) return std::nullopt;
  auto [n, fits] = v.AsInt().Int64();
  if (!fits) return std::nullopt;
  return n;
}

// Reads one stored claims member; false when the value does not fit it.
bool ReadMember(const canonical::Value& v, const ClaimsMember& member, C& claims) {
  return std::visit(
      [&](auto m) -> bool {
        using M = std::remove_reference_t<decltype(claims.*m)>;
        if constexpr (std::is_same_v<M, int64_t>) {
          auto n = Int64Of(v);
          if (!n) return false;
          claims.*m = *n;
        } else if constexpr (std::is_same_v<M, std::string>) {
          if (!v.IsString()) return false;
          claims.*m = v.AsString();
        } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
          if (v.IsNull()) return true;
          auto n = Int64Of(v);
          if (!n) return false;
          claims.*m = *n;
        } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
          if (v.IsNull()) return true;
          if (!v.IsString()) return false;
          claims.*m = v.AsString();
        } else {
          if (!v.IsString()) return false;
          Result<Instant> t = platform::time::ParseRFC3339(v.AsString());
          if (!t) return false;
          claims.*m = *t;
        }
        return true;
      },
      member);
}

void WriteMember(std::string& out, const ClaimsMember& member, const C& claims) {
  std::visit(
      [&](auto m) {
        const auto& value = claims.*m;
        using M = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<M, int64_t>) {
          jw::AppendInt(out, value);
        } else if constexpr (std::is_same_v<M, std::string>) {
          jw::AppendString(out, value);
        } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
          if (value) {
            jw::AppendInt(out, *value);
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
          if (value) {
            jw::AppendString(out, *value);
          } else {
            out += "null";
          }
        } else {
          jw::AppendInstant(out, value);
        }
      },
      member);
}

struct Marker {
  std::string workspace_id;
  std::string session_id;
  int64_t session_version = 0;
  int64_t policy_revision = 0;
  std::string policy_content_hash;

  bool Valid() const {
    return ValidIdentifier(workspace_id) && ValidIdentifier(session_id) && session_version >= 1 &&
           policy_revision >= 1 && IsLowerDigest(policy_content_hash);
  }
  std::string Text() const {
    std::string out = "{\"schema_version\":1,\"workspace_id\":";
    jw::AppendString(out, workspace_id);
    out += ",\"session_id\":";
    jw::AppendString(out, session_id);
    out += ",\"session_version\":";
    jw::AppendInt(out, session_version);
    out += ",\"policy_revision\":";
    jw::AppendInt(out, policy_revision);
    out += ",\"policy_content_hash\":";
    jw::AppendString(out, policy_content_hash);
    out += '}';
    return out;
  }
};

Marker MarkerOf(const core::SessionReceipt& r) {
  return Marker{r.workspace.workspace_id, r.session.session.session_id, r.version,
                r.rsi_policy.revision, r.rsi_policy.content_hash};
}

// The five key columns of an entry, then the rest.
std::array<sql::Param, 5> KeyOf(const PolicyIntentEntry& e) {
  return {e.operation, e.workspace_id, e.agent_id, e.session_id, e.idempotency_key};
}

// The row of the entry's identity; none without one; kErrPolicyIntentJournal for a row that
// does not read back.
Result<std::optional<PolicyIntentEntry>> Lookup(sql::Tx& tx, const PolicyIntentEntry& entry) {
  const auto key = KeyOf(entry);
  sql::Row row = tx.QueryRow(kSelectIntent, key);
  if (Status found = row.Err(); !found) {
    if (errors::Is(found.error(), sql::kErrNoRows)) return std::optional<PolicyIntentEntry>();
    return errors::Fail(found.error());
  }
  PolicyIntentEntry stored;
  std::optional<std::string> guard_json, receipt_json;
  DZ_TRY(row.Scan(&stored.operation, &stored.workspace_id, &stored.agent_id, &stored.session_id,
                  &stored.idempotency_key, &stored.request_fingerprint, &guard_json,
                  &receipt_json));
  if (!stored.ValidIdentity()) return Journal();
  if (guard_json) {
    Result<core::RuntimeGuardEvidence> guard = DecodeStoredGuard(*guard_json);
    if (!guard) return Journal();
    stored.guard = std::move(*guard);
  }
  if (receipt_json) stored.receipt = DZ_TRY(ReadReceiptMarker(*receipt_json));
  return std::optional<PolicyIntentEntry>(std::move(stored));
}

// The lookup of a row that must exist, with the same fingerprint.
Result<PolicyIntentEntry> LookupExisting(sql::Tx& tx, const PolicyIntentEntry& entry) {
  std::optional<PolicyIntentEntry> stored = DZ_TRY(Lookup(tx, entry));
  if (!stored) return Journal();
  if (stored->request_fingerprint != entry.request_fingerprint) return Conflict();
  return std::move(*stored);
}

}  // namespace

bool PolicyIntentEntry::ValidIdentity() const {
  return (operation == kPolicyIntentRevise || operation == kPolicyIntentFirstTurn) &&
         ValidIdentifier(workspace_id) && ValidIdentifier(agent_id) &&
         ValidIdentifier(session_id) && ValidIdentifier(idempotency_key) &&
         IsLowerDigest(request_fingerprint);
}

std::optional<std::string> ReceiptMarker(const core::SessionReceipt& receipt) {
  const Marker m = MarkerOf(receipt);
  if (!m.Valid()) return std::nullopt;
  return m.Text();
}

Result<core::SessionReceipt> ReadReceiptMarker(std::string_view text) {
  Result<canonical::Value> value = canonical::Decode(text);
  if (!value || !value->IsObject()) return Journal();
  const canonical::ObjectView o = value->AsObject();
  static constexpr std::array<std::string_view, 6> kKeys = {
      "schema_version",  "workspace_id",    "session_id",
      "session_version", "policy_revision", "policy_content_hash"};
  if (!HasExactly(o, kKeys)) return Journal();
  const auto schema = Int64Of(*o.Find("schema_version"));
  const auto version = Int64Of(*o.Find("session_version"));
  const auto revision = Int64Of(*o.Find("policy_revision"));
  const canonical::Value& workspace = *o.Find("workspace_id");
  const canonical::Value& session = *o.Find("session_id");
  const canonical::Value& hash = *o.Find("policy_content_hash");
  if (schema != 1 || !version || !revision || !workspace.IsString() || !session.IsString() ||
      !hash.IsString()) {
    return Journal();
  }
  const Marker m{std::string(workspace.AsString()), std::string(session.AsString()), *version,
                 *revision, std::string(hash.AsString())};
  if (!m.Valid()) return Journal();
  core::SessionReceipt r;
  r.session.session.session_id = m.session_id;
  r.session.session.workspace_id = m.workspace_id;
  r.session.rsi_policy_revision = m.policy_revision;
  r.workspace.workspace_id = m.workspace_id;
  r.version = m.session_version;
  r.rsi_policy.revision = m.policy_revision;
  r.rsi_policy.content_hash = m.policy_content_hash;
  return r;
}

Result<std::string> EncodeStoredGuard(const core::RuntimeGuardEvidence& evidence) {
  std::string out = "{\"SchemaVersion\":";
  jw::AppendInt(out, evidence.schema_version);
  out += ",\"Claims\":{";
  bool first = true;
  for (const ClaimsField& f : kClaimsFields) {
    if (!first) out += ',';
    first = false;
    jw::AppendString(out, f.key);
    out += ':';
    WriteMember(out, f.member, evidence.claims);
  }
  out += "},\"Signature\":";
  jw::AppendString(out, evidence.signature);
  out += '}';
  return out;
}

Result<core::RuntimeGuardEvidence> DecodeStoredGuard(std::string_view text) {
  Result<canonical::Value> value = canonical::Decode(text);
  if (!value || !value->IsObject()) return Journal();
  const canonical::ObjectView o = value->AsObject();
  static constexpr std::array<std::string_view, 3> kKeys = {"SchemaVersion", "Claims", "Signature"};
  if (!HasExactly(o, kKeys)) return Journal();
  core::RuntimeGuardEvidence e;
  const auto schema = Int64Of(*o.Find("SchemaVersion"));
  const canonical::Value& claims = *o.Find("Claims");
  const canonical::Value& signature = *o.Find("Signature");
  if (!schema || !claims.IsObject() || !signature.IsString() ||
      claims.AsObject().size() != kClaimsFields.size()) {
    return Journal();
  }
  e.schema_version = *schema;
  e.signature = signature.AsString();
  for (const ClaimsField& f : kClaimsFields) {
    const canonical::Value* v = claims.AsObject().Find(f.key);
    if (v == nullptr || !ReadMember(*v, f.member, e.claims)) return Journal();
  }
  return e;
}

Result<std::unique_ptr<PolicyIntentStore>> PolicyIntentStore::New(std::string_view raw_path,
                                                                  IntentClock clock) {
  if (raw_path.empty() || !raw_path.starts_with('/')) return Journal();
  const std::string path(raw_path);
  if (auto info = fs::Lstat(path); info) {
    if (!info->IsRegular()) return Journal();
  } else if (!fs::IsNotExist(info.error())) {
    return Journal();
  }
  auto parent = fs::Lstat(fs::Dir(path));
  if (!parent || !parent->IsDir()) return Journal();
  if (!budget::EnsurePrivateFile(path)) return Journal();

  const sqliteuri::Params params{
      {"_pragma", {"busy_timeout(30000)", "journal_mode(WAL)", "synchronous(FULL)"}},
      {"_txlock", {"immediate"}},
  };
  auto db = sql::Db::Open(sql::Dialect::kSQLite, sqliteuri::File(path, params), {.max_readers = 0});
  if (!db) return Journal();
  std::unique_ptr<PolicyIntentStore> store(new PolicyIntentStore());
  store->db_ = std::move(*db);
  store->clock_ =
      clock ? std::move(clock) : IntentClock([] { return platform::time::SystemClock().Now(); });
  if (Status pinged = store->db_.Ping(); !pinged) {
    (void)store->db_.Close();
    return Journal();
  }
  Status initialized = store->InTx(Context(), [](sql::Tx& tx) -> Status {
    DZ_TRY(tx.Exec(kCreateMetadata));
    sql::Row row = tx.QueryRow(kSelectSchemaVersion);
    if (Status found = row.Err(); !found) {
      if (!errors::Is(found.error(), sql::kErrNoRows)) return Journal();
      DZ_TRY(tx.Exec(kCreateOperations));
      DZ_TRY(tx.Exec(kInsertSchemaVersion, {kPolicyIntentSchemaVersion}));
      return {};
    }
    Result<std::string> version = row.Text(0);
    if (!version || *version != kPolicyIntentSchemaVersion) return Journal();
    return {};
  });
  if (!initialized) {
    (void)store->db_.Close();
    return errors::Fail(initialized.error());
  }
  return store;
}

PolicyIntentStore::~PolicyIntentStore() { (void)db_.Close(); }

Status PolicyIntentStore::Close() { return db_.Close(); }

Result<int64_t> PolicyIntentStore::NowMS() const {
  const Instant now = clock_();
  if (now.IsZero()) return Journal();
  return now.UnixMillis();
}

Status PolicyIntentStore::InTx(const Context& ctx, const std::function<Status(sql::Tx&)>& body) {
  sql::Tx tx = DZ_TRY(db_.Begin(ctx, {.isolation = sql::Isolation::kSerializable}));
  if (Status done = body(tx); !done) {
    (void)tx.Rollback();
    return done;
  }
  return tx.Commit();
}

Result<PolicyIntentEntry> PolicyIntentStore::Claim(const Context& ctx,
                                                   const PolicyIntentEntry& entry) {
  if (entry.guard || entry.receipt || !entry.ValidIdentity()) return Journal();
  const int64_t now = DZ_TRY(NowMS());
  PolicyIntentEntry out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    std::optional<PolicyIntentEntry> stored = DZ_TRY(Lookup(tx, entry));
    if (stored) {
      if (stored->request_fingerprint != entry.request_fingerprint) return Conflict();
      out = std::move(*stored);
      return {};
    }
    sql::Row count = tx.QueryRow(kCountLive);
    const int64_t live = DZ_TRY(count.Int64(0));
    if (live >= kMaxLivePolicyIntents) return Journal();
    const auto key = KeyOf(entry);
    const sql::Param params[] = {key[0], key[1], key[2], key[3], key[4], entry.request_fingerprint,
                                 now,    now};
    DZ_TRY(tx.Exec(kInsertIntent, params));
    out = entry;
    return {};
  }));
  return out;
}

Result<PolicyIntentEntry> PolicyIntentStore::SaveGuard(const Context& ctx,
                                                       const PolicyIntentEntry& entry,
                                                       const core::RuntimeGuardEvidence& guard,
                                                       bool replace) {
  if (!entry.ValidIdentity()) return Journal();
  Result<std::string> text = EncodeStoredGuard(guard);
  if (!text) return Journal();
  const int64_t now = DZ_TRY(NowMS());
  PolicyIntentEntry out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    PolicyIntentEntry stored = DZ_TRY(LookupExisting(tx, entry));
    if (stored.receipt) return Conflict();
    if (!stored.guard || replace) {
      const auto key = KeyOf(entry);
      const sql::Param params[] = {*text, now, key[0], key[1], key[2], key[3], key[4]};
      DZ_TRY(tx.Exec(kUpdateGuard, params));
      stored.guard = guard;
    }
    out = std::move(stored);
    return {};
  }));
  return out;
}

Result<PolicyIntentEntry> PolicyIntentStore::Complete(const Context& ctx,
                                                      const PolicyIntentEntry& entry,
                                                      const core::SessionReceipt& receipt) {
  if (!entry.ValidIdentity()) return Journal();
  const std::optional<std::string> marker = ReceiptMarker(receipt);
  if (!marker) return Journal();
  const int64_t now = DZ_TRY(NowMS());
  PolicyIntentEntry out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    PolicyIntentEntry stored = DZ_TRY(LookupExisting(tx, entry));
    if (stored.receipt) {
      if (MarkerOf(*stored.receipt).Text() != *marker) return Conflict();
      out = std::move(stored);
      return {};
    }
    const auto key = KeyOf(entry);
    const sql::Param params[] = {*marker, now, key[0], key[1], key[2], key[3], key[4]};
    DZ_TRY(tx.Exec(kUpdateReceipt, params));
    stored.receipt = receipt;
    out = std::move(stored);
    return {};
  }));
  return out;
}

}  // namespace darovidiz::runtimepolicy
