// The regular expressions (RE2 syntax) the agent client checks identifiers, versions, digests and
// outputs against, compiled once and shared; and the set of reviewed Codex adapter artifacts that
// may report successful structured edits. Patterns anchored with ^ and $ accept a whole text; the
// others find a match anywhere.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace darovidiz::acp {

struct PatternSet {
  // Identifiers, names and digests.
  RE2 sha256{"^[0-9a-f]{64}$"};
  RE2 identifier{"^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,159}$"};
  // An identifier that may also hold "/" (native session ids of some runtimes, lifecycle ids).
  RE2 slashed_identifier{"^[A-Za-z0-9][A-Za-z0-9._:@+/-]{0,159}$"};
  RE2 model_or_config_value{"^[A-Za-z0-9][A-Za-z0-9._:@+/-]{0,159}$"};
  RE2 model_id_with_context{R"(^[A-Za-z0-9][A-Za-z0-9._:@-]*(\[[0-9]+[mM]\])?$)"};
  RE2 session_id{"^[A-Za-z0-9][A-Za-z0-9._:@-]{0,159}$"};
  RE2 native_session_id{"^[A-Za-z0-9][A-Za-z0-9._:@-]{0,254}$"};
  RE2 skill_name{"^[A-Za-z0-9][A-Za-z0-9._:-]{0,159}$"};
  RE2 native_connection_id{"^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$"};
  RE2 mcp_env_name{"^[A-Za-z_][A-Za-z0-9_]{0,127}$"};
  RE2 reason_code{"^[a-z][a-z0-9_]{0,63}$"};
  RE2 request_token{"^[a-f0-9]{32}$"};
  RE2 uuid{"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"};
  RE2 npm_package{"^(?:@[a-zA-Z0-9._-]+/)?[a-zA-Z0-9._-]+$"};
  // Model ids and versions of particular runtimes.
  RE2 claude_model{R"(^claude-[A-Za-z0-9][A-Za-z0-9._-]*(\[[1-9][0-9]*[mM]\])?$)"};
  RE2 context_suffix{R"(\[[1-9][0-9]*[mM]\]$)"};
  RE2 claude_registry_v03{R"(^0\.3\.(0|[1-9][0-9]*)$)"};
  RE2 claude_registry_v21{R"(^2\.1\.(0|[1-9][0-9]*)$)"};
  RE2 codex_spawn_model{
      R"(^(?:@?[A-Za-z0-9][A-Za-z0-9._@+-]*/)*@?[A-Za-z0-9][A-Za-z0-9._:@+-]*(\[[0-9]+[mM]\])?$)"};
  RE2 context_report_model{R"(^[A-Za-z0-9][A-Za-z0-9_.:/-]{0,159}(?:\[1m\])?$)"};
  RE2 qwen_model{
      R"(^(?:\$runtime\|[A-Za-z0-9][A-Za-z0-9._-]*\|)?[A-Za-z0-9][A-Za-z0-9._:@+/-]*(?:\([A-Za-z0-9][A-Za-z0-9._-]*\))?$)"};
  RE2 qwen_route{"^qwen-route:v1:[A-Za-z0-9_-]{16}$"};
  RE2 node_version{R"(^v([0-9]+)\.[0-9]+\.[0-9]+$)"};
  RE2 cursor_version{R"(^\d{4}\.\d{1,2}\.\d{1,2}(?:-\d{2}-\d{2}-\d{2})?-[a-f0-9]{7,40}$)"};
  RE2 cursor_version_registration{
      R"re(\.on\("option:version",\(\(\)=>\{const [A-Za-z_$][\w$]*="([^"]+)";)re"};
  // Grok command-line output and artifacts.
  RE2 grok_version_output{
      R"(^(?:grok(?: build)?(?: version)?\s+)?([0-9]+\.[0-9]+\.[0-9]+)(?: \(([0-9a-f]{12})\))?(?: \[stable\])?\s*$)"};
  RE2 three_part_version{R"(^[0-9]+\.[0-9]+\.[0-9]+$)"};
  RE2 grok_build_revision{"^[0-9a-f]{12}$"};
  RE2 grok_default_model{"^Default model: ([A-Za-z0-9][A-Za-z0-9._:/@+-]{0,159})$"};
  RE2 grok_model_line{R"(^  (?:\*|-) ([A-Za-z0-9][A-Za-z0-9._:/@+-]{0,159})(?: \(default\))?$)"};
  RE2 grok_installer{R"(^grok-(?:([0-9]+\.[0-9]+\.[0-9]+)-)?(macos|linux)-(aarch64|x86_64)$)"};
  // Task and profile ids.
  RE2 codex_task{"^codex_task_[0-9a-f]{48}$"};
  RE2 grok_task{"^grok_task_[0-9a-f]{48}$"};
  RE2 opencode_session{"^ses[A-Za-z0-9_-]{1,156}$"};
  RE2 opencode_message{"^msg_[A-Za-z0-9_-]{1,156}$"};
  RE2 pinned_profile{
      "^(codex-acp|claude-agent-acp):internal-dev:operational:[0-9a-f]{64}:semantic:[0-9a-f]{64}(?:"
      ":"
      "vantorel-mcp:[0-9a-f]{24})?$"};
  RE2 grok_profile{"^grok:native:[0-9a-f]{64}$"};
  // Redaction and sanitising.
  RE2 private_file_name{
      R"((?i)(?:secret|credential|private|^\.env(?:\.|$)|\.(?:pem|key|p12|pfx)$|^id_(?:rsa|dsa|ecdsa|ed25519)$))"};
  RE2 credential{
      R"((?i)(?:\b(?:api[ _-]?key|access[ _-]?token|token|secret|password|authorization)\b\s*[=:]\s*\S|\bsk-[A-Za-z0-9_-]{8,}|\bBearer\s+[A-Za-z0-9._~-]{8,}))"};
  RE2 private_path{
      R"re((?i)(?:[A-Za-z]:[\\/]|\\\\|(?:^|[\s"'`])~[\\/]|(?:^|[\s"'`])/(?:Users|home|etc|var|tmp|private|opt|mnt|workspace)(?:[\\/]|$)))re"};
  RE2 terminal_escape{R"(\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-_]))"};
};

// The one compiled set; a pattern that does not compile stops the daemon at its first use.
const PatternSet& Patterns();

// Whether re finds a match in text (anchored patterns: whether text is one whole match).
bool Matches(const RE2& re, std::string_view text);

// Whether digest is one of the reviewed Codex ACP adapter artifacts whose routes may report
// successful structured edits. The set is fixed when the daemon is built
// (DAROVIDIZ_STRUCTURED_EDIT_ARTIFACTS); a build without reviewed values admits none.
bool StructuredEditArtifact(std::string_view digest);
// The number of reviewed artifacts in the set.
size_t StructuredEditArtifactCount();
// The reviewed structured-edit artifacts of this build.
std::vector<std::string> StructuredEditArtifacts();
// A list of digests separated by ";", "," or blanks; nullopt when an entry is not 64 lower-case
// hex digits.
std::optional<std::set<std::string>> ParseDigestList(std::string_view list);

// The reviewed Codex adapter artifacts of this build whose routes may carry a turn's memory
// origin (DAROVIDIZ_MEMORY_ORIGIN_ARTIFACTS); empty in a build without reviewed values.
std::vector<std::string> MemoryOriginArtifacts();
// The reviewed Grok native releases of this build, executable SHA-256 and framework prompt
// transport in the order listed (DAROVIDIZ_GROK_NATIVE_RELEASES, "digest=transport" entries);
// empty in a build without reviewed values.
std::vector<std::pair<std::string, std::string>> GrokNativeReleases();
// The reviewed Devin executables of this build whose routes may take framework rule files,
// executable SHA-256 and version (DAROVIDIZ_REVIEWED_DEVIN_ARTIFACTS, "digest=version" entries);
// empty in a build without reviewed values, so no Devin route takes rule files.
const std::vector<std::pair<std::string, std::string>>& ReviewedDevinArtifacts();
// "digest=transport" entries separated by ";", "," or blanks, in their order, repeats dropped;
// nullopt when a digest is not 64 lower-case hex digits or a transport is empty or holds other
// than lower-case letters, digits, "." and "-".
std::optional<std::vector<std::pair<std::string, std::string>>> ParseDigestPairs(
    std::string_view list);

}  // namespace darovidiz::acp
