/*
 * Tests the gateway mostly from outside: Served lays out a temporary dashboard, runs the handler
 * through Run on a thread and learns the port from the line Run prints. A Python script then sends
 * each case with curl and squeezes the answer into one line, which RunTable compares with the
 * wanted one. Other tests call the policy text, the index check and New directly, with no server.
 * The digest of the shipped page is also worked out in Python, so that the C++ reading is not
 * measured only against itself.
 */
#include "gateway/routes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/run.h"
#include "platform/oracle/oracle.h"
#include "platform/sync/channel.h"
#include "testutil/testutil.h"

namespace darovidiz::gateway {
namespace {

namespace http = platform::http;
namespace sync = platform::sync;
namespace oracle = platform::oracle;

// 43 characters: 26 small letters, 10 capitals, 4 digits and "-_Z". Both signs that New accepts
// beside letters and digits are in it.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// A file that cannot be opened gives an empty string and no failure here, so a wrong path shows up
// only in a later expectation.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream closes on return, so a request sent afterwards sees the
// full content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Echoes the path and raw target the mounted handler sees.
class Echo : public http::Handler {
 public:
  explicit Echo(std::string name) : name_(std::move(name)) {}
  void Serve(const http::Request& request, http::Response& response) override {
    response.SetHeader("Content-Type", "text/plain");
    // The path and the raw target stand side by side, so one line shows that both lost the prefix
    // and that only the target keeps the query: "host POST /v1/x /v1/x?a=1".
    response.body = name_ + " " + request.method + " " + request.path + " " + request.target;
  }

 private:
  std::string name_;
};

// Turns each flush of a stream into one message, so the test's thread can wait for the server's
// line without reading a buffer that another thread writes.
class LineBuf : public std::stringbuf {
 public:
  // Served receives only the first message; the room for more lets later flushes go through with
  // nobody reading.
  sync::Channel<std::string> lines{4};

 protected:
  // A flush of the std::ostream ends up here.
  int sync() override {
    (void)lines.Send(str());
    // Emptied so that the next message holds only text written since; 0 tells the stream that the
    // flush worked.
    str("");
    return 0;
  }
};

// The gateway over a copy of the shipped dashboard, served by Run.
class Served {
 public:
  // Returns only after Run has printed its line, so a test can send requests at once. Without a
  // probe /ready reports ready, and without a hook files are opened directly.
  explicit Served(std::function<bool(const sync::Context&)> ready = nullptr,
                  std::function<void(std::string_view)> before_static_open = nullptr) {
    const std::string dash = dir_.Join("dashboard");
    ::mkdir(dash.c_str(), 0700);
    ::mkdir((dash + "/sub").c_str(), 0700);
    // A copy of the real page, so New checks the shipped bootstrap script while the tests are free
    // to change or delete the folder.
    WriteFile(dash + "/index.html", ReadFile(std::string(DAROVIDIZ_DASHBOARD_DIR) + "/index.html"));
    WriteFile(dash + "/app.js", "console.log(1);\n");
    WriteFile(dash + "/sub/index.html", "<p>sub</p>\n");
    // Lies beside the dashboard, not in it. The links link.txt and up lead to it, and pipe.js is a
    // FIFO, whose opening for reading could wait without end; all three must answer 404.
    WriteFile(dir_.Join("secret.txt"), "secret\n");
    (void)::symlink(dir_.Join("secret.txt").c_str(), (dash + "/link.txt").c_str());
    (void)::symlink(dir_.path().c_str(), (dash + "/up").c_str());
    (void)::mkfifo((dash + "/pipe.js").c_str(), 0600);
    // companion, mcp_registry and notices_dir stay unset on purpose: the table expects their 503
    // answers.
    Options options;
    options.dashboard_dir = dash;
    options.workspace_root = dir_.path();
    options.token = kToken;
    options.workspace_id = "ws-1";
    options.agent_id = "agent<1>";
    options.page_key = std::string(64, 'a');
    options.core = std::make_shared<Echo>("core");
    options.session_host = std::make_shared<Echo>("host");
    options.ready = std::move(ready);
    options.before_static_open = std::move(before_static_open);
    auto handler = New(options);
    EXPECT_TRUE(handler) << handler.error().Message();
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    cancel_ = cancel;
    out_ = std::make_unique<std::ostream>(&buf_);
    // ctx is a structured binding and is copied into the closure by name. h is a shared pointer,
    // so the handler lives at least as long as the thread's function.
    thread_ =
        std::thread([this, ctx = ctx, h = *handler] { (void)gateway::Run(ctx, h, out_.get()); });
    // Waits for the first flush; a closed channel gives an empty line.
    std::string line = buf_.lines.Recv().value_or("");
    const std::string prefix = R"({"status":"ready","origin":"http://127.0.0.1:)";
    // The port lies between the prefix and three closing bytes: quote, brace and line feed. After
    // the prefix, 40123"}\n is 8 bytes, so 5 are kept.
    port_ = line.substr(prefix.size(), line.size() - prefix.size() - 3);
  }
  ~Served() {
    // Cancelling must come first, or join would wait for a server that nobody told to stop.
    // Joining here also ends the thread before the members it uses are destroyed.
    cancel_();
    thread_.join();
  }
  const std::string& port() const { return port_; }
  std::string dashboard() const { return dir_.Join("dashboard"); }

 private:
  // Declared first and so destroyed last: the folder outlasts everything that may still use its
  // files.
  testutil::TempDir dir_;
  // Must stay ahead of out_, whose stream holds a pointer to it.
  LineBuf buf_;
  std::unique_ptr<std::ostream> out_;
  sync::CancelFunc cancel_;
  std::thread thread_;
  std::string port_;
};

// Each case: curl arguments after the URL's path; the answer's status, whether all seven
// security headers came, its Allow header when it has one, and its body's first line.
const char* kCurlTable = R"(
import json, subprocess, sys
port = sys.argv[1]
cases = json.loads(sys.argv[2])
seven = ["cache-control", "x-content-type-options", "referrer-policy",
         "cross-origin-opener-policy", "cross-origin-resource-policy", "permissions-policy",
         "content-security-policy"]
for c in cases:
    method = c.get("method", "GET")
    args = ["curl", "-s", "-i", "--max-time", "20"]
    args += ["-I"] if method == "HEAD" else ["-X", method]
    for h in c.get("headers", []):
        args += ["-H", h.replace("PORT", port)]
    args.append("http://127.0.0.1:" + port + c["path"])
    r = subprocess.run(args, capture_output=True)
    head, _, body = r.stdout.decode(errors="replace").partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = lines[0].split(" ")[1] if lines and " " in lines[0] else "none"
    fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[-1].strip() for l in lines[1:]}
    ok = all(n in fields for n in seven)
    allow = ["allow=" + fields["allow"]] if "allow" in fields else []
    print(status, "headers" if ok else "missing", *allow, body.split("\n")[0])
)";

// In want, "missing" would replace "headers" if one of the seven were absent, and an Allow header
// is put before the body, as in "405 headers allow=GET, HEAD {...}". An empty body still leaves
// the blank: "200 headers ".
struct Case {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  std::string want;  // "STATUS headers FIRST-BODY-LINE"
};

// Written by hand because the cases need little: only quotes and backslashes are escaped, so a
// case holding a control character would give bad JSON.
std::string ToJSON(const std::vector<Case>& cases) {
  std::string out = "[";
  auto quote = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"method\":" + quote(cases[i].method) + ",\"path\":" + quote(cases[i].path) +
           ",\"headers\":[";
    for (size_t j = 0; j < cases[i].headers.size(); ++j) {
      if (j > 0) out += ",";
      out += quote(cases[i].headers[j]);
    }
    out += "]}";
  }
  return out + "]";
}

// Sends a whole table through one run of Python, in order, with one printed line for each case.
void RunTable(const Served& served, const std::vector<Case>& cases) {
  auto out = oracle::RunPython(kCurlTable, {served.port(), ToJSON(cases)});
  ASSERT_TRUE(out);
  std::vector<std::string> got = oracle::Lines(*out);
  // Guards the index into got below and shows the raw output if the script stopped part way.
  ASSERT_EQ(got.size(), cases.size()) << *out;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
  }
}

// Built from kToken, which must stay above it: within one source file such constants are
// initialised from top to bottom.
const std::string kTok = "X-Vantorel-Desktop-Token: " + kToken;
const std::string kSite = "Sec-Fetch-Site: same-origin";
// The script puts the real port in place of PORT, in headers only; a path is sent as written.
const std::string kOrigin = "Origin: http://127.0.0.1:PORT";
const std::string kReferer = "Referer: http://127.0.0.1:PORT/";

TEST(GatewayTest, TheFilterDecidesTokenHostAndOriginWithHeadersOnEveryAnswer) {
  Served served;
  // One character short, one too many, and the right length with only the last character wrong:
  // length and content are tried apart.
  const std::string k42 = "X-Vantorel-Desktop-Token: " + kToken.substr(0, 42);
  const std::string k44 = kTok + "A";
  const std::string wrong = "X-Vantorel-Desktop-Token: " + kToken.substr(0, 42) + "Y";
  // "=" is base64's fill, and "+" and "/" are the two signs that base64url replaces by "-" and
  // "_". Each keeps the length at 43, so only the content differs.
  const std::string eq = "X-Vantorel-Desktop-Token: " + kToken.substr(0, 42) + "=";
  const std::string plus = "X-Vantorel-Desktop-Token: " + kToken.substr(0, 42) + "+";
  const std::string slash = "X-Vantorel-Desktop-Token: " + kToken.substr(0, 42) + "/";
  const std::string ready =
      R"(200 headers {"agent_id":"agent\u003c1\u003e","dashboard":"ready","status":"ready","telemetry":false,"workspace_id":"ws-1"})";
  const std::string health = R"(200 headers {"status":"ok"})";
  const std::string e401 = R"(401 headers {"code":"desktop_token_required"})";
  const std::string e403 = R"(403 headers {"code":"origin_forbidden"})";
  const std::string e400 = R"(400 headers {"code":"host_forbidden"})";
  const std::string e405 = R"(405 headers {"code":"cors_forbidden"})";
  const std::string e405m = R"(405 headers allow=GET, HEAD {"code":"method_not_allowed"})";
  // The wanted codes follow the filter's order: Host, OPTIONS, token, origin. A good token with
  // localhost is therefore 400, and OPTIONS without a token is 405, not 401. In "leading blank"
  // the blanks around a header value are dropped, leaving 42 characters. "Host;" is how curl is
  // told to send a header with an empty value.
  std::vector<Case> cases = {
      {"no token", "GET", "/health", {kSite, kReferer}, e401},
      {"token 42", "GET", "/health", {k42, kSite, kReferer}, e401},
      {"token 44", "GET", "/health", {k44, kSite, kReferer}, e401},
      {"one wrong byte", "GET", "/health", {wrong, kSite, kReferer}, e401},
      {"fill", "GET", "/health", {eq, kSite, kReferer}, e401},
      {"plus", "GET", "/health", {plus, kSite, kReferer}, e401},
      {"slash", "GET", "/health", {slash, kSite, kReferer}, e401},
      {"leading blank",
       "GET",
       "/health",
       {"X-Vantorel-Desktop-Token:  " + kToken.substr(1), kSite, kReferer},
       e401},
      {"token without fetch metadata", "GET", "/health", {kTok}, e403},
      {"health", "GET", "/health", {kTok, kSite, kReferer}, health},
      {"ready", "GET", "/ready", {kTok, kSite, kReferer}, ready},
      {"referer without slash",
       "GET",
       "/ready",
       {kTok, kSite, "Referer: http://127.0.0.1:PORT"},
       e403},
      {"referer other port", "GET", "/ready", {kTok, kSite, "Referer: http://127.0.0.1:1/"}, e403},
      {"site in capitals", "GET", "/ready", {kTok, "Sec-Fetch-Site: Same-Origin", kReferer}, e403},
      {"cross site", "GET", "/ready", {kTok, "Sec-Fetch-Site: same-site", kReferer}, e403},
      {"origin GET", "GET", "/ready", {kTok, kSite, kOrigin}, ready},
      {"other origin", "GET", "/ready", {kTok, kSite, "Origin: http://127.0.0.1:1"}, e403},
      {"origin without site", "GET", "/ready", {kTok, kOrigin}, e403},
      // The page's key: to the page alone.
      {"page key",
       "GET",
       "/page-key",
       {kTok, kSite, kReferer},
       R"(200 headers {"key":")" + std::string(64, 'a') + R"("})"},
      {"page key without token", "GET", "/page-key", {kSite, kReferer}, e401},
      {"page key to another port",
       "GET",
       "/page-key",
       {kTok, kSite, "Origin: http://127.0.0.1:1"},
       e403},
      {"page key without fetch metadata", "GET", "/page-key", {kTok}, e403},
      {"POST page key", "POST", "/page-key", {kTok, kSite, kOrigin}, e405m},
      {"POST without origin", "POST", "/session-host-api/v1/x", {kTok, kSite, kReferer}, e403},
      {"POST with origin",
       "POST",
       "/session-host-api/v1/x?a=1",
       {kTok, kSite, kOrigin},
       "200 headers host POST /v1/x /v1/x?a=1"},
      {"core sees its path",
       "GET",
       "/continuity-api/v1/goals",
       {kTok, kSite, kReferer},
       "200 headers core GET /v1/goals /v1/goals"},
      {"companion missing",
       "GET",
       "/companion-api/x",
       {kTok, kSite, kReferer},
       R"(503 headers {"code":"companion_registration_unavailable","status":503})"},
      {"registry missing",
       "GET",
       "/mcp-api/x",
       {kTok, kSite, kReferer},
       R"(503 headers {"code":"mcp_registry_unavailable","status":503})"},
      {"notices need the token", "GET", "/notices-api/v1", {kSite, kReferer}, e401},
      {"notices without a folder",
       "GET",
       "/notices-api/v1",
       {kTok, kSite, kReferer},
       R"(503 headers {"code":"packaged_notices_unavailable","detail":"the installed notices directory is unavailable"})"},
      {"OPTIONS before token", "OPTIONS", "/continuity-api/v1/sessions", {}, e405},
      {"OPTIONS with token", "OPTIONS", "/ready", {kTok, kSite, kOrigin}, e405},
      // Health, readiness and the dashboard's files answer whatever the method; OPTIONS on a
      // static path reaches the files.
      {"OPTIONS static", "OPTIONS", "/app.js", {}, "200 headers console.log(1);"},
      {"POST static", "POST", "/app.js", {}, "200 headers console.log(1);"},
      {"POST health", "POST", "/health", {kTok, kSite, kOrigin}, health},
      {"PUT ready", "PUT", "/ready", {kTok, kSite, kOrigin}, ready},
      {"POST health without token", "POST", "/health", {kSite, kOrigin}, e401},
      {"HEAD static", "HEAD", "/app.js", {}, "200 headers "},
      {"HEAD health", "HEAD", "/health", {kTok, kSite, kReferer}, "200 headers "},
      {"localhost",
       "GET",
       "/health",
       {"Host: localhost:PORT", kTok, kSite, "Referer: http://localhost:PORT/"},
       e400},
      {"localhost static", "GET", "/app.js", {"Host: localhost:PORT"}, e400},
      {"127.0.0.2", "GET", "/app.js", {"Host: 127.0.0.2:PORT"}, e400},
      {"empty host", "GET", "/app.js", {"Host;"}, e400},
      {"ipv4 no port",
       "GET",
       "/health",
       {"Host: 127.0.0.1", kTok, kSite, "Referer: http://127.0.0.1/"},
       health},
      {"ipv6 bracket port",
       "GET",
       "/health",
       {"Host: [::1]:PORT", kTok, kSite, "Referer: http://[::1]:PORT/"},
       health},
      {"static without token", "GET", "/app.js", {}, "200 headers console.log(1);"},
      {"root is index", "GET", "/", {}, "200 headers <!doctype html>"},
      {"directory index", "GET", "/sub/", {}, "200 headers <p>sub</p>"},
      {"directory without slash", "GET", "/sub", {}, "200 headers <p>sub</p>"},
      {"linked file", "GET", "/link.txt", {}, "404 headers 404 page not found"},
      {"linked folder", "GET", "/up/secret.txt", {}, "404 headers 404 page not found"},
      {"dot dot", "GET", "/%2e%2e/secret.txt", {}, "404 headers 404 page not found"},
      {"encoded dot", "GET", "/%2e/app.js", {}, "404 headers 404 page not found"},
      {"empty element", "GET", "/sub//index.html", {}, "404 headers 404 page not found"},
      {"NUL", "GET", "/app.js%00.html", {}, "404 headers 404 page not found"},
      {"FIFO", "GET", "/pipe.js", {}, "404 headers 404 page not found"},
      {"missing", "GET", "/nope.js", {}, "404 headers 404 page not found"},
  };
  RunTable(served, cases);
}

// A page file replaced between its check and its open (another file renamed over it, a
// folder's file moved in) is not served: what was opened is not what was checked.
TEST(GatewayTest, APageFileReplacedBetweenItsCheckAndItsOpenIsNotServed) {
  // Atomic because the test's thread sets it while the hook reads it on the server's side.
  std::atomic<bool> swap = false;
  // Filled in after Served is built, since the path is not known before. The hook holds it by
  // reference and does not touch it while swap is false.
  std::string dash;
  Served served(nullptr, [&](std::string_view name) {
    if (!swap || name != "app.js") return;
    WriteFile(dash + "/swapped.js", "console.log(2);\n");
    // A rename puts a different file under the name, which is what SameFile notices. Writing into
    // app.js in place would keep the same file and pass that check.
    ASSERT_EQ(::rename((dash + "/swapped.js").c_str(), (dash + "/app.js").c_str()), 0);
  });
  dash = served.dashboard();
  RunTable(served, {{"as checked", "GET", "/app.js", {}, "200 headers console.log(1);"}});
  swap = true;
  RunTable(served,
           {{"replaced after its check", "GET", "/app.js", {}, "404 headers 404 page not found"}});
  // With the hook idle the new content is served, which shows that the 404 came from the change
  // during the request and not from the file itself.
  swap = false;
  RunTable(served, {{"checked again", "GET", "/app.js", {}, "200 headers console.log(2);"}});
}

// The dashboard's folder removed while the daemon serves it: the page's files answer what
// happened and what to do, not a bare not-found.
TEST(GatewayTest, ThePageFolderRemovedWhileServedIsAnsweredWithWhatToDo) {
  Served served;
  // While index.html is there, a missing file is a plain 404. This sets the base for the 503
  // below.
  RunTable(served, {{"served", "GET", "/app.js", {}, "200 headers console.log(1);"},
                    {"not there", "GET", "/none.js", {}, "404 headers 404 page not found"}});
  // remove_all deletes links without following them, so the folder that "up" points to survives.
  ASSERT_TRUE(std::filesystem::remove_all(served.dashboard()) > 0);
  // Must match the text in AnswerFolderGone word for word; the script prints only the first line,
  // and the message is one line.
  const std::string gone =
      "503 headers The dashboard's folder was removed while the daemon serves it. Put it back "
      "(the repository's dashboard folder), or stop the daemon and start it again with "
      "-dashboard-dist naming where the folder is now (scripts/run.sh names the repository's "
      "own).";
  // Both the page itself and a file that was served before give the message, since FolderGone
  // looks at the index whatever was asked for.
  RunTable(served, {{"the page", "GET", "/", {}, gone}, {"a module", "GET", "/app.js", {}, gone}});
}

// Carries a valid token and Referer so that the request passes the filter and reaches the probe,
// whose false becomes the 503.
TEST(GatewayTest, ReadinessProbeFalseIsDatabaseUnavailable) {
  Served served([](const sync::Context&) { return false; });
  RunTable(served, {{"probe false",
                     "GET",
                     "/ready",
                     {kTok, kSite, kReferer},
                     R"(503 headers {"code":"database_unavailable","status":"not_ready"})"}});
}

// Spelled out in full, so that a directive added, dropped or moved fails here until the expected
// text is changed too.
TEST(GatewayTest, ContentSecurityPolicyHoldsTheApprovedDigest) {
  EXPECT_EQ(ContentSecurityPolicy(),
            "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; object-src 'none'; "
            "script-src 'self' '" +
                std::string(kApprovedInlineScriptDigest) +
                "'; script-src-attr 'none'; style-src 'self'; style-src-elem 'self' "
                "'unsafe-inline'; style-src-attr 'unsafe-inline'; font-src 'self' data:; "
                "connect-src 'self'");
  // 7 characters of "sha256-" and 44 of base64, which is what 32 bytes take with fill.
  EXPECT_EQ(kApprovedInlineScriptDigest.size(), 51u);
}

// The shipped index's bootstrap, as found by an independent reading (Python's re, hashlib).
TEST(GatewayTest, TheShippedIndexDigestMatchesAnIndependentReading) {
  // Does in regular expressions what ScriptElements, HasSource and InlineScriptDigest do by hand.
  // A change to the rules of one side has to be made on the other.
  auto out = oracle::RunPython(R"(
import re, hashlib, base64, sys
s = open(sys.argv[1], encoding="utf-8").read()
for m in re.finditer(r"(?is)<script\b([^>]*)>(.*?)</script\s*>", s):
    if re.search(r"(?i)(?:^|\s)src\s*=", m.group(1)):
        continue
    b = m.group(2).replace("\r\n", "\n").replace("\r", "\n")
    print("sha256-" + base64.b64encode(hashlib.sha256(b.encode()).digest()).decode())
)",
                               {std::string(DAROVIDIZ_DASHBOARD_DIR) + "/index.html"});
  ASSERT_TRUE(out);
  // Exactly one line: a second inline script in the shipped page would print another digest and
  // fail.
  EXPECT_EQ(*out, std::string(kApprovedInlineScriptDigest) + "\n");
  EXPECT_TRUE(VerifyDashboardInlineScripts(DAROVIDIZ_DASHBOARD_DIR));
}

// Takes the script out of the shipped page, so the tests hold no copy of it to keep up to date.
std::string ApprovedBody() {
  std::string index = ReadFile(std::string(DAROVIDIZ_DASHBOARD_DIR) + "/index.html");
  // 8 is the length of "<script>". The shipped bootstrap must therefore open with that very tag,
  // in small letters and without attributes.
  size_t open = index.find("<script>") + 8;
  size_t close = index.find("</script>", open);
  return index.substr(open, close - open);
}

// Expects plain line feeds; text that already had CR LF would come out with two carriage returns.
std::string CRLF(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(GatewayTest, TheIndexCheckTable) {
  const std::string body = ApprovedBody();
  // The same script with its line feeds made carriage returns. With the CR LF form it shows that
  // the digest does not depend on the style of line end.
  std::string cr = body;
  for (char& c : cr)
    if (c == '\n') c = '\r';
  struct IndexCase {
    std::string name;
    std::string content;
    std::string want;  // empty: passes
  };
  // 2097152 blanks, the largest index allowed. The case with one more must fail.
  const std::string pad2m = std::string(2 * 1024 * 1024, ' ');
  // Several cases try more than one thing: "approved CRLF" also has a tag in capitals, an
  // attribute and a blank before the last ">". "src skipped" puts a body that would be refused
  // behind a source, followed by the approved script, so it passes only if the first is ignored
  // and not counted.
  std::vector<IndexCase> cases = {
      {"no script", "<p>hi</p>", ""},
      {"approved", "<script>" + body + "</script>", ""},
      {"approved CRLF", "<SCRIPT type=module>" + CRLF(body) + "</script >", ""},
      {"approved CR", "<script>" + cr + "</script\n>", ""},
      {"src skipped", "<script src=\"a.js\">alert(1)</script><script>" + body + "</script>", ""},
      {"src with blank", "<script defer\tSRC = 'a.js'>x</script>", ""},
      {"unapproved", "<script>alert(1)</script>", "index contains an unapproved inline script"},
      {"datasrc is not src", "<script data-src=\"a.js\">x</script>",
       "index contains an unapproved inline script"},
      {"repeated", "<script>" + body + "</script><script>" + body + "</script>",
       "index repeats the inline bootstrap"},
      {"exactly 2 MiB", pad2m, ""},
      {"one byte more", pad2m + " ", "index is invalid"},
      {"not UTF-8", "<p>\xff</p>", "index is invalid"},
  };
  for (const IndexCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh folder for each case, so nothing is left over from the one before.
    testutil::TempDir dir;
    WriteFile(dir.Join("index.html"), tc.content);
    errors::Status s = VerifyDashboardInlineScripts(dir.path());
    if (tc.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      // Stops before the next line when the check passed, as there would be no error to read.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), tc.want);
    }
  }
  // A folder without an index gives "unavailable", which keeps a missing file apart from one whose
  // content is refused.
  testutil::TempDir empty;
  auto missing = VerifyDashboardInlineScripts(empty.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "index is unavailable");
}

// Each failing case spoils one option of a valid set, so the message shows which check refused it.
TEST(GatewayTest, NewChecksItsOptionsInOrder) {
  testutil::TempDir dir;
  const std::string dash = dir.Join("dash");
  ::mkdir(dash.c_str(), 0700);
  // A page without scripts passes the index check, so the valid set does not depend on the shipped
  // dashboard.
  WriteFile(dash + "/index.html", "<p>ok</p>");
  ::mkdir(dir.Join("noindex").c_str(), 0700);
  ::mkdir(dir.Join("dirindex").c_str(), 0700);
  ::mkdir(dir.Join("dirindex/index.html").c_str(), 0700);
  ::mkdir(dir.Join("bad").c_str(), 0700);
  // This index exists but fails the script check. With noindex and dirindex it covers three ways
  // for a folder to be refused, the other two giving "is unavailable".
  WriteFile(dir.Join("bad/index.html"), "<script>alert(1)</script>");
  (void)::symlink(dash.c_str(), dir.Join("linkdash").c_str());
  // Builds a new set on each call, so what one case changes cannot reach the next.
  auto base = [&] {
    Options o;
    o.dashboard_dir = dash;
    o.workspace_root = dir.path();
    o.token = kToken;
    o.workspace_id = "ws";
    o.agent_id = "agent";
    // The one handler New insists on. The others stay null, and the "ok" case shows that New
    // accepts that.
    o.core = std::make_shared<Echo>("core");
    return o;
  };
  struct NewCase {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
  };
  // The limits are met from both sides where it matters: a workspace of 255 bytes passes and one
  // of 256 fails. "token fill" keeps the length at 43, so only the test of its characters can
  // refuse it, while "token 42" fails on length alone. The blank identities use no-break and
  // ideographic spaces and a vertical tab, which a test for ASCII blanks and tabs would let
  // through.
  const std::vector<NewCase> cases = {
      {"ok", [](Options&) {}, ""},
      {"dashboard through a link", [&](Options& o) { o.dashboard_dir = dir.Join("linkdash"); }, ""},
      {"token 42", [](Options& o) { o.token.pop_back(); },
       "gateway: desktop token must be a 256-bit base64url capability"},
      {"token fill", [](Options& o) { o.token.back() = '='; },
       "gateway: desktop token must be a 256-bit base64url capability"},
      {"blank workspace", [](Options& o) { o.workspace_id = " \t"; },
       "gateway: fixed workspace and agent identity are required"},
      {"workspace of no-break spaces", [](Options& o) { o.workspace_id = "\u00a0\u3000"; },
       "gateway: fixed workspace and agent identity are required"},
      {"agent of a vertical tab", [](Options& o) { o.agent_id = "\v"; },
       "gateway: fixed workspace and agent identity are required"},
      {"workspace 256", [](Options& o) { o.workspace_id = std::string(256, 'w'); },
       "gateway: fixed workspace and agent identity are required"},
      {"workspace 255", [](Options& o) { o.workspace_id = std::string(255, 'w'); }, ""},
      {"agent 161", [](Options& o) { o.agent_id = std::string(161, 'a'); },
       "gateway: fixed workspace and agent identity are required"},
      {"relative dashboard", [](Options& o) { o.dashboard_dir = "dash"; },
       "gateway: dashboard: must be an absolute directory"},
      {"missing dashboard", [&](Options& o) { o.dashboard_dir = dir.Join("none"); },
       "gateway: dashboard: is unavailable"},
      {"no index", [&](Options& o) { o.dashboard_dir = dir.Join("noindex"); },
       "gateway: dashboard: is unavailable"},
      {"index a directory", [&](Options& o) { o.dashboard_dir = dir.Join("dirindex"); },
       "gateway: dashboard: is unavailable"},
      {"bad index", [&](Options& o) { o.dashboard_dir = dir.Join("bad"); },
       "gateway: dashboard: index contains an unapproved inline script"},
      {"relative workspace", [](Options& o) { o.workspace_root = ""; },
       "gateway: workspace: must be an absolute directory"},
      {"workspace a file", [&](Options& o) { o.workspace_root = dash + "/index.html"; },
       "gateway: workspace: is unavailable"},
      {"no core", [](Options& o) { o.core = nullptr; }, "gateway: Core handler is required"},
  };
  for (const NewCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o = base();
    tc.change(o);
    // New works on its own copy of o.
    auto got = New(o);
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      // Compares the whole message, including the "gateway: dashboard: " or "gateway: workspace: "
      // that Wrap puts in front to tell the two folders apart.
      EXPECT_EQ(got.error().Message(), tc.want);
    }
  }
}

}  // namespace
}  // namespace darovidiz::gateway
