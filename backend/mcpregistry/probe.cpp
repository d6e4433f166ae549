// The connection test: the server's descriptor as a session would get it, the process started
// with a fixed environment, initialize and the tools pages read under one time limit, the
// process group killed and waited for on every way out.
#include <chrono>
#include <mutex>

#include "acp/artifacts/record_json.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "internal/ownedprocess/ownedprocess.h"
#include "mcpregistry/json_form.h"
#include "mcpregistry/probe.h"
#include "mcpregistry/registry.h"

namespace darovidiz::mcpregistry {
namespace {

// Covers the whole conversation and not one answer: eight lines of the longest allowed size,
// 262144 bytes, use it up.
constexpr int64_t kMaxOutputBytes = 2097152;
constexpr int64_t kMaxLineBytes = 262144;
// Skipped lines count too, so a server that keeps sending notifications cannot hold the reader on
// one answer.
constexpr int kMaxLinesPerAnswer = 64;
constexpr int kMaxPages = 8;
constexpr size_t kMaxTools = 256;
constexpr size_t kMaxToolNameBytes = 256;
constexpr size_t kMaxCursorBytes = 4096;

const Error kErrProtocol = Error("protocol");
const Error kErrUnsupportedProtocol = Error("unsupported protocol");
const Error kErrToolsUnsupported = Error("tools unsupported");
const Error kErrInvalidTools = Error("invalid tools");
const Error kErrInvalidCursor = Error("invalid cursor");
const Error kErrTooManyPages = Error("too many tools pages");

// A line of n bytes cannot hold more than n values, members, items or key bytes, so setting those
// limits to the line bound leaves just the line length and the depth of 256 to take effect.
jsonrpc::Bounds LooseBounds() {
  jsonrpc::Bounds b;
  b.max_bytes = kMaxLineBytes;
  b.max_depth = 256;
  b.max_values = kMaxLineBytes;
  b.max_members = kMaxLineBytes;
  b.max_items = kMaxLineBytes;
  b.max_key_bytes = kMaxLineBytes;
  return b;
}

// The result of the answer to request id, skipping other traffic.
Result<canonical::Value> ReadAnswer(jsonrpc::FrameReader& reader, int64_t id) {
  for (int i = 0; i < kMaxLinesPerAnswer; ++i) {
    Result<std::string> frame = reader.Read();
    if (!frame) return errors::Fail(kErrProtocol);
    Result<canonical::Value> v = acp::DecodeOneJSON(*frame);
    if (!v) return errors::Fail(kErrProtocol);
    if (v->IsNull()) continue;  // an object without members: no "2.0", skipped
    if (!v->IsObject()) return errors::Fail(kErrProtocol);
    const canonical::ObjectView o = v->AsObject();
    const canonical::Value* version = o.Find("jsonrpc");
    const canonical::Value* got = o.Find("id");
    // A member of the wrong type ends the probe instead of being skipped, so an id that is a
    // string or null fails even on a message meant for another request. Absent members pass here
    // and are skipped below.
    if ((version != nullptr && !version->IsString()) || (got != nullptr && !got->IsInt())) {
      return errors::Fail(kErrProtocol);
    }
    if (version == nullptr || version->AsString() != "2.0") continue;
    // Int64 gives the number and whether it fits. A missing id, as in a notification, or one out
    // of range is skipped and never mistaken for a match.
    const int64_t got_id = got == nullptr ? 0 : got->AsInt().Int64().first;
    if (got == nullptr || !got->AsInt().Int64().second || got_id != id) continue;
    const canonical::Value* result = o.Find("result");
    // The mere presence of "error" fails the answer, even when its value is null or a result
    // stands beside it.
    if (o.Find("error") != nullptr || result == nullptr) return errors::Fail(kErrProtocol);
    return *result;
  }
  return errors::Fail(kErrProtocol);
}

}  // namespace

// The streams are named from the child's side: requests are written to in and answers are read
// from out. The requests go one at a time, each answered before the next is sent: initialize with
// id 1, then tools/list with ids from 2. The names are returned only when the last page is
// reached; a failure on a later page drops those already gathered.
Result<std::vector<std::string>> ProbeProtocol(const sync::Context& ctx,
                                               platform::process::Stream& in,
                                               platform::process::Stream& out) {
  int64_t total = 0;
  jsonrpc::ReaderOptions options;
  options.bounds = LooseBounds();
  auto reader = DZ_TRY(jsonrpc::FrameReader::New(
      [&](char* buf, size_t size) -> Result<size_t> {
        // The budget is checked before reading and the read is cut to what remains, so total never
        // passes the limit: with 10 bytes left, at most 10 are asked for. The next read after that
        // fails.
        if (total >= kMaxOutputBytes) return errors::Fail(kErrProtocol);
        size = std::min<size_t>(size, kMaxOutputBytes - total);
        const size_t n = DZ_TRY(out.Read(ctx, buf, size));
        total += static_cast<int64_t>(n);
        return n;
      },
      options));
  auto send = [&](std::string_view line) { return in.WriteAll(ctx, std::string(line) + "\n"); };
  DZ_TRY(send(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"Vantorel connection test","version":"0.3.8.5"},)"
              R"("protocolVersion":"2024-11-05"}})"));
  const canonical::Value init = DZ_TRY(ReadAnswer(*reader, 1));
  if (!init.IsObject()) return errors::Fail(kErrUnsupportedProtocol);
  const canonical::Value* version = init.AsObject().Find("protocolVersion");
  const canonical::Value* caps = init.AsObject().Find("capabilities");
  // Capabilities that are absent or null pass this check and are reported as missing tools support
  // below; any other type that is not an object counts as an unsupported protocol.
  if (version == nullptr || !version->IsString() ||
      (version->AsString() != "2024-11-05" && version->AsString() != "2025-03-26" &&
       version->AsString() != "2025-06-18") ||
      (caps != nullptr && !caps->IsObject() && !caps->IsNull())) {
    return errors::Fail(kErrUnsupportedProtocol);
  }
  // Only the presence of "tools" matters here, not its value.
  if (caps == nullptr || !caps->IsObject() || caps->AsObject().Find("tools") == nullptr) {
    return errors::Fail(kErrToolsUnsupported);
  }
  // Carries no id, so no answer is awaited before the first page is requested.
  DZ_TRY(send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    // Page 0 uses id 2 and page 7, the last one allowed, uses id 9, so an answer to an earlier
    // request cannot be taken for this one.
    std::string request = R"({"id":)" + std::to_string(page + 2) +
                          R"(,"jsonrpc":"2.0","method":"tools/list","params":{)";
    if (page > 0) {
      request += R"("cursor":)";
      // The cursor is text chosen by the server and is quoted and escaped before it goes back into
      // a request.
      jsonwriter::AppendString(request, cursor);
    }
    request += "}}";
    DZ_TRY(send(request));
    const canonical::Value result = DZ_TRY(ReadAnswer(*reader, page + 2));
    if (!result.IsObject()) return errors::Fail(kErrInvalidTools);
    const canonical::Value* tools = result.AsObject().Find("tools");
    if (tools == nullptr || !tools->IsArray()) return errors::Fail(kErrInvalidTools);
    for (const canonical::Value& tool : tools->AsArray()) {
      if (!tool.IsObject()) return errors::Fail(kErrInvalidTools);
      const canonical::Value* name = tool.AsObject().Find("name");
      // A missing or null name becomes empty here and is refused below along with names that
      // really are empty.
      std::string_view n = name != nullptr && name->IsString() ? name->AsString() : "";
      if (name != nullptr && !name->IsString() && !name->IsNull()) {
        return errors::Fail(kErrInvalidTools);
      }
      // The length 3 is given explicitly because a view built from the bare literal would end at
      // its NUL. The set of seen names spans all pages, so a server that serves the same page
      // twice fails on the first repeated name. The count is checked before adding: 256 tools pass
      // and the 257th is refused.
      if (n.empty() || n.size() > kMaxToolNameBytes ||
          n.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
          seen.contains(std::string(n)) || names.size() >= kMaxTools) {
        return errors::Fail(kErrInvalidTools);
      }
      seen.insert(std::string(n));
      names.emplace_back(n);
    }
    const canonical::Value* next = result.AsObject().Find("nextCursor");
    if (next != nullptr && !next->IsString() && !next->IsNull()) {
      return errors::Fail(kErrInvalidTools);
    }
    cursor = next != nullptr && next->IsString() ? std::string(next->AsString()) : "";
    // An absent, null or empty cursor all mean the last page. A list of exactly eight pages is
    // accepted; a cursor on the eighth leads to the failure after the loop.
    if (cursor.empty()) return names;
    if (cursor.size() > kMaxCursorBytes) return errors::Fail(kErrInvalidCursor);
  }
  return errors::Fail(kErrTooManyPages);
}

// Passes on just the listed variables, taken from lookup if one is given and from this process
// otherwise. An unset variable is left out, while one set to nothing is kept as "NAME=".
std::vector<std::string> FixedChildEnvironment(
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::vector<std::string> env;
  for (std::string_view name : kFixedChildVariables) {
    std::optional<std::string> value;
    if (lookup) {
      value = lookup(name);
    } else if (const char* v = std::getenv(std::string(name).c_str())) {
      value = v;
    }
    if (value) env.push_back(std::string(name) + "=" + *value);
  }
  return env;
}

// Returns early with the default answer, whose status is "failed", wherever no more exact status
// applies.
TestResult Registry::Test(const sync::Context& ctx, std::string_view id) {
  TestResult answer;
  // Does not wait: while one test runs, a second on the same registry is answered "busy" at once.
  // The lock is held until the child has been killed and waited for.
  std::unique_lock slot(probe_, std::try_to_lock);
  if (!slot.owns_lock()) {
    answer.status = "busy";
    return answer;
  }
  // The type is written with its namespace because inside this class the bare name finds the
  // member function. The server pointer below points into this local, which therefore has to stay
  // alive through the test.
  const mcpregistry::Snapshot snapshot = Snapshot();
  const Server* server = nullptr;
  for (const Server& s : snapshot.servers) {
    if (s.id == id) server = &s;
  }
  if (server == nullptr) return answer;
  Result<acp::MCPServerStdio> descriptor = Descriptor(*server);
  if (!descriptor) {
    if (descriptor.error().Message() == kErrNeedsAuthentication.Message()) {
      answer.status = "needs_authentication";
    }
    return answer;
  }
  // A timeout of zero or less means none was configured and gives 8 seconds.
  const auto limit = options_.test_timeout.count() > 0
                         ? options_.test_timeout
                         : std::chrono::nanoseconds(std::chrono::seconds(8));
  auto [bounded, cancel] = sync::WithTimeout(ctx, limit);
  // Cancels the bounded context on every return below, including the one for a failed start.
  struct Cancel {
    sync::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  std::vector<std::string> env = FixedChildEnvironment(options_.lookup_env);
  // A reference named like a fixed variable replaces it: the child sees the later entry only.
  for (const acp::MCPEnvironmentVariable& e : descriptor->env) {
    // The "=" is part of the prefix, so replacing PATH does not also remove an entry such as
    // PATHEXT.
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(e.name + "="); });
    env.push_back(e.name + "=" + e.value);
  }
  std::vector<std::string> argv{descriptor->command};
  argv.insert(argv.end(), descriptor->args.begin(), descriptor->args.end());
  ownedprocess::StartRequest request;
  request.argv = std::move(argv);
  request.env = std::move(env);
  Result<std::unique_ptr<ownedprocess::Process>> started =
      ownedprocess::Start(bounded, std::move(request));
  if (!started) {
    if (bounded.Done()) answer.status = "timeout";
    return answer;
  }
  ownedprocess::Process& process = **started;
  Result<std::vector<std::string>> tools =
      ProbeProtocol(bounded, process.Stdin(), process.Stdout());
  // Checked before the result, so a list that was complete just as the time ran out is still
  // reported as a timeout, without tools.
  if (bounded.Done()) {
    answer.status = "timeout";
  } else if (tools) {
    answer.status = "connected";
    answer.tools = std::move(*tools);
  }
  // The child is killed after a successful probe too, and before the wait, which could otherwise
  // last as long as the server chose to run. The wait uses a background context because the
  // bounded one may already have expired.
  const Status killed = process.KillTree();
  process.Stdin().Close();
  (void)process.Wait(sync::Background());
  // Overrides the earlier status, even "connected", and drops the tools: processes may still be
  // running, and the caller has to learn that first.
  if (!killed) {
    answer.status = "cleanup_uncertain";
    answer.tools.clear();
  }
  return answer;
}

// Each tool becomes an object with a name, as in [{"name":"x"}], and no tools give an empty array,
// never null.
std::string EncodeTestResult(const TestResult& r) {
  JSONForm w(false);
  w.BeginObject();
  w.Key("status").String(r.status);
  w.Key("tools").BeginArray();
  for (const std::string& t : r.tools) {
    w.BeginObject();
    w.Key("name").String(t);
    w.EndObject();
  }
  w.EndArray();
  w.Key("agentExposure").String(r.agent_exposure);
  w.EndObject();
  return w.Take();
}

}  // namespace darovidiz::mcpregistry
