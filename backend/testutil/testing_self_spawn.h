// Test support for tests that run several copies of their own test binary at once (several
// processes writing one store file): start this binary again on one test, with extra
// environment variables, and wait for it.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace darovidiz::testutil {

// Starts this test binary on the tests gtest_filter names, with the environment of this
// process (less the GTEST_ variables of a sharded run) and the given variables added; its
// process id, or -1 (a test failure) when it could not start.
inline pid_t SpawnSelf(const std::string& gtest_filter,
                       const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!entry.starts_with("GTEST_")) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : variables) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// Waits for a spawned copy; true when it exited with status 0 (else a test failure).
inline bool WaitSelf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid " << pid;
    return false;
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(ok) << "copy exit status " << status;
  return ok;
}

}  // namespace darovidiz::testutil
