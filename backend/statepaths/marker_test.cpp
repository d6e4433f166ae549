/*
 * Tests how verified databases are recorded in the two ownership markers. MarkTest lets Ensure lay
 * out the directories and write empty markers; each test then calls a marking function, often
 * after replacing a marker, and compares the file's full text. A successful mark appends the
 * missing names and rewrites the file in one fixed form. A refused or failed one must leave the
 * bytes exactly as they were, so most failure tests read the marker again at the end.
 */
#include "statepaths/marker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/fs/file.h"
#include "platform/fs/testing_immutable.h"
#include "statepaths/testing_state.h"

namespace darovidiz::statepaths {
namespace {

namespace fs = platform::fs;

// A marker with the given owned_files text, in the compact form a mark writes.
std::string Marker(const std::string& owned_files) {
  // Members stand in ascending key order, as a rewritten marker has them. A new marker puts
  // product_id before kind, so Marker("[]") and kNewMarker differ in text though they mean the
  // same.
  return "{\"format\":\"vantorel.user-data.v1\",\"kind\":\"backend-state\",\"owned_files\":" +
         owned_files + ",\"product_id\":\"com.vantorel.desktop\"}\n";
}

class MarkTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // Marking never creates a marker, so one has to be in place before a test starts.
    ASSERT_TRUE(Ensure(paths_));
  }
};

TEST_F(MarkTest, CoreDatabaseMarkedOnce) {
  ASSERT_TRUE(MarkVerifiedCoreDatabase(paths_));
  EXPECT_EQ(ReadText(WorkspaceMarker()),
            Marker("[\"vantorel.db\",\"vantorel.db-wal\",\"vantorel.db-shm\"]"));
  EXPECT_EQ(PermOf(WorkspaceMarker()), 0600u);
  EXPECT_EQ(ReadText(RuntimeMarker()), kNewMarker);
  // Replaced by rename, with no temporary file left behind.
  EXPECT_EQ(Entries(paths_.workspace_dir),
            (std::vector<std::string>{".vantorel-owned-data.json", "runtime"}));

  // A rewrite renames a new file over the marker and so changes the inode; the same inode after
  // the second call proves that nothing was written.
  const uint64_t inode = InodeOf(WorkspaceMarker());
  ASSERT_TRUE(MarkVerifiedCoreDatabase(paths_));
  EXPECT_EQ(InodeOf(WorkspaceMarker()), inode);  // nothing to add: not written again
}

// Names are kept in the order of the calls, not sorted: the journal is marked first and stays
// first.
TEST_F(MarkTest, RuntimeDatabasesAddInOrder) {
  ASSERT_TRUE(MarkVerifiedRuntimeDatabase("session-journal.db", paths_));
  ASSERT_TRUE(MarkVerifiedRuntimeDatabase("session-runtime.db", paths_));
  // All three journal names are already listed, so this call adds nothing and repeats none of
  // them.
  ASSERT_TRUE(MarkVerifiedRuntimeDatabase("session-journal.db", paths_));
  EXPECT_EQ(
      ReadText(RuntimeMarker()),
      Marker("[\"session-journal.db\",\"session-journal.db-wal\",\"session-journal.db-shm\","
             "\"session-runtime.db\",\"session-runtime.db-wal\",\"session-runtime.db-shm\"]"));
  EXPECT_EQ(ReadText(WorkspaceMarker()), kNewMarker);
  EXPECT_EQ(Entries(paths_.runtime_dir), std::vector<std::string>{".vantorel-owned-data.json"});
}

TEST_F(MarkTest, OnlyMissingNamesAreAppended) {
  // Another spelling of an accepted marker: white space, members in another order.
  WriteText(WorkspaceMarker(),
            "{ \"owned_files\": [\"vantorel.db-shm\"], \"kind\": \"backend-state\",\n"
            "  \"product_id\": \"com.vantorel.desktop\", \"format\": \"vantorel.user-data.v1\" }");
  ASSERT_TRUE(MarkVerifiedCoreDatabase(paths_));
  // The name already there keeps its place and the two missing ones follow it. The odd spacing and
  // member order are gone, since the whole marker is encoded anew.
  EXPECT_EQ(ReadText(WorkspaceMarker()),
            Marker("[\"vantorel.db-shm\",\"vantorel.db\",\"vantorel.db-wal\"]"));
}

TEST_F(MarkTest, RefusedRuntimeNameWritesNothing) {
  // Names must match one of the two runtime databases exactly: the core database, a companion
  // file, a name with a path in front and an empty name are all refused before either marker is
  // opened.
  for (const char* name : {"vantorel.db", "session-runtime.db-wal", "../session-runtime.db", ""}) {
    Status got = MarkVerifiedRuntimeDatabase(name, paths_);
    ASSERT_FALSE(got) << name;
    EXPECT_NE(errors::As<PathError>(got.error()), nullptr) << name;
  }
  EXPECT_EQ(ReadText(RuntimeMarker()), kNewMarker);
  EXPECT_EQ(ReadText(WorkspaceMarker()), kNewMarker);
}

TEST_F(MarkTest, MissingMarkerIsAnError) {
  ASSERT_EQ(::unlink(WorkspaceMarker().c_str()), 0);
  Status got = MarkVerifiedCoreDatabase(paths_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(fs::IsNotExist(got.error()));
  // The status error arrives without added text, so callers can still recognise a missing file.
  EXPECT_EQ(got.error().Message(), "lstat " + WorkspaceMarker() + ": No such file or directory");
  EXPECT_FALSE(fs::Lstat(WorkspaceMarker()));
}

TEST_F(MarkTest, BadLayoutIsRefusedFirst) {
  Paths bad = paths_;
  // The runtime directory exists and holds a valid marker, so only the layout check stands between
  // this call and a core name in the wrong marker.
  bad.workspace_dir = paths_.runtime_dir;
  Status got = MarkVerifiedCoreDatabase(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workspace directory is not beneath the Vantorel home");
  EXPECT_EQ(ReadText(RuntimeMarker()), kNewMarker);
}

TEST_F(MarkTest, SizeBound) {
  // A valid marker padded with white space to exactly the bound is read.
  const std::string body = Marker("[]");
  // Cutting 2 characters removes the closing brace and line feed; the padding goes in their place
  // and both are put back. The sum is (size - 2) + (16384 - size) + 2 = 16384.
  std::string exact = body.substr(0, body.size() - 2) +
                      std::string(kMaxOwnershipMarkerBytes - body.size(), ' ') + "}\n";
  ASSERT_EQ(exact.size(), kMaxOwnershipMarkerBytes);
  WriteText(WorkspaceMarker(), exact);
  ASSERT_TRUE(MarkVerifiedCoreDatabase(paths_));
  // The padding does not survive the rewrite, which encodes only the four members.
  EXPECT_EQ(ReadText(WorkspaceMarker()),
            Marker("[\"vantorel.db\",\"vantorel.db-wal\",\"vantorel.db-shm\"]"));

  std::string over = body.substr(0, body.size() - 2) +
                     std::string(kMaxOwnershipMarkerBytes + 1 - body.size(), ' ') + "}\n";
  // One byte over the bound is enough: the size from the status query refuses the file before it
  // is opened.
  ASSERT_EQ(over.size(), kMaxOwnershipMarkerBytes + 1);
  WriteText(RuntimeMarker(), over);
  Status got = MarkVerifiedRuntimeDatabase("session-runtime.db", paths_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ownership marker must be a small regular file");
  EXPECT_EQ(ReadText(RuntimeMarker()), over);
}

TEST_F(MarkTest, MarkerMustBeARegularFile) {
  // A link to a valid marker is refused, and so is a directory.
  WriteText(tmp_.Join("elsewhere.json"), Marker("[]"));
  ASSERT_EQ(::unlink(WorkspaceMarker().c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere.json").c_str(), WorkspaceMarker().c_str()), 0);
  ASSERT_EQ(::unlink(RuntimeMarker().c_str()), 0);
  ASSERT_EQ(::mkdir(RuntimeMarker().c_str(), 0700), 0);
  // Both calls finish before the loop body first runs, because the list is built as a whole.
  for (Status got : {MarkVerifiedCoreDatabase(paths_),
                     MarkVerifiedRuntimeDatabase("session-journal.db", paths_)}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "ownership marker must be a small regular file");
    EXPECT_NE(errors::As<SafetyError>(got.error()), nullptr);
  }
  // The link's target was neither read as a marker nor rewritten through the link.
  EXPECT_EQ(ReadText(tmp_.Join("elsewhere.json")), Marker("[]"));
}

TEST_F(MarkTest, ForeignMarkersAreRefusedAndLeftAlone) {
  // The three identity members, all valid; a row adds owned_files to reach the required four.
  const std::string id =
      "\"format\":\"vantorel.user-data.v1\",\"kind\":\"backend-state\","
      "\"product_id\":\"com.vantorel.desktop\"";
  // Rows follow the order of the checks: member count, identity, kind of list, then the names.
  // Each is valid up to the check it aims at: "product" in place of "product_id" still makes four
  // members and fails on identity. A JSON null counts as an object with no members and so fails on
  // the count.
  struct Case {
    bool runtime;
    std::string content;
    std::string want;
  } cases[] = {
      {false, "{" + id + ",\"owned_files\":[],\"extra\":1}", "unknown ownership marker schema"},
      {false, "{\"format\":\"vantorel.user-data.v1\",\"owned_files\":[]}",
       "unknown ownership marker schema"},
      {false, "null", "unknown ownership marker schema"},
      {false, "{}", "unknown ownership marker schema"},
      {false,
       "{\"format\":\"vantorel.user-data.v2\",\"kind\":\"backend-state\",\"product_id\":"
       "\"com.vantorel.desktop\",\"owned_files\":[]}",
       "unknown ownership marker identity"},
      {false,
       "{\"format\":\"vantorel.user-data.v1\",\"kind\":\"backend-state\",\"product\":"
       "\"com.vantorel.desktop\",\"owned_files\":[]}",
       "unknown ownership marker identity"},
      {true,
       "{\"format\":\"vantorel.user-data.v1\",\"kind\":1,\"product_id\":"
       "\"com.vantorel.desktop\",\"owned_files\":[]}",
       "unknown ownership marker identity"},
      {false,
       "{\"format\":\"vantorel.user-data.v1\",\"kind\":\"backend-state\",\"product_id\":"
       "\"org.other.app\",\"owned_files\":[]}",
       "unknown ownership marker identity"},
      {false, "{" + id + ",\"owned_files\":null}", "unknown ownership file list"},
      {false, "{" + id + ",\"owned_files\":\"vantorel.db\"}", "unknown ownership file list"},
      {true, "{" + id + ",\"owned_files\":[\"session-runtime.db\",7]}",
       "unknown ownership file list"},
      {false, "{" + id + ",\"owned_files\":[\"vantorel.db\",\"vantorel.db\"]}",
       "unknown ownership file claim"},
      {false, "{" + id + ",\"owned_files\":[\"session-journal.db\"]}",
       "unknown ownership file claim"},
      {true, "{" + id + ",\"owned_files\":[\"vantorel.db\"]}", "unknown ownership file claim"},
      {true, "{" + id + ",\"owned_files\":[\"notes.txt\"]}", "unknown ownership file claim"},
  };
  for (const Case& c : cases) {
    const std::string marker = c.runtime ? RuntimeMarker() : WorkspaceMarker();
    WriteText(marker, c.content);
    // The marking function goes with the directory, since it decides which names a marker may
    // list: "vantorel.db" is refused in the runtime marker and "session-journal.db" in the
    // workspace one.
    Status got = c.runtime ? MarkVerifiedRuntimeDatabase("session-runtime.db", paths_)
                           : MarkVerifiedCoreDatabase(paths_);
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().Message(), c.want) << c.content;
    EXPECT_NE(errors::As<SafetyError>(got.error()), nullptr) << c.content;
    EXPECT_EQ(ReadText(marker), c.content);
  }
  // A marker that is not JSON at all fails to decode; that error is returned as it is.
  for (const char* content : {"", "{\"format\":", "[1,2]", "{} {}"}) {
    WriteText(WorkspaceMarker(), content);
    Status got = MarkVerifiedCoreDatabase(paths_);
    ASSERT_FALSE(got) << content;
    // These are plain errors, not safety errors. That includes "[1,2]", which does decode but is
    // refused because an array is no marker object.
    EXPECT_EQ(errors::As<SafetyError>(got.error()), nullptr) << got.error().Message();
    EXPECT_EQ(ReadText(WorkspaceMarker()), content);
  }
}

TEST_F(MarkTest, FailedReplacementLeavesTheOldMarkerWhole) {
  // Only the marker is frozen, not its directory, so the temporary file can still be written and
  // the rename over the marker is the step that fails.
  fs::Immutable frozen(WorkspaceMarker());
  if (!frozen.Ok()) GTEST_SKIP() << "cannot make a file immutable here";
  Status got = MarkVerifiedCoreDatabase(paths_);
  ASSERT_FALSE(got);
  // The leading text is added for a failed rename only. The temporary name varies in the middle,
  // so the start and the end of the message are compared separately.
  EXPECT_TRUE(got.error().Message().starts_with("update verified ownership: rename " +
                                                paths_.workspace_dir + "/.vantorel-ownership-"))
      << got.error().Message();
  EXPECT_TRUE(
      got.error().Message().ends_with(".tmp " + WorkspaceMarker() + ": Operation not permitted"))
      << got.error().Message();
  EXPECT_EQ(fs::ErrnoOf(got.error()), EPERM);
  EXPECT_EQ(ReadText(WorkspaceMarker()), kNewMarker);
  // The temporary file must be gone even though it never took the marker's name.
  EXPECT_EQ(Entries(paths_.workspace_dir),
            (std::vector<std::string>{".vantorel-owned-data.json", "runtime"}));
}

// A new marker is put together as text without the encoder, so its exact bytes are pinned here.
TEST(NewOwnershipMarkerTest, Bytes) { EXPECT_EQ(NewOwnershipMarkerBytes(), kNewMarker); }

}  // namespace
}  // namespace darovidiz::statepaths
