#include "publicedit/publicedit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/stored.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::publicedit {
namespace {

// sha256 of the empty text (from sha256sum < /dev/null).
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Receipt Modify(int sequence, std::string path = "src/main.cpp") {
  Receipt r;
  r.id = "edit-" + std::to_string(sequence);
  r.sequence = sequence;
  r.workspace_id = "ws_1";
  r.session_id = "sess_1";
  r.turn_id = "turn_1";
  r.host_id = "codex";
  r.generation = 3;
  r.path = std::move(path);
  r.kind = "modify";
  r.old_exists = true;
  r.new_exists = true;
  r.old_text = "int main() {}\n";
  r.new_text = "int main() { return 0; }\n";
  r.before_sha256 = platform::crypto::SHA256Hex(r.old_text);
  r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
  r.verification = std::string(kVerification);
  r.provenance = std::string(kProvenance);
  r.evidence_state = std::string(kEvidenceComplete);
  return r;
}

// r with its texts and digests fitted to its existence flags.
Receipt Fit(Receipt r) {
  if (!r.old_exists) r.old_text.clear();
  if (!r.new_exists) r.new_text.clear();
  r.before_sha256 = platform::crypto::SHA256Hex(r.old_text);
  r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
  return r;
}

TEST(ValidReceipt, KindsAgainstExistenceFlags) {
  struct Case {
    const char* kind;
    bool old_exists, new_exists;
    bool want;
  };
  std::vector<Case> cases;
  for (const char* kind : {"add", "modify", "delete", "rename"}) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool o = flags & 1, n = flags & 2;
      const std::string k = kind;
      const bool want = (k == "add" && !o && n) || (k == "delete" && o && !n) ||
                        ((k == "modify" || k == "rename") && o && n);
      cases.push_back({kind, o, n, want});
    }
  }
  for (const Case& c : cases) {
    Receipt r = Modify(1);
    r.kind = c.kind;
    r.old_exists = c.old_exists;
    r.new_exists = c.new_exists;
    if (r.kind == "rename") r.previous_path = "src/old.cpp";
    EXPECT_EQ(ValidReceipt(Fit(r)), c.want) << c.kind << " " << c.old_exists << c.new_exists;
  }
}

TEST(ValidReceipt, RefusesEachBrokenRule) {
  struct Case {
    const char* name;
    void (*change)(Receipt&);
  };
  const Case cases[] = {
      {"version 2", [](Receipt& r) { r.version = 2; }},
      {"id with a space", [](Receipt& r) { r.id = "edit 1"; }},
      {"id of 257 bytes", [](Receipt& r) { r.id = std::string(257, 'a'); }},
      {"sequence 0", [](Receipt& r) { r.sequence = 0; }},
      {"sequence 129", [](Receipt& r) { r.sequence = 129; }},
      {"empty workspace", [](Receipt& r) { r.workspace_id = ""; }},
      {"host with a slash", [](Receipt& r) { r.host_id = "a/b"; }},
      {"generation 0", [](Receipt& r) { r.generation = 0; }},
      {"generation 2^53", [](Receipt& r) { r.generation = kMaxGeneration + 1; }},
      {"goal id with a space", [](Receipt& r) { r.goal_id = "g 1"; }},
      {"unknown kind", [](Receipt& r) { r.kind = "copy"; }},
      {"modify with a previous path", [](Receipt& r) { r.previous_path = "src/a.cpp"; }},
      {"rename without a previous path", [](Receipt& r) { r.kind = "rename"; }},
      {"rename onto itself",
       [](Receipt& r) {
         r.kind = "rename";
         r.previous_path = r.path;
       }},
      {"rename from an unclean path",
       [](Receipt& r) {
         r.kind = "rename";
         r.previous_path = "src//a.cpp";
       }},
      {"delete with a new text",
       [](Receipt& r) {
         r.kind = "delete";
         r.new_exists = false;
         r.after_sha256 = std::string(kEmptyDigest);
         r.new_text = "x";
       }},
      {"old text over 64 KiB",
       [](Receipt& r) {
         r.old_text = std::string(65537, 'a');
         r.before_sha256 = platform::crypto::SHA256Hex(r.old_text);
       }},
      {"credential in new text",
       [](Receipt& r) {
         r.new_text = "password=hunter2\n";
         r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
       }},
      {"lone carriage return",
       [](Receipt& r) {
         r.new_text = "a\rb\n";
         r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
       }},
      {"invalid utf-8",
       [](Receipt& r) {
         r.new_text = "a\xff";
         r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
       }},
      {"upper-case digest",
       [](Receipt& r) {
         for (char& c : r.before_sha256) c = static_cast<char>(std::toupper(c));
       }},
      {"digest of another text", [](Receipt& r) { r.after_sha256 = r.before_sha256; }},
      {"other verification", [](Receipt& r) { r.verification = "provider_claimed"; }},
      {"other provenance", [](Receipt& r) { r.provenance = "x"; }},
      {"partial evidence", [](Receipt& r) { r.evidence_state = "partial"; }},
  };
  ASSERT_TRUE(ValidReceipt(Modify(1)));
  for (const Case& c : cases) {
    Receipt r = Modify(1);
    c.change(r);
    EXPECT_FALSE(ValidReceipt(r)) << c.name;
  }
}

TEST(ValidReceipt, PathRules) {
  struct Case {
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"src/main.cpp", true},
      {"a", true},
      {".", true},
      {".hidden/x..y", true},
      {std::string(1024, 'p'), true},
      {std::string(1025, 'p'), false},
      {"", false},
      {"/etc/passwd", false},
      {"src\\main.cpp", false},
      {"c:main.cpp", false},
      {"../outside", false},
      {"..", false},
      {"src//main.cpp", false},
      {"./src/main.cpp", false},
      {"src/./main.cpp", false},
      {"src/", false},
      {"src/../main.cpp", false},
      {std::string("src/a\0b", 7), false},
      {"src/a\rb", false},
      {"src/a\nb", false},
      {"token=abcdef/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidReceipt(Modify(1, c.path)), c.want) << c.path;
  }
}

TEST(SafeText, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"line one\r\nline two\r\n", true},
      {"a\rb", false},
      {"tab\there\n", true},
      {"API_KEY=abc", false},
      {"x\x01y", false},
      {"\xc3\xa9t\xc3\xa9", true},
      {"a\xff", false},
      {"", true},
      {std::string(65536, 'a'), true},
      {"-----BEGIN RSA PRIVATE KEY-----", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeText(c.text), c.want) << c.text;
}

TEST(ValidReceipt, NewFileHasTheEmptyDigestBefore) {
  Receipt r = Modify(1);
  r.kind = "add";
  r.old_exists = false;
  r.old_text.clear();
  r.before_sha256 = std::string(kEmptyDigest);
  EXPECT_TRUE(ValidReceipt(r));
}

Projection WithReceipts(int n) {
  Projection p;
  for (int i = 1; i <= n; ++i)
    p.receipts.push_back(Modify(i <= 128 ? i : 1, "f" + std::to_string(i)));
  for (int i = 0; i < n; ++i) p.receipts[i].id = "edit-" + std::to_string(i + 1);
  return p;
}

TEST(Valid, Projections) {
  EXPECT_TRUE(Valid(Projection{}));
  EXPECT_TRUE(Valid(WithReceipts(128)));
  EXPECT_FALSE(Valid(WithReceipts(129)));
  Projection dup = WithReceipts(2);
  dup.receipts[1].id = dup.receipts[0].id;
  EXPECT_FALSE(Valid(dup));
  Projection other = WithReceipts(1);
  other.coverage = "all_edits";
  EXPECT_FALSE(Valid(other));
  // Four receipts of 64 KiB texts pass 256 KiB of JSON.
  Projection big;
  for (int i = 1; i <= 4; ++i) {
    Receipt r = Modify(i, "f" + std::to_string(i));
    r.new_text = std::string(65536, 'x');
    r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
    big.receipts.push_back(r);
  }
  EXPECT_FALSE(Valid(big));
  big.receipts.pop_back();
  EXPECT_TRUE(Valid(big));
}

TEST(Merge, Table) {
  // Into nothing: a copy of the new projection.
  auto [copy, ok] = Merge(std::nullopt, WithReceipts(2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*copy, WithReceipts(2));

  // A full projection takes one more receipt as partial, still 128.
  Projection extra;
  extra.receipts.push_back(Modify(1, "another"));
  extra.receipts[0].id = "edit-new";
  auto [full, ok_full] = Merge(WithReceipts(128), extra);
  ASSERT_TRUE(ok_full);
  EXPECT_EQ(full->receipts.size(), 128u);
  EXPECT_TRUE(full->partial);

  // A held receipt repeated unchanged is skipped; changed, the merge is refused.
  Projection held = WithReceipts(2);
  auto [same, ok_same] = Merge(held, WithReceipts(1));
  ASSERT_TRUE(ok_same);
  EXPECT_EQ(*same, held);
  Projection changed = WithReceipts(1);
  changed.receipts[0].sequence = 9;
  auto [refused, ok_refused] = Merge(held, changed);
  EXPECT_FALSE(ok_refused);
  EXPECT_EQ(*refused, held);

  // An invalid new or held projection is refused.
  Projection bad = WithReceipts(1);
  bad.receipts[0].kind = "copy";
  EXPECT_FALSE(Merge(held, bad).second);
  EXPECT_FALSE(Merge(bad, held).second);
  EXPECT_FALSE(Merge(held, std::nullopt).second);

  // Partial flags combine; the held order comes first.
  Projection partial_new = extra;
  partial_new.partial = true;
  auto [combined, ok_combined] = Merge(held, partial_new);
  ASSERT_TRUE(ok_combined);
  EXPECT_TRUE(combined->partial);
  ASSERT_EQ(combined->receipts.size(), 3u);
  EXPECT_EQ(combined->receipts[2].id, "edit-new");

  // Past 256 KiB of JSON the receipt is left out and the rest are not considered.
  Projection heavy;
  for (int i = 1; i <= 5; ++i) {
    Receipt r = Modify(i, "h" + std::to_string(i));
    r.id = "heavy-" + std::to_string(i);
    r.new_text = std::string(60000, 'x');
    r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
    Projection one;
    one.receipts.push_back(r);
    auto [next, ok_next] = Merge(heavy, one);
    ASSERT_TRUE(ok_next);
    heavy = *next;
  }
  EXPECT_EQ(heavy.receipts.size(), 4u);
  EXPECT_TRUE(heavy.partial);
  EXPECT_TRUE(Valid(heavy));
}

// The merger gives, step by step, what Merge gives from the projection merged so far; its size
// is that of the compact JSON; a restore drops what was taken since the mark.
TEST(Merger, AgreesWithMergeStepByStep) {
  auto one = [](int i, size_t text = 20, std::string id = "") {
    Receipt r = Modify(i % 128 + 1, "p" + std::to_string(i));
    r.id = id.empty() ? "m-" + std::to_string(i) : id;
    r.new_text = std::string(text, 'y');
    r.after_sha256 = platform::crypto::SHA256Hex(r.new_text);
    Projection p;
    p.receipts.push_back(r);
    return p;
  };
  std::vector<std::optional<Projection>> steps = {WithReceipts(2), WithReceipts(1), one(3)};
  Projection partial = one(4);
  partial.partial = true;
  steps.push_back(partial);
  Projection changed = WithReceipts(1);
  changed.receipts[0].sequence = 9;
  steps.push_back(changed);                               // refused: a held id with another content
  steps.push_back(std::nullopt);                          // refused: nothing
  for (int i = 5; i < 140; ++i) steps.push_back(one(i));  // past 128 receipts
  for (int i = 0; i < 6; ++i) steps.push_back(one(200 + i, 60000));  // past the size bound

  for (bool start_partial : {false, true}) {
    std::optional<Projection> held = Projection{};
    held->partial = start_partial;
    Merger merger(start_partial);
    // The same steps handed over as already checked, with their sizes.
    Merger sized(start_partial);
    for (size_t n = 0; n < steps.size(); ++n) {
      auto [next, ok] = Merge(held, steps[n]);
      EXPECT_EQ(merger.Add(steps[n]), ok) << n;
      const std::optional<size_t> size = steps[n] ? ValidSize(*steps[n]) : std::nullopt;
      if (size) {
        EXPECT_EQ(*size, domain::TaggedJSON(*steps[n])->size()) << n;
        EXPECT_EQ(sized.AddValidated(*steps[n], size), ok) << n;
      } else {
        EXPECT_FALSE(sized.Add(steps[n])) << n;
      }
      if (ok) held = next;
      ASSERT_EQ(merger.projection(), *held) << n;
      EXPECT_EQ(merger.size(), domain::TaggedJSON(*held)->size()) << n;
      ASSERT_EQ(sized.projection(), *held) << n;
      EXPECT_EQ(sized.size(), merger.size()) << n;
    }
  }

  Merger merger(false);
  ASSERT_TRUE(merger.Add(WithReceipts(2)));
  const Merger::Mark mark = merger.Marked();
  const Projection before = merger.projection();
  ASSERT_TRUE(merger.Add(one(7)));
  merger.Restore(mark);
  EXPECT_EQ(merger.projection(), before);
  EXPECT_EQ(merger.size(), domain::TaggedJSON(before)->size());
  ASSERT_TRUE(merger.Add(one(7)));  // the dropped id can be taken again
  EXPECT_EQ(merger.projection().receipts.size(), 3u);
}

TEST(Projection, StoredFormRoundTrips) {
  Projection p = WithReceipts(1);
  p.receipts[0].goal_id = "goal_1";
  const std::string json = domain::TaggedJSON(p).value();
  EXPECT_EQ(json.find("root_goal_id"), std::string::npos);
  EXPECT_EQ(json.find("previous_path"), std::string::npos);
  EXPECT_NE(json.find(R"("goal_id":"goal_1")"), std::string::npos);
  EXPECT_TRUE(json.starts_with(
      R"({"version":1,"coverage":"qualified_structured_edits_only","partial":false,"receipts":[{"version":1,"id":"edit-1")"));
  EXPECT_EQ(domain::ParseStored<Projection>(json).value(), p);
}

}  // namespace
}  // namespace darovidiz::publicedit
