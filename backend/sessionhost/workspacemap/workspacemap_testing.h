// Test helpers of the workspace map: real repositories made with the git CLI, map files written
// by the sqlite3 CLI in the earlier runtime's form, and Python's json and hashlib as the oracle
// of the bytes and digests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"
#include "sessionhost/workspacemap/workspacemap.h"
#include "testutil/testutil.h"

namespace darovidiz::sessionhost::workspacemap::maptest {

namespace oracle = platform::oracle;
using testutil::TempDir;

// Replaces the whole content: trunc drops what was there, and binary mode writes the bytes as
// given, so a later hash or size sees exactly this text. The stream's destructor flushes and
// closes the file before the function returns.
inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs git in dir with a fixed identity; fails the test when it fails.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  // -C lets git work in dir without changing the test process's own directory. The -c settings
  // hold for this one run, so commits work on a machine with no git identity, and a global signing
  // setting does not apply.
  std::vector<std::string> argv{"git",
                                "-C",
                                dir,
                                "-c",
                                "user.name=Test",
                                "-c",
                                "user.email=test@example.invalid",
                                "-c",
                                "commit.gpgsign=false"};
  // The fixed settings must come first: git takes -C and -c as its own options only ahead of the
  // subcommand, which is the first of args.
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<std::string> out = oracle::RunCommand(argv);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
  // failure is recorded and the caller goes on with an empty string. The message reads
  // args.front(), so args must name at least the subcommand.
  EXPECT_TRUE(out.has_value()) << "git " << args.front() << " failed in " << dir;
  if (!out) return {};
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  // Only the line ends at the tail are gone: "a\nb\n" comes back as "a\nb".
  return *out;
}

// A repository with one commit of README.md on branch main.
inline void MakeRepository(const std::string& dir, std::vector<std::string> init_args = {}) {
  // Naming the branch makes the result independent of the machine's init.defaultBranch. init_args
  // follow the defaults, so a test can add an option such as --object-format=sha256 to get
  // 64-digit hashes.
  std::vector<std::string> init{"init", "-q", "-b", "main"};
  init.insert(init.end(), init_args.begin(), init_args.end());
  Git(dir, init);
  WriteText(dir + "/README.md", "hello\n");
  Git(dir, {"add", "README.md"});
  // The commit leaves README.md unmodified in the work tree; a test that needs a dirty repository
  // has to change something afterwards.
  Git(dir, {"commit", "-q", "-m", "first"});
}

// The predecessor's writer, in Python: builds one revision of the map (json with ensure_ascii,
// sorted keys and compact separators; hashlib's SHA-256), applies a mutation to the stored text
// and writes the file through the sqlite3 CLI. Prints {"content_hash", "revision_hash",
// "size"}.
inline constexpr std::string_view kPredecessorWriter = R"PY(
import hashlib, json, subprocess, sys
db, root, facts_json, mutation, user_version = sys.argv[1:6]
def canon(v): return json.dumps(v, ensure_ascii=True, sort_keys=True, separators=(",", ":"))
def digest(v): return hashlib.sha256(canon(v).encode()).hexdigest()
facts = json.loads(facts_json)
fp = {"is_git_repository": False, "head": None, "branch": None, "dirty": None, "tree": None,
      "manifests": []}
def build(facts):
    content = {"facts": facts, "fingerprint": fp, "workspace_root": root}
    ch = digest(content)
    rev = {"created_at": "2026-01-02T03:04:05.123456+00:00", "parent_content_hash": None,
           "sequence": 1, "snapshot_content_hash": ch}
    rh = digest(rev)
    revobj = dict(rev)
    revobj["content_hash"] = rh
    if mutation == "noparent":
        del revobj["parent_content_hash"]
    snap = {"content_hash": ch, "facts": facts, "fingerprint": fp, "revision": revobj,
            "workspace_root": root}
    return ch, rh, snap, canon(snap)
ch, rh, snap, text = build(facts)
if mutation.startswith("pad:"):
    target = int(mutation[4:])
    base = len(build(facts + [{"evidence": [], "pad": ""}])[3])
    ch, rh, snap, text = build(facts + [{"evidence": [], "pad": "x" * (target - base)}])
    assert len(text) == target
elif mutation == "nonascii":
    text = text.replace("\\u00e9", "\u00e9")
elif mutation == "space":
    text = text.replace('":', '": ', 1)
elif mutation == "order":
    text = json.dumps({"workspace_root": root, **{k: v for k, v in snap.items()
                       if k != "workspace_root"}}, ensure_ascii=True, separators=(",", ":"))
elif mutation in ("float", "exp"):
    text = text.replace('"n":1', '"n":1.0' if mutation == "float" else '"n":1e3', 1)
elif mutation == "dup":
    text = text.replace('{"content_hash":', '{"content_hash":"x","content_hash":', 1)
elif mutation == "second":
    text = text + "{}"
elif mutation == "newline":
    text = text + "\n"
sql = """PRAGMA user_version=%s;
CREATE TABLE workspace_map_revision (sequence INTEGER PRIMARY KEY CHECK(sequence>0),
  content_hash TEXT NOT NULL UNIQUE, revision_hash TEXT NOT NULL UNIQUE,
  snapshot_json TEXT NOT NULL) STRICT;
CREATE TABLE workspace_map_current (singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  sequence INTEGER NOT NULL REFERENCES workspace_map_revision(sequence)) STRICT;
INSERT INTO workspace_map_revision VALUES (1, '%s', '%s', '%s');
INSERT INTO workspace_map_current VALUES (1, 1);
""" % (user_version, ch, rh, text.replace("'", "''"))
subprocess.run(["sqlite3", db], input=sql.encode("utf-8"), check=True)
print(json.dumps({"content_hash": ch, "revision_hash": rh, "size": len(text.encode("utf-8"))}))
)PY";

// What the writer script printed. The size counts the UTF-8 bytes of the stored text after the
// mutation. The hashes are taken before a text mutation such as "space" or "dup", so they are
// those of the unchanged object; "pad:N" builds the snapshot anew, so there the hashes fit the
// padded text and size is N.
struct Written {
  std::string content_hash;
  std::string revision_hash;
  int64_t size = 0;
};

// With the defaults this writes a valid map of one revision without facts. The db path should be
// new, since the script creates both tables unconditionally. Some mutations need a matching fact:
// "float" and "exp" replace the first "n":1 and "nonascii" an escaped U+00E9, and without such a
// fact they leave the text as it was.
inline Written WritePredecessorMap(const std::string& db, const std::string& root,
                                   std::string_view facts_json = "[]",
                                   std::string_view mutation = "none",
                                   std::string_view user_version = "1") {
  std::optional<std::string> out = oracle::RunPython(
      kPredecessorWriter,
      {db, root, std::string(facts_json), std::string(mutation), std::string(user_version)});
  EXPECT_TRUE(out.has_value()) << "predecessor writer failed for " << mutation;
  Written w;
  if (!out) return w;
  // A second Python run splits the printed JSON into one field per line, so no JSON parser is
  // needed on this side.
  std::optional<std::string> fields = oracle::RunPython(
      "import json,sys; d=json.loads(sys.argv[1]); "
      "print(d['content_hash']); print(d['revision_hash']); print(d['size'])",
      {*out});
  std::vector<std::string> lines = oracle::Lines(fields.value_or(""));
  // With any other number of lines the result keeps its empty hashes and zero size.
  if (lines.size() == 3) {
    w.content_hash = lines[0];
    w.revision_hash = lines[1];
    w.size = std::stoll(lines[2]);
  }
  return w;
}

// One query through the sqlite3 CLI.
inline std::string Sqlite(const std::string& db, const std::string& query) {
  // The CLI is a process with a connection of its own, so it sees what is committed and not what
  // an open transaction still holds. Several columns come back joined by "|", its default list
  // form. A query without rows gives an empty string, as a failed one does, but only the failure
  // is recorded by the EXPECT.
  std::optional<std::string> out = oracle::RunCommand({"sqlite3", db, query});
  EXPECT_TRUE(out.has_value()) << query;
  std::string s = out.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Python's verdict on the stored current revision: recomputes both hashes from the stored text
// with json and hashlib and checks the text is the canonical form. Prints
// "ok <sequence> <parent or None>" or what differs.
inline constexpr std::string_view kOracleVerify = R"PY(
import hashlib, json, subprocess, sys
db = sys.argv[1]
def canon(v): return json.dumps(v, ensure_ascii=True, sort_keys=True, separators=(",", ":"))
def digest(v): return hashlib.sha256(canon(v).encode()).hexdigest()
row = subprocess.run(["sqlite3", "-json", db,
    "SELECT r.sequence, r.content_hash, r.revision_hash, r.snapshot_json FROM "
    "workspace_map_current c JOIN workspace_map_revision r ON r.sequence=c.sequence"],
    capture_output=True, check=True).stdout
r = json.loads(row)[0]
snap = json.loads(r["snapshot_json"])
if canon(snap) != r["snapshot_json"]: print("not canonical"); sys.exit()
content = {"facts": snap["facts"], "fingerprint": snap["fingerprint"],
           "workspace_root": snap["workspace_root"]}
if digest(content) != r["content_hash"] or snap["content_hash"] != r["content_hash"]:
    print("content hash"); sys.exit()
rev = snap["revision"]
chain = {"created_at": rev["created_at"], "parent_content_hash": rev["parent_content_hash"],
         "sequence": rev["sequence"], "snapshot_content_hash": r["content_hash"]}
if digest(chain) != r["revision_hash"] or rev["content_hash"] != r["revision_hash"]:
    print("revision hash"); sys.exit()
print("ok", r["sequence"], rev["parent_content_hash"])
)PY";

inline std::string OracleVerify(const std::string& db) {
  // Records no failure itself: the caller compares the text, which for a sound first revision is
  // "ok 1 None", as Python prints a JSON null as None. When Python gives no output to use, the
  // text is "oracle failed".
  std::string s = oracle::RunPython(kOracleVerify, {db}).value_or("oracle failed");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The stored current snapshot's member at a Python expression path, e.g. "['fingerprint']".
inline std::string SnapshotMember(const std::string& db, const std::string& path) {
  // The path is appended to json.loads(t) and evaluated, so "['revision']['sequence']" gives 1.
  // The answer is JSON again: a string keeps its quotes and a missing value reads null. Unlike the
  // stored form it has a space after each comma and colon, which expected texts must include.
  std::string s = oracle::RunPython(
                      "import json,subprocess,sys\n"
                      "t=subprocess.run(['sqlite3',sys.argv[1],'SELECT r.snapshot_json FROM "
                      "workspace_map_current c JOIN workspace_map_revision r ON "
                      "r.sequence=c.sequence'],capture_output=True,check=True).stdout\n"
                      "print(json.dumps(eval('json.loads(t)'+sys.argv[2]),sort_keys=True))\n",
                      {db, path})
                      .value_or("oracle failed");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// lstat reports a link itself and not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits, so a regular file of mode 0100600 gives 0600. A path
// that cannot be examined gives 0.
inline uint32_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace darovidiz::sessionhost::workspacemap::maptest
