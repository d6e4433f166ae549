/*
 * Reads timing counters out of an agent's reply and writes them back as JSON. Parsing narrows the
 * raw text first to _meta, then to the timing member, and decodes only that small piece. Member
 * counts, version and ranges are then checked, and a single miss drops the whole timing, so a
 * caller gets a complete record or none. Version 2 adds a block of set-up steps and is accepted
 * for session/new alone.
 */
#include "acp/connection/native_skill_timing.h"

#include <array>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/text/text.h"
#include "runtimediag/line_writer.h"

namespace darovidiz::acp {
namespace {

constexpr int64_t kMaxCalls = 1024;
// A day in milliseconds, 24 * 60 * 60 * 1000; like kMaxCalls it is itself still allowed.
constexpr int64_t kMaxWorkMS = 86400000;

// None for a missing key, a value that is no integer or does not fit 64 bits, or a number outside
// 0 to max. With max 1024, 1024 passes and 1025 does not.
std::optional<int64_t> Bounded(const canonical::ObjectView& o, std::string_view key, int64_t max) {
  const canonical::Value* v = o.Find(key);
  if (v == nullptr || !v->IsInt()) return std::nullopt;
  auto [n, fits] = v->AsInt().Int64();
  if (!fits || n < 0 || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::string_view NativeSkillScope(std::string_view method) {
  if (method == "session/new") return "session_new";
  if (method == "session/fork") return "session_fork";
  if (method == "session/load") return "session_load";
  if (method == "session/resume") return "session_resume";
  if (method == "session/prompt") return "prompt";
  return "";
}

std::optional<std::string_view> NativeSkillTimingField(std::string_view raw,
                                                       std::string_view name) {
  if (!canonical::IsJSONText(raw)) return std::nullopt;  // one value, nothing after it
  auto members = jsonrpc::RawMembers(raw);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  // The scan goes on after a match, because a second member of the same name must turn the result
  // into none.
  for (const jsonrpc::RawMember& m : *members) {
    if (m.key != name) continue;
    if (found) return std::nullopt;  // named twice
    found = m.value;
  }
  return found;
}

std::optional<NativeSkillTiming> ParseNativeSkillTiming(std::string_view raw,
                                                        std::string_view method) {
  std::optional<std::string_view> meta = NativeSkillTimingField(raw, "_meta");
  if (!meta) return std::nullopt;
  std::optional<std::string_view> field = NativeSkillTimingField(*meta, "vantorelSkillTiming");
  // Counts raw bytes, spaces included, and comes before decoding, so an oversized value is not
  // decoded at all.
  if (!field || field->size() > 1024) return std::nullopt;
  auto decoded = canonical::Decode(*field);
  if (!decoded || !decoded->IsObject()) return std::nullopt;
  const canonical::ObjectView o = decoded->AsObject();
  // v and the seven counters make 8, and cold_setup makes 9. Since each expected key is also
  // looked up below, the exact count leaves no room for an unknown member.
  if (o.size() != 8 && o.size() != 9) return std::nullopt;
  NativeSkillTiming t;
  // Pairs each key with the field it fills, so one loop can check and store them. The ending of
  // the key picks the limit: 1025 is refused for refresh_calls but accepted for refresh_work_ms.
  const std::array<std::pair<std::string_view, int64_t NativeSkillTiming::*>, 7> counters = {{
      {"refresh_calls", &NativeSkillTiming::refresh_calls},
      {"no_cwd_calls", &NativeSkillTiming::no_cwd_calls},
      {"extra_roots_set_calls", &NativeSkillTiming::extra_roots_set_calls},
      {"skills_list_calls", &NativeSkillTiming::skills_list_calls},
      {"refresh_work_ms", &NativeSkillTiming::refresh_work_ms},
      {"extra_roots_set_work_ms", &NativeSkillTiming::extra_roots_set_work_ms},
      {"skills_list_work_ms", &NativeSkillTiming::skills_list_work_ms},
  }};
  std::optional<int64_t> version = Bounded(o, "v", 2);
  // Bounded lets 0 through, so the lower end is checked here, which leaves versions 1 and 2.
  if (!version || *version < 1) return std::nullopt;
  t.version = *version;
  for (const auto& [key, member] : counters) {
    std::optional<int64_t> n = Bounded(o, key, key.ends_with("_ms") ? kMaxWorkMS : kMaxCalls);
    if (!n) return std::nullopt;
    t.*member = *n;
  }
  if (t.version == 1) {
    if (o.size() != 8) return std::nullopt;
    return t;
  }
  if (method != "session/new" || o.size() != 9) return std::nullopt;
  const canonical::Value* cold = o.Find("cold_setup");
  // Six steps with a call count and a work time each make 12.
  if (cold == nullptr || !cold->IsObject() || cold->AsObject().size() != 12) return std::nullopt;
  using C = NativeColdSetupTiming;
  const std::array<std::pair<std::string_view, int64_t C::*>, 12> steps = {{
      {"auth_calls", &C::auth_calls},
      {"auth_work_ms", &C::auth_work_ms},
      {"config_calls", &C::config_calls},
      {"config_work_ms", &C::config_work_ms},
      {"route_calls", &C::route_calls},
      {"route_work_ms", &C::route_work_ms},
      {"thread_start_calls", &C::thread_start_calls},
      {"thread_start_work_ms", &C::thread_start_work_ms},
      {"models_calls", &C::models_calls},
      {"models_work_ms", &C::models_work_ms},
      {"postauth_calls", &C::postauth_calls},
      {"postauth_work_ms", &C::postauth_work_ms},
  }};
  // Filled apart from t and attached once all 12 values have passed.
  C c;
  for (const auto& [key, member] : steps) {
    std::optional<int64_t> n =
        Bounded(cold->AsObject(), key, key.ends_with("_ms") ? kMaxWorkMS : kMaxCalls);
    if (!n) return std::nullopt;
    c.*member = *n;
  }
  t.cold_setup = c;
  return t;
}

// The keys are spelled out again here, apart from the parser's tables, so a new counter has to be
// added in both places.
std::string NativeSkillTimingJSON(const NativeSkillTiming& t) {
  runtimediag::ObjectText o;
  o.Number("v", t.version)
      .Number("refresh_calls", t.refresh_calls)
      .Number("no_cwd_calls", t.no_cwd_calls)
      .Number("extra_roots_set_calls", t.extra_roots_set_calls)
      .Number("skills_list_calls", t.skills_list_calls)
      .Number("refresh_work_ms", t.refresh_work_ms)
      .Number("extra_roots_set_work_ms", t.extra_roots_set_work_ms)
      .Number("skills_list_work_ms", t.skills_list_work_ms);
  if (t.cold_setup) {
    const NativeColdSetupTiming& c = *t.cold_setup;
    runtimediag::ObjectText cold;
    cold.Number("auth_calls", c.auth_calls)
        .Number("auth_work_ms", c.auth_work_ms)
        .Number("config_calls", c.config_calls)
        .Number("config_work_ms", c.config_work_ms)
        .Number("route_calls", c.route_calls)
        .Number("route_work_ms", c.route_work_ms)
        .Number("thread_start_calls", c.thread_start_calls)
        .Number("thread_start_work_ms", c.thread_start_work_ms)
        .Number("models_calls", c.models_calls)
        .Number("models_work_ms", c.models_work_ms)
        .Number("postauth_calls", c.postauth_calls)
        .Number("postauth_work_ms", c.postauth_work_ms);
    // Finish consumes cold, and its text goes in as a nested object, not as a quoted string.
    o.Raw("cold_setup", std::move(cold).Finish());
  }
  return std::move(o).Finish();
}

}  // namespace darovidiz::acp
