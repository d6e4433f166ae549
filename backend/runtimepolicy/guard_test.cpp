/*
 * Exercises the runtime policy authority: how it derives digests from a 32-byte key, and how it
 * signs and verifies time-limited guard claims. Expected digests are computed by Python's hashlib
 * and hmac, so the hashed byte layout is spelled out a second time, independently of the C++ code.
 * Guard tests start from ValidClaims for an authority, change something, and pass the result
 * through Issue, ValidateClaims or Verify. SignRaw signs claims that Issue refuses, which lets the
 * tests reach Verify's own rules. Refusals of guards and keyed digests share the text kGuardText
 * whichever rule was broken, while a wrong key size and invalid UTF-8 keep their own messages.
 */
#include "runtimepolicy/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "runtimepolicy/testing_guard.h"

namespace darovidiz::runtimepolicy {
namespace {

namespace crypto = platform::crypto;
namespace oracle = platform::oracle;
using namespace testing_guard;

// Test bytes travel to Python as command-line arguments, which cannot hold a NUL byte, so they go
// as hex and are decoded there with bytes.fromhex.
std::string Hex(std::string_view bytes) { return crypto::HexEncode(bytes); }

TEST(AuthorityTest, KeyMustBeExactly32Bytes) {
  // 31 and 33 are the neighbours of the one accepted size. 64 is the length of a 32-byte key
  // written as hex, so a key that was never decoded is refused too.
  for (size_t size : {0, 1, 31, 33, 64}) {
    Result<Authority> a = NewAuthority(std::string(size, 'k'));
    ASSERT_FALSE(a) << size;
    EXPECT_TRUE(errors::Is(a.error(), kErrAuthorityKeySize)) << size;
    EXPECT_EQ(a.error().Message(), "runtime policy authority key must contain exactly 32 bytes");
  }
  Authority a = MustAuthority(KeyA());
  EXPECT_TRUE(a);
  EXPECT_TRUE(IsLowerDigest(a.Digest()));
  // Two authorities built separately from one key agree, so the digest depends on the key alone
  // and can identify it across processes.
  EXPECT_EQ(MustAuthority(KeyA()).Digest(), a.Digest());
  EXPECT_NE(MustAuthority(KeyB()).Digest(), a.Digest());
}

// The public digest and the keyed digests are stored and compared across restarts: the values
// of one fixed key never change.
TEST(AuthorityTest, DigestsOfAFixedKeyAreStable) {
  // The Python comparisons take their labels and prefix from the C++ constants, so they would
  // still pass if one of those constants changed. The literals here would not match any more,
  // which makes this the test that guards stored values.
  Authority a = MustAuthority(KeyA());
  EXPECT_EQ(a.Digest(), "c448b5abdef407bc0af4556e1a532f7cfd3a04717d4fb1afba4436bf5ccfbb47");
  EXPECT_EQ(a.DeriveOpaqueDigest("label", "data").value_or(""),
            "42d078d59a1f71663cf29a0b22d95813085055a81c1d73a0d59c5d83e6153105");
  std::string hash;
  // 32 times "ab" gives the 64 lower-case hex digits that a content hash must have.
  for (int i = 0; i < 32; ++i) hash += "ab";
  EXPECT_EQ(a.PolicyReceiptID("ws-1", "session-1", 4, hash).value_or(""),
            "rsi_policy_43d7842c8577e8de48194d78d0697a54131c932972fecf97");
}

TEST(AuthorityTest, PublicDigestMatchesPython) {
  for (const std::string& key : {KeyA(), KeyB()}) {
    // The public digest is SHA-256 over the label, one NUL byte and the raw key bytes, not the
    // key's hex text.
    auto out = oracle::RunPython(
        "import hashlib,sys\n"
        "print(hashlib.sha256(sys.argv[1].encode()+b'\\0'+bytes.fromhex(sys.argv[2])).hexdigest())",
        {std::string(kAuthorityDigestLabel), Hex(key)});
    ASSERT_TRUE(out);
    // Python's print ends its output with a line feed, so one is added to the expected side.
    EXPECT_EQ(MustAuthority(key).Digest() + "\n", *out);
  }
}

TEST(AuthorityTest, TextFormShowsTheDigestAndNeverTheKey) {
  Authority a = MustAuthority(KeyA());
  EXPECT_EQ(a.String(), "Authority(" + a.Digest() + ")");
  // The key could leak in either form, as hex or as raw bytes, so both are searched for.
  EXPECT_EQ(a.String().find(Hex(KeyA())), std::string::npos);
  EXPECT_EQ(a.String().find(KeyA()), std::string::npos);
  // A default-constructed authority holds no key. It still has a text form, with an empty digest
  // between the parentheses.
  EXPECT_EQ(Authority().String(), "Authority()");
  EXPECT_EQ(Authority().Digest(), "");
}

// The keyed digest is HMAC-SHA-256 over prefix, NUL, label, NUL, data. Labels may not contain NUL,
// so the first NUL after the label ends it and the data may hold any bytes: label "a" with data
// "b\0c" cannot be confused with a label "a\0b" and data "c".
TEST(AuthorityTest, KeyedDigestsMatchPythonHMAC) {
  struct Case {
    std::string label;
    std::string data;
  };
  // One literal is split after \xa4 because a hex escape swallows every hex digit that follows,
  // and the b of "bel" would become part of it. The data with a NUL inside needs its explicit
  // length 3, as construction from a plain C string would stop after the "a".
  const std::vector<Case> cases = {
      {"policy-intent", "{\"a\":1}"},
      {"x", ""},                             // empty data is allowed
      {std::string(160, 'L'), "d"},          // longest label
      {"label", std::string(8192, '\x7f')},  // longest data
      {"l\xc3\xa4"
       "bel",
       std::string("a\0b", 3)},  // non-ASCII label, NUL inside the data
  };
  std::string args;
  // Pairs are written as label:data and joined by commas, neither of which occurs in hex. Empty
  // data leaves nothing after the colon: "x" becomes "78:", which Python splits into "78" and an
  // empty string.
  for (const Case& c : cases) args += Hex(c.label) + ":" + Hex(c.data) + ",";
  // Without this the trailing comma would give Python a last, empty pair, and unpacking it into
  // label and data would fail.
  args.pop_back();
  for (const std::string& key : {KeyA(), KeyB()}) {
    auto out = oracle::RunPython(
        "import hashlib,hmac,sys\n"
        "key=bytes.fromhex(sys.argv[1]); prefix=sys.argv[2].encode()+b'\\0'\n"
        "for pair in sys.argv[3].split(','):\n"
        "  label,data=(bytes.fromhex(p) for p in pair.split(':'))\n"
        "  print(hmac.new(key,prefix+label+b'\\0'+data,hashlib.sha256).hexdigest())",
        {Hex(key), std::string(kDerivationPrefix), args});
    ASSERT_TRUE(out);
    const auto lines = oracle::Lines(*out);
    // This must stop the test on a mismatch, because the loop below indexes lines by case number.
    ASSERT_EQ(lines.size(), cases.size());
    Authority a = MustAuthority(key);
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(a.DeriveOpaqueDigest(cases[i].label, cases[i].data).value_or(""), lines[i]) << i;
    }
  }
}

TEST(AuthorityTest, KeyedDigestBoundsAreRefused) {
  struct Case {
    const char* name;
    Authority authority;
    std::string label;
    std::string data;
  };
  Authority a = MustAuthority(KeyA());
  // Each row breaks one rule and keeps the rest valid. 161 and 8193 bytes are one past the label
  // and data sizes that the Python comparison accepts, so the two tests together fix the limits at
  // 160 and 8192.
  const std::vector<Case> cases = {
      {"no authority", Authority(), "label", "data"},
      {"empty label", a, "", "data"},
      {"label of 161 bytes", a, std::string(161, 'L'), "data"},
      {"label with NUL", a, std::string("la\0bel", 6), "data"},
      {"data of 8193 bytes", a, "label", std::string(8193, 'd')},
  };
  for (const Case& c : cases) {
    Result<std::string> r = c.authority.DeriveOpaqueDigest(c.label, c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), kErrRuntimeGuardUnavailable)) << c.name;
    EXPECT_EQ(r.error().Message(), kGuardText) << c.name;
  }
}

TEST(AuthorityTest, PolicyReceiptIDMatchesPythonAndRefusesBadInput) {
  const std::string hash = crypto::SHA256Hex("content");
  Authority a = MustAuthority(KeyB());
  // A receipt ID is a keyed digest under kPolicyReceiptLabel. Its data is workspace, session,
  // revision in decimal and content hash, joined by NUL bytes, and only the first 48 hex digits of
  // the result are kept.
  auto out = oracle::RunPython(
      "import hashlib,hmac,sys\n"
      "key=bytes.fromhex(sys.argv[1])\n"
      "msg=b'\\0'.join([sys.argv[4].encode(),sys.argv[5].encode(),b'1234',sys.argv[6].encode()])\n"
      "m=sys.argv[2].encode()+b'\\0'+sys.argv[3].encode()+b'\\0'+msg\n"
      "print('rsi_policy_'+hmac.new(key,m,hashlib.sha256).hexdigest()[:48])",
      {Hex(KeyB()), std::string(kDerivationPrefix), std::string(kPolicyReceiptLabel),
       "w\xc3\xb6rkspace", "session-9", hash});
  ASSERT_TRUE(out);
  Result<std::string> id = a.PolicyReceiptID("w\xc3\xb6rkspace", "session-9", 1234, hash);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id + "\n", *out);
  // "rsi_policy_" has 11 characters and 48 digits follow, which makes 59. The non-ASCII workspace
  // does not affect the length, since it only enters the HMAC.
  EXPECT_EQ(id->size(), 59u);

  // Upper-case digits name the same hash bytes but are different text for the HMAC, so accepting
  // them would give one policy two receipt IDs.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Authority authority;
    std::string workspace;
    std::string session;
    int64_t revision;
    std::string hash;
  };
  // Revisions start at 1, and the hash must be exactly 64 lower-case digits; substr(1) leaves 63.
  // Workspace and session may not be empty, begin or end with white space, or exceed 160 bytes.
  const std::vector<Case> cases = {
      {"no authority", Authority(), "ws", "s", 1, hash},
      {"revision 0", a, "ws", "s", 0, hash},
      {"negative revision", a, "ws", "s", -1, hash},
      {"upper-case hash", a, "ws", "s", 1, upper},
      {"short hash", a, "ws", "s", 1, hash.substr(1)},
      {"workspace with a trailing space", a, "ws ", "s", 1, hash},
      {"session with a leading tab", a, "ws", "\ts", 1, hash},
      {"empty session", a, "ws", "", 1, hash},
      {"workspace of 161 bytes", a, std::string(161, 'w'), "s", 1, hash},
  };
  for (const Case& c : cases) {
    Result<std::string> r = c.authority.PolicyReceiptID(c.workspace, c.session, c.revision, c.hash);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), kGuardText) << c.name;
  }
}

TEST(TextRulesTest, IdentityTextsDigestsAndIdentifiers) {
  struct Case {
    std::string text;
    bool entity;
    bool identifier;
  };
  // An entity is 1 to 160 bytes long with no white space at either end, Unicode spaces included,
  // though a space inside is fine. An identifier is narrower: inner spaces, a leading hyphen and
  // non-ASCII letters are refused as well. The U+3000 literal is split so that the "a" after it is
  // not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"a", true, true},
      {std::string(160, 'a'), true, true},
      {std::string(161, 'a'), false, false},
      {"", false, false},
      {" a", false, false},
      {"a\n", false, false},
      {"a\xc2\xa0", false, false},  // U+00A0 is white space
      {"\xe3\x80\x80"
       "a",
       false, false},  // U+3000 too
      {"a b", true, false},
      {"user@host:1.2_x-y", true, true},
      {"-leading", true, false},
      {"\xc3\xa9t\xc3\xa9", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidEntity(c.text), c.entity) << c.text;
    EXPECT_EQ(ValidIdentifier(c.text), c.identifier) << c.text;
  }
  EXPECT_TRUE(IsLowerDigest(std::string(64, 'f')));
  EXPECT_FALSE(IsLowerDigest(std::string(64, 'F')));
  // "g" is the first letter past the hex digits, so this row checks the alphabet while the next
  // two check the length on both sides of 64.
  EXPECT_FALSE(IsLowerDigest(std::string(64, 'g')));
  EXPECT_FALSE(IsLowerDigest(std::string(63, '0')));
  EXPECT_FALSE(IsLowerDigest(std::string(65, '0')));
}

// The signature is HMAC-SHA-256 under the key over the canonical JSON of {"claims", "kind"}:
// Python builds the same document and signs it.
TEST(GuardTest, SignatureMatchesPython) {
  Authority a = MustAuthority(KeyA());
  core::RuntimeGuardClaims plain = ValidClaims(a);
  core::RuntimeGuardClaims admission = ValidClaims(a);
  // A claim that is reset stays in the signed document as null instead of disappearing, which is
  // why Python sets these keys to None and does not delete them.
  admission.root_goal_id.reset();
  admission.expected_stream_version.reset();
  admission.expected_rsi_policy_revision = 5;
  admission.expected_rsi_policy_content_hash = std::string(64, 'c');
  admission.expected_rsi_policy_admission_hash = std::string(64, 'd');
  admission.nonce = "n\xc3\xb6nce-\xe2\x9c\x93";
  // 1714557600 is 2024-05-01T10:00:00Z, and 123456000 nanoseconds are printed as .123456. Adding
  // 300,000,000 microseconds, the longest lifetime allowed, gives the 10:05:00.123456Z that Python
  // expects.
  admission.issued_at = Instant{1714557600, 123456000};
  admission.expires_at = admission.issued_at.AddMicros(300'000'000);

  // The signature covers exact bytes, so key order, separators and time format all matter: keys
  // are sorted, there is no space between tokens, and times carry six fractional digits even when
  // they are zero.
  auto out = oracle::RunPython(
      R"(import hashlib,hmac,json,sys
key=bytes.fromhex(sys.argv[1]); kind=sys.argv[2]; digest=sys.argv[3]
base={"schema_version":1,"workspace_id":"ws-1","session_id":"session-1","actor_id":"actor-1",
 "root_goal_id":"goal-1","expected_session_version":3,"expected_stream_version":7,
 "expected_rsi_policy_revision":None,"expected_rsi_policy_content_hash":None,
 "expected_rsi_policy_admission_hash":None,"requested_execution_policy_hash":None,
 "owner_consent_receipt_id":None,"rollout_revision":None,"rollout_policy_digest":None,
 "risk_notice_revision":None,"runtime_generation":2,"runtime_lease_id":"lease-1",
 "runtime_policy_authority_digest":digest,"nonce":"nonce-1",
 "issued_at":"2024-05-01T10:00:00.000000Z","expires_at":"2024-05-01T10:02:00.000000Z"}
adm=dict(base, root_goal_id=None, expected_stream_version=None, expected_rsi_policy_revision=5,
 expected_rsi_policy_content_hash="c"*64, expected_rsi_policy_admission_hash="d"*64,
 nonce="n\u00f6nce-\u2713", issued_at="2024-05-01T10:00:00.123456Z",
 expires_at="2024-05-01T10:05:00.123456Z")
for claims in (base, adm):
  text=json.dumps({"claims":claims,"kind":kind},sort_keys=True,separators=(",",":"),ensure_ascii=False)
  print(hmac.new(key,text.encode(),hashlib.sha256).hexdigest())
)",
      {Hex(KeyA()), std::string(kGuardKindLabel), a.Digest()});
  ASSERT_TRUE(out);
  const auto lines = oracle::Lines(*out);
  ASSERT_EQ(lines.size(), 2u);
  // Python prints the base document first and the admission document second, so the loop must
  // visit the claims in that order.
  int i = 0;
  for (const core::RuntimeGuardClaims& claims : {plain, admission}) {
    Result<canonical::Object> object = ClaimsCanonical(claims);
    ASSERT_TRUE(object);
    // All 21 claims are counted for both documents, although the admission claims leave out the
    // root goal and stream version and the plain ones leave out the policy fields.
    EXPECT_EQ(object->size(), 21u);
    Result<core::RuntimeGuardEvidence> e = a.Issue(claims);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->schema_version, 1);
    EXPECT_EQ(e->signature, lines[i++]);
    Result<core::RuntimeGuardClaims> back = a.Verify(claims.issued_at, *e);
    ASSERT_TRUE(back) << back.error().Message();
    // Comparing the canonical payloads covers every signed claim at once, so a value lost or
    // altered on the way through Verify shows up here.
    EXPECT_EQ(*GuardSignaturePayload(*back), *GuardSignaturePayload(claims));
  }
}

// Changing any one part of signed evidence makes it fail verification.
TEST(GuardTest, TamperedEvidenceIsRefused) {
  Authority a = MustAuthority(KeyA());
  const core::RuntimeGuardClaims claims = ValidClaims(a);
  Result<core::RuntimeGuardEvidence> signed_evidence = a.Issue(claims);
  ASSERT_TRUE(signed_evidence);
  const Instant now = kIssued.AddMicros(1'000'000);
  // The untouched evidence has to verify at this instant; otherwise every row below could pass for
  // a reason unrelated to its edit.
  ASSERT_TRUE(a.Verify(now, *signed_evidence));

  using Edit = std::function<void(core::RuntimeGuardEvidence&)>;
  using C = core::RuntimeGuardClaims;
  // Turns an edit of the claims into an edit of the whole evidence. The inner lambda captures f by
  // value because it outlives this call.
  auto claim = [](std::function<void(C&)> f) {
    return [f](core::RuntimeGuardEvidence& e) { f(e.claims); };
  };
  struct Case {
    const char* name;
    Edit edit;
  };
  // Many edits leave claims that are valid in themselves, so only the signature can expose them:
  // moving issue or expiry by one microsecond keeps the two-minute lifetime within its limit.
  // Flipping the low bit of the authority digest turns its first digit "c" into "b", still a
  // well-formed digest but no longer this authority's. The signature digit switches between 0 and
  // 1 so that it is sure to change.
  const std::vector<Case> cases = {
      {"evidence schema version", [](auto& e) { e.schema_version = 2; }},
      {"claims schema version", claim([](C& c) { c.schema_version = 2; })},
      {"workspace", claim([](C& c) { c.workspace_id = "ws-2"; })},
      {"session", claim([](C& c) { c.session_id = "session-2"; })},
      {"actor", claim([](C& c) { c.actor_id = "actor-2"; })},
      {"root goal", claim([](C& c) { c.root_goal_id = "goal-2"; })},
      {"root goal dropped", claim([](C& c) { c.root_goal_id.reset(); })},
      {"session version", claim([](C& c) { c.expected_session_version = 4; })},
      {"stream version", claim([](C& c) { c.expected_stream_version = 8; })},
      {"stream version dropped", claim([](C& c) { c.expected_stream_version.reset(); })},
      {"policy revision added", claim([](C& c) { c.expected_rsi_policy_revision = 1; })},
      {"content hash added",
       claim([](C& c) { c.expected_rsi_policy_content_hash = std::string(64, 'a'); })},
      {"admission hash added",
       claim([](C& c) { c.expected_rsi_policy_admission_hash = std::string(64, 'a'); })},
      {"requested execution hash added",
       claim([](C& c) { c.requested_execution_policy_hash = std::string(64, 'a'); })},
      {"owner consent added", claim([](C& c) { c.owner_consent_receipt_id = "consent"; })},
      {"rollout revision added", claim([](C& c) { c.rollout_revision = 1; })},
      {"rollout digest added", claim([](C& c) { c.rollout_policy_digest = std::string(64, 'a'); })},
      {"risk notice added", claim([](C& c) { c.risk_notice_revision = "r1"; })},
      {"runtime generation", claim([](C& c) { c.runtime_generation = 3; })},
      {"lease", claim([](C& c) { c.runtime_lease_id = "lease-2"; })},
      {"authority digest", claim([](C& c) { c.runtime_policy_authority_digest[0] ^= 1; })},
      {"nonce", claim([](C& c) { c.nonce = "nonce-2"; })},
      {"issued at", claim([](C& c) { c.issued_at = c.issued_at.AddMicros(-1); })},
      {"expires at", claim([](C& c) { c.expires_at = c.expires_at.AddMicros(1); })},
      {"signature digit", [](auto& e) { e.signature[10] = e.signature[10] == '0' ? '1' : '0'; }},
      {"signature of 63 digits", [](auto& e) { e.signature.pop_back(); }},
      {"signature of 65 digits", [](auto& e) { e.signature += "0"; }},
      {"signature not hex", [](auto& e) { e.signature[0] = 'g'; }},
      {"signature empty", [](auto& e) { e.signature.clear(); }},
  };
  for (const Case& c : cases) {
    // Each row edits a fresh copy, so changes do not pile up from one case to the next.
    core::RuntimeGuardEvidence e = *signed_evidence;
    c.edit(e);
    Result<core::RuntimeGuardClaims> r = a.Verify(now, e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), kErrRuntimeGuardUnavailable)) << c.name;
    EXPECT_EQ(r.error().Message(), kGuardText) << c.name;
  }

  // Upper-case digits spell the same 32 signature bytes and are accepted, unlike the hashes inside
  // the claims, which must be lower case.
  core::RuntimeGuardEvidence upper = *signed_evidence;
  for (char& ch : upper.signature)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(a.Verify(now, upper)) << "upper-case hex signatures verify";
}

TEST(GuardTest, LifetimeWindowHasExactEdges) {
  Authority a = MustAuthority(KeyA());
  const Instant t = kIssued;
  struct Case {
    const char* name;
    Instant issued;
    Instant expires;
    Instant now;
    bool ok;
  };
  // The window is half open: a guard holds from its issue instant up to, but not including, its
  // expiry. With a lifetime of 300,000,000 microseconds, now at 299,999,999 passes and now at
  // 300,000,000 fails. The lifetime must be above zero and at most that value. The current instant
  // may carry nanoseconds, although the claims themselves may not.
  const std::vector<Case> cases = {
      {"at issue", t, t.AddMicros(300'000'000), t, true},
      {"last microsecond", t, t.AddMicros(300'000'000), t.AddMicros(299'999'999), true},
      {"at expiry", t, t.AddMicros(300'000'000), t.AddMicros(300'000'000), false},
      {"before issue", t, t.AddMicros(300'000'000), t.AddMicros(-1), false},
      {"a microsecond too long", t, t.AddMicros(300'000'001), t, false},
      {"no lifetime", t, t, t, false},
      {"expiry before issue", t, t.AddMicros(-1), t, false},
      {"now with nanoseconds inside", t, t.AddMicros(10), t.AddNanos(1), true},
  };
  for (const Case& c : cases) {
    core::RuntimeGuardClaims claims = ValidClaims(a);
    claims.issued_at = c.issued;
    claims.expires_at = c.expires;
    EXPECT_EQ(ValidateClaims(c.now, claims).has_value(), c.ok) << c.name;
    // Verification applies the same window to signed claims.
    const core::RuntimeGuardEvidence e = SignRaw(KeyA(), claims);
    EXPECT_EQ(a.Verify(c.now, e).has_value(), c.ok) << c.name;
  }
}

TEST(GuardTest, SubMicrosecondInstantsAreRefused) {
  Authority a = MustAuthority(KeyA());
  for (bool issued : {true, false}) {
    // 500 nanoseconds cannot be written in the six fractional digits of the signed time text, so
    // such claims are refused and not rounded to a neighbouring instant.
    core::RuntimeGuardClaims claims = ValidClaims(a);
    (issued ? claims.issued_at : claims.expires_at) =
        (issued ? claims.issued_at : claims.expires_at).AddNanos(500);
    EXPECT_EQ(TextOf(a.Issue(claims)), kGuardText) << issued;
    // Issue will not sign the odd claims, so valid evidence is made first and its claims are
    // swapped afterwards. Five microseconds after issue lies inside the window in both rounds, so
    // timing does not cause the refusal.
    core::RuntimeGuardEvidence e = *a.Issue(ValidClaims(a));
    e.claims = claims;  // such claims have no canonical form to sign or verify
    EXPECT_EQ(TextOf(a.Verify(kIssued.AddMicros(5), e)), kGuardText) << issued;
  }
}

// Issue signs only claims valid at their own issue instant.
TEST(GuardTest, IssueAppliesTheClaimRules) {
  Authority a = MustAuthority(KeyA());
  using C = core::RuntimeGuardClaims;
  struct Case {
    const char* name;
    std::function<void(C&)> edit;
    bool ok;
  };
  // Lower bounds differ by field: session version and policy revision start at 1, while stream
  // version and generation may be 0. The root goal may be absent, but a present one must be a
  // valid entity. A requested execution hash is refused even when well formed, so it has to be
  // absent.
  const std::vector<Case> cases = {
      {"valid", [](C&) {}, true},
      {"160-byte workspace", [](C& c) { c.workspace_id = std::string(160, 'w'); }, true},
      {"161-byte workspace", [](C& c) { c.workspace_id = std::string(161, 'w'); }, false},
      {"empty session", [](C& c) { c.session_id = ""; }, false},
      {"actor with a leading space", [](C& c) { c.actor_id = " actor"; }, false},
      {"root goal with a trailing space", [](C& c) { c.root_goal_id = "goal "; }, false},
      {"no root goal", [](C& c) { c.root_goal_id.reset(); }, true},
      {"lease with a trailing line feed", [](C& c) { c.runtime_lease_id = "lease\n"; }, false},
      {"empty nonce", [](C& c) { c.nonce = ""; }, false},
      {"schema version 2", [](C& c) { c.schema_version = 2; }, false},
      {"session version 0", [](C& c) { c.expected_session_version = 0; }, false},
      {"stream version 0", [](C& c) { c.expected_stream_version = 0; }, true},
      {"stream version -1", [](C& c) { c.expected_stream_version = -1; }, false},
      {"policy revision 0", [](C& c) { c.expected_rsi_policy_revision = 0; }, false},
      {"policy revision 1", [](C& c) { c.expected_rsi_policy_revision = 1; }, true},
      {"upper-case content hash",
       [](C& c) { c.expected_rsi_policy_content_hash = std::string(64, 'A'); }, false},
      {"short admission hash",
       [](C& c) { c.expected_rsi_policy_admission_hash = std::string(63, 'a'); }, false},
      {"requested execution hash",
       [](C& c) { c.requested_execution_policy_hash = std::string(64, 'a'); }, false},
      {"owner consent", [](C& c) { c.owner_consent_receipt_id = ""; }, false},
      {"rollout revision", [](C& c) { c.rollout_revision = 0; }, false},
      {"rollout digest", [](C& c) { c.rollout_policy_digest = ""; }, false},
      {"risk notice", [](C& c) { c.risk_notice_revision = ""; }, false},
      {"generation -1", [](C& c) { c.runtime_generation = -1; }, false},
      {"generation 0", [](C& c) { c.runtime_generation = 0; }, true},
      {"another authority's digest",
       [](C& c) { c.runtime_policy_authority_digest = MustAuthority(KeyB()).Digest(); }, false},
      {"no authority digest", [](C& c) { c.runtime_policy_authority_digest = ""; }, false},
  };
  for (const Case& c : cases) {
    C claims = ValidClaims(a);
    c.edit(claims);
    Result<core::RuntimeGuardEvidence> e = a.Issue(claims);
    // TextOf gives "ok" for a success and the error message otherwise, so one comparison checks
    // both the outcome and the wording.
    EXPECT_EQ(TextOf(e), c.ok ? "ok" : kGuardText) << c.name;
    // Claims signed by other means are held to the same rules by Verify.
    if (claims.runtime_policy_authority_digest == a.Digest()) {
      EXPECT_EQ(TextOf(a.Verify(kIssued, SignRaw(KeyA(), claims))), c.ok ? "ok" : kGuardText)
          << c.name;
    }
  }
  // An authority without a key refuses to sign even claims that are valid for a real one.
  EXPECT_EQ(TextOf(Authority().Issue(ValidClaims(a))), kGuardText);
}

TEST(GuardTest, EncodingErrorsOfIssuePassThrough) {
  Authority a = MustAuthority(KeyA());
  core::RuntimeGuardClaims claims = ValidClaims(a);
  // The byte 0xff never occurs in UTF-8. The claim rules do not catch it, so it reaches the
  // canonical JSON encoder, whose error Issue returns unchanged.
  claims.nonce = "nonce-\xff";
  Result<core::RuntimeGuardEvidence> e = a.Issue(claims);
  ASSERT_FALSE(e);
  // Callers can therefore tell text that cannot be encoded from a refused guard by testing for
  // kErrRuntimeGuardUnavailable.
  EXPECT_FALSE(errors::Is(e.error(), kErrRuntimeGuardUnavailable));
  EXPECT_EQ(e.error().Message(), "canonical JSON strings must be valid UTF-8");
  EXPECT_EQ(TextOf(a.Verify(kIssued, SignRaw(KeyA(), ValidClaims(a)))), "ok");
}

TEST(GuardTest, GuardsOfOneAuthorityDoNotVerifyUnderAnother) {
  // A guard is tied to its authority twice: by the digest named in its claims and by the key
  // behind its signature. Both must belong to the authority that verifies it.
  Authority a = MustAuthority(KeyA());
  Authority b = MustAuthority(KeyB());
  // Signed by b and naming b: valid for b only.
  core::RuntimeGuardEvidence by_b = *b.Issue(ValidClaims(b));
  EXPECT_TRUE(b.Verify(kIssued, by_b));
  // Here both the named digest and the signing key are wrong for a. The next check names a
  // correctly, so only the signature can give it away.
  EXPECT_EQ(TextOf(a.Verify(kIssued, by_b)), kGuardText);
  // Naming a but signed with b's key.
  EXPECT_EQ(TextOf(a.Verify(kIssued, SignRaw(KeyB(), ValidClaims(a)))), kGuardText);
  // No authority verifies nothing.
  EXPECT_EQ(TextOf(Authority().Verify(kIssued, *a.Issue(ValidClaims(a)))), kGuardText);
}

TEST(GuardTest, ExplicitChildNoncePrefix) {
  const std::string hash = crypto::SHA256Hex("policy");
  // Only the first 32 of the 64 hash digits are used, so the prefix has 11 + 32 + 1 = 44
  // characters. The closing hyphen separates it from whatever follows in the nonce.
  EXPECT_EQ(ExplicitChildNoncePrefix(hash), "multiagent-" + hash.substr(0, 32) + "-");
}

}  // namespace
}  // namespace darovidiz::runtimepolicy
