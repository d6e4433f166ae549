// The shared-context search: a Side session looks through the shared memories of its Main
// session's root for the entries that best match a short query.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contract.h"
#include "platform/text/text.h"
#include "service/context_rows.h"
#include "service/faults.h"
#include "service/service.h"
#include "service/session_context.h"
#include "service/working_context.h"

namespace darovidiz::service {

namespace text = platform::text;

namespace {

// Size bound handed to the shared-memory read. Ranking sees just the entries that read returns, so
// a strong match beyond them is not found; the flags of the read then mark the projection
// truncated.
constexpr int64_t kSearchCandidates = 128;
constexpr size_t kSearchEntries = 5;

// The distinct lower-cased runs of letters and numbers of the query, in first-seen order.
std::vector<std::string> QueryTerms(std::string_view query) {
  const std::string lower = text::ToLower(query);
  std::vector<std::string> terms;
  std::set<std::string> seen;
  std::string term;
  // Closes the current run. An empty run is ignored, so adjacent separators add nothing; the set
  // drops repeats while the vector keeps the order. "Foo-bar, foo" gives "foo", "bar".
  const auto flush = [&] {
    if (!term.empty() && seen.insert(term).second) terms.push_back(term);
    term.clear();
  };
  std::string_view rest = lower;
  while (!rest.empty()) {
    const text::Rune r = text::DecodeRune(rest);
    if (text::IsLetterOrNumber(r.cp)) {
      term.append(rest.substr(0, r.len));
    } else {
      flush();
    }
    rest.remove_prefix(r.len);
  }
  // A run that reaches the end of the query has no separator after it, so without this call the
  // last term would be lost.
  flush();
  return terms;
}

errors::Error RelationUnavailable() {
  return core::AsError(Fault("not_found", "Main context relation unavailable"));
}

errors::Error BindingChanged() {
  return core::AsError(Fault("version_conflict", "Main context binding changed"));
}

}  // namespace

errors::Result<core::SessionContextProjection> Service::SearchSessionSharedContext(
    const core::CallContext& ctx, const core::CommandMeta& meta, std::string_view query) {
  // The limit counts bytes, not characters. A query of punctuation alone, such as "--", passes
  // here but yields no terms, so it matches nothing and the answer has no shared memories.
  if (!text::ValidUTF8(query) || query.size() > core::kMaxSessionContextQueryBytes ||
      text::TrimSpace(query).empty()) {
    return errors::Fail(ValidationError("a bounded context query is required"));
  }
  core::SessionContextProjection p = DZ_TRY(ReadSessionContext(ctx, *this, true, meta));
  if (p.scope != core::kContextScopeParentReadOnly || p.status == core::kContextStatusUnavailable ||
      p.parent_session_id.empty()) {
    return errors::Fail(RelationUnavailable());
  }
  // The projection is reused as the envelope of the answer: its scope, relation and root stay,
  // while the content is emptied so that just the matches are returned and count towards the size
  // cap.
  p.observations.clear();
  p.shared_memories.clear();
  p.checkpoint.reset();
  p.captured_at.reset();
  p.latest_source.reset();
  const std::vector<std::string> terms = QueryTerms(query);

  struct Match {
    std::string entry;
    size_t score = 0;
  };
  std::vector<Match> matches;
  // The projection was read before this transaction began, so the link, its version and the root
  // are compared again here. Otherwise entries could come from a root the projection does not
  // name.
  DZ_TRY(repository().Read(ctx, [&](store::Tx& tx) -> errors::Status {
    DZ_TRY(ContextOrdinarySession(ctx, tx, meta.session_id, meta));
    const auto link = DZ_TRY(FindContextLink(tx, meta.workspace.workspace_id, meta.session_id));
    if (!link) return errors::Fail("session context link vanished");
    if (link->owner_actor_id != meta.actor.actor_id || link->status != "active" ||
        link->parent_session_id != p.parent_session_id || link->version != p.relation_version) {
      return errors::Fail(RelationUnavailable());
    }
    const SessionRow main = DZ_TRY(ContextOrdinarySession(ctx, tx, link->parent_session_id, meta));
    // A Main session without a root has nothing to search. That is an empty success if the
    // projection saw no root either, and a conflict if it did.
    if (!main.root_goal_id) {
      if (p.root) return errors::Fail(BindingChanged());
      return {};
    }
    if (!p.root || p.root->goal_id != *main.root_goal_id) return errors::Fail(BindingChanged());
    SharedMemoryEntries shared = DZ_TRY(ReadSharedMemories(
        tx, meta.workspace.workspace_id, *main.root_goal_id, kSearchCandidates, p.observed_at, 0));
    if (shared.truncated || shared.full) p.truncated = true;
    for (std::string& entry : shared.entries) {
      // The score is the number of distinct terms found as substrings, not of occurrences: for
      // "art plan", an entry with "start" twice and no "plan" scores 1.
      const std::string lower = text::ToLower(entry);
      size_t score = 0;
      for (const std::string& t : terms) {
        if (lower.find(t) != std::string::npos) ++score;
      }
      if (score > 0) matches.push_back(Match{std::move(entry), score});
    }
    return {};
  }));
  // Stability matters: entries with equal scores keep the order in which they were read.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.score > b.score; });
  if (matches.size() > kSearchEntries) {
    matches.resize(kSearchEntries);
    p.truncated = true;
  }
  for (Match& m : matches) p.shared_memories.push_back(jsonwriter::RawJSON{std::move(m.entry)});
  // Entries leave from the back, so the weakest match goes first. The size is measured again after
  // each removal, and an envelope that is too large even without entries is an error.
  while (DZ_TRY(ProjectionSize(p)) > core::kContextProjectionMaxBytes) {
    if (p.shared_memories.empty()) {
      return errors::Fail(ValidationError("context exceeds payload cap"));
    }
    p.shared_memories.pop_back();
    p.truncated = true;
  }
  return p;
}

}  // namespace darovidiz::service
