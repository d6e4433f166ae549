/*
 * Compiles the shared pattern set and turns the digest lists given at build time into sets and
 * ordered pairs. The two parsers report a bad entry as nullopt, while the accessors of the build's
 * own lists abort on it. Each list is parsed on first use into a function-local static, which C++
 * initialises once even when threads race, and checking an entry compiles the pattern set if
 * nothing has done so yet.
 */
#include "acp/config/patterns.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#ifndef DAROVIDIZ_STRUCTURED_EDIT_ARTIFACTS
// The guard lets the build supply the list, for example with a -D option. The value must be a
// string, since it is passed on as a string_view.
#define DAROVIDIZ_STRUCTURED_EDIT_ARTIFACTS ""
#endif
#ifndef DAROVIDIZ_MEMORY_ORIGIN_ARTIFACTS
#define DAROVIDIZ_MEMORY_ORIGIN_ARTIFACTS ""
#endif
#ifndef DAROVIDIZ_REVIEWED_DEVIN_ARTIFACTS
#define DAROVIDIZ_REVIEWED_DEVIN_ARTIFACTS ""
#endif
#ifndef DAROVIDIZ_GROK_NATIVE_RELEASES
#define DAROVIDIZ_GROK_NATIVE_RELEASES ""
#endif

namespace darovidiz::acp {
namespace {

const std::set<std::string>& StructuredEditSet() {
  static const std::set<std::string> set = [] {
    std::optional<std::set<std::string>> parsed =
        ParseDigestList(DAROVIDIZ_STRUCTURED_EDIT_ARTIFACTS);
    if (!parsed) std::abort();  // a reviewed value that is not a lower-case SHA-256
    return *parsed;
  }();
  return set;
}

// A reviewed value of the build that does not parse stops the daemon at its first use: the
// build, not the user, set it.
template <typename T>
const T& Reviewed(const std::optional<T>& parsed) {
  if (!parsed) std::abort();
  // The reference points into the optional passed in, often a temporary. The callers copy it into
  // their static within the same expression; binding it to a reference would leave that dangling.
  return *parsed;
}

}  // namespace

// The set is allocated once and never deleted, so references to its patterns stay valid even while
// static objects are destroyed at exit.
const PatternSet& Patterns() {
  static const PatternSet* set = [] {
    auto* p = new PatternSet();
    // The list is kept by hand: a pattern added to PatternSet needs an entry here too. RE2 matches
    // nothing with a pattern that failed to compile, so an unlisted typo would show up only as
    // refused input.
    for (const RE2* re : {&p->sha256,
                          &p->identifier,
                          &p->slashed_identifier,
                          &p->model_or_config_value,
                          &p->model_id_with_context,
                          &p->session_id,
                          &p->native_session_id,
                          &p->skill_name,
                          &p->native_connection_id,
                          &p->mcp_env_name,
                          &p->reason_code,
                          &p->request_token,
                          &p->uuid,
                          &p->npm_package,
                          &p->claude_model,
                          &p->context_suffix,
                          &p->claude_registry_v03,
                          &p->claude_registry_v21,
                          &p->codex_spawn_model,
                          &p->context_report_model,
                          &p->qwen_model,
                          &p->qwen_route,
                          &p->node_version,
                          &p->cursor_version,
                          &p->cursor_version_registration,
                          &p->grok_version_output,
                          &p->three_part_version,
                          &p->grok_build_revision,
                          &p->grok_default_model,
                          &p->grok_model_line,
                          &p->grok_installer,
                          &p->codex_task,
                          &p->grok_task,
                          &p->opencode_session,
                          &p->opencode_message,
                          &p->pinned_profile,
                          &p->grok_profile,
                          &p->private_file_name,
                          &p->credential,
                          &p->private_path,
                          &p->terminal_escape}) {
      if (!re->ok()) std::abort();  // fixed patterns: a typo must stop the daemon at once
    }
    return p;
  }();
  return *set;
}

// RE2's $ matches only at the very end of the text unless multi-line mode is on, so an anchored
// pattern also refuses a trailing newline.
bool Matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// One bad entry refuses the whole list, and repeats merge in the set. In "A; B" the cut after ";"
// leaves " B", whose leading blank gives an empty item that is skipped.
std::optional<std::set<std::string>> ParseDigestList(std::string_view list) {
  std::set<std::string> out;
  while (!list.empty()) {
    const size_t sep = list.find_first_of(";, ");
    const std::string_view item = list.substr(0, sep);
    if (!item.empty()) {
      if (!Matches(Patterns().sha256, item)) return std::nullopt;
      out.emplace(item);
    }
    // The last entry has no separator after it. Without this break, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would never end.
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 1);
  }
  return out;
}

// The comparison is exact and the set holds lower-case digests, so the same digest in upper case
// is not found.
bool StructuredEditArtifact(std::string_view digest) {
  return StructuredEditSet().contains(std::string(digest));
}

size_t StructuredEditArtifactCount() { return StructuredEditSet().size(); }

// A copy in ascending order, not in the order the build listed them.
std::vector<std::string> StructuredEditArtifacts() {
  return {StructuredEditSet().begin(), StructuredEditSet().end()};
}

std::vector<std::string> MemoryOriginArtifacts() {
  static const std::set<std::string> set =
      Reviewed(ParseDigestList(DAROVIDIZ_MEMORY_ORIGIN_ARTIFACTS));
  return {set.begin(), set.end()};
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseDigestPairs(
    std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!list.empty()) {
    const size_t sep = list.find_first_of(";, ");
    const std::string_view item = list.substr(0, sep);
    if (!item.empty()) {
      // The split is at the first "=", so a second one lands in the transport, where the character
      // check refuses it.
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view digest = item.substr(0, eq), transport = item.substr(eq + 1);
      if (!Matches(Patterns().sha256, digest) || transport.empty() ||
          transport.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
              std::string_view::npos)
        return std::nullopt;
      std::pair<std::string, std::string> pair{std::string(digest), std::string(transport)};
      // Only an identical pair is a repeat: a digest listed with two transports keeps both
      // entries. The linear search into a vector preserves the listed order, which a set would
      // lose.
      if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
    }
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> GrokNativeReleases() {
  static const std::vector<std::pair<std::string, std::string>> pairs =
      Reviewed(ParseDigestPairs(DAROVIDIZ_GROK_NATIVE_RELEASES));
  return pairs;
}

// The version goes through the transport's character check, so a build value such as "1.2+b" or
// one with a capital stops the process. Unlike GrokNativeReleases this returns the static itself,
// not a copy.
const std::vector<std::pair<std::string, std::string>>& ReviewedDevinArtifacts() {
  static const std::vector<std::pair<std::string, std::string>> pairs =
      Reviewed(ParseDigestPairs(DAROVIDIZ_REVIEWED_DEVIN_ARTIFACTS));
  return pairs;
}

}  // namespace darovidiz::acp
