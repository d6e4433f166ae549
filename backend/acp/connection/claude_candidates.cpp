#include "acp/connection/claude_candidates.h"

#include <set>

#include "acp/config/patterns.h"
#include "acp/connection/launch.h"
#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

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

bool ValidClaudeExplicitModelID(std::string_view id) {
  return id.size() <= 160 && Matches(Patterns().claude_model, id);
}

bool SafeClaudeCandidateLabel(std::string_view label) {
  if (label.size() > 160 || !platform::text::ValidUTF8(label)) return false;
  if (platform::text::TrimSpace(label).size() != label.size()) return false;
  for (size_t i = 0; i < label.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(label.substr(i));
    if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F)) return false;
    if (platform::text::IsFormatChar(r.cp)) return false;
    i += r.len;
  }
  return true;
}

std::string ClaudeCandidateBaseID(std::string_view id) {
  if (!ValidClaudeExplicitModelID(id) || !id.ends_with("]")) return std::string(id);
  return std::string(id.substr(0, id.rfind('[')));
}

bool ValidateClaudeModelCandidates(const std::optional<ClaudeModelCandidates>& c) {
  if (!c || c->schema_version != 1 || c->source != kClaudeCandidateSource ||
      !ValidIdentifier(c->runtime_version) || !ValidSHA256(c->source_registry_sha256) ||
      !ValidSHA256(c->source_artifact_sha256) || c->models.empty() ||
      c->models.size() > kMaxClaudeCandidates) {
    return false;
  }
  std::set<std::string_view> seen;
  for (const ClaudeModelCandidate& m : c->models) {
    if (!ValidClaudeExplicitModelID(m.model_id) || !seen.insert(m.model_id).second ||
        !SafeClaudeCandidateLabel(m.display_name)) {
      return false;
    }
  }
  return true;
}

std::optional<canonical::Value> ReadBoundedUniqueJSON(std::string_view text,
                                                      const JSONShapeBounds& bounds) {
  if (!platform::text::ValidUTF8(text)) return std::nullopt;
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  exact.last_duplicate_wins = false;
  // The decoder's own nesting bound only keeps a hostile input shallow; the shape walk applies
  // the reader's exact depth.
  exact.max_depth = bounds.max_depth + 2;
  errors::Result<canonical::Value> v = canonical::DecodeLenient(text, exact);
  if (!v || !ShapeWithin(*v, 0, bounds)) return std::nullopt;
  return std::move(*v);
}

}  // namespace darovidiz::acp
