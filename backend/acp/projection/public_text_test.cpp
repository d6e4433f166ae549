#include "acp/projection/public_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acp/projection/projector.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

constexpr std::string_view kWorkspace = "/home/alice/proj";

// The public text of a turn streamed in the given pieces.
std::string Streamed(const std::vector<std::string>& pieces) {
  PublicTextStream stream{std::string(kWorkspace)};
  std::string out;
  for (const std::string& p : pieces) out += stream.Push(p);
  return out + stream.Finish();
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 0xF];
      out += hex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The text a turn's events show when the agent streams the pieces as its messages, calling a
// tool after the piece numbered tool_after (none when it is past the pieces): the way an agent
// writes the start of a value, looks the rest up and writes it in its next message.
std::string ShownByTurn(const std::vector<std::string>& pieces, size_t tool_after) {
  auto projector = std::move(PublicTaskProjector::New("", "p", 0).value());
  projector->BeginTurn("s", kWorkspace);
  std::string out;
  auto take = [&](const std::vector<PublicEvent>& events) {
    for (const PublicEvent& e : events) {
      if (e.type == "assistant_text") out += e.text;
    }
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    const std::string update =
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
        JSONString(pieces[i]) + "}}";
    take(projector->Project("s", canonical::DecodeLenient(update).value()));
    if (i == tool_after) {
      const std::string call = R"({"sessionUpdate":"tool_call","toolCallId":"c)" +
                               std::to_string(i) +
                               R"(","title":"Look it up","kind":"read","status":"pending"})";
      take(projector->Project("s", canonical::DecodeLenient(call).value()));
      const std::string done = R"({"sessionUpdate":"tool_call_update","toolCallId":"c)" +
                               std::to_string(i) + R"(","status":"completed"})";
      take(projector->Project("s", canonical::DecodeLenient(done).value()));
    }
  }
  take(projector->FlushText("s"));
  take(projector->EndTurn("s"));
  return out;
}

// The ways a real model streams a text: whole, every cut into two pieces, and pieces of every
// size from 1 to 7 bytes.
std::vector<std::vector<std::string>> Splittings(const std::string& text) {
  std::vector<std::vector<std::string>> out = {{text}};
  for (size_t at = 1; at < text.size(); ++at) out.push_back({text.substr(0, at), text.substr(at)});
  for (size_t size = 1; size <= 7; ++size) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    out.push_back(pieces);
  }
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

std::vector<Case> Cases() {
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAq8Zt3\nQmVk9Lw2Zx7Y\n-----END RSA "
      "PRIVATE KEY-----";
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx";
  for (int i = 0; jwt.size() < 400; ++i) jwt += "Qm9" + std::to_string(i % 10) + "vX";
  jwt += ".c2lnbmF0dXJl";
  std::string token240;
  for (int i = 0; token240.size() < 240; ++i) token240 += "Zq" + std::to_string(i % 10) + "w";
  std::string chinese;  // 84 characters, 252 bytes, no white space
  for (int i = 0; i < 42; ++i) chinese += "\xe4\xbd\xa0\xe5\xa5\xbd";
  return {
      // Credentials, in every form the daemon knows: replaced, the rest of the text kept.
      {"Set it with export OPENAI_API_KEY=sk-proj-abcd1234efgh5678 then run it.",
       "Set it with export [credential redacted] then run it.", "sk-proj-abcd1234efgh5678"},
      {"Set DB_PASSWORD=hunter2xq9 in the env file.", "Set [credential redacted] in the env file.",
       "hunter2xq9"},
      {"The key is sk-proj-tQxiDX3pWm81 is the rest.",
       "The key is [credential redacted] is the rest.", "sk-proj-tQxiDX3pWm81"},
      {"Send Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0 with it.",
       "Send [credential redacted] with it.", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0"},
      {"Send Authorization: Bearer ghp_NCUCq1w2e3r4t5y6u7i8 each time.",
       "Send [credential redacted] each time.", "ghp_NCUCq1w2e3r4t5y6u7i8"},
      {"export API_KEY=sk-proj-Zx81Qw72Er63 first", "export [credential redacted] first",
       "sk-proj-Zx81Qw72Er63"},
      {"Then PASSWORD = hunter2xq9 works.", "Then [credential redacted] works.", "hunter2xq9"},
      {"db:\n  password: hunter2xq9\n  user: app", "db:\n  [credential redacted]\n  user: app",
       "hunter2xq9"},
      {"db:\n  password: letmein\n  user: app", "db:\n  [credential redacted]\n  user: app",
       "letmein"},
      {"PASSWORD = opensesame", "[credential redacted]", "opensesame"},
      {R"(Write {"password": "hunter2 xq9", "user": "app"} there.)",
       R"(Write {[credential redacted], "user": "app"} there.)", "hunter2 xq9"},
      {"Run GITHUB_TOKEN=ghp_0123456789abcdefABCD make.", "Run [credential redacted] make.",
       "ghp_0123456789abcdefABCD"},
      {"Use ghp_NCUCq1w2e3r4t5y6u7i8o9 for it", "Use [credential redacted] for it",
       "ghp_NCUCq1w2e3r4t5y6u7i8o9"},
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
      {"Clone https://deploy:s3cretXq9@git.example.org/r.git now",
       "Clone https://[credential redacted]@git.example.org/r.git now", "s3cretXq9"},
      {"Charge with sk_live_abcdEFGH12345678 today.", "Charge with [credential redacted] today.",
       "sk_live_abcdEFGH12345678"},
      {"Post with xoxb-1234567890-abcdefghij please.", "Post with [credential redacted] please.",
       "xoxb-1234567890-abcdefghij"},
      {"Call it with --token s3cr3tvalue now.", "Call it with [credential redacted] now.",
       "s3cr3tvalue"},
      // Longer than any hold a run of text without white space was once given.
      {"The token " + jwt + " expires.", "The token [credential redacted] expires.", jwt},
      {"Authorization: Bearer " + token240 + "\nnext", "[credential redacted]\nnext", token240},
      {std::string(250, '=') + "sk-proj-Jk81Lm72Np63 ok",
       std::string(250, '=') + "[credential redacted] ok", "sk-proj-Jk81Lm72Np63"},
      // The forms the well-known detectors know, and a name an invisible character splits.
      {"use eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fwpM now",
       "use [credential redacted] now", "SflKxwRJSMeKKF2QT4fwpM"},
      {"key AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe here", "key [credential redacted] here",
       "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe"},
      {"pat github_pat_11ABCDEFG0aBcDeFgHiJkL_mnopqrstuvwxyz ok", "pat [credential redacted] ok",
       "github_pat_11ABCDEFG0aBcDeFgHiJkL_mnopqrstuvwxyz"},
      {"lab glpat-xXyYzZ0123456789abcd ok", "lab [credential redacted] ok",
       "glpat-xXyYzZ0123456789abcd"},
      {"npm npm_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789 ok", "npm [credential redacted] ok",
       "npm_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789"},
      {"hf hf_aBcDeFgHiJkLmNoPqRsTuVwXyZ012345 ok", "hf [credential redacted] ok",
       "hf_aBcDeFgHiJkLmNoPqRsTuVwXyZ012345"},
      {"Use AccountName=x;AccountKey=q1w2e3r4t5y6u7i8o9p0==; now",
       "Use AccountName=x;[credential redacted]; now", "q1w2e3r4t5y6u7i8o9p0"},
      {"Set pass\xe2\x80\x8bword=hunter2xq9 there", "Set [credential redacted] there",
       "hunter2xq9"},
      // Text in a script without white space, and a key inside it.
      {"\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x82", "", ""},
      {"\xe5\xaf\x86\xe9\x92\xa5\xe6\x98\xaf"
       "sk-proj-Qr81St72Uv63\xe3\x80\x82\xe5\xa5\xbd",
       "\xe5\xaf\x86\xe9\x92\xa5\xe6\x98\xaf[credential redacted]\xe3\x80\x82\xe5\xa5\xbd",
       "sk-proj-Qr81St72Uv63"},
      {chinese + "sk-proj-Wx81Yz72Ab63" + chinese, chinese + "[credential redacted]" + chinese,
       "sk-proj-Wx81Yz72Ab63"},
      {"\xe8\xae\xbe\xe7\xbd\xae"
       "password=Kq81Lw72\xe7\x84\xb6\xe5\x90\x8e",
       "\xe8\xae\xbe\xe7\xbd\xae[credential redacted]\xe7\x84\xb6\xe5\x90\x8e", "Kq81Lw72"},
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
      {"Then the token: abc\nand more", "", ""},
      {"token: it expires soon\nnext", "", ""},
      // Code that names where a secret is kept.
      {"token = os.environ[\"TOKEN\"]\napi_key=config.api_key", "", ""},
      {"const secret = process.env.SECRET;", "", ""},
      {"password: ${{ secrets.DB }}", "", ""},
      {"Send Authorization: Bearer YOUR_TOKEN_HERE each time.", "", ""},
      // The workspace's own files, relative to it; other private paths redacted, the
      // punctuation after them kept.
      {"I changed /home/alice/proj/src/app.py and /home/alice/proj/README.md.",
       "I changed src/app.py and README.md.", ""},
      {"See [main.py](/home/alice/proj/main.py) and {\"dir\":\"/home/alice/proj\"}",
       "See [main.py](main.py) and {\"dir\":\".\"}", ""},
      {"See /Users/alice/notes now.", "See [redacted] now.", "alice"},
      {"Open ~/notes.txt and /home/bob/x.", "Open [redacted] and [redacted].", "notes.txt"},
      {"At C:\\Users\\me\\x and file:///home/a/b", "At [redacted] and [redacted]", "Users"},
      {"Run with --dir=/tmp/build-77 (/private/var/x)", "Run with --dir=[redacted] ([redacted])",
       "build-77"},
      {"{\"dir\":\"/home/bob/secretproj\",\"x\":1} and [a](/home/bob/secretproj/a.md)",
       "{\"dir\":\"[redacted]\",\"x\":1} and [a]([redacted])", "secretproj"},
      {"\xe6\x94\xb9\xe4\xba\x86/home/alice/proj/src/app.py\xe5\x92\x8c/home/bob/x\xe3\x80\x82",
       "\xe6\x94\xb9\xe4\xba\x86src/app.py\xe5\x92\x8c[redacted]\xe3\x80\x82", "bob/"},
  };
}

TEST(PublicText, OneRuleForTheWholeTextAndEveryStreamOfIt) {
  for (const Case& c : Cases()) {
    const std::string& want = c.want.empty() ? c.text : c.want;
    EXPECT_EQ(PublicText(c.text, 0, kWorkspace), want) << c.text;
    // What is shown is judged again the same: later reads and the journal keep it as it is.
    EXPECT_EQ(PublicText(want, 0, kWorkspace), want) << c.text;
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

// The turn's text is one stream across its messages and tool calls: a value whose start comes
// before a tool call and whose rest comes after it is judged whole.
TEST(PublicText, OneStreamAcrossTheTurnsToolCalls) {
  // An agent's message holds whole characters: a cut inside one moves on to its end.
  auto whole = [](const std::string& t, size_t at) {
    while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  for (const Case& c : Cases()) {
    const std::string& want = c.want.empty() ? c.text : c.want;
    for (size_t at = 1; at < c.text.size(); ++at) {
      const size_t cut = whole(c.text, at);
      const std::string shown = ShownByTurn({c.text.substr(0, cut), c.text.substr(cut)}, 0);
      ASSERT_EQ(shown, want) << c.text << " with a tool call after byte " << cut;
    }
    for (size_t size = 1; size <= 7; ++size) {
      std::vector<std::string> pieces;
      for (size_t at = 0; at < c.text.size();) {
        const size_t end = whole(c.text, std::min(c.text.size(), at + size));
        pieces.push_back(c.text.substr(at, end - at));
        at = end;
      }
      for (size_t tool = 0; tool < pieces.size(); tool += 5) {
        const std::string shown = ShownByTurn(pieces, tool);
        ASSERT_EQ(shown, want) << c.text << " in pieces of " << size << ", a tool call after "
                               << tool;
        if (!c.secret.empty()) {
          EXPECT_FALSE(HoldsAPart(shown, c.secret)) << shown;
        }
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
  // A config line's value waits for the line's end.
  PublicTextStream line;
  EXPECT_EQ(line.Push("db:\n  password: letmein "), "db:\n");
  EXPECT_EQ(line.Push("\n"), "  [credential redacted] \n");
  // Text in a script without white space is shown as each character comes; only a run of ASCII
  // waits.
  PublicTextStream zh;
  EXPECT_EQ(zh.Push("\xe4\xbd\xa0\xe5\xa5"), "\xe4\xbd\xa0");
  EXPECT_EQ(zh.Push("\xbd"), "\xe5\xa5\xbd");
  EXPECT_EQ(zh.Push("sk-pr"), "");
  EXPECT_EQ(zh.Push("oj-Qr81St72Uv63\xe3\x80\x82"), "[credential redacted]\xe3\x80\x82");
}

TEST(PublicText, WhatCannotBeJudgedWithinTheHoldIsMarkedNeverShown) {
  // A run without white space is held to the bound, then marked; the rest of it is dropped as
  // it comes, and the text after it flows again.
  std::string run;
  for (int i = 0; run.size() <= PublicTextStream::kMaxHeldKeyBytes; ++i) {
    run += "Qx" + std::to_string(i % 10) + "Zw";
  }
  for (size_t size : {1, 3, 7, 4096}) {
    PublicTextStream s;
    std::string shown = s.Push("key ");
    for (size_t at = 0; at < run.size(); at += size) shown += s.Push(run.substr(at, size));
    shown += s.Push("Qx1Zw more Qx1Zw");
    shown += s.Finish();
    EXPECT_EQ(shown, "key [credential redacted] more Qx1Zw") << size;
  }
  // So is a value whose sign has come and whose end has not.
  PublicTextStream n;
  EXPECT_EQ(n.Push("password: \""), "");
  std::string quoted;
  for (size_t i = 0; quoted.size() <= PublicTextStream::kMaxHeldKeyBytes; ++i) quoted += "ab cd ";
  EXPECT_EQ(n.Push(quoted), "[credential redacted]");
  EXPECT_EQ(n.Push("ab cd\"\nnext line"), "\nnext ");
  EXPECT_EQ(n.Finish(), "line");
  // Never inside a character: its bytes wait until they have all come.
  PublicTextStream u;
  EXPECT_EQ(u.Push("ab \xe2\x82"), "ab ");
  EXPECT_EQ(u.Push("\xac"), "\xe2\x82\xac");
  // A key block past the bound is marked whole, and nothing of it is shown after.
  std::string body;
  for (int i = 0; body.size() <= PublicTextStream::kMaxHeldKeyBytes; ++i) {
    body += "MIIk" + std::to_string(i % 10) + "Qz7Lw2Zx7Y" + std::to_string(i % 7) + "\n";
  }
  const std::string block = "The key:\n-----BEGIN RSA PRIVATE KEY-----\n" + body +
                            "-----END RSA PRIVATE KEY-----\nKeep it safe.";
  for (size_t size : {1, 5, 64, 20000}) {
    PublicTextStream k;
    std::string shown;
    for (size_t at = 0; at < block.size(); at += size) shown += k.Push(block.substr(at, size));
    shown += k.Finish();
    EXPECT_EQ(shown, "The key:\n[private key redacted]\nKeep it safe.") << size;
  }
}

}  // namespace
}  // namespace darovidiz::acp
