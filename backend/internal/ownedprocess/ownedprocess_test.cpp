/*
 * Runs real commands through Start and checks its refusals, the merging of standard error into
 * standard output, and that killing the group reaches a grandchild. The kill test learns the
 * grandchild's id from the shell's output, so it must read that line before it calls KillTree and
 * then Wait.
 */
#include "internal/ownedprocess/ownedprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace darovidiz::ownedprocess {
namespace {

using namespace std::chrono_literals;

// The environment is set but empty, because Start fails when it is left unset.
StartRequest Request(std::vector<std::string> argv, bool pipe = false, bool merge = false) {
  StartRequest r;
  r.argv = std::move(argv);
  r.env = std::vector<std::string>{};
  r.pipe_stderr = pipe;
  r.merge_stderr = merge;
  return r;
}

TEST(StartTest, RefusalsComeBeforeAnySystemCall) {
  auto [cancelled, cancel] = sync::WithCancel(sync::Background());
  cancel();
  StartRequest inherit = Request({"/bin/true"});
  // Turns the empty environment back into an unset one, the case that must be refused.
  inherit.env.reset();
  struct Case {
    const char* name;
    sync::Context ctx;
    StartRequest request;
    Error want;
  } cases[] = {
      {"no argv", sync::Background(), Request({}), kErrExecutableRequired},
      {"empty executable", sync::Background(), Request({""}), kErrExecutableRequired},
      {"both stderr modes", sync::Background(), Request({"/bin/true"}, true, true),
       kErrStderrModesConflict},
      {"ended context", cancelled, Request({"/bin/true"}), sync::kErrCanceled},
      {"no environment", sync::Background(), inherit, process::kErrEnvironmentRequired},
  };
  for (Case& c : cases) {
    auto got = Start(c.ctx, c.request);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(kErrExecutableRequired.Message(), "owned process: executable is required");
  EXPECT_EQ(kErrStderrModesConflict.Message(), "owned process: stderr modes conflict");
}

TEST(StartTest, MergedStderrArrivesOnStdout) {
  auto p = Start(sync::Background(), Request({"/bin/sh", "-c", "echo err >&2"}, false, true));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Stderr(), nullptr);
  EXPECT_EQ(process::ReadAll(sync::Background(), (*p)->Stdout()).value_or("?"), "err\n");
  EXPECT_TRUE((*p)->Wait(sync::Background()).has_value());
}

TEST(KillTreeTest, TheGroupDiesAndWaitReportsTheSignal) {
  // The shell starts sleep in the background, prints its id and then waits, so both processes are
  // alive when the kill comes.
  auto p = Start(sync::Background(), Request({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}));
  ASSERT_TRUE(p.has_value());
  std::string line;
  char c = 0;
  // Reads byte by byte up to the newline. Reading to the end would block, since the shell and
  // sleep keep the pipe open.
  while (line.find('\n') == std::string::npos) {
    auto n = (*p)->Stdout().Read(sync::Background(), &c, 1);
    ASSERT_TRUE(n.has_value() && *n == 1);
    line += c;
  }
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE((*p)->KillTree().has_value());
  Status waited = (*p)->Wait(sync::Background());
  ASSERT_FALSE(waited.has_value());
  const auto* exit = errors::As<process::ExitError>(waited.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status.signal, SIGKILL);
  bool gone = false;
  // The grandchild is not this process's own child, so it cannot be waited for and is polled
  // instead: up to 6000 rounds of 10 ms, about a minute.
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = !process::Alive(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE((*p)->KillTree().has_value());  // already gone: still success
}

}  // namespace
}  // namespace darovidiz::ownedprocess
