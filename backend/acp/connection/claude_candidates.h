// Claude model candidates: the Claude model ids a session may select through the explicit model
// path although the runtime's own selector does not offer them. Their source is the pinned model
// registry of the Claude bundle; the record, its rules and the bounded JSON reader shared by the
// registry loader live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"

namespace darovidiz::acp {

struct Capability;
struct LaunchSpec;

struct ClaudeModelCandidate {
  std::string model_id;
  std::string display_name;  // left out of the JSON form when empty
  friend bool operator==(const ClaudeModelCandidate&, const ClaudeModelCandidate&) = default;
};

struct ClaudeModelCandidates {
  int64_t schema_version = 0;
  std::string source;
  std::string runtime_version;
  std::string source_registry_sha256;
  std::string source_artifact_sha256;
  std::vector<ClaudeModelCandidate> models;
  friend bool operator==(const ClaudeModelCandidates&, const ClaudeModelCandidates&) = default;
};

inline constexpr std::string_view kClaudeCandidateSource = "qualified_native_registry";
inline constexpr size_t kMaxClaudeCandidates = 256;

// At most 160 bytes matching ^claude-[A-Za-z0-9][A-Za-z0-9._-]*(\[[1-9][0-9]*[mM]\])?$; the
// optional suffix names a context window in millions of tokens.
bool ValidClaudeExplicitModelID(std::string_view id);
// At most 160 bytes of valid UTF-8, no leading or trailing white space, no Latin-1 control
// character and no format character (category Cf). The empty label is safe.
bool SafeClaudeCandidateLabel(std::string_view label);
// A valid explicit id without its bracketed million-token suffix; any other text unchanged.
std::string ClaudeCandidateBaseID(std::string_view id);
// Schema version 1, the qualified registry source, an identifier runtime version, two lower-case
// hex digests and 1 to 256 models with unique valid explicit ids and safe labels. An absent list
// is not valid.
bool ValidateClaudeModelCandidates(const std::optional<ClaudeModelCandidates>& candidates);

// Whether a capability offers the explicit model path: a Claude capability that advertised it.
bool ClaudeExplicitModelSupported(const Capability& capability);
// The candidates a session result reports under "_meta"."vantorel_claude_model_candidates_v1",
// accepted only on a Claude launch of the reviewed addendum with the proved SDK controls and a
// valid pinned registry, from a capability offering the explicit path, and only when the report
// is the registry's header with entries each of them the registry's (same display name), then
// projected against the capability's models. Any refusal is nullopt; capability carries the
// session's models.
std::optional<ClaudeModelCandidates> ParseClaudeModelCandidates(std::string_view raw_result,
                                                                const LaunchSpec& spec,
                                                                const Capability& capability);
// The candidates a capability's own models do not already offer (compared by base id, of the
// model's id and resolved id); nullopt when the capability offers no explicit path, the list is
// not valid, or nothing is left.
std::optional<ClaudeModelCandidates> ProjectClaudeModelCandidates(
    const std::optional<ClaudeModelCandidates>& candidates, const Capability& capability);

// The bounds of a JSON reading that refuses ambiguous or oversized shapes: values nested deeper
// than max_depth (the top value is at depth 0), lists of more than max_elements, objects of more
// than max_members or with a repeated key.
struct JSONShapeBounds {
  int max_depth = 0;
  size_t max_elements = 0;
  size_t max_members = 0;
};
// Exactly one JSON value of valid UTF-8 within the bounds, integers kept exact, nothing but white
// space after it; nullopt otherwise.
std::optional<canonical::Value> ReadBoundedUniqueJSON(std::string_view text,
                                                      const JSONShapeBounds& bounds);
// The reader of candidate reports and the registry sidecar: depth 3, 256 elements, 6 members.
inline constexpr JSONShapeBounds kClaudeCandidateBounds{3, 256, 6};

}  // namespace darovidiz::acp
