// The Grok import reader over a route's live connection (see grok_import.h).
#include "acp/readers/grok_import.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <re2/re2.h>
#include "acp/artifacts/grok_releases.h"
#include "acp/artifacts/json_digest.h"
#include "acp/connection/direct_paths.h"
#include "acp/route/framework_prompt.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace darovidiz::acp {

namespace {

using canonical::Value;
using errors::Error;

// Checked on the raw reply in Call before anything is decoded, so an oversized answer costs no
// parsing. A reply of exactly this many bytes still passes.
constexpr size_t kMaxReplyBytes = 1048576;
constexpr size_t kMaxCatalogEntries = 512;
// Bounds the encoded cursor that List hands out. It is larger than the vendor limit below because
// the vendor's own cursor is wrapped in JSON with the source digest and then base64 encoded.
constexpr size_t kMaxCursorBytes = 8192;
constexpr size_t kMaxVendorCursorBytes = 2048;
// FindSession fails when it reaches either scan limit. It does not report the session as absent
// after a partial scan.
constexpr int kMaxScanPages = 65536;
constexpr size_t kMaxScanIDs = 65536;
// Read covers at most the newest kWindow updates. The three values belong together: 8 pages of 500
// updates make exactly 4000, so a larger window without more pages would leave the newest updates
// unread.
constexpr int64_t kWindow = 4000;
constexpr int64_t kPageUpdates = 500;
constexpr int kMaxPages = 8;
// Limits on what one import keeps, with kMaxText counted in bytes over all kept messages together.
// When either is exceeded, Read drops the oldest messages first.
constexpr size_t kMaxMessages = 512;
constexpr size_t kMaxText = 1048576;
// Upper bound for numeric and textual timestamps alike. It is below 2^53, so a double holds it
// exactly and the comparisons in Timestamp do not round.
constexpr double kLastMillisecond = 253402300799999.0;

Error Fault(std::string text) { return Error("acp: " + std::move(text)); }

// Accepts either letter case and does not look at the version digits. Session ids are later
// compared byte for byte, so an id written in another case passes here but matches no catalogue
// entry.
bool UUID(std::string_view id) {
  static const re2::RE2 pattern(
      "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
  return re2::RE2::FullMatch(id, pattern);
}
// Lowercase only: a digest written with capital letters is refused.
bool Hex64(std::string_view s) {
  static const re2::RE2 pattern("^[0-9a-f]{64}$");
  return re2::RE2::FullMatch(s, pattern);
}
// The limit counts bytes, not characters. An embedded NUL is refused although it is valid UTF-8.
bool PlainText(std::string_view s, size_t max) {
  return s.size() <= max && s.find('\0') == std::string_view::npos && platform::text::ValidUTF8(s);
}

// Gives nullptr both for a missing key and for a value that is not an object. Callers can
// therefore look up a nested key first and check the type of its parent afterwards, as Summary
// does with "kind".
const Value* Member(const Value& object, std::string_view key) {
  if (!object.IsObject()) return nullptr;
  return object.AsObject().Find(key);
}
// Treats a JSON null like a missing member. Optional fields go through this test, while required
// ones are compared with nullptr and then fail on their type.
bool Present(const Value* v) { return v != nullptr && !v->IsNull(); }
// Values of another type become NAN, which the callers' isfinite checks would refuse. They also
// test IsNumber first.
double Number(const Value& v) {
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsInt()) return static_cast<double>(v.AsInt().Int64().first);
  return NAN;
}
bool IsNumber(const Value& v) { return v.IsFloat() || v.IsInt(); }

// The metadata key and method names under the route's vendor prefix ("_" domain "/").
std::string Domain(const Route& route) {
  const std::string& p = route.vendor_extension_prefix;
  // The shortest accepted prefix has three characters: "_a/" gives "a". An empty result is the
  // sign of a bad prefix, and Unqualified turns it into a failed condition, so no import runs with
  // an empty domain.
  if (p.size() < 3 || p.front() != '_' || p.back() != '/') return "";
  return p.substr(1, p.size() - 2);
}

// A missing or null member yields an empty string, not an error. Only a value of the wrong type,
// too long, or with invalid bytes fails.
errors::Result<std::string> Text(const Value* v, size_t max) {
  if (!Present(v)) return std::string();
  if (!v->IsString() || !PlainText(v->AsString(), max))
    return errors::Fail(Fault("malformed Grok import text metadata"));
  return std::string(v->AsString());
}

// Takes either a number, read as milliseconds, or an RFC 3339 string, and returns milliseconds. A
// missing or null member gives an empty optional, which stays distinct from time zero.
errors::Result<std::optional<int64_t>> Timestamp(const Value* v) {
  if (!Present(v)) return std::optional<int64_t>();
  const Error malformed = Fault("malformed Grok import timestamp");
  if (IsNumber(*v)) {
    const double d = Number(*v);
    // The range is checked before the cast because converting a double outside the int64 range is
    // undefined. Whole values such as 1500.0 pass, while 1500.5 is refused and not rounded.
    if (!std::isfinite(d) || d < 0 || d > kLastMillisecond || std::floor(d) != d)
      return errors::Fail(malformed);
    return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  if (!v->IsString()) return errors::Fail(malformed);
  auto t = platform::time::ParseRFC3339(v->AsString());
  if (!t) return errors::Fail(malformed);
  const int64_t ms = t->UnixMillis();
  // Strings get the same range as numbers, so a date before 1970 fails here as a negative number
  // does above.
  if (ms < 0 || static_cast<double>(ms) > kLastMillisecond) return errors::Fail(malformed);
  return std::optional<int64_t>(ms);
}

Value OrNull(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(canonical::Null{}); }

// Input for the page digest in CatalogPage. A summary field left out here could change between two
// List calls without the cursor check noticing, so a new field of GrokImportSummary belongs here
// too.
Value SummaryValue(const GrokImportSummary& s) {
  return Value(canonical::Object{
      {"SessionID", Value(s.session_id)},
      {"Title", Value(s.title)},
      {"Workspace", Value(s.workspace)},
      {"GitBranch", Value(s.git_branch)},
      {"Status", Value(s.status)},
      {"Repo", Value(s.repo)},
      {"Worktree", Value(s.worktree)},
      {"GitRoot", Value(s.git_root)},
      {"SourceWorkspace", Value(s.source_workspace)},
      {"Starred", s.starred ? Value(*s.starred) : Value(canonical::Null{})},
      {"CreatedAtMS", OrNull(s.created_at_ms)},
      {"UpdatedAtMS", OrNull(s.updated_at_ms)},
  });
}

std::string Digest(const Value& v) {
  auto d = JSONDigest(v);
  return d ? *d : std::string();
}

// One page of the agent's catalogue. The digest covers the sessions, the next cursor and the
// partial flag, so List can tell whether a page fetched again is still the same.
struct Page {
  std::vector<GrokImportSummary> sessions;
  std::string next_cursor;
  bool partial = false;
  std::string digest;
};

// A position inside the catalogue: native is the vendor cursor that fetches the page, offset the
// first session still to return from it, and page that page's digest. The digest is present only
// when offset is above zero. The source ties the cursor to one route.
struct Cursor {
  std::string source, native, page;
  int64_t offset = 0;
};

std::string EncodeCursor(const Cursor& c) {
  std::string json = "{\"s\":";
  jsonwriter::AppendString(json, c.source);
  json += ",\"c\":";
  jsonwriter::AppendString(json, c.native);
  json += ",\"o\":";
  jsonwriter::AppendInt(json, c.offset);
  // The page digest is written only for a position inside a page. ParseCursor refuses a non-empty
  // one at offset 0.
  if (!c.page.empty()) {
    json += ",\"p\":";
    jsonwriter::AppendString(json, c.page);
  }
  json += '}';
  return platform::crypto::Base64URLEncode(json);
}

errors::Result<Cursor> ParseCursor(std::string_view text, const std::string& source) {
  Cursor c;
  c.source = source;
  // An empty cursor means the start of the catalogue: no native cursor, offset 0 and no page
  // digest.
  if (text.empty()) return c;
  if (text.size() > kMaxCursorBytes) return errors::Fail(Fault("Grok import cursor exceeds limit"));
  const Error invalid = Fault("Grok import cursor scope is invalid");
  auto bytes = platform::crypto::Base64URLDecode(text);
  // Encoding the decoded bytes again refuses alternative spellings of the same data, so each
  // accepted cursor has exactly one text form.
  if (!bytes || platform::crypto::Base64URLEncode(*bytes) != text) return errors::Fail(invalid);
  auto v = canonical::Decode(*bytes);
  if (!v || !v->IsObject()) return errors::Fail(invalid);
  // Unknown members are refused, so a cursor with extra content cannot pass as one written by
  // EncodeCursor.
  for (const auto& member : v->AsObject()) {
    if (member.first != "s" && member.first != "c" && member.first != "o" && member.first != "p")
      return errors::Fail(invalid);
  }
  const Value* s = Member(*v, "s");
  const Value* n = Member(*v, "c");
  const Value* o = Member(*v, "o");
  const Value* p = Member(*v, "p");
  // The source must equal the digest of the route in use. A cursor obtained for another directory
  // or release therefore fails instead of continuing in the wrong catalogue.
  if (s == nullptr || !s->IsString() || s->AsString() != source || n == nullptr || !n->IsString() ||
      !PlainText(n->AsString(), kMaxVendorCursorBytes) || o == nullptr || !o->IsInt() ||
      (p != nullptr && !p->IsString()))
    return errors::Fail(invalid);
  const auto [offset, fits] = o->AsInt().Int64();
  c.native = std::string(n->AsString());
  c.offset = offset;
  c.page = p == nullptr ? "" : std::string(p->AsString());
  // The bound 511 follows from kMaxCatalogEntries: a page holds at most 512 sessions and List
  // writes an offset only when it is below the count. If the entry limit changes, this number must
  // change with it. An offset above zero needs a page digest to compare against.
  if (!fits || c.offset < 0 || c.offset > 511 || (c.offset > 0 && !Hex64(c.page)) ||
      (c.offset == 0 && !c.page.empty()))
    return errors::Fail(invalid);
  return c;
}

// One request's decoded result object.
errors::Result<Value> Call(const sync::Context& ctx, Connection& conn, const std::string& method,
                           canonical::Object params) {
  auto raw = conn.Call(ctx, method, Value(std::move(params)));
  if (!raw) {
    // A cancelled or expired context is reported with its own error, so the caller can tell it
    // from an agent that failed. Other call errors are replaced by one general message that names
    // only the method.
    if (errors::Status s = ctx.Err(); !s) return errors::Fail(s.error());
    return errors::Fail(Fault("Grok import " + method + " is unavailable"));
  }
  if (raw->size() > kMaxReplyBytes)
    return errors::Fail(Fault("Grok import response exceeds limit"));
  if (!platform::text::ValidUTF8(*raw))
    return errors::Fail(Fault("malformed Grok import response"));
  auto v = canonical::DecodeLenient(*raw);
  if (!v || !v->IsObject()) return errors::Fail(Fault("malformed Grok import response"));
  return std::move(*v);
}

// One catalogue entry, filtered by workspace when one is given.
errors::Result<GrokImportSummary> Summary(const Value& entry, std::string_view workspace,
                                          const std::string& domain) {
  const Error bad = Fault("malformed or duplicate Grok session identity");
  if (!entry.IsObject()) return errors::Fail(bad);
  const Value* id = Member(entry, "sessionId");
  const Value* cwd = Member(entry, "cwd");
  // The working directory must be an absolute path of at most 4096 bytes without NUL. It is
  // checked before the comparison below uses it.
  if (id == nullptr || !id->IsString() || !UUID(id->AsString()) || cwd == nullptr ||
      !cwd->IsString() || !cwd->AsString().starts_with('/') || cwd->AsString().size() > 4096 ||
      cwd->AsString().find('\0') != std::string_view::npos)
    return errors::Fail(bad);
  // When a workspace was asked for, an entry from another one is an error and is not skipped.
  // CatalogPage then refuses the whole page.
  if (!workspace.empty() && !SameFilesystemPath(cwd->AsString(), workspace))
    return errors::Fail(bad);
  GrokImportSummary s;
  s.session_id = std::string(id->AsString());
  s.workspace = std::string(cwd->AsString());
  s.title = DZ_TRY(Text(Member(entry, "title"), 1600));
  s.updated_at_ms = DZ_TRY(Timestamp(Member(entry, "updatedAt")));
  const Value* meta = Member(entry, "_meta");
  // Metadata is optional at each level. An entry without it, without the session object or without
  // facets is still valid and simply leaves the remaining fields empty.
  if (!Present(meta)) return s;
  if (!meta->IsObject()) return errors::Fail(bad);
  const Value* session = Member(*meta, domain + "/session");
  if (!Present(session)) return s;
  const Value* kind = Member(*session, "kind");
  // Only sessions of kind "build" are accepted. Another kind fails the entry instead of hiding it,
  // and with it the page.
  if (!session->IsObject() || kind == nullptr || !kind->IsString() || kind->AsString() != "build")
    return errors::Fail(bad);
  const Value* facets = Member(*session, "facets");
  if (!Present(facets)) return s;
  if (!facets->IsObject()) return errors::Fail(bad);
  s.git_branch = DZ_TRY(Text(Member(*facets, "branch"), 1024));
  s.repo = DZ_TRY(Text(Member(*facets, "repo"), 1024));
  s.worktree = DZ_TRY(Text(Member(*facets, "worktree"), 1024));
  s.git_root = DZ_TRY(Text(Member(*facets, "gitRoot"), 1024));
  s.source_workspace = DZ_TRY(Text(Member(*facets, "sourceWorkspace"), 1024));
  const Value* starred = Member(*facets, "starred");
  // Left unset when the agent says nothing, so that "not starred" and "not known" remain different
  // in the digest and in comparisons.
  if (Present(starred)) {
    if (!starred->IsBool()) return errors::Fail(bad);
    s.starred = starred->AsBool();
  }
  return s;
}

errors::Result<Page> CatalogPage(const sync::Context& ctx, Connection& conn,
                                 std::string_view workspace, const std::string& cursor,
                                 const std::string& domain) {
  canonical::Object params;
  // List passes no workspace, so no directory filter is sent or checked. FindSession passes the
  // route's directory.
  if (!workspace.empty()) params.Set("cwd", Value(std::string(workspace)));
  if (!cursor.empty()) params.Set("cursor", Value(cursor));
  const Value result = DZ_TRY(Call(ctx, conn, "session/list", std::move(params)));
  const Value* sessions = Member(result, "sessions");
  if (sessions == nullptr || !sessions->IsArray() ||
      sessions->AsArray().size() > kMaxCatalogEntries)
    return errors::Fail(Fault("malformed bounded Grok session list"));
  Page page;
  auto next = Text(Member(result, "nextCursor"), kMaxVendorCursorBytes);
  // A next cursor equal to the one just sent, or one that follows an empty page, would let a
  // caller loop without gaining sessions. An empty page without a next cursor is a normal end.
  if (!next || (!next->empty() && *next == cursor) ||
      (!next->empty() && sessions->AsArray().empty()))
    return errors::Fail(Fault("Grok native catalog cursor did not progress"));
  page.next_cursor = std::move(*next);
  std::set<std::string> seen;
  for (const Value& entry : sessions->AsArray()) {
    auto s = Summary(entry, workspace, domain);
    // One bad or repeated entry fails the whole page, because a shortened page would shift the
    // offsets that List cursors rely on.
    if (!s || !seen.insert(s->session_id).second)
      return errors::Fail(Fault("malformed or duplicate Grok session identity"));
    page.sessions.push_back(std::move(*s));
  }
  const Value* meta = Member(result, "_meta");
  if (Present(meta)) {
    if (!meta->IsObject()) return errors::Fail(Fault("malformed Grok catalog metadata"));
    const Value* coverage = Member(*meta, domain + "/partial");
    if (Present(coverage)) {
      if (!coverage->IsObject()) return errors::Fail(Fault("malformed Grok catalog coverage"));
      const Value* conversations = Member(*coverage, "conversations");
      if (Present(conversations)) {
        if (!conversations->IsBool()) return errors::Fail(Fault("malformed Grok catalog coverage"));
        page.partial = conversations->AsBool();
      }
    }
  }
  // The digest is built from the parsed summaries and not from the raw reply, so reply fields the
  // import does not read cannot invalidate a cursor.
  canonical::Array list;
  for (const GrokImportSummary& s : page.sessions) list.push_back(SummaryValue(s));
  page.digest = Digest(Value(canonical::Object{{"Sessions", Value(std::move(list))},
                                               {"NextCursor", Value(page.next_cursor)},
                                               {"CatalogPartial", Value(page.partial)}}));
  return page;
}

// Walks the workspace catalogue page by page until the id appears and stops there, so later pages
// are not read. Read calls it twice, before and after the history, to see whether the summary
// changed.
errors::Result<GrokImportSummary> FindSession(const sync::Context& ctx, Connection& conn,
                                              std::string_view workspace,
                                              std::string_view session_id,
                                              const std::string& domain) {
  std::set<std::string> ids, cursors;
  std::string cursor;
  for (int pages = 0;; ++pages) {
    if (pages == kMaxScanPages)
      return errors::Fail(Fault("Grok selected session exceeds the bounded catalog scan"));
    Page page = DZ_TRY(CatalogPage(ctx, conn, workspace, cursor, domain));
    for (GrokImportSummary& s : page.sessions) {
      // Repeats within a page were already refused by CatalogPage; this set catches an id that
      // returns on a later page.
      if (ids.size() >= kMaxScanIDs || !ids.insert(s.session_id).second)
        return errors::Fail(Fault("Grok catalog ownership scan is ambiguous or bounded"));
      if (s.session_id == session_id) return std::move(s);
    }
    if (page.next_cursor.empty())
      return errors::Fail(Fault("Grok selected session is not in the current workspace catalog"));
    // CatalogPage only notices a cursor that repeats at once. This set also ends longer cycles:
    // with the cursors a, b, a the third insert fails.
    if (!cursors.insert(page.next_cursor).second)
      return errors::Fail(Fault("Grok catalog cursor repeated"));
    cursor = std::move(page.next_cursor);
  }
}

// One checked range of a session's history. The digest covers the agent's whole reply, including
// the total, and is what the second pass in Read compares.
struct UpdatesPage {
  std::vector<Value> updates;
  int64_t total = 0;
  bool more = false;
  std::string digest;
};

// With limit 0 this is a probe: the agent must return no updates, yet still states the total. Read
// uses it to choose its start and again at the end to detect growth.
errors::Result<UpdatesPage> ReadUpdates(const sync::Context& ctx, Connection& conn,
                                        const Route& route, std::string_view session_id,
                                        int64_t offset, int64_t limit) {
  const Value result = DZ_TRY(Call(ctx, conn, route.vendor_extension_prefix + "session/updates",
                                   canonical::Object{{"sessionId", Value(std::string(session_id))},
                                                     {"cwd", Value(route.launch.dir)},
                                                     {"offset", Value(offset)},
                                                     {"limit", Value(limit)},
                                                     {"stream", Value(false)}}));
  const Error bad = Fault("malformed bounded Grok history page");
  const Value* updates = Member(result, "updates");
  const Value* total = Member(result, "totalCount");
  const Value* more = Member(result, "hasMore");
  if (updates == nullptr || !updates->IsArray() || total == nullptr || !IsNumber(*total) ||
      more == nullptr || !more->IsBool())
    return errors::Fail(bad);
  const double t = Number(*total);
  // The total must be a whole number within range before the cast to an integer below.
  if (!std::isfinite(t) || std::floor(t) != t || t < 0 || t > 2000000000) return errors::Fail(bad);
  UpdatesPage page;
  page.total = static_cast<int64_t>(t);
  page.more = more->AsBool();
  const int64_t n = static_cast<int64_t>(updates->AsArray().size());
  // The agent must return exactly the updates due. With a total of 1200, offset 1000 and limit
  // 500, that is 200 updates and no more to follow. The offset is tested first so that the
  // difference cannot be negative. Read relies on this when it numbers updates and advances.
  if (offset > page.total || n != std::min(page.total - offset, limit) ||
      page.more != (offset + n < page.total))
    return errors::Fail(bad);
  page.updates.assign(updates->AsArray().begin(), updates->AsArray().end());
  page.digest = Digest(result);
  return page;
}

// The public message of one update; none for an update that is skipped, with omitted set when
// the skip loses public content.
errors::Result<std::optional<GrokImportMessage>> PublicChunk(const Value& update,
                                                             std::string_view session_id,
                                                             int64_t index, bool& omitted) {
  if (!update.IsObject()) return errors::Fail(Fault("malformed Grok history envelope"));
  const Value* method = Member(update, "method");
  // Envelopes of another method are passed over without setting omitted, since they are not
  // counted as public content.
  if (method == nullptr || !method->IsString() || method->AsString() != "session/update")
    return std::optional<GrokImportMessage>();
  const Value* params = Member(update, "params");
  const Value* sid = params != nullptr ? Member(*params, "sessionId") : nullptr;
  // A differing session id fails the import, so text of another session cannot end up among the
  // messages.
  if (params == nullptr || !params->IsObject() || sid == nullptr || !sid->IsString() ||
      sid->AsString() != session_id)
    return errors::Fail(Fault("Grok history session identity differs"));
  const Value* inner = Member(*params, "update");
  if (inner == nullptr || !inner->IsObject())
    return errors::Fail(Fault("malformed Grok history update"));
  const Value* kind = Member(*inner, "sessionUpdate");
  std::string role;
  if (kind != nullptr && kind->IsString() && kind->AsString() == "user_message_chunk")
    role = "user";
  if (kind != nullptr && kind->IsString() && kind->AsString() == "agent_message_chunk")
    role = "assistant";
  // Only user and assistant chunks become messages. Other kinds of update are skipped silently and
  // do not mark the import as truncated.
  if (role.empty()) return std::optional<GrokImportMessage>();
  const Value* content = Member(*inner, "content");
  if (content == nullptr || !content->IsObject())
    return errors::Fail(Fault("malformed Grok public content"));
  const Value* type = Member(*content, "type");
  if (type == nullptr || !type->IsString() || type->AsString() != "text") {
    // Content other than text was visible in the conversation but is not imported, so the caller
    // is told and Read sets truncated.
    omitted = true;
    return std::optional<GrokImportMessage>();
  }
  const Value* text = Member(*content, "text");
  if (text == nullptr || !text->IsString() ||
      text->AsString().find('\0') != std::string_view::npos ||
      !platform::text::ValidUTF8(text->AsString()))
    return errors::Fail(Fault("malformed Grok public text"));
  GrokImportMessage m;
  // The index is the position in the full history, not in the window. Update 4700 is always
  // "grok-import-chunk-4700", so its id does not change when the window moves.
  m.id = "grok-import-chunk-" + std::to_string(index);
  m.role = std::move(role);
  m.text = std::string(text->AsString());
  // The time is taken from the envelope around the update, not from the inner update.
  m.created_at_ms = DZ_TRY(Timestamp(Member(update, "timestamp")));
  return std::optional<GrokImportMessage>(std::move(m));
}

}  // namespace

// Keeps the end of the text in at most max bytes. The cut moves forward past UTF-8 continuation
// bytes so the result starts on a whole character and may be slightly shorter than max. For
// example, "aé" is three bytes; with max 1 the cut lands on the second byte of "é", moves past it,
// and the result is empty.
std::string GrokImportTail(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = text.size() - max;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
  return text;
}

// Returns the first listed release that has the prepared version and a digest. Without one the
// result is empty, and a reader holding such a release fails the version and digest conditions of
// Unqualified.
GrokImportRelease QualifiedGrokImportRelease() {
  for (const GrokRelease& r : GrokReleases()) {
    if (r.version == kPreparedGrokRelease && !r.expected_digest.empty())
      return {std::string(r.version), std::string(r.expected_digest),
              std::string(kGrokSessionRulesTransport)};
  }
  return {};
}

namespace {

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string Quoted(const std::vector<std::string>& list) {
  std::string out = "[";
  // The opening bracket is the one character present before the first item, so a length above 1
  // means a comma is needed.
  for (const std::string& s : list) out += (out.size() > 1 ? "," : "") + Quoted(s);
  return out + "]";
}

// Collects the conditions a route fails, each with what it holds and what is due.
class Conditions {
 public:
  // Both values share one template type, which is why callers wrap literals in std::string: a bare
  // literal would deduce a different type and not compile.
  template <typename T>
  void Equal(std::string_view what, const T& got, const T& want) {
    if (!(got == want))
      faults_.push_back(std::string(what) + ": " + Quoted(got) + " where " + Quoted(want) +
                        " is due");
  }
  void Holds(std::string_view what, bool ok) {
    if (!ok) faults_.push_back(std::string(what));
  }
  // Moves the list out, so it is called once, at the end.
  std::vector<std::string> Take() { return std::move(faults_); }

 private:
  std::vector<std::string> faults_;
};

}  // namespace

// Collects all failed conditions instead of stopping at the first, so one result explains
// everything that is wrong with a route. An empty list means that each condition holds.
std::vector<std::string> GrokImportReader::Unqualified(const Route& route) const {
  Conditions c;
  c.Holds("the release has a version", !release_.version.empty());
  c.Holds("the release digest is 64 hex digits", Hex64(release_.artifact_digest));
  // The remaining conditions read the identity, so a route without one ends here with the faults
  // found so far.
  if (!route.identity) {
    c.Holds("the route has a durable identity", false);
    return c.Take();
  }
  const DurableRouteIdentity& id = *route.identity;
  const LaunchSpec& launch = route.launch;
  c.Equal("identity.provider_runtime_version", id.provider_runtime_version, release_.version);
  c.Equal("provider", route.provider, std::string("grok"));
  const errors::Status valid = id.Validate();
  c.Holds("the identity is valid" + (valid ? std::string() : " (" + valid.error().Message() + ")"),
          valid.has_value());
  c.Equal("identity.host", id.host, std::string("grok_build"));
  c.Equal("identity.adapter_family", id.adapter_family, std::string("grok-build-native-acp"));
  c.Equal("identity.provider_runtime_family", id.provider_runtime_family,
          std::string("grok-build-cli"));
  c.Equal("identity.provider_runtime_artifact_digest", id.provider_runtime_artifact_digest,
          release_.artifact_digest);
  c.Equal("identity.auth_policy_revision", id.auth_policy_revision,
          std::string("grok-cached-token-auth-v1"));
  // Compared with the launch's own list. Together with the condition on that list below, both are
  // either empty or hold just "cached_token".
  c.Equal("identity.auth_policy_allowlist", id.auth_policy_allowlist,
          launch.automatic_auth_method_ids);
  c.Equal("launch.provider", launch.provider, std::string("grok"));
  c.Equal("launch.profile_id", launch.profile_id, "grok:native:" + release_.artifact_digest);
  c.Equal("launch.executable_sha256", launch.executable_sha256, release_.artifact_digest);
  c.Equal("launch.framework_prompt_transport", launch.framework_prompt_transport,
          release_.rules_transport);
  c.Holds("launch.dir " + Quoted(launch.dir) + " is absolute",
          !launch.dir.empty() && launch.dir.starts_with('/'));
  c.Holds("launch.automatic_auth_method_ids " + Quoted(launch.automatic_auth_method_ids) +
              " is empty or [\"cached_token\"]",
          launch.automatic_auth_method_ids.empty() ||
              launch.automatic_auth_method_ids == std::vector<std::string>{"cached_token"});
  c.Holds("the route has a vendor domain", !Domain(route).empty());
  return c.Take();
}

// Names the origin of a cursor as a digest over route, profile, transport and, unless catalog is
// set, the directory. List stores it in each cursor and compares it on return. An unresolved or
// unqualified route gives an empty string.
std::string GrokImportReader::SourceDigest(bool catalog, const Route& route) const {
  auto resolved = ResolveRoute(route);
  if (!resolved || !Qualified(*resolved)) return "";
  DurableRouteIdentity id = *resolved->identity;
  // Overwritten with a fixed value so that routes differing only in this field get the same
  // digest. With catalog set, the same is done for the workspace field, and the directory is left
  // out below.
  id.mcp_authority_digest = std::string(64, '0');
  if (catalog) id.workspace_authority_digest = std::string(64, '0');
  auto digest = id.Digest();
  if (!digest) return "";
  canonical::Object o{{"domain", Value("vantorel.grok.import.v1")},
                      {"route", Value(*digest)},
                      {"profile", Value(resolved->launch.profile_id)},
                      {"transport", Value(resolved->launch.framework_prompt_transport)}};
  if (!catalog) o.Set("cwd", Value(platform::fs::Clean(resolved->launch.dir)));
  return Digest(Value(std::move(o)));
}

namespace {

// The route resolved and qualified, and its live connection as the import needs it.
struct Live {
  Route route;
  std::shared_ptr<Connection> conn;
};

// The common entry of List and Read, and through StillCurrent also their last step. It resolves
// the route, checks its conditions, and then checks that the live connection really matches it.
errors::Result<Live> Connect(Supervisor* supervisor, const GrokImportReader& reader,
                             const Route& route) {
  auto resolved = ResolveRoute(route);
  if (!resolved || !reader.Qualified(*resolved))
    return errors::Fail(Fault("Grok import route is not qualified"));
  std::shared_ptr<Connection> conn = DZ_TRY(supervisor->LiveConnection(*resolved));
  const Capability& cap = conn->Cap();
  const bool cached = std::find(cap.auth_methods.begin(), cap.auth_methods.end(), "cached_token") !=
                      cap.auth_methods.end();
  // The connection must have been started with exactly this launch, report the expected version,
  // support listing and offer "cached_token". A connection left from an earlier launch
  // configuration fails the first test.
  if (!(conn->Spec() == resolved->launch) ||
      cap.agent.version != resolved->identity->provider_runtime_version ||
      !cap.supports_session_list || !cached)
    return errors::Fail(Fault("Grok session catalog is unavailable on this connection"));
  return Live{std::move(*resolved), std::move(conn)};
}

errors::Status StillCurrent(Supervisor* supervisor, const GrokImportReader& reader,
                            const Route& route, const std::shared_ptr<Connection>& used) {
  auto again = Connect(supervisor, reader, route);
  // Compares the connection objects themselves. The caller still holds the one it used, so that
  // address cannot have been given to a newer connection.
  if (!again || again->conn != used) return errors::Fail(Fault("Grok import connection changed"));
  return {};
}

}  // namespace

// Returns part of a single native page and does not fill up from the next, so a result may be
// shorter than limit. With 120 sessions and limit 50, the calls return 50, 50 and 20, and the last
// one hands on the vendor's next cursor if there is one.
errors::Result<GrokImportListing> GrokImportReader::List(const sync::Context& ctx, int limit,
                                                         std::string_view cursor,
                                                         const Route& route) const {
  if (limit < 1 || limit > 100) return errors::Fail(Fault("Grok import limit is out of bounds"));
  const Live live = DZ_TRY(Connect(supervisor_, *this, route));
  const std::string source = SourceDigest(false, live.route);
  const Cursor at = DZ_TRY(ParseCursor(cursor, source));
  const Page page = DZ_TRY(CatalogPage(ctx, *live.conn, "", at.native, Domain(live.route)));
  const int64_t count = static_cast<int64_t>(page.sessions.size());
  // Past the start of a page, the page has just been fetched again and must match the digest in
  // the cursor. Otherwise the offset could skip or repeat sessions. The count test also keeps the
  // iterators below in range.
  if (count < at.offset || (at.offset > 0 && page.digest != at.page))
    return errors::Fail(Fault("Grok catalog changed during pagination"));
  const int64_t end = std::min(at.offset + limit, count);
  GrokImportListing out;
  out.sessions.assign(page.sessions.begin() + at.offset, page.sessions.begin() + end);
  if (end < count) {
    // Sessions remain in this page, so the cursor keeps the vendor cursor that fetched it and
    // moves only the offset. The next call fetches the same page again.
    out.next_cursor = EncodeCursor({source, at.native, page.digest, end});
  } else if (!page.next_cursor.empty()) {
    out.next_cursor = EncodeCursor({source, page.next_cursor, "", 0});
  }
  out.catalog_partial = page.partial;
  // Runs after the data is gathered and before the last check, so a connection change made here is
  // still detected.
  if (before_recheck_) before_recheck_();
  DZ_TRY(StillCurrent(supervisor_, *this, route, live.conn));
  return out;
}

// Reads the summary, the state and the history window, then fetches all of them again and
// compares. The agent offers no snapshot here, so any difference fails the import instead of
// returning a mix of two states.
errors::Result<GrokImportRead> GrokImportReader::Read(const sync::Context& ctx,
                                                      std::string_view session_id,
                                                      const Route& route) const {
  if (!UUID(session_id)) return errors::Fail(Fault("invalid Grok imported session identity"));
  const Live live = DZ_TRY(Connect(supervisor_, *this, route));
  Connection& conn = *live.conn;
  const std::string domain = Domain(live.route);
  const std::string& workspace = live.route.launch.dir;
  GrokImportRead out;
  out.summary = DZ_TRY(FindSession(ctx, conn, workspace, session_id, domain));
  const std::string state_method = live.route.vendor_extension_prefix + "session/state";
  // Digests the whole state reply, so a change in any of its fields shows, not only one in the
  // summary that is required to be present.
  auto state = [&]() -> errors::Result<std::string> {
    const Value result =
        DZ_TRY(Call(ctx, conn, state_method,
                    canonical::Object{{"sessionId", Value(std::string(session_id))},
                                      {"cwd", Value(workspace)}}));
    const Value* summary = Member(result, "summary");
    if (summary == nullptr || !summary->IsObject())
      return errors::Fail(Fault("Grok session summary is unavailable"));
    return Digest(result);
  };
  const std::string state_digest = DZ_TRY(state());
  const UpdatesPage probe = DZ_TRY(ReadUpdates(ctx, conn, live.route, session_id, 0, 0));
  // A total of 4700 starts at 700 and marks the result truncated; a total of 1200 starts at 0. An
  // empty history skips the loop and returns no messages.
  int64_t position = std::max<int64_t>(0, probe.total - kWindow);
  out.truncated = probe.total > kWindow;
  std::vector<std::pair<int64_t, std::string>> read;
  size_t text = 0;
  while (static_cast<int>(read.size()) < kMaxPages && position < probe.total) {
    const UpdatesPage page =
        DZ_TRY(ReadUpdates(ctx, conn, live.route, session_id, position, kPageUpdates));
    // Positions were chosen from the first total, so a new total ends the import at once instead
    // of waiting for the second pass.
    if (page.total != probe.total) return errors::Fail(Fault("Grok history changed during import"));
    read.emplace_back(position, page.digest);
    for (size_t i = 0; i < page.updates.size(); ++i) {
      bool omitted = false;
      std::optional<GrokImportMessage> m = DZ_TRY(
          PublicChunk(page.updates[i], session_id, position + static_cast<int64_t>(i), omitted));
      if (omitted) out.truncated = true;
      if (!m || m->text.empty()) continue;
      // After this cut a message fits the text limit by itself. The loop below depends on that:
      // once it has dropped all earlier messages, the new one can always be added.
      if (m->text.size() > kMaxText) {
        m->text = GrokImportTail(std::move(m->text), kMaxText);
        out.truncated = true;
      }
      // Makes room by dropping from the front, so the newest part of the conversation survives.
      // With 512 messages kept, one more removes the oldest even when there is text budget left.
      while (!out.messages.empty() &&
             (out.messages.size() >= kMaxMessages || text + m->text.size() > kMaxText)) {
        // The size is subtracted before the erase, while the front message still exists. The
        // counter must equal the total text size of the kept messages.
        text -= out.messages.front().text.size();
        out.messages.erase(out.messages.begin());
        out.truncated = true;
      }
      // The size is added before the move, which leaves the text of the source unspecified.
      text += m->text.size();
      out.messages.push_back(std::move(*m));
    }
    if (!page.more) break;
    if (static_cast<int>(read.size()) == kMaxPages) out.truncated = true;
    // ReadUpdates has verified the page size, so a page that has more after it is full and the
    // position advances by 500.
    position += static_cast<int64_t>(page.updates.size());
  }
  // The second pass: every page and the probe again, by digest.
  const Error changed = Fault("Grok history changed during import");
  for (const auto& [offset, digest] : read) {
    // Uses the same offset and limit as the first read, since the digest covers the complete reply
    // for that range.
    auto again = ReadUpdates(ctx, conn, live.route, session_id, offset, kPageUpdates);
    if (!again || again->digest != digest) return errors::Fail(changed);
  }
  // Also covers an empty history, for which there are no pages to compare, and updates that
  // arrived while the pages were read again.
  auto probe_again = ReadUpdates(ctx, conn, live.route, session_id, 0, 0);
  if (!probe_again || probe_again->digest != probe.digest) return errors::Fail(changed);
  const std::string state_again = DZ_TRY(state());
  auto found_again = FindSession(ctx, conn, workspace, session_id, domain);
  // The catalogue entry is compared field by field and the state by digest, so a renamed session
  // fails the import even when its history stayed the same.
  if (!found_again || !(*found_again == out.summary) || state_again != state_digest)
    return errors::Fail(Fault("Grok session metadata changed during import"));
  if (before_recheck_) before_recheck_();
  DZ_TRY(StillCurrent(supervisor_, *this, route, live.conn));
  return out;
}

}  // namespace darovidiz::acp
