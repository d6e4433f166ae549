#include "acp/projection/public_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace darovidiz::acp {
namespace {

// The public text of a message streamed in the given pieces.
std::string Streamed(const std::vector<std::string>& pieces) {
  PublicTextStream stream;
  std::string out;
  for (const std::string& p : pieces) out += stream.Push(p);
  return out + stream.Finish();
}

// The ways a real model streams a text: every cut into two pieces, pieces of 2, 3 and 4 bytes
// in turn, and one byte at a time.
std::vector<std::vector<std::string>> Splittings(const std::string& text) {
  std::vector<std::vector<std::string>> out = {{text}};
  for (size_t at = 1; at < text.size(); ++at) out.push_back({text.substr(0, at), text.substr(at)});
  for (size_t first : {2, 3, 4}) {
    std::vector<std::string> pieces;
    for (size_t at = 0, n = first; at < text.size(); at += n, n = n % 3 + 2) {
      pieces.push_back(text.substr(at, n));
    }
    out.push_back(pieces);
  }
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

// Whether any run of four bytes of the secret appears in text.
bool HoldsAPart(const std::string& text, const std::string& secret) {
  for (size_t at = 0; at + 4 <= secret.size(); ++at) {
    if (text.find(secret.substr(at, 4)) != std::string::npos) return true;
  }
  return false;
}

struct Case {
  std::string text;
  std::string want;    // the public text, whole or streamed in any pieces
  std::string secret;  // no four bytes of it may be shown; empty: the text is ordinary
};

TEST(PublicText, OneRuleForTheWholeTextAndEveryStreamOfIt) {
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAq8Zt3\nQmVk9Lw2Zx7Y\n-----END RSA "
      "PRIVATE KEY-----";
  const std::vector<Case> cases = {
      // Credentials, in every form the daemon knows: replaced, the rest of the text kept.
      {"Set it with export OPENAI_API_KEY=sk-proj-abcd1234efgh5678 then run it.",
       "Set it with export [credential redacted] then run it.", "sk-proj-abcd1234efgh5678"},
      {"Set DB_PASSWORD=hunter2xq9 in the env file.", "Set [credential redacted] in the env file.",
       "hunter2xq9"},
      {"Use the key sk-proj-abcd1234efgh5678 here.", "Use the key [credential redacted] here.",
       "sk-proj-abcd1234efgh5678"},
      {"Send Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0 with it.",
       "Send [credential redacted] with it.", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0"},
      {"Then PASSWORD = hunter2xq9 works.", "Then [credential redacted] works.", "hunter2xq9"},
      {"db:\n  password: hunter2xq9\n  user: app", "db:\n  [credential redacted]\n  user: app",
       "hunter2xq9"},
      {R"(Write {"password": "hunter2 xq9", "user": "app"} there.)",
       R"(Write {[credential redacted], "user": "app"} there.)", "hunter2 xq9"},
      {"Run GITHUB_TOKEN=ghp_0123456789abcdefABCD make.", "Run [credential redacted] make.",
       "ghp_0123456789abcdefABCD"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nregion = eu",
       "[credential redacted]\nregion = eu", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
      {"Send Authorization: Basic dXNlcjpwYXNzd29yZA== to it.", "Send [credential redacted] to it.",
       "dXNlcjpwYXNzd29yZA=="},
      {"The key:\n" + pem + "\nKeep it safe.", "The key:\n[private key redacted]\nKeep it safe.",
       "MIIEpAIBAAKCAQEAq8Zt3\nQmVk9Lw2Zx7Y"},
      {"Add X-Api-Key: a1b2c3d4e5f6g7h8 to the call.", "Add [credential redacted] to the call.",
       "a1b2c3d4e5f6g7h8"},
      {"The id AKIAIOSFODNN7EXAMPLE is old.", "The id [credential redacted] is old.",
       "AKIAIOSFODNN7EXAMPLE"},
      {"Connect to postgres://admin:hunter2xq9@db.example:5432/app now.",
       "Connect to postgres://[credential redacted]@db.example:5432/app now.", "hunter2xq9"},
      {"Charge with sk_live_abcdEFGH12345678 today.", "Charge with [credential redacted] today.",
       "sk_live_abcdEFGH12345678"},
      {"Restrict rk_live_abcdEFGH12345678 too.", "Restrict [credential redacted] too.",
       "rk_live_abcdEFGH12345678"},
      {"Post with xoxb-1234567890-abcdefghij please.", "Post with [credential redacted] please.",
       "xoxb-1234567890-abcdefghij"},
      {"Call it with --token s3cr3tvalue now.", "Call it with [credential redacted] now.",
       "s3cr3tvalue"},
      // Ordinary texts, shown as they are.
      {"Use a bearer token in the header for this API.", "", ""},
      {"The form posts password= and username= fields.", "", ""},
      {"Read api_key= from the settings page", "", ""},
      {"Install sk-learn first", "", ""},
      {"Set the locale to sk-SK", "", ""},
      {"def connect(host, user, password=None):\n    return None", "", ""},
      {"Edit src/home/page.js and api/users/list.py next.", "", ""},
      {"A password is asked; the token: it expires. See https://example.com/users/1", "", ""},
      {"Basic authentication and Bearer authentication", "", ""},
      // Private paths, judged as absolute paths only.
      {"See /Users/alice/notes now.", "See [redacted] now.", "alice"},
      {"Open ~/notes.txt and /home/bob/x", "Open [redacted] and [redacted]", "notes.txt"},
      {"At C:\\Users\\me\\x and file:///home/a/b", "At [redacted] and [redacted]", "Users"},
      {"Run with --dir=/tmp/build-77 (/private/var/x)", "Run with --dir=[redacted] ([redacted]",
       "build-77"},
  };
  for (const Case& c : cases) {
    const std::string& want = c.want.empty() ? c.text : c.want;
    EXPECT_EQ(PublicText(c.text, 0), want) << c.text;
    for (const std::vector<std::string>& pieces : Splittings(c.text)) {
      const std::string shown = Streamed(pieces);
      ASSERT_EQ(shown, want) << c.text << " in " << pieces.size() << " pieces, the first "
                             << pieces[0];
      if (!c.secret.empty()) {
        EXPECT_FALSE(HoldsAPart(shown, c.secret)) << shown << " of " << c.secret;
      }
    }
  }
}

TEST(PublicText, TheSplittingsAModelStreams) {
  EXPECT_EQ(
      Streamed({"Set it with export OPENAI", "_API_KEY=sk-proj-", "abcd1234efgh5678 then run it."}),
      "Set it with export [credential redacted] then run it.");
  // What each piece makes whole is shown at once; the unfinished word waits.
  PublicTextStream s;
  EXPECT_EQ(s.Push("Set it with export OPENAI"), "Set it with export ");
  EXPECT_EQ(s.Push("_API_KEY=sk-proj-"), "");
  EXPECT_EQ(s.Push("abcd1234efgh5678 then run it."), "[credential redacted] then run ");
  EXPECT_TRUE(s.Holding());
  EXPECT_EQ(s.Finish(), "it.");
  EXPECT_FALSE(s.Holding());
  // A name and its sign wait for the value.
  PublicTextStream a;
  EXPECT_EQ(a.Push("Then PASSWORD = "), "Then ");
  EXPECT_EQ(a.Push("hunter2xq9 works."), "[credential redacted] ");
  EXPECT_EQ(a.Finish(), "works.");
}

TEST(PublicText, WhatIsHeldStaysBounded) {
  // A run without white space flows once it outgrows the bound.
  PublicTextStream s;
  const std::string run(PublicTextStream::kMaxHeldBytes, 'x');
  EXPECT_EQ(s.Push(run), "");
  EXPECT_EQ(s.Push("yz"), run + "yz");
  // Never inside a character: its bytes wait until they have all come.
  PublicTextStream u;
  EXPECT_EQ(u.Push(run + "\xe2\x82"), run);
  EXPECT_EQ(u.Push("\xac"), "");
  EXPECT_EQ(u.Finish(), "\xe2\x82\xac");
  // A name with its sign waits no longer than the bound either.
  PublicTextStream n;
  EXPECT_EQ(n.Push("password: \""), "");
  EXPECT_EQ(n.Push(run), "[credential redacted]");
  EXPECT_EQ(n.Push(" more"), " ");
  EXPECT_EQ(n.Finish(), "more");
  // An unclosed key block is held up to its own bound, then judged as it stands.
  PublicTextStream k;
  EXPECT_EQ(k.Push("-----BEGIN RSA PRIVATE KEY-----\n"), "");
  std::string shown;
  for (size_t i = 0; i < PublicTextStream::kMaxHeldKeyBytes / 64 + 1 && shown.empty(); ++i) {
    shown = k.Push(std::string(63, 'Q') + "\n");
  }
  EXPECT_EQ(shown, "[private key redacted]");
}

}  // namespace
}  // namespace darovidiz::acp
