// The reads of the Codex app server: the account and its rate limits, the thread list, the raw
// thread read with its paged history, and the skills in scope. Everything the server sends is
// untrusted: ids match patterns, texts are bounded, counts capped, cursors must progress and
// every thread must lie in the client's workspace.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include <re2/re2.h>

#include "acp/projection/codex_child_lineage.h"
#include "acp/readers/codex_app_server.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {

namespace {

// Counted in bytes, and applied both to a cursor the caller passes in and to one the server hands
// back.
constexpr size_t kMaxCursor = 256;
constexpr size_t kMaxTitle = 500;
constexpr size_t kHistoryPage = 50;
// Full pages reach the turn cap first, since 21 pages of 50 could hold 1,050 turns. This bound
// ends a read in which the server keeps sending short or empty pages under fresh cursors.
constexpr int kMaxHistoryPages = 21;
constexpr size_t kMaxHistoryTurns = 1024;
// Summed over the turns of one paged read, so a few very long turns can use it up before the turn
// cap matters.
constexpr size_t kMaxHistoryItems = 4096;
constexpr size_t kMaxSkills = 256;
constexpr size_t kMaxSkillDescription = 1000;
// Used in two places that must agree: sent as sourceKinds when threads are listed for import, and
// matched against the source of each thread that comes back.
constexpr std::string_view kImportableSources[] = {"cli", "vscode", "exec", "appServer", "unknown"};

// Also gives null for a value that is no object, so lookups can be chained without a type check at
// each level. Callers keep the parsed value in scope while they use the pointer.
const canonical::Value* Member(const canonical::Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}
bool IsString(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}
bool NonEmptyString(const canonical::Value* v) {
  return v != nullptr && v->IsString() && !v->AsString().empty();
}
// For fields where a missing member and a JSON null mean the same. The paged history does not use
// it for its cursor, because there the two differ.
bool AbsentOrNull(const canonical::Value* v) { return v == nullptr || v->IsNull(); }

// The stage ends up in the failure code, so "parse" is seen by callers as native_catalog_parse,
// while the cause keeps the detailed text.
errors::Error Staged(std::string_view stage, errors::Error cause) {
  return *NewNativeCatalogFailure(stage, std::move(cause));
}

// Works on the text alone and resolves no symlinks. "/w/." normalises to "/w/" and then loses its
// slash to give "/w"; a bare "/" stays, because the loop stops at one character.
std::string CleanPath(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A finite number within [lo, hi], integral when asked.
std::optional<double> Number(const canonical::Value* v, double lo, double hi, bool integral) {
  if (v == nullptr) return std::nullopt;
  double d = 0;
  if (v->IsFloat()) {
    d = v->AsFloat();
  } else if (v->IsInt()) {
    // An integer too large for 64 bits is refused here, before the conversion to double could
    // round it into something plausible.
    const auto [n, fits] = v->AsInt().Int64();
    if (!fits) return std::nullopt;
    d = static_cast<double>(n);
  } else {
    return std::nullopt;
  }
  // NaN and the infinities are turned away before the comparisons. With integral set, 300.0 passes
  // and 300.5 does not; both ends of the range are allowed.
  if (!std::isfinite(d) || d < lo || d > hi || (integral && std::trunc(d) != d))
    return std::nullopt;
  return d;
}

// A source that is absent or null counts as importable. One given as an object, such as
// {"subAgent":{}}, does not, since just a plain string can match the list.
bool Importable(const canonical::Value* source) {
  if (AbsentOrNull(source)) return true;
  if (!source->IsString()) return false;
  return std::find(std::begin(kImportableSources), std::end(kImportableSources),
                   source->AsString()) != std::end(kImportableSources);
}

// Allows 1 to 160 characters: a letter or digit, then up to 159 more that may include dot,
// underscore, colon and hyphen. The static is compiled on first use and shared from then on.
const RE2& SkillName() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:-]{0,159}$");
  return re;
}

// One thread object reduced against workspace; in import mode its own directory stands in for
// the workspace and in_workspace tells whether that is the client's.
errors::Result<CodexThreadSummary> Summary(const canonical::Value& v, std::string_view workspace,
                                           bool import) {
  // The thread readers pass a JSON null when the reply has no thread, and it ends here with this
  // text instead of a complaint about the workspace.
  if (!v.IsObject()) return errors::Fail("acp: malformed thread");
  const canonical::Value* cwd = Member(v, "cwd");
  std::string dir(workspace);
  bool in_workspace = true;
  if (import) {
    // In import mode the server's own path becomes the scope, so its form is checked first:
    // absolute, at most 4,096 bytes and without a NUL.
    if (cwd == nullptr || !cwd->IsString() || !cwd->AsString().starts_with('/') ||
        cwd->AsString().size() > 4096 || cwd->AsString().find('\0') != std::string_view::npos)
      return errors::Fail("acp: invalid imported source workspace");
    dir = std::string(cwd->AsString());
    // A thread from elsewhere is still returned in import mode; this flag is how the caller tells
    // it apart.
    in_workspace = SameAppPath(dir, workspace);
  }
  // This is the workspace check proper when import is false. In import mode it compares the
  // directory with itself, the real answer being in in_workspace.
  if (cwd == nullptr || !cwd->IsString() || !SameAppPath(cwd->AsString(), dir))
    return errors::Fail("acp: thread is outside workspace");
  const canonical::Value* id = Member(v, "id");
  if (id == nullptr || !id->IsString() || !CodexThreadID(id->AsString()))
    return errors::Fail("acp: invalid thread id");
  CodexThreadSummary s;
  s.thread_id = std::string(id->AsString());
  // An empty name is passed over like a missing one, so the order is name, then preview, then this
  // fixed text.
  std::string_view title = "Untitled";
  if (const canonical::Value* name = Member(v, "name"); NonEmptyString(name)) {
    title = name->AsString();
  } else if (const canonical::Value* preview = Member(v, "preview"); NonEmptyString(preview)) {
    title = preview->AsString();
  }
  // The cut falls on a character boundary and may leave less than the bound: 499 one-byte letters
  // followed by a two-byte one give 499 bytes, not 500 or 501.
  s.title = CutAppText(title, kMaxTitle);
  s.workspace = CleanPath(cwd->AsString());
  s.source = StatusAppToken(Member(v, "source"));
  s.status = StatusAppToken(Member(v, "status"));
  s.model_provider = SafeAppToken(Member(v, "modelProvider"));
  s.created_at = AppInt(Member(v, "createdAt"));
  s.updated_at = AppInt(Member(v, "updatedAt"));
  const canonical::Value* pinned = Member(v, "isPinned");
  // Just a JSON true counts. A text such as "yes" reads as false and does not fail the thread.
  s.pinned = pinned != nullptr && pinned->IsBool() && pinned->AsBool();
  const canonical::Value* ephemeral = Member(v, "ephemeral");
  s.ephemeral = ephemeral != nullptr && ephemeral->IsBool() && ephemeral->AsBool();
  s.in_workspace = in_workspace;
  // Nothing passed to this function says whether the archive was listed, so a caller that knows
  // must set the flag itself.
  s.archived = false;
  return s;
}

std::string AccountKey(std::string_view email, const canonical::Value* type,
                       const canonical::Value* routing) {
  std::string text = platform::text::ToLower(email);
  // The separator keeps the fields apart: without it, moving a character from the end of the
  // e-mail to the start of the type would leave the key the same.
  text.push_back('\0');
  if (AbsentOrNull(type)) {
    text += "<nil>";
  } else if (type->IsString()) {
    text += type->AsString();
  } else {
    static_cast<void>(jsonwriter::AppendValue(text, *type));
  }
  text.push_back('\0');
  // The same text a JSON null is written as, so a missing routing and a null one give one key.
  if (routing == nullptr) {
    text += "null";
  } else {
    static_cast<void>(jsonwriter::AppendValue(text, *routing));
  }
  return platform::crypto::SHA256Hex(text);
}

// Has three outcomes: an account object gives an identity, an explicit null gives the
// "auth_required" error inside a successful result, and anything else fails the call.
errors::Result<CodexAccountIdentity> Identity(CodexAppServer& server, const sync::Context& ctx) {
  const canonical::Value result =
      DZ_TRY(server.Request(ctx, "account/read", canonical::Object{{"refreshToken", false}}));
  const canonical::Value* account = Member(result, "account");
  CodexAccountIdentity out;
  if (account != nullptr && account->IsObject()) {
    const canonical::Value* email = Member(*account, "email");
    // An account with no e-mail is not a failure: key and error both stay empty, and callers have
    // to expect that pair.
    if (!NonEmptyString(email)) return out;
    out.account_key =
        AccountKey(email->AsString(), Member(*account, "type"), Member(result, "workspaceRouting"));
    return out;
  }
  if (account != nullptr && account->IsNull()) {
    out.error = "auth_required";
    return out;
  }
  return errors::Fail("acp: Codex account unavailable");
}

// Wall-clock time, so that it can be compared with the reset times, which are also counted from
// the epoch.
int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Filled by PagedHistory. pages_left says the server had older turns that were not fetched, which
// the thread read turns into its truncated flag.
struct History {
  std::vector<canonical::Value> turns;  // oldest first
  bool pages_left = false;
};

errors::Result<History> PagedHistory(CodexAppServer& server, const sync::Context& ctx,
                                     std::string_view id, size_t limit, bool all_turns) {
  History out;
  // Pages are asked for newest first, so that a bounded read can stop early. The order is turned
  // round once, at the end.
  std::vector<canonical::Value> newest_first;
  // Both sets live across the pages, so a turn or cursor that comes back several pages later is
  // still caught.
  std::set<std::string, std::less<>> seen_turns, seen_cursors;
  canonical::Value cursor{canonical::Null{}};
  size_t items = 0;
  for (int page = 0;; ++page) {
    // Checked before the request, so a 22nd page is never asked for. The read fails as a whole and
    // returns no partial history.
    if (page == kMaxHistoryPages) return errors::Fail(kErrNativeObservationCapacity);
    const canonical::Value result =
        DZ_TRY(server.Request(ctx, "thread/turns/list",
                              canonical::Object{{"cursor", cursor},
                                                {"itemsView", "full"},
                                                {"limit", static_cast<int64_t>(kHistoryPage)},
                                                {"sortDirection", "desc"},
                                                {"threadId", id}}));
    const canonical::Value* data = Member(result, "data");
    // A page longer than asked for is refused, not cut, because the server has then ignored the
    // limit.
    if (data == nullptr || !data->IsArray() || data->AsArray().size() > kHistoryPage)
      return errors::Fail("acp: malformed bounded thread history page");
    for (const canonical::Value& turn : data->AsArray()) {
      if (!turn.IsObject()) return errors::Fail("acp: malformed history turn");
      const canonical::Value* tid = Member(turn, "id");
      // The insertion comes last in the condition, so just a valid id is recorded, and a failed
      // insertion is what reveals the repeat.
      if (tid == nullptr || !tid->IsString() || !CodexThreadID(tid->AsString()) ||
          !seen_turns.insert(std::string(tid->AsString())).second)
        return errors::Fail("acp: invalid or repeated history turn");
      const canonical::Value* list = Member(turn, "items");
      if (list == nullptr || !list->IsArray()) return errors::Fail("acp: malformed history items");
      items += list->AsArray().size();
      newest_first.push_back(turn);
      // Checked after each turn, so exactly 4,096 items and 1,024 turns are still accepted and the
      // copy exceeds the turn cap by one at most.
      if (items > kMaxHistoryItems || newest_first.size() > kMaxHistoryTurns)
        return errors::Fail(kErrNativeObservationCapacity);
    }
    const canonical::Value* next = Member(result, "nextCursor");
    // A null cursor marks the last page, but a missing one is refused: taking it for the end would
    // pass off a broken reply as a complete history.
    if (next == nullptr) return errors::Fail("acp: missing history cursor");
    if (!next->IsNull()) {
      // Refusing a cursor seen before is what rules out going round in circles: after c1, a second
      // c1 ends the read even if the turns in between were new.
      if (!next->IsString() || next->AsString().empty() || next->AsString().size() > kMaxCursor ||
          next->AsString().find('\0') != std::string_view::npos ||
          !seen_cursors.insert(std::string(next->AsString())).second)
        return errors::Fail("acp: invalid or repeated history cursor");
    }
    const bool more = !next->IsNull();
    // Without all_turns the loop ends once enough turns are held, usually after one page. It can
    // hold more than limit then, since pages are kept whole; the caller trims.
    if (!more || (!all_turns && newest_first.size() >= limit)) {
      out.pages_left = more;
      break;
    }
    cursor = *next;
  }
  out.turns.assign(newest_first.rbegin(), newest_first.rend());
  return out;
}

}  // namespace

errors::Result<CodexAccountIdentity> CodexAppServerClient::ReadAccountIdentityContext(
    const sync::Context& ctx) {
  // Filled from inside the callback by reference, and returned just when With succeeded, because
  // DZ_TRY leaves the function on a failure.
  CodexAccountIdentity out;
  DZ_TRY(With(ctx, [&](CodexAppServer& server, const sync::Context& op) -> errors::Status {
    out = DZ_TRY(Identity(server, op));
    return {};
  }));
  return out;
}

// Tells failures of two kinds apart. A failed identity read fails the call; a signed-out account
// or unusable limits come back as a success with error set.
errors::Result<CodexRateLimits> CodexAppServerClient::ReadRateLimitsContext(
    const sync::Context& ctx) {
  CodexRateLimits out;
  DZ_TRY(With(ctx, [&](CodexAppServer& server, const sync::Context& op) -> errors::Status {
    const CodexAccountIdentity identity = DZ_TRY(Identity(server, op));
    out.account_key = identity.account_key;
    // Returns before the limits are requested, so observed_at_ms keeps its initial value and no
    // windows are added.
    if (!identity.error.empty()) {
      out.error = identity.error;
      return {};
    }
    errors::Result<canonical::Value> result =
        server.Request(op, "account/rateLimits/read", canonical::Object{});
    // Whatever made this request fail, the account key already stored in out is kept, and the
    // cause is not passed on.
    if (!result) {
      out.error = "rate_limits_unavailable";
      return {};
    }
    out.observed_at_ms = NowMS();
    const canonical::Value* chosen = nullptr;
    const canonical::Value* by_id = Member(*result, "rateLimitsByLimitId");
    // The entry under the limit id takes precedence. Once it is an object, the plain rateLimits
    // are not consulted, even if the entry then names another limit and nothing is chosen.
    if (const canonical::Value* codex = by_id ? Member(*by_id, "codex") : nullptr;
        codex != nullptr && codex->IsObject()) {
      const canonical::Value* limit_id = Member(*codex, "limitId");
      // The map key already names the limit, so limitId may be missing here. The plain form below
      // has no such key and must state "codex" itself.
      if (AbsentOrNull(limit_id) || IsString(limit_id, "codex")) chosen = codex;
    } else if (const canonical::Value* plain = Member(*result, "rateLimits");
               plain != nullptr && plain->IsObject() &&
               IsString(Member(*plain, "limitId"), "codex")) {
      chosen = plain;
    }
    if (chosen != nullptr) {
      for (std::string_view key : {"primary", "secondary"}) {
        const canonical::Value* w = Member(*chosen, key);
        if (w == nullptr || !w->IsObject()) continue;
        const std::optional<double> used = Number(Member(*w, "usedPercent"), 0, 100, false);
        const std::optional<double> resets = Number(Member(*w, "resetsAt"), 0, 9e9, true);
        // Each window stands alone: a secondary with usedPercent 101 is dropped while a valid
        // primary is kept.
        if (!used || !resets) continue;
        CodexLimitWindow window;
        window.used = *used;
        window.observed_at_ms = out.observed_at_ms;
        // Seconds become milliseconds. With the reset bounded at 9e9, the product is at most 9e12
        // and fits easily in 64 bits.
        window.reset_at_ms = static_cast<int64_t>(*resets) * 1000;
        // The length is optional: a window whose duration is missing or out of range is kept
        // without it.
        if (std::optional<double> mins = Number(Member(*w, "windowDurationMins"), 1, 525600, true))
          window.window_duration_mins = static_cast<int64_t>(*mins);
        out.windows.push_back(window);
      }
    }
    if (out.windows.empty()) out.error = "rate_limits_unavailable";
    return {};
  }));
  return out;
}

errors::Result<CodexThreadPage> CodexAppServerClient::ListThreadsContext(const sync::Context& ctx,
                                                                         int limit,
                                                                         std::string_view cursor) {
  return ListThreadsArchiveContext(ctx, limit, cursor, false, false);
}

errors::Result<CodexThreadPage> CodexAppServerClient::ListThreadsArchiveContext(
    const sync::Context& ctx, int limit, std::string_view cursor, bool import, bool archived) {
  // These two checks come before With, so a bad argument is refused without a session.
  if (limit < 1 || limit > 100) return errors::Fail("acp: thread limit out of bounds");
  if (cursor.size() > kMaxCursor)
    return errors::Fail(Staged("cursor", errors::Error("acp: cursor out of bounds")));
  canonical::Object params{{"archived", archived},
                           {"limit", static_cast<int64_t>(limit)},
                           {"sortDirection", "desc"},
                           {"sortKey", "updated_at"},
                           {"useStateDbOnly", true}};
  // An empty cursor stands for the first page and is left out of the request instead of being sent
  // as an empty text.
  if (!cursor.empty()) params.Set("cursor", canonical::Value(cursor));
  // Import lists across directories and filters by source; the plain listing does the opposite and
  // filters by directory. The replies are checked again below in either case.
  if (import) {
    canonical::Array kinds;
    for (std::string_view k : kImportableSources) kinds.push_back(canonical::Value(k));
    params.Set("sourceKinds", canonical::Value(std::move(kinds)));
  } else {
    params.Set("cwd", canonical::Value(cwd));
  }
  CodexThreadPage page;
  DZ_TRY(With(ctx, [&](CodexAppServer& server, const sync::Context& op) -> errors::Status {
    errors::Result<canonical::Value> result = server.Request(op, "thread/list", params);
    if (!result) return errors::Fail(Staged("rpc", result.error()));
    const canonical::Value* data = Member(*result, "data");
    if (data == nullptr || !data->IsArray())
      return errors::Fail(Staged("parse", errors::Error("acp: malformed thread/list data")));
    if (data->AsArray().size() > static_cast<size_t>(limit))
      return errors::Fail(
          Staged("parse", errors::Error("acp: thread/list page exceeds requested limit")));
    for (const canonical::Value& entry : data->AsArray()) {
      // Summary would refuse the same entry, but as stage "parse". Checking first gives a foreign
      // directory its own stage; an entry that is no object falls through to Summary.
      if (!import && entry.IsObject()) {
        const canonical::Value* dir = Member(entry, "cwd");
        if (dir == nullptr || !dir->IsString() || !SameAppPath(dir->AsString(), cwd))
          return errors::Fail(
              Staged("workspace", errors::Error("acp: thread is outside workspace")));
      }
      errors::Result<CodexThreadSummary> summary = Summary(entry, cwd, import);
      if (!summary) return errors::Fail(Staged("parse", summary.error()));
      // Comes after Summary, so a malformed entry fails the page even if its source would have
      // been dropped. A page may therefore hold fewer threads than the server sent and still have
      // a next cursor.
      if (import && !Importable(Member(entry, "source"))) continue;
      page.threads.push_back(std::move(*summary));
    }
    if (const canonical::Value* next = Member(*result, "nextCursor"); !AbsentOrNull(next)) {
      if (!next->IsString() || next->AsString().size() > kMaxCursor)
        return errors::Fail(Staged("cursor", errors::Error("acp: cursor out of bounds")));
      // An empty next cursor means the end, so it is exempt; otherwise a first page, whose own
      // cursor is empty, would be refused. Just the cursor of this request is compared, as earlier
      // pages are not known here.
      if (!next->AsString().empty() && next->AsString() == cursor)
        return errors::Fail(
            Staged("cursor", errors::Error("acp: thread/list cursor did not progress")));
      page.next_cursor = std::string(next->AsString());
    }
    return {};
  }));
  return page;
}

errors::Result<CodexThreadRead> CodexAppServerClient::ReadRawThreadContext(
    const sync::Context& ctx, std::string_view thread_id, int turn_limit, bool all_turns,
    bool import) {
  // Refuses a bad id or limit before With is called, so nothing is started for it.
  if (!CodexThreadID(thread_id) || turn_limit < 1 || turn_limit > kMaxThreadReadTurns)
    return errors::Fail(kErrInvalidThreadReadBounds);
  const size_t limit = static_cast<size_t>(turn_limit);
  CodexThreadRead out;
  DZ_TRY(With(ctx, [&](CodexAppServer& server, const sync::Context& op) -> errors::Status {
    const auto read = [&]() -> errors::Result<canonical::Value> {
      return server.Request(op, "thread/read", canonical::Object{{"threadId", thread_id}});
    };
    const auto source_ok = [&](const canonical::Value& thread) -> errors::Status {
      if (import && !Importable(Member(thread, "source")))
        return errors::Fail("acp: Codex thread source is not importable");
      return {};
    };
    const canonical::Value first = DZ_TRY(read());
    const canonical::Value thread =
        Member(first, "thread") ? *Member(first, "thread") : canonical::Value(canonical::Null{});
    // Passes false even for an import read: a thread of another directory can be listed for import
    // but not read from here.
    const CodexThreadSummary summary = DZ_TRY(Summary(thread, cwd, false));
    if (summary.thread_id != thread_id) return errors::Fail("acp: Codex proved a different thread");
    DZ_TRY(source_ok(thread));
    const canonical::Value* mode = Member(thread, "historyMode");
    // Legacy threads deliver their turns inside the thread reply. Any other mode, including a
    // missing one, goes through the paged history.
    if (IsString(mode, "legacy")) {
      const canonical::Value full = DZ_TRY(server.Request(
          op, "thread/read", canonical::Object{{"includeTurns", true}, {"threadId", thread_id}}));
      const canonical::Value* legacy = Member(full, "thread");
      if (legacy == nullptr || !legacy->IsObject())
        return errors::Fail("acp: malformed legacy thread");
      // The second reply is checked from scratch, since nothing ties it to the first one: same
      // workspace, same id, same source rule.
      CodexThreadSummary again = DZ_TRY(Summary(*legacy, cwd, false));
      if (again.thread_id != thread_id)
        return errors::Fail("acp: Codex returned a different thread");
      DZ_TRY(source_ok(*legacy));
      const canonical::Value* turns = Member(*legacy, "turns");
      if (turns == nullptr || !turns->IsArray()) return errors::Fail("acp: malformed thread turns");
      out.thread = std::move(again);
      out.turns.assign(turns->AsArray().begin(), turns->AsArray().end());
      // Taken before the trim below, and measured against limit even with all_turns: 40 turns at
      // limit 32 are then all returned and still marked truncated.
      out.truncated = out.turns.size() > limit;
    } else {
      if (!AbsentOrNull(mode) && (!mode->IsString() || mode->AsString().size() > 64))
        return errors::Fail("acp: malformed history mode");
      History history = DZ_TRY(PagedHistory(server, op, thread_id, limit, all_turns));
      // The thread is read again after its pages, so the workspace, id and source are proved on
      // both sides of the history, and the summary returned is the later one.
      const canonical::Value last = DZ_TRY(read());
      const canonical::Value* proved = Member(last, "thread");
      CodexThreadSummary again =
          DZ_TRY(Summary(proved ? *proved : canonical::Value(canonical::Null{}), cwd, false));
      if (again.thread_id != thread_id)
        return errors::Fail("acp: Codex returned a different thread");
      // Reached just when proved is not null, because Summary has already refused the null value
      // that stands in for a missing thread.
      DZ_TRY(source_ok(*proved));
      out.thread = std::move(again);
      out.turns = std::move(history.turns);
      out.truncated = history.pages_left || out.turns.size() > limit;
    }
    // Turns are oldest first, so the surplus is taken from the front: a page of 50 at limit 32
    // loses its first 18 and keeps the newest.
    if (!all_turns && out.turns.size() > limit)
      out.turns.erase(out.turns.begin(), out.turns.end() - static_cast<std::ptrdiff_t>(limit));
    return {};
  }));
  return out;
}

errors::Result<CodexThreadRead> CodexAppServerClient::ReadThread(const sync::Context& ctx,
                                                                 std::string_view thread_id) {
  // Asks for the whole history, so the turn count passed here trims nothing and just decides the
  // truncated flag.
  return ReadRawThreadContext(ctx, thread_id, kMaxThreadReadTurns, true, false);
}

errors::Result<CodexThreadRead> CodexAppServerClient::ReadRawThread(const sync::Context& ctx,
                                                                    std::string_view thread_id,
                                                                    int turn_limit,
                                                                    bool all_turns) {
  return ReadRawThreadContext(ctx, thread_id, turn_limit, all_turns, false);
}

errors::Result<CodexSkillList> CodexAppServerClient::ListSkillsContext(const sync::Context& ctx) {
  CodexSkillList out;
  DZ_TRY(With(ctx, [&](CodexAppServer& server, const sync::Context& op) -> errors::Status {
    const canonical::Value result =
        DZ_TRY(server.Request(op, "skills/list",
                              canonical::Object{{"cwds", canonical::Array{canonical::Value(cwd)}},
                                                {"forceReload", false}}));
    const canonical::Value* data = Member(result, "data");
    // One directory was asked about, so exactly one scope must come back.
    if (data == nullptr || !data->IsArray() || data->AsArray().size() != 1)
      return errors::Fail("acp: malformed skill scope");
    const canonical::Value& scope = data->AsArray()[0];
    const canonical::Value* dir = Member(scope, "cwd");
    if (!scope.IsObject() || dir == nullptr || !dir->IsString() ||
        !SameAppPath(dir->AsString(), cwd))
      return errors::Fail("acp: skill scope is outside workspace");
    const canonical::Value* skills = Member(scope, "skills");
    if (skills == nullptr || !skills->IsArray()) return errors::Fail("acp: malformed skills");
    const canonical::ArrayView list = skills->AsArray();
    // Compares the length of the server's list, so invalid entries count towards the 256 as well,
    // and skipping some of them does not set the flag.
    out.cut = list.size() > kMaxSkills;
    for (size_t i = 0; i < list.size() && i < kMaxSkills; ++i) {
      const canonical::Value& s = list[i];
      const canonical::Value* name = Member(s, "name");
      const canonical::Value* path = Member(s, "path");
      // A bad entry is skipped and the rest kept, unlike a thread page, which fails whole. The
      // path must be present as a text but is not passed on.
      if (name == nullptr || !name->IsString() || !RE2::FullMatch(name->AsString(), SkillName()) ||
          path == nullptr || !path->IsString())
        continue;
      CodexSkill skill;
      skill.name = std::string(name->AsString());
      const canonical::Value* face = Member(s, "interface");
      const canonical::Value* display = face ? Member(*face, "displayName") : nullptr;
      skill.display_name = NonEmptyString(display) ? std::string(display->AsString()) : skill.name;
      const canonical::Value* short_text = face ? Member(*face, "shortDescription") : nullptr;
      const canonical::Value* description = Member(s, "description");
      std::string_view text;
      // An empty short description gives way to the long one. If neither is a text, the
      // description stays empty.
      if (NonEmptyString(short_text)) {
        text = short_text->AsString();
      } else if (description != nullptr && description->IsString()) {
        text = description->AsString();
      }
      skill.description = CutAppText(text, kMaxSkillDescription);
      const canonical::Value* scope_value = Member(s, "scope");
      // Stays in place for a scope outside the four known words, so "team" is reported as
      // "unknown" and does not reach the caller.
      skill.scope = "unknown";
      for (std::string_view known : {"user", "repo", "system", "admin"})
        if (IsString(scope_value, known)) skill.scope = std::string(known);
      const canonical::Value* enabled = Member(s, "enabled");
      skill.enabled = enabled != nullptr && enabled->IsBool() && enabled->AsBool();
      out.skills.push_back(std::move(skill));
    }
    return {};
  }));
  return out;
}

}  // namespace darovidiz::acp
