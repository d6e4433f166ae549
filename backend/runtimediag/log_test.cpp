#include "runtimediag/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/fs/fs_error.h"
#include "platform/process/process.h"

namespace darovidiz::runtimediag {
namespace {

namespace time = platform::time;

Event Base() {
  Event e;
  e.component = "acp";
  e.level = "info";
  e.code = "acp_request";
  e.phase = "session_new";
  e.outcome = "ok";
  return e;
}

// The JSON object of a formatted line, checked by the general JSON reader.
canonical::Value Object(const std::string& line) {
  EXPECT_TRUE(line.starts_with(kLinePrefix));
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto v = canonical::DecodeLenient(line.substr(kLinePrefix.size()));
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : canonical::Value();
}

TEST(FormatEvent, DroppedEvents) {
  struct Case {
    std::string label;
    void (*change)(Event&);
  } cases[] = {
      {"upper-case component", [](Event& e) { e.component = "ACP"; }},
      {"debug level", [](Event& e) { e.level = "debug"; }},
      {"code with hyphen", [](Event& e) { e.code = "a-b"; }},
      {"upper-case code", [](Event& e) { e.code = "Acp"; }},
      {"empty phase", [](Event& e) { e.phase = ""; }},
      {"97-byte code", [](Event& e) { e.code = std::string(97, 'a'); }},
      {"outcome canceled", [](Event& e) { e.outcome = "canceled"; }},
      {"executable with LF", [](Event& e) { e.executable = "/bin/a\nb"; }},
      {"error type with CR", [](Event& e) { e.error_type = "a\rb"; }},
      {"correlation too long", [](Event& e) { e.correlation = std::string(4097, 'c'); }},
  };
  for (const Case& c : cases) {
    Event e = Base();
    c.change(e);
    EXPECT_FALSE(FormatEvent(e).has_value()) << c.label;
  }
  Event ok = Base();
  ok.code = std::string(96, 'a');
  ok.outcome = "cancelled";
  EXPECT_TRUE(FormatEvent(ok).has_value());
}

TEST(FormatEvent, MembersInOrderAndCleared) {
  Event e = Base();
  e.schema_version = 7;
  e.duration_ms = -5;
  e.pid = 0;
  e.version = "";
  e.method = "session/new";
  e.error_message = "first line\r\nsecond Authorization: Bearer abcdef";
  e.rpc_code = -32603;
  e.rpc_guard = "something_else";
  e.rpc_service = "session";
  e.rpc_error_name = "APIError";
  e.trace_id = "0f8e6c2a-1b3d-4c5e-9f70-123456789abc";
  const std::string line = FormatEvent(e).value();
  EXPECT_EQ(line,
            std::string(kLinePrefix) +
                R"({"schema_version":1,"component":"acp","level":"info","code":"acp_request",)"
                R"("phase":"session_new","outcome":"ok","duration_ms":0,"method":"session/new",)"
                R"("error_message":"first line\\r\\nsecond Authorization:[REDACTED]",)"
                R"("rpc_code":-32603,"trace_id":"0f8e6c2a-1b3d-4c5e-9f70-123456789abc"})"
                "\n");
  Object(line);

  // The service members survive only for a prompt's internal error.
  Event prompt = Base();
  prompt.phase = "prompt_result";
  prompt.method = "session/prompt";
  prompt.rpc_code = -32603;
  prompt.rpc_service = "session";
  prompt.rpc_error_name = "APIError";
  const canonical::Value kept = Object(FormatEvent(prompt).value());
  EXPECT_NE(kept.AsObject().Find("rpc_service"), nullptr);
  EXPECT_NE(kept.AsObject().Find("rpc_error_name"), nullptr);
  prompt.phase = "prompt_dispatch";
  const canonical::Value cleared = Object(FormatEvent(prompt).value());
  EXPECT_EQ(cleared.AsObject().Find("rpc_service"), nullptr);
  EXPECT_EQ(cleared.AsObject().Find("rpc_error_name"), nullptr);
}

TEST(TraceID, Forms) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"0f8e6c2a-1b3d-4c5e-9f70-123456789abc", true},
      {"0f8e6c2a-1b3d-4c5e-bf70-123456789abc", true},
      {"0F8E6C2A-1B3D-4C5E-9F70-123456789ABC", false},
      {"0f8e6c2a-1b3d-4c5e-cf70-123456789abc", false},
      {"0f8e6c2a-1b3d-3c5e-9f70-123456789abc", false},
      {"0f8e6c2a1b3d-4c5e-9f70-123456789abcd", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidTraceID(c.id), c.valid) << c.id;
    const auto ctx = WithTraceID(platform::sync::Background(), c.id);
    EXPECT_EQ(TraceID(ctx), c.valid ? c.id : "") << c.id;
  }
  EXPECT_EQ(TraceID(platform::sync::Background()), "");
}

struct Sink {
  std::mutex mu;
  std::condition_variable grew;
  std::vector<std::string> lines;
  void Add(std::string_view l) {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    }
    grew.notify_all();
  }
  // Waits, at most a generous while, until n lines were written.
  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    grew.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

TEST(Log, RateWindowsPerLevel) {
  auto clock = std::make_shared<time::FixedClock>(time::Instant{1000, 0});
  Sink sink;
  auto log = Log::New([&](std::string_view l) { sink.Add(l); }, clock);
  ASSERT_NE(log, nullptr);
  Event error = Base();
  error.level = "error";
  error.outcome = "error";
  auto round = [&](int info_n, int error_n) {
    for (int i = 0; i < info_n; ++i) log->Emit(Base());
    for (int i = 0; i < error_n; ++i) log->Emit(error);
  };
  round(100, 70);  // 100 info, 64 error accepted
  clock->Advance(500'000'000);
  round(40, 0);  // 28 more info in the same window
  // The first window filled the queue (192) to its bound; on a busy machine the writer may not
  // have taken a line yet, so the new window starts once the queue is drained.
  sink.WaitFor(128 + 64);
  clock->Advance(600'000'000);
  round(0, 10);  // a new window
  // Close waits only a short while for the writer, so on a busy machine the test waits for the
  // lines it expects before it closes; any line accepted beyond them would still be counted.
  sink.WaitFor(128 + 74);
  log.reset();
  int info = 0, errors_seen = 0;
  for (const std::string& l : sink.lines) {
    (l.find(R"("level":"error")") != std::string::npos ? errors_seen : info)++;
  }
  EXPECT_EQ(info, 128);
  EXPECT_EQ(errors_seen, 74);
}

TEST(Log, AFullQueueDropsAndCloseDoesNotWaitForABlockedWriter) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> written{0};
  std::atomic<bool> holding{false};
  auto clock = std::make_shared<time::FixedClock>(time::Instant{1000, 0});
  auto log = Log::New(
      [&](std::string_view) {
        holding = true;
        released.wait();
        ++written;
      },
      clock);
  // The writer holds the first line; 192 more fill the queue; the rest are dropped. Spread over
  // two windows, so that the budget of 128 info lines a second is not what drops them.
  log->Emit(Base());
  while (!holding) std::this_thread::yield();
  for (int i = 0; i < 119; ++i) log->Emit(Base());
  clock->Advance(1'000'000'000);
  for (int i = 0; i < 120; ++i) log->Emit(Base());
  log->Close();       // returns although the writer is blocked
  log->Emit(Base());  // after Close: dropped
  release.set_value();
  log.reset();  // joins the writer, which writes what was queued
  EXPECT_EQ(written.load(), 1 + 192);
}

// An output nobody reads (a pipe whose reader never reads, as a daemon's standard error left
// unread): dropping the log neither writes on for ever nor waits for ever; the task is let go,
// and ends once its output takes the line.
TEST(Log, DroppingItNeverWaitsForAnOutputNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> writing{false}, wrote{false};
  auto log = Log::New([&, fd = fds[1]](std::string_view) {
    writing = true;
    const std::string more_than_the_pipe_holds(1 << 20, 'x');
    size_t at = 0;
    while (at < more_than_the_pipe_holds.size()) {
      const ssize_t n =
          ::write(fd, more_than_the_pipe_holds.data() + at, more_than_the_pipe_holds.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    wrote = true;
  });
  log->Emit(Base());
  while (!writing) std::this_thread::yield();
  log.reset();  // returns though the writer is blocked
  EXPECT_FALSE(wrote.load());
  // The reader comes back: the task writes its line out and ends.
  std::string drained(1 << 20, '\0');
  size_t got = 0;
  while (got < drained.size()) {
    const ssize_t n = ::read(fds[0], drained.data() + got, drained.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, drained.size());
  while (!wrote) std::this_thread::yield();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Log, NoWriterNoLog) {
  EXPECT_EQ(Log::New(nullptr), nullptr);
  Emit(nullptr, Base());
  Close(nullptr);
}

// The error of starting a program that does not exist.
platform::errors::Error SpawnMissing() {
  platform::process::SpawnOptions o;
  o.argv = {"/nonexistent/darovidiz-test-program"};
  o.env = std::vector<std::string>{};
  auto child = platform::process::Spawn(platform::sync::Background(), std::move(o));
  EXPECT_FALSE(child.has_value());
  return child ? platform::errors::Error("spawn unexpectedly started") : child.error();
}

TEST(ApplyError, Classes) {
  namespace errors = platform::errors;
  namespace process = platform::process;
  struct Case {
    std::string label;
    errors::Error err;
    std::string type, message, outcome, path;
    std::optional<int64_t> exit_code;
    std::optional<uint32_t> errno_value;
  } cases[] = {
      {"cancelled",
       errors::Wrap(platform::sync::kErrCanceled, "x"),
       "context_canceled",
       "context canceled",
       "cancelled",
       "",
       {},
       {}},
      {"deadline",
       platform::sync::kErrDeadlineExceeded,
       "context_deadline",
       "context deadline exceeded",
       "error",
       "",
       {},
       {}},
      {"path",
       platform::fs::SysError("open", "/a/b", ENOENT),
       "os_path",
       std::strerror(ENOENT),
       "error",
       "/a/b",
       {},
       ENOENT},
      {"link",
       platform::fs::SysError2("rename", "/old", "/new", EXDEV),
       "os_link",
       std::strerror(EXDEV),
       "error",
       "/old",
       {},
       EXDEV},
      {"exit 3",
       process::ExitErrorOf({3, 0}).error(),
       "process_exit",
       "process exited with code 3",
       "error",
       "",
       3,
       {}},
      {"signal",
       process::ExitErrorOf({-1, 9}).error(),
       "process_exit",
       "process exited with code -1",
       "error",
       "",
       -1,
       {}},
      {"process layer",
       errors::Wrap(SpawnMissing(), "acp: start"),
       "os_error",
       std::strerror(ENOENT),
       "error",
       "",
       {},
       ENOENT},
      {"errno before exit status",
       errors::Wrap(errors::WithErrno("process: wait: x", ECHILD), "acp: process wait failed"),
       "os_error",
       std::strerror(ECHILD),
       "error",
       "",
       {},
       ECHILD},
      {"eof", errors::Wrap(jsonrpc::kErrEndOfInput, "read"), "eof", "EOF", "error", "", {}, {}},
      {"unexpected eof",
       errors::Wrap(jsonrpc::kErrUnexpectedEndOfInput, "read"),
       "unexpected_eof",
       "unexpected EOF",
       "error",
       "",
       {},
       {}},
      {"other", errors::Error("boom"), "unclassified", "kept", "error", "", {}, {}},
  };
  for (const Case& c : cases) {
    Event e = Base();
    e.error_message = "kept";
    ApplyError(e, c.err);
    EXPECT_EQ(e.level, "error") << c.label;
    EXPECT_EQ(e.error_type, c.type) << c.label;
    EXPECT_EQ(e.error_message, c.message) << c.label;
    EXPECT_EQ(e.outcome, c.outcome) << c.label;
    EXPECT_EQ(e.path, c.path) << c.label;
    EXPECT_EQ(e.exit_code, c.exit_code) << c.label;
    EXPECT_EQ(e.errno_value, c.errno_value) << c.label;
  }
}

}  // namespace
}  // namespace darovidiz::runtimediag
