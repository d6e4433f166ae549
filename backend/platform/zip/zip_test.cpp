/*
 * Writes archives with Writer and checks them with Python's zipfile as well as with Reader, so
 * that a mistake shared by both classes would still show. TextSource stands for streamed entries
 * and can be told to fail, which shows how a source's error travels through libzip into the
 * message of Close. Archives that Writer would not produce, with links and directories, are made
 * by Python for the Reader test. Each test works in its own temporary directory, and some check
 * what is left in it.
 */
#include "platform/zip/zip.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/fs/fs_error.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::platform::zip {
namespace {

namespace oracle = platform::oracle;

// A source of the given text that, at its end, fails as told (0: no failure, -1: inconsistent,
// else that errno), and counts its opens.
class TextSource : public EntrySource {
 public:
  TextSource(std::string text, int fail_at_end = 0) : text_(std::move(text)), fail_(fail_at_end) {}
  int64_t Size() const override { return static_cast<int64_t>(text_.size()); }
  // Starts again from the first byte, since the writer may open a source more than once.
  Status Open() override {
    ++opens;
    at_ = 0;
    return {};
  }
  Result<size_t> Read(char* data, size_t len) override {
    const size_t n = std::min(len, text_.size() - at_);
    // Failures wait until all text has been handed out, so libzip meets them in the middle of
    // writing the archive and not when it opens the source.
    if (n == 0 && fail_ == -1) return errors::Fail(kErrInconsistent);
    if (n == 0 && fail_ > 0) return errors::Fail(fs::SysError("read", "", fail_));
    text_.copy(data, n, at_);
    at_ += n;
    return n;
  }
  int opens = 0;

 private:
  std::string text_;
  int fail_ = 0;
  size_t at_ = 0;
};

// Each entry of the archive as Python's zipfile reads it: name, compression, date, Unix mode,
// the bytes' length and their text.
constexpr const char* kList = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.compress_type, i.date_time, oct(i.external_attr >> 16), i.file_size,
              z.read(i).decode())
)";

TEST(Writer, EntriesAreStoredWithFixedMetadataAndPythonReadsThem) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.zip");
  auto w = Writer::Open(path);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // The bytes are the writer's own: the caller's string may go at once.
  ASSERT_TRUE((*w)->AddBytes("manifest.json", std::string(R"({"a":1})")).has_value());
  // The streamed entry takes the path through SourceCallback, while the one before it is a plain
  // buffer; both must end up with the same settings.
  auto source = std::make_unique<TextSource>("streamed payload");
  ASSERT_TRUE((*w)->AddSource("dir/payload.bin", std::move(source)).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing before Close
  ASSERT_TRUE((*w)->Close().has_value());

  std::optional<std::string> listed = oracle::RunPython(kList, {path});
  ASSERT_TRUE(listed.has_value());
  // Compression type 0 means stored, and 0o100600 is the regular file type together with mode
  // 0600.
  EXPECT_EQ(*listed,
            "manifest.json 0 (1980, 1, 1, 0, 0, 0) 0o100600 7 {\"a\":1}\n"
            "dir/payload.bin 0 (1980, 1, 1, 0, 0, 0) 0o100600 16 streamed payload\n");

  // The reader gives the same entries back.
  auto r = Reader::Open(path);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ((*r)->Count(), 2);
  Result<Entry> first = (*r)->Stat(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "manifest.json");
  EXPECT_EQ(first->size, 7u);
  EXPECT_TRUE(first->regular);
  // The entry has 7 bytes, so a limit of 7 is just enough and 6 is refused.
  EXPECT_EQ((*r)->ReadEntry(0, 7).value(), R"({"a":1})");
  EXPECT_TRUE(errors::Is((*r)->ReadEntry(0, 6).error(), kErrEntryTooLarge));
  auto entry = (*r)->OpenEntry(1, "dir/payload.bin");
  ASSERT_TRUE(entry.has_value());
  std::string got(64, '\0');
  // The buffer is larger than the 16 bytes of the entry, so the count and not the buffer's size
  // tells what was read; the next read then gives 0.
  Result<size_t> n = (*entry)->Read(got.data(), got.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(got.substr(0, *n), "streamed payload");
  EXPECT_EQ((*entry)->Read(got.data(), got.size()).value(), 0u);
  EXPECT_TRUE((*entry)->Close().has_value());
  // With two entries the last index is 1, so 2 lies just past the end.
  EXPECT_FALSE((*r)->Stat(2).has_value());
}

// The expected texts pin the whole way of an error: -1 becomes libzip's inconsistency error, and
// an errno is recovered from the source's error and shown after libzip's own words.
TEST(Writer, AFailingSourceFailsTheArchiveByItsCause) {
  struct Case {
    int fail;
    std::string want;
  } cases[] = {
      {-1, "Zip archive inconsistent"},
      {ECANCELED, "Read error: Operation canceled"},
      {EIO, "Read error: Input/output error"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Join("a.zip");
    auto w = Writer::Open(path);
    ASSERT_TRUE(w.has_value());
    // Adding succeeds even with a failing source, because its bytes are not read before Close.
    ASSERT_TRUE((*w)->AddSource("x", std::make_unique<TextSource>("data", c.fail)).has_value());
    Status closed = (*w)->Close();
    ASSERT_FALSE(closed.has_value()) << c.want;
    EXPECT_EQ(closed.error().Message(), "write archive " + path + ": " + c.want);
    // Nothing was written, and no temporary file is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.want;
  }
}

TEST(Writer, DiscardWritesNothing) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.zip");
  {
    // The writer goes out of scope with an entry queued and without Close.
    auto w = Writer::Open(path);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->AddBytes("x", "y").has_value());
  }  // discarded by the destructor
  EXPECT_FALSE(std::filesystem::exists(path));
  // A directory that does not exist shows when the archive is written.
  auto w = Writer::Open(dir.Join("missing/a.zip"));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->AddBytes("x", "y").has_value());
  Status closed = (*w)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Message().starts_with("write archive " + dir.Join("missing/a.zip")))
      << closed.error().Message();
}

// Each entry tests another reason for the verdict. The link is refused by its Unix type bits, dir/
// by its trailing slash, and dosdir, which has no slash, only by the MS-DOS directory attribute.
// An entry without type bits is still a file.
TEST(Reader, DirectoriesAndLinksAreNoRegularEntries) {
  testutil::TempDir dir;
  const std::string path = dir.Join("p.zip");
  ASSERT_TRUE(oracle::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('file', 'x')
    z.writestr('dir/', '')
    link = zipfile.ZipInfo('link')
    link.external_attr = 0o120777 << 16
    z.writestr(link, 'file')
    dos = zipfile.ZipInfo('dosdir')
    dos.create_system = 0
    dos.external_attr = 0x10
    z.writestr(dos, '')
    plain = zipfile.ZipInfo('untyped')
    z.writestr(plain, 'y')
)",
                                {path})
                  .has_value());
  auto r = Reader::Open(path);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ((*r)->Count(), 5);
  // In the order in which the script wrote the entries: file, dir/, link, dosdir, untyped.
  const bool want[] = {true, false, false, false, true};
  for (uint64_t i = 0; i < 5; ++i) {
    Result<Entry> e = (*r)->Stat(i);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->regular, want[i]) << e->name;
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // Reader opens it.
  std::ofstream(dir.Join("garbage.zip")) << "not a zip";
  EXPECT_FALSE(Reader::Open(dir.Join("garbage.zip")).has_value());
}

}  // namespace
}  // namespace darovidiz::platform::zip
