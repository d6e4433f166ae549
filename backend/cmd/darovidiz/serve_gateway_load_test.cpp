// The gateway beside turns that wait: open event streams and synchronous turns of held turns do
// not keep other requests waiting, and one daemon serves a workspace at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/darovidiz/core_only_testing.h"
#include "cmd/darovidiz/serve_testing.h"
#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "platform/process/process.h"
#include "testutil/testutil.h"

namespace darovidiz::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;
namespace sync = platform::sync;

using testing::Body;
using testing::Daemon;
using testing::kToken;
using testing::Member;

// Runs on the page's headers against the daemon at argv[1]: a held asynchronous turn followed by
// 64 open event streams, 8 synchronous turns held on other sessions, then 100 goal lists and 10
// lease renewals while all of them wait, and only then the release. Prints what it counted.
constexpr const char* kLoadScript = R"PY(
import http.client, json, os, sys, threading, time, urllib.parse
origin, token, lease, generation, release, key, pid, streams = sys.argv[1:9]
streams = int(streams)
sessions = sys.argv[9:]
def rss_kb():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0
rss_before = rss_kb()
netloc = urllib.parse.urlparse(origin).netloc
page = {"X-Vantorel-Desktop-Token": token, "Origin": origin, "Sec-Fetch-Site": "same-origin",
        "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty",
        "X-Vantorel-Session-Host-Client": "dashboard-v1", "X-Vantorel-Workspace-Id": "local",
        "X-Vantorel-Agent-Id": "dashboard-browser", "X-Vantorel-Host-Id": "opencode",
        "X-Vantorel-Runtime-Lease-Id": lease, "X-Vantorel-Runtime-Lease-Generation": generation}
bridge = {"X-Vantorel-Desktop-Token": token, "Origin": origin, "Sec-Fetch-Site": "same-origin",
          "X-Vantorel-Bridge-Client": "dashboard-v1", "X-Vantorel-Bridge-Session": sessions[0]}

def call(method, path, headers, body=None, timeout=20):
    c = http.client.HTTPConnection(netloc, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    except Exception as e:
        return 0, str(e).encode()
    finally:
        c.close()

turns = "/session-host-api/v2/sessions/%s/turns"
streams_open = threading.Semaphore(0)
completed = []
def stream():
    c = http.client.HTTPConnection(netloc, timeout=120)
    c.request("GET", (turns % sessions[0]) + "/" + key + "/events?after=0", headers=page)
    r = c.getresponse()
    streams_open.release()
    text = b""
    while True:
        line = r.readline()
        if not line:
            break
        text += line
        if b"event: reconcile" in text and text.endswith(b"\n\n"):
            break
    completed.append(r.status == 200 and b"event: reconcile" in text)
    c.close()

sync_answers = []
notes = []
def synchronous(i):
    body = json.dumps({"input": "wait", "idempotency_key": "sync-turn-%d" % i,
                       "expected_generation": 0})
    status, _ = call("POST", turns % sessions[i], dict(page, **{"Content-Type": "application/json"}),
                     body, timeout=120)
    sync_answers.append(status)
    if status != 200:
        notes.append("sync %d: %d %s" % (i, status, _[:300].decode()))

threads = [threading.Thread(target=stream) for _ in range(streams)]
threads += [threading.Thread(target=synchronous, args=(i,)) for i in range(1, 9)]
for t in threads:
    t.start()
# Every stream is open and every synchronous turn under way before the count begins; the bounds
# only keep a stalled daemon from hanging the run.
for _ in range(streams):
    if not streams_open.acquire(timeout=60):
        notes.append("a stream did not open")
        break
for i in range(1, 9):
    until = time.monotonic() + 60
    while time.monotonic() < until:
        status, _ = call("GET", (turns % sessions[i]) + "/sync-turn-%d" % i, page)
        if status == 200:
            break
        time.sleep(0.05)
first = call("GET", "/continuity-api/v1/goals", bridge)
if first[0] != 200:
    notes.append("list: %d %s" % (first[0], first[1][:300].decode()))
def count(n, path, headers):
    # The first request that is not answered ends the count: the rest would wait as long.
    for done in range(n):
        if call("GET", path, headers)[0] != 200:
            return done
    return n
lists = count(100, "/continuity-api/v1/goals", bridge)
renewals = count(10, "/session-host-api/v1/runtime", page)
held = len(completed) == 0 and len(sync_answers) == 0
rss_held = rss_kb()
open(release, "w").close()
for t in threads:
    t.join()
print(json.dumps({"lists": lists, "renewals": renewals, "held": held,
                  "streams": sum(completed), "sync": sum(s == 200 for s in sync_answers), "notes": notes,
                  "rss_kb_before": rss_before, "rss_kb_held": rss_held}))
)PY";

// Opens argv[7] event streams of a held turn through the daemon at argv[1], prints "open" once
// every stream has its head, then reads each to its end and prints how many ended.
constexpr const char* kStreamsScript = R"PY(
import http.client, sys, threading, urllib.parse
origin, token, lease, generation, session, key, count = sys.argv[1:8]
netloc = urllib.parse.urlparse(origin).netloc
page = {"X-Vantorel-Desktop-Token": token, "Origin": origin, "Sec-Fetch-Site": "same-origin",
        "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty",
        "X-Vantorel-Session-Host-Client": "dashboard-v1", "X-Vantorel-Workspace-Id": "local",
        "X-Vantorel-Agent-Id": "dashboard-browser", "X-Vantorel-Host-Id": "opencode",
        "X-Vantorel-Runtime-Lease-Id": lease, "X-Vantorel-Runtime-Lease-Generation": generation}
opened = threading.Semaphore(0)
ended = []
def stream():
    try:
        c = http.client.HTTPConnection(netloc, timeout=120)
        c.request("GET", "/session-host-api/v2/sessions/%s/turns/%s/events?after=0" % (session, key),
                  headers=page)
        r = c.getresponse()
        opened.release()
        while r.readline():
            pass
    except Exception:
        opened.release()
    ended.append(1)
threads = [threading.Thread(target=stream) for _ in range(int(count))]
for t in threads:
    t.start()
for _ in threads:
    opened.acquire()
print("open", flush=True)
for t in threads:
    t.join()
print(len(ended), flush=True)
)PY";

// Opens count event streams of one held turn, each on its own connection; once every stream has
// its head, prints "open" and waits for a line on standard input; then closes them all from its
// side and prints how many it closed.
constexpr const char* kOpenCloseScript = R"PY(
import http.client, sys, threading, urllib.parse
origin, token, lease, generation, session, key, count = sys.argv[1:8]
netloc = urllib.parse.urlparse(origin).netloc
page = {"X-Vantorel-Desktop-Token": token, "Origin": origin, "Sec-Fetch-Site": "same-origin",
        "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty",
        "X-Vantorel-Session-Host-Client": "dashboard-v1", "X-Vantorel-Workspace-Id": "local",
        "X-Vantorel-Agent-Id": "dashboard-browser", "X-Vantorel-Host-Id": "opencode",
        "X-Vantorel-Runtime-Lease-Id": lease, "X-Vantorel-Runtime-Lease-Generation": generation}
conns = []
for _ in range(int(count)):
    c = http.client.HTTPConnection(netloc, timeout=120)
    c.request("GET", "/session-host-api/v2/sessions/%s/turns/%s/events?after=0" % (session, key),
              headers=page)
    r = c.getresponse()
    if r.status != 200:
        print("status", r.status, flush=True)
        sys.exit(1)
    r.readline()
    conns.append((c, r))
print("open", flush=True)
sys.stdin.readline()
for c, r in conns:
    c.sock.close()
    c.close()
print(len(conns), flush=True)
)PY";

class ServeGatewayLoadTest : public testing::CoreOnlyTest {
 protected:
  void SetUp() override {
    CoreOnlyTest::SetUp();
    const std::string agent_dir = DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/acp-agent";
    if (!stdfs::exists(agent_dir + "/node_modules/@agentclientprotocol/sdk"))
      GTEST_SKIP() << "no ACP agent peer (run scripts/bootstrap.sh)";
    node_ = std::string(DAROVIDIZ_PACKAGED_RUNTIME) + "/node/bin/node";
    release_ = dir_.Join("release");
    const std::string scenario = dir_.Join("agent-scenario.json");
    // Every prompt waits for the release file, then answers.
    record_ = dir_.Join("agent-record.jsonl");
    std::ofstream(scenario) << R"({"record":")" << record_
                            << R"(","sessionConfig":{"configOptions":[{"id":"model","name":"model",
        "category":"model","type":"select","currentValue":"m1",
        "options":[{"value":"m1","name":"m1"}]}]},
      "methods":{"initialize":{"result":{"protocolVersion":1,"agentCapabilities":{
        "sessionCapabilities":{"systemPrompt":{}}}}},
        "session/new":{"echoReceipts":true},
        "session/prompt":{"actions":[{"awaitFile":")"
                            << release_ << R"("}],"result":{"stopReason":"end_turn"}}}})";
    registrations_ = dir_.Join("generic-acp.json");
    testing::WriteAgentRegistration(registrations_, node_, scenario);
  }
  std::vector<std::string> Args(bool diagnostics = false) {
    std::vector<std::string> a = testing::GenericServeArgs(root_, node_, registrations_);
    if (diagnostics) a.push_back("-diagnostics");
    return a;
  }
  // A lease of the registered agent and an asynchronous turn on a new session that waits for the
  // release: the lease id, its generation and the session.
  struct Held {
    std::string lease, generation, session;
  };
  Held HoldATurn(const std::string& origin, const std::string& key) {
    const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
    const std::string leased = testing::ConnectRuntime(page, origin);
    EXPECT_TRUE(leased.starts_with("200 ")) << leased;
    Held held{Member(Body(leased), {"receipt", "lease_id"}),
              Member(Body(leased), {"receipt", "generation"}),
              testing::NewBridgeSession(origin, key + "-session")};
    const std::string posted = testing::CurlWith(
        page, {"-H", "X-Vantorel-Runtime-Lease-Id: " + held.lease, "-H",
               "X-Vantorel-Runtime-Lease-Generation: " + held.generation, "-X", "POST", "-H",
               "Prefer: respond-async", "-H", "Content-Type: application/json", "-d",
               R"({"input":"hold","idempotency_key":")" + key + R"(","expected_generation":0})",
               origin + "/session-host-api/v2/sessions/" + held.session + "/turns"});
    EXPECT_TRUE(posted.starts_with("202 ")) << posted;
    return held;
  }
  std::string Dump(std::string_view name) {
    auto out = platform::oracle::RunCommand(
        {"sqlite3", "-readonly", paths_.runtime_dir + "/" + std::string(name), ".dump"});
    return out.value_or("unreadable");
  }

  testutil::TempDir dir_;
  std::string node_, release_, registrations_, record_;
};

TEST_F(ServeGatewayLoadTest, RequestsAreAnsweredBesideOpenStreamsAndWaitingTurns) {
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_FALSE(origin.empty());
  const Held held = HoldATurn(origin, "held-turn-1");
  // DAROVIDIZ_LOAD_STREAMS opens more streams, for a measure of the daemon's memory with them.
  const char* more = std::getenv("DAROVIDIZ_LOAD_STREAMS");
  const std::string streams = more != nullptr && *more != '\0' ? more : "64";
  std::vector<std::string> args = {origin,
                                   kToken,
                                   held.lease,
                                   held.generation,
                                   release_,
                                   "held-turn-1",
                                   std::to_string(daemon.child().Pid()),
                                   streams,
                                   held.session};
  for (int i = 1; i <= 8; ++i) {
    args.push_back(testing::NewBridgeSession(origin, "sync-session-" + std::to_string(i)));
    ASSERT_FALSE(args.back().empty());
  }
  auto out = platform::oracle::RunPython(kLoadScript, args);
  ASSERT_TRUE(out);
  const canonical::Value counted = canonical::Decode(*out).value_or(canonical::Value());
  EXPECT_EQ(Member(counted, {"lists"}), "100") << *out;
  EXPECT_EQ(Member(counted, {"renewals"}), "10") << *out;
  EXPECT_EQ(Member(counted, {"held"}), "true") << *out;
  EXPECT_EQ(Member(counted, {"streams"}), streams) << *out;
  std::printf("daemon RSS %s kB before, %s kB with %s streams and 8 waiting turns\n",
              Member(counted, {"rss_kb_before"}).c_str(), Member(counted, {"rss_kb_held"}).c_str(),
              streams.c_str());
  EXPECT_EQ(Member(counted, {"sync"}), "8") << *out;
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// An orderly stop with many open event streams of a held turn ends them and the daemon.
TEST_F(ServeGatewayLoadTest, AnOrderlyStopEndsOpenStreams) {
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_FALSE(origin.empty());
  const Held held = HoldATurn(origin, "held-turn-3");
  const std::string script = dir_.Join("streams.py");
  std::ofstream(script) << kStreamsScript;
  process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", script,       origin,        kToken, held.lease,
            held.generation,    held.session, "held-turn-3", "200"};
  o.env = process::OwnEnvironment();
  auto readers = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(readers);
  // The readers' first line, once every stream has its head.
  ASSERT_EQ(testing::ReadLine((*readers)->Stdout(), 16), "open");
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
  const std::string ended = process::ReadAll(sync::Background(), (*readers)->Stdout()).value_or("");
  EXPECT_EQ(ended, "200\n");
  (void)(*readers)->Wait(sync::Background());
  std::ofstream(release_).close();  // lets the agent, if it is still there, end
}

// The thread stacks mapped in the process pid: a one-page guard with an anonymous read-write
// mapping right above it. An ended thread nobody joined has left the task list but keeps its
// stack mapped, so this counts the ended threads not joined yet beside the live ones.
int64_t MappedThreadStacks(int pid) {
  std::istringstream maps(testing::ProcFile("/proc/" + std::to_string(pid) + "/maps"));
  int64_t stacks = 0;
  uint64_t guard_end = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    const uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (perms == "rw-p" && path.empty() && guard_end != 0 && begin == guard_end) ++stacks;
    guard_end = perms == "---p" && end - begin == static_cast<uint64_t>(::getpagesize()) ? end : 0;
  }
  return stacks;
}

// An event stream that ends gives back what it held: each of eight rounds of 200 streams opened
// and closed leaves the daemon's thread count where it was before them and their threads' stacks
// unmapped but for the few the C library keeps for reuse; the later four rounds' resident memory
// stays within a tenth of the first four's (under the sanitizers, the first round within a tenth
// of the daemon at rest). The sanitizers bring an allocator of their own: the test script measures
// the release build's daemon too (DAROVIDIZ_TEST_SERVE_EXECUTABLE).
TEST_F(ServeGatewayLoadTest, ClosedStreamsGiveBackTheirThreadsAndMemory) {
  // Under the sanitizers freed memory sits in the allocator's quarantine: it is let go at once.
  Daemon daemon(Args(), home_,
                {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                 "allocator_release_to_os_interval_ms=0"});
  const std::string origin = daemon.Origin();
  ASSERT_FALSE(origin.empty());
  const Held held = HoldATurn(origin, "held-turn-4");
  const std::string status_path = "/proc/" + std::to_string(daemon.child().Pid()) + "/status";
  auto field = [&](const std::string& name) -> int64_t {
    const std::string status = testing::ProcFile(status_path);
    const size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::stoll(status.substr(at + name.size() + 2));
  };
  const std::string script = dir_.Join("open-close.py");
  std::ofstream(script) << kOpenCloseScript;
  auto round = [&](int count) {
    process::SpawnOptions o;
    o.argv = {"/usr/bin/python3",   script,          origin,       kToken,
              held.lease,           held.generation, held.session, "held-turn-4",
              std::to_string(count)};
    o.env = process::OwnEnvironment();
    auto readers = process::Spawn(sync::Background(), o);
    ASSERT_TRUE(readers);
    ASSERT_EQ(testing::ReadLine((*readers)->Stdout(), 32), "open");
    std::printf("with %d streams: %lld threads, RSS %lld kB\n", count,
                static_cast<long long>(field("Threads")), static_cast<long long>(field("VmRSS")));
    ASSERT_TRUE((*readers)->Stdin().WriteAll(sync::Background(), "\n"));
    const std::string closed =
        process::ReadAll(sync::Background(), (*readers)->Stdout()).value_or("");
    EXPECT_EQ(closed, std::to_string(count) + "\n");
    (void)(*readers)->Wait(sync::Background());
  };
  // The daemon at rest with its held turn, as the page leaves it before it opens streams; then
  // eight rounds of 200 streams opened and closed.
  ASSERT_NO_FATAL_FAILURE(round(1));
  const int pid = daemon.child().Pid();
  const int64_t threads_before = field("Threads");
  const int64_t stacks_before = MappedThreadStacks(pid);
  const int64_t rss_before = field("VmRSS");
  ASSERT_GT(rss_before, 0);
  ASSERT_GE(stacks_before, threads_before - 1);  // every thread but the main one has its stack
  constexpr int kStreams = 200;
  constexpr int kRounds = 8;
  int64_t threads_after = 0, stacks_after = 0;
  // The highest RSS of the first half of the rounds, and of the second.
  int64_t early_rss = 0, late_rss = 0;
  const int64_t stacks_bound = stacks_before + kStreams / 4;
  for (int r = 1; r <= kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    ASSERT_NO_FATAL_FAILURE(round(kStreams));
    // The streams' threads leave once their handlers see the clients gone.
    threads_after = field("Threads");
    for (int i = 0; i < 1200 && threads_after > threads_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      threads_after = field("Threads");
    }
    EXPECT_LE(threads_after, threads_before);
    // Their stacks go once the ended threads are joined; the C library keeps a few tens of MiB
    // of them for the next threads, far fewer than one per stream.
    stacks_after = MappedThreadStacks(pid);
    for (int i = 0; i < 1200 && stacks_after > stacks_bound; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stacks_after = MappedThreadStacks(pid);
    }
    EXPECT_LE(stacks_after, stacks_bound);
    const int64_t rss_after = field("VmRSS");
    std::printf(
        "round %d: daemon RSS %lld kB before any stream round, %lld kB after this one; threads "
        "%lld, %lld; thread stacks mapped %lld, %lld\n",
        r, static_cast<long long>(rss_before), static_cast<long long>(rss_after),
        static_cast<long long>(threads_before), static_cast<long long>(threads_after),
        static_cast<long long>(stacks_before), static_cast<long long>(stacks_after));
    if (r == 1) {
      // The sanitizers' allocator, its quarantine off, keeps nothing of the first round either;
      // the C library's fills its arenas once.
      if (testing::ServeExecutable() == DAROVIDIZ_EXECUTABLE) {
        EXPECT_LE(rss_after * 10, rss_before * 11);
      }
    }
    // A round's RSS varies by some MiB with what the connections' last frees left in the
    // arenas after the trim, so rounds are compared by their highest, half against half.
    int64_t& highest = r <= kRounds / 2 ? early_rss : late_rss;
    highest = std::max(highest, rss_after);
  }
  // The memory of closed streams is given back, or used again: the later rounds keep no more
  // than the first ones did.
  EXPECT_LE(late_rss * 10, early_rss * 11) << "highest RSS of the first rounds " << early_rss
                                           << " kB, of the later ones " << late_rss << " kB";
  std::ofstream(release_).close();
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// One client holding the whole bound of streams on one session's turn: one more of that session
// is refused, while a reader of another session's turn (the page's) has its stream, the oldest
// of the holder's giving way; the holder still gets no more.
TEST_F(ServeGatewayLoadTest, TheStreamBoundLeavesAnotherSessionsReaderAShare) {
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_FALSE(origin.empty());
  const Held held = HoldATurn(origin, "held-turn-6");
  const Held page_turn = HoldATurn(origin, "held-turn-7");
  const std::string script = dir_.Join("open-close.py");
  std::ofstream(script) << kOpenCloseScript;
  // count streams of the key's turn of the session, opened by a client of their own.
  auto open = [&](const std::string& session, const std::string& key, int count) {
    process::SpawnOptions o;
    o.argv = {"/usr/bin/python3",
              script,
              origin,
              kToken,
              page_turn.lease,
              page_turn.generation,
              session,
              key,
              std::to_string(count)};
    o.env = process::OwnEnvironment();
    auto readers = process::Spawn(sync::Background(), o);
    EXPECT_TRUE(readers);
    return readers ? std::move(*readers) : nullptr;
  };
  std::unique_ptr<process::Child> holder = open(held.session, "held-turn-6", 256);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(testing::ReadLine(holder->Stdout(), 32), "open");
  std::unique_ptr<process::Child> more = open(held.session, "held-turn-6", 1);
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(testing::ReadLine(more->Stdout(), 32), "status 503");
  (void)more->Wait(sync::Background());
  std::unique_ptr<process::Child> reader = open(page_turn.session, "held-turn-7", 1);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(testing::ReadLine(reader->Stdout(), 32), "open");
  more = open(held.session, "held-turn-6", 1);
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(testing::ReadLine(more->Stdout(), 32), "status 503");
  (void)more->Wait(sync::Background());
  for (process::Child* c : {holder.get(), reader.get()}) {
    ASSERT_TRUE(c->Stdin().WriteAll(sync::Background(), "\n"));
    (void)process::ReadAll(sync::Background(), c->Stdout());
    (void)c->Wait(sync::Background());
  }
  std::ofstream(release_).close();
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// Open event streams are bounded per daemon: with the bound's worth open, one more is refused
// before its head with 503 event_streams_busy and a Retry-After, while a read of the turn is
// still answered; once they have closed, a stream opens again.
TEST_F(ServeGatewayLoadTest, AStreamBeyondTheBoundIsRefused) {
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_FALSE(origin.empty());
  const Held held = HoldATurn(origin, "held-turn-5");
  const std::string script = dir_.Join("open-close.py");
  std::ofstream(script) << kOpenCloseScript;
  process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", script,          origin,       kToken,
            held.lease,         held.generation, held.session, "held-turn-5",
            std::to_string(256)};
  o.env = process::OwnEnvironment();
  auto readers = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(readers);
  ASSERT_EQ(testing::ReadLine((*readers)->Stdout(), 32), "open");
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  auto events = [&](const std::vector<std::string>& more) {
    std::vector<std::string> a = {
        "-H",         "X-Vantorel-Runtime-Lease-Id: " + held.lease,
        "-H",         "X-Vantorel-Runtime-Lease-Generation: " + held.generation,
        "--max-time", "60"};
    a.insert(a.end(), more.begin(), more.end());
    a.push_back(origin + "/session-host-api/v2/sessions/" + held.session + "/turns/held-turn-5" +
                "/events?after=0");
    return testing::CurlWith(page, a);
  };
  const std::string head = dir_.Join("refused-head");
  const std::string refused = events({"-D", head});
  EXPECT_EQ(refused.substr(0, 4), "503 ") << refused;
  EXPECT_EQ(Member(Body(refused), {"code"}), "event_streams_busy") << refused;
  std::ifstream head_in(head);
  const std::string said((std::istreambuf_iterator<char>(head_in)), {});
  EXPECT_NE(said.find("Retry-After: 2\r\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("text/event-stream"), std::string::npos) << said;
  // The turn itself is still read.
  const std::string read = testing::CurlWith(
      page, {"-H", "X-Vantorel-Runtime-Lease-Id: " + held.lease, "-H",
             "X-Vantorel-Runtime-Lease-Generation: " + held.generation,
             origin + "/session-host-api/v2/sessions/" + held.session + "/turns/held-turn-5"});
  EXPECT_TRUE(read.starts_with("200 ")) << read;
  ASSERT_TRUE((*readers)->Stdin().WriteAll(sync::Background(), "\n"));
  EXPECT_EQ(process::ReadAll(sync::Background(), (*readers)->Stdout()).value_or(""), "256\n");
  (void)(*readers)->Wait(sync::Background());
  // Once they have gone (each ends when the daemon sees its client gone), a stream opens again:
  // the turn is released, so it ends with its reconcile event.
  std::ofstream(release_).close();
  std::string again;
  for (int i = 0; i < 1200; ++i) {
    again = events({});
    if (!again.starts_with("503 ")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again.starts_with("200 ")) << again;
  EXPECT_NE(again.find("event: reconcile"), std::string::npos) << again;
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// The codes a caller meets for one cause each, through the gateway with the page's headers: an
// idempotency key used again with another body (each API its own code), and a lease another
// client's connect replaced, as a lease never issued is: stale on a turn (the lease check),
// replaced on a cancel (the retained lease's check) and on a renewal.
TEST_F(ServeGatewayLoadTest, TheCodesACallerMeetsForEachCause) {
  std::ofstream(release_).close();  // every prompt is answered at once
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_FALSE(origin.empty());
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  const std::string first_lease = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(first_lease.starts_with("200 ")) << first_lease;
  Held held{Member(Body(first_lease), {"receipt", "lease_id"}),
            Member(Body(first_lease), {"receipt", "generation"}),
            testing::NewBridgeSession(origin, "codes-session-0")};
  const std::string bridge_session = testing::NewBridgeSession(origin, "codes-session-1");
  ASSERT_FALSE(bridge_session.empty());
  auto goal = [&](const std::string& key, const std::string& title) {
    std::vector<std::string> a = testing::BridgePageHeaders(origin, bridge_session);
    a.insert(a.end(),
             {"-H", "Idempotency-Key: " + key, "-X", "POST",
              origin + "/continuity-api/v1/commands/start_goal", "-d",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser",)"
              R"("title":")" +
                  title +
                  R"(","description":"d","criteria":["Tests pass"],"constraints":[],"tags":[]})"});
    return testing::Curl(a);
  };
  auto turn = [&](const std::string& lease, const std::string& generation, const std::string& key,
                  const std::string& input) {
    return testing::CurlWith(
        page, {"-H", "X-Vantorel-Runtime-Lease-Id: " + lease, "-H",
               "X-Vantorel-Runtime-Lease-Generation: " + generation, "-X", "POST", "-H",
               "Content-Type: application/json", "-d",
               R"({"input":")" + input + R"(","idempotency_key":")" + key +
                   R"(","expected_generation":0})",
               origin + "/session-host-api/v2/sessions/" + held.session + "/turns"});
  };
  const std::string first = goal("codes-goal-1", "One");
  ASSERT_TRUE(first.starts_with("201 ") || first.starts_with("200 ")) << first;
  // A turn of the first lease, answered.
  const std::string ran = turn(held.lease, held.generation, "codes-turn-0", "hello");
  ASSERT_TRUE(ran.starts_with("200 ")) << ran;
  // Another client takes the runtime over: the first lease is let go and a new one taken.
  const std::string down =
      testing::CurlWith(page, {"-H", "X-Vantorel-Runtime-Lease-Id: " + held.lease, "-H",
                               "X-Vantorel-Runtime-Lease-Generation: " + held.generation, "-X",
                               "DELETE", origin + "/session-host-api/v1/runtime"});
  ASSERT_TRUE(down.starts_with("200 ")) << down;
  const std::string again = testing::ConnectRuntime(page, origin);
  ASSERT_TRUE(again.starts_with("200 ")) << again;
  const std::string new_lease = Member(Body(again), {"receipt", "lease_id"});
  ASSERT_NE(new_lease, held.lease) << again;
  const std::string new_generation = Member(Body(again), {"receipt", "generation"});
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string status, code;
  };
  const Case cases[] = {
      {"Core: the key again with another body", [&] { return goal("codes-goal-1", "Two"); }, "409",
       "idempotency_conflict"},
      // The session host's code for the cause, as its turn routes give it.
      {"turn: the key again with another body",
       [&] { return turn(new_lease, new_generation, "codes-turn-0", "another"); }, "409",
       "runtime_generation_stale"},
      {"turn on the replaced lease",
       [&] { return turn(held.lease, held.generation, "codes-turn-1", "hello"); }, "409",
       "runtime_lease_expired The runtime lease is stale."},
      {"cancel on the replaced lease",
       [&] {
         return testing::CurlWith(
             page, {"-H", "X-Vantorel-Runtime-Lease-Id: " + held.lease, "-H",
                    "X-Vantorel-Runtime-Lease-Generation: " + held.generation, "-X", "POST", "-H",
                    "Content-Type: application/json", "-d", R"({"expected_generation":0})",
                    origin + "/session-host-api/v2/sessions/" + held.session +
                        "/turns/codes-turn-0/cancel"});
       },
       "409", "runtime_lease_mismatch The retained runtime lease was replaced."},
      {"renewal of the replaced lease",
       [&] {
         return testing::CurlWith(page, {"-H", "X-Vantorel-Runtime-Lease-Id: " + held.lease, "-H",
                                         "X-Vantorel-Runtime-Lease-Generation: " + held.generation,
                                         origin + "/session-host-api/v1/runtime"});
       },
       "409", "runtime_lease_mismatch The runtime lease was replaced."},
      // A lease this daemon never issued (one of an earlier run, say) has the replaced lease's
      // code, route by route.
      {"turn on a lease id never issued",
       [&] { return turn("lease-never-issued", new_generation, "codes-turn-2", "hello"); }, "409",
       "runtime_lease_expired The runtime lease is stale."},
      {"renewal of a lease id never issued",
       [&] {
         return testing::CurlWith(page, {"-H", "X-Vantorel-Runtime-Lease-Id: lease-never-issued",
                                         "-H", "X-Vantorel-Runtime-Lease-Generation: 77",
                                         origin + "/session-host-api/v1/runtime"});
       },
       "409", "runtime_lease_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.call();
    EXPECT_EQ(reply.substr(0, 3), c.status) << reply;
    // "code" alone, or "code detail" where the detail tells causes of one code apart.
    const std::string code = Member(Body(reply), {"code"});
    EXPECT_EQ(
        c.code.find(' ') == std::string::npos ? code : code + " " + Member(Body(reply), {"detail"}),
        c.code)
        << reply;
  }
  std::ofstream(release_).close();
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// A second daemon of the same workspace and state home stops at start, before it opens or
// recovers anything, and says why under -diagnostics; once the first is killed, the next one
// starts and recovers.
TEST_F(ServeGatewayLoadTest, OneDaemonServesAWorkspace) {
  Daemon first(Args(), home_);
  const std::string origin = first.Origin();
  ASSERT_FALSE(origin.empty());
  HoldATurn(origin, "held-turn-2");
  // The first daemon at rest: its agent holds the prompt. The bound only keeps a stalled daemon
  // from hanging the test.
  for (int i = 0; i < 6000 && testing::ReceivedParams(record_, "session/prompt").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(testing::ReceivedParams(record_, "session/prompt").empty());
  const std::string runtime = Dump("session-runtime.db");
  const std::string journal = Dump("session-journal.db");
  ASSERT_NE(runtime, "unreadable");

  Daemon second(Args(true), home_);
  const std::string served = second.Origin();
  EXPECT_EQ(served, "");
  if (!served.empty()) second.child().Stdin().Close();  // it started: let it stop
  const std::string said =
      process::ReadAll(sync::Background(), *second.child().Stderr()).value_or("");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(said.find("darovidiz: startup failed"), std::string::npos) << said;
  EXPECT_NE(said.find("another daemon serves this workspace"), std::string::npos) << said;
  EXPECT_EQ(said.find("gateway_runtime_compose"), std::string::npos) << said;
  EXPECT_EQ(Dump("session-runtime.db"), runtime);
  EXPECT_EQ(Dump("session-journal.db"), journal);

  ASSERT_EQ(::kill(first.child().Pid(), SIGKILL), 0);
  EXPECT_EQ(first.Wait(), -1);
  Daemon third(Args(), home_);
  EXPECT_TRUE(third.Origin().starts_with("http://127.0.0.1:"));
  std::ofstream(release_).close();  // lets the first daemon's agent, left behind, end
  third.child().Stdin().Close();
  EXPECT_EQ(third.Wait(), 0);
}

// One workspace, two state homes and two environments (XDG_RUNTIME_DIR set for one, unset for
// the other): the second daemon stops at start with its diagnostic line, before it opens a
// database under its own home; the first keeps serving. What another user may have left where a
// claim folder could be looked for (a file, a link, a folder open to all) stops no start.
TEST_F(ServeGatewayLoadTest, OneDaemonPerWorkspaceWhateverTheStateHome) {
  const std::string runtime = dir_.Join("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::ofstream(runtime + "/darovidiz") << "planted";
  Daemon first(Args(), home_, {"XDG_RUNTIME_DIR=" + runtime});
  const std::string origin = first.Origin();
  ASSERT_FALSE(origin.empty());
  const std::string other_home = dir_.Join("other-home");
  Daemon second(Args(true), other_home);
  const std::string served = second.Origin();
  EXPECT_EQ(served, "");
  if (!served.empty()) second.child().Stdin().Close();  // it started: let it stop
  const std::string said =
      process::ReadAll(sync::Background(), *second.child().Stderr()).value_or("");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(said.find("darovidiz: startup failed"), std::string::npos) << said;
  EXPECT_NE(said.find(R"("error_type":"another_daemon")"), std::string::npos) << said;
  EXPECT_NE(said.find("another daemon serves this workspace"), std::string::npos) << said;
  std::vector<std::string> opened;
  if (stdfs::exists(other_home))
    for (const auto& e : stdfs::recursive_directory_iterator(other_home))
      if (e.path().extension() == ".db") opened.push_back(e.path().string());
  EXPECT_TRUE(opened.empty()) << opened.front();
  const std::vector<std::string> page = testing::SessionHostPageHeaders(origin, "opencode");
  EXPECT_TRUE(testing::ConnectRuntime(page, origin).starts_with("200 "));
  first.child().Stdin().Close();
  EXPECT_EQ(first.Wait(), 0);
  // Once the first has gone, the workspace is free under the other home too, whatever lies
  // where a claim folder could be looked for.
  const std::string linked = dir_.Join("run-linked");
  ASSERT_EQ(::mkdir(linked.c_str(), 0700), 0);
  stdfs::create_directory_symlink("/", linked + "/darovidiz");
  const std::string open_to_all = dir_.Join("run-open");
  ASSERT_EQ(::mkdir(open_to_all.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((open_to_all + "/darovidiz").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((open_to_all + "/darovidiz").c_str(), 0777), 0);
  for (const std::string& run : {linked, open_to_all}) {
    SCOPED_TRACE(run);
    Daemon third(Args(), other_home, {"XDG_RUNTIME_DIR=" + run});
    EXPECT_TRUE(third.Origin().starts_with("http://127.0.0.1:"));
    third.child().Stdin().Close();
    EXPECT_EQ(third.Wait(), 0);
  }
}

// Another local user who may open the workspace folder locks it first (a shared lock, which
// any reader may take): this user's daemon starts all the same, and one daemon per workspace
// still holds for this user, whatever the state home: a second one is refused, naming the
// process that serves it. Needs root, to be the other user.
TEST_F(ServeGatewayLoadTest, AnotherUsersLockOnTheFolderStopsNoStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The workspace and the test's own folder it is in open to others; the folders above (the
  // system's temporary folder among them) are left as they are.
  for (const std::string& p : {root_, stdfs::path(root_).parent_path().string()})
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  // The other user: the folder opened, then the lock taken as nobody until its input ends.
  process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import fcntl, os, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
            "os.setgid(65534); os.setuid(65534)\n"
            "fcntl.flock(fd, fcntl.LOCK_SH)\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n",
            root_};
  o.env = process::OwnEnvironment();
  auto other = process::Spawn(sync::Background(), o);
  ASSERT_TRUE(other);
  ASSERT_EQ(testing::ReadLine((*other)->Stdout(), 16), "locked");

  Daemon first(Args(), home_);
  const std::string origin = first.Origin();
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << "another user's lock stopped the start";
  // A second daemon of this user on the workspace (at its path, or at another path of the same
  // folder): refused as another daemon's; what it said.
  auto refused_start = [&](const std::string& root) {
    std::vector<std::string> args = testing::GenericServeArgs(root, node_, registrations_);
    args.push_back("-diagnostics");
    Daemon second(args, dir_.Join("second-home"));
    const std::string served = second.Origin();
    EXPECT_EQ(served, "");
    if (!served.empty()) second.child().Stdin().Close();
    const std::string said =
        process::ReadAll(sync::Background(), *second.child().Stderr()).value_or("");
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(said.find(R"("error_type":"another_daemon")"), std::string::npos) << said;
    return said;
  };
  if (!origin.empty()) {
    const std::string said = refused_start(root_);
    EXPECT_NE(said.find("another daemon serves this workspace: " + root_ + " (process " +
                        std::to_string(first.child().Pid()) + " of user "),
              std::string::npos)
        << said;
    // The same folder at another path (a bind mount): no claim of the path stops it, the claim
    // of the folder in the account's home does.
    const std::string alias = dir_.Join("alias");
    stdfs::create_directories(alias);
    ASSERT_TRUE(platform::oracle::RunCommand({"mount", "--bind", root_, alias}));
    struct Unmount {
      std::string at;
      ~Unmount() { (void)platform::oracle::RunCommand({"umount", at}); }
    } unmount{alias};
    (void)refused_start(alias);
    // The other user lets the folder go: a daemon that now takes the folder's lock still defers
    // to the first, which serves under its claim in the account's home.
    (*other)->Stdin().Close();
    (void)(*other)->Wait(sync::Background());
    (void)refused_start(root_);
    (void)refused_start(alias);
    first.child().Stdin().Close();
    EXPECT_EQ(first.Wait(), 0);
  }
  (*other)->Stdin().Close();
  (void)(*other)->Wait(sync::Background());
  // With the other user gone, the folder is this user's again: a daemon under the second home
  // starts, and takes the folder's lock itself.
  Daemon third(Args(), dir_.Join("second-home"));
  EXPECT_TRUE(third.Origin().starts_with("http://127.0.0.1:"));
  third.child().Stdin().Close();
  EXPECT_EQ(third.Wait(), 0);
}

// The request the page makes for whether a host's runtime is served, to the gateway at origin,
// with the page's headers.
std::string ServedRequest(const std::string& origin) {
  const std::string host = origin.substr(std::string_view("http://").size());
  return "GET /session-host-api/v1/runtime/served HTTP/1.1\r\nHost: " + host +
         "\r\nX-Vantorel-Desktop-Token: " + kToken + "\r\nOrigin: " + origin +
         "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty"
         "\r\nX-Vantorel-Session-Host-Client: dashboard-v1\r\nX-Vantorel-Workspace-Id: local"
         "\r\nX-Vantorel-Agent-Id: dashboard-browser\r\nX-Vantorel-Host-Id: opencode\r\n\r\n";
}

// The end of the first answer in text (its header block and a body of its Content-Length), its
// status, and whether the server closes the connection after it (a 503, or Connection: close);
// none while the answer is not whole.
struct Answered {
  size_t end = 0;
  int status = 0;
  bool closes = false;
  std::string head;
};
std::optional<Answered> FirstAnswer(const std::string& text) {
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos || text.size() < 12) return std::nullopt;
  Answered a;
  a.head = text.substr(0, head_end + 2);
  a.status = std::atoi(text.c_str() + 9);
  size_t length = 0;
  std::string lower = a.head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  if (text.size() < head_end + 4 + length) return std::nullopt;
  a.end = head_end + 4 + length;
  a.closes = a.status == 503 || lower.find("\r\nconnection: close\r\n") != std::string::npos;
  return a;
}

// The segments the system sent again on the connection fd (tcp_info's tcpi_total_retrans): a
// connection request a full listen queue dropped counts one, as does a request dropped for the
// same reason.
uint32_t ResentSegments(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_total_retrans : 0;
}

// Clients that connect to the gateway at port as fast as they can, from threads of their own:
// each sends the request, reads its answer and asks again on a kept-alive connection, and
// opens a new connection the moment the daemon closes one (or says it will). It counts the
// clients that have had an answer.
class ConnectionStorm {
 public:
  ConnectionStorm(uint16_t port, std::string request, size_t clients, size_t threads)
      : port_(port), request_(std::move(request)), clients_(clients) {
    const size_t per = (clients + threads - 1) / threads;
    for (size_t first = 0; first < clients; first += per)
      threads_.emplace_back([this, n = std::min(per, clients - first)] { Run(n); });
  }
  ~ConnectionStorm() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  // Waits until every client has had an answer; false when that has not come within the bound,
  // which only keeps a stalled daemon from hanging the test.
  bool WaitEveryOneAnswered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(5), [&] { return answered_ == clients_; });
  }
  size_t Answers() const { return answers_.load(); }
  // From now on, each new connection is looked at once it has its first answer: how many were,
  // and how many of them had a segment sent again (see Probe).
  void Count() { counting_.store(true); }
  size_t Counted() const { return counted_.load(); }
  // Waits until at least n connections were looked at; false when they have not been within the
  // bound, which only keeps a stalled daemon from hanging the test.
  bool WaitCounted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(5), [&] { return counted_.load() >= n; });
  }
  size_t Resent() const { return resent_.load(); }

 private:
  struct Client {
    int fd = -1;
    bool connecting = false;
    bool answered = false;
    bool counted = false;  // the connection is looked at with its first answer
    std::string in;
  };

  void Run(size_t count) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(count);
    std::vector<size_t> again;  // connections the system refused to open at once
    auto open = [&](size_t i) {
      Client& c = clients[i];
      if (c.fd >= 0) ::close(c.fd);
      c.in.clear();
      c.counted = counting_.load();
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = i;
      if ((rc == 0 || errno == EINPROGRESS) && ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) == 0) {
        c.connecting = true;
        return;
      }
      ::close(c.fd);
      c.fd = -1;
      again.push_back(i);
    };
    auto ask = [&](size_t i) {
      Client& c = clients[i];
      const ssize_t n = ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(request_.size())) return open(i);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    };
    for (size_t i = 0; i < count; ++i) open(i);
    std::array<epoll_event, 512> events;
    std::array<char, 65536> buf;
    while (!stop_.load()) {
      std::vector<size_t> retry;
      retry.swap(again);
      for (size_t i : retry) open(i);
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        const size_t i = events[static_cast<size_t>(e)].data.u64;
        Client& c = clients[i];
        if (c.connecting) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            open(i);
            continue;
          }
          c.connecting = false;
          ask(i);
          continue;
        }
        const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          open(i);
          continue;
        }
        c.in.append(buf.data(), static_cast<size_t>(got));
        const std::optional<Answered> a = FirstAnswer(c.in);
        if (!a) continue;
        answers_.fetch_add(1);
        if (c.counted) {
          c.counted = false;
          if (ResentSegments(c.fd) != 0) resent_.fetch_add(1);
          std::lock_guard lock(mu_);
          counted_.fetch_add(1);
          cv_.notify_all();
        }
        if (!c.answered) {
          c.answered = true;
          std::lock_guard lock(mu_);
          if (++answered_ == clients_) cv_.notify_all();
        }
        if (a->closes) {
          open(i);
        } else {
          c.in.erase(0, a->end);
          ask(i);
        }
      }
    }
    for (Client& c : clients) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep);
  }

  const uint16_t port_;
  const std::string request_;
  const size_t clients_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answers_{0};
  std::atomic<bool> counting_{false};
  std::atomic<size_t> counted_{0};
  std::atomic<size_t> resent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t answered_ = 0;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// A new client's request on a connection of its own: its answer, and the segments the system
// sent again on its connection.
struct Probed {
  std::optional<Answered> answer;
  uint32_t resent = 0;
};
Probed Probe(uint16_t port, const std::string& request) {
  Probed p;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The bound on each read only keeps a stalled daemon from hanging the test.
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::array<char, 65536> buf;
    while (!(p.answer = FirstAnswer(in))) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      in.append(buf.data(), static_cast<size_t>(n));
    }
  }
  p.resent = ResentSegments(fd);
  ::close(fd);
  return p;
}

// Among 10,000 clients connecting as fast as they can (2,048 of them hold every connection the
// gateway serves at once, the rest are told busy and come straight back), each new client is
// answered, 200 or 503 with "Retry-After: 1". How often the listen queue made a connection send
// a segment again (a full queue drops the connection request, sent again only after 1 s, then
// 3 s) is how soon the answer came, which depends on the machine's load: it is printed here and
// measured by the gateway benchmark, not asserted.
TEST_F(ServeGatewayLoadTest, ANewClientIsAnsweredAmongTenThousandConnectingClients) {
  constexpr size_t kStorm = 10000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kStorm + 1024) GTEST_SKIP() << "hard descriptor bound " << limit.rlim_max;
  if (limit.rlim_cur < kStorm + 1024) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  Daemon daemon(Args(), home_);
  const std::string origin = daemon.Origin();
  ASSERT_FALSE(origin.empty());
  const uint16_t port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const std::string request = ServedRequest(origin);
  const Probed alone = Probe(port, request);
  ASSERT_TRUE(alone.answer);
  ASSERT_EQ(alone.answer->status, 200) << alone.answer->head;
  {
    ConnectionStorm storm(port, request, kStorm, 4);
    // Once every one of them has come through, which their first connection requests, all at
    // once, may take a few rounds of their resends to do.
    ASSERT_TRUE(storm.WaitEveryOneAnswered());
    storm.Count();
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE("new client " + std::to_string(i));
      const Probed p = Probe(port, request);
      ASSERT_TRUE(p.answer);
      if (p.answer->status == 503) {
        EXPECT_NE(p.answer->head.find("\r\nRetry-After: 1\r\n"), std::string::npos)
            << p.answer->head;
      } else {
        EXPECT_EQ(p.answer->status, 200) << p.answer->head;
      }
      std::printf("new client %d: %d, %zu segments resent\n", i, p.answer->status,
                  static_cast<size_t>(p.resent));
    }
    ASSERT_TRUE(storm.WaitCounted(1000));
    std::printf("%zu answers to the storm; %zu of %zu connections since resent a segment\n",
                storm.Answers(), storm.Resent(), storm.Counted());
  }
  daemon.child().Stdin().Close();
  EXPECT_EQ(daemon.Wait(), 0);
}

// serve lifts its soft bound on descriptors to the hard bound: a soft bound of 1024, as many
// systems start a process with, would leave it out of descriptors among a few thousand clients.
TEST_F(ServeGatewayLoadTest, ServeLiftsItsDescriptorBound) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 1024) GTEST_SKIP() << "hard descriptor bound " << was.rlim_max;
  std::optional<Daemon> daemon;
  {
    // The daemon starts with the bound this process has while it starts it.
    rlimit low = was;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    daemon.emplace(Args(), home_);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  }
  ASSERT_FALSE(daemon->Origin().empty());
  const std::string limits =
      testing::ProcFile("/proc/" + std::to_string(daemon->child().Pid()) + "/limits");
  std::istringstream lines(limits);
  std::string line, soft, hard;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(was.rlim_max)) << limits;
  EXPECT_EQ(hard, std::to_string(was.rlim_max)) << limits;
  daemon->child().Stdin().Close();
  EXPECT_EQ(daemon->Wait(), 0);
}

}  // namespace
}  // namespace darovidiz::cmd
