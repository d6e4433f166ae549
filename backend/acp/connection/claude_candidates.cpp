/*
 * Reads the Claude models a runtime reports as candidates, holds them against the registry pinned
 * in the launch spec, and leaves out those the capability already offers.
 * ParseClaudeModelCandidates checks the spec and capability, cuts the report out of the raw
 * result, decodes it within bounds, compares it with the registry and passes the rest to
 * ProjectClaudeModelCandidates. A failed check gives nullopt for the whole report, so callers do
 * not get a partly checked list.
 */
#include "acp/connection/claude_candidates.h"

#include <algorithm>
#include <set>

#include "acp/config/patterns.h"
#include "acp/connection/launch.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

// Depth counts the containers around a value, and scalars count too. With max_depth 2, [[1]]
// passes because the 1 sits at depth 2, while [[[1]]] fails at depth 3.
bool ShapeWithin(const canonical::Value& v, int depth, const JSONShapeBounds& b) {
  if (depth > b.max_depth) return false;
  if (v.IsArray()) {
    const canonical::ArrayView a = v.AsArray();
    if (a.size() > b.max_elements) return false;
    for (const canonical::Value& e : a) {
      if (!ShapeWithin(e, depth + 1, b)) return false;
    }
    return true;
  }
  if (v.IsObject()) {
    const canonical::ObjectView o = v.AsObject();
    if (o.size() > b.max_members) return false;
    for (const auto& [key, member] : o) {
      if (!ShapeWithin(member, depth + 1, b)) return false;
    }
  }
  return true;
}

}  // namespace

// The length is checked apart because the pattern itself sets no upper limit.
bool ValidClaudeExplicitModelID(std::string_view id) {
  return id.size() <= 160 && Matches(Patterns().claude_model, id);
}

// The limit is in bytes, not characters. An empty label passes, which the parser relies on for
// entries without a display name.
bool SafeClaudeCandidateLabel(std::string_view label) {
  if (label.size() > 160 || !platform::text::ValidUTF8(label)) return false;
  // Trimming only shortens the text, so a different size means a leading or trailing blank.
  if (platform::text::TrimSpace(label).size() != label.size()) return false;
  // Walks code points and not bytes: the control characters U+0080 to U+009F take two bytes in
  // UTF-8, and the same byte values also occur inside ordinary characters.
  for (size_t i = 0; i < label.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(label.substr(i));
    if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F)) return false;
    if (platform::text::IsFormatChar(r.cp)) return false;
    i += r.len;
  }
  return true;
}

// "claude-opus-4[1m]" gives "claude-opus-4". An id that is not a valid Claude id, such as
// "sonnet[1m]", comes back unchanged. The pattern allows a bracket only in the final suffix, so
// the last "[" is where that suffix starts.
std::string ClaudeCandidateBaseID(std::string_view id) {
  if (!ValidClaudeExplicitModelID(id) || !id.ends_with("]")) return std::string(id);
  return std::string(id.substr(0, id.rfind('[')));
}

bool ValidateClaudeModelCandidates(const std::optional<ClaudeModelCandidates>& c) {
  // The test for an absent value must stay first, as the others dereference it.
  if (!c || c->schema_version != 1 || c->source != kClaudeCandidateSource ||
      !ValidIdentifier(c->runtime_version) || !ValidSHA256(c->source_registry_sha256) ||
      !ValidSHA256(c->source_artifact_sha256) || c->models.empty() ||
      c->models.size() > kMaxClaudeCandidates) {
    return false;
  }
  // The set holds views of the ids in c->models, which is not changed while the set is in use.
  std::set<std::string_view> seen;
  for (const ClaudeModelCandidate& m : c->models) {
    if (!ValidClaudeExplicitModelID(m.model_id) || !seen.insert(m.model_id).second ||
        !SafeClaudeCandidateLabel(m.display_name)) {
      return false;
    }
  }
  return true;
}

bool ClaudeExplicitModelSupported(const Capability& capability) {
  return capability.provider == "claude" && capability.supports_claude_explicit_model;
}

namespace {

// Sizes in bytes, 2 MiB for the whole result and 128 KiB for the report inside it; a text of
// exactly the limit still passes.
constexpr size_t kMaxCandidateResult = 2097152;
constexpr size_t kMaxCandidateReport = 131072;

// The one member of an object text named key; nullopt when it is absent, repeated or the text is
// no object.
std::optional<std::string_view> OnlyMember(std::string_view object, std::string_view key) {
  errors::Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(object);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  for (const jsonrpc::RawMember& m : *members) {
    if (m.key != key) continue;
    // A second member of this name makes the answer ambiguous, so neither value is taken.
    if (found) return std::nullopt;
    found = m.value;
  }
  return found;
}

// Gives null for a value that is no object, and StringIs accepts null, so lookups can be chained
// without a check in between.
const canonical::Value* Member(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

bool StringIs(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

}  // namespace

std::optional<ClaudeModelCandidates> ParseClaudeModelCandidates(std::string_view raw,
                                                                const LaunchSpec& spec,
                                                                const Capability& capability) {
  const std::optional<ClaudeModelCandidates>& registry = spec.claude_model_registry;
  // These checks need no parsing of raw, so they come first. They also prove that the registry is
  // present and valid, which the dereferences below depend on.
  if (spec.provider != "claude" || capability.provider != "claude" ||
      !spec.claude_sdk306_controls_proved ||
      spec.framework_prompt_transport != "claude-acp-0.70.0-addendum-v1" ||
      !capability.supports_claude_explicit_model || !ValidateClaudeModelCandidates(registry) ||
      raw.size() > kMaxCandidateResult) {
    return std::nullopt;
  }
  // Only the report is decoded in full; the rest of the result is searched for one member at each
  // of two levels, each of which must occur exactly once.
  const std::optional<std::string_view> meta = OnlyMember(raw, "_meta");
  if (!meta) return std::nullopt;
  const std::optional<std::string_view> text =
      OnlyMember(*meta, "vantorel_claude_model_candidates_v1");
  if (!text || text->size() > kMaxCandidateReport) return std::nullopt;
  const std::optional<canonical::Value> report =
      ReadBoundedUniqueJSON(*text, kClaudeCandidateBounds);
  // The six members are all looked up by name below and the decoder refuses duplicates, so an
  // exact count of 6 leaves no room for an unknown member.
  if (!report || !report->IsObject() || report->AsObject().size() != 6) return std::nullopt;
  const canonical::Value* version = Member(*report, "schema_version");
  const canonical::Value* models = Member(*report, "models");
  if (version == nullptr || !version->IsInt() ||
      version->AsInt().Int64() != std::pair{int64_t{1}, true} ||
      !StringIs(Member(*report, "source"), registry->source) ||
      !StringIs(Member(*report, "runtime_version"), registry->runtime_version) ||
      !StringIs(Member(*report, "source_registry_sha256"), registry->source_registry_sha256) ||
      !StringIs(Member(*report, "source_artifact_sha256"), registry->source_artifact_sha256) ||
      models == nullptr || !models->IsArray() || models->AsArray().empty() ||
      models->AsArray().size() > kMaxClaudeCandidates) {
    return std::nullopt;
  }
  // The fields other than the models can come from the registry, as the report was just found to
  // agree with them.
  ClaudeModelCandidates out = *registry;
  out.models.clear();
  std::set<std::string, std::less<>> seen;
  for (const canonical::Value& entry : models->AsArray()) {
    if (!entry.IsObject()) return std::nullopt;
    const size_t members = entry.AsObject().size();
    const canonical::Value* id = Member(entry, "model_id");
    const canonical::Value* name = Member(entry, "display_name");
    // With one member it must be "model_id"; with two, the other must be "display_name". Any other
    // name therefore refuses the report.
    if (members < 1 || members > 2 || id == nullptr || !id->IsString() ||
        (members == 2 && name == nullptr) || (name != nullptr && !name->IsString())) {
      return std::nullopt;
    }
    const std::string model_id(id->AsString());
    // A missing name is treated as an empty label, so it matches only a registry entry whose label
    // is empty too.
    const std::string label = name != nullptr ? std::string(name->AsString()) : std::string();
    if (!ValidClaudeExplicitModelID(model_id) || !seen.insert(model_id).second ||
        !SafeClaudeCandidateLabel(label)) {
      return std::nullopt;
    }
    auto pinned =
        std::find_if(registry->models.begin(), registry->models.end(),
                     [&](const ClaudeModelCandidate& c) { return c.model_id == model_id; });
    // The report may leave out registry models or reorder them, but it cannot add one or change a
    // label.
    if (pinned == registry->models.end() || pinned->display_name != label) return std::nullopt;
    out.models.push_back({model_id, label});
  }
  return ProjectClaudeModelCandidates(out, capability);
}

std::optional<ClaudeModelCandidates> ProjectClaudeModelCandidates(
    const std::optional<ClaudeModelCandidates>& candidates, const Capability& capability) {
  if (!ClaudeExplicitModelSupported(capability) || !ValidateClaudeModelCandidates(candidates)) {
    return std::nullopt;
  }
  // Models are compared without their context suffix: an offered "claude-opus-4" also drops the
  // candidate "claude-opus-4[1m]". Both the listed id and the resolved id count as offered.
  std::set<std::string> offered;
  for (const Model& m : capability.models) {
    if (!m.id.empty()) offered.insert(ClaudeCandidateBaseID(m.id));
    if (!m.resolved_model_id.empty()) offered.insert(ClaudeCandidateBaseID(m.resolved_model_id));
  }
  ClaudeModelCandidates out = *candidates;
  out.models.clear();
  for (const ClaudeModelCandidate& c : candidates->models) {
    if (!offered.contains(ClaudeCandidateBaseID(c.model_id))) out.models.push_back(c);
  }
  // An empty list would not pass ValidateClaudeModelCandidates, so having nothing left to offer is
  // reported as nullopt.
  if (out.models.empty()) return std::nullopt;
  return out;
}

std::optional<canonical::Value> ReadBoundedUniqueJSON(std::string_view text,
                                                      const JSONShapeBounds& bounds) {
  if (!platform::text::ValidUTF8(text)) return std::nullopt;
  canonical::LenientOptions exact;
  // Integers must stay integers here, because the parser tests schema_version with IsInt.
  exact.numbers_as_float = false;
  // A repeated key is an error and not silently resolved; the member count of the report depends
  // on this.
  exact.last_duplicate_wins = false;
  // The decoder's own nesting bound only keeps a hostile input shallow; the shape walk applies
  // the reader's exact depth.
  exact.max_depth = bounds.max_depth + 2;
  errors::Result<canonical::Value> v = canonical::DecodeLenient(text, exact);
  // The limits on elements and members are applied after decoding, so callers should bound the
  // text size first, as ParseClaudeModelCandidates does.
  if (!v || !ShapeWithin(*v, 0, bounds)) return std::nullopt;
  return std::move(*v);
}

}  // namespace darovidiz::acp
