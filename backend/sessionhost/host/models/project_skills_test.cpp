/*
 * Checks the project skill listing against real directories, links and files in a temporary
 * directory, then the front-matter parsing on plain strings, and last the host's read of a
 * recorded skill by digest. The listing tests build a workspace, call ProjectSkills and compare
 * ids, contexts or the error text. Digests and the choice of entries in a large directory are
 * compared with outside tools, sha256sum and Python, so the tests don't repeat the code they
 * check. The host test follows one skill through connect, read and lease refresh.
 */
#include "sessionhost/host/models/project_skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/oracle/oracle.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host_errors.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace stdfs = std::filesystem;

// Creates the parent directories as needed. A failed open ends only this helper, since ASSERT_NE
// returns from the function it stands in; the test is marked failed but its body goes on.
void Write(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

class ProjectSkillsTest : public ::testing::Test {
 public:
  // Only names the path: a test creates the workspace itself, directly or by writing a skill into
  // it.
  std::string Root() { return dir_.Join("ws"); }
  std::string Skills() { return Root() + "/.agents/skills"; }
  void Skill(const std::string& id, const std::string& content) {
    Write(Skills() + "/" + id + "/SKILL.md", content);
  }
  std::vector<std::string> Ids(const ProjectSkillListing& l) {
    std::vector<std::string> ids;
    for (const CatalogEntry& e : l.entries) ids.push_back(e.id);
    return ids;
  }
  testutil::TempDir dir_;
};

TEST_F(ProjectSkillsTest, RootAndDirectories) {
  struct Case {
    const char* name;
    std::function<std::string(ProjectSkillsTest&)> setup;  // gives the root
    std::string error;                                     // empty: an empty listing
  };
  const Case cases[] = {
      {"empty root", [](ProjectSkillsTest&) { return std::string(); }, ""},
      {"relative root", [](ProjectSkillsTest&) { return std::string("ws"); }, "invalid"},
      {"root with a NUL", [](ProjectSkillsTest& t) { return t.Root() + std::string(1, '\0'); },
       "invalid"},
      {"missing .agents",
       [](ProjectSkillsTest& t) {
         stdfs::create_directories(t.Root());
         return t.Root();
       },
       ""},
      {"missing skills",
       [](ProjectSkillsTest& t) {
         stdfs::create_directories(t.Root() + "/.agents");
         return t.Root();
       },
       ""},
      {"root a symlink",
       [](ProjectSkillsTest& t) {
         // The link's target holds a valid skill, so a listing that followed the link would return
         // "plan" instead of the expected error. The linked .agents and skills cases below are
         // built the same way.
         t.Skill("plan", "Plan.");
         stdfs::create_directory_symlink(t.Root(), t.dir_.Join("link"));
         return t.dir_.Join("link");
       },
       std::string(kErrRootIndirect)},
      {"root a file",
       [](ProjectSkillsTest& t) {
         Write(t.dir_.Join("file"), "x");
         return t.dir_.Join("file");
       },
       std::string(kErrRootIndirect)},
      {".agents a symlink",
       [](ProjectSkillsTest& t) {
         Write(t.dir_.Join("elsewhere/skills/plan/SKILL.md"), "Plan.");
         stdfs::create_directories(t.Root());
         stdfs::create_directory_symlink(t.dir_.Join("elsewhere"), t.Root() + "/.agents");
         return t.Root();
       },
       std::string(kErrAgentsDirIndirect)},
      {"skills a symlink",
       [](ProjectSkillsTest& t) {
         Write(t.dir_.Join("elsewhere/plan/SKILL.md"), "Plan.");
         stdfs::create_directories(t.Root() + "/.agents");
         stdfs::create_directory_symlink(t.dir_.Join("elsewhere"), t.Root() + "/.agents/skills");
         return t.Root();
       },
       std::string(kErrSkillsDirIndirect)},
      {"skills a file",
       [](ProjectSkillsTest& t) {
         Write(t.Root() + "/.agents/skills", "x");
         return t.Root();
       },
       std::string(kErrSkillsDirIndirect)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory; links and files left by the case before would
    // otherwise change its outcome.
    stdfs::remove_all(dir_.path());
    stdfs::create_directories(dir_.path());
    const std::string root = c.setup(*this);
    auto listed = ProjectSkills(root);
    // The error column has three forms: empty expects an empty listing, "invalid" expects
    // kErrInvalidRequest, and other text must equal the message exactly.
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().Message();
      EXPECT_TRUE(listed->entries.empty());
      EXPECT_TRUE(listed->contexts.empty());
    } else if (c.error == "invalid") {
      ASSERT_FALSE(listed);
      EXPECT_TRUE(errors::Is(listed.error(), kErrInvalidRequest));
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().Message(), c.error);
    }
  }
}

TEST_F(ProjectSkillsTest, WhichSkillsAreListed) {
  // Exactly 24576 bytes must still be listed, while "too-big" has one byte more and must not.
  const std::string exact(kMaxSkillFileBytes, 'a');
  Skill("exact", exact);
  Skill("too-big", exact + "a");
  // The content is valid, so the name alone has to keep this one out.
  Skill("Capital", "Capital.");
  // The explicit length of 3 is needed, as a string built from the bare literal would stop at the
  // NUL.
  Skill("with-nul", std::string("a\0b", 3));
  // The last byte opens a two-byte character that never ends, which makes the text invalid UTF-8.
  Skill("bad-utf8", "caf\xc3");
  Skill("empty", "");
  Write(dir_.Join("outside.md"), "Outside.");
  stdfs::create_directories(Skills() + "/linked");
  // Links are tried at both levels: here a real directory holds a linked SKILL.md, and on the next
  // line the skill directory itself is the link, to a skill that is listed under its own name.
  stdfs::create_symlink(dir_.Join("outside.md"), Skills() + "/linked/SKILL.md");
  stdfs::create_directory_symlink(Root() + "/.agents/skills/exact", Skills() + "/dir-link");
  stdfs::create_directories(Skills() + "/fifo");
  // Nothing ever writes to this FIFO, so a listing that tried to read it could hang instead of
  // failing.
  ASSERT_EQ(::mkfifo((Skills() + "/fifo/SKILL.md").c_str(), 0600), 0);
  stdfs::create_directories(Skills() + "/a-dir/SKILL.md");
  Write(Skills() + "/loose-file", "x");
  Skill("plain", "No front matter.\n");
  auto listed = ProjectSkills(Root());
  ASSERT_TRUE(listed) << listed.error().Message();
  // Of everything created above only these two remain, in name order; the bad ones are dropped
  // without an error.
  EXPECT_EQ(Ids(*listed), (std::vector<std::string>{"exact", "plain"}));
  const SkillContext& plain = listed->contexts.at("plain");
  EXPECT_EQ(plain.label, "plain");
  EXPECT_EQ(plain.description, "");
  EXPECT_EQ(plain.provenance, "project");
  EXPECT_EQ(plain.content, "No front matter.\n");
  // An independent digest of the file's bytes.
  auto digest = platform::oracle::RunCommand({"sha256sum", Skills() + "/plain/SKILL.md"});
  ASSERT_TRUE(digest);
  // sha256sum prints the file name after the digest, so only the first 64 characters are compared.
  EXPECT_EQ(plain.content_sha256, digest->substr(0, 64));
  // Index 1 is "plain", which sorts after "exact".
  EXPECT_EQ(listed->entries[1].content_sha256, plain.content_sha256);
  EXPECT_FALSE(listed->entries[1].native_invocation);
  EXPECT_EQ(listed->entries[1].skill_scope, "");
}

TEST_F(ProjectSkillsTest, EntryAndSkillBounds) {
  // 300 entries: only the 256 the directory yields first are looked at, and at most 64 of
  // them accepted, the first by name.
  stdfs::create_directories(Skills());
  for (int i = 0; i < 300; ++i) {
    char id[16];
    // Three digits with leading zeros make name order equal number order, s000 to s299.
    std::snprintf(id, sizeof id, "s%03d", i);
    Skill(id, "Skill.");
  }
  auto listed = ProjectSkills(Root());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->entries.size(), 64u);
  // Python reads the directory in the order it yields its entries: the first 256 of them, the
  // first 64 by name.
  auto expected = platform::oracle::RunCommand(
      {"python3", "-c",
       "import os,sys\nprint(' '.join(sorted(os.listdir(sys.argv[1])[:256])[:64]))", Skills()});
  ASSERT_TRUE(expected);
  std::string got;
  for (const CatalogEntry& e : listed->entries) got += (got.empty() ? "" : " ") + e.id;
  // Python's print ends its output with a newline, which the joined ids lack.
  EXPECT_EQ(got + "\n", *expected);

  // With 80 entries the cap of 256 isn't reached, so the directory's own order no longer matters
  // and the result is exactly the first 64 names, k00 to k63.
  stdfs::remove_all(Root());
  for (int i = 0; i < 80; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "k%02d", i);
    Skill(id, "Skill.");
  }
  listed = ProjectSkills(Root());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 64u);
  EXPECT_EQ(listed->entries.front().id, "k00");
  EXPECT_EQ(listed->entries.back().id, "k63");
}

TEST(SkillMetadata, FrontMatter) {
  const std::string long_name = std::string(119, 'n') + "\xc3\xa9" + "tail";  // é straddles 120
  struct Case {
    const char* name;
    std::string content, label, description;
  };
  // "no closing line" and "two lines" both lack the second "---". The first has three lines and is
  // parsed to its end; the second falls under the minimum of three and gives nothing.
  const Case cases[] = {
      {"quoted name", "---\nname: \"Planner\"\ndescription: 'Plans work.'\n---\nBody", "Planner",
       "Plans work."},
      {"carriage returns", "---\r\nname: Plan\r\n---\r\n", "Plan", ""},
      {"runs of white space", "---\nname:   Big \t  plan  \n---\n", "Big plan", ""},
      {"130-byte name", "---\nname: " + long_name + "\n---\n", std::string(119, 'n'), ""},
      {"no closing line", "---\nname: A\ndescription: B", "A", "B"},
      {"keys are exact", "---\nName: A\n---\n", "", ""},
      {"later key wins", "---\nname: A\nname: B\n---\n", "B", ""},
      {"after the front matter", "---\nx: 1\n---\nname: A\n", "", ""},
      {"two lines", "---\nname: A", "", ""},
      {"no front matter", "name: A\n\n\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillMetadata m = ProjectSkillMetadata(c.content);
    EXPECT_EQ(m.name, c.label);
    EXPECT_EQ(m.description, c.description);
  }
  // A text of one-byte characters is cut to the full limit, with nothing more dropped.
  EXPECT_EQ(BoundedSkillMetadata(std::string(250, 'd'), 240).size(), 240u);
}

class ProjectSkillReads : public testing::HostFixture {};

TEST_F(ProjectSkillReads, ConnectRecordsSkillsReadByDigest) {
  Write(dir_.Join("ws/.agents/skills/plan/SKILL.md"), "---\nname: Plan\n---\nPlan well.\n");
  Options o = BaseOptions();
  // The host takes its skills from this root, so the skill file is written before Connect.
  o.workspace_root = dir_.Join("ws");
  Build(o);
  // No lease yet: the lease fault, before any lookup.
  EXPECT_FALSE(host_->ReadProjectSkill("codex", "plan", std::string(64, 'a')));
  auto up = host_->Connect(ctx_, "codex", false);
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(up->skills);
  ASSERT_EQ(up->skills->size(), 1u);
  const CatalogEntry entry = up->skills->front();
  EXPECT_EQ(entry.id, "plan");
  EXPECT_EQ(entry.label, "Plan");
  EXPECT_EQ(entry.provenance, "project");
  auto read = host_->ReadProjectSkill("codex", "plan", entry.content_sha256);
  ASSERT_TRUE(read) << read.error().Message();
  // The read carries the receipt of the lease that Connect gave.
  EXPECT_EQ(read->receipt, up->receipt);
  EXPECT_EQ(read->skill.content, "---\nname: Plan\n---\nPlan well.\n");
  std::string upper = entry.content_sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A digest made only of decimal digits would be unchanged by upper-casing, and the kErrNotFound
  // check below would then prove nothing.
  ASSERT_NE(upper, entry.content_sha256);
  auto missing = host_->ReadProjectSkill("codex", "plan", upper);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrNotFound));
  // "Plan" is the skill's label, not its id. It is refused as malformed even with the right
  // digest, before any lookup.
  EXPECT_TRUE(errors::Is(host_->ReadProjectSkill("codex", "Plan", entry.content_sha256).error(),
                         kErrInvalidRequest));
  EXPECT_TRUE(
      errors::Is(host_->ReadProjectSkill("codex", "plan", "abc").error(), kErrInvalidRequest));
  // This host was never connected here, so the id and digest valid for codex don't help.
  EXPECT_FALSE(host_->ReadProjectSkill("claude_code", "plan", entry.content_sha256));

  // A lease refresh reads the skills again.
  Write(dir_.Join("ws/.agents/skills/plan/SKILL.md"), "Plan better.\n");
  auto renewed =
      host_->RefreshRuntimeLease(ctx_, "codex", up->receipt.lease_id, up->receipt.generation);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  // The old digest no longer matches the recorded skill, so whoever holds it must take the new one
  // from the renewed listing.
  EXPECT_FALSE(host_->ReadProjectSkill("codex", "plan", entry.content_sha256));
  ASSERT_TRUE(renewed->skills);
  EXPECT_TRUE(host_->ReadProjectSkill("codex", "plan", renewed->skills->front().content_sha256));
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
