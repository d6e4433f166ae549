// The daemon's added latency on real agent turns, for each runtime the build has: Qwen Code
// 0.23.4 (the packaged bundle) and OpenCode 1.19.5 (the pinned executable as a generic
// registration). Each is run through `darovidiz serve` (a lease, a Core session, then turns
// posted to the gateway with the dashboard's headers and read over their event stream), beside
// the same runtime driven directly over its pipe by a minimal ACP client (initialize,
// session/new, then session/prompt per turn), both against one loopback model server in the same
// run, turns interleaved. The direct side is launched as the daemon launched its agent (the same
// arguments, so the same system prompt, the same environment and working directory) and offers
// the same `darovidiz mcp` server the daemon's session offers (its command, arguments and
// environment read from /proc), so both sides ask the model the same; the last request of each
// side is compared and printed.
//   first: turn submitted to its first assistant text (the first progress event that carries
//          text; the first agent_message_chunk directly)
//   end:   last assistant text to the turn's final event (the stream's reconcile event; the
//          prompt's result directly)
// Each side's medians are printed with the daemon's added milliseconds. A runtime the build lacks
// is skipped. Arguments: the number of turns per side (default 15), then the runtimes to run
// ("qwen", "opencode"; default both). AGENT_TURN_BENCH_DEBUG set: the daemon's stage timings go
// to standard error; AGENT_TURN_BENCH_RECORD=prefix keeps the model server's record of each
// runtime as prefix-<runtime>.jsonl; AGENT_TURN_BENCH_DAROVIDIZ=path serves with another build of
// the daemon (an earlier one, to compare).
// Beside them, in the same run and interleaved with the turns, the floor: the durable commits a
// turn makes before its first text is shown, done bare (the same number of SQLite commits in
// write-ahead logging with synchronous FULL, as the daemon's stores commit, on a file beside the
// daemon's state). The daemon's added milliseconds are printed beside it. A turn through the
// daemon also sets the session's model and mode before its prompt, and the agent answers each
// with the session's whole configuration: the direct side makes the same selections right before
// its own prompt, as the daemon's agent meets them (nothing between the last answer and the
// prompt), timed apart from its turn, and their milliseconds are printed as a second reference
// beside the commits. The direct side reads the agent's output as any client would, a line at
// a time out of whatever has arrived. Last, a reply the model streams eight characters a piece
// 50 ms apart: the first text of a Chinese reply (no white space) beside an English one, on each
// side, and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <sqlite3.h>

#include "acp/connection/direct_paths.h"
#include "platform/process/process.h"

#include "bench_support.h"
#include "brief.h"

namespace {

namespace process = darovidiz::platform::process;
namespace sync = darovidiz::platform::sync;
using Clock = std::chrono::steady_clock;

const std::string kRuntime = DAROVIDIZ_PACKAGED_RUNTIME;
const std::string kBundle = kRuntime + "/qwen_code";

// The runtime folder the daemon served is packaged with: the one beside another build's daemon
// (AGENT_TURN_BENCH_DAROVIDIZ), whose binary stamp it holds, else this build's.
std::string ServedRuntime() {
  const char* other = std::getenv("AGENT_TURN_BENCH_DAROVIDIZ");
  if (other == nullptr) return kRuntime;
  const std::string beside = std::filesystem::path(other).parent_path().string() + "/runtime";
  return std::filesystem::exists(beside) ? beside : kRuntime;
}
const std::string kOpenCode = DAROVIDIZ_OPENCODE;
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "agent_turn_bench: %s\n", why.c_str());
  std::exit(1);
}

// Written whole under another name, then renamed over path: the model server reads its script
// at every request, the runtime's follow-up after a turn among them, so a script rewritten in
// place between turns could be read empty or cut, which the server cannot parse.
void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string written = path + ".writing";
  {
    std::ofstream out(written, std::ios::binary);
    out << text;
    out.close();
    if (!out) Die("cannot write " + written);
  }
  std::error_code ec;
  std::filesystem::rename(written, path, ec);
  if (ec) Die("cannot rename " + written + ": " + ec.message());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ReadLine(process::Stream& s) {
  std::string line;
  char c = 0;
  while (true) {
    auto n = s.Read(sync::Background(), &c, 1);
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// The agent's output read a line at a time from reads of whatever has arrived, as a client of
// the agent reads it: a read per byte would cost the direct side a system call per byte of the
// agent's frames, some of them many kilobytes long. The lines are only split, not checked as the
// daemon's frame reader checks them: this program is built with the sanitizers, and decoding
// every frame here slowed the direct side by several milliseconds a turn.
class LineReader {
 public:
  explicit LineReader(process::Stream& s) : s_(s) {}
  std::string Next() {
    while (true) {
      if (const size_t nl = buffered_.find('\n', from_); nl != std::string::npos) {
        std::string line = buffered_.substr(from_, nl - from_);
        from_ = nl + 1;
        return line;
      }
      buffered_.erase(0, from_);
      from_ = 0;
      char chunk[65536];
      auto n = s_.Read(sync::Background(), chunk, sizeof chunk);
      if (!n || *n == 0) {
        std::string rest;
        rest.swap(buffered_);
        return rest;
      }
      buffered_.append(chunk, *n);
    }
  }

 private:
  process::Stream& s_;
  std::string buffered_;
  size_t from_ = 0;
};

std::unique_ptr<process::Child> Start(std::vector<std::string> argv, std::vector<std::string> env,
                                      const std::string& dir = "",
                                      process::StderrMode err = process::StderrMode::kDrop) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.dir = dir;
  o.stderr_mode = err;
  auto child = process::Spawn(sync::Background(), std::move(o));
  if (!child) Die(child.error().Message());
  return std::move(*child);
}

// One HTTP/1.1 exchange on a fresh loopback connection; on_data sees each piece of the answer
// as it arrives (with its arrival time) and may end the read by returning false.
template <typename F>
std::string Exchange(int port, const std::string& request, F on_data) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  for (size_t off = 0; off < request.size();) {
    const ssize_t n = ::write(fd, request.data() + off, request.size() - off);
    if (n <= 0) Die("write");
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (!on_data(got, Clock::now())) break;
  }
  ::close(fd);
  return got;
}

class Gateway {
 public:
  explicit Gateway(const std::string& origin)
      : origin_(origin), port_(std::stoi(origin.substr(origin.rfind(':') + 1))) {}
  std::string Request(const std::string& method, const std::string& path, const std::string& body,
                      const std::vector<std::string>& headers) const {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + origin_.substr(7) +
                    "\r\nConnection: close\r\nX-Vantorel-Desktop-Token: " + kToken +
                    "\r\nOrigin: " + origin_ +
                    "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/json\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
  }
  // The body of a whole answer.
  std::string Call(const std::string& method, const std::string& path, const std::string& body,
                   const std::vector<std::string>& headers) const {
    const std::string got = Exchange(port_, Request(method, path, body, headers),
                                     [](const std::string&, Clock::time_point) { return true; });
    const size_t at = got.find("\r\n\r\n");
    return at == std::string::npos ? "" : got.substr(at + 4);
  }
  int port() const { return port_; }

 private:
  std::string origin_;
  int port_;
};

// The text between "key":" and the next quote after at, or empty.
std::string Member(const std::string& json, const std::string& key, size_t at = 0) {
  const std::string k = "\"" + key + "\":";
  size_t p = json.find(k, at);
  if (p == std::string::npos) return "";
  p += k.size();
  if (json[p] == '"') {
    const size_t end = json.find('"', p + 1);
    return json.substr(p + 1, end - p - 1);
  }
  const size_t end = json.find_first_of(",}", p);
  return json.substr(p, end - p);
}

struct Sample {
  double first = 0, end = 0;
};

// The commits before a turn's first text: the preparation's claim, the journal entry, the
// admission and the admitted events before the 202; the running phase, the dispatch mark and the
// start time before the prompt; the acceptance with the first event before it is streamed.
constexpr int kTurnCommits = 8;

// A database for the floor's commits, in the folder given.
class FloorStore {
 public:
  explicit FloorStore(const std::string& dir) {
    if (sqlite3_open((dir + "/floor.db").c_str(), &db_) != SQLITE_OK) Die("floor: open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE events(id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    if (sqlite3_prepare_v2(db_, "INSERT INTO events(body) VALUES(?1)", -1, &insert_, nullptr) !=
        SQLITE_OK)
      Die("floor: prepare");
  }
  ~FloorStore() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  FloorStore(const FloorStore&) = delete;
  FloorStore& operator=(const FloorStore&) = delete;

  // The milliseconds of one turn's commits, each a transaction of one row.
  double TurnCommits() {
    const std::string body(400, 'x');
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kTurnCommits; ++i) {
      Exec("BEGIN IMMEDIATE");
      sqlite3_bind_blob(insert_, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) Die("floor: insert");
      sqlite3_reset(insert_);
      Exec("COMMIT");
    }
    return Ms(Clock::now() - t0);
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      Die(std::string("floor: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// A process's NUL-separated /proc file (cmdline, environ) as its parts.
std::vector<std::string> ProcParts(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return 0;
}

// The first process below ancestor whose arguments hold every one of parts.
pid_t Descendant(pid_t ancestor, const std::vector<std::string>& parts) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    bool below = false;
    for (pid_t p = ParentOf(pid); p > 1 && !below; p = ParentOf(p)) below = p == ancestor;
    if (!below) continue;
    const std::vector<std::string> argv = ProcParts(pid, "cmdline");
    const bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& want) {
      return std::any_of(argv.begin(), argv.end(),
                         [&](const std::string& a) { return a.find(want) != std::string::npos; });
    });
    if (all) return pid;
  }
  return 0;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// What one side's last streamed completion request asked: its size, the tools it offered and the
// length of its system message, from the model server's record.
struct Asked {
  size_t bytes = 0, tools = 0, system = 0;
};
Asked LastRequest(const std::string& record, size_t from_line) {
  std::ifstream in(record);
  Asked out;
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n < from_line) continue;
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("body")) continue;
    const rapidjson::Value& body = d["body"];
    // The turn's own request streams; the runtime's follow-ups (its suggestions) do not.
    if (!body.IsObject() || !body.HasMember("stream") || !body["stream"].IsTrue()) continue;
    out = Asked{};
    out.bytes = line.size();
    if (body.HasMember("tools") && body["tools"].IsArray()) out.tools = body["tools"].Size();
    if (body.HasMember("messages") && body["messages"].IsArray()) {
      for (const auto& m : body["messages"].GetArray()) {
        if (m.IsObject() && m.HasMember("role") && m["role"] == "system" &&
            m.HasMember("content") && m["content"].IsString())
          out.system += m["content"].GetStringLength();
      }
    }
  }
  return out;
}

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A runtime as the benchmark runs it: its host id, whether the build has it, and what it needs:
// its HOME configured for the model server at port, and serve's flags for it.
struct Runtime {
  std::string name, host_id;
  std::function<bool()> available;
  std::function<void(const std::string& home, const std::string& port)> configure;
  std::function<std::vector<std::string>(const std::string& root)> serve_flags;
};

std::string Sha256Of(const std::string& path) {
  auto out = darovidiz::acp::HashFile(path);
  if (!out) Die(out.error().Message());
  return *out;
}

const Runtime kRuntimes[] = {
    {"qwen", "qwen_code", [] { return std::filesystem::exists(kBundle + "/lib/cli-entry.js"); },
     [](const std::string& home, const std::string& port) {
       Put(home + "/.qwen/settings.json",
           R"({"security":{"auth":{"selectedType":"openai"}},"model":{"name":"stub-model"},)"
           R"("tools":{"toolSearch":{"enabled":false}}})");
       Put(home + "/.qwen/.env",
           "OPENAI_BASE_URL=http://127.0.0.1:" + port +
               "/v1\nOPENAI_API_KEY=sk-local-test\nOPENAI_MODEL=stub-model\n");
     },
     [](const std::string&) -> std::vector<std::string> {
       return {"-qwen-bundle-root", ServedRuntime() + "/qwen_code", "-qwen-bundle-archive",
               ServedRuntime() + "/qwen-code-qwen-code-0.23.4.tgz"};
     }},
    {"opencode", "opencode",
     [] { return !kOpenCode.empty() && std::filesystem::exists(kOpenCode); },
     [](const std::string& home, const std::string& port) {
       Put(home + "/.config/opencode/opencode.json",
           R"({"$schema":"https://opencode.ai/config.json","provider":{"local":{)"
           R"("npm":"@ai-sdk/openai-compatible","name":"Local model server","options":{)"
           R"("baseURL":"http://127.0.0.1:)" +
               port +
               R"(/v1","apiKey":"sk-local-test"},"models":{"stub-model":{"name":"Stub model"}}}},)"
               R"("model":"local/stub-model","autoupdate":false,"share":"disabled"})");
       // Kept off the network: an empty models catalogue in its cache, and the configuration
       // folder's plugin dependency recorded as installed.
       Put(home + "/.cache/opencode/models.json", "{}");
       Put(home + "/.config/opencode/package-lock.json",
           R"({"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"1.19.5"}}}})");
       std::filesystem::create_directories(home + "/.config/opencode/node_modules");
     },
     [](const std::string& root) -> std::vector<std::string> {
       const std::string store = root + "/generic-acp.json";
       Put(store, R"({"schema_version":1,"format":"vantorel-generic-acp-registrations-v1",)"
                  R"("registrations":[{"host_id":"opencode","version":"1.19.5","executable":")" +
                      kOpenCode + R"(","artifact_sha256":")" + Sha256Of(kOpenCode) +
                      R"(","configured_at":1}]})");
       return {"-generic-acp-registrations", store, "-generic-acp-registrations-sha256",
               Sha256Of(store)};
     }},
};

void Run(const Runtime& runtime, int turns) {
  const std::string tag = "agent_turn_bench " + runtime.name;
  darovidiz::bench::Dir dir("agent-turn-bench-");
  const std::string root = dir.path();
  const std::string home = root + "/home", ws = root + "/ws";
  std::filesystem::create_directories(ws);
  const std::string script = root + "/script.json";
  Put(script, R"({"answers":[],"fallback":{"text":"Hello from the model server."}})");
  auto model =
      Start({"node", DAROVIDIZ_SOURCE_DIR "/backend/testutil/peers/model-server/server.mjs",
             "--script", script, "--record", root + "/requests.jsonl"},
            {"PATH=/usr/bin:/bin"});
  const std::string port = Member(ReadLine(model->Stdout()), "port");
  runtime.configure(home, port);

  // Through serve.
  const char* executable = std::getenv("AGENT_TURN_BENCH_DAROVIDIZ");
  std::vector<std::string> serve = {executable != nullptr ? executable : DAROVIDIZ_EXECUTABLE,
                                    "serve",
                                    "-host",
                                    "127.0.0.1",
                                    "-port",
                                    "0",
                                    "-upgrade-core",
                                    "-runtime-workspace-root",
                                    ws,
                                    "-dashboard-dist",
                                    DAROVIDIZ_SOURCE_DIR "/dashboard"};
  serve.insert(serve.end(), {"-node-executable", ServedRuntime() + "/node/bin/node"});
  for (std::string& f : runtime.serve_flags(root)) serve.push_back(std::move(f));
  const bool debug = std::getenv("AGENT_TURN_BENCH_DEBUG") != nullptr;
  if (debug) serve.push_back("-debug-runtime");
  auto daemon = Start(serve,
                      {"PATH=/usr/bin:/bin", "HOME=" + home, "VANTOREL_HOME=" + root + "/state",
                       "VANTOREL_DESKTOP_TOKEN=" + kToken},
                      "", debug ? process::StderrMode::kPipe : process::StderrMode::kDrop);
  std::thread copy_stderr;
  if (debug) {
    copy_stderr = std::thread([&daemon] {
      char buf[4096];
      while (true) {
        auto n = daemon->Stderr()->Read(sync::Background(), buf, sizeof buf);
        if (!n || *n == 0) return;
        std::fwrite(buf, 1, *n, stderr);
      }
    });
  }
  const std::string origin = Member(ReadLine(daemon->Stdout()), "origin");
  if (!origin.starts_with("http://127.0.0.1:")) Die("serve did not start");
  const Gateway gw(origin);
  std::vector<std::string> host = {
      "X-Vantorel-Session-Host-Client: dashboard-v1", "X-Vantorel-Workspace-Id: local",
      "X-Vantorel-Agent-Id: dashboard-browser", "X-Vantorel-Host-Id: " + runtime.host_id};
  const std::string lease = gw.Call("POST", "/session-host-api/v1/runtime", "{}", host);
  host.push_back("X-Vantorel-Runtime-Lease-Id: " + Member(lease, "lease_id"));
  host.push_back("X-Vantorel-Runtime-Lease-Generation: " + Member(lease, "generation"));
  const std::string created =
      gw.Call("POST", "/continuity-api/v1/sessions",
              R"({"expected_workspace_id":"local","expected_agent_id":"dashboard-browser"})",
              {"X-Vantorel-Bridge-Client: dashboard-v1", "Idempotency-Key: bench-session-1"});
  const std::string session = Member(created, "session_id");
  if (session.empty()) Die("no session: " + created + " after lease " + lease);
  int64_t generation = 0;
  int key = 0;
  Clock::time_point renewed = Clock::now();
  auto daemon_turn = [&]() {
    // The lease lapses unless its holder reads the runtime now and then, as the page does: a long
    // run renews it between turns, outside the timed part.
    if (Clock::now() - renewed > std::chrono::seconds(5)) {
      const std::string runtime = gw.Call("GET", "/session-host-api/v1/runtime", "", host);
      if (Member(runtime, "lease_id").empty()) Die("lease not renewed: " + runtime);
      renewed = Clock::now();
    }
    const std::string k = "bench-" + std::to_string(++key);
    const std::string turns_path = "/session-host-api/v2/sessions/" + session + "/turns";
    std::vector<std::string> post = host;
    post.push_back("Prefer: respond-async");
    const Clock::time_point t0 = Clock::now();
    const std::string posted =
        gw.Call("POST", turns_path,
                R"({"idempotency_key":")" + k + R"(","expected_generation":)" +
                    std::to_string(generation) + R"(,"input":"Say hello."})",
                post);
    Clock::time_point first{}, last{}, final{};
    size_t seen = 0;
    int64_t after = 0;
    while (final == Clock::time_point{}) {
      const std::string got = Exchange(
          gw.port(),
          gw.Request("GET", turns_path + "/" + k + "/events?after=" + std::to_string(after), "",
                     host),
          [&](const std::string& got, Clock::time_point now) {
            size_t at;
            while ((at = got.find("\n\n", seen)) != std::string::npos) {
              const std::string event = got.substr(seen, at - seen);
              seen = at + 2;
              if (event.find("event: reconcile") != std::string::npos) {
                final = now;
                return false;
              }
              if (event.find("event: reconnect") != std::string::npos) {
                // A reconnect without a cursor starts again where it was.
                const std::string cursor = Member(event, "cursor");
                if (!cursor.empty()) after = std::stoll(cursor);
                return false;
              }
              const std::string text = Member(event, "assistant_text", event.find("\"cursor\""));
              if (event.find("event: progress") != std::string::npos && !text.empty()) {
                if (first == Clock::time_point{}) first = now;
                last = now;
              }
            }
            return true;
          });
      // A refused stream (a lapsed lease, say) is the end of the run, not a reason to ask again.
      if (!got.starts_with("HTTP/1.1 200"))
        Die("turn events refused: " + got.substr(got.find("\r\n\r\n") + 4));
      seen = 0;
    }
    const std::string read = gw.Call("GET", turns_path + "/" + k, "", host);
    const size_t s = read.rfind("\"session\":{");
    const std::string read_generation = Member(read, "generation", s);
    if (read_generation.empty()) Die("turn read without a generation: " + read);
    generation = std::stoll(read_generation);
    if (posted.find("\"status\"") == std::string::npos) Die("turn refused: " + posted);
    return Sample{Ms(first - t0), Ms(final - last)};
  };

  // The daemon's warm-up turn starts its agent; the direct side is started like it.
  const std::string record = root + "/requests.jsonl";
  Asked serve_asked, direct_asked;
  auto asked = [&](Asked& side, auto turn) {
    const size_t before = Lines(record);
    const Sample s = turn();
    side = LastRequest(record, before);
    return s;
  };
  (void)asked(serve_asked, daemon_turn);
  // Directly over the pipe, launched as the daemon launched its agent, offering the MCP server
  // the daemon's session offers.
  // (The daemon may keep a connection of its own for the runtime's catalogue: the agent of the
  // turns is the daemon's child whose process tree holds the session's MCP server.)
  const pid_t served_mcp = Descendant(daemon->Pid(), {"darovidiz", "mcp"});
  if (served_mcp == 0) Die("the daemon's MCP server was not found");
  pid_t served = served_mcp;
  while (served > 1 && ParentOf(served) != daemon->Pid()) served = ParentOf(served);
  if (served <= 1) Die("the daemon's agent was not found");
  const std::vector<std::string> agent_argv = ProcParts(served, "cmdline");
  const std::vector<std::string> agent_env = ProcParts(served, "environ");
  std::string mcp_servers;
  {
    const std::vector<std::string> argv = ProcParts(served_mcp, "cmdline");
    std::string args, vars;
    for (size_t i = 1; i < argv.size(); ++i) args += (i > 1 ? "," : "") + Quoted(argv[i]);
    for (const std::string& v : ProcParts(served_mcp, "environ")) {
      // What the agent sets for its own children, it sets on the direct side too.
      if (std::find(agent_env.begin(), agent_env.end(), v) != agent_env.end() ||
          v.starts_with("QWEN_CODE_") || v.starts_with("OPENAI_") || v.starts_with("OPENCODE"))
        continue;
      const size_t eq = v.find('=');
      vars += std::string(vars.empty() ? "" : ",") + R"({"name":)" + Quoted(v.substr(0, eq)) +
              R"(,"value":)" + Quoted(v.substr(eq + 1)) + "}";
    }
    mcp_servers = R"([{"name":"vantorel","command":)" + Quoted(argv[0]) + R"(,"args":[)" + args +
                  R"(],"env":[)" + vars + "]}]";
  }
  const std::string agent_dir =
      std::filesystem::read_symlink("/proc/" + std::to_string(served) + "/cwd").string();
  if (std::getenv("QWEN_TURN_BENCH_SHOW") != nullptr)
    std::fprintf(stderr, "mcp: %s\n", mcp_servers.c_str());
  auto agent = Start(agent_argv, agent_env, agent_dir);
  LineReader agent_lines(agent->Stdout());
  int id = 0;
  auto send = [&](const std::string& method, const std::string& params) {
    ++id;
    (void)agent->Stdin().WriteAll(
        sync::Background(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                                method + R"(","params":)" + params + "}\n");
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
  };
  auto answer = [&](const std::string& head) {
    while (true) {
      std::string line = agent_lines.Next();
      if (line.empty() && agent->Exited()) Die("the agent ended");
      if (line.starts_with(head)) return line;
    }
  };
  answer(send("initialize", R"({"protocolVersion":1,"clientCapabilities":{}})"));
  const std::string made = answer(send(
      "session/new", R"({"cwd":)" + Quoted(agent_dir) + R"(,"mcpServers":)" + mcp_servers + "}"));
  const std::string sid = Member(made, "sessionId");
  if (std::getenv("QWEN_TURN_BENCH_SHOW") != nullptr)
    std::fprintf(stderr, "session/new: %s\n", made.c_str());
  // The session's model and mode rows with their current values: a turn through the daemon sets
  // them before its prompt, and the agent answers each with the session's whole configuration.
  std::vector<std::pair<std::string, std::string>> selections;
  {
    rapidjson::Document d;
    d.Parse(made.c_str());
    if (!d.HasParseError() && d.IsObject() && d.HasMember("result") && d["result"].IsObject() &&
        d["result"].HasMember("configOptions") && d["result"]["configOptions"].IsArray()) {
      for (const rapidjson::Value& row : d["result"]["configOptions"].GetArray()) {
        if (!row.IsObject() || !row.HasMember("id") || !row["id"].IsString() ||
            !row.HasMember("currentValue") || !row["currentValue"].IsString())
          continue;
        const std::string category = row.HasMember("category") && row["category"].IsString()
                                         ? row["category"].GetString()
                                         : "";
        if (category == "model" || category == "mode")
          selections.emplace_back(row["id"].GetString(), row["currentValue"].GetString());
      }
    }
    // The model first, as the daemon sends them.
    std::stable_partition(selections.begin(), selections.end(),
                          [](const auto& row) { return row.first == "model"; });
  }
  // The selections a turn makes before its prompt, done directly: their milliseconds.
  auto direct_selections = [&]() {
    const Clock::time_point t0 = Clock::now();
    for (const auto& [row, value] : selections) {
      const Clock::time_point at = Clock::now();
      answer(send("session/set_config_option", R"({"sessionId":")" + sid + R"(","configId":)" +
                                                   Quoted(row) + R"(,"value":)" + Quoted(value) +
                                                   "}"));
      if (std::getenv("AGENT_TURN_BENCH_DEBUG") != nullptr)
        std::fprintf(stderr, "direct %s: %.2f ms\n", row.c_str(), Ms(Clock::now() - at));
    }
    return Ms(Clock::now() - t0);
  };
  auto direct_turn = [&]() {
    const Clock::time_point t0 = Clock::now();
    const std::string head =
        send("session/prompt",
             R"({"sessionId":")" + sid + R"(","prompt":[{"type":"text","text":"Say hello."}]})");
    Clock::time_point first{}, last{};
    while (true) {
      const std::string line = agent_lines.Next();
      const Clock::time_point now = Clock::now();
      if (line.starts_with(head)) {
        return Sample{Ms(first - t0), Ms(now - last)};
      }
      if (line.find("\"agent_message_chunk\"") != std::string::npos &&
          !Member(line, "text").empty()) {
        if (first == Clock::time_point{}) first = now;
        last = now;
      }
    }
  };

  (void)asked(direct_asked, direct_turn);
  std::vector<double> df, de, sf, se, floor, selected;
  std::filesystem::create_directories(root + "/floor");
  FloorStore floor_store(root + "/floor");
  for (int i = 0; i < turns; ++i) {
    floor.push_back(floor_store.TurnCommits());
    const bool daemon_first = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == daemon_first) {
        const Sample s = asked(serve_asked, daemon_turn);
        sf.push_back(s.first);
        se.push_back(s.end);
      } else {
        // The selections and the prompt back to back, as the daemon's agent meets them: nothing
        // between them gives the agent time to finish what a selection started.
        const Sample s = asked(direct_asked, [&]() {
          selected.push_back(direct_selections());
          return direct_turn();
        });
        df.push_back(s.first);
        de.push_back(s.end);
      }
    }
  }
  // A reply streamed as a model writes it, eight characters a piece 50 ms apart: the first text
  // of a Chinese reply (no white space) beside an English one, on each side, turns interleaved.
  auto pieced = [](const std::string& piece) {
    std::string list;
    for (int i = 0; i < 8; ++i) list += std::string(list.empty() ? "" : ",") + Quoted(piece);
    return R"({"answers":[],"fallback":{"pieces":[)" + list + R"(],"piece_ms":50}})";
  };
  const std::string english = pieced("The buil");
  const std::string chinese = pieced(
      "\xe6\x9e\x84\xe5\xbb\xba\xe7\x8e\xb0\xe5\x9c\xa8\xe9\x80\x9a\xe8\xbf\x87"
      "\xe4\xba\x86\xef\xbc\x8c");
  std::vector<double> sfe, sfz, dfe, dfz;
  for (int i = 0; i < turns; ++i) {
    for (int lang = 0; lang < 2; ++lang) {
      Put(script, lang == 0 ? english : chinese);
      const bool daemon_first = (i + lang) % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == daemon_first) {
          (lang == 0 ? sfe : sfz).push_back(asked(serve_asked, daemon_turn).first);
        } else {
          (lang == 0 ? dfe : dfz).push_back(asked(direct_asked, direct_turn).first);
        }
      }
    }
  }
  std::printf(
      "%s: the last turn asked the model %zu bytes with %zu tools and a system "
      "message of %zu bytes directly, %zu bytes with %zu tools and %zu through serve\n",
      tag.c_str(), direct_asked.bytes, direct_asked.tools, direct_asked.system, serve_asked.bytes,
      serve_asked.tools, serve_asked.system);
  std::printf("%s: %d turns per side (median ms)\n", tag.c_str(), turns);
  std::printf("  first assistant text: direct %.2f, through serve %.2f, added %.2f (ratio %.3f)\n",
              Median(df), Median(sf), Median(sf) - Median(df), Median(sf) / Median(df));
  std::printf("  end to final event:   direct %.2f, through serve %.2f, added %.2f\n", Median(de),
              Median(se), Median(se) - Median(de));
  std::printf("  floor: %d durable commits %.2f, first text added beyond it %.2f\n", kTurnCommits,
              Median(floor), Median(sf) - Median(df) - Median(floor));
  std::string rows;
  for (const auto& [row, value] : selections) rows += (rows.empty() ? "" : ", ") + row;
  std::printf(
      "  with the agent's answers to the turn's %zu selections (%s) done directly, %.2f: first "
      "text added beyond both %.2f\n",
      selections.size(), rows.c_str(), Median(selected),
      Median(sf) - Median(df) - Median(floor) - Median(selected));
  // The same figure taken turn by turn: each round's daemon turn, direct turn, floor and
  // selections ran within moments of each other, so a slow disk or a busy moment lands in all
  // of them; the medians above come from different moments, and their difference swings by
  // milliseconds between runs.
  std::vector<double> beyond_floor, beyond_both;
  for (size_t i = 0; i < sf.size() && i < df.size() && i < floor.size() && i < selected.size();
       ++i) {
    beyond_floor.push_back(sf[i] - df[i] - floor[i]);
    beyond_both.push_back(sf[i] - df[i] - floor[i] - selected[i]);
  }
  std::vector<double> sorted = beyond_both;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "  paired by round (the median of each round's own difference): beyond the commits %.2f, "
      "beyond both %.2f (quartiles %.2f to %.2f)\n",
      Median(beyond_floor), Median(beyond_both), sorted.empty() ? 0.0 : sorted[sorted.size() / 4],
      sorted.empty() ? 0.0 : sorted[sorted.size() * 3 / 4]);
  std::printf(
      "  first text of a reply in pieces of 8 characters 50 ms apart: English direct %.2f, "
      "through serve %.2f; Chinese direct %.2f, through serve %.2f (Chinese / English through "
      "serve %.3f, directly %.3f)\n",
      Median(dfe), Median(sfe), Median(dfz), Median(sfz), Median(sfz) / Median(sfe),
      Median(dfz) / Median(dfe));
  // AGENT_TURN_BENCH_RECORD=path keeps the model server's record of every request.
  if (const char* keep = std::getenv("AGENT_TURN_BENCH_RECORD"); keep != nullptr)
    std::filesystem::copy_file(record, std::string(keep) + "-" + runtime.name + ".jsonl",
                               std::filesystem::copy_options::overwrite_existing);
  agent->Stdin().Close();
  (void)agent->Wait(sync::Background());
  daemon->Stdin().Close();
  (void)daemon->Wait(sync::Background());
  if (copy_stderr.joinable()) copy_stderr.join();
  model->Stdin().Close();
  (void)model->Wait(sync::Background());
}

}  // namespace

int main(int argc, char** argv) {
  // A brief run (see brief.h) makes one turn a side of each runtime, whatever its arguments.
  const bool brief = darovidiz::bench::Brief();
  const int turns = brief ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  for (const Runtime& r : kRuntimes) {
    if (!brief && argc > 2 && std::find(argv + 2, argv + argc, r.name) == argv + argc) continue;
    if (!r.available()) {
      std::printf("agent_turn_bench %s: skipped, the build has no such runtime\n", r.name.c_str());
      continue;
    }
    Run(r, turns);
  }
  return 0;
}
