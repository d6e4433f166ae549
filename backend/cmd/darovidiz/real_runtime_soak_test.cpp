// A long session on the packaged Qwen Code through `darovidiz serve`, against the loopback model:
// the daemon's resident memory over 2,000 turns of one session. Outside the default run (its
// name starts with DISABLED_); run it with --gtest_also_run_disabled_tests and
// --gtest_filter='*TwoThousandTurns*'. It prints the growth per turn after the first 200.
//
// What grows over these turns is bounded caches that have not filled yet, not a leak:
// - the session journal's SQLite page cache (the default cache_size, about 2 MiB), full within
//   the first thousand turns;
// - Journal's decoded public events (kDecodedEvents texts, about two a turn, some 900 bytes
//   each with the text), cleared whole when full, that is at about turn 2,000;
// - the journal's change keys (sync::Changes, one per turn, kLetGoAbove keys), let go of at
//   turn 4,096.
// Together with the allocator's free lists they account for the slope this test reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/darovidiz/real_runtimes_testing.h"
#include "cmd/darovidiz/serve_testing.h"

namespace darovidiz::cmd {
namespace {

using testing::Py;

class SoakServe : public testing::QwenServe {
 protected:
  // Under the sanitizers freed memory is let go at once rather than held in quarantine, so that
  // the figure is the daemon's own.
  std::vector<std::string> ServeEnvironment() override {
    return {
        "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
        "allocator_release_to_os_interval_ms=0"};
  }
  int64_t RSS() {
    const std::string status =
        testing::ProcFile("/proc/" + std::to_string(daemon_->child().Pid()) + "/status");
    const size_t at = status.find("\nVmRSS:");
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + 7));
  }
};

TEST_F(SoakServe, DISABLED_TwoThousandTurnsOnOneSession) {
  const char* set = std::getenv("DAROVIDIZ_SOAK_TURNS");
  const int turns = set != nullptr && *set != '\0' ? std::atoi(set) : 2000;
  ASSERT_NO_FATAL_FAILURE(LeaseAndSession());
  model_->Script(R"({"answers":[],"fallback":{"text":"Noted."}})");
  int64_t at_200 = 0;
  for (int i = 1; i <= turns; ++i) {
    // The lease is renewed as the page renews it while it works.
    if (i % 20 == 0) Host("GET", "/v1/runtime");
    const std::string turn = RunTurn("soak-" + std::to_string(i), "Say noted.");
    ASSERT_EQ(Py("d=json.loads(data)\nprint(d['turn']['status'])", turn), "completed\n")
        << i << ": " << turn;
    if (i == 200) at_200 = RSS();
    if (i % 100 == 0) {
      std::printf("turn %d: RSS %lld kB\n", i, static_cast<long long>(RSS()));
      std::fflush(stdout);  // read while it runs, also through a pipe
    }
  }
  const int64_t end = RSS();
  if (turns > 200) {
    std::printf("RSS %lld kB after 200 turns, %lld kB after %d: %.2f kB a turn\n",
                static_cast<long long>(at_200), static_cast<long long>(end), turns,
                static_cast<double>(end - at_200) / (turns - 200));
  }
}

}  // namespace
}  // namespace darovidiz::cmd
