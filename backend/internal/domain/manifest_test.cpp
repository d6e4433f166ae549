#include "internal/domain/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/domain/record_testing.h"

namespace darovidiz::domain {
namespace {

// Digests below were computed independently with Python:
//   hashlib.sha256(json.dumps(entries, sort_keys=True, separators=(",", ":")).encode())
constexpr std::string_view kDigestEmpty =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
constexpr std::string_view kDigestAB =
    "67d517e277c934d1cb0b8604a1f1018f4b458368e9f7aa1a7c6726006ea7c87a";
constexpr std::string_view kDigestBA =
    "0c83351a680a5caf51229cdc972b8af576e8dee7ee23ee2a8727acebaf5989bc";
constexpr std::string_view kDigestAC =
    "3ef8b22220fae02b84ebb34137c4c76bdd9f04f064775bb624efa8f3e52679ae";
constexpr std::string_view kDigestA =
    "755f04bc434d458c340e6e7e71059bba945ce6c34f3d3f41e828a3bd463930e7";

const std::string kA =
    R"({"resource_kind":"goal","resource_id":"g-1","version":3,"content_hash":")" +
    std::string(64, 'a') + R"("})";
const std::string kB =
    R"({"resource_kind":"memory","resource_id":"m-1","version":0,"content_hash":")" +
    std::string(64, 'b') + R"("})";
const std::string kC =
    R"({"resource_kind":"memory","resource_id":"g-1","version":1,"content_hash":")" +
    std::string(64, 'c') + R"("})";

canonical::Value Parse(std::string_view text) {
  Result<canonical::Value> v = canonical::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : canonical::Value(canonical::Null{});
}

using record_testing::CanonicalText;

// A manifest of the given entries and digest, plus further members.
std::string Manifest(std::vector<std::string> entries, std::string_view hash,
                     std::string_view more = "") {
  std::string out = R"({"entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  out += R"(],"generated_at":"2024-05-01T10:00:00Z","manifest_hash":")" + std::string(hash) + "\"";
  if (!more.empty()) out += "," + std::string(more);
  return out + "}";
}

// The combined error text, or "ok" and the schema version and entry count decoded.
std::string Outcome(std::string_view json) {
  Result<ResumeManifest> m = DecodeResumeManifest("manifest", Parse(json));
  if (!m) return m.error().Message();
  return "ok v" + std::to_string(m->schema_version) + " n" + std::to_string(m->entries.size());
}

TEST(ResumeManifest, DecodeCases) {
  const std::string floor =
      "manifest.schema_version: core.resume_manifest version 0 is below the supported floor 1";
  struct {
    const char* name;
    std::string json;
    std::string want;
  } cases[] = {
      {"schema_version absent reads 1", Manifest({kA, kB}, kDigestAB), "ok v1 n2"},
      {"schema_version 1", Manifest({kA, kB}, kDigestAB, R"("schema_version":1)"), "ok v1 n2"},
      {"schema_version 2 is newer", Manifest({}, kDigestEmpty, R"("schema_version":2)"),
       "manifest.schema_version: core.resume_manifest version 2 is newer than the supported "
       "version 1"},
      {"schema_version 0 twice refused", Manifest({}, kDigestEmpty, R"("schema_version":0)"),
       floor + "\nmanifest.schema_version: integer is below the minimum 1"},
      {"schema_version string counts as 0", Manifest({}, kDigestEmpty, R"("schema_version":"1")"),
       floor + "\nmanifest.schema_version: expected an integer, got string"},
      {"schema_version beyond 64 bits counts as 0",
       Manifest({}, kDigestEmpty, R"("schema_version":9223372036854775808)"),
       floor + "\nmanifest.schema_version: integer does not fit a 64-bit range"},
      {"schema_version null refused, 1 kept",
       Manifest({}, kDigestEmpty, R"("schema_version":null)"),
       "manifest.schema_version: field must not be null"},
      {"empty entries", Manifest({}, kDigestEmpty), "ok v1 n0"},
      {"entries absent",
       R"({"generated_at":"2024-05-01T10:00:00Z","manifest_hash":")" + std::string(kDigestEmpty) +
           R"("})",
       "ok v1 n0"},
      {"entries null",
       R"({"entries":null,"generated_at":"2024-05-01T10:00:00Z","manifest_hash":")" +
           std::string(kDigestEmpty) + R"("})",
       "manifest.entries: field must not be null"},
      {"repeated memory id", Manifest({kB, kB}, kDigestEmpty),
       "manifest.entries: manifest resource kind/id pairs must be unique\n"
       "manifest.manifest_hash: manifest_hash does not match entries"},
      {"same id under two kinds", Manifest({kA, kC}, kDigestAC), "ok v1 n2"},
      {"swapped entries", Manifest({kB, kA}, kDigestAB),
       "manifest.manifest_hash: manifest_hash does not match entries"},
      {"swapped entries with their own digest", Manifest({kB, kA}, kDigestBA), "ok v1 n2"},
      {"capital hex digest",
       Manifest({kA, kB}, "67D517E277C934D1CB0B8604A1F1018F4B458368E9F7AA1A7C6726006EA7C87A"),
       "manifest.manifest_hash: expected a lowercase hexadecimal SHA-256 digest\n"
       "manifest.manifest_hash: manifest_hash does not match entries"},
      {"blank-padded digest is trimmed", Manifest({kA, kB}, "  " + std::string(kDigestAB) + " "),
       "ok v1 n2"},
      {"entry version -1 is left out",
       Manifest({kA, R"({"resource_kind":"memory",)"
                     R"("resource_id":"m-1","version":-1,)"
                     R"("content_hash":")" +
                         std::string(64, 'b') + R"("})"},
                kDigestAB),
       "manifest.entries.1.version: integer is below the minimum 0\n"
       "manifest.manifest_hash: manifest_hash does not match entries"},
      {"failed entry matches a digest taken without it",
       Manifest({kA, R"({"resource_kind":"memory","resource_id":"m-1","version":-1,)"
                     R"("content_hash":")" +
                         std::string(64, 'b') + R"("})"},
                kDigestA),
       "manifest.entries.1.version: integer is below the minimum 0"},
      {"unknown resource kind",
       Manifest({kA, R"({"resource_kind":"task","resource_id":"t",)"
                     R"("version":1,"content_hash":")" +
                         std::string(64, 'd') + R"("})"},
                kDigestA),
       "manifest.entries.1.resource_kind: \"task\" is not a member of ManifestResourceKind "
       "([goal memory conflict drift_event event checkpoint])"},
      {"unknown key", Manifest({}, kDigestEmpty, R"("bundle_id":"b")"),
       "manifest.bundle_id: unknown field is not permitted"},
      {"unknown key inside an entry",
       Manifest({R"({"resource_kind":"goal","resource_id":"g-1","version":3,"x":0,)"
                 R"("content_hash":")" +
                 std::string(64, 'a') + R"("})"},
                kDigestEmpty),
       "manifest.entries.0.x: unknown field is not permitted"},
      {"not an object", "[]", "manifest: expected a JSON object, got array"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.json), c.want) << c.name;
}

TEST(ResumeManifest, CanonicalWritesVersionAndStoredDigest) {
  Result<ResumeManifest> m = DecodeResumeManifest("", Parse(Manifest({kA}, kDigestA)));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  const std::string want = R"({"entries":[{"content_hash":")" + std::string(64, 'a') +
                           R"(","resource_id":"g-1","resource_kind":"goal","version":3}],)"
                           R"("generated_at":"2024-05-01T10:00:00.000000Z","manifest_hash":")" +
                           std::string(kDigestA) + R"(","schema_version":1})";
  EXPECT_EQ(CanonicalText(*m), want);

  // The stored digest is written as it is, even when it no longer matches.
  m->manifest_hash = std::string(kDigestEmpty);
  EXPECT_NE(CanonicalText(*m).find(kDigestEmpty), std::string::npos);

  m->generated_at = Instant{1714557600, 1};
  EXPECT_FALSE(Canonical(*m).has_value());
}

TEST(ManifestHash, MatchesIndependentDigests) {
  ManifestEntry a{"goal", "g-1", 3, std::string(64, 'a')};
  ManifestEntry b{"memory", "m-1", 0, std::string(64, 'b')};
  struct {
    std::vector<ManifestEntry> entries;
    std::string_view want;
  } cases[] = {
      {{}, kDigestEmpty},
      {{a, b}, kDigestAB},
      {{b, a}, kDigestBA},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ManifestHash(c.entries);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(IntegrityWarning, CanonicalWritesAbsentMembersAsNull) {
  IntegrityWarning bare{"missing_resource", "gone", std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(CanonicalText(bare),
            R"({"actual":null,"code":"missing_resource","detail":"gone","expected":null,)"
            R"("resource_id":null,"resource_kind":null})");

  IntegrityWarning full{
      "version_gap",        "stream moved", "event", "e-9", canonical::Value(int64_t{4}),
      Parse(R"({"v":[5]})")};
  EXPECT_EQ(CanonicalText(full),
            R"({"actual":{"v":[5]},"code":"version_gap","detail":"stream moved","expected":4,)"
            R"("resource_id":"e-9","resource_kind":"event"})");
}

TEST(CompletionBlocker, CanonicalHasThreeKeys) {
  EXPECT_EQ(CanonicalText(CompletionBlocker{"open_drift", "d-1", "drift is open"}),
            R"({"detail":"drift is open","kind":"open_drift","resource_id":"d-1"})");
}

}  // namespace
}  // namespace darovidiz::domain
