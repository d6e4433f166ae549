/*
 * Builds real notices folders on disk and compares the loader's exact JSON or exact error text. A
 * fixture owns one temporary folder; tests first create files in it, then build index entries from
 * them, because an entry takes its digest and size from the file on disk. Most refusals come from
 * a table whose cases start from a valid folder and spoil one thing, so the expected message shows
 * which check stopped the load. The last test goes through the HTTP handler instead.
 */
#include "gateway/notices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::gateway {
namespace {

namespace oracle = platform::oracle;

// Binary mode keeps the bytes as given, and an existing file is replaced.
void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The digest comes from an external tool, so the expected value does not rest on the hashing code
// under test. If the tool fails the result is empty, which is not a valid digest.
std::string Sha256sum(const std::string& path) {
  auto out = oracle::RunPython(R"(
import subprocess, sys
print(subprocess.run(["sha256sum", sys.argv[1]], capture_output=True, check=True).stdout.decode().split()[0], end="")
)",
                               {path});
  return out.value_or("");
}

// Appends blanks to the file at path until it is size bytes long.
void PadTo(const std::string& path, size_t size) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // The size must not be below the current length, since the subtraction is unsigned. Blanks after
  // the closing brace are legal JSON whitespace, so padding changes only the length.
  out << std::string(size - static_cast<size_t>(st.st_size), ' ');
}

struct Evidence {
  std::string component, source, path;
  std::string extra;  // further members, JSON text after a comma
};

// A notices folder: evidence/<name> files and an index listing them with sizes and digests
// from sha256sum.
class Fixture {
 public:
  Fixture() {
    ::mkdir(dir_.Join("evidence").c_str(), 0700);
    ::mkdir(dir_.Join("evidence/a").c_str(), 0700);
  }
  // The parent folder must exist already; the constructor creates evidence and evidence/a.
  std::string File(const std::string& rel, const std::string& content) {
    Write(dir_.Join(rel), content);
    return rel;
  }
  // One index entry for file rel (which must exist unless size and digest are given).
  std::string Entry(const std::string& component, const std::string& source,
                    const std::string& path, const std::string& file, const std::string& extra = "",
                    std::string digest = "", int64_t size = INT64_MIN) {
    // Path and file are separate arguments so that an entry can list a bad path while its digest
    // and size come from a real file.
    if (digest.empty()) digest = Sha256sum(dir_.Join(file));
    // INT64_MIN stands for "measure the file", which leaves -1 free to be written into the index
    // as a bad size.
    if (size == INT64_MIN) {
      struct stat st {};
      ::stat(dir_.Join(file).c_str(), &st);
      size = st.st_size;
    }
    // The values are pasted in without escaping, so a caller passes JSON text; extra has to begin
    // with its own comma.
    return R"({"component":")" + component + R"(","source":")" + source + R"(","path":")" + path +
           R"(","sha256":")" + digest + R"(","size":)" + std::to_string(size) + extra + "}";
  }
  // Cases replace head to spoil the top-level members while the evidence stays valid.
  void Index(const std::vector<std::string>& entries,
             const std::string& head = R"("schema_version":1,"release_specific":true)") {
    std::string text = "{" + head + R"(,"evidence":[)";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    Write(dir_.Join("index.json"), text + "]}");
  }
  const testutil::TempDir& dir() const { return dir_; }

 private:
  testutil::TempDir dir_;
};

TEST(NoticesTest, GroupsByComponentWithSortedSourcesFilesAndTheFirstHomepage) {
  Fixture f;
  f.File("evidence/a/LICENSE", "MIT <licence> & co\n");
  f.File("evidence/a/NOTICE", "notice\n");
  f.File("evidence/b", "own\n");
  f.File("evidence/c", "scoped\n");
  f.Index({
      f.Entry("npm:left-pad@1.2.0", "b", "evidence/a/NOTICE", "evidence/a/NOTICE",
              R"(,"license":"MIT","homepage":"https://z.example")"),
      f.Entry("npm:left-pad@1.2.0", "a", "./evidence/a/LICENSE", "evidence/a/LICENSE",
              R"(,"license_expression":"MIT","homepage":"https://a.example")"),
      f.Entry("application:Vantorel", "self", "evidence/b", "evidence/b"),
      f.Entry("npm:@scope/pkg@2", "s", "evidence/c", "evidence/c", R"(,"spdx":7)"),
  });
  auto got = LoadPackagedNotices(f.dir().path());
  ASSERT_TRUE(got) << got.error().Message();
  // Compares the whole text, which pins member order, the escaping of "<", ">" and "&", and the
  // final line feed.
  EXPECT_EQ(
      *got,
      R"({"schema_version":1,"release_specific":true,"source":"packaged notices/index.json","packages":[)"
      R"({"ecosystem":"npm","name":"@scope/pkg","version":"2","license_expression":"License / terms identifier unavailable","homepage":null,"source":"s","notice_files":[{"path":"evidence/c","text":"scoped\n"}]},)"
      R"({"ecosystem":"npm","name":"left-pad","version":"1.2.0","license_expression":"MIT","homepage":"https://a.example","source":"a; b","notice_files":[)"
      R"({"path":"evidence/a/LICENSE","text":"MIT \u003clicence\u003e \u0026 co\n"},{"path":"evidence/a/NOTICE","text":"notice\n"}]}]})"
      "\n");
}

TEST(NoticesTest, VersionSplitsAtTheLastInnerAt) {
  struct Case {
    std::string identity, name, version;
  };
  // The version is written as JSON text, quotes included, so that null and a string can be
  // searched for in the same way.
  for (const Case& c : std::vector<Case>{{"npm:@a@1", "@a", "\"1\""},
                                         {"npm:@a", "@a", "null"},
                                         {"npm:a@", "a@", "null"},
                                         {"deb:zlib", "zlib", "null"}}) {
    SCOPED_TRACE(c.identity);
    Fixture f;
    f.File("evidence/x", "x");
    f.Index({f.Entry(c.identity, "s", "evidence/x", "evidence/x")});
    auto got = LoadPackagedNotices(f.dir().path());
    ASSERT_TRUE(got) << got.error().Message();
    // The search text spans name and version together, so both must belong to the same package.
    EXPECT_NE(got->find(R"("name":")" + c.name + R"(","version":)" + c.version), std::string::npos)
        << *got;
  }
}

TEST(NoticesTest, RefusalTable) {
  const std::string malformed = "the installed notices manifest is malformed";
  const std::string unsafe = "packaged notices contain an unsafe evidence path";
  const std::string integrity = "a packaged notice file failed its manifest integrity check";
  const std::string record = "the installed notices manifest contains an invalid record";
  struct Case {
    std::string name;
    std::function<void(Fixture&)> build;
    std::string want;
  };
  // An empty want means that the load has to succeed; those cases mark the accepted side of a
  // limit.
  const std::vector<Case> cases = {
      {"release false",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x")},
                 R"("schema_version":1,"release_specific":false)");
       },
       malformed},
      {"schema 2",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x")},
                 R"("schema_version":2,"release_specific":true)");
       },
       malformed},
      {"empty evidence", [](Fixture& f) { f.Index({}); }, malformed},
      {"trailing data",
       [](Fixture& f) { Write(f.dir().Join("index.json"), R"({"schema_version":1} x)"); },
       malformed},
      {"no index", [](Fixture&) {}, "the installed notices manifest is unavailable or malformed"},
      {"index of exactly 32 MiB",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x")});
         // The padding counts towards the limit: index and blanks together make exactly 32 MiB,
         // which is still accepted.
         PadTo(f.dir().Join("index.json"), 32u << 20);
       },
       ""},
      {"index one byte over 32 MiB",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x")});
         // The document is still valid JSON, so only its length can be the cause, and the message
         // is the one for an index that cannot be read.
         PadTo(f.dir().Join("index.json"), (32u << 20) + 1);
       },
       "the installed notices manifest is unavailable or malformed"},
      {"upper-case digest",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         std::string d = Sha256sum(f.dir().Join("evidence/x"));
         // Only the case of the digest changes, so success shows that it is lowered before the
         // comparison.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x", "", d)});
       },
       ""},
      {"short digest",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x", "", "abc")});
       },
       record},
      {"negative size",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // The empty digest argument asks for the real one, leaving the size as the only bad
         // field.
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x", "", "", -1)});
       },
       record},
      {"no source",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // A source of one blank is trimmed to nothing and counts as missing.
         f.Index({f.Entry("a:b", " ", "evidence/x", "evidence/x")});
       },
       record},
      {"duplicate",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // The components differ, so it is the repeated path that is refused.
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x"),
                  f.Entry("a:c", "s", "evidence/x", "evidence/x")});
       },
       "the installed notices manifest contains duplicate evidence"},
      {"dot dot",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // The first ".." removes "evidence"; the second has nothing to remove and stays in front
         // of "x".
         f.Index({f.Entry("a:b", "s", "evidence/../../x", "evidence/x")});
       },
       unsafe},
      {"absolute",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.Index({f.Entry("a:b", "s", "/evidence/x", "evidence/x")});
       },
       unsafe},
      {"backslash",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // Four backslashes here are two in the JSON text and one in the decoded path.
         f.Index({f.Entry("a:b", "s", "evidence\\\\x", "evidence/x")});
       },
       unsafe},
      {"evidence alone",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // Cleaning leaves a single part, and at least one more is needed below "evidence".
         f.Index({f.Entry("a:b", "s", "evidence", "evidence/x")});
       },
       unsafe},
      {"outside evidence",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         ::mkdir(f.dir().Join("notes").c_str(), 0700);
         f.File("notes/x", "x");
         // The file exists and its digest and size match, so only its place outside evidence can
         // refuse it.
         f.Index({f.Entry("a:b", "s", "notes/x", "notes/x")});
       },
       unsafe},
      {"back out of evidence to another folder",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         ::mkdir(f.dir().Join("notes").c_str(), 0700);
         f.File("notes/x", "x");
         // The path starts with "evidence/" but cleans to notes/x, a file that exists and matches;
         // a test of the prefix alone would let it through.
         f.Index({f.Entry("a:b", "s", "evidence/../notes/x", "notes/x")});
       },
       unsafe},
      {"colon",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // No file c:x is created: the path is refused before anything is read.
         f.Index({f.Entry("a:b", "s", "evidence/c:x", "evidence/x")});
       },
       unsafe},
      {"linked file",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         (void)::symlink(f.dir().Join("evidence/x").c_str(), f.dir().Join("evidence/l").c_str());
         // The link leads to a file with the right digest and size, so the refusal can come only
         // from the link itself.
         f.Index({f.Entry("a:b", "s", "evidence/l", "evidence/x")});
       },
       integrity},
      {"linked folder",
       [](Fixture& f) {
         f.File("evidence/a/x", "x");
         (void)::symlink(f.dir().Join("evidence/a").c_str(), f.dir().Join("evidence/la").c_str());
         // Here the file is regular and only a parent is a link, which the walk over the parent
         // folders has to notice.
         f.Index({f.Entry("a:b", "s", "evidence/la/x", "evidence/a/x")});
       },
       integrity},
      {"missing file",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // Digest and size belong to evidence/x, while the listed evidence/y does not exist; a
         // missing file gives the integrity message, not one of its own.
         f.Index({f.Entry("a:b", "s", "evidence/y", "evidence/x")});
       },
       integrity},
      {"size mismatch",
       [](Fixture& f) {
         f.File("evidence/x", "xy");
         // The digest fits both bytes of "xy", so the recorded length of 1 is the only mismatch.
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x", "", "", 1)});
       },
       integrity},
      {"digest mismatch",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.File("evidence/y", "y");
         // Both files are one byte long, so the size agrees and the digest alone decides.
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x", "",
                          Sha256sum(f.dir().Join("evidence/y")))});
       },
       integrity},
      {"not UTF-8",
       [](Fixture& f) {
         // The byte 0xFF never occurs in UTF-8. Size and digest match, so the load gets as far as
         // the text check.
         f.File("evidence/x", "\xff");
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x")});
       },
       "a packaged notice file is not valid UTF-8"},
      {"identity without colon",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         // File checks come before the identity check, so the entry needs a valid file to reach
         // it.
         f.Index({f.Entry("npm", "s", "evidence/x", "evidence/x")});
       },
       "the installed notices manifest contains an invalid component identity"},
      {"identity empty name",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.Index({f.Entry("npm:", "s", "evidence/x", "evidence/x")});
       },
       "the installed notices manifest contains an invalid component identity"},
      {"licence conflict",
       [](Fixture& f) {
         f.File("evidence/x", "x");
         f.File("evidence/y", "y");
         // The two records use different keys, which shows that the comparison is between the
         // chosen values, whatever member they came from.
         f.Index({f.Entry("a:b", "s", "evidence/x", "evidence/x", R"(,"license":"MIT")"),
                  f.Entry("a:b", "s", "evidence/y", "evidence/y", R"(,"terms":"BSD")")});
       },
       "the installed notices manifest contains conflicting license identifiers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files and links left by one cannot affect the next.
    Fixture f;
    c.build(f);
    auto got = LoadPackagedNotices(f.dir().path());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Outside the table because the cases there always load the fixture's own folder.
  auto blank = LoadPackagedNotices(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "the installed notices directory is unavailable");
}

TEST(NoticesTest, TheHandlerAnswersOnlyGETWithoutAQuery) {
  Fixture f;
  // No index is written, so the one permitted request ends in the 503 answer and its reason can be
  // checked.
  auto handler = PackagedNoticesHandler(f.dir().path());
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "", 405, "{\"code\":\"method_not_allowed\"}\n"},
           {"HEAD", "", 405, "{\"code\":\"method_not_allowed\"}\n"},
           {"GET", "a=1", 405, "{\"code\":\"method_not_allowed\"}\n"},
           {"GET", "", 503,
            "{\"code\":\"packaged_notices_unavailable\",\"detail\":\"the installed notices "
            "manifest is unavailable or malformed\"}\n"}}) {
    platform::http::Request request;
    request.method = c.method;
    request.raw_query = c.query;
    platform::http::Response response;
    handler->Serve(request, response);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Checked for each row, so refused requests must carry the header as well.
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace darovidiz::gateway
