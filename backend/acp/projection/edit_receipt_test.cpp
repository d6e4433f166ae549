/*
 * Feeds agent updates, written as JSON text, to an edit receipt collector and checks the receipts
 * that come back and whether the turn ends partial. A call is announced with its diff blocks, and
 * its receipts come out when a completed tool_call_update for the same id is observed. Most of the
 * tables run through a fixture that holds a collector of its own, so no case inherits budgets or
 * marks from another. The turn test shares one collector on purpose, and its steps depend on their
 * order. The last test calls the path helpers directly.
 */
#include "acp/projection/edit_receipt.h"

#include <gtest/gtest.h>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;

Value JSON(std::string_view text) { return canonical::DecodeLenient(text).value(); }

// Encoding the text as a JSON string adds the quotes and escapes line breaks and backslashes, so
// texts such as "a\r\nb" reach the collector byte for byte.
std::string Quoted(std::string_view s) { return canonical::Encode(Value(std::string(s))).value(); }

// Without old_text the oldText member is left out, which the collector reports as an add; an empty
// old_text is still sent as "". The meta text is spliced in raw, so it must be a JSON value
// itself.
std::string Diff(std::string_view path, std::optional<std::string_view> old_text,
                 std::string_view new_text, std::string_view meta = "") {
  std::string d = R"({"type":"diff","path":)" + Quoted(path);
  if (old_text) d += R"(,"oldText":)" + Quoted(*old_text);
  d += R"(,"newText":)" + Quoted(new_text);
  if (!meta.empty()) d += R"(,"_meta":)" + std::string(meta);
  return d + "}";
}

// The id and kind go in without escaping, so they must not contain quotes or backslashes. The
// content is a comma-separated list of blocks without brackets; an empty one gives "content":[].
std::string Call(std::string_view id, std::string_view content, std::string_view kind = "edit") {
  return R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(id) + R"(","kind":")" +
         std::string(kind) + R"(","content":[)" + std::string(content) + "]}";
}
// It carries no content, so the receipts it releases can only come from blocks sent in earlier
// updates of the call.
std::string Done(std::string_view id, std::string_view status = "completed") {
  return R"({"sessionUpdate":"tool_call_update","toolCallId":")" + std::string(id) +
         R"(","status":")" + std::string(status) + R"("})";
}

// The turn is used together with the collector that began it; another collector would report it as
// partial.
struct Fixture {
  EditReceiptCollector collector;
  std::shared_ptr<EditReceiptTurn> turn;
  // The relative paths in the cases are taken as lying under this root, and absolute ones must
  // start with it.
  explicit Fixture(std::string_view root = "/work/repo") {
    turn = collector.BeginTurn("s", "t", "e", root, "successful_structured_edit_v1").value();
  }
  std::vector<StructuredEditReceipt> Observe(std::string_view update) {
    return collector.Observe(turn, JSON(update));
  }
  // The receipts of one call: its tool_call, then its completion.
  std::vector<StructuredEditReceipt> Run(std::string_view id, std::string_view content,
                                         std::string_view kind = "edit") {
    // Announcing a call must release nothing yet, even when its blocks are already complete.
    EXPECT_TRUE(Observe(Call(id, content, kind)).empty());
    return Observe(Done(id));
  }
  // This ends the turn as well as asking about it, so it has to come after the last update of a
  // test.
  bool Partial() { return collector.EndTurn(turn).partial; }
};

// The expected digests come from Python's hashlib and not from the code under test. If Python
// gives no result, the returned text equals no digest and the comparison fails instead of passing
// unnoticed. The text travels as a program argument, so it must not contain a NUL byte.
std::string OracleSHA256(std::string_view text) {
  return platform::oracle::RunPython(
             "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest(), end='')",
             {std::string(text)})
      .value_or("<no python>");
}

TEST(EditReceipts, OneEditBecomesOneReceiptOnCompletion) {
  Fixture f;
  EXPECT_TRUE(f.Observe(Call("c1", Diff("/work/repo/src/a.txt", "old\n", "new\n"))).empty());
  // A completed tool_call is no completion.
  EXPECT_TRUE(
      f.Observe(
           R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"edit","status":"completed"})")
          .empty());
  std::vector<StructuredEditReceipt> got = f.Observe(Done("c1"));
  ASSERT_EQ(got.size(), 1u);
  const StructuredEditReceipt& r = got[0];
  // An id is "edit_", the turn's 32-character prefix and a number that starts at 1, so ids of two
  // turns differ by their prefix.
  EXPECT_EQ(r.id, "edit_" + f.turn->Prefix() + "_1");
  EXPECT_EQ(f.turn->Prefix().size(), 32u);
  EXPECT_EQ(r.sequence, 1);
  EXPECT_EQ(r.path, "src/a.txt");
  EXPECT_EQ(r.kind, "modify");
  EXPECT_TRUE(r.old_exists);
  EXPECT_EQ(r.old_text, "old\n");
  EXPECT_EQ(r.new_text, "new\n");
  EXPECT_EQ(r.before_sha256, OracleSHA256("old\n"));
  EXPECT_EQ(r.after_sha256, OracleSHA256("new\n"));
  EXPECT_EQ(r.evidence_state, "complete");
  EXPECT_EQ(r.verification, "unverified");
  EXPECT_EQ(r.provenance, "provider_reported_edit");
  // The receipts of a call are handed out once; a repeated completion yields none and, as the last
  // check shows, does not make the turn partial.
  EXPECT_TRUE(f.Observe(Done("c1")).empty());
  // An add: no old text, the digest of the empty text.
  std::vector<StructuredEditReceipt> add = f.Run("c2", Diff("b.txt", std::nullopt, "x"));
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].kind, "add");
  EXPECT_FALSE(add[0].old_exists);
  EXPECT_EQ(add[0].old_text, "");
  EXPECT_EQ(add[0].before_sha256, OracleSHA256(""));
  // The sequence runs on through the turn and does not restart with each call.
  EXPECT_EQ(add[0].sequence, 2);
  EXPECT_EQ(add[0].id, "edit_" + f.turn->Prefix() + "_2");
  EXPECT_FALSE(f.Partial());
}

TEST(EditReceipts, PathsTextsAndWhatMarksTheTurnPartial) {
  // Receipts and partial vary independently: a no-op modify gives 0 receipts and leaves the turn
  // whole, while a password line gives 1 receipt and still makes it partial. The evidence is
  // compared only when a receipt came back.
  struct Case {
    std::string name, content;
    size_t receipts;
    bool partial;
    std::string evidence = "complete";
  } cases[] = {
      {"outside the root", Diff("/work/other/a", "a", "b"), 0, true},
      {"a .git component", Diff(".git/config", "a", "b"), 0, true},
      {"a dot-env file with a suffix", Diff("app/.env.local", "a", "b"), 0, true},
      {"an ssh key", Diff("home/id_rsa", "a", "b"), 0, true},
      {"a device name with an extension", Diff("docs/NUL.txt", "a", "b"), 0, true},
      {"a dotted parent", Diff("a/../b", "a", "b"), 0, true},
      {"a repeated path", Diff("a", "1", "2") + "," + Diff("./a", "1", "3"), 1, true},
      {"a repeated path written twice alike", Diff("a", "1", "2") + "," + Diff("a", "1", "3"), 1,
       true},
      {"no-op modify", Diff("a", "same", "same"), 0, false},
      {"a password line", Diff("cfg.ini", "x", "password=hunter2\n"), 1, true, "redacted"},
      {"CR LF kept", Diff("w.txt", "a\r\nb", "a\r\nc"), 1, false},
      {"65537 bytes", Diff("big", "a", std::string(65537, 'z')), 1, true, "truncated"},
      {"non-text new text", R"({"type":"diff","path":"a","newText":5})", 0, true},
      {"content items that are no diff", R"({"type":"content"},7)", 0, false},
      {"delete by the block's kind", Diff("gone", "x", "", R"({"kind":"delete"})"), 1, false},
      {"refused edit metadata",
       Diff("a", "x", "y",
            R"({"vantorelEdit":{"schemaVersion":1,"kind":"add","oldPath":"","newPath":"a"}})"),
       0, true},
  };
  for (const Case& c : cases) {
    // The cases reuse the call id "c" and the path "a", which would collide within one turn.
    Fixture f;
    std::vector<StructuredEditReceipt> got = f.Run("c", c.content);
    EXPECT_EQ(got.size(), c.receipts) << c.name;
    // No case expects more than one receipt, so the first one is enough to look at.
    if (!got.empty()) {
      EXPECT_EQ(got[0].evidence_state, c.evidence) << c.name;
      // A redacted or truncated receipt still reports that the file changed, but it has no old
      // text and an empty after digest. Both checks are therefore tied to the evidence being
      // complete.
      EXPECT_EQ(got[0].old_text.has_value(), c.evidence == "complete") << c.name;
      EXPECT_EQ(got[0].after_sha256.empty(), c.evidence != "complete") << c.name;
    }
    EXPECT_EQ(f.Partial(), c.partial) << c.name;
  }
}

TEST(EditReceipts, RenamesCountTwiceAndBudgetsHold) {
  Fixture f;
  // Old and new text are both "t". A modify like that would give no receipt, but a rename is a
  // change in itself. The old path is given in absolute form and must come back relative to the
  // root, as "old.txt".
  const std::string rename = Diff(
      "new.txt", "t", "t",
      R"({"kind":"update","vantorelEdit":{"schemaVersion":1,"kind":"rename","oldPath":"/work/repo/old.txt","newPath":"new.txt"}})");
  std::vector<StructuredEditReceipt> first = f.Run("c1", rename + "," + Diff("m.txt", "1", "2"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kind, "rename");
  EXPECT_EQ(first[0].previous_path, "old.txt");
  EXPECT_EQ(first[1].id, "edit_" + f.turn->Prefix() + "_2");
  std::vector<StructuredEditReceipt> next = f.Run("c2", Diff("n.txt", "1", "2"));
  ASSERT_EQ(next.size(), 1u);
  // The first call handed out _1 and _2 but used up three numbers, because its rename counts for
  // two. The next receipt is therefore _4 and not _3.
  EXPECT_EQ(next[0].id, "edit_" + f.turn->Prefix() + "_4");
  EXPECT_FALSE(f.Partial());

  // The byte budget: 60000-byte texts fill the 262144 bytes after two receipts; the third and
  // fourth lose their texts; paths that fit no more disable the call.
  Fixture g;
  // One edit holds 60000 + 60001 = 120001 bytes of text. Two hold 240002, which leaves 22142 of
  // the 262144 bytes, too few for the texts of a third.
  const std::string big(60000, 'q');
  size_t truncated = 0, complete = 0;
  for (int i = 0; i < 4; ++i) {
    std::vector<StructuredEditReceipt> r =
        g.Run("b" + std::to_string(i), Diff("f" + std::to_string(i), big, big + "!"));
    // Running out of text budget costs a receipt its texts, not its existence, so each of the four
    // calls still yields one.
    ASSERT_EQ(r.size(), 1u) << i;
    (r[0].evidence_state == "truncated" ? truncated : complete)++;
  }
  EXPECT_EQ(complete, 2u);
  EXPECT_EQ(truncated, 2u);
  // Texts lost to the budget are enough to make the turn partial, although no receipt is missing.
  EXPECT_TRUE(g.Partial());

  // The path budget: 128 paths in all; a call that would pass it is disabled.
  Fixture h;
  std::string many;
  for (int i = 0; i < 100; ++i) many += (i ? "," : "") + Diff("p" + std::to_string(i), "1", "2");
  EXPECT_EQ(h.Run("x", many).size(), 100u);
  std::string more;
  // 100 + 29 = 129 paths, one more than the budget. The call is dropped as a whole: the 28 paths
  // that would still fit give no receipts either.
  for (int i = 0; i < 29; ++i) more += (i ? "," : "") + Diff("q" + std::to_string(i), "1", "2");
  EXPECT_TRUE(h.Run("y", more).empty());
  EXPECT_TRUE(h.Partial());
}

TEST(EditReceipts, CallLifecycle) {
  // Rows such as the failed or the private one still send a completion at the end, to show that it
  // cannot bring back the receipts of a call that was dropped.
  struct Case {
    std::string name;
    std::vector<std::string> updates;  // after the call's tool_call with one diff
    size_t receipts;
    bool partial;
  } cases[] = {
      {"completed", {Done("c")}, 1, false},
      {"failed after collecting changes", {Done("c", "failed"), Done("c")}, 0, true},
      {"declined", {Done("c", "declined")}, 0, true},
      {"left open at the turn's end", {}, 0, true},
      {"a private channel",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","channel":"private"})", Done("c")},
       0,
       true},
      {"a null channel",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","channel":null})", Done("c")},
       1,
       false},
      {"an unknown status",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"cancelled"})", Done("c")},
       0,
       true},
      {"another kind",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","kind":"move"})", Done("c")},
       0,
       true},
      {"rejected by the subscription",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","_meta":{"vantorelEditRejected":true}})",
        Done("c")},
       0,
       true},
      {"the same content again",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","content":[)" +
            Diff("a", "1", "2") + "]}",
        Done("c")},
       1,
       false},
      {"contradicting content",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","content":[)" +
            Diff("a", "1", "3") + "]}",
        Done("c")},
       0,
       true},
      {"an unusable id",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":""})", Done("c")},
       1,
       true},
  };
  for (const Case& c : cases) {
    Fixture f;
    // This change from "1" to "2" is what the later content is compared with: sending it again is
    // harmless, while a change from "1" to "3" contradicts it and costs the call its receipts.
    EXPECT_TRUE(f.Observe(Call("c", Diff("a", "1", "2"))).empty()) << c.name;
    size_t got = 0;
    // Receipts are summed over all updates, so one released too early or twice would show up in
    // the count.
    for (const std::string& u : c.updates) got += f.Observe(u).size();
    EXPECT_EQ(got, c.receipts) << c.name;
    // A call left open is noticed only here, when the turn ends. The row with an empty id shows
    // the other extreme: the call keeps its receipt and only the turn is marked.
    EXPECT_EQ(f.Partial(), c.partial) << c.name;
  }
  // A call without changes that fails marks nothing; calls of other kinds are not read.
  Fixture f;
  // The read call does carry a diff, so it is the kind and not a lack of content that keeps it
  // out.
  f.Observe(Call("r", Diff("a", "1", "2"), "read"));
  EXPECT_TRUE(f.Observe(Done("r")).empty());
  // With no blocks collected, the failure loses no change. The same status after a diff makes the
  // turn partial, as in the table above.
  f.Observe(Call("n", ""));
  f.Observe(Done("n", "failed"));
  EXPECT_FALSE(f.Partial());
}

TEST(EditReceipts, TurnsOfACollector) {
  // One collector serves the whole test, so the steps must keep their order: the refusals come
  // before any turn is active and the capacity check comes after the turn of session "s" has
  // ended.
  EditReceiptCollector c;
  struct Case {
    std::string session, turn, epoch, root, capability, want;
  } refusals[] = {
      {"s", "t", "e", "/r", "other", "acp: structured edit scope is unqualified"},
      {"", "t", "e", "/r", "successful_structured_edit_v1",
       "acp: structured edit scope is unqualified"},
      {"s", "t", std::string(513, 'e'), "/r", "successful_structured_edit_v1",
       "acp: structured edit scope is unqualified"},
      {"s", "t", "e", "relative", "successful_structured_edit_v1",
       "acp: structured edit workspace root is invalid"},
      {"s", "t", "e", "/a/../b", "successful_structured_edit_v1",
       "acp: structured edit workspace root is invalid"},
  };
  // Each row breaks one argument of an otherwise usable set, so the message can be traced to that
  // argument.
  for (const Case& r : refusals) {
    auto got = c.BeginTurn(r.session, r.turn, r.epoch, r.root, r.capability);
    ASSERT_FALSE(got.has_value()) << r.want;
    EXPECT_EQ(got.error().Message(), r.want);
  }
  auto first = c.BeginTurn("s", "t1", "e1", "/r", "successful_structured_edit_v1").value();
  // Either half being reused is enough for a refusal: first a new turn with the old epoch, then
  // the old turn with a new epoch.
  EXPECT_EQ(c.BeginTurn("s", "t2", "e1", "/r", "successful_structured_edit_v1").error().Message(),
            "acp: structured edit turn is already active");
  EXPECT_EQ(c.BeginTurn("s", "t1", "e2", "/r", "successful_structured_edit_v1").error().Message(),
            "acp: structured edit turn is already active");
  // The refusals changed nothing: the active turn still collects.
  EXPECT_TRUE(c.Observe(first, JSON(Call("k", Diff("a", "1", "2")))).empty());
  EXPECT_EQ(c.Observe(first, JSON(Done("k"))).size(), 1u);
  // Turn and epoch are both new here, so the session moves on to this turn instead of refusing it.
  auto second = c.BeginTurn("s", "t2", "e2", "/r", "successful_structured_edit_v1").value();
  EXPECT_NE(first->Prefix(), second->Prefix());
  // The superseded turn ignores its updates.
  EXPECT_TRUE(c.Observe(first, JSON(Call("c", Diff("a", "1", "2")))).empty());
  EXPECT_TRUE(c.Observe(first, JSON(Done("c"))).empty());
  EXPECT_TRUE(c.Observe(second, JSON(Call("c", Diff("a", "1", "2")))).empty());
  // The superseded turn was sent the same call id just before, and nothing of that may show in
  // this turn.
  EXPECT_EQ(c.Observe(second, JSON(Done("c"))).size(), 1u);
  EditReceiptCollector other;
  // A collector that did not begin the turn can vouch for nothing and answers partial. Asking it
  // does not end the turn where it belongs, as the next check shows.
  EXPECT_TRUE(other.EndTurn(second).partial);
  EXPECT_EQ(c.EndTurn(second), (EditCoverage{.partial = false}));
  // All 128 sessions fit only because neither the superseded nor the ended turn of "s" still takes
  // a place. The one after them is refused.
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(
        c.BeginTurn("s" + std::to_string(i), "t", "e", "/r", "successful_structured_edit_v1"));
  }
  EXPECT_EQ(c.BeginTurn("late", "t", "e", "/r", "successful_structured_edit_v1").error().Message(),
            "acp: structured edit active turn capacity exhausted");
}

TEST(EditReceipts, RootsAndRelativePaths) {
  // An empty out means that the root is refused, and drive is then not compared.
  struct Root {
    std::string in, out;
    bool drive;
  } roots[] = {{"/work/repo/", "/work/repo", false},
               {"/", "/", false},
               {"C:\\Users\\dev\\repo", "C:/Users/dev/repo", true},
               {"c:", "", false},
               {"//server/share", "", false},
               {"/a/./b", "", false},
               {"/a:b", "", false}};
  for (const Root& r : roots) {
    std::optional<EditRoot> got = EditAbsoluteRoot(r.in);
    EXPECT_EQ(got ? got->root : "", r.out) << r.in;
    if (got) {
      EXPECT_EQ(got->drive, r.drive) << r.in;
    }
  }
  const EditRoot win = EditAbsoluteRoot("C:/Work/Repo").value();
  const EditRoot posix = EditAbsoluteRoot("/work/repo").value();
  // An empty out means that the path is refused. Under the drive root, letter case is ignored and
  // backslashes separate components; under the other root, "/WORK/repo/a" lies outside.
  // "/work/repository/a" shows that the root must match whole components and not just leading
  // characters.
  struct Path {
    const EditRoot* root;
    std::string in, out;
  } paths[] = {
      {&win, "c:\\work\\repo\\src\\a.txt", "src/a.txt"},
      {&posix, "/WORK/repo/a", ""},
      {&posix, "/work/repository/a", ""},
      {&posix, "src//a", ""},
      {&posix, "src/a.", ""},
      {&posix, "src/ a", ""},
      {&posix, "src/COM1.log", ""},
      {&posix, "src/COM0.log", "src/COM0.log"},
      {&posix, "src/a\u00ADb", ""},
      {&posix, "x:y", ""},
      {&posix, std::string(1025, 'a'), ""},
  };
  for (const Path& p : paths) {
    EXPECT_EQ(EditRelativePath(*p.root, p.in).value_or(""), p.out) << p.in;
  }
  // The list mixes directories, file names and suffixes at different depths, some in odd letter
  // case such as ".VENV" and "c.P12", because the match must not depend on case.
  for (std::string_view excluded :
       {"node_modules/x", "a/.VENV/b", "certs/server.pem", "my_secrets", ".env", "a/id_ed25519",
        ".vantorel/state.json", "src/__PYCACHE__/m.pyc", "config/Credentials.json",
        "docs/private/notes.md", ".Git/config", ".env.local", "a/b.key", "c.P12", "d.pfx", "id_rsa",
        "id_dsa", "x/id_ecdsa"}) {
    EXPECT_TRUE(EditExcludedPath(excluded)) << excluded;
  }
  // These come close to excluded names without matching: ".envrc" is neither ".env" nor ".env."
  // with a suffix, and "id_rsa.pub" is not "id_rsa".
  for (std::string_view kept : {"src/environment.ts", "a/.envrc", "keys.txt", "id_rsa.pub"}) {
    EXPECT_FALSE(EditExcludedPath(kept)) << kept;
  }
}

}  // namespace
}  // namespace darovidiz::acp
