/*
 * Pins which texts the host patterns accept and refuse at their length limits and character edges,
 * checks that the runtime store's own validators give the same answers, and fixes the texts and
 * the identity relations of the package's errors. The pattern tests walk tables with EXPECT, so a
 * wrong row is reported with its name and the rows after it still run.
 */
#include "sessionhost/patterns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sessionhost/host_errors.h"
#include "sessionhost/runtimestore/runtime_internal.h"

namespace darovidiz::sessionhost {
namespace {

// re points into the shared pattern set, which lives until the program ends, so the table copies
// no expression.
struct Case {
  const char* name;
  const RE2* re;
  std::string text;
  bool want;
};

std::string Rep(char c, size_t n) { return std::string(n, c); }

TEST(Patterns, EdgeTable) {
  const HostPatterns& p = Patterns();
  const std::string hex64 = Rep('a', 64);
  // The limits count the first character apart: an identifier is one character and up to 159 more,
  // so 160 pass and 161 fail. The long handle is 4 + 508 = 512 characters. A trailing newline
  // fails because RE2's $ without multi-line mode means the very end of the text. "xc:/" passes
  // since the drive pattern asks for no word boundary, while "a/home/x" fails since its slash must
  // follow the start or white space.
  const std::vector<Case> cases = {
      {"id 160", &p.identifier, Rep('a', 160), true},
      {"id 161", &p.identifier, Rep('a', 161), false},
      {"id leading dot", &p.identifier, ".a", false},
      {"id leading underscore", &p.identifier, "_a", false},
      {"id leading dash", &p.identifier, "-a", false},
      {"id leading colon", &p.identifier, ":a", false},
      {"id leading at", &p.identifier, "@a", false},
      {"id inner chars", &p.identifier, "a._:@-b", true},
      {"id space", &p.identifier, "a b", false},
      {"id slash", &p.identifier, "a/b", false},
      {"id non-ascii", &p.identifier, "a\xc3\xa9", false},
      {"id trailing newline", &p.identifier, "a\n", false},
      {"id empty", &p.identifier, "", false},
      {"host claude_code", &p.host_id, "claude_code", true},
      {"host hyphen", &p.host_id, "claude-code", false},
      {"host upper", &p.host_id, "Claude_code", false},
      {"host leading digit", &p.host_id, "1codex", false},
      {"host 64", &p.host_id, Rep('a', 64), true},
      {"host 65", &p.host_id, Rep('a', 65), false},
      {"skill hyphen", &p.skill_name, "my-skill", true},
      {"skill upper", &p.skill_name, "My-skill", false},
      {"key dot", &p.idempotency_key, "a.b", false},
      {"key colon", &p.idempotency_key, "a:b", false},
      {"key 128", &p.idempotency_key, Rep('k', 128), true},
      {"key 129", &p.idempotency_key, Rep('k', 129), false},
      {"key dash underscore", &p.idempotency_key, "k_1-2", true},
      {"handle 512", &p.provider_handle, "a/_-" + Rep('b', 508), true},
      {"handle 513", &p.provider_handle, Rep('b', 513), false},
      {"handle equals", &p.provider_handle, "acph_ab=", false},
      {"handle plus", &p.provider_handle, "acph_a+b", false},
      {"hex 64", &p.hex_digest, hex64, true},
      {"hex 63", &p.hex_digest, Rep('a', 63), false},
      {"hex 65", &p.hex_digest, Rep('a', 65), false},
      {"hex upper", &p.hex_digest, Rep('A', 64), false},
      {"model [1m]", &p.model_id, "claude-opus[1m]", true},
      {"model [200M]", &p.model_id, "m[200M]", true},
      {"model [m]", &p.model_id, "m[m]", false},
      {"model inner bracket", &p.model_id, "m[1m]x", false},
      {"model trailing space", &p.model_id, "m ", false},
      {"model long", &p.model_id, Rep('m', 5000), true},
      {"native 255", &p.native_session_id, Rep('a', 255), true},
      {"native 256", &p.native_session_id, Rep('a', 256), false},
      {"task 48", &p.child_task_id, "rsi_task_" + Rep('0', 48), true},
      {"task 47", &p.child_task_id, "rsi_task_" + Rep('0', 47), false},
      {"task 49", &p.child_task_id, "rsi_task_" + Rep('0', 49), false},
      {"task upper", &p.child_task_id, "rsi_task_" + Rep('A', 48), false},
      {"drive backslash", &p.windows_drive_path, "see C:\\tmp", true},
      {"drive inside word", &p.windows_drive_path, "xc:/", true},
      {"drive none", &p.windows_drive_path, "c-/", false},
      {"abs Users", &p.absolute_path, "/Users/me", true},
      {"abs after space", &p.absolute_path, "open /tmp", true},
      {"abs end", &p.absolute_path, "/home", true},
      {"abs inside", &p.absolute_path, "a/home/x", false},
      {"abs homer", &p.absolute_path, "/homer", false},
      {"secret .env", &p.secret_file, ".env", true},
      {"secret .env.local", &p.secret_file, "app/.env.local", true},
      {"secret PEM", &p.secret_file, "certs/server.PEM", true},
      {"secret key", &p.secret_file, "id.key", true},
      {"secret my.env", &p.secret_file, "my.env", false},
      {"secret .environment", &p.secret_file, ".environment", false},
      {"nomem memories", &p.no_memory_writes, "please do not save any memories", true},
      {"nomem typographic", &p.no_memory_writes, "Don\u2019t store context", true},
      {"nomem ascii apostrophe", &p.no_memory_writes, "don't write memory", true},
      {"nomem flag", &p.no_memory_writes, "no_memory_writes", true},
      {"nomem boundary", &p.no_memory_writes, "nomemorywritesx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matches(*c.re, c.text), c.want) << c.name;
  }
}

// The runtime store checks its ids with its own functions; they must agree with the patterns
// over the same edge texts.
TEST(Patterns, StoreChecksAgree) {
  const HostPatterns& p = Patterns();
  const std::vector<std::string> texts = {
      "",           "a",          Rep('a', 160), Rep('a', 161), Rep('a', 128), Rep('a', 129),
      Rep('a', 64), Rep('a', 65), Rep('f', 64),  Rep('F', 64),  ".a",          "_a",
      "-a",         "a.b",        "a:b",         "a@b",         "a/b",         "a b",
      "a\n",        "a\xc3\xa9",  "Ab",          "1a",          "a_b",         "a-b",
      "a=b",        "a+b",        Rep('a', 512), Rep('a', 513), "x/_-.:@",     "A" + Rep('0', 63)};
  // Every byte as the first character and as a later one.
  std::vector<std::string> texts_with_bytes = texts;
  // The counter is an int because a char could not hold 256 distinct values and also reach the end
  // value.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The count-and-character constructor keeps a zero byte, which a C string would take as its
    // end.
    texts_with_bytes.push_back(std::string(1, c) + "a");
    // The byte stands last here and in the middle below, so a check that treats the end of the
    // text differently, as for a newline, shows up.
    texts_with_bytes.push_back(std::string("a") + c);
    texts_with_bytes.push_back(std::string("a") + c + "b");
  }
  // The names of a pattern and its validator may differ, as with hex_digest and ValidFingerprint;
  // this table is what ties them together.
  struct Pair {
    const char* name;
    const RE2* re;
    std::function<bool(std::string_view)> check;
  };
  const std::vector<Pair> pairs = {
      {"identifier", &p.identifier, ValidSessionID},
      {"key", &p.idempotency_key, ValidKey},
      {"hex", &p.hex_digest, ValidFingerprint},
      {"host", &p.host_id, ValidHostID},
      {"reason", &p.reason_code, ValidReasonCode},
      {"handle", &p.provider_handle, ValidProviderHandle},
  };
  for (const Pair& pair : pairs) {
    // The 30 listed texts and 3 * 256 = 768 byte texts make 798 for each of the six pairs, 4788
    // comparisons in all.
    for (const std::string& t : texts_with_bytes) {
      // The two sides are compared with each other and not with a fixed answer, so a change made
      // alike to both passes here and is left to the edge table.
      EXPECT_EQ(pair.check(t), Matches(*pair.re, t)) << pair.name << " " << t;
    }
  }
}

// Three fields hold the same expression but stay distinct objects, so one can change without the
// others; a deliberate change of one has to update this test.
TEST(Patterns, SameTextsAreSeparateValues) {
  const HostPatterns& p = Patterns();
  EXPECT_EQ(p.host_id.pattern(), p.reason_code.pattern());
  EXPECT_EQ(p.host_id.pattern(), p.count_name.pattern());
  EXPECT_NE(&p.host_id, &p.reason_code);
  // The size is in bytes: the typographic apostrophe takes three in UTF-8. A slip where the pieces
  // of the literal are joined, such as a lost backslash, changes the 266.
  EXPECT_EQ(p.no_memory_writes.pattern().size(), 266u);
}

// Identity holds one way only: the collision is a conflict, but a plain conflict is not a
// collision, even when both are wrapped with the same text.
TEST(PackageErrors, AdmissionCollision) {
  EXPECT_TRUE(errors::Is(kErrAdmissionCollision, kErrConflict));
  // A join puts the texts of its parts on separate lines, in the order they were given.
  EXPECT_EQ(kErrAdmissionCollision.Message(),
            "session host conflict\na runtime admission still owns this session");
  const errors::Error wrapped = errors::Wrap(kErrAdmissionCollision, "claim");
  EXPECT_TRUE(errors::Is(wrapped, kErrAdmissionCollision));
  const errors::Error other = errors::Wrap(kErrConflict, "claim");
  EXPECT_FALSE(errors::Is(other, kErrAdmissionCollision));
  const std::vector<std::pair<errors::Error, std::string>> texts = {
      {kErrPreparationRunning, "turn preparation is already running"},
      {kErrUnresolved, "matching provider turn is unresolved"},
      {kErrNotFound, "session host record not found"},
      {kErrConflict, "session host conflict"},
      {kErrAmbiguous, "provider outcome is ambiguous"},
      {kErrUnsupported, "session host operation is unsupported"},
      {kErrInvalidRequest, "invalid session host request"},
  };
  // Compared whole, so a package prefix added to one of these texts fails here.
  for (const auto& [err, text] : texts) EXPECT_EQ(err.Message(), text);
}

}  // namespace
}  // namespace darovidiz::sessionhost
