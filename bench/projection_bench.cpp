// The update path of a turn's public activity, two ways, each beside RapidJSON's DOM parse alone
// of the same lines in the same run:
// - the projector alone: each recorded session/update line decoded and projected (assistant
//   text, tool activity, session activity, usage, Codex subagent tasks);
// - the whole path of a live Codex session: the same lines, as session/update frames an agent
//   writes during its prompt, through a real connection's read loop (framing, decode, edit
//   routing, the projection, the native subagent observers and the event dispatch to the turn's
//   callback) under Supervisor::Submit. The agent is this program itself, started with --agent:
//   it only writes prepared frames, so the turn's time is the daemon's.
// Turns of 1,000 and 10,000 updates, each of about 1 KiB or 64 KiB; a turn cycles through 64
// distinct lines, and every set the projection and the observers keep is bounded, so the cost
// per update stays flat.
// Beside them, the turn's text stream alone (PublicTextStream, the rule every text of an agent
// passes as it streams) over an English, a Chinese and a code reply in pieces of 8 characters,
// beside the bytes copied alone (the reference: what streaming the text costs with no rule), and
// how many pieces of each reply come before its first text is shown.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "acp/projection/projector.h"
#include "acp/projection/public_text.h"
#include "acp/route/route_testing.h"
#include "acp/supervisor/supervisor.h"
#include "internal/canonical/canonical.h"

#include "brief.h"
#include "rate_reporter.h"

namespace {

namespace canonical = darovidiz::canonical;
namespace acp = darovidiz::acp;
namespace platform = darovidiz::platform;

constexpr int kDistinct = 64;
const std::string kHex(64, 'a');
const std::string kProfile = "codex-acp:internal-dev:operational:" + kHex + ":semantic:" + kHex;

std::string Padding(size_t bytes, int seed) {
  std::string s;
  static const char* const kWords[] = {"parse", "session", "résumé", "update", "tool", "日志"};
  while (s.size() < bytes) {
    s += kWords[(seed + s.size()) % 6];
    s += ' ';
  }
  return s;
}

// One recorded update line (the whole params object of a session/update).
std::string Line(int i, size_t bytes) {
  const std::string text = Padding(bytes, i);
  const std::string id = "call-" + std::to_string(i % 32);
  std::string update;
  switch (i % 8) {
    case 0:
    case 1:
      update = R"({"sessionUpdate":"agent_message_chunk","messageId":"m)" + std::to_string(i % 3) +
               R"(","content":{"type":"text","text":")" + text + R"("}})";
      break;
    case 2:
      update =
          R"({"sessionUpdate":"tool_call","toolCallId":")" + id +
          R"(","kind":"read","title":"Read file","status":"pending","rawInput":{"path":"src/a.cc"},"locations":[{"path":"src/a.cc"}]})";
      break;
    case 3:
      update =
          R"({"sessionUpdate":"tool_call_update","toolCallId":")" + id +
          R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
          text + R"("}}]})";
      break;
    case 4:
      update =
          R"({"sessionUpdate":"usage_update","used":12000,"size":200000,"_meta":{"vantorel_usage_v1":{"context_observed_at_ms":1700000000000,"session_tokens":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}},"pad":")" +
          text + R"("})";
      break;
    case 5:
      update =
          R"({"sessionUpdate":"tool_call","toolCallId":"sub-)" + std::to_string(i % 16) +
          R"(","title":"Start subagent Reviewer","_meta":{"codex":{"subagent":{"threadId":"th-)" +
          std::to_string(i % 16) +
          R"(","path":"workers/reviewer","activity":"started"}}},"pad":")" + text + R"("})";
      break;
    case 6:
      update = R"({"sessionUpdate":"session_info_update","title":"Refactor the parser","pad":")" +
               text + R"("})";
      break;
    default:
      update =
          R"({"sessionUpdate":"tool_call","toolCallId":")" + id +
          R"(","kind":"edit","title":"Edit","content":[{"type":"diff","path":"src/b.cc","oldText":")" +
          text.substr(0, text.size() / 2) + R"(","newText":")" + text.substr(text.size() / 2) +
          R"("}]})";
  }
  return R"({"sessionId":"s-1","update":)" + update + "}";
}

const std::vector<std::string>& Lines(size_t bytes) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto& lines = cache[bytes];
  if (lines.empty()) {
    for (int i = 0; i < kDistinct; ++i) lines.push_back(Line(i, bytes));
  }
  return lines;
}

void BM_ProjectionUpdates(benchmark::State& state) {
  const int64_t updates = state.range(0);
  const std::vector<std::string>& lines = Lines(static_cast<size_t>(state.range(1)));
  auto projector =
      std::move(acp::PublicTaskProjector::New(acp::kCodexSubagentPolicy, kProfile, 0).value());
  size_t events = 0, bytes = 0;
  for (auto _ : state) {
    projector->BeginTurn("s-1");
    for (int64_t i = 0; i < updates; ++i) {
      const std::string& line = lines[static_cast<size_t>(i) % lines.size()];
      bytes += line.size();
      auto params = canonical::DecodeLenient(line);
      if (!params || !params->IsObject()) continue;
      const canonical::Value* update = params->AsObject().Find("update");
      if (update == nullptr) continue;
      events += projector->Project("s-1", *update).size();
    }
    events += projector->EndTurn("s-1").size();
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(state.iterations() * updates);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RapidJSONParse(benchmark::State& state) {
  const int64_t updates = state.range(0);
  const std::vector<std::string>& lines = Lines(static_cast<size_t>(state.range(1)));
  size_t members = 0, bytes = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < updates; ++i) {
      const std::string& line = lines[static_cast<size_t>(i) % lines.size()];
      bytes += line.size();
      rapidjson::Document d;
      d.Parse(line.data(), line.size());
      if (!d.HasParseError() && d.IsObject()) members += d.MemberCount();
    }
  }
  benchmark::DoNotOptimize(members);
  state.SetItemsProcessed(state.iterations() * updates);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The session/update frame of each distinct line, as the agent writes it.
const std::vector<std::string>& Frames(size_t bytes) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto& frames = cache[bytes];
  if (frames.empty()) {
    for (const std::string& line : Lines(bytes)) {
      frames.push_back(R"({"jsonrpc":"2.0","method":"session/update","params":)" + line + "}");
    }
  }
  return frames;
}

// The agent side (--agent <updates> <bytes>): answers initialize and session/new (acknowledging
// what the request's _meta asked for), and each session/prompt with the turn's update frames and
// then its reply; every other request with an empty result.
int RunAgent(int64_t updates, size_t bytes) {
  std::ios::sync_with_stdio(false);
  static char out[1 << 20];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  const std::vector<std::string>& frames = Frames(bytes);
  for (std::string in; std::getline(std::cin, in);) {
    rapidjson::Document d;
    d.Parse(in.data(), in.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("method") || !d.HasMember("id") ||
        !d["method"].IsString()) {
      continue;
    }
    const std::string method = d["method"].GetString();
    rapidjson::StringBuffer id;
    rapidjson::Writer<rapidjson::StringBuffer> id_writer(id);
    d["id"].Accept(id_writer);
    std::string result = "{}";
    if (method == "initialize") {
      result =
          R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false},"agentInfo":{"name":"bench-agent","version":"1.0.0"},"authMethods":[]})";
    } else if (method == "session/new") {
      rapidjson::Document r(rapidjson::kObjectType);
      auto& a = r.GetAllocator();
      r.AddMember("sessionId", "s-1", a);
      rapidjson::Value meta(rapidjson::kObjectType);
      if (d.HasMember("params") && d["params"].IsObject() && d["params"].HasMember("_meta") &&
          d["params"]["_meta"].IsObject()) {
        for (const char* key : {"vantorelFrameworkInstructions", "vantorelDirectBinding"}) {
          const rapidjson::Value& asked = d["params"]["_meta"];
          if (!asked.HasMember(key) || !asked[key].IsObject()) continue;
          rapidjson::Value receipt(asked[key], a);
          receipt.RemoveMember("text");
          receipt.AddMember("applied", true, a);
          meta.AddMember(rapidjson::Value(key, a), receipt, a);
        }
      }
      r.AddMember("_meta", meta, a);
      rapidjson::StringBuffer b;
      rapidjson::Writer<rapidjson::StringBuffer> w(b);
      r.Accept(w);
      result = b.GetString();
    } else if (method == "session/prompt") {
      for (int64_t i = 0; i < updates; ++i) {
        const std::string& f = frames[static_cast<size_t>(i) % frames.size()];
        std::fwrite(f.data(), 1, f.size(), stdout);
        std::fputc('\n', stdout);
      }
      result = R"({"stopReason":"end_turn"})";
    }
    std::printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":%s}\n", id.GetString(), result.c_str());
    std::fflush(stdout);
  }
  return 0;
}

std::string SelfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

void BM_SupervisorTurnUpdates(benchmark::State& state) {
  const int64_t updates = state.range(0);
  const int64_t bytes = state.range(1);
  acp::Route route;
  route.provider = "codex";
  route.launch.provider = "codex";
  route.launch.profile_id = kProfile;
  route.launch.argv = {SelfPath(), "--agent", std::to_string(updates), std::to_string(bytes)};
  route.launch.dir = std::filesystem::temp_directory_path().string();
  route.launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  route.launch.public_task_projection_policy = std::string(acp::kCodexSubagentPolicy);
  route.identity = acp::TestIdentity("codex");
  auto sup = acp::Supervisor::New({});
  if (!sup) {
    state.SkipWithError(sup.error().Message().c_str());
    return;
  }
  size_t events = 0;
  acp::SubmitRequest req;
  req.route = route;
  req.prompt = "Go";
  req.runtime_scope = std::string("codex") + '\0' + kProfile;
  req.on_event = [&](const acp::PublicEvent&) { ++events; };
  int64_t turn = 0;
  auto submit = [&]() -> bool {
    req.turn_key = "bench-turn-" + std::to_string(++turn);
    acp::SubmitOutcome out = (*sup)->Submit(platform::sync::Background(), req);
    if (out.error) state.SkipWithError(out.error->Message().c_str());
    return !out.error;
  };
  // The first turn starts the agent and its session, outside the measured loop.
  if (!submit()) return;
  req.session_id = "s-1";
  events = 0;
  for (auto _ : state) {
    if (!submit()) break;
  }
  // The observers were in the path: the session's live snapshot lists the turn's children.
  auto snapshot = (*sup)->CodexNativeSnapshot(kProfile, route.identity->Digest().value(), "s-1");
  state.counters["observed_children"] = snapshot ? static_cast<double>(snapshot->tasks.size()) : -1;
  state.counters["events_per_turn"] =
      state.iterations() > 0 ? static_cast<double>(events) / state.iterations() : 0;
  static_cast<void>((*sup)->Close());
  state.SetItemsProcessed(state.iterations() * updates);
}

void BM_RapidJSONParseFrames(benchmark::State& state) {
  const int64_t updates = state.range(0);
  const std::vector<std::string>& frames = Frames(static_cast<size_t>(state.range(1)));
  size_t members = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < updates; ++i) {
      const std::string& frame = frames[static_cast<size_t>(i) % frames.size()];
      rapidjson::Document d;
      d.Parse(frame.data(), frame.size());
      if (!d.HasParseError() && d.IsObject()) members += d.MemberCount();
    }
  }
  benchmark::DoNotOptimize(members);
  state.SetItemsProcessed(state.iterations() * updates);
}

// A brief run (the test command's) reads a hundred updates of each size: enough to catch a path
// that hangs or fails, where a sanitizer build takes minutes over ten thousand large ones.
void Sizes(benchmark::internal::Benchmark* b) {
  const std::vector<int64_t> counts =
      darovidiz::bench::Sized<std::vector<int64_t>>({1000, 10000}, {100});
  for (int64_t updates : counts) {
    for (int64_t bytes : {1024, 65536}) b->Args({updates, bytes});
  }
}
BENCHMARK(BM_ProjectionUpdates)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONParse)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SupervisorTurnUpdates)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RapidJSONParseFrames)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// A reply of about 64 KiB in pieces of eight characters, as a model streams it.
std::vector<std::string> Reply(std::string_view kind) {
  std::string unit;
  if (kind == "english") {
    unit = "The build passes now; I changed the parser and its tests, then ran them again. ";
  } else if (kind == "chinese") {
    unit =
        "\xe6\x9e\x84\xe5\xbb\xba\xe7\x8e\xb0\xe5\x9c\xa8\xe9\x80\x9a\xe8\xbf\x87"
        "\xe4\xba\x86\xef\xbc\x8c\xe6\x88\x91\xe4\xbf\xae\xe6\x94\xb9\xe4\xba\x86"
        "\xe8\xa7\xa3\xe6\x9e\x90\xe5\x99\xa8\xe5\x92\x8c\xe6\xb5\x8b\xe8\xaf\x95"
        "\xe3\x80\x82";
  } else {
    unit = "    token = os.environ[\"TOKEN\"]\n    return client.get(url, headers=headers)\n";
  }
  std::string text;
  while (text.size() < 65536) text += unit;
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size();) {
    size_t end = at;
    for (int chars = 0; chars < 8 && end < text.size(); ++chars) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

const std::vector<std::string>& ReplyOf(int64_t kind) {
  static const std::vector<std::string> replies[] = {Reply("english"), Reply("chinese"),
                                                     Reply("code")};
  return replies[kind];
}

size_t Bytes(const std::vector<std::string>& pieces) {
  size_t n = 0;
  for (const std::string& p : pieces) n += p.size();
  return n;
}

void BM_PublicTextStream(benchmark::State& state) {
  const std::vector<std::string>& pieces = ReplyOf(state.range(0));
  size_t shown = 0;
  for (auto _ : state) {
    acp::PublicTextStream stream("/home/alice/proj");
    for (const std::string& p : pieces) shown += stream.Push(p).size();
    shown += stream.Finish().size();
  }
  benchmark::DoNotOptimize(shown);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Bytes(pieces)));
}

// The reference: the pieces appended to the turn's text alone.
void BM_TextCopied(benchmark::State& state) {
  const std::vector<std::string>& pieces = ReplyOf(state.range(0));
  size_t shown = 0;
  for (auto _ : state) {
    std::string text;
    for (const std::string& p : pieces) {
      std::string copy(p);
      benchmark::DoNotOptimize(copy.data());
      text += copy;
    }
    shown += text.size();
  }
  benchmark::DoNotOptimize(shown);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Bytes(pieces)));
}
BENCHMARK(BM_PublicTextStream)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextCopied)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The pieces of the reply that come before its first text is shown.
size_t PiecesBeforeFirstText(const std::vector<std::string>& pieces) {
  acp::PublicTextStream stream;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!stream.Push(pieces[i]).empty()) return i + 1;
  }
  return pieces.size();
}

using darovidiz::bench::RateReporter;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--agent") == 0) {
    return RunAgent(std::atoll(argv[2]), static_cast<size_t>(std::atoll(argv[3])));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (size_t bytes : {1024, 65536}) (void)Lines(bytes);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both sides read the same lines: their rates compare as updates per second.
  for (const char* size : {"1000/1024", "1000/65536", "10000/1024", "10000/65536"}) {
    const RateReporter::Rates* ours = reporter.Find(std::string("BM_ProjectionUpdates/") + size);
    const RateReporter::Rates* theirs = reporter.Find(std::string("BM_RapidJSONParse/") + size);
    if (ours != nullptr && theirs != nullptr) {
      std::printf("projector / RapidJSON parse, %s = %.1f%% (by CPU time: %.1f%%)\n", size,
                  100.0 * ours->real / theirs->real, 100.0 * ours->cpu / theirs->cpu);
    }
  }
  const char* kinds[] = {"English", "Chinese", "code"};
  for (int kind = 0; kind < 3; ++kind) {
    const RateReporter::Rates* ours = reporter.Find("BM_PublicTextStream/" + std::to_string(kind));
    const RateReporter::Rates* copied = reporter.Find("BM_TextCopied/" + std::to_string(kind));
    if (ours != nullptr && copied != nullptr) {
      std::printf("text stream / bytes copied alone, %s reply = %.1f times the cost\n", kinds[kind],
                  copied->real / ours->real);
    }
    std::printf("%s reply in pieces of 8 characters: first text shown with piece %zu\n",
                kinds[kind], PiecesBeforeFirstText(ReplyOf(kind)));
  }
  // The whole path's CPU time counts this process only (the agent runs in its own), so the
  // wall-clock ratio is the one that holds.
  for (const char* size : {"1000/1024", "1000/65536", "10000/1024", "10000/65536"}) {
    const RateReporter::Rates* ours =
        reporter.Find(std::string("BM_SupervisorTurnUpdates/") + size + "/real_time");
    const RateReporter::Rates* theirs =
        reporter.Find(std::string("BM_RapidJSONParseFrames/") + size);
    if (ours != nullptr && theirs != nullptr) {
      std::printf("whole update path / RapidJSON parse of the frames, %s = %.1f%%\n", size,
                  100.0 * ours->real / theirs->real);
    }
  }
  return 0;
}
