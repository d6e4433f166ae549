/*
 * Builds delegable models from what the runtime reports for a host, and searches or resolves them.
 * Find and Resolve take the same path: refuse while the mode is off, check the arguments, ask the
 * runtime for a host's capabilities, and pass each one through VerifiedModel before using it.
 * Nothing is cached and the runtime pointer is the only state, so two calls can see different
 * models.
 */
#include "multiagent/catalog.h"

#include <algorithm>
#include <set>

#include "platform/text/text.h"

namespace darovidiz::multiagent {

namespace text = platform::text;

std::optional<Model> VerifiedModel(std::string_view host_id,
                                   const sessionhost::host::ModelCapability& c) {
  // ValidID admits no slash, so host "codex" and id "m1" give the selector "codex/m1" with exactly
  // one, which is what Resolve splits on.
  if (!ValidID(host_id) || !ValidID(c.id) || !ValidText(c.label, kMaxLabelBytes)) {
    return std::nullopt;
  }
  if (c.efforts.empty() || c.efforts.size() > kMaxEfforts) return std::nullopt;
  std::set<std::string_view> seen;
  for (const std::string& e : c.efforts) {
    if (!ValidID(e) || !seen.insert(e).second) return std::nullopt;
  }
  if (!seen.contains(c.default_effort)) return std::nullopt;
  const std::string host(host_id);
  return Model{host, host, c.id, c.label, host + "/" + c.id, c.default_effort, c.efforts};
}

std::string NormalizedSearch(std::string_view in) {
  std::string lower = text::ToLower(text::TrimSpace(in));
  std::replace(lower.begin(), lower.end(), '_', ' ');
  std::replace(lower.begin(), lower.end(), '-', ' ');
  std::string out;
  bool gap = false;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const text::Rune r = text::DecodeRune(rest);
    const std::string_view piece = rest.substr(0, r.len);
    rest.remove_prefix(r.len);
    if (text::IsSpace(r.cp)) {
      gap = true;
      continue;
    }
    // A gap is written only once another character follows, so separators at the edges vanish: "
    // _- " gives an empty string and "a_-b" gives "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += piece;
  }
  return out;
}

Result<std::vector<Model>> Catalog::Find(const Context& ctx, const Policy& policy,
                                         std::string_view query, int64_t limit) const {
  if (runtime_ == nullptr || !policy.Validate() || !policy.enabled) {
    return errors::Fail(kErrDisabled);
  }
  // The signed limit is range-checked before the casts to size_t below, where a negative value
  // would turn huge.
  if (limit < 1 || limit > static_cast<int64_t>(kMaxFindLimit) || query.size() > kMaxQueryBytes ||
      query.find('\0') != std::string_view::npos) {
    return errors::Fail(kErrInvalid);
  }
  const std::string wanted = NormalizedSearch(query);
  std::vector<Model> out;
  for (const std::string& host : policy.CanonicalHosts()) {
    auto capabilities = runtime_->MultiAgentModels(ctx, host);
    if (!capabilities) continue;
    for (const auto& c : *capabilities) {
      std::optional<Model> m = VerifiedModel(host, c);
      if (!m) continue;
      // Selector and label are searched as one text, so "z9 zed" matches across the two. A query
      // of separators only is empty here and filters nothing.
      if (!wanted.empty() &&
          NormalizedSearch(m->selector + " " + m->label).find(wanted) == std::string::npos) {
        continue;
      }
      out.push_back(std::move(*m));
    }
  }
  // Capabilities that share a selector stay in the runtime's order. Sorting before the cut makes a
  // small limit keep the lowest selectors.
  std::stable_sort(out.begin(), out.end(),
                   [](const Model& a, const Model& b) { return a.selector < b.selector; });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<Model> Catalog::Resolve(const Context& ctx, const Policy& policy, std::string_view selector,
                               std::string_view effort) const {
  if (runtime_ == nullptr || !policy.Validate() || !policy.enabled) {
    return errors::Fail(kErrDisabled);
  }
  auto unavailable = [] { return errors::Fail(kErrUnavailable); };
  const size_t slash = selector.find('/');
  if (slash == std::string_view::npos || selector.find('/', slash + 1) != std::string_view::npos) {
    return unavailable();
  }
  const std::string_view host = selector.substr(0, slash);
  if (!ValidID(host) || !ValidID(selector.substr(slash + 1)) || !policy.Allows(host)) {
    return unavailable();
  }
  auto capabilities = runtime_->MultiAgentModels(ctx, host);
  if (!capabilities) return unavailable();
  for (const auto& c : *capabilities) {
    std::optional<Model> m = VerifiedModel(host, c);
    // A rejected capability does not hide a later accepted one with the same selector.
    if (!m || m->selector != selector) continue;
    const std::string want = effort.empty() ? m->default_effort : std::string(effort);
    // The first match is final: an effort it lacks fails the call even if a later duplicate offers
    // it.
    if (std::find(m->efforts.begin(), m->efforts.end(), want) == m->efforts.end()) {
      return unavailable();
    }
    m->default_effort = want;
    return std::move(*m);
  }
  return unavailable();
}

}  // namespace darovidiz::multiagent
