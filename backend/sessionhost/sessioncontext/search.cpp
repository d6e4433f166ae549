// The search of a Main session's context by its Side session: the Main's shared Core memories
// and the public reports of its completed turns in the journal, newest first, within fixed
// budgets, ranked by the query terms they hold and cut to 8192 JSON bytes.
#include <algorithm>
#include <cstring>
#include <set>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "mcpserver/bridge_input.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/sessioncontext/sessioncontext_internal.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

using domain::OmitEmpty;
using domain::Written;

constexpr size_t kMaxSegments = 16;
constexpr int64_t kEntryBudget = 128;
constexpr size_t kExcerptLead = 160;
constexpr int64_t kExcerptBytes = 1024;
constexpr int64_t kDefaultLimit = 3;

struct Match {
  std::string kind;
  std::string text;
  std::optional<core::SessionContextSource> source;
  jsonwriter::RawJSON memory;
  std::optional<platform::time::Instant> captured_at;
  bool historical = false;
  bool truncated = false;
  // Kept for ranking, never written.
  int64_t score = 0;
  int64_t order = 0;
  static const domain::Fields<Match>& Table() {
    static const domain::Fields<Match> table{
        Written<&Match::kind>("kind"),
        OmitEmpty(Written<&Match::text>("text")),
        OmitEmpty(Written<&Match::source>("source")),
        OmitEmpty(Written<&Match::memory>("memory")),
        OmitEmpty(Written<&Match::captured_at>("captured_at")),
        Written<&Match::historical>("historical"),
        Written<&Match::truncated>("truncated"),
    };
    return table;
  }
};

struct SearchResult {
  int64_t schema_version = 1;
  std::string scope = std::string(core::kContextScopeParentReadOnly);
  std::string session_id;
  std::string parent_session_id;
  int64_t relation_version = 0;
  std::optional<core::SessionContextRoot> root;
  platform::time::Instant observed_at;
  std::vector<Match> matches;
  std::string coverage = "bounded_public_terminal_history_and_shared_core_memory";
  bool truncated = false;
  bool untrusted = true;
  bool external_state_unverified = true;
  static const domain::Fields<SearchResult>& Table() {
    using R = SearchResult;
    static const domain::Fields<R> table{
        Written<&R::schema_version>("schema_version"),
        Written<&R::scope>("scope"),
        Written<&R::session_id>("session_id"),
        Written<&R::parent_session_id>("parent_session_id"),
        Written<&R::relation_version>("relation_version"),
        OmitEmpty(Written<&R::root>("root")),
        Written<&R::observed_at>("observed_at"),
        Written<&R::matches>("matches"),
        Written<&R::coverage>("coverage"),
        Written<&R::truncated>("truncated"),
        Written<&R::untrusted>("untrusted"),
        Written<&R::external_state_unverified>("external_state_unverified"),
    };
    return table;
  }
};

// The lower-cased form of the character at text[at...] appended to out; its length in text.
size_t AppendLower(std::string_view text, size_t at, std::string& out) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
    return 1;
  }
  const platform::text::Rune r = platform::text::DecodeRune(text.substr(at));
  const size_t len = std::max<size_t>(r.len, 1);
  out += platform::text::ToLower(text.substr(at, len));
  return len;
}

// The text lower-cased character by character (lower-casing may change byte lengths), and
// whether it was all ASCII (then each byte stays where it was).
struct Lowered {
  std::string text;
  bool ascii = true;
};
Lowered Lower(std::string_view text) {
  Lowered out;
  out.text.resize(text.size());
  size_t at = 0, written = 0;
  while (at < text.size()) {
    // A run of ASCII bytes at a time, into the room already there.
    size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (written + (end - at) > out.text.size()) out.text.resize(written + (end - at));
    char* dst = out.text.data() + written;
    for (size_t i = at; i < end; ++i) {
      const char c = text[i];
      *dst++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    written += end - at;
    at = end;
    if (at < text.size()) {
      out.ascii = false;
      std::string one;
      at += AppendLower(text, at, one);
      if (written + one.size() > out.text.size()) out.text.resize(written + one.size());
      std::copy(one.begin(), one.end(), out.text.begin() + static_cast<std::ptrdiff_t>(written));
      written += one.size();
    }
  }
  out.text.resize(written);
  return out;
}

// The byte offset in text of the character whose lower-cased form holds byte lowered_at of
// Lower(text); 0 past its end.
size_t OriginOf(std::string_view text, size_t lowered_at) {
  size_t at = 0, produced = 0;
  std::string one;
  while (at < text.size()) {
    // ASCII bytes lower-case to one byte each.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      if (produced + 1 > lowered_at) return at;
      ++produced;
      ++at;
      continue;
    }
    one.clear();
    const size_t len = AppendLower(text, at, one);
    if (produced + one.size() > lowered_at) return at;
    produced += one.size();
    at += len;
  }
  return 0;
}

// Where needle first occurs in text, or npos.
size_t Find(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* at = memmem(text.data(), text.size(), needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Where each term first occurs in a text's lower-cased form, in term order (npos when not).
std::vector<size_t> Occurrences(std::string_view lowered, const std::vector<std::string>& terms) {
  std::vector<size_t> at;
  at.reserve(terms.size());
  for (const std::string& term : terms) at.push_back(Find(lowered, term));
  return at;
}
// The score and the excerpt over those occurrences.
int64_t ScoreOf(const std::vector<std::string>& terms, const std::vector<size_t>& at) {
  std::set<std::string_view> found;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (at[i] != std::string_view::npos) found.insert(terms[i]);
  }
  return static_cast<int64_t>(found.size());
}
std::string ExcerptOf(std::string_view text, const Lowered& lowered,
                      const std::vector<size_t>& occurrences) {
  size_t p = 0;
  for (size_t at : occurrences) {
    if (at == std::string_view::npos) continue;
    // The position in the text itself, not in its lower-cased copy.
    p = lowered.ascii ? at : OriginOf(text, at);
    break;
  }
  size_t start = p > kExcerptLead ? p - kExcerptLead : 0;
  if (start >= text.size()) start = 0;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return publicactivity::Sanitize(text.substr(start), kExcerptBytes);
}

bool SameRoot(const std::optional<core::SessionContextRoot>& a,
              const std::optional<core::SessionContextRoot>& b) {
  if (!a || !b) return !a && !b;
  return a->goal_id == b->goal_id && a->title == b->title && a->status == b->status &&
         a->goal_version == b->goal_version && a->stream_version == b->stream_version;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The report of one journal entry of the Main's segment, or none.
std::optional<core::SessionContextObservation> HistoryObservation(
    const Deps& deps, const sync::Context& ctx, const sessionjournal::Entry& entry,
    const Session& runtime, const Segment& segment, const sessionjournal::Identity& identity,
    const std::vector<std::string>& handles) {
  if (entry.status != sessionjournal::kCompleted ||
      !Matches(Patterns().hex_digest, entry.identity.request_fingerprint))
    return std::nullopt;
  if (entry.created_at.UnixMillis() <= 0 || entry.updated_at < entry.created_at ||
      !(entry.identity.scope == identity.scope) ||
      entry.identity.session_handle != identity.session_handle)
    return std::nullopt;
  const std::string& key = entry.identity.idempotency_key;
  if (deps.host->TurnForced(ctx, runtime.id, key)) return std::nullopt;
  const std::optional<TurnReceipt> turn = DecodeTurnReceipt(entry.receipt);
  if (!turn || turn->status != "completed" || turn->session_id != runtime.id ||
      turn->segment_ordinal != segment.ordinal || turn->generation <= 0 ||
      turn->generation > runtime.generation || turn->generation > segment.generation ||
      turn->id != host::CanonicalTurnID(runtime.id, key) ||
      turn->input_fingerprint != entry.identity.request_fingerprint)
    return std::nullopt;
  if (!AdmissionShowsContext(*turn)) return std::nullopt;
  const std::string raw = ReplaceHandles(JoinLines(turn->assistant), handles);
  std::string text = publicactivity::Sanitize(raw, kCapturedReportBytes);
  if (platform::text::IsBlank(text)) return std::nullopt;
  core::SessionContextObservation o;
  o.kind = std::string(core::kObservationAssistantReport);
  o.truncated = text != raw;
  o.text = std::move(text);
  o.source.segment_id = identity.session_handle;
  o.source.generation = turn->generation;
  o.source.turn_id = key;
  o.source.turn_ordinal = entry.created_at.UnixMillis();
  o.source.public_result_digest = platform::crypto::SHA256Hex(entry.receipt);
  o.outcome = "completed";
  o.captured_at = entry.updated_at;
  o.untrusted = true;
  return o;
}

}  // namespace

std::vector<std::string> ContextQueryTerms(std::string_view query) {
  const std::string lowered = platform::text::ToLower(query);
  std::vector<std::string> terms;
  std::string current;
  size_t at = 0;
  while (at < lowered.size()) {
    const platform::text::Rune r = platform::text::DecodeRune(std::string_view(lowered).substr(at));
    const size_t len = std::max<size_t>(r.len, 1);
    if (platform::text::IsLetterOrNumber(r.cp)) {
      current.append(lowered, at, len);
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      current.clear();
    }
    at += len;
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

int64_t ContextMatchScore(std::string_view text, const std::vector<std::string>& terms) {
  return ScoreOf(terms, Occurrences(Lower(text).text, terms));
}

std::string ContextMatchExcerpt(std::string_view text, const std::vector<std::string>& terms) {
  const Lowered lowered = Lower(text);
  return ExcerptOf(text, lowered, Occurrences(lowered.text, terms));
}

Result<canonical::Value> SearchMainContext(const Deps& deps, const sync::Context& ctx,
                                           const mcpserver::MainContextQuery& query,
                                           const mcpserver::Scope& scope) {
  const host::Options& options = deps.host->options();
  if (!mcpserver::ValidateMainContextQuery(query) ||
      scope.workspace.workspace_id != options.workspace.workspace_id ||
      scope.actor.actor_id != options.actor.actor_id)
    return errors::Fail(kErrInvalidRequest);
  auto* reader = dynamic_cast<core::SessionContextReader*>(deps.core);
  if (reader == nullptr) return errors::Fail(kErrUnsupported);
  const core::SessionContextProjection first =
      DZ_TRY(reader->GetSessionContext(ctx, MetaOf(deps, scope.session_id)));
  if (first.scope != core::kContextScopeParentReadOnly ||
      first.status == core::kContextStatusUnavailable || first.parent_session_id.empty() ||
      first.parent_session_id == scope.session_id)
    return errors::Fail(kErrNotFound);
  const std::string main = first.parent_session_id;
  const ResetHold held = ReadResetLock(deps, main);
  DZ_TRY(deps.host->CoreSession(ctx, main));
  const std::vector<std::string> terms = ContextQueryTerms(query.query);
  if (terms.empty()) return errors::Fail(kErrInvalidRequest);

  SearchResult result;
  result.session_id = scope.session_id;
  result.parent_session_id = main;
  result.relation_version = first.relation_version;
  result.root = first.root;
  result.observed_at = first.observed_at;
  result.truncated = first.truncated;

  // Shared memories: the Core's best matches when it can search them.
  std::vector<jsonwriter::RawJSON> memories = first.shared_memories;
  if (auto* searcher = dynamic_cast<core::SharedSessionContextSearcher*>(deps.core)) {
    const core::SessionContextProjection searched = DZ_TRY(
        searcher->SearchSessionSharedContext(ctx, MetaOf(deps, scope.session_id), query.query));
    if (searched.parent_session_id != main || searched.relation_version != first.relation_version ||
        searched.status == core::kContextStatusUnavailable)
      return errors::Fail(kErrConflict);
    memories = searched.shared_memories;
    result.truncated = result.truncated || searched.truncated;
  }
  for (const jsonwriter::RawJSON& memory : memories) {
    const int64_t score = ContextMatchScore(memory.text, terms);
    if (score <= 0) continue;
    Match m;
    m.kind = "shared_memory";
    m.memory = memory;
    m.score = score;
    result.matches.push_back(std::move(m));
  }

  // Public history, newest segments and entries first, within the budgets.
  if (first.capture_policy.enabled || first.capture_policy.revision == 0) {
    auto runtime = deps.store->Get(ctx, main);
    if (!runtime && !errors::Is(runtime.error(), kErrNotFound))
      return errors::Fail(runtime.error());
    if (runtime) {
      std::vector<Segment> segments = runtime->history;
      if (runtime->active) segments.push_back(*runtime->active);
      std::stable_sort(segments.begin(), segments.end(),
                       [](const Segment& a, const Segment& b) { return a.ordinal > b.ordinal; });
      std::vector<std::string> handles;
      for (const Segment& s : segments) handles.push_back(s.provider_handle);
      int64_t budget = kEntryBudget;
      size_t read = 0;
      std::set<int64_t> taken;
      for (const Segment& segment : segments) {
        if (!taken.insert(segment.ordinal).second) continue;
        if (read >= kMaxSegments || budget <= 0) {
          result.truncated = true;
          break;
        }
        const sessionjournal::Identity identity = SegmentIdentity(deps, main, segment);
        std::vector<sessionjournal::Entry> entries =
            DZ_TRY(deps.journal->ContextHistory(ctx, identity, budget));
        if (static_cast<int64_t>(entries.size()) >= budget) result.truncated = true;
        std::stable_sort(entries.begin(), entries.end(),
                         [](const sessionjournal::Entry& a, const sessionjournal::Entry& b) {
                           if (a.created_at != b.created_at) return a.created_at > b.created_at;
                           return a.identity.idempotency_key > b.identity.idempotency_key;
                         });
        for (const sessionjournal::Entry& entry : entries) {
          if (!(entry.identity.scope == identity.scope) ||
              entry.identity.session_handle != identity.session_handle)
            continue;
          if (budget <= 0) {
            result.truncated = true;
            break;
          }
          --budget;
          const std::optional<core::SessionContextObservation> o =
              HistoryObservation(deps, ctx, entry, *runtime, segment, identity, handles);
          if (!o) continue;
          const Lowered lowered = Lower(o->text);
          const std::vector<size_t> occurrences = Occurrences(lowered.text, terms);
          const int64_t score = ScoreOf(terms, occurrences);
          if (score <= 0) continue;
          Match m;
          m.kind = "assistant_report";
          m.text = ExcerptOf(o->text, lowered, occurrences);
          m.source = o->source;
          m.captured_at = o->captured_at;
          m.historical = true;
          m.truncated = o->truncated || m.text != o->text;
          m.score = score;
          m.order = entry.created_at.UnixMillis();
          result.matches.push_back(std::move(m));
        }
        ++read;
      }
    }
  }

  // Nothing the search read may have changed under it.
  const core::SessionContextProjection second =
      DZ_TRY(reader->GetSessionContext(ctx, MetaOf(deps, scope.session_id)));
  if (second.scope != first.scope || second.parent_session_id != main ||
      second.relation_version != first.relation_version ||
      !SamePolicy(second.capture_policy, first.capture_policy) ||
      second.status == core::kContextStatusUnavailable || !SameRoot(second.root, first.root))
    return errors::Fail(kErrConflict);

  std::stable_sort(result.matches.begin(), result.matches.end(),
                   [](const Match& a, const Match& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.order > b.order;
                   });
  const size_t limit = static_cast<size_t>(query.limit > 0 ? query.limit : kDefaultLimit);
  if (result.matches.size() > limit) {
    result.matches.resize(limit);
    result.truncated = true;
  }
  for (;;) {
    const std::string json = DZ_TRY(domain::TaggedJSON(result));
    if (json.size() <= kContextJSONBytes) return canonical::Decode(json);
    if (result.matches.empty()) return errors::Fail(kErrInvalidRequest);
    result.matches.pop_back();
    result.truncated = true;
  }
}

}  // namespace darovidiz::sessionhost::sessioncontext
