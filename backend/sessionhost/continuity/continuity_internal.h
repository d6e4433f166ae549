// What the continuity controls' files share.
#pragma once

#include <string_view>

#include "sessionhost/host/continuity.h"

namespace darovidiz::sessionhost::continuity {

// The operations of the controls, as their intents name them.
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kResume = "resume";

// Whether the control names a turn.
inline bool TurnGiven(const host::ContinuityControl& c) {
  return !c.turn.IsAbsent() && !c.turn.IsNull();
}

}  // namespace darovidiz::sessionhost::continuity
