/*
 * Runs ValidateModelSpeed over a table of host, model, requested speed and fast flag, and checks
 * which combinations pass. Three model shapes feed the table: one that lists its speeds, one that
 * lists none but has fast mode, and one with neither. A rejected row must also carry
 * kErrInvalidRequest and the same fixed message, so a caller can't tell from the error which rule
 * was broken.
 */
#include "sessionhost/host/models/model_controls.h"

#include <gtest/gtest.h>

#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {
namespace {

TEST(ModelSpeed, TheRequestAgainstTheChosenModel) {
  ModelCapability listed;  // lists its speeds
  listed.id = "gpt";
  listed.speeds = {"normal", "fast"};
  ModelCapability fast_only;  // no speeds, fast mode
  fast_only.id = "gpt-fast";
  fast_only.fast = true;
  ModelCapability plain;  // neither
  plain.id = "plain";
  struct Case {
    const char* name;
    std::string host;
    // Points at the models built above, which live as long as the table does.
    const ModelCapability* model;
    std::optional<std::string> speed;
    bool fast;
    bool passes;
  };
  // The name says what a row isolates. "normal" on the listed model passes without the fast flag
  // and fails with it, so that pair shows the flag clashing with the speed, not a speed missing
  // from the list.
  const Case cases[] = {
      {"nothing asked, any model", "opencode", &plain, std::nullopt, false, true},
      {"fast flag on a fast model", "opencode", &fast_only, std::nullopt, true, true},
      {"fast flag on a model without fast", "codex", &plain, std::nullopt, true, false},
      {"ultrafast with the fast flag", "codex", &listed, "ultrafast", true, false},
      {"normal with the fast flag", "codex", &listed, "normal", true, false},
      {"fast with the fast flag, listed", "codex", &listed, "fast", true, true},
      {"an unknown speed", "codex", &listed, "slow", false, false},
      {"normal on another host", "opencode", &listed, "normal", false, false},
      {"fast on claude_code", "claude_code", &fast_only, "fast", false, false},
      {"listed normal", "codex", &listed, "normal", false, true},
      {"listed fast", "codex", &listed, "fast", false, true},
      {"ultrafast not listed", "codex", &listed, "ultrafast", false, false},
      {"no speeds: normal", "codex", &plain, "normal", false, true},
      {"no speeds: fast without fast mode", "codex", &plain, "fast", false, false},
      {"no speeds: fast with fast mode", "codex", &fast_only, "fast", false, true},
      {"no speeds: ultrafast", "codex", &fast_only, "ultrafast", false, false},
  };
  for (const Case& c : cases) {
    TurnRequest r;
    r.speed = c.speed;
    r.fast = c.fast;
    const Status s = ValidateModelSpeed(c.host, *c.model, r);
    EXPECT_EQ(s.has_value(), c.passes) << c.name;
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest)) << c.name;
      EXPECT_EQ(s.error().Message(), "invalid session host request") << c.name;
    }
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
