/*
 * Checks the rules of backup archives at three levels: the manifest alone, its JSON text, and
 * whole ZIP files. The manifest cases start from a valid SQLite or PostgreSQL manifest, break one
 * thing and compare the exact error text. The archive cases run a real backup in the fixture, let
 * a Python script rebuild the ZIP with one change, and pass the result to ExtractBackupArchive.
 * The last test calls WriteBackupArchive directly with staged bytes that may differ from the
 * recorded digest.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "dbops/dbops_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::dbops {
namespace {

namespace oracle = platform::oracle;

// Well-formed digest for manifests that are checked without payload files: 64 characters, all
// lowercase hex. It matches no real content here.
const std::string kDigest(64, 'a');

// Baseline that ValidateManifest accepts. Its revision fields depend on each other: revision and
// head_revision both name the last entry of known_revisions, and schema_marker is "vantorel-"
// followed by revision. A case that moves one of them has to move the others too, or it fails for
// a second reason.
Manifest ValidSQLite() {
  Manifest m;
  m.schema_version = 1;
  m.format = "vantorel-core-database-backup-v1";
  m.engine = "sqlite";
  m.scope = "core_database_only";
  m.created_at = "2026-03-04T05:06:07.25Z";
  m.revision = "d6b127a8ef90";
  m.schema_marker = "vantorel-d6b127a8ef90";
  m.head_revision = "d6b127a8ef90";
  // Order matters: a leading part of this list is accepted as the list of an older build, while a
  // list with a hole in the middle is refused.
  m.known_revisions = {"0cba9fd71e16", "5d31f1c8b73a", "d713c1b9a4ef",
                       "8f4c2a1e9b07", "c2e49a7b031d", "d6b127a8ef90"};
  m.payloads = {Payload{"core.sqlite3", kDigest, 10}};
  // Has to be set here, because a decoded manifest without this key holds false and validation
  // refuses false.
  m.quiescent_workspace_snapshot_required_for_runtime_rollback = true;
  return m;
}

// Keeps the revision fields of the SQLite baseline and swaps the engine and payloads. Payload
// paths must strictly ascend, so goals comes before memories; swapped or repeated entries are
// refused.
Manifest ValidPostgres() {
  Manifest m = ValidSQLite();
  m.engine = "postgresql";
  m.payloads = {Payload{"tables/goals.copy", kDigest, 5},
                Payload{"tables/memories.copy", kDigest, 7}};
  // Each table repeats the path, digest and size of the payload at the same position (5 and 7
  // bytes), followed by its row count (1 and 2). The memories key is {"b", "a"} over columns {"a",
  // "b"}, so a key may list columns in another order than the table does.
  m.tables = {
      TablePayload{"goals", "tables/goals.copy", kDigest, 5, 1, {"id", "title"}, {"id"}},
      TablePayload{"memories", "tables/memories.copy", kDigest, 7, 2, {"a", "b"}, {"b", "a"}}};
  return m;
}

TEST(ManifestTest, Validation) {
  const std::string authority = "manifest authority is invalid";
  const std::string timestamp = "backup timestamp is invalid";
  const std::string payload = "payload authority is invalid";
  const std::string table = "PostgreSQL table authority is invalid";
  // The change edits the chosen baseline in place; postgres selects which baseline that is.
  struct Case {
    std::string name;
    bool postgres;
    std::function<void(Manifest&)> change;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"valid sqlite", false, [](Manifest&) {}, ""},
      {"valid postgres", true, [](Manifest&) {}, ""},
      {"schema version", false, [](Manifest& m) { m.schema_version = 2; }, authority},
      {"format", false, [](Manifest& m) { m.format = "other"; }, authority},
      {"engine", false, [](Manifest& m) { m.engine = "SQLite"; }, authority},
      {"scope", false, [](Manifest& m) { m.scope = "all"; }, authority},
      {"runtime state", false, [](Manifest& m) { m.runtime_state_included = true; }, authority},
      {"quiescent flag", false,
       [](Manifest& m) { m.quiescent_workspace_snapshot_required_for_runtime_rollback = false; },
       authority},
      {"no payloads", false, [](Manifest& m) { m.payloads.clear(); }, authority},
      {"older build prefix", false,
       [](Manifest& m) {
         // Leaves the first four revisions, ending in 8f4c2a1e9b07, which becomes the head. The
         // database itself sits at the second entry, so a revision behind the head is valid as
         // long as the list contains it.
         m.known_revisions.resize(4);
         m.head_revision = "8f4c2a1e9b07";
         m.revision = "5d31f1c8b73a";
         m.schema_marker = "vantorel-5d31f1c8b73a";
       },
       ""},
      {"revision beyond the archive's head", false,
       [](Manifest& m) {
         // Same shortened list, but c2e49a7b031d is the fifth entry of the full chain and was just
         // cut off. The marker matches the revision, so the refusal comes from the revision lying
         // past the head.
         m.known_revisions.resize(4);
         m.head_revision = "8f4c2a1e9b07";
         m.revision = "c2e49a7b031d";
         m.schema_marker = "vantorel-c2e49a7b031d";
       },
       authority},
      {"skipped revision", false,
       [](Manifest& m) { m.known_revisions.erase(m.known_revisions.begin() + 2); }, authority},
      {"newer unknown head", false,
       [](Manifest& m) {
         // List and head still agree with each other, so the unknown identifier itself is what
         // gets refused.
         m.known_revisions.push_back("ffffffffffff");
         m.head_revision = "ffffffffffff";
       },
       authority},
      {"first revision's marker", false,
       [](Manifest& m) {
         // The first revision is the exception to the marker pattern: the usual prefix plus
         // revision is refused for it, and the next case passes with "vantorel-v0.1".
         m.revision = "0cba9fd71e16";
         m.schema_marker = "vantorel-0cba9fd71e16";
       },
       authority},
      {"first revision", false,
       [](Manifest& m) {
         m.revision = "0cba9fd71e16";
         m.schema_marker = "vantorel-v0.1";
       },
       ""},
      {"marker of another revision", false,
       [](Manifest& m) { m.schema_marker = "vantorel-c2e49a7b031d"; }, authority},
      {"fraction trailing zeros", false,
       [](Manifest& m) { m.created_at = "2026-03-04T05:06:07.100Z"; }, timestamp},
      {"one fraction digit", false, [](Manifest& m) { m.created_at = "2026-03-04T05:06:07.1Z"; },
       ""},
      {"whole second", false, [](Manifest& m) { m.created_at = "2026-03-04T05:06:07Z"; }, ""},
      {"zero offset", false, [](Manifest& m) { m.created_at = "2026-03-04T05:06:07+00:00"; },
       timestamp},
      {"not a time", false, [](Manifest& m) { m.created_at = "yesterday"; }, timestamp},
      {"payload bad digest", false,
       [](Manifest& m) { m.payloads[0].sha256 = std::string(64, 'A'); }, payload},
      {"payload negative size", false, [](Manifest& m) { m.payloads[0].size = -1; }, payload},
      {"payload named manifest", false, [](Manifest& m) { m.payloads[0].path = "manifest.json"; },
       payload},
      {"sqlite other payload", false, [](Manifest& m) { m.payloads[0].path = "core.db"; },
       "SQLite payload authority is invalid"},
      {"sqlite with tables", false, [](Manifest& m) { m.tables = ValidPostgres().tables; },
       "SQLite payload authority is invalid"},
      {"payloads descending", true, [](Manifest& m) { std::swap(m.payloads[0], m.payloads[1]); },
       payload},
      {"payloads repeated", true, [](Manifest& m) { m.payloads[1] = m.payloads[0]; }, payload},
      {"payloads differ in case only", true,
       [](Manifest& m) { m.payloads[0].path = "tables/MEMORIES.copy"; }, payload},
      {"table count", true, [](Manifest& m) { m.tables.pop_back(); }, table},
      {"table name underscore", true,
       [](Manifest& m) {
         // Name and path change together so that they still fit each other. The payload keeps its
         // old path, yet the expected text is the table one, so the name is judged before the
         // table is matched with its payload.
         m.tables[0].name = "_goals";
         m.tables[0].path = "tables/_goals.copy";
       },
       table},
      {"table name capital", true, [](Manifest& m) { m.tables[0].name = "Goals"; }, table},
      {"table name 64 bytes", true, [](Manifest& m) { m.tables[0].name = std::string(64, 'g'); },
       table},
      {"table path", true, [](Manifest& m) { m.tables[0].path = "tables/goals.bin"; }, table},
      {"table repeated", true, [](Manifest& m) { m.tables[1] = m.tables[0]; }, table},
      {"no primary key", true, [](Manifest& m) { m.tables[0].primary_key.clear(); }, table},
      {"negative rows", true, [](Manifest& m) { m.tables[0].rows = -1; }, table},
      {"payload mismatch", true, [](Manifest& m) { m.tables[0].size = 6; },
       "PostgreSQL table payload mismatch"},
      {"column quoted through", true,
       [](Manifest& m) {
         // The embedded quote would end a quoted SQL identifier. Such a name is refused outright
         // instead of being escaped.
         m.tables[0].columns = {"id", "title\"; DROP TABLE goals; --"};
       },
       "unsafe PostgreSQL identifier"},
      {"column repeated", true,
       [](Manifest& m) {
         // The key column "id" is still present, which leaves the duplicate as the only fault. It
         // shares its message with badly formed names.
         m.tables[0].columns = {"id", "id"};
       },
       "unsafe PostgreSQL identifier"},
      {"primary key outside columns", true, [](Manifest& m) { m.tables[1].primary_key = {"c"}; },
       "invalid PostgreSQL primary key"},
  };
  for (const Case& c : cases) {
    // A fresh baseline for each case keeps one change from leaking into the next.
    Manifest m = c.postgres ? ValidPostgres() : ValidSQLite();
    c.change(m);
    Status got = ValidateManifest(m);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      // ASSERT leaves the test function at once, so error() below is read only after a real
      // failure; cases later in the table are then not run.
      ASSERT_FALSE(got) << c.name;
      // Both the error kind and the full text are compared, since a wrong check could refuse the
      // manifest with the same kind.
      EXPECT_TRUE(errors::Is(got.error(), kErrIntegrity)) << c.name;
      EXPECT_EQ(got.error().Message(), "database backup failed integrity checks: " + c.want)
          << c.name;
    }
  }
}

TEST(ManifestTest, NameRules) {
  // "..x" passes because only a whole path component of "." or ".." is refused, not a name that
  // begins with dots.
  for (std::string_view ok : {"core.sqlite3", "tables/goals.copy", "a/b/c", "..x"}) {
    EXPECT_TRUE(SafeEntry(ok)) << ok;
  }
  // Empty components count as bad too, which covers the leading, doubled and trailing slash.
  // Backslash and colon are refused anywhere in these names.
  for (std::string_view bad :
       {"", ".", "..", "a/../b", "./a", "a//b", "/a", "a\\b", "c:x", "../a", "a/", "a/."}) {
    EXPECT_FALSE(SafeEntry(bad)) << bad;
  }
  // The explicit length of 3 keeps the NUL byte in the view; built from the bare literal it would
  // end at "a" and test nothing.
  EXPECT_FALSE(SafeEntry(std::string_view("a\0b", 3)));
  // 63 characters is the longest accepted identifier; the 64-character one below is refused.
  for (const std::string& ok : {std::string("a"), std::string("goals"),
                                std::string("goal_revisions2"), std::string(63, 'a')}) {
    EXPECT_TRUE(SafeIdentifier(ok)) << ok;
  }
  for (std::string_view bad : {"", "_a", "Goals", "1a", "a-b", "a b", "a\"b"}) {
    EXPECT_FALSE(SafeIdentifier(bad)) << bad;
  }
  EXPECT_FALSE(SafeIdentifier(std::string(64, 'a')));
  EXPECT_TRUE(ValidDigest(kDigest));
  // One character short, then the right length with 'g', the first letter past the hex digits.
  EXPECT_FALSE(ValidDigest(std::string(63, 'a')));
  EXPECT_FALSE(ValidDigest(std::string(64, 'g')));
}

// Encoding, decoding and encoding again must give the same text, so a field lost or reordered on
// the way shows up as a difference.
TEST(ManifestTest, DecodeIsStrictAboutKeysAndTypes) {
  const std::string written = ManifestJSON(ValidPostgres());
  auto back = DecodeManifest(written);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ManifestJSON(*back), written);
  // Equal first and last positions mean the key is not written twice. The closing quote in the
  // search text keeps paths such as "tables/goals.copy" from matching.
  EXPECT_EQ(written.find("\"tables\""), written.rfind("\"tables\""));
  EXPECT_EQ(ManifestJSON(ValidSQLite()).find("\"tables\""), std::string::npos);

  struct Case {
    std::string text;
    std::string want;
  };
  const std::string prefix = "database backup failed integrity checks: ";
  // 1.0 is refused although it equals 1, and an unknown key is refused inside a payload as well as
  // at the top level. The trailing-data cases begin with "{}", which shows that an empty object
  // gets past decoding and only the text after it is at fault.
  const Case cases[] = {
      {"{\"schema_version\":1,\"extra\":true}", "invalid manifest"},
      {"{\"schema_version\":\"1\"}", "invalid manifest"},
      {"{\"schema_version\":1.0}", "invalid manifest"},
      {"{\"payloads\":[{\"path\":\"core.sqlite3\",\"mode\":1}]}", "invalid manifest"},
      {"[]", "invalid manifest"},
      {"{\"a\":1", "invalid manifest"},
      {"{} {}", "trailing manifest data"},
      {"{}}", "trailing manifest data"},
  };
  for (const Case& c : cases) {
    auto got = DecodeManifest(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), prefix + c.want) << c.text;
  }
  // Absent keys are no decoding error and a final newline is allowed. The flag falls back to
  // false, which ValidateManifest then rejects.
  auto missing = DecodeManifest("{\"schema_version\":1}\n");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->quiescent_workspace_snapshot_required_for_runtime_rollback);
}

// Rewrites a backup archive with Python's zipfile, one change per case.
constexpr char kRewrite[] = R"(
import json, sys, zipfile
src, dst, change = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(src) as z:
    manifest = z.read('manifest.json')
    payload = z.read('core.sqlite3')
entries = [('manifest.json', manifest, 0o100600), ('core.sqlite3', payload, 0o100600)]
def manifest_with(update):
    m = json.loads(manifest)
    update(m)
    return json.dumps(m, separators=(',', ':')).encode()
if change == 'extra':
    entries.append(('extra.txt', b'x', 0o100600))
elif change == 'case':
    entries.append(('CORE.sqlite3', payload, 0o100600))
elif change == 'flip':
    entries[1] = ('core.sqlite3', payload[:100] + bytes([payload[100] ^ 1]) + payload[101:], 0o100600)
elif change == 'longer':
    entries[1] = ('core.sqlite3', payload + b'\0', 0o100600)
elif change == 'extra-key':
    entries[0] = ('manifest.json', manifest[:-1] + b',"note":"x"}', 0o100600)
elif change == 'second-object':
    entries[0] = ('manifest.json', manifest + b'{}', 0o100600)
elif change == 'newline':
    entries[0] = ('manifest.json', manifest + b'\n', 0o100600)
elif change == 'symlink':
    entries[1] = ('core.sqlite3', payload, 0o120777)
elif change == 'directory':
    entries.append(('dir/', b'', 0o040700))
elif change == 'parent':
    entries.append(('../core.sqlite3', payload, 0o100600))
elif change == 'no-manifest':
    entries[0] = ('manifest.txt', manifest, 0o100600)
elif change == 'other-schema':
    entries[0] = ('manifest.json', manifest_with(lambda m: m.update(revision='ffffffffffff')), 0o100600)
elif change == 'postgres':
    entries[0] = ('manifest.json', manifest_with(lambda m: m.update(engine='postgresql')), 0o100600)
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_STORED) as z:
    for name, data, mode in entries:
        info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = mode << 16
        z.writestr(info, data)
)";

// GoogleTest builds a new fixture object for every test, so each one starts from a backup made
// anew in SetUp.
class ArchiveTest : public ::testing::Test {
 protected:
  // The database has to exist before Backup reads it. A fatal failure here makes GoogleTest skip
  // the test body, so no test runs without b.zip.
  void SetUp() override {
    MakeCoreDatabase(dir_.Join("core.db"));
    auto made = Backup(
        kNoStop, BackupOptions{"sqlite", dir_.Join("core.db"), "", dir_.Join("b.zip"), nullptr});
    ASSERT_TRUE(made) << made.error().Message();
  }
  testutil::TempDir dir_;
};

TEST_F(ArchiveTest, StandardReadersSeeTheFixedLayout) {
  // Compression type 0 means stored without compression, and the upper 16 bits of the external
  // attributes hold the Unix mode: 0o100600 is a regular file that only its owner can read and
  // write.
  constexpr char kInspect[] = R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    m = json.loads(z.read('manifest.json'))
    print([i.filename for i in infos])
    print(all(i.compress_type == 0 and i.date_time == (1980, 1, 1, 0, 0, 0) and
              (i.external_attr >> 16) == 0o100600 for i in infos))
    print(list(m.keys()))
    for p in m['payloads']:
        data = z.read(p['path'])
        print(p['path'], hashlib.sha256(data).hexdigest() == p['sha256'], len(data) == p['size'])
)";
  auto out = oracle::RunPython(kInspect, {dir_.Join("b.zip")});
  ASSERT_TRUE(out);
  // json.loads keeps the order of keys, so this text fixes the order in which the manifest is
  // written as well as the set of keys. A SQLite backup has no tables key.
  EXPECT_EQ(*out,
            "['manifest.json', 'core.sqlite3']\nTrue\n['schema_version', 'format', 'engine', "
            "'scope', 'created_at', 'revision', 'schema_marker', 'head_revision', "
            "'known_revisions', 'payloads', 'runtime_state_included', "
            "'quiescent_workspace_snapshot_required_for_runtime_rollback']\ncore.sqlite3 True "
            "True\n");
}

TEST_F(ArchiveTest, TamperedArchivesAreRefused) {
  struct Case {
    std::string change;
    std::string want;  // empty: extracted
  };
  // "none" matches no branch of the script, so it shows that a plain rewrite is still accepted.
  // "flip" inverts the lowest bit of byte 100 and zipfile computes a new CRC, which leaves the
  // SHA-256 to reveal it; "longer" changes the size and gets another message. "symlink" keeps name
  // and bytes and differs only in the file type bits of its mode.
  const Case cases[] = {
      {"none", ""},
      {"newline", ""},
      {"extra", "unexpected archive members"},
      {"case", "unsafe archive member"},
      {"flip", "payload checksum mismatch"},
      {"longer", "payload is unavailable"},
      {"extra-key", "invalid manifest"},
      {"second-object", "trailing manifest data"},
      {"symlink", "unsafe archive member"},
      {"directory", "unsafe archive member"},
      {"parent", "unsafe archive member"},
      {"no-manifest", "manifest is unavailable"},
      {"other-schema", "manifest authority is invalid"},
  };
  for (const Case& c : cases) {
    // Every change gets its own archive and output directory, so no case can find files extracted
    // by another.
    const std::string archive = dir_.Join(c.change + ".zip");
    ASSERT_TRUE(oracle::RunPython(kRewrite, {dir_.Join("b.zip"), archive, c.change})) << c.change;
    auto got = ExtractBackupArchive(kNoStop, archive, dir_.Join("out-" + c.change));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.change << ": " << got.error().Message();
      // Hashes the extracted file again, so success also means that the bytes on disk are the ones
      // the manifest describes.
      EXPECT_EQ(*SHA256File(got->files.at("core.sqlite3")), got->manifest.payloads[0].sha256);
    } else {
      ASSERT_FALSE(got) << c.change;
      EXPECT_TRUE(errors::Is(got.error(), kErrIntegrity)) << c.change;
      EXPECT_EQ(got.error().Message(), "database backup failed integrity checks: " + c.want)
          << c.change;
    }
  }
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // extraction opens the file.
  std::ofstream(dir_.Join("garbage.zip")) << "not a zip at all";
  auto garbage = ExtractBackupArchive(kNoStop, dir_.Join("garbage.zip"), dir_.Join("out-garbage"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(), "database backup failed integrity checks: invalid archive");
}

// A staged payload whose bytes are no longer the digested ones (same size, or not) is refused
// while the archive is written, and no archive is left.
TEST_F(ArchiveTest, ChangedStagedPayloadIsRefused) {
  const std::string staged = dir_.Join("staged.bin");
  const std::string original(4096, 'p');
  { std::ofstream(staged, std::ios::binary) << original; }
  // The braces around the stream close it first, so the digest covers all 4096 bytes. It is taken
  // once, before any case rewrites the file.
  const std::string sha256 = *SHA256File(staged);
  struct Case {
    std::string name;
    std::string bytes;  // what the staged file holds when the archive is written
  };
  std::string flipped = original;
  // Replaces one 'p' and keeps the length at 4096, so a size comparison alone would miss it. The
  // other two changed cases have 4097 bytes and 1 byte.
  flipped[100] = 'q';
  const Case cases[] = {
      {"same", original}, {"flipped", flipped}, {"longer", original + "x"}, {"shorter", "p"}};
  for (const Case& c : cases) {
    { std::ofstream(staged, std::ios::binary | std::ios::trunc) << c.bytes; }
    Manifest m = ValidSQLite();
    // Digest and size always describe the original content, whatever the staged file holds at this
    // point.
    m.payloads = {Payload{"core.sqlite3", sha256, static_cast<int64_t>(original.size())}};
    // A separate name per case matters for the existence check below: the archive that "same"
    // leaves behind must not be mistaken for a leftover of a refused one.
    const std::string archive = dir_.Join(c.name + "-staged.zip");
    Status written =
        WriteBackupArchive(kNoStop, archive, {StagedPayload{m.payloads[0], staged}}, m);
    // This case shows that the manifest and the staging are acceptable as they are, so the
    // refusals of the others come from the changed bytes.
    if (c.name == "same") {
      EXPECT_TRUE(written) << written.error().Message();
      continue;
    }
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(errors::Is(written.error(), kErrIntegrity)) << c.name;
    EXPECT_EQ(written.error().Message(),
              "database backup failed integrity checks: staged payload changed")
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(archive)) << c.name;
  }
}

}  // namespace
}  // namespace darovidiz::dbops
