/*
 * Checks the derivation of workspace keys and state paths with an injected environment and home
 * directory, so that most cases do not depend on the machine's own settings. Fixed keys and a
 * separate Python computation pin the slug and hash, because a changed key would send a workspace
 * to another state directory. The remaining tests use real directories and links to cover missing
 * roots, aliases and failures, and tables to cover the order of refusals and the choice of home.
 * Expected roots below a temporary directory are compared as written, which needs that directory's
 * own path to pass through no links.
 */
#include "statepaths/paths.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/file.h"
#include "statepaths/internal.h"
#include "testutil/testutil.h"

#include "platform/oracle/oracle.h"

namespace darovidiz::statepaths {
namespace {

using testutil::TempDir;

// The returned lookup owns its map, so it may outlive the argument it was built from. A name not
// in the map reads as not set, which differs from one set to an empty string.
LookupEnv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Yields the given text unchecked, so a test can also hand in an empty or relative home.
HomeDirFunc Home(std::string home) {
  return [home = std::move(home)]() -> Result<std::string> { return home; };
}

// VANTOREL_HOME is set here, so the home function must not be consulted; "/unused" would show up
// in the paths if it were.
Result<Paths> ResolveUnderStateHome(std::string_view root, std::string_view id = "id") {
  return ResolveWithHome(root, id, Env({{"VANTOREL_HOME", "/state/home"}}), Home("/unused"));
}

// Reports a failed resolve and returns an empty key, so that the caller's comparison fails too
// instead of reading a missing value.
std::string KeyOf(std::string_view root, std::string_view id = "id") {
  auto p = ResolveUnderStateHome(root, id);
  EXPECT_TRUE(p) << root << ": " << p.error().Message();
  return p ? p->workspace_key : std::string();
}

TEST(ResolveTest, KnownWorkspaceKey) {
  // The literal root and hash below hold only while no part of the path exists; an existing part
  // would be taken through its links and could come out different.
  if (platform::fs::Lstat("/Users")) GTEST_SKIP() << "/Users exists on this machine";
  // Four spellings of one directory: plain, with a trailing slash, with "." and with a doubled
  // slash plus "..". Cleaning makes them the same text before hashing, so they must share one key.
  for (const char* root : {"/Users/user/src/My Project", "/Users/user/src/My Project/",
                           "/Users/user/src/./My Project", "/Users//user/src/../src/My Project"}) {
    // The id is free to be anything here, since the root's last name already supplies the slug.
    auto p = ResolveUnderStateHome(root, "anything");
    ASSERT_TRUE(p) << root << ": " << p.error().Message();
    EXPECT_EQ(p->workspace_key, "my-project-5f4e58e374808304") << root;
    EXPECT_EQ(p->workspace_root, "/Users/user/src/My Project") << root;
    EXPECT_EQ(p->home, "/state/home");
    EXPECT_EQ(p->workspace_dir, "/state/home/workspaces/my-project-5f4e58e374808304");
    EXPECT_EQ(p->core_database, "/state/home/workspaces/my-project-5f4e58e374808304/vantorel.db");
    EXPECT_EQ(p->runtime_dir, "/state/home/workspaces/my-project-5f4e58e374808304/runtime");
  }
}

// "/" has no last name, so the slug comes from the id, trimmed and lower-cased to "team-alpha",
// while the hash still covers the root.
TEST(ResolveTest, FileSystemRootTakesTheSlugFromTheID) {
  auto p = ResolveUnderStateHome("/", "  Team Alpha\t");
  ASSERT_TRUE(p) << p.error().Message();
  // sha256("/") begins 8a5edab282632443.
  EXPECT_EQ(p->workspace_key, "team-alpha-8a5edab282632443");
  EXPECT_EQ(p->workspace_root, "/");
}

// Each row isolates one rule of the slug. The 60-letter source shows the cut at 48 bytes. The
// source of 47 letters plus " b" becomes 49 bytes with its dash, and the cut takes off only the
// "b", leaving the dash at the end.
TEST(WorkspaceSlugTest, Table) {
  const std::string letters60(60, 'q');
  const std::string letters47(47, 'z');
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"Café Été", "cafe-ete"},
      {"Ärger-Straße", "arger-strae"},  // the dropped sharp s leaves no dash
      {"__init__", "init"},
      {"ワークスペース", "workspace"},
      {letters60, letters60.substr(0, 48)},
      {letters47 + " b", letters47 + "-"},
      {"My Project", "my-project"},
      {"ﬁle Ｎａｍｅ ①", "file-name-1"},  // compatibility forms decompose to ASCII
      {"a--b..c", "a-b-c"},
      {"-._lead and trail_.-", "lead-and-trail"},
      {"x\xff y", "x-y"},  // an invalid byte is a dropped character
      {"x\xffy", "xy"},
      {"日本 go", "go"},  // no dash before the first kept character
      {"", "workspace"},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkspaceSlug(c.source), c.want) << c.source;
}

// Recomputes the keys with Python's unicodedata and hashlib, so an error in the normalisation or
// hashing used here cannot hide in a hand-written expectation. For example "ℌello ㎒" must give the
// slug "hello-mhz", and "½" gives "12" because the fraction slash between its digits is not ASCII.
TEST(WorkspaceSlugTest, KeysAgreeWithPythonOracle) {
  TempDir tmp;
  const std::vector<std::string> names = {"Café Été",       "Ärger-Straße",      "ﬁle Ｎａｍｅ",
                                          "Ωmega ½ done",   "Ǆemal ĳssel",       "ℌello ㎒",
                                          "Crème brûlée 2", "tab\tand\nline",    "São Paulo (2)",
                                          "한국어 repo",    std::string(70, 'X')};
  std::string script =
      "import hashlib, sys, unicodedata\n"
      "def slug(s):\n"
      "    out, pending = '', False\n"
      "    for ch in unicodedata.normalize('NFKD', s):\n"
      "        o = ord(ch)\n"
      "        if o >= 128: continue\n"
      "        ch = ch.lower()\n"
      "        if ch.isascii() and (ch.isdigit() or 'a' <= ch <= 'z'):\n"
      "            if pending and out: out += '-'\n"
      "            out += ch; pending = False\n"
      "        else: pending = True\n"
      "    out = out.strip('-')[:48]\n"
      "    return out or 'workspace'\n"
      "for line in open(sys.argv[1], encoding='utf-8').read().split('\\0')[:-1]:\n"
      "    root = " +
      std::string("'") + tmp.path() +
      "/' + line\n"
      "    print(slug(line) + '-' + hashlib.sha256(root.encode()).hexdigest()[:16])\n";
  {
    std::string input;
    // Names end in NUL because one of them contains a newline. The script drops the empty piece
    // after the last NUL.
    for (const std::string& n : names) input += n + std::string(1, '\0');
    FILE* f = ::fopen((tmp.path() + "/oracle.py.in").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ::fwrite(input.data(), 1, input.size(), f);
    ::fclose(f);
  }
  auto out = platform::oracle::RunPython(script, {tmp.path() + "/oracle.py.in"});
  ASSERT_TRUE(out.has_value()) << "python3 failed";
  std::vector<std::string> want;
  size_t start = 0;
  // Collects only lines closed by a newline. A slug cannot contain one, so each name yields
  // exactly one line.
  for (size_t nl; (nl = out->find('\n', start)) != std::string::npos; start = nl + 1) {
    want.push_back(out->substr(start, nl - start));
  }
  // Stops the test here on a short answer, since the loop below indexes both lists together.
  ASSERT_EQ(want.size(), names.size()) << *out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The roots do not exist: the temporary directory is their resolved existing prefix.
    EXPECT_EQ(KeyOf(tmp.path() + "/" + names[i]), want[i]) << names[i];
  }
}

// A root may be resolved before it exists. Creating it later must not move its state, so the whole
// record is compared before and after, not just the key.
TEST(ResolveTest, MissingRootKeepsItsKeyOnceCreated) {
  TempDir tmp;
  const std::string root = tmp.Join("a/b/Project");
  auto before = ResolveUnderStateHome(root);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->workspace_root, root);
  std::filesystem::create_directories(root);
  auto after = ResolveUnderStateHome(root);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
  EXPECT_TRUE(before->workspace_key.starts_with("project-"));
}

// Different routes to one directory must share its state: a link in the middle of the path, a link
// as the last name, and that link with a trailing slash.
TEST(ResolveTest, LinksInTheExistingPrefixAreResolved) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Join("real/proj"));
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link").c_str()), 0);
  // A relative target is read from the directory that holds the link, so this alias leads to
  // real/proj below the temporary directory.
  ASSERT_EQ(::symlink("real/proj", tmp.Join("alias").c_str()), 0);
  auto real = ResolveUnderStateHome(tmp.Join("real/proj"));
  ASSERT_TRUE(real);
  for (const std::string& root : {tmp.Join("link/proj"), tmp.Join("alias"), tmp.Join("alias/")}) {
    auto got = ResolveUnderStateHome(root);
    ASSERT_TRUE(got) << root << ": " << got.error().Message();
    EXPECT_EQ(*got, *real) << root;
  }
  // A missing tail is appended to the resolved existing part.
  auto tail = ResolveUnderStateHome(tmp.Join("link/proj/new/Sub Dir"));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->workspace_root, tmp.Join("real/proj/new/Sub Dir"));
  EXPECT_TRUE(tail->workspace_key.starts_with("sub-dir-"));
}

// Both failures come from the file system and not from the form of the input, so they carry the
// system's cause.
TEST(ResolveTest, PrefixFailures) {
  TempDir tmp;
  { std::ofstream(tmp.Join("file")) << "x"; }
  ASSERT_EQ(::symlink("nowhere", tmp.Join("dangling").c_str()), 0);

  // A name below a regular file fails with "Not a directory", which is not the same as missing, so
  // the climb stops at once instead of moving up to the file.
  auto under_file = ResolveUnderStateHome(tmp.Join("file/child"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(),
            "canonicalize workspace root: lstat " + tmp.Join("file/child") + ": Not a directory");
  EXPECT_EQ(errors::As<PathError>(under_file.error()), nullptr);

  // The child is missing, so the climb moves up to the link, which Lstat does find. Resolving it
  // then fails because its target is missing.
  auto dangling = ResolveUnderStateHome(tmp.Join("dangling/child"));
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().Message().starts_with("canonicalize workspace root: realpath " +
                                                     tmp.Join("dangling")))
      << dangling.error().Message();
  EXPECT_TRUE(platform::fs::IsNotExist(dangling.error()));
}

// Rows combine several bad inputs to fix the order of checks. In the second row root, id and home
// are all bad and the root's message wins; in the third the root is valid, so the id's does.
TEST(ResolveTest, RefusalsInOrder) {
  const Error boom("no home here");
  // Holds boom by reference, which is fine because both live until the test ends.
  const HomeDirFunc failing = [&]() -> Result<std::string> { return errors::Fail(boom); };
  struct Case {
    std::string root;
    std::string id;
    std::optional<std::string> vantorel_home;
    HomeDirFunc home;
    std::string want;
    // True where the input itself is refused; a failing home lookup is wrapped instead and is not
    // a PathError.
    bool path_error;
  } cases[] = {
      {"", "id", "/h", Home("/u"), "workspace_root must be an absolute host path", true},
      {"relative/dir", "", "rel", failing, "workspace_root must be an absolute host path", true},
      {"/w", "", "rel", failing, "workspace_id must be a non-empty single-line identifier", true},
      {"/w", " \t ", "/h", Home("/u"), "workspace_id must be a non-empty single-line identifier",
       true},
      {"/w", "a\nb", "/h", Home("/u"), "workspace_id must be a non-empty single-line identifier",
       true},
      {"/w", "a\rb", "/h", Home("/u"), "workspace_id must be a non-empty single-line identifier",
       true},
      {"/w", std::string("a\0b", 3), "/h", Home("/u"),
       "workspace_id must be a non-empty single-line identifier", true},
      {"/w", "id", "rel/home", Home("/u"), "VANTOREL_HOME must be an absolute path", true},
      {"/w", "id", std::nullopt, failing, "resolve user home: no home here", false},
      {"/w", "id", "   ", failing, "resolve user home: no home here", false},
      {"/w", "id", std::nullopt, Home(""), "the user profile path must be absolute", true},
      {"/w", "id", std::nullopt, Home("home/u"), "the user profile path must be absolute", true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // Left out of the map when nullopt, so a variable that is not set and a blank one are separate
    // rows.
    if (c.vantorel_home) vars["VANTOREL_HOME"] = *c.vantorel_home;
    auto got = ResolveWithHome(c.root, c.id, Env(vars), c.home);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    const PathError* pe = errors::As<PathError>(got.error());
    EXPECT_EQ(pe != nullptr, c.path_error) << c.want;
    if (pe != nullptr) {
      EXPECT_EQ(pe->message, c.want);
    }
  }
  // Adding context to the message must keep the original error reachable for callers that test for
  // it.
  auto wrapped = ResolveWithHome("/w", "id", Env({}), failing);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(errors::Is(wrapped.error(), boom));
}

// Missing, empty and blank values all fall back to the user's home. Any other value here is
// trimmed and cleaned, so "  /custom//state/./ " gives "/custom/state".
TEST(ResolveTest, HomeChoice) {
  struct Case {
    std::optional<std::string> vantorel_home;
    std::string want;
  } cases[] = {
      {std::nullopt, "/users/me/.vantorel"},
      {"", "/users/me/.vantorel"},
      {" \t ", "/users/me/.vantorel"},
      {"  /custom//state/./ ", "/custom/state"},
      {"/a/b/../c", "/a/c"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.vantorel_home) vars["VANTOREL_HOME"] = *c.vantorel_home;
    // The doubled and trailing slashes check that the fallback home comes out clean as well.
    auto got = ResolveWithHome("/w", "id", Env(vars), Home("/users//me/"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->home, c.want);
    EXPECT_EQ(got->workspace_dir, c.want + "/workspaces/" + got->workspace_key);
  }
}

TEST(ResolveTest, PublicEntryUsesTheLookupOrTheProcessEnvironment) {
  auto given = Resolve("/w", "id", Env({{"VANTOREL_HOME", "/from/lookup"}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->home, "/from/lookup");

  const char* saved = std::getenv("VANTOREL_HOME");
  // Copied into a string because the setenv below may invalidate the pointer from getenv.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("VANTOREL_HOME", "/from/process", 1);
  auto process = Resolve("/w", "id");
  // The old value is put back before the assertion on the result, since a failed ASSERT leaves the
  // test at once and later tests would see the changed variable.
  if (keep) {
    ::setenv("VANTOREL_HOME", keep->c_str(), 1);
  } else {
    ::unsetenv("VANTOREL_HOME");
  }
  ASSERT_TRUE(process);
  EXPECT_EQ(process->home, "/from/process");
}

}  // namespace
}  // namespace darovidiz::statepaths
