/*
 * Keeps a durable journal of policy operations, so that a repeated request finds what an earlier
 * try already reached. An entry is claimed first, may then be given a guard, and is completed with
 * a receipt; after that its guard can no longer change. Each step looks the row up and writes it
 * in one serializable transaction, and a request with the same key but another fingerprint is a
 * conflict. Guard and receipt are stored as JSON text and decoded strictly on reading. Of the
 * receipt only a short marker is kept, so a receipt read back is partial.
 */
#include "runtimepolicy/policy_intent_store.h"

#include <array>
#include <variant>

#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/policy_intent_rows.h"

namespace darovidiz::runtimepolicy {

namespace sql = platform::sql;
namespace jw = jsonwriter;
using platform::time::Instant;

namespace {

auto Journal() { return errors::Fail(kErrPolicyIntentJournal); }
auto Conflict() { return errors::Fail(kErrPolicyIntentConflict); }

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
// Writing and reading both walk this table, so the two forms cannot drift apart. The keys are the
// stored format: after a key is renamed, rows written before no longer decode. The order shapes
// only the written text, since reading finds members by key.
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
  // Equal size together with the presence of each key rules out extra members, provided the given
  // keys are distinct.
  if (object.size() != N) return false;
  for (std::string_view key : keys) {
    if (!object.Contains(key)) return false;
  }
  return true;
}

std::optional<int64_t> Int64Of(const canonical::Value& v) {
  // Empty for a value that is not an integer as well as for one outside the signed 64-bit range.
  if (!v.IsInt()) return std::nullopt;
  auto [n, fits] = v.AsInt().Int64();
  if (!fits) return std::nullopt;
  return n;
}

// Reads one stored claims member; false when the value does not fit it.
bool ReadMember(const canonical::Value& v, const ClaimsMember& member, C& claims) {
  // The visitor is compiled once for each kind of member pointer, and the type of the member picks
  // the branch.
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
          // Null leaves the member as it is. DecodeStoredGuard passes freshly made claims, so an
          // optional member stays empty.
          if (v.IsNull()) return true;
          auto n = Int64Of(v);
          if (!n) return false;
          claims.*m = *n;
        } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
          if (v.IsNull()) return true;
          if (!v.IsString()) return false;
          claims.*m = v.AsString();
        } else {
          // The one kind left is Instant, stored as RFC 3339 text.
          if (!v.IsString()) return false;
          Result<Instant> t = platform::time::ParseRFC3339(v.AsString());
          if (!t) return false;
          claims.*m = *t;
        }
        return true;
      },
      member);
}

// The counterpart of ReadMember: an empty optional becomes null, so that the key is still there
// when the size and keys are checked on reading.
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

// The part of a session receipt that the journal keeps: which session, at which version, under
// which policy revision and content.
struct Marker {
  std::string workspace_id;
  std::string session_id;
  int64_t session_version = 0;
  int64_t policy_revision = 0;
  std::string policy_content_hash;

  bool Valid() const {
    // Applied both before a marker is written and after one is read. Versions and revisions start
    // at 1, so the default 0 of an unfilled receipt is refused.
    return ValidIdentifier(workspace_id) && ValidIdentifier(session_id) && session_version >= 1 &&
           policy_revision >= 1 && IsLowerDigest(policy_content_hash);
  }
  // Key order and spacing are fixed, so equal markers give equal text. Complete relies on this
  // when it compares a stored receipt with a new one.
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

// Reads the same members that ReadReceiptMarker fills, so a receipt rebuilt from a marker gives
// that marker again.
Marker MarkerOf(const core::SessionReceipt& r) {
  return Marker{r.workspace.workspace_id, r.session.session.session_id, r.version,
                r.rsi_policy.revision, r.rsi_policy.content_hash};
}

// The row of the entry's identity; none without one; kErrPolicyIntentJournal for a row that
// does not read back.
Result<std::optional<PolicyIntentEntry>> Lookup(sql::Tx& tx, const PolicyIntentEntry& entry) {
  std::optional<intent_rows::IntentRow> row = DZ_TRY(intent_rows::ReadIntent(tx, entry));
  if (!row) return std::optional<PolicyIntentEntry>();
  PolicyIntentEntry stored;
  stored.operation = std::move(row->operation);
  stored.workspace_id = std::move(row->workspace_id);
  stored.agent_id = std::move(row->agent_id);
  stored.session_id = std::move(row->session_id);
  stored.idempotency_key = std::move(row->idempotency_key);
  stored.request_fingerprint = std::move(row->request_fingerprint);
  // The columns are checked again after reading, so a row with a malformed identifier or
  // fingerprint is reported as a journal error and not handed on.
  if (!stored.ValidIdentity()) return Journal();
  if (row->guard_json) {
    // A guard that does not decode fails the whole lookup; treating it as absent would let
    // SaveGuard write over it.
    Result<core::RuntimeGuardEvidence> guard = DecodeStoredGuard(*row->guard_json);
    if (!guard) return Journal();
    stored.guard = std::move(*guard);
  }
  if (row->receipt_json) stored.receipt = DZ_TRY(ReadReceiptMarker(*row->receipt_json));
  return std::optional<PolicyIntentEntry>(std::move(stored));
}

// The lookup of a row that must exist, with the same fingerprint.
Result<PolicyIntentEntry> LookupExisting(sql::Tx& tx, const PolicyIntentEntry& entry) {
  std::optional<PolicyIntentEntry> stored = DZ_TRY(Lookup(tx, entry));
  // The caller should have claimed the entry before, so a missing row is a journal error, while a
  // differing fingerprint means the key was used for another request.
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
  // A receipt that lacks one of the marker's values yields none, which Complete turns into a
  // journal error.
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
  // HasExactly has shown that each key is there, so the results of Find can be dereferenced here
  // and below.
  const auto schema = Int64Of(*o.Find("schema_version"));
  const auto version = Int64Of(*o.Find("session_version"));
  const auto revision = Int64Of(*o.Find("policy_revision"));
  const canonical::Value& workspace = *o.Find("workspace_id");
  const canonical::Value& session = *o.Find("session_id");
  const canonical::Value& hash = *o.Find("policy_content_hash");
  // An empty optional is unequal to 1, so a schema_version that is no integer is refused by the
  // same test as a wrong number.
  if (schema != 1 || !version || !revision || !workspace.IsString() || !session.IsString() ||
      !hash.IsString()) {
    return Journal();
  }
  const Marker m{std::string(workspace.AsString()), std::string(session.AsString()), *version,
                 *revision, std::string(hash.AsString())};
  if (!m.Valid()) return Journal();
  // Only the marker's values are filled in, the workspace and the revision in two places each. The
  // other members keep their defaults, so callers must not take this for the full receipt.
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

// The text begins {"SchemaVersion":n,"Claims":{"SchemaVersion":n,"WorkspaceID":"...", so the key
// SchemaVersion occurs twice, once for the evidence and once for its claims.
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
  // The claims must have as many members as the table; as the loop below then finds each table
  // key, no unknown member can be present.
  if (!schema || !claims.IsObject() || !signature.IsString() ||
      claims.AsObject().size() != kClaimsFields.size()) {
    return Journal();
  }
  e.schema_version = *schema;
  e.signature = signature.AsString();
  for (const ClaimsField& f : kClaimsFields) {
    const canonical::Value* v = claims.AsObject().Find(f.key);
    // A missing key is refused even for an optional claim, which has to be stored as null.
    if (v == nullptr || !ReadMember(*v, f.member, e.claims)) return Journal();
  }
  return e;
}

Result<std::unique_ptr<PolicyIntentStore>> PolicyIntentStore::New(std::string_view path,
                                                                  IntentClock clock) {
  // The schema is prepared through init, and a writer may wait up to 30000 ms, that is 30 seconds,
  // for a busy database. The refuse hook ignores the step and the cause and gives the journal
  // error.
  const sidestore::Spec spec{
      .profile = sidestore::Profile::kWalFull,
      .busy_timeout_ms = 30000,
      .clean_path = false,
      .parent = sidestore::Parent::kExisting,
      .init = [](sql::Tx& tx) { return intent_rows::PrepareSchema(tx); },
      .refuse = [](sidestore::Step, const Error&) { return kErrPolicyIntentJournal; },
  };
  std::unique_ptr<PolicyIntentStore> store(new PolicyIntentStore());
  store->store_ = DZ_TRY(sidestore::Store::Open(path, spec));
  // An empty clock is allowed and selects the system clock; tests or callers can pass their own.
  store->clock_ =
      clock ? std::move(clock) : IntentClock([] { return platform::time::SystemClock().Now(); });
  return store;
}

// A destructor cannot report a failure, so the status is dropped; call Close to see it.
PolicyIntentStore::~PolicyIntentStore() { (void)store_.Close(); }

Status PolicyIntentStore::Close() { return store_.Close(); }

Result<int64_t> PolicyIntentStore::NowMS() const {
  const Instant now = clock_();
  // An unset time is refused before anything is written, so it cannot end up as a row's timestamp.
  if (now.IsZero()) return Journal();
  return now.UnixMillis();
}

Status PolicyIntentStore::InTx(const Context& ctx, const std::function<Status(sql::Tx&)>& body) {
  // Serializable isolation makes the reads and the write of one body act as a unit. Claim needs
  // this: neither the missing row nor the live count may change before its insert.
  return store_.InTx(ctx, body, {.isolation = sql::Isolation::kSerializable});
}

Result<PolicyIntentEntry> PolicyIntentStore::Claim(const Context& ctx,
                                                   const PolicyIntentEntry& entry) {
  // A claim opens an intent, so an entry that already carries a guard or a receipt is refused.
  if (entry.guard || entry.receipt || !entry.ValidIdentity()) return Journal();
  const int64_t now = DZ_TRY(NowMS());
  PolicyIntentEntry out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    std::optional<PolicyIntentEntry> stored = DZ_TRY(Lookup(tx, entry));
    if (stored) {
      if (stored->request_fingerprint != entry.request_fingerprint) return Conflict();
      // A repeated claim gets the stored entry with the guard and receipt reached so far, and the
      // caller can go on from there.
      out = std::move(*stored);
      return {};
    }
    const int64_t live = DZ_TRY(intent_rows::CountLive(tx));
    // The limit concerns new rows only. With kMaxLivePolicyIntents rows open, another key is
    // refused, while a repeated claim has already returned above; completing an entry frees a
    // place.
    if (live >= kMaxLivePolicyIntents) return Journal();
    DZ_TRY(intent_rows::InsertIntent(tx, entry, now));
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
  // Encoding and the clock come before the transaction, so a failure there leaves the database
  // untouched.
  Result<std::string> text = EncodeStoredGuard(guard);
  if (!text) return Journal();
  const int64_t now = DZ_TRY(NowMS());
  PolicyIntentEntry out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    PolicyIntentEntry stored = DZ_TRY(LookupExisting(tx, entry));
    // Once a receipt is stored the guard is final, even with replace set.
    if (stored.receipt) return Conflict();
    // The first guard wins unless replace is set. If A is stored and B arrives, replace = false
    // returns A unchanged, and replace = true stores and returns B.
    if (!stored.guard || replace) {
      DZ_TRY(intent_rows::UpdateGuard(tx, entry, *text, now));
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
  // The marker is made before the transaction, so an incomplete receipt is refused without a
  // lookup.
  const std::optional<std::string> marker = ReceiptMarker(receipt);
  if (!marker) return Journal();
  const int64_t now = DZ_TRY(NowMS());
  PolicyIntentEntry out;
  DZ_TRY(InTx(ctx, [&](sql::Tx& tx) -> Status {
    PolicyIntentEntry stored = DZ_TRY(LookupExisting(tx, entry));
    // Completing twice is allowed if both receipts reduce to the same marker, and the row is then
    // not written again. A receipt with, say, session_version 4 after a stored 3 is a conflict.
    if (stored.receipt) {
      if (MarkerOf(*stored.receipt).Text() != *marker) return Conflict();
      out = std::move(stored);
      return {};
    }
    DZ_TRY(intent_rows::UpdateReceipt(tx, entry, *marker, now));
    // The first completion returns the receipt as given, while a repeated one returns the partial
    // receipt rebuilt from the marker. Callers should rely only on the marker's values.
    stored.receipt = receipt;
    out = std::move(stored);
    return {};
  }));
  return out;
}

}  // namespace darovidiz::runtimepolicy
