/*
 * Runs the three handlers behind a real HTTP server on the loopback address and checks their
 * answers against tables of requests. Fake bridges hold the queue state in memory, under a mutex
 * because the server runs on its own thread. RunTable hands the cases as JSON to a Python script,
 * which computes the owner proof with openssl and sends each request with curl, and then compares
 * one output line per case. The cases of a table run in order against one bridge, so a case can
 * depend on those before it. One further test calls ComputerJSON directly with text that is not
 * UTF-8.
 */
#include "desktopowner/queues.h"

#include "desktopowner/computer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::desktopowner {
namespace {

namespace sync = platform::sync;
namespace oracle = platform::oracle;

// Used on both sides: the handlers derive their proof from it, and the script takes it as the HMAC
// key, so the two computations check each other.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
// Has the length the handlers require; the short and split ids in the tables are refused by the
// path check instead.
const std::string kID = std::string(64, 'a');

// A fake browser bridge with the bridge's acknowledgement rules: a known id, the same status
// again succeeds, another status conflicts.
class FakeBrowserBridge : public BrowserQueue {
 public:
  std::mutex mu;
  // One known request, not yet answered. An id outside this map is stale.
  std::map<std::string, std::string> status{{kID, "queued"}};
  errors::Result<std::vector<BrowserRequest>> Pending(const sync::Context&) override {
    std::lock_guard lock(mu);
    std::vector<BrowserRequest> out;
    for (const auto& [id, s] : status)
      if (s == "queued") out.push_back({id, "sess", "ws", "https://e.example/?a=<b>&c", s});
    return out;
  }
  errors::Status Ack(const sync::Context&, std::string_view id, std::string_view s) override {
    std::lock_guard lock(mu);
    auto it = status.find(std::string(id));
    if (it == status.end()) return errors::Fail("stale browser request");
    // After "opened", another "opened" passes and changes nothing, whereas "failed" is a conflict.
    // A repeated acknowledgement is therefore harmless.
    if (it->second != "queued" && it->second != s) {
      return errors::Fail("browser acknowledgement conflict");
    }
    it->second = std::string(s);
    return {};
  }
};

// Holds one request until the first answer. After that the listing is empty and a further answer
// fails, even an identical one, unlike in the browser fake.
class FakeMCPConfigBridge : public MCPConfigQueue {
 public:
  std::mutex mu;
  std::vector<std::string> answers;
  errors::Result<std::vector<MCPConfigRequest>> Pending(const sync::Context&) override {
    std::lock_guard lock(mu);
    if (!answers.empty()) return std::vector<MCPConfigRequest>{};
    // The turn_key is empty, so the listing must leave that member out. The request text has a
    // space after its colon, which the expected listing does not show.
    return std::vector<MCPConfigRequest>{
        {kID, "sess", "ws", "host", 3, "rename", "", R"({"name": "x"})"}};
  }
  errors::Status Respond(const sync::Context&, std::string_view id,
                         const canonical::Value& answer) override {
    std::lock_guard lock(mu);
    if (id != kID) return errors::Fail("stale MCP response");
    if (!answers.empty()) return errors::Fail("MCP response conflict");
    // Encoding the value again drops the padding, so the test can compare an answer sent as 262144
    // bytes with the short text {"a":1}.
    answers.push_back(*canonical::Encode(answer));
    return {};
  }
};

// Ends in a capital F to show that the id check takes both letter cases.
const std::string kHexID = std::string(63, 'a') + "F";
// The token that the fake hands out on a claim, and that acknowledgements, quiesce and validate
// must then present.
const std::string kClaim = std::string(64, 'c');

// A fake computer bridge, named as such: one queued request that a claim takes, with the
// bridge's claim-token rules; it records the acknowledgements it was given.
class FakeComputerBridge : public ComputerQueue {
 public:
  std::mutex mu;
  // The claim token is filled in although nothing has claimed the record, so the listing case
  // fails if the handler does not clear it. The note holds <, & and > to show that this endpoint
  // writes them without escapes.
  ComputerRequest request = [] {
    ComputerRequest r;
    r.request_id = kHexID;
    r.session_id = "sess";
    r.workspace_id = "ws";
    r.host_id = "host";
    r.generation = 2;
    r.scope_token = std::string(64, 's');
    r.route = "computer-use";
    r.kind = "observe";
    r.tool = "screenshot";
    r.status = "queued";
    r.claim_token = "hidden-until-claimed";
    r.arguments.Set("note", canonical::Value("<a&b>"));
    return r;
  }();
  std::vector<ComputerAck> acks;

  // Returns the record whatever its status; the table lists it only while it is still queued.
  errors::Result<std::vector<ComputerRequest>> Pending(const sync::Context&) override {
    std::lock_guard lock(mu);
    return std::vector<ComputerRequest>{request};
  }
  errors::Result<ComputerRequest> Claim(const sync::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    // Only a queued record can be taken, so a second claim fails. A successful one replaces the
    // token set at the start with kClaim.
    if (id != kHexID || request.status != "queued") return errors::Fail("stale or busy");
    request.status = "claimed";
    request.claim_token = kClaim;
    return request;
  }
  errors::Result<ComputerRequest> Ack(const sync::Context&, std::string_view id,
                                      const ComputerAck& ack) override {
    std::lock_guard lock(mu);
    // A refused acknowledgement returns before it is recorded, so acks counts only the accepted
    // ones.
    if (id != kHexID || ack.claim_token != kClaim) return errors::Fail("stale claim");
    acks.push_back(ack);
    // Copied without a check, since the handler has already limited the status to completed,
    // failed or unknown.
    request.status = ack.status;
    request.content = ack.content;
    request.operation_catalog = ack.operation_catalog;
    return request;
  }
  errors::Result<ComputerRequest> Quiesce(const sync::Context&, std::string_view id,
                                          std::string_view token) override {
    std::lock_guard lock(mu);
    if (id != kHexID || token != kClaim) return errors::Fail("stale computer claim");
    // The token, content and catalog stay in place, so the answer to quiesce still shows what the
    // earlier acknowledgement stored.
    request.status = "unknown";
    return request;
  }
  errors::Status Validate(const sync::Context&, std::string_view id,
                          std::string_view token) override {
    std::lock_guard lock(mu);
    // Before the claim the record holds a different token, so kClaim fails. After quiesce the
    // token still matches, but the status "unknown" refuses it.
    if (id != kHexID || token != request.claim_token || request.status == "unknown") {
      return errors::Fail("stale computer scope");
    }
    return {};
  }
  errors::Result<ComputerRequest> Recover(const sync::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    // Changes nothing and returns the record with its token, so recover after a claim gives the
    // same text as the claim did.
    if (id != kHexID || request.claim_token.empty()) return errors::Fail("unavailable");
    return request;
  }
};

// Echoes the path, so that a case can show that the wrapper passed the request on.
class Inner : public http::Handler {
 public:
  void Serve(const http::Request& request, http::Response& response) override {
    response.body = "inner " + request.path + "\n";
  }
};

// Each case: method, path, body (null for none; "N*c" for N copies of c), label of the proof.
// Prints status and the first body line.
const char* kTable = R"(
import json, subprocess, sys
port, token, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
def proof(label):
    r = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", token, "-r"],
                       input=label.encode(), capture_output=True, check=True)
    return r.stdout.decode().split()[0]
for c in cases:
    args = ["curl", "-s", "-i", "--max-time", "20", "-X", c["method"],
            "-H", "X-Vantorel-Desktop-Owner: " + proof(c["label"]), "-H", "Content-Type:",
            "-H", "Expect:"]
    body = c.get("body")
    if body is not None:
        if body.startswith("pad:"):
            n, text = body[4:].split(":", 1)
            body = text + " " * (int(n) - len(text))
        args += ["--data-binary", "@-"]
    args.append("http://127.0.0.1:" + port + c["path"])
    r = subprocess.run(args, input=(body or "").encode(), capture_output=True)
    head, _, rest = r.stdout.decode(errors="replace").partition("\r\n\r\n")
    print(head.split(" ")[1] if " " in head else "none", rest.split("\n")[0])
)";

// Without a body the request is sent with none, while an empty text is sent as an empty body. The
// body pad:256:{"status":"opened"} means those 19 bytes followed by 237 spaces. In want the status
// comes first and the first body line after it, which is why a missing page reads "404 404 page
// not found".
struct Case {
  std::string name, method, path;
  std::optional<std::string> body;
  std::string label, want;
};

// Escapes only quotes and backslashes, which is enough for the cases here. A control character in
// a case, such as a line feed, would make the JSON text invalid.
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
void RunTable(std::shared_ptr<http::Handler> handler, const std::vector<Case>& cases) {
  http::Options options;
  // One byte above the largest acknowledgement, so a body that is one byte too long still fits the
  // server's limit and is left for the handler to refuse.
  options.max_body_bytes = kComputerAckBytes + 1;  // as the gateway serves the endpoints
  // Port 0 lets the system pick a free port, which is read back below for the script.
  auto server = http::Server::Listen("127.0.0.1", 0, std::move(handler), options);
  ASSERT_TRUE(server);
  // The lambda refers to the local server, so the thread has to be joined before this function
  // returns.
  std::thread serving([&] { (void)(*server)->Serve(); });
  std::string json = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    json += (i ? "," : "") + std::string("{\"method\":") + Quote(cases[i].method) +
            ",\"path\":" + Quote(cases[i].path) + ",\"label\":" + Quote(cases[i].label) +
            (cases[i].body ? ",\"body\":" + Quote(*cases[i].body) : "") + "}";
  }
  // The script removes curl's Expect header because a large upload could otherwise bring a 100
  // Continue head first, and the script would take its status for the final one.
  auto out = oracle::RunPython(kTable, {std::to_string((*server)->Port()), kToken, json + "]"});
  (*server)->Close();
  // Closing and joining come before the next ASSERT, because a failed one returns at once, and
  // destroying a thread that is not yet joined ends the process.
  serving.join();
  ASSERT_TRUE(out);
  auto got = oracle::Lines(*out);
  // Each case prints one line, with "none" for the status when no answer came. The count is
  // checked first, so that the index below stays in range.
  ASSERT_EQ(got.size(), cases.size()) << *out;
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
}

// The first accepted acknowledgement is the one padded to 256 bytes; after it the same status
// passes again and "failed" conflicts. The id made of 31 characters, a slash and 32 more has the
// right length, so only the slash makes it a 404. An id of 64 times b is well formed but unknown,
// and gives 409 from the bridge.
TEST(BrowserQueueTest, ListingAcknowledgementsAndRefusals) {
  const std::string b = "/desktop-owner/browser-requests";
  const std::string l(kBrowserLabel);
  const std::string ack = b + "/" + kID + "/ack";
  const std::string opened = R"({"status":"opened"})";
  auto bridge = std::make_shared<FakeBrowserBridge>();
  RunTable(
      BrowserHandler(std::make_shared<Inner>(), bridge, kToken),
      {
          {"listing", "GET", b, std::nullopt, l,
           R"(200 {"requests":[{"request_id":")" + kID +
               R"(","session_id":"sess","workspace_id":"ws","url":"https://e.example/?a=\u003cb\u003e\u0026c","status":"queued"}],"schema_version":1})"},
          {"other label", "GET", b, std::nullopt, std::string(kMCPConfigLabel), "403 Forbidden"},
          {"query", "GET", b + "?x=1", std::nullopt, l, "400 Invalid request"},
          {"GET with a body", "GET", b, "x", l, "405 Method not allowed"},
          {"POST without id", "POST", b, "{}", l, "405 Method not allowed"},
          {"ack alone", "POST", b + "/ack", opened, l, "404 404 page not found"},
          {"short id", "POST", b + "/abc/ack", opened, l, "404 404 page not found"},
          {"id with slash", "POST",
           b + "/" + std::string(31, 'a') + "/" + std::string(32, 'a') + "/ack", opened, l,
           "404 404 page not found"},
          {"256 bytes", "POST", ack, "pad:256:" + opened, l,
           R"(200 {"request_id":")" + kID + R"(","schema_version":1,"status":"opened"})"},
          {"same again", "POST", ack, opened, l,
           R"(200 {"request_id":")" + kID + R"(","schema_version":1,"status":"opened"})"},
          {"257 bytes", "POST", ack, "pad:257:" + opened, l, "400 Invalid request"},
          {"other status conflicts", "POST", ack, R"({"status":"failed"})", l, "409 Stale request"},
          {"unknown status", "POST", ack, R"({"status":"done"})", l, "400 Invalid request"},
          {"unknown member", "POST", ack, R"({"status":"opened","x":1})", l, "400 Invalid request"},
          {"repeated member", "POST", ack, R"({"status":"opened","status":"opened"})", l,
           "400 Invalid request"},
          {"trailing value", "POST", ack, R"({"status":"opened"} {})", l, "400 Invalid request"},
          {"unknown id", "POST", b + "/" + std::string(64, 'b') + "/ack", opened, l,
           "409 Stale request"},
          {"not this endpoint", "GET", "/desktop-owner/browser-requestsx", std::nullopt, l,
           "200 inner /desktop-owner/browser-requestsx"},
      });
}

TEST(MCPConfigQueueTest, ListingResponsesAndRefusals) {
  const std::string b = "/desktop-owner/mcp-config-requests";
  const std::string l(kMCPConfigLabel);
  const std::string respond = b + "/" + kID + "/respond";
  auto bridge = std::make_shared<FakeMCPConfigBridge>();
  // The two bodies lie on either side of the limit: 262144 bytes is the largest accepted, and one
  // more byte gives 400.
  const std::string big = "pad:262144:{\"a\":1}";
  const std::string too_big = "pad:262145:{\"a\":1}";
  // The array and the oversized body are sent while the request is still open. If the handler let
  // either through, it would use up the only answer and the "largest" case would get 409.
  RunTable(
      MCPConfigHandler(std::make_shared<Inner>(), bridge, kToken),
      {
          {"listing", "GET", b, std::nullopt, l,
           R"(200 {"requests":[{"request_id":")" + kID +
               R"(","session_id":"sess","workspace_id":"ws","host_id":"host","generation":3,"operation":"rename","request":{"name":"x"}}],"schema_version":1})"},
          {"array", "POST", respond, "[1]", l, "400 Invalid request"},
          {"too big", "POST", respond, too_big, l, "400 Invalid request"},
          {"missing suffix", "POST", b + "/" + kID, "{}", l, "405 Method not allowed"},
          {"largest", "POST", respond, big, l,
           R"(200 {"request_id":")" + kID + R"(","schema_version":1,"status":"responded"})"},
          {"second answer", "POST", respond, "{}", l, "409 Stale request"},
      });
  std::lock_guard lock(bridge->mu);
  // One entry shows that neither the refused bodies nor the second answer was stored.
  EXPECT_EQ(bridge->answers, std::vector<std::string>{R"({"a":1})"});
}

// A record whose texts have no JSON form (not UTF-8) is an error, never a broken line.
TEST(ComputerQueueTest, AnUnwritableRecordIsAnError) {
  // Each round starts from a new record with a single bad text, so a failure names the field that
  // was let through.
  for (int field = 0; field < 3; ++field) {
    ComputerRequest r;
    r.request_id = kHexID;
    r.status = "queued";
    // The byte 0xff does not occur in UTF-8, so the text cannot be written as JSON.
    const std::string bad = "a\xff";
    if (field == 0) r.tool = bad;
    if (field == 1) r.claim_token = bad;
    // Reaches a text nested in the content list, not only the members of the record itself.
    if (field == 2) r.content = {ComputerContent{"text", bad, "", ""}};
    EXPECT_FALSE(ComputerJSON(r).has_value()) << field;
  }
}

TEST(ComputerQueueTest, ListingActionsAndRefusals) {
  const std::string b = "/desktop-owner/computer-requests";
  const std::string l(kComputerLabel);
  const std::string base = b + "/" + kHexID;
  auto bridge = std::make_shared<FakeComputerBridge>();
  // The part that each expected record begins with. It ends in a comma, and each use adds the
  // status and whatever follows it.
  const std::string queued =
      R"({"request_id":")" + kHexID +
      R"(","session_id":"sess","workspace_id":"ws","host_id":"host","generation":2,"scope_token":")" +
      std::string(64, 's') + R"(","route":"computer-use","kind":"observe","tool":"screenshot",)" +
      R"("arguments":{"note":"<a&b>"},)";
  const std::string claimed = queued + R"("status":"claimed","claim_token":")" + kClaim + "\"}";
  // Carries a text item, an image item and a catalog, so the answer shows that nested values
  // survive decoding and writing. The "a<b" must come back without an escape.
  const std::string ack =
      R"({"claim_token":")" + kClaim +
      R"(","status":"completed","content":[{"type":"text","text":"a<b"},{"type":"image","mimeType":"image/png","data":"AAAA"}],)"
      R"("operation_catalog":{"schema_version":1,"digest":"d","installation_digest":"i","scope_token":"s","tools":[{"name":"click"}]}})";
  // The record comes back with the content and catalog in it, and with the token still present
  // after the claim.
  const std::string acked =
      queued + R"("status":"completed","claim_token":")" + kClaim +
      R"(","content":[{"type":"text","text":"a<b"},{"type":"image","mimeType":"image/png","data":"AAAA"}],)"
      R"("operation_catalog":{"schema_version":1,"digest":"d","installation_digest":"i","scope_token":"s","tools":[{"name":"click"}]}})";
  const std::string token = R"({"claim_token":")" + kClaim + "\"}";
  // Follows one request through its life. Validate fails before the claim; the refused claims,
  // among them one of 257 bytes, leave the record queued, so the one of 256 bytes succeeds and the
  // next gets 409. Acknowledgements with the token "x" get 400 when malformed and 409 when well
  // formed, which shows that decoding comes before the bridge. The size limit is 12 * 1048576 + 8
  // * 1024 = 12591104 bytes, tested at that size and one above. Quiesce then makes the token
  // invalid for validate.
  RunTable(
      ComputerHandler(std::make_shared<Inner>(), bridge, kToken),
      {
          {"listing without claim tokens or escapes", "GET", b, std::nullopt, l,
           R"(200 {"requests":[)" + queued + R"("status":"queued"}],"schema_version":1})"},
          {"other label", "GET", b, std::nullopt, std::string(kBrowserLabel), "403 Forbidden"},
          {"query", "POST", base + "/claim?x=1", "{}", l, "400 Invalid request"},
          {"GET of an action", "GET", base + "/claim", std::nullopt, l, "405 Method not allowed"},
          {"POST without id", "POST", b, "{}", l, "404 404 page not found"},
          {"not hexadecimal", "POST", b + "/" + std::string(63, 'a') + "g/claim", "{}", l,
           "404 404 page not found"},
          {"63 characters", "POST", b + "/" + std::string(63, 'a') + "/claim", "{}", l,
           "404 404 page not found"},
          {"unknown action", "POST", base + "/open", "{}", l, "404 404 page not found"},
          {"a third part", "POST", base + "/claim/x", "{}", l, "404 404 page not found"},
          {"claim with an empty body", "POST", base + "/claim", "", l, "400 Invalid request"},
          {"claim with a member", "POST", base + "/claim", R"({"a":1})", l, "400 Invalid request"},
          {"claim with trailing data", "POST", base + "/claim", "{} {}", l, "400 Invalid request"},
          {"claim of 257 bytes", "POST", base + "/claim", "pad:257:{}", l, "400 Invalid request"},
          {"validate before the claim", "POST", base + "/validate", token, l, "409 Stale request"},
          {"claim of 256 bytes", "POST", base + "/claim", "pad:256: {} ", l, "200 " + claimed},
          {"second claim", "POST", base + "/claim", "{}", l, "409 Stale request"},
          {"validate with an empty token", "POST", base + "/validate", R"({"claim_token":""})", l,
           "400 Invalid request"},
          {"validate with a member more", "POST", base + "/validate",
           R"({"claim_token":"x","y":1})", l, "400 Invalid request"},
          {"validate", "POST", base + "/validate", token, l, R"(200 {"valid":true})"},
          {"recover", "POST", base + "/recover", "{}", l, "200 " + claimed},
          {"ack with another status", "POST", base + "/ack",
           R"({"claim_token":"x","status":"done"})", l, "400 Invalid request"},
          {"ack with an unknown member", "POST", base + "/ack",
           R"({"claim_token":"x","status":"failed","extra":1})", l, "400 Invalid request"},
          {"ack with an unknown content member", "POST", base + "/ack",
           R"({"claim_token":"x","status":"failed","content":[{"type":"text","x":1}]})", l,
           "400 Invalid request"},
          {"ack with a stale claim", "POST", base + "/ack",
           R"({"claim_token":"x","status":"failed"})", l, "409 Stale request"},
          {"ack of 12 MiB + 8 KiB + 1", "POST", base + "/ack", "pad:12591105:" + ack, l,
           "400 Invalid request"},
          {"ack of 12 MiB + 8 KiB", "POST", base + "/ack", "pad:12591104:" + ack, l,
           "200 " + acked},
          {"quiesce", "POST", base + "/quiesce", token, l,
           "200 " + queued + R"("status":"unknown","claim_token":")" + kClaim +
               R"(","content":[{"type":"text","text":"a<b"},{"type":"image","mimeType":"image/png","data":"AAAA"}],)"
               R"("operation_catalog":{"schema_version":1,"digest":"d","installation_digest":"i","scope_token":"s","tools":[{"name":"click"}]}})"},
          {"validate after quiesce", "POST", base + "/validate", token, l, "409 Stale request"},
          {"not this endpoint", "GET", "/desktop-owner/computer-requestsx", std::nullopt, l,
           "200 inner /desktop-owner/computer-requestsx"},
      });
  std::lock_guard lock(bridge->mu);
  // The acknowledgement that was one byte too long carried the right token, so a second entry here
  // would mean that it had reached the bridge. The check also guards the index below.
  ASSERT_EQ(bridge->acks.size(), 1u);
  EXPECT_EQ(bridge->acks[0].content.size(), 2u);
  // The member is mimeType in the JSON and mime_type in the decoded record; this checks that the
  // one is read into the other.
  EXPECT_EQ(bridge->acks[0].content[1].mime_type, "image/png");
  ASSERT_TRUE(bridge->acks[0].operation_catalog);
  EXPECT_EQ(bridge->acks[0].operation_catalog->digest, "d");
}

}  // namespace
}  // namespace darovidiz::desktopowner
