// serve-api: its refusals before anything opens, the guard, and the command run as a child
// process over a real SQLite Core database, driven by Python's http.client.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "cmd/darovidiz/entry.h"
#include "cmd/darovidiz/serve_api.h"
#include "platform/oracle/oracle.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace http = platform::http;
namespace oracle = platform::oracle;

// 43 characters. The refusal cases below derive bad tokens from it by dropping the first character
// or adding "=", which shows that neither 42 nor 44 characters of this shape are accepted.
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// The cases expect the message of the first check they break, which also pins the order of
// ServeAPI's checks: flags, address, configuration, provider settings, token. None of them may get
// as far as the workspace claim.
TEST(ServeAPITest, RefusalsComeBeforeTheStateHomeAndTheReadinessLine) {
  testutil::TempDir tmp;
  const std::string home = tmp.Join("home");
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string error;
  };
  const std::string good(kToken);
  const std::string loopback = "API must bind loopback unless explicit container bind is selected";
  const std::string base_only =
      "standalone API is Base-only and does not accept provider runtime authority";
  const std::string no_token = "gateway: desktop capability is unavailable";
  const std::vector<Case> cases = {
      {{"-workspace-root", "/ws", "-container-bind"}, good, loopback},
      {{"-workspace-root", "/ws", "-host", "localhost"}, good, loopback},
      {{"-workspace-root", "/ws", "-host", "127.0.0.2"}, good, loopback},
      {{"-workspace-root", "/ws", "-host", "::1"}, good, loopback},
      {{"-workspace-root", "/ws", "-host", "0.0.0.0"}, good, loopback},
      {{"-workspace-root", "/ws", "-port", "-1"}, good, loopback},
      {{"-port", "x"}, good, "invalid value \"x\" for flag -port: parse error"},
      {{"-workspace-root", "rel"}, good, "runtime workspace root must be absolute"},
      {{"-workspace-root", "/ws", "-agent", " "}, good, "workspace and agent are required"},
      {{"-workspace-root", "/ws", "-acp-grok-authenticated"}, good, base_only},
      {{"-workspace-root", "/ws", "-acp-auth-method", "m"}, good, base_only},
      {{"-workspace-root", "/ws", "-acp-codex-manifest", "/m"}, good, base_only},
      {{"-workspace-root", "/ws", "-runtime-manifest", "/m"}, good, base_only},
      {{"-workspace-root", "/ws", "-qwen-bundle-root", "/q"}, "", no_token},
      {{"-workspace-root", "/ws", "-node-executable", "/n", "-mcp-global-catalog", "/c"},
       good.substr(1),
       no_token},
      {{"-workspace-root", "/ws"}, good + "=", no_token},
  };
  for (const Case& tc : cases) {
    std::string label;
    for (const auto& a : tc.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"serve-api"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    const Getenv getenv = [&](std::string_view name) -> std::string {
      if (name == "VANTOREL_HOME") return home;
      if (name == "VANTOREL_DESKTOP_TOKEN") return tc.token;
      return "";
    };
    std::istringstream in;
    std::ostringstream out, err;
    Status st = RunSubcommand(args, in, out, err, getenv);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.error);
    EXPECT_EQ(out.str(), "");
  }
  // Checked after the whole table: not one refused run created the state home.
  EXPECT_FALSE(std::filesystem::exists(home));
}

// Leaves the status alone, so the 200 that the cases expect is the default of http::Response. A
// body of "api" shows that the guard let the request through.
class Stub : public http::Handler {
 public:
  void Serve(const http::Request&, http::Response& res) override {
    ++calls;
    res.body = "api";
  }
  int calls = 0;
};

// Calls the guard directly, without a server, so the header values arrive exactly as written here
// and no HTTP parser trims the spaces that some cases depend on.
TEST(ServeAPITest, GuardChecksTheTokenBeforeTheIdentity) {
  auto stub = std::make_shared<Stub>();
  auto guard = TrustedAPI(std::string(kToken), "local", "dashboard-browser", stub);
  struct Case {
    std::string path;
    std::vector<http::HeaderField> headers;
    int status;
    std::string body;
  };
  const std::string t(kToken);
  // The second row under /v1/ has both a missing token and a wrong identity and must answer 401,
  // which fixes the order of the checks. The 403 rows carry the right token and differ in one
  // identity header: in letter case, in a leading space, or by leaving the agent out.
  // "/v2/anything" passes without headers because only the "/v1/" prefix is guarded.
  const std::vector<Case> cases = {
      {"/health", {}, 200, "api"},
      {"/ready", {}, 200, "api"},
      {"/v2/anything", {}, 200, "api"},
      {"/v1/goals", {}, 401, R"({"code":"desktop_token_required"})"},
      {"/v1/goals",
       {{"X-Vantorel-Workspace", "Local"}, {"X-Vantorel-Agent", "x"}},
       401,
       R"({"code":"desktop_token_required"})"},
      {"/v1/goals",
       {{"X-Vantorel-Desktop-Token", t + " "},
        {"X-Vantorel-Workspace", "local"},
        {"X-Vantorel-Agent", "dashboard-browser"}},
       401,
       R"({"code":"desktop_token_required"})"},
      {"/v1/goals",
       {{"X-Vantorel-Desktop-Token", t},
        {"X-Vantorel-Workspace", "Local"},
        {"X-Vantorel-Agent", "dashboard-browser"}},
       403,
       R"({"code":"identity_forbidden"})"},
      {"/v1/goals",
       {{"X-Vantorel-Desktop-Token", t},
        {"X-Vantorel-Workspace", "local"},
        {"X-Vantorel-Agent", "Dashboard-Browser"}},
       403,
       R"({"code":"identity_forbidden"})"},
      {"/v1/goals",
       {{"X-Vantorel-Desktop-Token", t},
        {"X-Vantorel-Workspace", " local"},
        {"X-Vantorel-Agent", "dashboard-browser"}},
       403,
       R"({"code":"identity_forbidden"})"},
      {"/v1/goals",
       {{"X-Vantorel-Desktop-Token", t}, {"X-Vantorel-Workspace", "local"}},
       403,
       R"({"code":"identity_forbidden"})"},
      {"/v1/goals",
       {{"X-Vantorel-Desktop-Token", t},
        {"X-Vantorel-Workspace", "local"},
        {"X-Vantorel-Agent", "dashboard-browser"}},
       200,
       "api"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path + " " + std::to_string(tc.status));
    http::Request req;
    req.method = "GET";
    req.path = tc.path;
    req.headers = tc.headers;
    http::Response res;
    guard->Serve(req, res);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    if (tc.status != 200) {
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
    }
  }
}

// The script starts the executable, talks to it and checks every answer; it prints "ok" or
// what went wrong.
constexpr std::string_view kDriver = R"PY(
import http.client, json, os, signal, subprocess, sys, traceback

exe, home, ws, token = sys.argv[1:5]
problems = []

def check(cond, what):
    if not cond:
        problems.append(what)

def start():
    env = {"PATH": os.environ.get("PATH", ""), "VANTOREL_HOME": home,
           "VANTOREL_DESKTOP_TOKEN": token}
    p = subprocess.Popen([exe, "serve-api", "-workspace-root", ws], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    line = p.stdout.readline().decode()
    ready = json.loads(line)
    check(line == '{"status":"ready","origin":"%s"}\n' % ready["origin"], "ready line " + line)
    check(ready["origin"].startswith("http://127.0.0.1:"), "origin " + line)
    port = int(ready["origin"].rsplit(":", 1)[1])
    return p, port

ID = {"X-Vantorel-Desktop-Token": token, "X-Vantorel-Workspace": "local",
      "X-Vantorel-Agent": "dashboard-browser", "X-Vantorel-Session": "s-1"}

def req(conn, method, path, body=None, headers=None, raw=None):
    h = dict(ID if headers is None else headers)
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    conn.request(method, path, body=data, headers=h)
    r = conn.getresponse()
    return r.status, dict(r.getheaders()), r.read()

CREATE = {"expected_stream_version": 0, "title": "Ship it", "description": "Ship the release",
          "status": "active",
          "criteria": [{"criterion_id": "c1", "description": "Tests pass",
                        "updated_at": "2024-05-01T12:00:00Z"}]}

try:
    p, port = start()

    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)  # one keep-alive connection
    s, h, b = req(c, "GET", "/health", headers={})
    check((s, b) == (200, b'{"status":"ok"}'), "health %d %r" % (s, b))
    s, h, b = req(c, "GET", "/ready", headers={})
    check((s, b) == (200, b'{"schema_initialized":true,"status":"ready"}'), "ready %r" % b)
    s, h, b = req(c, "GET", "/v1/goals", headers={"X-Vantorel-Workspace": "Local"})
    check((s, b) == (401, b'{"code":"desktop_token_required"}'), "no token %d %r" % (s, b))
    s, h, b = req(c, "GET", "/v1/goals", headers=dict(ID, **{"X-Vantorel-Workspace": "Local"}))
    check((s, b) == (403, b'{"code":"identity_forbidden"}'), "wrong workspace %d %r" % (s, b))

    key = dict(ID, **{"Idempotency-Key": "create-goal-0001"})
    s, h, created = req(c, "POST", "/v1/goals", CREATE, key)
    check(s == 201, "create %d %r" % (s, created))
    goal = json.loads(created)
    check(h.get("ETag") == '"%d"' % goal["stream_version"] and
          h.get("X-Vantorel-Stream-Version") == str(goal["stream_version"]),
          "create headers %r" % h)
    s, h, again = req(c, "POST", "/v1/goals", CREATE, key)
    check(s == 201 and again == created, "replay %d %r" % (s, again))
    other = dict(CREATE, title="Another title")
    s, h, b = req(c, "POST", "/v1/goals", other, key)
    check(s == 409 and json.loads(b)["code"] == "idempotency_conflict", "conflict %d %r" % (s, b))
    # Eight bytes of four characters: refused at the door, as the events' bound counts characters.
    short = dict(ID, **{"Idempotency-Key": "\u00e9\u00e9\u00e9\u00e9".encode()})
    s, h, b = req(c, "POST", "/v1/goals", CREATE, short)
    check(s == 422 and json.loads(b)["code"] == "validation_error", "short key %d %r" % (s, b))

    s, h, b = req(c, "GET", "/v1/goals/" + goal["goal_id"])
    check(s == 200 and json.loads(b)["title"] == "Ship it", "get %d %r" % (s, b))
    check(h.get("ETag") == '"%d"' % goal["stream_version"], "get etag %r" % h)
    s, h, b = req(c, "GET", "/v1/goals?limit=10")
    check(s == 200 and [g["goal_id"] for g in json.loads(b)["items"]] == [goal["goal_id"]],
          "list %d %r" % (s, b))
    s, h, b = req(c, "GET", "/v1/goals/missing-goal")
    check(s == 404 and json.loads(b)["code"] == "not_found", "missing %d %r" % (s, b))

    for method, path in [("DELETE", "/v1/goals/" + goal["goal_id"]), ("GET", "/v1/resume"),
                         ("PUT", "/v1/goals"), ("GET", "/v1/goals/"), ("GET", "/nowhere")]:
        s, h, b = req(c, method, path, raw=b"" if method in ("PUT",) else None)
        check((s, b) == (404, b"404 page not found\n"), "%s %s %d" % (method, path, s))

    q = b'{"root_goal_id":"%s"}' % goal["goal_id"].encode()
    exact = q + b" " * (1048576 - len(q))
    s, h, b = req(c, "POST", "/v1/memories/query", raw=exact)
    check(s == 200 and json.loads(b) == {"items": []}, "1 MiB body %d %r" % (s, b[:200]))
    c2 = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    s, h, b = req(c2, "POST", "/v1/memories/query", raw=exact + b" ")
    check(s == 422 and json.loads(b)["code"] == "validation_error", "1 MiB + 1 %d %r" % (s, b))
    c2.close()

    bad = [b'{"root_goal_id":"g","root_goal_id":"h"}', b'{"root_goal_id":5}', b'[]',
           b'{"root_goal_id":"g","limit":501}', b'{"root_goal_id":"g","surplus":1}']
    for raw in bad:
        s, h, b = req(c, "POST", "/v1/memories/query", raw=raw)
        check(s == 422 and b == (b'{"code":"validation_error","detail":"Request validation '
                                 b'failed.","errors":[],"status":422}'), "bad body %r" % raw)
    s, h, b = req(c, "POST", "/v1/goals", CREATE, ID)  # no idempotency key
    check(s == 422, "no key %d" % s)

    # Closing standard input ends the server, with status 0.
    c.close()
    p.stdin.close()
    code = p.wait(timeout=30)
    check(code == 0, "exit after end of input %d %r" % (code, p.stderr.read()))

    # A second run over the same database sees the goal; SIGTERM ends it with status 0.
    p, port = start()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    s, h, b = req(c, "GET", "/v1/goals/" + goal["goal_id"])
    check(s == 200, "after restart %d" % s)
    p.send_signal(signal.SIGTERM)
    code = p.wait(timeout=30)
    check(code == 0, "exit after SIGTERM %d" % code)
    err = p.stderr.read()
    check(token.encode() not in err, "token on stderr")
except Exception:
    problems.append(traceback.format_exc())

print("ok" if not problems else "\n".join(problems))
)PY";

// Runs the command inside the test process, because the removal can be observed only in the
// environment of the process that did it.
TEST(ServeAPITest, TheTokenLeavesTheProcessEnvironmentOnceRead) {
  testutil::TempDir tmp;
  const std::string home = tmp.Join("home-file");
  // Set in the real environment rather than in the lookup below, since ServeAPI removes the
  // variable with unsetenv and the test looks for exactly that effect.
  ASSERT_EQ(::setenv("VANTOREL_DESKTOP_TOKEN", std::string(kToken).c_str(), 1), 0);
  { std::ofstream(home) << "not a directory"; }  // composition fails after the token is read
  const Getenv getenv = [&](std::string_view name) -> std::string {
    if (name == "VANTOREL_HOME") return home;
    const char* v = ::getenv(std::string(name).c_str());
    return v == nullptr ? "" : v;
  };
  // The command watches the process's standard input descriptor, not this stream; its watcher
  // is joined before the command returns.
  std::istringstream in;
  std::ostringstream out, err;
  Status st = RunSubcommand({"serve-api", "-workspace-root", "/ws"}, in, out, err, getenv);
  // The home is a regular file, so the command has to fail at a step that needs a directory there.
  // A failure before the token was read would leave the variable set and be caught by the next
  // check.
  ASSERT_FALSE(st);
  EXPECT_EQ(::getenv("VANTOREL_DESKTOP_TOKEN"), nullptr);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().find(std::string(kToken)), std::string::npos);
}

// The script runs the server twice over one database. The first run walks through the guard, a
// goal created and replayed under one idempotency key, and a body of 1048576 bytes, the server's
// limit of 1 << 20, which is accepted while one byte more is refused. That larger body goes over a
// second connection, so the first stays usable. It ends by closed input; the second run must find
// the goal again and ends by SIGTERM.
TEST(ServeAPITest, ServesTheContinuityAPIAsAChildProcess) {
  testutil::TempDir tmp;
  const std::string ws = tmp.Join("workspace");
  std::filesystem::create_directories(ws);
  // The order must match the script's sys.argv[1:5]: executable, home, workspace, token.
  auto out =
      oracle::RunPython(kDriver, {DAROVIDIZ_EXECUTABLE, tmp.Join("home"), ws, std::string(kToken)});
  ASSERT_TRUE(out);
  // The script collects its problems instead of stopping at the first failed check, and catches
  // its own exceptions, so a mismatch here prints the full list. The newline comes from Python's
  // print.
  EXPECT_EQ(*out, "ok\n");
}

// The readiness line, told once it is written whole.
class ReadyLine : public std::streambuf {
 public:
  std::future<void> Written() { return written_.get_future(); }

 protected:
  // With no buffer set, each character written arrives here. The newline is the last character of
  // the readiness line, so the promise is kept when the line is complete. Returning c reports
  // success, which keeps the stream good for ListenAndServe's check after its flush.
  int overflow(int c) override {
    if (c == '\n' && !told_) {
      told_ = true;
      written_.set_value();
    }
    return c;
  }

 private:
  std::promise<void> written_;
  bool told_ = false;
};

// The real session host's port, whose shutdown reports a failure the first time it is awaited.
class ShutdownFailsOnce final : public SessionHostPort {
 public:
  explicit ShutdownFailsOnce(std::shared_ptr<SessionHostPort> real) : real_(std::move(real)) {}
  // The other calls go straight to the real host, so only the reported result of the shutdown
  // differs.
  Status Close(const sync::Context& ctx) override { return real_->Close(ctx); }
  Status WaitShutdown(const sync::Context& ctx) override {
    // The real wait comes first, so the host has truly shut down and the failure is only reported,
    // leaving nothing running behind the test. An error from the real wait is returned as it is
    // and does not use up the planned failure.
    DZ_TRY(real_->WaitShutdown(ctx));
    // exchange returns the old value: false on the first call, which then fails, and true on later
    // ones, which succeed.
    if (failed_.exchange(true)) return {};
    return errors::Fail("session host shutdown did not finish");
  }
  Status Recover(const sync::Context& ctx) override { return real_->Recover(ctx); }
  Status BeginDesktopQuiescence(const sync::Context& ctx) override {
    return real_->BeginDesktopQuiescence(ctx);
  }
  Status AbortDesktopQuiescence(const sync::Context& ctx) override {
    return real_->AbortDesktopQuiescence(ctx);
  }

 private:
  std::shared_ptr<SessionHostPort> real_;
  std::atomic<bool> failed_{false};
};

// The end of the input stops the command; a close of the daemon that fails is the command's
// failure, never a success, while one that closes is.
TEST(ServeAPITest, AFailedCloseOfTheDaemonFailsTheCommand) {
  // The run without the hook is the control: it shows that the failure comes from the close and
  // not from the way this test starts and stops the command.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the close fails" : "the close succeeds");
    testutil::TempDir tmp;
    const std::string ws = tmp.Join("workspace");
    std::filesystem::create_directories(ws);
    const Getenv getenv = [&](std::string_view name) -> std::string {
      if (name == "VANTOREL_HOME") return tmp.Join("home");
      if (name == "VANTOREL_DESKTOP_TOKEN") return std::string(kToken);
      return "";
    };
    // The read end serves as the command's standard input. It stays open and silent until the test
    // closes the write end, which is the end of input.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ReadyLine ready;
    std::future<void> written = ready.Written();
    std::ostream out(&ready);
    std::ostringstream err;
    ComposeHooks hooks;
    if (fails) {
      hooks.host = [](std::shared_ptr<SessionHostPort> real) -> std::shared_ptr<SessionHostPort> {
        return std::make_shared<ShutdownFailsOnce>(std::move(real));
      };
    }
    // std::launch::async forces a thread of its own. With the default policy the call could be
    // deferred until get, and the wait for the readiness line would not end.
    auto run = std::async(std::launch::async, [&] {
      return ServeAPI({"-workspace-root", ws}, in[0], out, err, getenv, hooks);
    });
    // The input is closed only once the line is out, so the stop reaches a serving daemon and not
    // one still starting.
    written.wait();
    ::close(in[1]);
    // Joins the command before the read end is closed and before the objects it uses by reference
    // go out of scope; the input watcher uses that descriptor until ServeAPI returns.
    const Status st = run.get();
    ::close(in[0]);
    if (fails) {
      // Serving itself ended well, so this text can come only from daemon.Close(), passed on by
      // ServeAPI unchanged.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "session host shutdown did not finish");
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace darovidiz::cmd
