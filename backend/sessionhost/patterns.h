// The fixed patterns every identifier, key, code, digest and handle crossing the session host
// is checked against. Each is compiled once, on first use, and shared read-only by every task.
// "Matches" means the expression finds a match in the text: the first eleven are anchored at
// both ends (so a match covers the whole text), windows_drive_path, absolute_path and
// no_memory_writes search anywhere, and secret_file is anchored at the end only.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace darovidiz::sessionhost {

struct HostPatterns {
  RE2 identifier{R"(^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$)"};
  RE2 host_id{R"(^[a-z][a-z0-9_]{0,63}$)"};
  RE2 idempotency_key{R"(^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$)"};
  RE2 reason_code{R"(^[a-z][a-z0-9_]{0,63}$)"};
  RE2 count_name{R"(^[a-z][a-z0-9_]{0,63}$)"};
  RE2 provider_handle{R"(^[A-Za-z0-9][A-Za-z0-9_.:@/-]{0,511}$)"};
  RE2 hex_digest{R"(^[0-9a-f]{64}$)"};
  RE2 model_id{R"(^[A-Za-z0-9][A-Za-z0-9._:@-]*(\[[0-9]+[mM]\])?$)"};
  RE2 skill_name{R"(^[a-z][a-z0-9_-]{0,63}$)"};
  RE2 native_session_id{R"(^[A-Za-z0-9][A-Za-z0-9._:@-]{0,254}$)"};
  RE2 child_task_id{R"(^rsi_task_[0-9a-f]{48}$)"};
  RE2 windows_drive_path{R"((?i)[a-z]:[\\/])"};
  RE2 absolute_path{
      R"((?i)(?:^|\s)/(?:users|home|etc|var|tmp|private|opt|mnt|workspace)(?:[\\/]|$))"};
  RE2 no_memory_writes{
      "(?i)\\b(?:NoMemoryWrites|no_memory_writes|no\\s+memory\\s+writes|do\\s+not\\s+write\\s+goal"
      "\\s+or\\s+memory|do\\s+not\\s+(?:save|store|write|capture)\\s+(?:any\\s+)?(?:memory|"
      "memories|context)|don['\u2019]t\\s+(?:save|store|write|capture)\\s+(?:any\\s+)?(?:memory|"
      "memories|context))\\b"};
  RE2 secret_file{R"((?i)(^|/)(\.env(?:\..*)?|.*\.(?:pem|key|p12|pfx))$)"};
};

// The one set of patterns; a pattern that fails to compile stops the program on first use.
const HostPatterns& Patterns();

// Whether re finds a match in text.
inline bool Matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

}  // namespace darovidiz::sessionhost
