// Native skill timing of the reviewed Codex runtime: with the debug log on, lifecycle and prompt
// requests ask for it with a _meta marker, and the timing the agent returns in the result's
// _meta is checked and written to the debug log. Nothing else depends on these numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace darovidiz::acp {

struct NativeColdSetupTiming {
  int64_t auth_calls = 0, auth_work_ms = 0, config_calls = 0, config_work_ms = 0, route_calls = 0,
          route_work_ms = 0, thread_start_calls = 0, thread_start_work_ms = 0, models_calls = 0,
          models_work_ms = 0, postauth_calls = 0, postauth_work_ms = 0;
  friend bool operator==(const NativeColdSetupTiming&, const NativeColdSetupTiming&) = default;
};

struct NativeSkillTiming {
  int64_t version = 0;
  int64_t refresh_calls = 0, no_cwd_calls = 0, extra_roots_set_calls = 0, skills_list_calls = 0;
  int64_t refresh_work_ms = 0, extra_roots_set_work_ms = 0, skills_list_work_ms = 0;
  std::optional<NativeColdSetupTiming> cold_setup;  // version 2 only
  friend bool operator==(const NativeSkillTiming&, const NativeSkillTiming&) = default;
};

inline constexpr std::string_view kSkillTimingTransport = "codex-acp-1.13.1-addendum-v1";

// The scope of a timed method: "session_new", "session_fork", "session_load", "session_resume",
// "prompt"; empty for every other method.
std::string_view NativeSkillScope(std::string_view method);
// The raw value of the member of a JSON object text; none when the text is no object, has data
// after it, or names the member twice.
std::optional<std::string_view> NativeSkillTimingField(std::string_view raw, std::string_view name);
// The timing a reply's _meta carries for a request of method, when it is within its bounds.
std::optional<NativeSkillTiming> ParseNativeSkillTiming(std::string_view raw_result,
                                                        std::string_view method);
// The timing as the debug event writes it, keys as the agent sent them.
std::string NativeSkillTimingJSON(const NativeSkillTiming& t);

}  // namespace darovidiz::acp
