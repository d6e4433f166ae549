// The records of native imports and the pure steps on an imported history.
#include <limits>
#include <set>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"

namespace darovidiz::sessionhost::host {

namespace {

using domain::Custom;
using domain::OmitEmpty;
using domain::Written;

// Gives the import records their JSON forms and takes an imported history through its steps:
// redact and bound, validate, encode, decode, and quote into the context of a first turn. The
// bounding step returns the encoding of each message it keeps, and the snapshot encoder joins
// those same texts, so the length that was bounded is the length that is written. Decoding checks
// types alone; counts, sizes and ranges are left to the validators. Messages run from oldest to
// newest, and both size limits give up the oldest first.
constexpr int64_t kMaxImportTime = 9000000000000;

// The writer of a member that has a tagged form only.
template <class M>
Status TaggedOnly(canonical::Object&, std::string_view, const M&) {
  // An error, so that asking for the canonical object form cannot quietly produce an object
  // lacking this member.
  return errors::Fail("member has a tagged form only");
}

// The limit counts bytes, not characters: "é" takes two. An empty text passes.
bool PlainText(std::string_view s, size_t max) {
  return s.size() <= max && s.find('\0') == std::string_view::npos && platform::text::ValidUTF8(s);
}
// An absent text passes; a present one must meet the same rules as a required one.
bool OptionalPlain(const std::optional<std::string>& s, size_t max) {
  return !s || PlainText(*s, max);
}
// Both ends are included and an absent value passes. Usage counts are held to the same range as
// times.
bool InRange(const std::optional<int64_t>& t) { return !t || (*t >= 0 && *t <= kMaxImportTime); }

// Null and absent both leave the target as it was, which is empty for a new request. A missing
// token is therefore refused by the import's form check, and a missing mode becomes a native
// resume.
void RequestText(domain::Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = std::string(v->AsString());
}

// The metadata's tagged object without its closing brace, so members can follow.
Status AppendOpenMetadata(std::string& out, const NativeImportMetadata& m) {
  DZ_TRY(domain::AppendTagged(out, m));
  // Relies on the object ending in a brace and holding at least one member, since callers go on
  // with a comma.
  out.pop_back();
  return {};
}

// The one place where a message is encoded, shared by the encoder and the bounding step, so
// measured and written sizes agree.
std::string MessageJSON(const NativeImportMessage& m) {
  std::string out;
  // Room for the members and a text with some escapes; a text of many grows it once more.
  out.reserve(m.content.size() + m.content.size() / 4 + 160);
  (void)domain::AppendTagged(out, m);  // strings and integers only: never fails
  return out;
}

// The history's text with its messages given as their encodings.
std::string HistoryJSON(const NativeImportHistory& h, const std::vector<std::string>& messages,
                        size_t first) {
  // An estimate for the metadata and the closing members; it affects the reservation, not the
  // text.
  size_t size = 1024;
  for (size_t i = first; i < messages.size(); ++i) size += messages[i].size() + 1;
  std::string out;
  out.reserve(size);
  (void)AppendOpenMetadata(out, h.metadata);
  out += ",\"messages\":";
  // No messages, or a start at or past the end, is written as null, not as an empty array; the
  // size arithmetic of the bounding step counts on this.
  if (first >= messages.size()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = first; i < messages.size(); ++i) {
      if (i > first) out += ',';
      out += messages[i];
    }
    out += ']';
  }
  out += ",\"history_truncated\":";
  jsonwriter::AppendBool(out, h.history_truncated);
  out += ",\"continuation_mode\":";
  jsonwriter::AppendString(out, h.continuation_mode);
  // Left out when false, unlike history_truncated above, which is written either way; the decoder
  // reads its absence as false.
  if (h.context_truncated) out += ",\"context_truncated\":true";
  out += '}';
  return out;
}

// Lenient reads of the snapshot: a member of the wrong type is a fault; unknown ones are not.
struct SnapshotReader {
  // Once false it stays false. Reading goes on after a fault, and the decoder looks at this flag
  // once at the end.
  bool ok = true;
  std::string Text(const canonical::ObjectView& o, std::string_view key) {
    const canonical::Value* v = o.Find(key);
    if (v == nullptr || v->IsNull()) return "";
    // The flag also guards the line below: a value that is not a string is not read as one, and
    // after an earlier fault the result is empty, which does no harm as the whole history is then
    // refused.
    if (!v->IsString()) ok = false;
    return ok ? std::string(v->AsString()) : "";
  }
  // Keeps absent apart from empty: a missing model gives no value, "model":"" gives an empty
  // string.
  std::optional<std::string> OptionalText(const canonical::ObjectView& o, std::string_view key) {
    const canonical::Value* v = o.Find(key);
    if (v == nullptr || v->IsNull()) return std::nullopt;
    if (!v->IsString()) {
      ok = false;
      return std::nullopt;
    }
    return std::string(v->AsString());
  }
  std::optional<int64_t> Int(const canonical::ObjectView& o, std::string_view key) {
    const canonical::Value* v = o.Find(key);
    if (v == nullptr || v->IsNull()) return std::nullopt;
    // An integer outside 64 bits, such as 9223372036854775808, is a fault too; it is not clipped.
    if (!v->IsInt() || !v->AsInt().Int64().second) {
      ok = false;
      return std::nullopt;
    }
    return v->AsInt().Int64().first;
  }
  // Leaves the default to the caller: starred stays absent, while the truncation flags turn an
  // absent value into false.
  std::optional<bool> Bool(const canonical::ObjectView& o, std::string_view key) {
    const canonical::Value* v = o.Find(key);
    if (v == nullptr || v->IsNull()) return std::nullopt;
    if (!v->IsBool()) {
      ok = false;
      return std::nullopt;
    }
    return v->AsBool();
  }
};

}  // namespace

// Host ids and harness names are not the same: "claude_code" gives "claude". The import and the
// outcome read use the empty answer as their test for a host that cannot import.
std::string NativeImportHarness(std::string_view host_id) {
  if (host_id == "codex") return "codex";
  if (host_id == "claude_code") return "claude";
  if (host_id == "grok_build") return "grok";
  if (host_id == "opencode") return "opencode";
  return "";
}

// Writes the metadata's members and the selection's into one flat object. If the metadata fails,
// the error is returned before any selection member is added.
Status NativeSessionCandidate::ToTagged(std::string& out, const NativeSessionCandidate& c) {
  DZ_TRY(AppendOpenMetadata(out, c.metadata));
  out += ",\"selection_token\":";
  jsonwriter::AppendString(out, c.selection_token);
  out += ",\"source_locator\":";
  jsonwriter::AppendString(out, c.source_locator);
  out += ",\"resume_available\":";
  jsonwriter::AppendBool(out, c.resume_available);
  out += ",\"continuation_modes\":[";
  for (size_t i = 0; i < c.continuation_modes.size(); ++i) {
    if (i > 0) out += ',';
    jsonwriter::AppendString(out, c.continuation_modes[i]);
  }
  // Closes the modes array and then the object that AppendOpenMetadata left open.
  out += "]}";
  return {};
}

// Uses the snapshot encoder, so a history inside a response has the same form as a stored one.
Status NativeImportHistory::ToTagged(std::string& out, const NativeImportHistory& h) {
  out += EncodeNativeImportHistory(h);
  return {};
}

const domain::Fields<NativeSessionPage>& NativeSessionPage::Table() {
  using P = NativeSessionPage;
  // Built on the first call and shared from then on; the language makes this initialisation run
  // once even when threads race. The sessions go through the tagged form because a candidate has
  // no other writer.
  static const domain::Fields<P> table{
      Written<&P::receipt>("receipt"),
      Written<&P::schema_version>("schema_version"),
      Written<&P::harness>("harness"),
      Written<&P::capability>("capability"),
      Written<&P::sessions>("sessions", &TaggedOnly<std::vector<NativeSessionCandidate>>),
      Written<&P::next_cursor>("next_cursor"),
      Written<&P::catalog_partial>("catalog_partial"),
  };
  return table;
}

const domain::Fields<NativeSessionImportRequest>& NativeSessionImportRequest::Table() {
  using R = NativeSessionImportRequest;
  // Custom readers are used so that null is accepted like an absent member, while a number or an
  // object in its place is a fault.
  static const domain::Fields<R> table{
      Custom<&R::selection_token>("selection_token", RequestText),
      Custom<&R::idempotency_key>("idempotency_key", RequestText),
      Custom<&R::continuation_mode>("continuation_mode", RequestText),
  };
  return table;
}

const domain::Fields<NativeSessionImportResponse>& NativeSessionImportResponse::Table() {
  using R = NativeSessionImportResponse;
  static const domain::Fields<R> table{
      Written<&R::receipt>("receipt"),
      Written<&R::schema_version>("schema_version"),
      Written<&R::harness>("harness"),
      Written<&R::session_id>("session_id"),
      Written<&R::core_session>("core_session"),
      Written<&R::session>("session"),
      Written<&R::imported>("imported", &TaggedOnly<NativeImportHistory>),
      Written<&R::resume_available>("resume_available"),
      Written<&R::context_available>("context_available"),
      Written<&R::continuation_mode>("continuation_mode"),
  };
  return table;
}

const domain::Fields<NativeSessionImportOutcome>& NativeSessionImportOutcome::Table() {
  using O = NativeSessionImportOutcome;
  // The result is omitted when empty, so a "not_found" outcome has no such member at all.
  static const domain::Fields<O> table{
      Written<&O::schema_version>("schema_version"),
      Written<&O::harness>("harness"),
      Written<&O::receipt>("receipt"),
      Written<&O::state>("state"),
      OmitEmpty(Written<&O::result>("result")),
  };
  return table;
}

// Works on its own copy and returns it, since the title may be rewritten; the argument of the
// caller stays as it was.
Result<NativeImportMetadata> ValidateImportCatalogMetadata(NativeImportMetadata m) {
  if (m.provenance != "provider_reported") return errors::Fail(kErrConflict);
  // Absent is tested first, so the later parts may read the value. "src/app" fails because it does
  // not start at the root.
  if (!m.workspace || !m.workspace->starts_with('/') || !PlainText(*m.workspace, 4096))
    return errors::Fail(kErrConflict);
  // The title is repaired where the other checked members are refused, so an odd title does not
  // block an import.
  m.title = SafeLegacyMetadata(m.title, "Untitled", 500);
  if (!InRange(m.created_at_ms) || !InRange(m.updated_at_ms)) return errors::Fail(kErrConflict);
  // Goes over pointers to avoid copying ten optional texts; a new text member of the metadata has
  // to be added here to be checked.
  for (const std::optional<std::string>* s :
       {&m.model, &m.model_provider, &m.effort, &m.status, &m.source, &m.git_branch, &m.repo,
        &m.worktree, &m.git_root, &m.source_workspace}) {
    if (!OptionalPlain(*s, 240)) return errors::Fail(kErrConflict);
  }
  return m;
}

std::string EncodeNativeImportHistory(const NativeImportHistory& history) {
  std::vector<std::string> messages;
  messages.reserve(history.messages.size());
  for (const NativeImportMessage& m : history.messages) messages.push_back(MessageJSON(m));
  return HistoryJSON(history, messages, 0);
}

std::string EncodeNativeImportHistory(const NativeImportHistory& history,
                                      const std::vector<std::string>& messages) {
  // Compares counts, not contents. The caller must pass the encodings of these very messages in
  // the same order; a message edited after it was encoded would be written in its earlier form.
  if (messages.size() != history.messages.size()) return EncodeNativeImportHistory(history);
  return HistoryJSON(history, messages, 0);
}

Result<NativeImportHistory> DecodeNativeImportHistory(std::string_view text) {
  // Numbers are kept as integers, because the reader accepts nothing else for times and usage
  // counts.
  auto value = canonical::DecodeLenient(text, {.numbers_as_float = false});
  if (!value || !value->IsObject()) return errors::Fail(kErrNativeImportSnapshot);
  const canonical::ObjectView o = value->AsObject();
  SnapshotReader r;
  NativeImportHistory h;
  NativeImportMetadata& m = h.metadata;
  m.title = r.Text(o, "title");
  m.created_at_ms = r.Int(o, "created_at_ms");
  m.updated_at_ms = r.Int(o, "updated_at_ms");
  m.model = r.OptionalText(o, "model");
  m.model_provider = r.OptionalText(o, "model_provider");
  m.effort = r.OptionalText(o, "effort");
  m.workspace = r.OptionalText(o, "workspace");
  m.status = r.OptionalText(o, "status");
  m.source = r.OptionalText(o, "source");
  m.git_branch = r.OptionalText(o, "git_branch");
  m.starred = r.Bool(o, "starred");
  m.repo = r.OptionalText(o, "repo");
  m.worktree = r.OptionalText(o, "worktree");
  m.git_root = r.OptionalText(o, "git_root");
  m.source_workspace = r.OptionalText(o, "source_workspace");
  m.provenance = r.Text(o, "provenance");
  // Null is what the encoder writes for a history without messages, so it reads back as an empty
  // list.
  if (const canonical::Value* list = o.Find("messages"); list != nullptr && !list->IsNull()) {
    if (!list->IsArray()) return errors::Fail(kErrNativeImportSnapshot);
    for (const canonical::Value& item : list->AsArray()) {
      // A wrong shape ends the decoding at once, as there is nothing to read inside it; a wrong
      // member type is noted in the reader and reported at the end.
      if (!item.IsObject()) return errors::Fail(kErrNativeImportSnapshot);
      const canonical::ObjectView mo = item.AsObject();
      NativeImportMessage msg;
      msg.id = r.Text(mo, "id");
      msg.role = r.Text(mo, "role");
      msg.content = r.Text(mo, "content");
      msg.created_at_ms = r.Int(mo, "created_at_ms");
      msg.phase = r.Text(mo, "phase");
      msg.model = r.OptionalText(mo, "model");
      // Absent or null leaves the message without usage, while an empty object gives a usage with
      // four absent counts.
      if (const canonical::Value* u = mo.Find("usage"); u != nullptr && !u->IsNull()) {
        if (!u->IsObject()) return errors::Fail(kErrNativeImportSnapshot);
        const canonical::ObjectView uo = u->AsObject();
        // The values are given by position, so their order has to follow the order of the members
        // of NativeImportUsage.
        msg.usage = NativeImportUsage{r.Int(uo, "input_tokens"), r.Int(uo, "output_tokens"),
                                      r.Int(uo, "cache_read_input_tokens"),
                                      r.Int(uo, "cache_creation_input_tokens")};
      }
      h.messages.push_back(std::move(msg));
    }
  }
  h.history_truncated = r.Bool(o, "history_truncated").value_or(false);
  h.continuation_mode = r.Text(o, "continuation_mode");
  h.context_truncated = r.Bool(o, "context_truncated").value_or(false);
  // The one place where the faults gathered by the reader take effect; without it a history with
  // blanked members would be returned as good.
  if (!r.ok) return errors::Fail(kErrNativeImportSnapshot);
  return h;
}

// Changes the history in place and returns encodings that match its remaining messages one to one.
// Redaction precedes cutting, since a credential cut in half might no longer be recognised. The
// text limits apply first, then the limit on the encoded length.
std::vector<std::string> BoundNativeImportHistory(NativeImportHistory& h) {
  // The largest length there is, so the sanitiser redacts without shortening and the cuts below
  // stay the ones that count.
  constexpr int64_t kUncut = std::numeric_limits<int64_t>::max();
  publicactivity::SanitizeInPlace(h.metadata.title, kUncut);
  // The newest messages within the count and text bounds, each redacted and cut before its size
  // counts; a message older than the first that does not fit is dropped unread.
  size_t keep = 0, text = 0;
  for (auto it = h.messages.rbegin(); it != h.messages.rend(); ++it) {
    if (keep == kMaxNativeImportMessages) break;
    NativeImportMessage& m = *it;
    publicactivity::SanitizeInPlace(m.content, kUncut);
    // A text that is not valid UTF-8 has no character boundaries to cut at, so it keeps its length
    // and ValidateNativeImportHistory refuses it later.
    if (m.content.size() > kMaxNativeImportMessageBytes && platform::text::ValidUTF8(m.content)) {
      // If a two-byte character covers bytes 8192 and 8193, the cut falls before it and 8191 bytes
      // remain.
      m.content.resize(platform::text::CutUTF8(m.content, kMaxNativeImportMessageBytes).size());
      h.history_truncated = true;
    }
    // Stops instead of skipping, so the kept messages are an unbroken run up to the newest. With
    // full texts of 8192 bytes, 87 make 712704; one more would make 720896, over 716800.
    if (text + m.content.size() > kMaxNativeImportTextBytes) break;
    text += m.content.size();
    ++keep;
  }
  if (keep < h.messages.size()) {
    // Also removes the message that stopped the loop and those before it, which were not redacted.
    h.messages.erase(h.messages.begin(), h.messages.end() - static_cast<ptrdiff_t>(keep));
    h.history_truncated = true;
  }
  // Then the oldest dropped while the whole encoding is over its bound: each message is
  // encoded once and the running size tells the encoding's length.
  std::vector<std::string> encoded;
  encoded.reserve(h.messages.size());
  // Needed although the text is bounded, because escaping can lengthen it: one control byte may
  // take six bytes in JSON.
  size_t size = 0;
  for (const NativeImportMessage& m : h.messages) {
    encoded.push_back(MessageJSON(m));
    size += encoded.back().size();
  }
  NativeImportHistory shell = h;
  shell.messages.clear();
  // Set so that the base is measured with "true", the form that applies once something has been
  // dropped.
  shell.history_truncated = true;
  // Without "null"; a history not yet cut writes "false", one byte more than "true".
  const size_t base_cut = HistoryJSON(shell, {}, 0).size() - 4;
  const bool cut_before = h.history_truncated;
  // The length of the full text if it began at this message: two brackets, the encodings and the
  // commas between them. Three messages of 10, 20 and 30 bytes add 2 + 60 + 2 = 64 to the base;
  // none at all adds the 4 of "null".
  auto length = [&](size_t first) {
    // The extra byte is for "false", which is written only while nothing has been dropped, neither
    // before nor in this loop.
    const size_t base = base_cut + (first == 0 && !cut_before ? 1 : 0);
    const size_t n = encoded.size() - first;
    return n == 0 ? base + 4 : base + 2 + size + (n - 1);
  };
  size_t first = 0;
  while (first < encoded.size() && length(first) > kMaxNativeImportHistoryBytes) {
    // Keeps the running size equal to the sum of the encodings from the current start on, which
    // the length function above relies on.
    size -= encoded[first].size();
    ++first;
  }
  if (first > 0) {
    h.messages.erase(h.messages.begin(), h.messages.begin() + static_cast<ptrdiff_t>(first));
    // Erased in step with the messages, so that position and count still agree when the snapshot
    // is encoded.
    encoded.erase(encoded.begin(), encoded.begin() + static_cast<ptrdiff_t>(first));
    h.history_truncated = true;
  }
  return encoded;
}

Status ValidateNativeImportHistory(const NativeImportHistory& h) {
  if (h.messages.size() > kMaxNativeImportMessages) return errors::Fail(kErrConflict);
  // Holds views of the ids inside the history, which stays unchanged for the whole check.
  std::set<std::string_view> ids;
  for (const NativeImportMessage& m : h.messages) {
    // The insertion fails for an id seen before, so two messages sharing an id are a conflict. An
    // empty content passes.
    if (!Matches(Patterns().idempotency_key, m.id) || !ids.insert(m.id).second ||
        (m.role != "user" && m.role != "assistant") ||
        !PlainText(m.content, kMaxNativeImportMessageBytes) ||
        (!m.phase.empty() && m.phase != "commentary" && m.phase != "final") ||
        (m.created_at_ms && *m.created_at_ms < 0) || !OptionalPlain(m.model, 160))
      return errors::Fail(kErrConflict);
    if (m.usage) {
      // A usage may lack some of its counts; those present must lie in the same range as times.
      for (const std::optional<int64_t>* n :
           {&m.usage->input_tokens, &m.usage->output_tokens, &m.usage->cache_read_input_tokens,
            &m.usage->cache_creation_input_tokens}) {
        if (!InRange(*n)) return errors::Fail(kErrConflict);
      }
    }
  }
  return {};
}

// Picks messages from newest to oldest but writes them from oldest to newest, so the conversation
// reads in its natural order. Role and content are carried over; ids, times, phases, models and
// usage are left out.
NativeImportContext BuildNativeImportContext(const NativeImportHistory& h) {
  NativeImportContext out;
  // A history that was already cut makes the context incomplete, even if all its remaining
  // messages fit.
  out.truncated = h.history_truncated;
  std::string head = "{\"kind\":";
  jsonwriter::AppendString(head, kNativeImportContextKind);
  head += ",\"title\":";
  jsonwriter::AppendString(head, h.metadata.title);
  head += ",\"messages\":[";
  // The newest messages first, each encoded once; the running size is the object's length.
  std::vector<std::string> kept;
  // Counts the frame with "false", the longer word, so the size is never too small.
  size_t size = head.size() + std::string_view("],\"truncated\":false}").size();
  for (auto it = h.messages.rbegin(); it != h.messages.rend(); ++it) {
    std::string m = "{\"role\":";
    jsonwriter::AppendString(m, it->role);
    m += ",\"content\":";
    // Written as a JSON string, so quotes and line breaks in the message are escaped and cannot
    // end the surrounding object.
    jsonwriter::AppendString(m, it->content);
    m += '}';
    // The comma counts from the second message on. If the history was already cut, a counted size
    // of 32641 still fits, since "true" brings the text to 32640.
    const size_t grown = size + m.size() + (kept.empty() ? 0 : 1);
    // The object as it is written now: "true" is one byte shorter than "false".
    if (grown - (out.truncated ? 1 : 0) > kMaxNativeImportContextBytes) {
      // The first message that does not fit ends the search, so no gap arises. If not even the
      // newest fits, the list is empty and the context is marked as truncated.
      out.truncated = true;
      break;
    }
    size = grown;
    kept.push_back(std::move(m));
  }
  std::string text = std::move(head);
  // Walks the kept messages backwards to undo the newest-first order in which they were gathered.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it != kept.rbegin()) text += ',';
    text += *it;
  }
  text += "],\"truncated\":";
  text += out.truncated ? "true" : "false";
  text += '}';
  out.attachment.type = "text";
  out.attachment.name = std::string(kNativeImportContextName);
  out.attachment.text = std::move(text);
  return out;
}

// The import passes the token, a NUL and the mode, and hands the store this digest instead of the
// token itself.
std::string NativeImportTokenHash(std::string_view text) {
  return platform::crypto::SHA256Hex(text);
}

}  // namespace darovidiz::sessionhost::host
