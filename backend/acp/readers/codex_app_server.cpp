// One app-server process per read: start, the two stream readers with their byte budgets, the
// line protocol of requests, notifications and answers, and the kill of the whole group.
#include "acp/readers/codex_app_server.h"

#include <cmath>
#include <mutex>
#include <thread>

#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "internal/ownedprocess/ownedprocess.h"
#include "platform/sync/channel.h"

namespace darovidiz::acp {

namespace {

// Runs a child process for one read and speaks newline-delimited JSON-RPC with it. Two threads
// drain its output: the stdout reader decodes lines into a bounded queue, the stderr reader only
// counts bytes, and the first failure of either goes into a separate one-place queue. Request
// writes a line and then consumes both queues until its answer, a failure or the end of its
// context. With ties this together: start, handshake, the caller's operation, teardown. One
// cancellable context is shared by the stream reads, the writes and the queueing of lines, so
// cancelling it releases whichever thread is waiting.
constexpr size_t kStdoutChunk = 4096;
constexpr size_t kStderrChunk = 8192;
constexpr size_t kLineQueue = 256;
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kDefaultTimeout{30000};

errors::Error Staged(std::string_view stage, errors::Error cause) {
  return *NewNativeCatalogFailure(stage, std::move(cause));
}

canonical::Value InitializeParams() {
  return canonical::Object{
      {"capabilities", canonical::Object{{"experimentalApi", true}, {"requestAttestation", false}}},
      {"clientInfo",
       canonical::Object{
           {"name", "vantorel"}, {"title", "Vantorel local companion"}, {"version", "0.1.2"}}},
  };
}

// Null for a missing key and for a value that is not an object. The pointer refers into v and must
// not outlive it.
const canonical::Value* Member(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

}  // namespace

// Held by shared_ptr because the server, both reader threads and the deadline callback in With use
// it.
struct CodexAppServer::State {
  std::unique_ptr<ownedprocess::Process> process;
  sync::Channel<canonical::Value> ch{kLineQueue};
  sync::Channel<errors::Error> err{1};
  std::mutex fail_mu;
  // Stays true after the queue is emptied, so a failure that Request takes out and puts back never
  // competes with a second one.
  bool failed = false;
  std::mutex mu;  // the id counter and every write to the child's input
  int64_t next = 0;
  // Ends all stream work of the process. It is separate from a request's context, which With links
  // to it.
  sync::WithCancelResult done = sync::WithCancel(sync::Background());
  std::once_flag once;
  std::mutex counter_mu;
  size_t out = 0, stderr_bytes = 0;
  std::thread out_reader, err_reader;

  // The first transport failure of the process; later ones are dropped.
  void Fail(errors::Error e) {
    std::lock_guard lock(fail_mu);
    if (failed) return;
    failed = true;
    err.Send(std::move(e));  // the queue's one place is free: never waits
  }

  // Runs on the owner's thread or on a reader's, so it must not join the readers: a reader would
  // wait for itself. A second caller waits in call_once until the first has finished the kill.
  void Close() {
    std::call_once(once, [this] {
      // Cancelled first to release a write blocked on a full pipe. The mutex mu is not taken here,
      // since that write holds it.
      done.cancel();
      process->Stdin().Close();
      static_cast<void>(process->KillTree());  // a group already gone counts as killed
      // A fresh context, because done has already ended and would cut the wait short.
      auto [wait_ctx, cancel] = sync::WithTimeout(sync::Background(), kExitWait);
      static_cast<void>(process->Wait(wait_ctx));
      cancel();
    });
  }

  // The transport failure already queued, left in the queue for the waiting request.
  std::optional<errors::Error> Queued() {
    std::optional<errors::Error> e = err.TryRecv();
    if (e) err.Send(*e);  // the one place was just freed: never waits
    return e;
  }

  // Counts bytes of a stream against its budget; false once it is exceeded.
  bool Charge(size_t n, bool is_stderr) {
    std::lock_guard lock(counter_mu);
    if (is_stderr) {
      stderr_bytes += n;
      return stderr_bytes <= kAppServerMaxStderr;
    }
    // The budget covers the whole process, handshake included: eight lines of 1,048,576 bytes make
    // exactly 8,388,608 and pass, and one more byte fails.
    out += n;
    return out <= kAppServerMaxOutput;
  }

  void ReadStdout() {
    std::string pending;
    char chunk[kStdoutChunk];
    for (;;) {
      errors::Result<size_t> got = process->Stdout().Read(done.ctx, chunk, sizeof chunk);
      if (!got || *got == 0) {
        // Fail comes before Close here and below. Close makes the other reader and any blocked
        // write fail too, and the real cause must already be queued by then. An unfinished last
        // line in pending is dropped.
        Fail(Staged("transport", errors::Error("acp: app-server closed")));
        return Close();
      }
      pending.append(chunk, *got);
      size_t start = 0;
      for (;;) {
        const size_t lf = pending.find('\n', start);
        if (lf == std::string::npos) break;
        const size_t size = lf + 1 - start;
        if (size > kAppServerMaxLine || !Charge(size, false)) {
          Fail(Staged("transport", errors::Error("acp: app-server output exceeded limit")));
          return Close();
        }
        canonical::LenientOptions options;
        // Ids therefore arrive as floats, which Request has to match against its integer counter.
        options.numbers_as_float = true;
        options.last_duplicate_wins = true;
        errors::Result<canonical::Value> line =
            canonical::DecodeLenient(std::string_view(pending).substr(start, size), options);
        if (!line || !line->IsObject()) {
          Fail(Staged("transport", errors::Error("acp: invalid app-server JSONL")));
          return Close();
        }
        // Waits while 256 lines are queued, which holds back a child that floods its output. Once
        // done is cancelled nobody needs the line, so the reader just leaves.
        if (!ch.Send(std::move(*line), done.ctx)) return;
        start = lf + 1;
      }
      pending.erase(0, start);
      // Bounds a line that never ends: without this check pending would grow until a line feed
      // came, as only complete lines are charged to the budget.
      if (pending.size() > kAppServerMaxLine) {
        Fail(Staged("transport", errors::Error("acp: app-server output exceeded limit")));
        return Close();
      }
    }
  }

  void ReadStderr() {
    platform::process::Stream* stream = process->Stderr();
    if (stream == nullptr) return;
    char chunk[kStderrChunk];
    for (;;) {
      errors::Result<size_t> got = stream->Read(done.ctx, chunk, sizeof chunk);
      if (!got || *got == 0) return;
      // The text is thrown away: only its size counts.
      if (!Charge(*got, true)) {
        Fail(Staged("transport", errors::Error("acp: app-server stderr exceeded limit")));
        return Close();
      }
    }
  }
};

CodexAppServer::CodexAppServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Close must come before the joins, since it ends the reads the threads wait in. The joinable
// checks cover a server destroyed before both threads were started.
CodexAppServer::~CodexAppServer() {
  state_->Close();
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
}

int CodexAppServer::PID() const { return state_->process->PID(); }

errors::Result<std::unique_ptr<CodexAppServer>> CodexAppServer::Start(
    const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
    const std::vector<std::string>& env) {
  ownedprocess::StartRequest request;
  request.argv.push_back(exe);
  if (args.empty()) {
    request.argv.push_back("app-server");
  } else {
    request.argv.insert(request.argv.end(), args.begin(), args.end());
  }
  request.dir = cwd;
  request.env = env;
  request.pipe_stderr = true;
  auto state = std::make_shared<State>();
  state->process = DZ_TRY(ownedprocess::Start(sync::Background(), std::move(request)));
  // Built before the threads, so that if starting one throws, the destructor still kills the
  // process and joins the other.
  std::unique_ptr<CodexAppServer> server(new CodexAppServer(state));
  state->out_reader = std::thread([state] { state->ReadStdout(); });
  state->err_reader = std::thread([state] { state->ReadStderr(); });
  return server;
}

errors::Status CodexAppServer::Write(const canonical::Value& message) {
  std::string line;
  if (errors::Status encoded = jsonwriter::AppendValue(line, message); !encoded)
    return errors::Fail(encoded.error());
  line.push_back('\n');
  // The line feed is counted: 131,071 bytes of JSON pass, 131,072 do not.
  if (line.size() > kAppServerMaxRequest) return errors::Fail("acp: request exceeded limit");
  // Held for the whole line so that two messages cannot mix. The write listens to done and not to
  // a request's context.
  std::lock_guard lock(state_->mu);
  return state_->process->Stdin().WriteAll(state_->done.ctx, line);
}

errors::Status CodexAppServer::Notify(std::string_view method) {
  return Write(canonical::Object{{"jsonrpc", "2.0"}, {"method", method}});
}

void CodexAppServer::Close() { state_->Close(); }

// Run one request at a time on a server: lines come from a single queue, and a line with another
// request's id fails the caller that took it.
errors::Result<canonical::Value> CodexAppServer::Request(const sync::Context& ctx,
                                                         std::string_view method,
                                                         canonical::Value params) {
  const bool list = method == "thread/list";
  int64_t id = 0;
  {
    // The lock ends with this block because Write takes the same mutex again. Ids start at 1, so
    // after the handshake the first request of an operation has id 2.
    std::lock_guard lock(state_->mu);
    id = ++state_->next;
  }
  errors::Status written = Write(canonical::Object{
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  // A context that ended also ends the process's streams: its end is the cause then.
  auto ended = [&]() -> std::optional<errors::Error> {
    errors::Status status = ctx.Err();
    if (status) return std::nullopt;
    if (list && errors::Is(status.error(), sync::kErrDeadlineExceeded))
      return Staged("rpc_deadline", status.error());
    return status.error();
  };
  if (!written) {
    if (std::optional<errors::Error> e = ended()) return errors::Fail(*e);
    // A reader that met a bound or the end of the output closed the input under the write: its
    // failure is the cause.
    if (std::optional<errors::Error> e = state_->Queued()) return errors::Fail(*e);
    if (list) return errors::Fail(Staged("rpc_write_failure", written.error()));
    return errors::Fail(written.error());
  }
  for (;;) {
    // Lines are tried before the failure, so an answer already queued here still counts when the
    // process has exited since.
    std::optional<canonical::Value> line = state_->ch.TryRecv();
    std::optional<errors::Error> failure;
    if (!line) failure = state_->err.TryRecv();
    if (!line && !failure) {
      sync::Select select;
      select.Recv<canonical::Value>(
          state_->ch, [&](std::optional<canonical::Value> v) { line = std::move(v); });
      select.Recv<errors::Error>(state_->err,
                                 [&](std::optional<errors::Error> e) { failure = std::move(e); });
      if (select.Wait(ctx) < 0) return errors::Fail(*ended());
    }
    if (failure) {
      // The context is asked first because its end cancels done, and the stdout reader then
      // reports a closed app-server. After a 300 ms deadline the caller thus sees the deadline and
      // not that consequence.
      if (std::optional<errors::Error> e = ended()) {
        state_->err.Send(*failure);
        return errors::Fail(*e);
      }
      // The failure stays for any later request of this process.
      state_->err.Send(*failure);
      return errors::Fail(*failure);
    }
    if (!line) continue;
    const canonical::Value* m = Member(*line, "method");
    const canonical::Value* rid = Member(*line, "id");
    if (m != nullptr && m->IsString()) {
      if (rid == nullptr || rid->IsNull()) continue;  // a notification
      // The result is ignored because the request fails either way. The process stays up, and a
      // later request can still be answered.
      static_cast<void>(Write(canonical::Object{
          {"error", canonical::Object{{"code", -32601},
                                      {"message", "interactive requests are unsupported"}}},
          {"id", *rid},
          {"jsonrpc", "2.0"}}));
      return errors::Fail("acp: interactive request " + std::string(m->AsString()));
    }
    bool matches = false;
    if (rid != nullptr && rid->IsFloat()) {
      const double d = rid->AsFloat();
      // The range check keeps the cast defined, as 9.2e18 lies just below the int64 limit. An id
      // of 1.0 matches request 1.
      matches =
          std::isfinite(d) && std::fabs(d) < 9.2e18 && static_cast<int64_t>(std::trunc(d)) == id;
    } else if (rid != nullptr && rid->IsInt()) {
      matches = rid->AsInt().Int64() == std::pair<int64_t, bool>{id, true};
    }
    if (!matches) return errors::Fail("acp: unknown app-server response");
    const canonical::Value* error = Member(*line, "error");
    if (error == nullptr || error->IsNull()) {
      const canonical::Value* result = Member(*line, "result");
      if (result == nullptr || !result->IsObject())
        return errors::Fail(Staged("parse", errors::Error("acp: malformed app-server result")));
      return *result;
    }
    errors::Error rejected("acp: " + std::string(method) + " rejected");
    // Only a thread/list rejection carries the server's error object on; other methods report just
    // their name.
    if (list) return errors::Fail(*NativeCatalogRejected(*error, rejected));
    return errors::Fail(rejected);
  }
}

errors::Status CodexAppServerClient::With(const sync::Context& ctx, const Operation& op) const {
  errors::Result<std::unique_ptr<CodexAppServer>> started =
      CodexAppServer::Start(exe_, test_args_, cwd, env);
  if (!started) return errors::Fail(Staged("process_start", started.error()));
  std::unique_ptr<CodexAppServer> server = std::move(*started);
  const auto timeout = timeout_.count() > 0 ? timeout_ : kDefaultTimeout;
  // The clock starts once the process runs and spans the handshake and op together.
  auto [op_ctx, cancel] = sync::WithTimeout(ctx, timeout);
  // The deadline (or the caller's end) also releases a write the server does not read.
  auto release = op_ctx.OnDone([state = server->state_] { state->done.cancel(); });
  errors::Status result = [&]() -> errors::Status {
    errors::Result<canonical::Value> init =
        server->Request(op_ctx, "initialize", InitializeParams());
    if (!init) return errors::Fail(Staged("initialize", init.error()));
    if (errors::Status sent = server->Notify("initialized"); !sent) {
      // A reader that closed the input makes this write fail, so its queued failure is the better
      // cause.
      if (std::optional<errors::Error> e = server->state_->Queued()) return errors::Fail(*e);
      return errors::Fail(Staged("initialize", sent.error()));
    }
    return op(*server, op_ctx);
  }();
  // The result is already fixed, so the closed-stream failure that the teardown provokes cannot
  // replace it.
  cancel();
  server.reset();  // closes the process and joins its readers
  return result;
}

}  // namespace darovidiz::acp
