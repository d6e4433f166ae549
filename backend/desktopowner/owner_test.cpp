/*
 * Checks the quiescence endpoint over real HTTP connections and the owner proof against an
 * independent implementation. A Python script sends each case with curl, computes the proofs with
 * openssl and prints one summary line per case, which the test compares with the expected text.
 * Behind the handler stand a fake host that records its calls and an inner handler that echoes
 * what it receives, so a test can see where a request ended up. A separate test calls the handler
 * directly to cover an endpoint built without its token or its host.
 */
#include "desktopowner/owner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::desktopowner {
namespace {

namespace sync = platform::sync;
namespace oracle = platform::oracle;

// The handler and the script must use the same token, or no case would be admitted.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// A fake session host: busy or closed on demand, recording its calls.
class FakeQuiescer : public Quiescer {
 public:
  // The server calls in while the test runs on another thread, so the flags and the call list are
  // touched under this lock on both sides.
  std::mutex mu;
  bool busy = false;
  bool closed = false;
  bool quiescent = false;
  std::vector<std::string> calls;

  errors::Status BeginDesktopQuiescence(const sync::Context&) override {
    std::lock_guard lock(mu);
    // The call is recorded before the flags are looked at, so refused attempts show up in the list
    // as well.
    calls.push_back("begin");
    if (closed) return errors::Fail("session host conflict");
    if (busy) return errors::Fail("runtime_busy");
    quiescent = true;
    return {};
  }
  // The busy flag is deliberately not consulted: the "leave while busy" case expects 200.
  errors::Status AbortDesktopQuiescence(const sync::Context&) override {
    std::lock_guard lock(mu);
    calls.push_back("abort");
    if (closed) return errors::Fail("session host conflict");
    quiescent = false;
    return {};
  }
};

// Echoes the path and the owner header, with "-" for a missing header, to show that a request was
// handed on unchanged.
class Inner : public http::Handler {
 public:
  void Serve(const http::Request& request, http::Response& response) override {
    response.SetHeader("Content-Type", "text/plain");
    response.body = "inner " + request.path + " " +
                    std::string(request.Header(kOwnerHeader).value_or("-")) + "\n";
  }
};

// Runs the cases through curl; the proofs are computed by openssl over the label each case
// names. Prints per case: status, then Allow, then the Content-Type, then the body's first line.
const char* kTable = R"(
import json, subprocess, sys
port, token, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
def proof(label):
    r = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", token, "-r"],
                       input=label.encode(), capture_output=True, check=True)
    return r.stdout.decode().split()[0]
for c in cases:
    args = ["curl", "-s", "-i", "--max-time", "20", "-X", c["method"]]
    if c.get("from"):
        args += ["--interface", c["from"]]
    if c.get("label"):
        args += ["-H", "X-Vantorel-Desktop-Owner: " + proof(c["label"])]
    for h in c.get("headers", []):
        args += ["-H", h]
    if "data" in c:
        args += ["--data-binary", c["data"]]
    args.append("http://127.0.0.1:" + port + c["path"])
    r = subprocess.run(args, capture_output=True)
    head, _, body = r.stdout.decode(errors="replace").partition("\r\n\r\n")
    lines = head.split("\r\n")
    h = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    extra = [k for k in ("content-security-policy", "referrer-policy") if k in h]
    print(lines[0].split(" ")[1] if " " in lines[0] else "none", h.get("allow", "-"),
          h.get("content-type", "-"), "extra" if extra else "plain", body.split("\n")[0])
)";

// An empty label sends no owner header, and an empty from leaves the source address to curl. An
// empty data still sends a body option, which is why "no data" needs a marker of its own.
struct Case {
  std::string name, method, path, label, from;
  std::vector<std::string> headers;
  std::string data;  // "\x01" for none
  std::string want;
};

// Escapes only quotes and backslashes, which is enough for the texts used here. A control
// character would make the JSON invalid, so the "\x01" marker must not get this far.
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Builds the script's third argument by hand and returns one line per case. If the script fails
// the result is empty, so callers assert the size before they index into it.
std::vector<std::string> RunCases(int port, const std::vector<Case>& cases) {
  std::string json = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (i > 0) json += ",";
    json += "{\"method\":" + Quote(c.method) + ",\"path\":" + Quote(c.path) +
            ",\"label\":" + Quote(c.label) + ",\"from\":" + Quote(c.from) + ",\"headers\":[";
    for (size_t j = 0; j < c.headers.size(); ++j) json += (j ? "," : "") + Quote(c.headers[j]);
    json += "]";
    // The script tests whether the key exists, not whether it is empty, so the key has to be left
    // out altogether.
    if (c.data != "\x01") json += ",\"data\":" + Quote(c.data);
    json += "}";
  }
  json += "]";
  auto out = oracle::RunPython(kTable, {std::to_string(port), kToken, json});
  return out ? oracle::Lines(*out) : std::vector<std::string>{};
}

const std::string kL = std::string(kQuiescenceLabel);
const std::string kJ = "application/json";
const std::string kT = "text/plain; charset=utf-8";
// Follows the script's line layout: status, Allow or "-", content type, "extra" or "plain", then
// the body's first line. It is built from kT, which must stay defined above it.
const std::string kForbidden = "403 - " + kT + " plain Forbidden";

TEST(QuiescenceTest, TheOwnerCheckAndTheEndpointTable) {
  auto fake = std::make_shared<FakeQuiescer>();
  // Port 0 lets the system pick a free port, which Port() reports to the script further down.
  auto server = http::Server::Listen("127.0.0.1", 0,
                                     QuiescenceHandler(std::make_shared<Inner>(), fake, kToken));
  ASSERT_TRUE(server);
  // Serve occupies its thread while the cases run, so it cannot be called from the test's own.
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string q = "/desktop-owner/quiescence";
  const std::string none = "\x01";
  // The cases run one after another against the same fake, and their order decides the call list
  // checked below. The header "Origin;" is curl's way of sending a header with an empty value,
  // which the owner check treats as not sent.
  const std::vector<Case> cases = {
      {"enter",
       "POST",
       q,
       kL,
       "",
       {},
       none,
       "200 - " + kJ + R"( plain {"quiescent":true,"schema_version":1})"},
      {"enter twice",
       "POST",
       q,
       kL,
       "",
       {},
       none,
       "200 - " + kJ + R"( plain {"quiescent":true,"schema_version":1})"},
      {"zero length",
       "POST",
       q,
       kL,
       "",
       {"Content-Length: 0"},
       none,
       "200 - " + kJ + R"( plain {"quiescent":true,"schema_version":1})"},
      {"leave",
       "DELETE",
       q,
       kL,
       "",
       {},
       none,
       "200 - " + kJ + R"( plain {"quiescent":false,"schema_version":1})"},
      {"no proof", "POST", q, "", "", {}, none, kForbidden},
      {"other label", "POST", q, std::string(kUpdateStopLabel), "", {}, none, kForbidden},
      {"browser label", "POST", q, std::string(kBrowserLabel), "", {}, none, kForbidden},
      {"peer 127.0.0.2", "POST", q, kL, "127.0.0.2", {}, none, kForbidden},
      {"fetch site", "POST", q, kL, "", {"Sec-Fetch-Site: none"}, none, kForbidden},
      {"origin", "POST", q, kL, "", {"Origin: http://127.0.0.1"}, none, kForbidden},
      {"referer", "POST", q, kL, "", {"Referer: http://127.0.0.1/"}, none, kForbidden},
      {"empty origin passes",
       "POST",
       q,
       kL,
       "",
       {"Origin;"},
       none,
       "200 - " + kJ + R"( plain {"quiescent":true,"schema_version":1})"},
      {"body", "POST", q, kL, "", {}, "x", "400 - " + kT + " plain Invalid request"},
      {"query", "POST", q + "?a=1", kL, "", {}, none, "400 - " + kT + " plain Invalid request"},
      {"chunked",
       "POST",
       q,
       kL,
       "",
       {"Transfer-Encoding: chunked"},
       "",
       "400 - " + kT + " plain Invalid request"},
      {"GET", "GET", q, kL, "", {}, none, "405 POST, DELETE " + kT + " plain Method not allowed"},
      {"GET without proof", "GET", q, "", "", {}, none, kForbidden},
      {"subpath passes on",
       "POST",
       q + "/",
       kL,
       "",
       {},
       none,
       "200 - text/plain plain inner /desktop-owner/quiescence/ "},
      {"other path", "GET", "/ready", "", "", {}, none, "200 - text/plain plain inner /ready -"},
  };
  std::vector<std::string> got = RunCases((*server)->Port(), cases);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string want = cases[i].want;
    // Inner echoes the owner header, so the expected line ends with the proof itself, appended
    // here because it is computed.
    if (cases[i].name == "subpath passes on") {
      want += OwnerProof(kToken, kQuiescenceLabel);
    }
    EXPECT_EQ(got[i], want) << cases[i].name;
  }
  {
    // Five of the cases reach the host: enter, enter twice, zero length, leave and empty origin.
    // The subpath case carries a valid proof too but goes to Inner.
    std::lock_guard lock(fake->mu);
    // Only admitted, well-formed requests reached the host.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"begin", "begin", "begin", "abort", "begin"}));
    fake->busy = true;
  }
  const std::string busy = "409 - " + kJ + R"( plain {"code":"runtime_busy"})";
  // The want fields stay empty because these results are compared one by one below.
  got = RunCases((*server)->Port(), {{"busy", "POST", q, kL, "", {}, none, ""},
                                     {"leave while busy", "DELETE", q, kL, "", {}, none, ""}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], busy);
  EXPECT_EQ(got[1], "200 - " + kJ + R"( plain {"quiescent":false,"schema_version":1})");
  {
    std::lock_guard lock(fake->mu);
    // A closed host fails with a different error than a busy one, yet the answer expected below is
    // the same 409 body.
    fake->closed = true;
  }
  got = RunCases((*server)->Port(), {{"closed", "DELETE", q, kL, "", {}, none, ""}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], busy);
  (*server)->Close();
  // The join waits for Serve to return, so it has to come after Close.
  serving.join();
}

TEST(QuiescenceTest, AnUnconfiguredEndpointRefusesEveryRequest) {
  struct Built {
    std::string token;
    bool host;
  };
  // Each pair lacks one half: first the token, then the host. Either gap alone must be enough to
  // refuse.
  for (const Built& b : {Built{"", true}, Built{kToken, false}}) {
    auto handler = QuiescenceHandler(std::make_shared<Inner>(),
                                     b.host ? std::make_shared<FakeQuiescer>() : nullptr, b.token);
    http::Request request;
    request.method = "POST";
    request.path = "/desktop-owner/quiescence";
    // Without a server the peer address is set by hand. Any other host would be refused by the
    // address check, and the missing configuration would go untested.
    request.remote_address = "127.0.0.1:5000";
    // The proof is the correct one for the token in use, even the empty one, so the 403 can only
    // come from the endpoint being unconfigured.
    request.headers = {{std::string(kOwnerHeader), OwnerProof(b.token, kQuiescenceLabel)}};
    http::Response response;
    handler->Serve(request, response);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "Forbidden\n");
  }
}

TEST(QuiescenceTest, OwnerProofMatchesOpenSSL) {
  auto out = oracle::RunPython(R"(
import subprocess, sys
r = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", sys.argv[1], "-r"],
                   input=sys.argv[2].encode(), capture_output=True, check=True)
print(r.stdout.decode().split()[0])
)",
                               {kToken, std::string(kQuiescenceLabel)});
  ASSERT_TRUE(out);
  // The added line feed is the one Python's print writes.
  EXPECT_EQ(*out, OwnerProof(kToken, kQuiescenceLabel) + "\n");
  // The lengths pin the labels: an accidental edit that adds or drops a character fails here,
  // before the desktop application's proofs stop matching.
  EXPECT_EQ(kBrowserLabel.size(), 33u);
  EXPECT_EQ(kComputerLabel.size(), 34u);
  EXPECT_EQ(kMCPConfigLabel.size(), 36u);
  EXPECT_EQ(kQuiescenceLabel.size(), 36u);
  EXPECT_EQ(kUpdateStopLabel.size(), 37u);
}

}  // namespace
}  // namespace darovidiz::desktopowner
