// What the agent says, as the user may see it, on the real runtime: Qwen Code on `serve` against
// the model server, which streams each reply in the pieces the test gives. A credential split
// across the pieces is nowhere (the turn's event stream, its read, a later read, the daemon's
// state on disk), the rest of the sentence is kept, and ordinary replies are shown whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/darovidiz/real_runtimes_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/process/process.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;
namespace sync = platform::sync;
using testing::Py;
using testing::QwenServe;

// The text in pieces of 2, 3 and 4 bytes in turn, as a real model streams a few characters a
// delta.
std::vector<std::string> SmallPieces(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, n = 2; at < text.size(); at += n, n = n % 4 + 2) {
    out.push_back(text.substr(at, n));
  }
  return out;
}

// A JSON list of texts (ASCII, as the cases are).
std::string JSONList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) {
    if (out.size() > 1) out += ",";
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The runs of four bytes of secret that text holds.
std::vector<std::string> PartsShown(const std::string& text, const std::string& secret) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= secret.size(); ++at) {
    if (text.find(secret.substr(at, 4)) != std::string::npos) out.push_back(secret.substr(at, 4));
  }
  return out;
}

// Every file under dir, read whole, joined.
std::string FilesUnder(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

struct Case {
  std::vector<std::string> pieces;  // the model's stream
  std::string want;                 // the reply as shown; empty: the text as streamed
  std::string secret;               // no four bytes of it anywhere; empty: an ordinary reply
};

// A key as a model streams it: in three pieces that cut it twice, and in pieces of 2 to 4 bytes.
std::vector<Case> TheKeysOfTheReport() {
  return {
      {{"Set it with export OPENAI", "_API_KEY=sk-proj-", "abcd1234efgh5678 then run it."},
       "Set it with export [credential redacted] then run it.",
       "sk-proj-abcd1234efgh5678"},
      {SmallPieces("Set DB_PASSWORD=hunter2xq9 in the env file."),
       "Set [credential redacted] in the env file.", "hunter2xq9"},
  };
}

// The reply as the turn's event stream showed it last, and whether every progress it streamed
// showed a beginning of that reply (nothing shown was taken back).
constexpr std::string_view kStreamedText =
    "import re\n"
    "t=[json.loads(m.group(1)).get('assistant_text') for m in "
    "re.finditer(r'^event: progress\\ndata: (.*)$', data, re.M)]\n"
    "t=[x for x in t if isinstance(x, str)]\n"
    "print(json.dumps(t[-1] if t else None), all(t[-1].startswith(x) for x in t))\n";

TEST_F(QwenServe, ACredentialStreamedInPiecesIsShownNowhereAndOrdinaryRepliesWhole) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  std::vector<Case> cases = TheKeysOfTheReport();
  cases.insert(
      cases.end(),
      {
          {SmallPieces("Send Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln now."),
           "Send [credential redacted] now.", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"},
          {SmallPieces("Then PASSWORD = hunter2xq9 works."), "Then [credential redacted] works.",
           "hunter2xq9"},
          {SmallPieces("Use postgres://admin:hunter2xq9@db.example:5432/app for it."),
           "Use postgres://[credential redacted]@db.example:5432/app for it.", "hunter2xq9"},
          {SmallPieces(R"(Write {"password": "hunter2xq9"} there.)"),
           "Write {[credential redacted]} there.", "hunter2xq9"},
          {SmallPieces("Charge with sk_live_abcdEFGH12345678 and xoxb-1234567890-abcdefghij."),
           "Charge with [credential redacted] and [credential redacted].",
           "sk_live_abcdEFGH12345678"},
          {SmallPieces("Use a bearer token in the header for this API."), "", ""},
          {SmallPieces("The form posts password= and username= fields."), "", ""},
          {SmallPieces("Read api_key= from the settings page"), "", ""},
          {SmallPieces("Install sk-learn first. Set the locale to sk-SK"), "", ""},
          {{"Here is the code:\n", "def connect(host, user, password=None):\n",
            "    return None\nThat is all."},
           "",
           ""},
          {SmallPieces("Edit src/home/page.js and api/users/list.py next."), "", ""},
      });
  std::vector<std::pair<std::string, std::string>> read;  // key, the reply it must read
  int n = 0;
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& p : c.pieces) whole += p;
    const std::string want = c.want.empty() ? whole : c.want;
    model_->Script(R"({"answers":[],"fallback":{"pieces":)" + JSONList(c.pieces) + "}}");
    const std::string key = "texts-" + std::to_string(++n);
    const std::string turn = RunTurn(key, "Say it.");
    SCOPED_TRACE(whole);
    const std::string want_json = Py("print(json.dumps(json.loads(data)[0]))", JSONList({want}));
    // The stream showed the reply as the turn's read holds it, and the progress the read gives.
    EXPECT_EQ(Py(std::string(kStreamedText), events_),
              want_json.substr(0, want_json.size() - 1) + " True\n")
        << events_;
    EXPECT_EQ(
        Py("d=json.loads(data)\nprint(json.dumps(''.join(d['turn']['assistant_text'])))", turn),
        want_json)
        << turn;
    EXPECT_EQ(Py("d=json.loads(data)\nprint(json.dumps(d['progress']['assistant_text']))", turn),
              want_json)
        << turn;
    if (!c.secret.empty()) {
      EXPECT_EQ(PartsShown(events_, c.secret), std::vector<std::string>{}) << events_;
      EXPECT_EQ(PartsShown(turn, c.secret), std::vector<std::string>{}) << turn;
    }
    read.emplace_back(key, want_json);
  }
  // Every later read gives the same replies.
  for (const auto& [key, want_json] : read) {
    const std::string again = Body(Host("GET", "/v2/sessions/" + session_ + "/turns/" + key));
    EXPECT_EQ(
        Py("d=json.loads(data)\nprint(json.dumps(''.join(d['turn']['assistant_text'])))", again),
        want_json)
        << again;
  }
  // The daemon kept no credential it hid: not in its state home, whatever the file (its
  // databases are binary, so the whole key is looked for there).
  Stop();
  const std::string state = FilesUnder(dir_.Join("state"));
  ASSERT_FALSE(state.empty());
  for (const Case& c : cases) {
    if (!c.secret.empty()) {
      EXPECT_EQ(state.find(c.secret), std::string::npos) << c.secret;
    }
  }
}

// A JSON string of any text (the list's first item).
std::string JSONText(const std::string& text) {
  return Py("print(json.dumps(bytes.fromhex(data).decode()))", [&] {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }());
}

// The agent writes the start of a value, looks something up with a tool, and writes the rest in
// its next message: the turn's text is judged as the one text the user reads, so the key is
// nowhere (the stream, the read, a later read, the state home) and the sentence around it is
// kept. A reply in a script without white space streams whole, a key inside it marked.
TEST_F(QwenServe, AKeySplitByAToolCallIsShownNowhereAndAChineseReplyStreamsWhole) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string note = workspace_ + "/note.txt";
  std::ofstream(note) << "the rest of it\n";
  struct Split {
    std::string before, after;  // the text before the tool call, and in the next message
    std::string want, secret;   // as for Case
  };
  const std::string zh = "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe8\xbf\x99\xe6\x98\xaf";
  const std::vector<Split> splits = {
      {"The key is sk-proj-", "tQxiDX3pWm81Zq is the rest.",
       "The key is [credential redacted] is the rest.", "sk-proj-tQxiDX3pWm81Zq"},
      {"Set DB_PASSWORD=", "hunter2xq9 in the env file.",
       "Set [credential redacted] in the env file.", "hunter2xq9"},
      {"Clone https://deploy:", "s3cretXq9@git.example.org/r.git now.",
       "Clone https://[credential redacted]@git.example.org/r.git now.", "s3cretXq9"},
      {"Use ghp_NCUC", "q1w2e3r4t5y6u7i8o9 for it.", "Use [credential redacted] for it.",
       "ghp_NCUCq1w2e3r4t5y6u7i8o9"},
      {"Send Authorization: Bearer", " ghp_Lm81Np72Qr63St54Uv45 each time.",
       "Send [credential redacted] each time.", "ghp_Lm81Np72Qr63St54Uv45"},
      {zh + "sk-proj-Ab81", "Cd72Ef63Gh54" + zh, zh + "[credential redacted]" + zh,
       "sk-proj-Ab81Cd72Ef63Gh54"},
      {zh + zh, "I changed " + workspace_ + "/src/app.py and " + workspace_ + "/README.md.",
       zh + zh + "I changed src/app.py and README.md.", ""},
  };
  std::vector<std::pair<std::string, std::string>> read;  // key, the reply it must read
  auto check = [&](const std::string& key, const std::string& turn, const std::string& want,
                   const std::string& secret) {
    const std::string want_json = JSONText(want);
    EXPECT_EQ(Py(std::string(kStreamedText), events_),
              want_json.substr(0, want_json.size() - 1) + " True\n")
        << events_;
    EXPECT_EQ(
        Py("d=json.loads(data)\nprint(json.dumps(''.join(d['turn']['assistant_text'])))", turn),
        want_json)
        << turn;
    EXPECT_EQ(Py("d=json.loads(data)\nprint(json.dumps(d['progress']['assistant_text']))", turn),
              want_json)
        << turn;
    if (!secret.empty()) {
      EXPECT_EQ(PartsShown(events_, secret), std::vector<std::string>{}) << events_;
      EXPECT_EQ(PartsShown(turn, secret), std::vector<std::string>{}) << turn;
    }
    read.emplace_back(key, want_json);
  };
  int n = 0;
  for (const Split& c : splits) {
    SCOPED_TRACE(c.before + " | " + c.after);
    const std::string call = R"({"tool":"read_file","arguments":{"file_path":)" +
                             JSONText(note).substr(0, JSONText(note).size() - 1) +
                             R"(},"pieces":[)" +
                             JSONText(c.before).substr(0, JSONText(c.before).size() - 1) + "]}";
    model_->Script(R"({"answers":[],"fallback":{"after_tool":{"pieces":[)" +
                   JSONText(c.after).substr(0, JSONText(c.after).size() - 1) +
                   R"(]},"before":{"offered":"read_file","then":)" + call +
                   R"(,"else":{"text":"Not offered."}}}})");
    const std::string key = "split-" + std::to_string(++n);
    const std::string turn = RunTurn(key, "Look it up.");
    check(key, turn, c.want.empty() ? c.before + c.after : c.want, c.secret);
  }
  // A reply in Chinese, eight characters a piece, streams whole.
  std::string chinese;
  std::vector<std::string> pieces;
  for (int i = 0; i < 12; ++i) {
    std::string piece;
    for (int k = 0; k < 4; ++k) piece += zh.substr(0, 6);
    pieces.push_back(piece);
    chinese += piece;
  }
  std::string list = "[";
  for (const std::string& p : pieces) {
    const std::string j = JSONText(p);
    list += (list.size() > 1 ? "," : "") + j.substr(0, j.size() - 1);
  }
  model_->Script(R"({"answers":[],"fallback":{"pieces":)" + list + R"(],"piece_ms":20}})");
  check("chinese", RunTurn("chinese", "Say it."), chinese, "");
  // Every later read gives the same replies.
  for (const auto& [key, want_json] : read) {
    const std::string again = Body(Host("GET", "/v2/sessions/" + session_ + "/turns/" + key));
    EXPECT_EQ(
        Py("d=json.loads(data)\nprint(json.dumps(''.join(d['turn']['assistant_text'])))", again),
        want_json)
        << again;
  }
  Stop();
  const std::string state = FilesUnder(dir_.Join("state"));
  ASSERT_FALSE(state.empty());
  for (const Split& c : splits) {
    if (!c.secret.empty()) {
      EXPECT_EQ(state.find(c.secret), std::string::npos) << c.secret;
    }
  }
}

// A permission card says what will run, its key marked in place: the command the agent asks to
// run names the URL it pushes to, and the credential in it is nowhere in the card, the tool's row
// or the turn's read.
TEST_F(QwenServe, APermissionCardSaysWhatRunsWithItsKeyMarked) {
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  const std::string secret = "ghp_Nq81Lw72Er63Ty54Ui45";
  const std::string command = "git push https://x:" + secret + "@git.example.org/r.git";
  model_->Script(
      R"({"answers":[],"fallback":{"after_tool":{"text":"Done."},"before":{"offered":)"
      R"("run_shell_command","then":{"tool":"run_shell_command","arguments":{"command":")" +
      command + R"(","description":"Push"}},"else":{"text":"Not offered."}}}})");
  const std::string posted = PostTurn("push", R"("input":"Push it.","mode":"default")");
  ASSERT_EQ(Status(posted), "202") << posted;
  const std::string pending = PendingInteraction("push");
  ASSERT_FALSE(pending.empty()) << Body(Host("GET", "/v2/sessions/" + session_ + "/turns/push"));
  EXPECT_NE(pending.find("https://x:[credential redacted]@git.example.org/r.git"),
            std::string::npos)
      << pending;
  EXPECT_EQ(PartsShown(pending, secret), std::vector<std::string>{}) << pending;
  const std::string id = Py("print(json.loads(data)['requests'][0]['id'])", pending);
  const std::string answered = Answer(
      "push", R"({"request_id":")" + id.substr(0, id.size() - 1) + R"(","action":"cancel"})");
  EXPECT_EQ(Status(answered), "200") << answered;
  const std::string turn = ReadTurn("push");
  EXPECT_EQ(PartsShown(turn, secret), std::vector<std::string>{}) << turn;
  EXPECT_EQ(PartsShown(events_, secret), std::vector<std::string>{}) << events_;
}

// The page of that daemon in headless Chromium: the same streams reach the reply while it runs,
// the reply once the turn ends and the session's turns read back after a reload, and none of
// them shows a part of the key.
TEST_F(QwenServe, ThePageShowsNoPartOfAKeyStreamedInPiecesAndOrdinaryRepliesWhole) {
  const std::string peer = std::string(DAROVIDIZ_SOURCE_DIR) + "/backend/testutil/peers/browser";
  if (::access("/usr/bin/chromium", X_OK) != 0 ||
      ::access((peer + "/node_modules").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no Chromium or browser peer (run scripts/bootstrap.sh)";
  }
  const std::string shots = std::string(DAROVIDIZ_TEST_ARTIFACTS) + "/page-texts";
  stdfs::create_directories(shots);
  process::SpawnOptions o;
  o.argv = {"node", peer + "/dashboard_texts_flow.mjs", origin_, testing::kToken, "qwen_code",
            shots};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("browser-home")};
  o.stderr_mode = process::StderrMode::kPipe;
  auto flow = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(flow) << flow.error().Message();
  auto step = [&](std::string_view name) {
    const std::string line = testing::ReadLine((*flow)->Stdout());
    auto v = canonical::DecodeLenient(line);
    EXPECT_TRUE(v && v->IsObject()) << line;
    if (!v || !v->IsObject()) return canonical::Object();
    canonical::Object out(v->AsObject());
    const canonical::Value* got = out.Find("step");
    EXPECT_TRUE(got != nullptr && got->IsString() && got->AsString() == name) << line;
    return out;
  };
  auto say = [&](const std::string& line) {
    ASSERT_TRUE((*flow)->Stdin().WriteAll(sync::Background(), line + "\n"));
  };
  auto text = [](const canonical::Object& o, std::string_view key) {
    const canonical::Value* v = o.Find(key);
    return v != nullptr && v->IsString() ? std::string(v->AsString()) : "<missing>";
  };
  ASSERT_FALSE(text(step("session"), "session").empty());
  std::vector<Case> cases = TheKeysOfTheReport();
  cases.insert(cases.end(),
               {
                   {SmallPieces("Use a bearer token in the header for this API."), "", ""},
                   {SmallPieces("Edit src/home/page.js and api/users/list.py next."), "", ""},
               });
  std::vector<std::string> replies;
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& p : c.pieces) whole += p;
    const std::string want = c.want.empty() ? whole : c.want;
    SCOPED_TRACE(whole);
    model_->Script(R"({"answers":[],"fallback":{"pieces":)" + JSONList(c.pieces) + "}}");
    ASSERT_NO_FATAL_FAILURE(say("Say it."));
    const canonical::Object shown = step("text");
    EXPECT_EQ(text(shown, "outcome"), "Completed.");
    EXPECT_EQ(text(shown, "reply"), want);
    const canonical::Value* seen = shown.Find("seen");
    ASSERT_TRUE(seen != nullptr && seen->IsArray());
    for (const canonical::Value& s : seen->AsArray()) {
      ASSERT_TRUE(s.IsString());
      // What the reply showed on the way is what it ends as, so far.
      EXPECT_TRUE(want.starts_with(s.AsString())) << s.AsString();
      if (!c.secret.empty()) {
        EXPECT_EQ(PartsShown(std::string(s.AsString()), c.secret), std::vector<std::string>{});
      }
    }
    replies.push_back("Say it. => " + want + " [Completed.]");
  }
  ASSERT_NO_FATAL_FAILURE(say("done"));
  const canonical::Object read = step("transcript");
  const canonical::Value* turns = read.Find("turns");
  ASSERT_TRUE(turns != nullptr && turns->IsArray());
  std::vector<std::string> listed;
  for (const canonical::Value& t : turns->AsArray()) {
    listed.push_back(t.IsString() ? std::string(t.AsString()) : "<not text>");
  }
  EXPECT_EQ(listed, replies);
  Stop();
  ASSERT_NO_FATAL_FAILURE(say("stopped"));
  const canonical::Object stopped = step("stopped");
  const canonical::Value* errors = stopped.Find("page_errors");
  EXPECT_TRUE(errors != nullptr && errors->IsArray() && errors->AsArray().empty());
  EXPECT_TRUE((*flow)->Wait(sync::Background()));
}

}  // namespace
}  // namespace darovidiz::cmd
