/*
 * Parks the calling thread on a marker file when DAROVIDIZ_TEST_SEAMS is defined and does nothing
 * otherwise. The public functions differ only in the variable and file name they pass to
 * HoldForTests.
 */
#include "sessionhost/host/turns/preparation_hold.h"

#include <string>

#ifdef DAROVIDIZ_TEST_SEAMS
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#endif

namespace darovidiz::sessionhost::host {

namespace {

void HoldForTests(const char* variable, const platform::sync::Context& ctx, std::string_view key) {
#ifdef DAROVIDIZ_TEST_SEAMS
  const char* folder = std::getenv(variable);
  if (folder == nullptr || *folder == '\0') return;
  // A key is letters, digits, '_' and '-': it names a file of the folder and nothing else.
  const std::filesystem::path armed = std::filesystem::path(folder) / std::string(key);
  // With an error code, a failed lookup reads as false instead of throwing, so an unreadable
  // folder means no hold.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(armed, ec)) return;
  // The temporary stream closes at the end of this statement, so the marker is on disk before the
  // wait begins.
  std::ofstream(armed.string() + ".reached") << "held\n";
  while (std::filesystem::exists(armed, ec) && ctx.Err().has_value())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
#else
  (void)variable;
  (void)ctx;
  (void)key;
#endif
}

}  // namespace

void HoldPreparationForTests(const platform::sync::Context& ctx, std::string_view key) {
  HoldForTests("DAROVIDIZ_TEST_HOLD_PREPARATION", ctx, key);
}

void HoldTurnEndForTests(const platform::sync::Context& ctx, std::string_view key) {
  HoldForTests("DAROVIDIZ_TEST_HOLD_TURN_END", ctx, key);
}

void HoldReconnectForTests(const platform::sync::Context& ctx, std::string_view key) {
  HoldPreparationForTests(ctx, key);
}

void HoldMovedTurnForTests(const platform::sync::Context& ctx, std::string_view key) {
  // Key "k1" waits on "k1-moved" and marks "k1-moved.reached", so this hold can be armed without
  // the one at "k1".
  HoldPreparationForTests(ctx, std::string(key) + "-moved");
}

}  // namespace darovidiz::sessionhost::host
