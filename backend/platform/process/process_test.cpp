#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/testutil.h"

namespace darovidiz::platform::process {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNoEnv = {};

using testutil::TempDir;

SpawnOptions Opts(std::vector<std::string> argv, std::optional<std::vector<std::string>> env,
                  StderrMode mode = StderrMode::kDrop, std::string dir = "") {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.stderr_mode = mode;
  o.dir = std::move(dir);
  return o;
}

std::unique_ptr<Child> MustSpawn(SpawnOptions o) {
  auto child = Spawn(sync::Background(), std::move(o));
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().Message());
  return child ? std::move(*child) : nullptr;
}

// Runs a shell script with the given environment; gives its standard output and status.
struct Ran {
  std::string out;
  ExitStatus status;
};
Ran RunSh(const std::string& script, std::vector<std::string> env = {},
          StderrMode mode = StderrMode::kDrop, std::string dir = "") {
  auto child = MustSpawn(Opts({"/bin/sh", "-c", script}, env, mode, dir));
  if (!child) return {};
  child->Stdin().Close();
  Ran r;
  r.out = ReadAll(sync::Background(), child->Stdout()).value_or("<read failed>");
  r.status = child->Wait(sync::Background()).value_or(ExitStatus{});
  return r;
}

// Waits (at most a minute) until no process has the pid any more.
bool Gone(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SpawnTest, RefusedRequestsStartNothing) {
  auto [cancelled, cancel] = sync::WithCancel(sync::Background());
  cancel();
  struct Case {
    const char* name;
    sync::Context ctx;
    SpawnOptions options;
    Error want;
  } cases[] = {
      {"empty argv", sync::Background(), Opts({}, kNoEnv), kErrExecutableRequired},
      {"empty executable", sync::Background(), Opts({"", "x"}, kNoEnv), kErrExecutableRequired},
      {"no environment", sync::Background(), Opts({"/bin/true"}, std::nullopt),
       kErrEnvironmentRequired},
      {"NUL in argument", sync::Background(), Opts({"/bin/true", std::string("a\0b", 3)}, kNoEnv),
       kErrInvalidArgument},
      {"NUL in environment", sync::Background(),
       Opts({"/bin/true"}, std::vector<std::string>{std::string("A=\0", 3)}), kErrInvalidArgument},
      {"ended context", cancelled, Opts({"/bin/true"}, kNoEnv), sync::kErrCanceled},
  };
  for (Case& c : cases) {
    auto got = Spawn(c.ctx, c.options);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
}

TEST(SpawnTest, MissingExecutableAndDirectoryFail) {
  TempDir tmp;
  auto missing = Spawn(sync::Background(), Opts({tmp.Join("nothing")}, kNoEnv));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("process: spawn"), std::string::npos);
  EXPECT_EQ(errors::SystemErrnoOf(missing.error()), ENOENT);
  auto no_dir =
      Spawn(sync::Background(), Opts({"/bin/true"}, kNoEnv, StderrMode::kDrop, tmp.Join("no")));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(errors::SystemErrnoOf(no_dir.error()), ENOENT);
}

// With SIGCHLD ignored the system reaps children itself, so waiting for one fails: that is an
// error of its own carrying the errno, never an exit status.
TEST(WaitTest, AWaitThatFailsIsNoExitStatus) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto child = MustSpawn(Opts({"/bin/sh", "-c", "exit 3"}, kNoEnv));
  ASSERT_NE(child, nullptr);
  auto waited = child->Wait(sync::Background());
  auto again = child->Wait(sync::Background());
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(waited.has_value()) << "exit code " << waited->code;
  EXPECT_EQ(waited.error().Message(), std::string("process: wait: ") + std::strerror(ECHILD));
  EXPECT_EQ(errors::SystemErrnoOf(waited.error()), ECHILD);
  EXPECT_EQ(errors::As<ExitError>(waited.error()), nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), waited.error().Message());
  EXPECT_FALSE(child->Exited().has_value());
}

TEST(SpawnTest, ChildGetsExactlyTheGivenEnvironment) {
  ASSERT_EQ(::setenv("DZ_PROCESS_TEST_SECRET", "leak", 1), 0);
  Ran r = RunSh("env | sort", {"B=2", "A=1"});
  ::unsetenv("DZ_PROCESS_TEST_SECRET");
  // sh adds PWD (and may add SHLVL, _) of its own; nothing of ours beyond the two.
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("PWD=", 0) == 0 || l.rfind("SHLVL=", 0) == 0 || l.rfind("_=", 0) == 0) continue;
    got.push_back(l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2"}));

  auto env = MustSpawn(Opts({"/usr/bin/env"}, kNoEnv));
  env->Stdin().Close();
  EXPECT_EQ(ReadAll(sync::Background(), env->Stdout()).value_or("?"), "");
  EXPECT_TRUE(env->Wait(sync::Background())->Success());
}

TEST(SpawnTest, NameWithoutSlashIsFoundOnTheDaemonsPath) {
  auto child = MustSpawn(Opts({"echo", "hi"}, kNoEnv));
  EXPECT_EQ(ReadAll(sync::Background(), child->Stdout()).value_or("?"), "hi\n");
}

TEST(SpawnTest, WorkingDirectory) {
  TempDir tmp;
  EXPECT_EQ(RunSh("pwd -P", {}, StderrMode::kDrop, tmp.path()).out, tmp.path() + "\n");
}

TEST(SpawnTest, StderrModes) {
  const std::string script = "echo out; echo err >&2";
  EXPECT_EQ(RunSh(script, {}, StderrMode::kDrop).out, "out\n");
  EXPECT_EQ(RunSh(script, {}, StderrMode::kMerge).out, "out\nerr\n");

  auto merged = MustSpawn(Opts({"/bin/true"}, kNoEnv, StderrMode::kMerge));
  EXPECT_EQ(merged->Stderr(), nullptr);

  auto piped = MustSpawn(Opts({"/bin/sh", "-c", script}, kNoEnv, StderrMode::kPipe));
  ASSERT_NE(piped->Stderr(), nullptr);
  EXPECT_EQ(ReadAll(sync::Background(), piped->Stdout()).value_or("?"), "out\n");
  EXPECT_EQ(ReadAll(sync::Background(), *piped->Stderr()).value_or("?"), "err\n");
}

TEST(SpawnTest, ChildHasDefaultSignalsAndNoInheritedDescriptors) {
  // The daemon ignores SIGPIPE; the child must not inherit that, nor a descriptor left open
  // without close-on-exec.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int stray = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(stray, 57);
  Ran r = RunSh("grep SigIgn /proc/self/status; ls /proc/self/fd");
  ::close(stray);
  std::istringstream lines(r.out);
  std::string l;
  std::getline(lines, l);
  ASSERT_EQ(l.rfind("SigIgn:\t", 0), 0u) << r.out;
  const unsigned long long ignored = std::stoull(l.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
  for (; std::getline(lines, l);) {
    // ls itself holds one descriptor on the directory it lists.
    EXPECT_NE(l, std::to_string(stray)) << r.out;
  }
}

TEST(SpawnTest, ChildLeadsItsOwnProcessGroup) {
  auto child = MustSpawn(Opts({"/bin/sleep", "60"}, kNoEnv));
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());
  EXPECT_NE(::getpgid(child->Pid()), ::getpgid(0));
}

TEST(ExitTest, StatusesAndTheirErrors) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* text;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -9 $$", -1, SIGKILL, "signal: killed"},
      {"kill -15 $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const Case& c : cases) {
    Ran r = RunSh(c.script);
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    Status err = ExitErrorOf(r.status);
    if (c.text[0] == '\0') {
      EXPECT_TRUE(err.has_value()) << c.script;
      continue;
    }
    ASSERT_FALSE(err.has_value()) << c.script;
    EXPECT_EQ(err.error().Message(), c.text);
    const ExitError* detail = errors::As<ExitError>(err.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->status.signal, c.signal);
  }
}

TEST(KillTest, GroupKillTakesGrandchildrenAndRepeats) {
  // The shell starts a grandchild in the background and reports its pid, then waits.
  auto child = MustSpawn(Opts({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, kNoEnv));
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    auto n = child->Stdout().Read(sync::Background(), &c, 1);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, 1u);
    line += c;
  }
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(Alive(grandchild));
  EXPECT_EQ(::getpgid(grandchild), child->Pid());

  ASSERT_TRUE(child->KillGroup().has_value());
  auto status = child->Wait(sync::Background());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(Gone(grandchild));
  // The group is gone: another kill still succeeds.
  EXPECT_TRUE(child->KillGroup().has_value());
  EXPECT_TRUE(child->KillGroup().has_value());
}

TEST(WaitTest, DeadlineEndsTheWaitNotTheChild) {
  auto child = MustSpawn(Opts({"/bin/sleep", "60"}, kNoEnv));
  auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 20ms);
  auto waited = child->Wait(ctx);
  cancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(errors::Is(waited.error(), sync::kErrDeadlineExceeded));
  EXPECT_FALSE(child->Exited().has_value());
  EXPECT_TRUE(Alive(child->Pid()));
  // Two waiters at once both see the end.
  std::thread other([&] { EXPECT_EQ(child->Wait(sync::Background())->signal, SIGKILL); });
  ASSERT_TRUE(child->KillGroup().has_value());
  EXPECT_EQ(child->Wait(sync::Background())->signal, SIGKILL);
  other.join();
}

// Both ways of reading: at once, and after waiting for the stream to be readable.
using ReadFn = Result<size_t> (Stream::*)(const sync::Context&, char*, size_t);
const std::vector<std::pair<const char*, ReadFn>> kReads = {
    {"Read", &Stream::Read}, {"ReadAfterWait", &Stream::ReadAfterWait}};

TEST(StreamTest, BlockedReadEndsWithContextOrClose) {
  for (const auto& [name, read] : kReads) {
    SCOPED_TRACE(name);
    auto child = MustSpawn(Opts({"/bin/sleep", "60"}, kNoEnv));
    char buf[16];
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto r = (child->Stdout().*read)(ctx, buf, sizeof buf);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), sync::kErrCanceled));

    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      child->Stdout().Close();
    });
    r = (child->Stdout().*read)(sync::Background(), buf, sizeof buf);
    closer.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), kErrClosed));
    // Closed for good.
    EXPECT_TRUE(
        errors::Is((child->Stdout().*read)(sync::Background(), buf, 1).error(), kErrClosed));
  }
}

// What is there already is read without waiting for more; the end of the output reads as 0.
TEST(StreamTest, ReadsTakeWhatIsThereAndSeeTheEnd) {
  for (const auto& [name, read] : kReads) {
    SCOPED_TRACE(name);
    auto child = MustSpawn(Opts({"/bin/sh", "-c", "printf ab; sleep 0.1; printf cd"}, kNoEnv));
    std::this_thread::sleep_for(50ms);
    char buf[16];
    auto r = (child->Stdout().*read)(sync::Background(), buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(buf, *r), "ab");
    r = (child->Stdout().*read)(sync::Background(), buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(buf, *r), "cd");
    r = (child->Stdout().*read)(sync::Background(), buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(child->Wait(sync::Background())->Success());
  }
}

// The open descriptors of this process.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads until the stream ends.
std::string ReadOut(Stream& s) { return ReadAll(sync::Background(), s).value_or("<read failed>"); }

// Every wait of a thread goes through one wake-up descriptor: what an earlier wait left in it
// neither ends a later wait early nor stops it from waking, and waiting opens nothing new.
TEST(StreamTest, AThreadsWaitsShareOneWakeUpAndStayExact) {
  auto idle = MustSpawn(Opts({"/bin/sleep", "60"}, kNoEnv));
  char buf[16];
  auto cancelled_read = [&] {
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto r = idle->Stdout().Read(ctx, buf, sizeof buf);
    canceller.join();
    return !r.has_value() && errors::Is(r.error(), sync::kErrCanceled);
  };
  ASSERT_TRUE(cancelled_read());
  const size_t open = OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto late = MustSpawn(Opts({"/bin/sh", "-c", "sleep 0.1; echo late"}, kNoEnv));
    EXPECT_EQ(ReadOut(late->Stdout()), "late\n");
    EXPECT_TRUE(late->Wait(sync::Background())->Success());
    EXPECT_TRUE(cancelled_read());
  }
  EXPECT_EQ(OpenDescriptors(), open);
}

TEST(StreamTest, WriteToAChildThatDoesNotReadStallsUntilTheDeadline) {
  auto child = MustSpawn(Opts({"/bin/sleep", "60"}, kNoEnv));
  const std::string block(1 << 20, 'x');  // more than a pipe holds
  auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 50ms);
  Status s = child->Stdin().WriteAll(ctx, block);
  cancel();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), sync::kErrDeadlineExceeded));
}

// The hook before a write's first wait runs once when the pipe is full and never when the data
// fits at once.
TEST(StreamTest, AWriteCallsItsHookOnceBeforeItFirstWaits) {
  auto child = MustSpawn(Opts({"/bin/sleep", "60"}, kNoEnv));
  int calls = 0;
  auto count = [&] { ++calls; };
  ASSERT_TRUE(child->Stdin().WriteAll(sync::Background(), "small\n", count).has_value());
  EXPECT_EQ(calls, 0);
  const std::string block(1 << 20, 'x');  // more than a pipe holds
  auto [ctx, cancel] = sync::WithTimeout(sync::Background(), 50ms);
  Status s = child->Stdin().WriteAll(ctx, block, count);
  cancel();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), sync::kErrDeadlineExceeded));
  EXPECT_EQ(calls, 1);
}

// A write tells what it got done: all of what fits, nothing under a context that has ended, and
// the part a full pipe took before the wait that was ended.
TEST(StreamTest, AWriteTellsWhatLeftAndWhetherItWaited) {
  auto child = MustSpawn(Opts({"/bin/sleep", "60"}, kNoEnv));
  Stream::WriteProgress progress;
  std::atomic<bool> waiting{false};
  ASSERT_TRUE(child->Stdin().WriteAll(sync::Background(), "small\n", nullptr, progress, &waiting));
  EXPECT_EQ(progress.written, 6u);
  EXPECT_FALSE(progress.waited);

  auto [ended, end] = sync::WithCancel(sync::Background());
  end();
  EXPECT_FALSE(child->Stdin().WriteAll(ended, "more\n", nullptr, progress, &waiting));
  EXPECT_EQ(progress.written, 0u);
  EXPECT_FALSE(progress.waited);

  // The wait is ended once another thread has seen it (or given up looking after a minute).
  const std::string block(1 << 20, 'x');  // more than a pipe holds
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  bool seen_waiting = false;
  std::thread watch([&] {
    for (int i = 0; i < 60000 && !seen_waiting; ++i) {
      seen_waiting = waiting.load();
      if (!seen_waiting) std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  Status s = child->Stdin().WriteAll(ctx, block, nullptr, progress, &waiting);
  watch.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), sync::kErrCanceled));
  EXPECT_GT(progress.written, 0u);
  EXPECT_LT(progress.written, block.size());
  EXPECT_TRUE(progress.waited);
  EXPECT_TRUE(seen_waiting);
  EXPECT_FALSE(waiting.load());
}

TEST(StreamTest, WriteToAChildThatEndedIsAnErrorNotASignal) {
  auto child = MustSpawn(Opts({"/bin/true"}, kNoEnv));
  ASSERT_TRUE(child->Wait(sync::Background())->Success());
  Status s = child->Stdin().WriteAll(sync::Background(), "hello\n");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("process: write"), std::string::npos);
}

TEST(StreamTest, EchoRoundTrip) {
  auto child = MustSpawn(Opts({"/bin/cat"}, kNoEnv));
  const std::string text(200000, 'a');
  std::thread writer([&] {
    EXPECT_TRUE(child->Stdin().WriteAll(sync::Background(), text).has_value());
    child->Stdin().Close();
  });
  EXPECT_EQ(ReadAll(sync::Background(), child->Stdout()).value_or("?"), text);
  writer.join();
  EXPECT_TRUE(child->Wait(sync::Background())->Success());
}

// The soft bound on descriptors goes up to the hard bound for this process, while the children it
// starts afterwards begin with the bound it was given (their limits file says so while they run);
// the process's bound is put back after.
TEST(DescriptorLimitTest, TheSoftBoundRisesToTheHardBound) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 512) GTEST_SKIP() << "hard descriptor bound " << was.rlim_max;
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{was};
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(*raised, static_cast<uint64_t>(was.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
  EXPECT_EQ(now.rlim_max, was.rlim_max);
  EXPECT_EQ(RunSh("ulimit -Sn").out, "256\n");
  // A child that waits for its input: its limits file, read while it runs.
  auto child = MustSpawn(Opts({"/bin/cat"}, kNoEnv));
  ASSERT_TRUE(child);
  std::string limits;
  {
    std::ifstream in("/proc/" + std::to_string(child->Pid()) + "/limits");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Max open files")) limits = line;
    }
  }
  child->Stdin().Close();
  EXPECT_TRUE(child->Wait(sync::Background())->Success());
  std::istringstream fields(limits.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "256") << limits;
  EXPECT_EQ(hard, std::to_string(was.rlim_max)) << limits;
  // Already at the hard bound: nothing changes, and the children get that bound.
  raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(*raised, static_cast<uint64_t>(was.rlim_max));
  EXPECT_EQ(RunSh("ulimit -Sn").out, std::to_string(was.rlim_max) + "\n");
}

}  // namespace
}  // namespace darovidiz::platform::process
