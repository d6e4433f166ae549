#include "publicactivity/publicactivity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/domain/stored.h"

namespace darovidiz::publicactivity {
namespace {

struct SanitizeCase {
  const char* name;
  std::string input;
  int64_t limit;
  std::string want;
};

TEST(Sanitize, Table) {
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n-----END OPENSSH PRIVATE "
      "KEY-----";
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::vector<SanitizeCase> cases = {
      {"pem pair whatever the limit", pem, 5, "[private key redacted]"},
      {"pem pair in the other order", "PRIVATE KEY----- then -----BEGIN ", 1000,
       "[private key redacted]"},
      {"only the begin marker", "-----BEGIN CERTIFICATE-----\nMIIB", 1000,
       "-----BEGIN CERTIFICATE-----\nMIIB"},
      {"lower-case markers are not a key", "-----begin x private key-----", 1000,
       "-----begin x private key-----"},
      {"api key assignment, name and value", "export OPENAI_API_KEY=abc123xyz rest", 1000,
       "export [credential redacted] rest"},
      {"quoted json member", R"({"client_secret": "a b c", "x": 1})", 1000,
       R"({[credential redacted], "x": 1})"},
      {"value stops at ampersand", "url?access_token=zzz&page=2", 1000,
       "url?[credential redacted]&page=2"},
      {"authorization header with bearer", "Authorization: Bearer abcdef.123456", 1000,
       "[credential redacted]"},
      {"bare bearer credential", "send Bearer abcdefgh1234 now", 1000,
       "send [credential redacted] now"},
      {"short bearer credential kept", "Bearer abc", 1000, "Bearer abc"},
      {"token flag with its value", "cli --token s3cr3tvalue --verbose", 1000,
       "cli [credential redacted] --verbose"},
      {"password flag with quoted value", "cli --password 'two words'", 1000,
       "cli [credential redacted]"},
      {"openai style key", "key sk-proj_ABCdef123456 end", 1000, "key [credential redacted] end"},
      {"secret key prefix needs eight characters", "sk-abc", 1000, "sk-abc"},
      {"github token", "ghp_0123456789abcdefABCD pushed", 1000, "[credential redacted] pushed"},
      {"github token too short", "ghs_0123456789", 1000, "ghs_0123456789"},
      {"aws key id", "id AKIAABCDEFGHIJKLMNOP.", 1000, "id [credential redacted]."},
      {"aws key id lower case", "akiaabcdefghijklmnop", 1000, "[credential redacted]"},
      {"aws key id of 17 characters kept", "AKIAABCDEFGHIJKLMNOPQ", 1000, "AKIAABCDEFGHIJKLMNOPQ"},
      {"url user info", "clone https://alice:hunter2@example.com/repo.git", 1000,
       "clone https://[credential redacted]@example.com/repo.git"},
      {"url user info keeps the scheme's case", "HTTP://bob:pw@host", 1000,
       "HTTP://[credential redacted]@host"},
      {"url without password kept", "https://alice@example.com", 1000, "https://alice@example.com"},
      {"carriage returns dropped", "a\r\nb\rc", 1000, "a\nbc"},
      {"tab and line feed kept", "a\tb\nc", 1000, "a\tb\nc"},
      {"other controls dropped", std::string("a\x01\x1b[0m\x7f") + "b\xc2\x85\xc2\x9f" + "c", 1000,
       "a[0mbc"},
      {"no-break space kept",
       "a\xc2\xa0"
       "b",
       1000,
       "a\xc2\xa0"
       "b"},
      {"nul dropped", std::string("a\0b", 3), 1000, "ab"},
      {"invalid bytes become replacement characters",
       "a\xff\xfe"
       "b",
       1000,
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"limit 12 keeps only the marker", twenty, 12, "\n[truncated]"},
      {"limit 11 gives the empty text", twenty, 11, ""},
      {"exactly at the limit", twenty, 20, twenty},
      {"one over the limit", twenty, 19, "abcdefg\n[truncated]"},
      {"cut moves back to a character boundary",
       "abcd\xc3\xa9"
       "efghijklmnopqrstuvwxyz",
       17, "abcd\n[truncated]"},
      {"cut after a whole character",
       "abcd\xc3\xa9"
       "efghijklmnopqrstuvwxyz",
       18, "abcd\xc3\xa9\n[truncated]"},
      {"four-byte character never split", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80xxxxxxxxxxxxxxxx", 19,
       "\xf0\x9f\x98\x80\n[truncated]"},
      // Forms of credentials beyond assignments to a name.
      {"url user info of any scheme", "postgres://admin:hunter2@db:5432/app", 1000,
       "postgres://[credential redacted]@db:5432/app"},
      {"stripe keys", "sk_live_abcdEFGH12345678 rk_test_abcdefgh12", 1000,
       "[credential redacted] [credential redacted]"},
      {"slack token", "xoxb-1234567890-abcdefghij", 1000, "[credential redacted]"},
      {"spaced assignment", "PASSWORD = hunter2xq9", 1000, "[credential redacted]"},
      {"yaml member", "db:\n  password: hunter2xq9\n", 1000, "db:\n  [credential redacted]\n"},
      {"header with a key", "X-Api-Key: a1b2c3d4e5f6", 1000, "[credential redacted]"},
      {"basic scheme header", "Authorization: Basic dXNlcjpwYXNzd29yZA==", 1000,
       "[credential redacted]"},
      {"bare value right after the sign", "password=hunter", 1000, "[credential redacted]"},
      // An assignment needs a value that reads as a secret: prose and code stay as written.
      {"empty value before prose", "The form posts password= and username= fields.", 1000,
       "The form posts password= and username= fields."},
      {"name then a word", "Read api_key= from the settings page", 1000,
       "Read api_key= from the settings page"},
      {"code default", "def connect(host, user, password=None):", 1000,
       "def connect(host, user, password=None):"},
      {"empty quoted value", R"({"password": ""})", 1000, R"({"password": ""})"},
      {"the scheme as a word", "Use a bearer token in the header for this API.", 1000,
       "Use a bearer token in the header for this API."},
      {"scheme before a long word", "Basic authentication and Bearer authentication", 1000,
       "Basic authentication and Bearer authentication"},
      {"a package with the key prefix", "Install sk-learn first, or sk-learn-toolkit", 1000,
       "Install sk-learn first, or sk-learn-toolkit"},
      {"a locale", "Set the locale to sk-SK", 1000, "Set the locale to sk-SK"},
      // A value that names where the secret is kept is code, not a secret.
      {"an environment lookup", R"(token = os.environ["TOKEN"])", 1000,
       R"(token = os.environ["TOKEN"])"},
      {"a settings path", "api_key=config.api_key", 1000, "api_key=config.api_key"},
      {"a process environment path", "const secret = process.env.SECRET;", 1000,
       "const secret = process.env.SECRET;"},
      {"a call", "password = getpass() or token=read_token(path)", 1000,
       "password = getpass() or token=read_token(path)"},
      {"a template expression", "password: ${{ secrets.DB }}", 1000, "password: ${{ secrets.DB }}"},
      {"a shell variable", "curl -H \"Authorization: Bearer $TOKEN\" x; API_KEY=$API_KEY", 1000,
       "curl -H \"Authorization: Bearer $TOKEN\" x; API_KEY=$API_KEY"},
      {"a placeholder in capitals", "Send Authorization: Bearer YOUR_TOKEN_HERE now", 1000,
       "Send Authorization: Bearer YOUR_TOKEN_HERE now"},
      {"a placeholder in brackets", "api_key=<your-api-key>", 1000, "api_key=<your-api-key>"},
      {"a mark judged again", "export API_KEY=[credential redacted] each time", 1000,
       "export API_KEY=[credential redacted] each time"},
      {"a secret with a dot and a digit", "password=hunter2.x", 1000, "[credential redacted]"},
      // A config line's single value is a secret whatever its letters.
      {"a config line's value", "db:\n  password: letmein\n  user: app", 1000,
       "db:\n  [credential redacted]\n  user: app"},
      {"an assignment to a name in capitals", "then PASSWORD = hunter here", 1000,
       "then [credential redacted] here"},
      {"an exported line", "export SECRET=  opensesame", 1000, "export [credential redacted]"},
      {"prose after the sign", "the token: it expires soon", 1000, "the token: it expires soon"},
      // The forms the well-known detectors know.
      {"a JSON web token",
       "use eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fwpM now", 1000,
       "use [credential redacted] now"},
      {"a Google API key", "key AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe here", 1000,
       "key [credential redacted] here"},
      {"a fine-grained GitHub token", "github_pat_11ABCDEFG0aBcDeFgHiJkL_mnopqrstuvwxyz", 1000,
       "[credential redacted]"},
      {"a GitLab token", "glpat-xXyYzZ0123456789abcd.", 1000, "[credential redacted]."},
      {"an npm token", "npm_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789", 1000, "[credential redacted]"},
      {"a Hugging Face token", "hf_aBcDeFgHiJkLmNoPqRsTuVwXyZ012345", 1000,
       "[credential redacted]"},
      {"an Azure account key",
       "DefaultEndpointsProtocol=https;AccountName=x;AccountKey=q1w2e3r4t5y6u7i8o9p0==;", 1000,
       "DefaultEndpointsProtocol=https;AccountName=x;[credential redacted];"},
      {"a zero-width space inside a name", "pass\xe2\x80\x8bword=hunter2x", 1000,
       "[credential redacted]"},
      {"a joiner between emoji stays", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 ok", 1000,
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 ok"},
      {"empty stays empty", "", 0, ""},
      {"negative limit", "abc", -1, ""},
  };
  for (const SanitizeCase& c : cases) {
    EXPECT_EQ(Sanitize(c.input, c.limit), c.want) << c.name;
    EXPECT_LE(Sanitize(c.input, c.limit).size(),
              std::max<size_t>(c.limit < 0 ? 0 : c.limit, kPrivateKeyRedacted.size()))
        << c.name;
  }
}

// Every credential shape is found in any case, at the very start and at the very end of a
// text, after a multi-byte character and at each offset within a block of four bytes: the quick
// word check before the patterns lets none by.
TEST(Sanitize, EveryShapeAtEitherEndInAnyCase) {
  const std::vector<std::string> shapes = {"Bearer abcdefgh12345678",
                                           "BASIC abcdefgh12345678",
                                           "sk-ABCDEFGH1234",
                                           "ghp_abcdefghijklmnop1234",
                                           "GHO_abcdefghijklmnop1234",
                                           "ghu_abcdefghijklmnop1234",
                                           "gHs_abcdefghijklmnop1234",
                                           "ghr_abcdefghijklmnop1234",
                                           "AKIAABCDEFGHIJKLMNOP",
                                           "API_KEY=abc123",
                                           "TOKEN: abc123",
                                           "Secret=abc123",
                                           "PassWord=abc123",
                                           "passwd=abc123",
                                           "Authorization: abc123",
                                           "CREDENTIAL=abc123",
                                           "--token abc123",
                                           "x-Access-Token=abc123",
                                           "API_\xe2\x84\xaa"
                                           "EY=abc123",
                                           "eyJabc123XYZ.eyJzdWIabc123.c2lnabc123",
                                           "AIzaabc123DEFghiJKLmnoPQRstuVWXyz0123456",
                                           "github_pat_abc123DEFghiJKLmnoPQRst",
                                           "GLPAT-abc123DEFghiJKLmnoPQ",
                                           "npm_abc123DEFghiJKLmnoPQRstuVWXyz012345",
                                           "hf_abc123DEFghiJKLmnoPQRstuVWXyz0123",
                                           "AccountKey=abc123DEFghiJKLmnoPQ==",
                                           "pass\xe2\x80\x8bword=abc123",
                                           "api\xc2\xad_key=abc123",
                                           "to\xef\xbb\xbfken: abc123",
                                           "gh\xe2\x81\xa0p_abcdefghijklmnop1234abc123"};
  for (const std::string& shape : shapes) {
    for (const std::string& text :
         {shape, "note: " + shape, "\xc3\xa9" + shape, " " + shape, "-> " + shape}) {
      const std::string out = Sanitize(text, 4096);
      EXPECT_NE(out.find(kCredentialRedacted), std::string::npos) << text << " -> " << out;
      EXPECT_EQ(out.find("abc123"), std::string::npos) << text << " -> " << out;
      EXPECT_FALSE(SanitizeKeeps(text, 4096)) << text;
    }
  }
}

TEST(Sanitize, IsIdempotentWithoutACut) {
  const std::vector<std::string> inputs = {
      std::string(kCredentialRedacted),
      std::string(kPrivateKeyRedacted),
      std::string(kTruncatedMarker),
      "export API_KEY=abc; curl -H 'Authorization: Basic dXNlcjpwYXNz' https://u:p@h/x\r\n",
      "password = \"x\" token: y secret=z --secret q sk-aaaaaaaaaaaa",
      "plain text \xff with \x01 controls",
      // A control character inside a credential: dropping it must not rebuild the credential.
      "API_KEY\x7f=abc123",
      "--tok\x01"
      "en abc123 and https://user:pa\x02ss@host/x",
  };
  for (const std::string& in : inputs) {
    const std::string once = Sanitize(in, 1 << 20);
    EXPECT_EQ(Sanitize(once, 1 << 20), once) << in;
    EXPECT_EQ(once.find("abc123"), std::string::npos) << in << " -> " << once;
    EXPECT_EQ(once.find("pass@"), std::string::npos) << in << " -> " << once;
  }
  for (std::string_view fixed : {kCredentialRedacted, kPrivateKeyRedacted, kTruncatedMarker}) {
    EXPECT_EQ(Sanitize(fixed, 100), fixed);
  }
}

// SanitizeKeeps answers whether Sanitize leaves a text as it is, for texts it keeps and texts
// each of its steps changes, at limits around the text's size.
TEST(Sanitize, KeepsAgreesWithSanitize) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;  // at a limit 32 bytes above the size
  } cases[] = {
      {"source text", "int main() {\n\treturn 0;\n}\n", true},
      {"beyond ASCII",
       "Gr\xC3\xBC\xC3\x9F"
       "e, \xE2\x9C\x93",
       true},
      {"a credential word alone", "the token and the key are here", true},
      {"an address without user information", "mail bob@example.com or https://h/x@y", true},
      {"the redaction markers", std::string(kCredentialRedacted), true},
      {"assignment to a secret name", "password=hunter22", false},
      {"url user information", "https://u:p@host/x", false},
      {"pem pair", "-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----", false},
      {"carriage return", "a\rb", false},
      {"delete",
       "a\x7f"
       "b",
       false},
      {"C1 control",
       "a\xC2\x85"
       "b",
       false},
      {"invalid UTF-8",
       "a\xFF"
       "b",
       false},
      {"kelvin sign credential",
       "API_\xE2\x84\xAA"
       "EY=abcdefgh",
       false},
  };
  for (const Case& c : cases) {
    const auto size = static_cast<int64_t>(c.text.size());
    EXPECT_EQ(SanitizeKeeps(c.text, size + 32), c.kept) << c.name;
    for (int64_t limit : {size + 32, size, size - 1, int64_t{5}}) {
      EXPECT_EQ(SanitizeKeeps(c.text, limit), Sanitize(c.text, limit) == c.text)
          << c.name << " at " << limit;
    }
  }
}

TEST(ValidMemory, Table) {
  struct Case {
    const char* op;
    const char* outcome;
    std::optional<int64_t> count;
    bool want;
  };
  const Case cases[] = {
      {"read", "accepted", 1, true},      {"write", "accepted", 500, true},
      {"read", "accepted", 501, false},   {"read", "accepted", 0, false},
      {"read", "accepted", {}, false},    {"read", "replayed", {}, true},
      {"write", "failed", {}, true},      {"write", "unknown", 3, true},
      {"read", "unknown", -1, false},     {"read", "empty", 0, true},
      {"write", "empty", 0, false},       {"read", "empty", {}, false},
      {"write", "not_accepted", 0, true}, {"read", "not_accepted", 0, false},
      {"delete", "failed", {}, false},    {"read", "skipped", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidMemory(c.op, c.outcome, c.count), c.want)
        << c.op << " " << c.outcome << " " << (c.count ? std::to_string(*c.count) : "none");
  }
}

Activity Plain(int n) {
  Activity a;
  a.id = "activity-" + std::to_string(n);
  a.kind = "read";
  a.title = "Read file " + std::to_string(n);
  a.status = "completed";
  return a;
}

Activity MemoryActivity(int n, std::string outcome, std::string status,
                        std::optional<int64_t> count) {
  Activity a;
  a.id = "memory-activity-" + std::to_string(n);
  a.kind = "other";
  a.title = std::string(kMemoryTitle);
  a.status = std::move(status);
  a.memory = Memory{"read", std::move(outcome), count};
  return a;
}

TEST(Valid, RefusesEachBrokenRule) {
  struct Case {
    const char* name;
    void (*change)(std::vector<Activity>&);
  };
  const Case cases[] = {
      {"129 records",
       [](auto& l) {
         for (int i = 2; i <= 128; ++i) l.push_back(Plain(i));
       }},
      {"repeated id", [](auto& l) { l.push_back(l[0]); }},
      {"N of 0", [](auto& l) { l[0].id = "activity-0"; }},
      {"N of 129", [](auto& l) { l[0].id = "activity-129"; }},
      {"leading zero", [](auto& l) { l[0].id = "activity-01"; }},
      {"unknown kind", [](auto& l) { l[0].kind = "write"; }},
      {"empty title", [](auto& l) { l[0].title = ""; }},
      {"title of 513 bytes", [](auto& l) { l[0].title = std::string(513, 'x'); }},
      {"input of 4097 bytes", [](auto& l) { l[0].input = std::string(4097, 'x'); }},
      {"elapsed of a week and a millisecond", [](auto& l) { l[0].elapsed_ms = 604800001; }},
      {"negative elapsed", [](auto& l) { l[0].elapsed_ms = -1; }},
      {"credential in title", [](auto& l) { l[0].title = "set API_KEY=abc"; }},
      {"carriage return in title", [](auto& l) { l[0].title = "a\rb"; }},
      {"credential in output", [](auto& l) { l[0].output = "ghp_0123456789abcdefABCD"; }},
      {"plain activity with memory",
       [](auto& l) {
         l[0].memory = Memory{"read", "replayed", {}};
       }},
      {"unknown status", [](auto& l) { l[0].status = "done"; }},
      {"memory id without memory", [](auto& l) { l[1].memory.reset(); }},
      {"memory with another title", [](auto& l) { l[1].title = "Memory"; }},
      {"memory with another kind", [](auto& l) { l[1].kind = "read"; }},
      {"memory with an input", [](auto& l) { l[1].input = "q"; }},
      {"memory with elapsed time", [](auto& l) { l[1].elapsed_ms = 5; }},
      {"memory unknown but completed",
       [](auto& l) { l[1] = MemoryActivity(2, "unknown", "completed", {}); }},
      {"memory failed but completed",
       [](auto& l) { l[1] = MemoryActivity(2, "failed", "completed", {}); }},
      {"memory accepted with count 0",
       [](auto& l) { l[1] = MemoryActivity(2, "accepted", "completed", 0); }},
  };
  const std::vector<Activity> base = {Plain(1), MemoryActivity(1, "accepted", "completed", 2)};
  ASSERT_TRUE(Valid(base));
  ASSERT_TRUE(Valid({}));
  for (const Case& c : cases) {
    std::vector<Activity> list = base;
    c.change(list);
    EXPECT_FALSE(Valid(list)) << c.name;
  }
}

TEST(Valid, AcceptsTheEdges) {
  std::vector<Activity> list;
  for (int i = 1; i <= 128; ++i) list.push_back(Plain(i));
  list[0].title = std::string(512, 'x');
  list[1].input = std::string(4096, 'y');
  list[2].elapsed_ms = 604800000;
  list[3].status = "in_progress";
  EXPECT_TRUE(Valid(list));
  // A plain id and a memory id with the same number are different ids.
  EXPECT_TRUE(Valid({Plain(1), MemoryActivity(1, "unknown", "pending", {}),
                     MemoryActivity(2, "unknown", "unknown", {})}));
}

TEST(Merge, ReplacesInPlaceAndDropsPastTheCap) {
  std::vector<Activity> held;
  for (int i = 1; i <= 128; ++i) held.push_back(Plain(i));
  Activity replaced = Plain(5);
  replaced.status = "failed";
  Activity extra = Plain(1);
  extra.id = "memory-activity-1";
  const std::vector<Activity> merged = Merge(held, {extra, replaced});
  ASSERT_EQ(merged.size(), 128u);
  EXPECT_EQ(merged[4].status, "failed");
  EXPECT_EQ(merged[4].id, "activity-5");
  for (const Activity& a : merged) EXPECT_NE(a.id, "memory-activity-1");
  EXPECT_EQ(held[4].status, "completed");  // arguments are not altered

  const std::vector<Activity> grown = Merge({Plain(1)}, {Plain(3), Plain(2)});
  ASSERT_EQ(grown.size(), 3u);
  EXPECT_EQ(grown[1].id, "activity-3");
  EXPECT_EQ(grown[2].id, "activity-2");
}

TEST(Merge, CutsTitlesAndSharesTheTextBudget) {
  Activity a = Plain(1);
  a.title = std::string(400, 't');
  std::vector<Activity> merged = Merge({}, {a});
  ASSERT_EQ(merged[0].title.size(), 256u);
  EXPECT_TRUE(merged[0].title.ends_with("\n[truncated]"));

  // 128 records with 4096-byte inputs and outputs: the budget runs short, yet every text keeps
  // at least the marker and the total stays within 65536 bytes.
  std::vector<Activity> big;
  for (int i = 1; i <= 128; ++i) {
    Activity b = Plain(i);
    b.input = std::string(4096, 'i');
    b.output = std::string(4096, 'o');
    big.push_back(b);
  }
  merged = Merge({}, big);
  size_t total = 0;
  for (const Activity& m : merged) {
    total += m.title.size() + m.input.size() + m.output.size();
    EXPECT_GE(m.input.size(), 12u);
    EXPECT_GE(m.output.size(), 12u);
  }
  EXPECT_LE(total, 65536u);
  EXPECT_EQ(merged[0].input, std::string(4096, 'i'));
  EXPECT_EQ(merged[127].output, "\n[truncated]");
  EXPECT_TRUE(Valid(merged));
}

TEST(Activity, StoredFormLeavesEmptyMembersOutAndReadsBack) {
  Activity a = MemoryActivity(3, "empty", "completed", 0);
  EXPECT_EQ(domain::TaggedJSON(a).value(),
            R"({"id":"memory-activity-3","kind":"other","title":"Vantorel memory",)"
            R"("status":"completed","memory":{"operation":"read","outcome":"empty",)"
            R"("accepted_count":0}})");
  Activity b = Plain(2);
  b.input = " <a & b> ";
  b.elapsed_ms = 7;
  const std::string text = domain::TaggedJSON(b).value();
  EXPECT_EQ(text, R"({"id":"activity-2","kind":"read","title":"Read file 2","status":"completed",)"
                  R"("input":" \u003ca \u0026 b\u003e ","elapsed_ms":7})");
  EXPECT_EQ(domain::ParseStored<Activity>(text).value(), b);
  EXPECT_EQ(domain::ParseStored<Activity>(R"({"id":"activity-2","future":[1],"kind":"read"})")
                .value()
                .kind,
            "read");
  EXPECT_FALSE(domain::ParseStored<Activity>(R"({"id":7})").has_value());
}

}  // namespace
}  // namespace darovidiz::publicactivity
