/*
 * Checks File in three ways: against fixed URIs, against Python's own URL escaping, and by letting
 * SQLite open the result. The first test pins parameter order and the special cases, the second
 * covers the byte values 1 to 255, and the third shows that the escaped path leads back to the
 * same file name on disk. The Python test needs a working python3, and the SQLite test writes into
 * a temporary directory.
 */
#include "internal/sqliteuri/sqliteuri.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/sql/sql.h"
#include "testutil/testutil.h"

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::sqliteuri {
namespace {

namespace sql = platform::sql;

TEST(File, BuildsTheDocumentedURIs) {
  struct Case {
    std::string path;
    Params params;
    std::string want;
  };
  const Case cases[] = {
      {"/Users/user/.vantorel/workspaces/my-project-5f4e58e374808304/vantorel.db",
       {{"_pragma", {"foreign_keys(1)", "journal_mode(WAL)", "busy_timeout(5000)"}},
        {"_txlock", {"immediate"}}},
       "file:/Users/user/.vantorel/workspaces/my-project-5f4e58e374808304/"
       "vantorel.db?_pragma=foreign_keys%281%29&_pragma=journal_mode%28WAL%29&_pragma=busy_"
       "timeout%285000%29&_txlock=immediate"},
      {"/Users/user/My Files/a?b#c%d+e;\xc3\xa9.db",
       {},
       "file:/Users/user/My%20Files/a%3Fb%23c%25d+e;%C3%A9.db"},
      // Names in bytewise order, values in their stored order, a space in a value as "+".
      {"/d/x.db",
       {{"mode", {"ro"}},
        {"_txlock", {"immediate"}},
        {"_pragma", {"b(2)", "a(1)"}},
        {"Z", {"x y", "&="}}},
       "file:/d/x.db?Z=x+y&Z=%26%3D&_pragma=b%282%29&_pragma=a%281%29&_txlock=immediate&mode=ro"},
      {"/d/x.db", {{"_pragma", {}}}, "file:/d/x.db"},
      {"*", {}, "file:*"},
      {"**", {}, "file:%2A%2A"},
      {"", {}, "file:"},
      {"/a/$&+,:;=@~-_./b", {{"k", {"~-_."}}}, "file:/a/$&+,:;=@~-_./b?k=~-_."},
  };
  for (const Case& c : cases) EXPECT_EQ(File(c.path, c.params), c.want) << c.path;
}

// Python's urllib.parse gives the same escapes: quote with the path's safe set, quote_plus for
// the query.
TEST(File, MatchesPythonsURLEscaping) {
  std::vector<std::string> paths = {"/plain/path.db", "/sp ace/\t\n\r.db", "/a'b\"c`d\\e.db",
                                    "/\xe2\x82\xac/\xf0\x9f\x98\x80.db", "/x!*()[]{}<>|^.db"};
  std::string every;
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop. It
  // starts at 1, which leaves out the NUL byte.
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  paths.push_back(every);
  std::ostringstream script;
  script << "import sys, urllib.parse\n"
         << "for h in sys.argv[1:]:\n"
         << "    b = bytes.fromhex(h)\n"
         << "    print(\"file:\" + urllib.parse.quote(b, safe=\"$&+,/:;=@\") + \"?v=\" + "
            "urllib.parse.quote_plus(b, safe=\"\"))\n";
  std::vector<std::string> args;
  // Hex keeps newlines, quotes and bytes that are not valid UTF-8 intact on the command line; the
  // script turns them back with bytes.fromhex.
  for (const std::string& p : paths) args.push_back(platform::crypto::HexEncode(p));
  std::optional<std::string> out = platform::oracle::RunPython(script.str(), args);
  ASSERT_TRUE(out.has_value()) << "python3 failed";
  std::istringstream lines(*out);
  for (const std::string& p : paths) {
    std::string want;
    // The script prints one line per path in argument order. A newline inside a path is escaped as
    // "%0A", so it can't break this pairing.
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(File(p, {{"v", {p}}}), want);
  }
}

TEST(File, SQLiteOpensExactlyThePathWritten) {
  testutil::TempDir dir;
  // Unescaped, '?' and '#' would end the path early. The name with "%25" becomes "per%2525cent.db"
  // in the URI, and decoding that once gives the original name again.
  const std::string names[] = {"with space.db", "question?mark.db",   "hash#sign.db",
                               "per%25cent.db", "plus+semi;colon.db", "\xc3\xa9t\xc3\xa9.db"};
  for (const std::string& name : names) {
    const std::string path = dir.Join(name);
    const std::string uri = File(path, {{"_pragma", {"busy_timeout(5000)", "journal_mode(WAL)"}},
                                        {"_txlock", {"immediate"}}});
    auto db = sql::Db::Open(sql::Dialect::kSQLite, uri);
    ASSERT_TRUE(db) << uri << ": " << db.error().Message();
    // SQLite may put off creating the file until something is written, so a table is created
    // before the file is looked for.
    ASSERT_TRUE(db->With(platform::sync::Background()).Exec("CREATE TABLE t (x INTEGER)")) << uri;
    // A new database file does not start in WAL mode, so "wal" here shows that the _pragma
    // parameter got through the query.
    EXPECT_EQ(
        db->With(platform::sync::Background()).QueryRow("PRAGMA journal_mode").Text(0).value_or(""),
        "wal")
        << uri;
    (void)db->Close();
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << uri;
  }
  // Nothing else appeared beside them (the WAL companions aside).
  size_t databases = 0;
  // A path cut short would leave an additional file such as "question", which the count would
  // reveal.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) ++databases;
  }
  EXPECT_EQ(databases, std::size(names));
}

}  // namespace
}  // namespace darovidiz::sqliteuri
