// `darovidiz serve` as a child process, its gateway sent what a hostile local client sends: a
// chunked body whose trailer the parser cannot hold, a second Host, a body past every bound,
// methods the read-only routes do not take, a limit that is not digits. Each is answered as
// designed; a kept-alive connection of the dashboard page, opened before, is answered after each
// one, and the daemon still ends cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::cmd {
namespace {

using testing::Daemon;
using testing::kToken;

// Each case on a connection of its own, then /ready on the page's kept-alive connection. Prints
// per case: its name, the status (or "none" when the connection closed without an answer), the
// answer's first body line, and the kept-alive connection's status for /ready.
constexpr std::string_view kCases = R"PY(
import socket, sys
port, token = int(sys.argv[1]), sys.argv[2]
host = "127.0.0.1:%d" % port
page = ("X-Vantorel-Desktop-Token: %s\r\nOrigin: http://%s\r\nSec-Fetch-Site: same-origin\r\n"
        % (token, host))
bridge = "X-Vantorel-Bridge-Client: dashboard-v1\r\n"

def answer(sock, head_only):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and not head_only:
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.split(b" ")[1].decode(), body[:length].decode(errors="replace").split("\n")[0]

def exchange(sock, raw):
    try:
        sock.sendall(raw.encode())
        return answer(sock, raw.startswith("HEAD "))
    except OSError:
        return None

def chunked(path, headers, trailer):
    return ("POST %s HTTP/1.1\r\nHost: %s\r\n%sTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\n%s\r\n"
            % (path, host, headers, trailer))

def plain(method, path, headers=""):
    return "%s %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (method, path, host, headers)

cases = [
    ("trailer name of 65,534 bytes without a token", chunked("/nowhere", "", "n" * 65534 + ": v\r\n")),
    ("trailer value of 65,534 bytes without a token",
     chunked("/session-host-api/v1/runtime", "", "X-T: " + "v" * 65534 + "\r\n")),
    ("trailer name of 65,533 bytes with the page's headers",
     chunked("/session-host-api/v1/runtime", page, "n" * 65533 + ": v\r\n")),
    ("many small trailer fields", chunked("/continuity-api/v1/goals", page, "X-T: 1\r\n" * 10000)),
    ("two Host fields", plain("GET", "/ready", page + "Host: " + host + "\r\n")),
    ("a body past every bound", "POST /session-host-api/v1/runtime HTTP/1.1\r\nHost: %s\r\n%s"
     "Content-Type: application/json\r\nContent-Length: 12591106\r\n\r\n" % (host, page)),
    ("POST health", plain("POST", "/health", page + "Content-Length: 0\r\n")),
    ("DELETE ready", plain("DELETE", "/ready", page)),
    ("PUT the dashboard page", plain("PUT", "/", "Content-Length: 0\r\n")),
    ("POST a dashboard file", plain("POST", "/index.html", "Content-Length: 0\r\n")),
    ("HEAD the dashboard page", plain("HEAD", "/")),
    ("a limit with text after its digits", plain("GET", "/continuity-api/v1/goals?limit=7abc", page + bridge)),
    ("a limit with a sign", plain("GET", "/continuity-api/v1/goals?limit=%2B7", page + bridge)),
    ("a limit in digits", plain("GET", "/continuity-api/v1/goals?limit=7", page + bridge)),
]
keep = socket.create_connection(("127.0.0.1", port))
ready = plain("GET", "/ready", page)
first = exchange(keep, ready)
print("before", first[0] if first else "none")
for name, raw in cases:
    s = socket.create_connection(("127.0.0.1", port))
    got = exchange(s, raw)
    s.close()
    after = exchange(keep, ready)
    print("%s: %s %s | ready %s" % (name, got[0] if got else "none", got[1] if got else "",
                                    after[0] if after else "none"))
)PY";

class ServeFramingTest : public testing::CoreOnlyTest {};

TEST_F(ServeFramingTest, TheGatewayRefusesHostileFramingsAndTheDaemonGoesOn) {
  Daemon daemon({"-host", "127.0.0.1", "-port", "0", "-runtime-workspace-root", root_,
                 "-node-executable", std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node",
                 "-dashboard-dist", DAROVIDIZ_SOURCE_DIR "/dashboard"},
                home_);
  const std::string origin = daemon.Origin();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(origin.starts_with(prefix)) << origin;
  const std::string port = origin.substr(prefix.size());

  auto out = platform::oracle::RunPython(kCases, {port, kToken});
  ASSERT_TRUE(out);
  const std::vector<std::string> want = {
      "before 200",
      "trailer name of 65,534 bytes without a token: 431 431 Request Header Fields Too Large | "
      "ready 200",
      "trailer value of 65,534 bytes without a token: 431 431 Request Header Fields Too Large | "
      "ready 200",
      "trailer name of 65,533 bytes with the page's headers: 431 431 Request Header Fields Too "
      "Large | ready 200",
      "many small trailer fields: 431 431 Request Header Fields Too Large | ready 200",
      "two Host fields: 400 400 Bad Request | ready 200",
      "a body past every bound: 413 413 Payload Too Large | ready 200",
      // Health, readiness and the dashboard's files answer whatever the method.
      R"(POST health: 200 {"status":"ok"} | ready 200)",
      R"(DELETE ready: 200 {"agent_id":"dashboard-browser","dashboard":"ready","status":"ready","telemetry":false,"workspace_id":"local"} | ready 200)",
      "PUT the dashboard page: 200 <!doctype html> | ready 200",
      "POST a dashboard file: 200 <!doctype html> | ready 200",
      "HEAD the dashboard page: 200  | ready 200",
      // A limit is read from the value's start, a sign allowed, what follows the digits ignored.
      R"(a limit with text after its digits: 200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"local"} | ready 200)",
      R"(a limit with a sign: 200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"local"} | ready 200)",
      R"(a limit in digits: 200 {"agent_id":"dashboard-browser","items":[],"workspace_id":"local"} | ready 200)",
  };
  EXPECT_EQ(platform::oracle::Lines(*out), want) << *out;

  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
