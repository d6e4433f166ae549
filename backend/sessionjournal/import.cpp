// The one-time import of the predecessor runtime's turn journal (turn-journal.sqlite3): the
// whole source is read, converted and digested first, then written with a row of the import
// ledger in one journal transaction. The source is opened read-only and never changed.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"
#include "sessionjournal/journal_rows.h"
#include "sessionjournal/lookup.h"
#include "sessionjournal/schema.h"
#include "sessionjournal/sessionjournal.h"

namespace darovidiz::sessionjournal {

namespace sql = platform::sql;
namespace fs = platform::fs;
using canonical::ObjectView;
using canonical::Value;

namespace {

// The converted rows of the source's event and progress tables; their identities carry 64
// zeros for the fingerprint (only their keys are used).
struct PythonEvent {
  Identity identity;
  int64_t cursor = 0;
  PublicEvent event;
  // The converted event encoded again by TaggedJSON, not the source's text. Digest hashes this
  // form and the import stores it, so a payload that differs only in spacing or in unread members
  // gives the same digest.
  std::string payload_json;
  int64_t created_at_ms = 0;
};
struct PythonProgress {
  Identity identity;
  int64_t cursor = 0;
  std::string assistant_text;
  // Unset when the source row has no tasks, so an empty list is never held here.
  std::optional<std::vector<Task>> tasks;
  std::string phase;
  bool cancel_requested = false;
  std::optional<Terminal> terminal;
  std::optional<ExecutionState> execution;
  int64_t updated_at_ms = 0;
  // Encoded forms of the three optionals above, each the text "null" when its optional is unset.
  // Digest hashes all three; the write step has its own rule for an absent terminal or execution.
  std::string tasks_json, terminal_json, execution_json;
};

// Everything the import needs from the source, held in memory so that the source is closed before
// the journal transaction begins. A version below 3 leaves events and progress empty.
struct SourceSnapshot {
  std::string path;
  int64_t version = 0;
  std::vector<Entry> entries;
  std::vector<PythonEvent> events;
  std::vector<PythonProgress> progress;
  std::string digest;
};

Error Refuse(std::string_view message) { return Error(std::string(message)); }

// The members of a source object: a JSON null is an object without members; anything else that
// is not an object is refused.
Result<Value> ParseObject(std::string_view text) {
  // Whole numbers stay integers here instead of becoming floating point, so large values such as
  // millisecond times reach WholeOf exactly.
  Value v = DZ_TRY(canonical::DecodeLenient(text, {.numbers_as_float = false}));
  // With null turned into an empty object, callers can call AsObject on any successful result
  // without a further check.
  if (v.IsNull()) return Value(canonical::Object{});
  if (!v.IsObject()) return errors::Fail(Refuse("Python journal JSON value is not an object"));
  return v;
}

// A member's text, or empty when it is absent or not a text.
std::string TextOf(ObjectView o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}
// TextOf gives the same empty string for an absent member and an empty text. The converters call
// this first where the member is required, so a missing one is refused by name of the record.
bool IsText(ObjectView o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString();
}
// Only a JSON true counts; an absent member, the number 1 or the text "true" all give false.
bool BoolOf(ObjectView o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}
// A whole number within the signed 64-bit range, or none.
std::optional<int64_t> WholeOf(ObjectView o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr) return std::nullopt;
  if (v->IsInt()) {
    auto [value, fits] = v->AsInt().Int64();
    if (fits) return value;
    return std::nullopt;
  }
  if (v->IsFloat()) {
    // A float is taken when it holds a whole number: 5.0 gives 5, while 5.5 gives none. The lower
    // bound is -2^63, which fits; the upper bound is exclusive because 2^63 is one past the
    // largest int64_t, and casting it would be undefined.
    const double d = v->AsFloat();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Only the id must be present as text; the other members fall back to empty, and ValidateTask has
// the last word on the finished task. ReadProgress and the upsert branch of ConvertEvent share
// this, so both tables follow one rule.
Result<Task> ConvertTask(ObjectView o) {
  if (!IsText(o, "task_id")) return errors::Fail(Refuse("invalid Python task id"));
  Task t;
  t.id = TextOf(o, "task_id");
  t.title = TextOf(o, "title");
  t.status = TextOf(o, "status");
  t.detail = TextOf(o, "detail");
  t.category = TextOf(o, "category");
  t.parent_id = TextOf(o, "parent_id");
  DZ_TRY(ValidateTask(t));
  return t;
}

// Serves both the terminal event and the terminal column of a progress row. A null or empty JSON
// object has no status and is refused here.
Result<Terminal> ConvertTerminal(ObjectView o) {
  if (!IsText(o, "status")) return errors::Fail(Refuse("invalid Python terminal"));
  Terminal t{TextOf(o, "status"), TextOf(o, "summary")};
  DZ_TRY(ValidateTerminal(t));
  return t;
}

// One stage of one event, unlike ConvertExecutionState, which converts the accumulated state of a
// turn. Only the members belonging to the stage are read, so stray members of another stage are
// dropped; an unknown stage passes through with its name alone to ValidateExecution.
Result<Execution> ConvertExecution(ObjectView o) {
  if (!IsText(o, "stage")) return errors::Fail(Refuse("invalid Python execution event"));
  Execution e;
  e.stage = TextOf(o, "stage");
  // A member that is absent, not a number or not whole becomes -1 rather than 0, so that
  // ValidateExecution can tell it from a real zero.
  auto number = [&](std::string_view key) { return WholeOf(o, key).value_or(-1); };
  if (e.stage == "timing") {
    e.server_phase = TextOf(o, "server_phase");
    e.started_at_ms = number("started_at_ms");
    e.elapsed_ms = number("elapsed_ms");
  } else if (e.stage == "admission") {
    e.model_id = TextOf(o, "model_id");
    e.model_provenance = TextOf(o, "model_provenance");
    e.effort = TextOf(o, "effort");
    e.effort_provenance = TextOf(o, "effort_provenance");
    e.claude_ultracode = BoolOf(o, "claude_ultracode");
  } else if (e.stage == "usage") {
    e.input_tokens = number("input_tokens");
    e.output_tokens = number("output_tokens");
    e.total_tokens = number("total_tokens");
  }
  DZ_TRY(ValidateExecution(e));
  return e;
}

// Fills the one part of the event that its kind uses and leaves the rest unset. An unknown kind
// refuses the whole import, since ReadEvents passes the error on before anything is written.
Result<PublicEvent> ConvertEvent(std::string_view kind, ObjectView o) {
  PublicEvent e;
  e.kind = std::string(kind);
  if (kind == kPhase) {
    if (!IsText(o, "phase")) return errors::Fail(Refuse("invalid Python phase"));
    e.phase = TextOf(o, "phase");
  } else if (kind == kTerminal) {
    e.terminal = DZ_TRY(ConvertTerminal(o));
  } else if (kind == kExecution) {
    e.execution = DZ_TRY(ConvertExecution(o));
  } else if (kind == kTaskRemove) {
    if (!IsText(o, "task_id")) return errors::Fail(Refuse("invalid Python task removal"));
    // A removal names its task by id alone, so the other task fields stay at their defaults and
    // ConvertTask, with its validation, is not used.
    e.task = Task{};
    e.task->id = TextOf(o, "task_id");
  } else if (kind == kTaskUpsert) {
    e.task = DZ_TRY(ConvertTask(o));
  } else if (kind == kAssistantDelta) {
    if (!IsText(o, "text")) return errors::Fail(Refuse("invalid Python assistant event"));
    e.text = TextOf(o, "text");
  } else if (kind != kCancelRequested) {
    return errors::Fail(Refuse("unsupported Python public event kind " + errors::Quote(kind)));
  }
  return e;
}

Result<ExecutionState> ConvertExecutionState(std::string_view text) {
  const Value v = DZ_TRY(ParseObject(text));
  const ObjectView o = v.AsObject();
  ExecutionState s;
  s.model_id = TextOf(o, "model_id");
  s.model_provenance = TextOf(o, "model_provenance");
  s.effort = TextOf(o, "effort");
  s.effort_provenance = TextOf(o, "effort_provenance");
  s.server_phase = TextOf(o, "server_phase");
  s.claude_ultracode = BoolOf(o, "claude_ultracode");
  // More lenient than the event converter: an absent, fractional or negative number becomes 0
  // here, not -1, and the state is kept.
  auto counted = [](ObjectView from, std::string_view key) {
    std::optional<int64_t> n = WholeOf(from, key);
    return n && *n >= 0 ? *n : 0;
  };
  s.started_at_ms = counted(o, "started_at_ms");
  s.elapsed_ms = counted(o, "elapsed_ms");
  if (const Value* usage = o.Find("usage"); usage != nullptr && usage->IsObject()) {
    const ObjectView u = usage->AsObject();
    // Set even for an empty usage object, so that "reported as zero" stays distinct from "not
    // reported".
    s.usage_present = true;
    s.input_tokens = counted(u, "input_tokens");
    s.output_tokens = counted(u, "output_tokens");
    s.total_tokens = counted(u, "total_tokens");
    // The total must agree with its parts after the fallback to 0: 100 in, 20 out and 120 in total
    // pass, and an empty usage passes as 0 = 0 + 0, but 100 and 20 without a total compare 0 with
    // 120 and are refused.
    if (s.total_tokens != s.input_tokens + s.output_tokens)
      return errors::Fail(Refuse("invalid Python execution usage"));
  }
  return s;
}

// Decimal text: an optional sign, then digits, nothing else.
std::optional<int64_t> ParseVersion(std::string_view text) {
  // The sign is taken off by hand because from_chars does not accept a leading plus. "+5" and
  // "005" both give 5; " 5", "5.0" and a lone "-" give none.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // All characters are known to be digits by now, so a failure here means overflow. Returning an
  // extreme lets SourceVersion report an unsupported version instead of an invalid one.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // Beyond the 64-bit range: surely unsupported.
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? -value : value;
}

Result<int64_t> SourceVersion(sql::Querier& q) {
  sql::Row row =
      q.QueryRow("SELECT value FROM runtime_turn_journal_metadata WHERE key='schema_version'");
  std::string text;
  if (Status read = row.Scan(&text); !read)
    return errors::Fail(errors::Wrap(read.error(), "Python journal metadata is missing"));
  const std::optional<int64_t> version = ParseVersion(text);
  if (!version) return errors::Fail(Refuse("Python journal schema version is invalid"));
  // These bounds go with the version tests in RequireTables, ReadEntries and ReadProgress. Raising
  // the upper one means checking that each of them still selects the right tables and columns.
  if (*version < 1 || *version > 5)
    return errors::Fail(
        Refuse(fmt::format("unsupported Python runtime journal schema version {}", *version)));
  return *version;
}

// Run before the readers so that a half-built source is refused with the missing table's name
// instead of failing inside a later query. Versions 1 and 2 need two tables, versions 3 to 5 need
// four.
Status RequireTables(sql::Querier& q, int64_t version) {
  std::vector<std::string_view> tables = {"runtime_turn_journal_metadata", "runtime_turn_journal"};
  if (version >= 3) {
    tables.push_back("runtime_turn_public_events");
    tables.push_back("runtime_turn_progress");
  }
  for (std::string_view table : tables) {
    sql::Row row = q.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                              {sql::Param(table)});
    int64_t n = 0;
    DZ_TRY(row.Scan(&n));
    if (n == 0)
      return errors::Fail(
          Refuse(fmt::format("Python journal schema is partial ({} missing)", table)));
  }
  return {};
}

// A lowercase letter first, then lowercase letters, digits or underscores, 64 characters at most:
// "timeout_2" passes, "2_timeouts" and "Timeout" do not.
bool ValidReason(std::string_view reason) {
  if (reason.empty() || reason.size() > 64 || reason[0] < 'a' || reason[0] > 'z') return false;
  return std::all_of(reason.begin(), reason.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool ValidImportedStatus(std::string_view status, const std::optional<std::string>& receipt,
                         const std::optional<std::string>& reason) {
  // An empty receipt counts as no receipt, but an empty reason still counts as a reason: a pending
  // row with reason "" is refused, while one with receipt "" is accepted.
  const bool has_receipt = receipt && !receipt->empty();
  if (status == kPending) return !has_receipt && !reason;
  // An accepted turn may come with or without a receipt, so only the reason is checked.
  if (status == kAccepted) return !reason;
  if (status == kCompleted) return has_receipt && !reason;
  if (status == kAmbiguous) return !has_receipt && reason && ValidReason(*reason);
  return false;
}

Result<std::vector<Entry>> ReadEntries(sql::Querier& q, int64_t version) {
  // Version 5 names the fingerprint column differently and adds four behavior columns. For older
  // versions four NULLs take their place, so the select list has the same 15 columns and one Scan
  // serves all versions; a change to the list must be matched there.
  const std::string fingerprint = version >= 5 ? "request_fingerprint" : "fingerprint";
  const std::string behavior =
      version >= 5 ? "runtime_behavior_fingerprint, rsi_policy_receipt_id, core_policy_revision, "
                     "core_policy_content_hash"
                   : "NULL, NULL, NULL, NULL";
  // The fixed order matters to Digest, which hashes the rows as they come: without it the same
  // content could give another digest.
  sql::Rows rows =
      DZ_TRY(q.Query("SELECT workspace_id, agent_id, host_id, session_handle, idempotency_key, " +
                     fingerprint + ", " + behavior +
                     ", status, receipt, ambiguity_reason, created_at_ms, updated_at_ms "
                     "FROM runtime_turn_journal ORDER BY workspace_id, agent_id, host_id, "
                     "session_handle, idempotency_key"));
  std::vector<Entry> out;
  while (DZ_TRY(rows.Next())) {
    Entry e;
    Identity& id = e.identity;
    std::optional<std::string> behavior_fp, receipt_id, content_hash, receipt, reason;
    std::optional<int64_t> revision;
    int64_t created = 0, updated = 0;
    DZ_TRY(rows.Scan(&id.scope.workspace_id, &id.scope.agent_id, &id.scope.host_id,
                     &id.session_handle, &id.idempotency_key, &id.request_fingerprint, &behavior_fp,
                     &receipt_id, &revision, &content_hash, &e.status, &receipt, &reason, &created,
                     &updated));
    if (Status valid = id.Validate(); !valid)
      return errors::Fail(errors::Wrap(valid.error(), "invalid Python journal identity"));
    if (!ValidImportedStatus(e.status, receipt, reason))
      return errors::Fail(Refuse("invalid Python journal state"));
    e.ambiguity_reason = reason.value_or("");
    e.receipt = receipt.value_or("");
    e.created_at = Instant::FromUnixMillis(created);
    e.updated_at = Instant::FromUnixMillis(updated);
    // Counts how many of the four columns are set. All four make a receipt, none leaves it unset,
    // as with each source below version 5, and one to three refuse the import.
    const int present = behavior_fp.has_value() + receipt_id.has_value() + revision.has_value() +
                        content_hash.has_value();
    if (present == 4) {
      BehaviorReceipt b{*behavior_fp, *receipt_id, *revision, *content_hash};
      DZ_TRY(b.Validate());
      e.behavior_receipt = std::move(b);
    } else if (present != 0) {
      return errors::Fail(Refuse("partial Python behavior receipt"));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<PythonEvent>> ReadEvents(sql::Querier& q) {
  sql::Rows rows = DZ_TRY(
      q.Query("SELECT workspace_id, agent_id, host_id, session_handle, idempotency_key, cursor, "
              "event_kind, payload_json, created_at_ms FROM runtime_turn_public_events "
              "ORDER BY workspace_id, agent_id, host_id, session_handle, idempotency_key, cursor"));
  std::vector<PythonEvent> out;
  while (DZ_TRY(rows.Next())) {
    PythonEvent e;
    Identity& id = e.identity;
    std::string kind, payload;
    DZ_TRY(rows.Scan(&id.scope.workspace_id, &id.scope.agent_id, &id.scope.host_id,
                     &id.session_handle, &id.idempotency_key, &e.cursor, &kind, &payload,
                     &e.created_at_ms));
    // This table's query yields no fingerprint. The filler is not used for the write, which takes
    // the identity of the turn found by key.
    id.request_fingerprint = std::string(64, '0');
    DZ_TRY(id.scope.Validate());
    const Value v = DZ_TRY(ParseObject(payload));
    // Conversion failures stop the import here; an event that converts but fails ValidateEvent is
    // left out later, at the write step.
    e.event = DZ_TRY(ConvertEvent(kind, v.AsObject()));
    e.payload_json = DZ_TRY(domain::TaggedJSON(e.event));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<PythonProgress>> ReadProgress(sql::Querier& q, int64_t version) {
  // Version 3 has no execution column to select, so a literal empty object stands in for it, which
  // the test further down reads as no execution state.
  const std::string execution = version >= 4 ? "execution_json" : "'{}'";
  sql::Rows rows = DZ_TRY(
      q.Query("SELECT workspace_id, agent_id, host_id, session_handle, idempotency_key, cursor, "
              "assistant_text, tasks_json, phase, " +
              execution +
              ", cancel_requested, terminal_json, updated_at_ms FROM runtime_turn_progress "
              "ORDER BY workspace_id, agent_id, host_id, session_handle, idempotency_key"));
  std::vector<PythonProgress> out;
  while (DZ_TRY(rows.Next())) {
    PythonProgress p;
    Identity& id = p.identity;
    std::string tasks_json, execution_json;
    std::optional<std::string> phase, terminal_json;
    int64_t cancel = 0;
    DZ_TRY(rows.Scan(&id.scope.workspace_id, &id.scope.agent_id, &id.scope.host_id,
                     &id.session_handle, &id.idempotency_key, &p.cursor, &p.assistant_text,
                     &tasks_json, &phase, &execution_json, &cancel, &terminal_json,
                     &p.updated_at_ms));
    id.request_fingerprint = std::string(64, '0');
    // The tasks are members of one JSON object. Each task's id comes from its own task_id, not
    // from its member name.
    const Value tasks = DZ_TRY(ParseObject(tasks_json));
    std::vector<Task> list;
    for (const auto& [name, task] : tasks.AsObject()) {
      if (!task.IsObject()) return errors::Fail(Refuse("invalid Python task id"));
      list.push_back(DZ_TRY(ConvertTask(task.AsObject())));
    }
    // Sorting by id makes the encoded list, and with it the digest, independent of the member
    // order in the source. The stable sort keeps tasks with equal ids in the order they were met.
    std::stable_sort(list.begin(), list.end(),
                     [](const Task& a, const Task& b) { return a.id < b.id; });
    if (!list.empty()) p.tasks = std::move(list);
    // NULL and empty text both mean that the turn has no terminal yet; any other text must convert
    // to one.
    const std::string terminal = terminal_json.value_or("");
    if (!terminal.empty()) {
      const Value t = DZ_TRY(ParseObject(terminal));
      p.terminal = DZ_TRY(ConvertTerminal(t.AsObject()));
    }
    if (!execution_json.empty() && execution_json != "{}")
      p.execution = DZ_TRY(ConvertExecutionState(execution_json));
    p.phase = phase.value_or("");
    p.cancel_requested = cancel != 0;
    p.tasks_json = p.tasks ? EncodeTasks(*p.tasks) : "null";
    p.terminal_json = p.terminal ? DZ_TRY(domain::TaggedJSON(*p.terminal)) : "null";
    p.execution_json = p.execution ? DZ_TRY(domain::TaggedJSON(*p.execution)) : "null";
    out.push_back(std::move(p));
  }
  return out;
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The unsigned type keeps the table index in range: a byte of 0xAF gives 10 and 15, written
  // "af", where a signed char could shift to a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

// The text hashed here is the import's notion of "same content". The path is not part of it, so a
// moved copy is recognised, but the version is. Changing any format below gives known sources new
// digests, and the import would then report them as changed instead of already imported.
std::string Digest(const SourceSnapshot& s) {
  std::string text = fmt::format("v={}\n", s.version);
  for (const Entry& e : s.entries) {
    const Identity& id = e.identity;
    text += fmt::format("e:{}:{}:{}:{}:{}:{}:{}:{}:{}:{}:", id.scope.workspace_id,
                        id.scope.agent_id, id.scope.host_id, id.session_handle, id.idempotency_key,
                        id.request_fingerprint, e.status, e.ambiguity_reason,
                        e.created_at.UnixMillis(), e.updated_at.UnixMillis());
    // Written as hex so that colons or line breaks inside a receipt cannot be taken for the
    // separators of this text.
    AppendHex(text, e.receipt);
    text += '\n';
    if (const auto& b = e.behavior_receipt) {
      text +=
          fmt::format("b:{}:{}:{}:{}\n", b->runtime_behavior_fingerprint, b->rsi_policy_receipt_id,
                      b->core_policy_revision, b->core_policy_content_hash);
    }
  }
  for (const PythonEvent& e : s.events) {
    text += fmt::format("e:{}:{}:{}:{}:{}\n", e.identity.session_handle, e.identity.idempotency_key,
                        e.cursor, e.payload_json, e.created_at_ms);
  }
  for (const PythonProgress& p : s.progress) {
    text += fmt::format("p:{}:{}:{}:{}:{}:{}:{}:{}:{}:{}\n", p.identity.session_handle,
                        p.identity.idempotency_key, p.cursor, p.assistant_text, p.tasks_json,
                        p.phase, p.cancel_requested ? "true" : "false", p.terminal_json,
                        p.execution_json, p.updated_at_ms);
  }
  return platform::crypto::SHA256Hex(text);
}

Result<SourceSnapshot> ReadSource(const sync::Context& ctx, std::string_view path) {
  const size_t first = path.find_first_not_of(" \t\r\n\f\v");
  // The search result is tested first, so path[0] is not touched when the path is empty.
  if (first == std::string_view::npos || path[0] != '/')
    return errors::Fail(Refuse("Python journal source path must be absolute"));
  SourceSnapshot s;
  s.path = fs::Clean(path);
  sql::Db db = DZ_TRY(internal::OpenPythonReadOnly(s.path));
  auto read = [&]() -> Status {
    sql::Scoped q = db.With(ctx);
    // Makes SQLite refuse writes on this connection, in addition to the read-only open.
    DZ_TRY(q.Exec("PRAGMA query_only=ON"));
    // The version comes first because the table check and the readers depend on it.
    s.version = DZ_TRY(SourceVersion(q));
    DZ_TRY(RequireTables(q, s.version));
    s.entries = DZ_TRY(ReadEntries(q, s.version));
    if (s.version >= 3) {
      s.events = DZ_TRY(ReadEvents(q));
      s.progress = DZ_TRY(ReadProgress(q, s.version));
    }
    return {};
  };
  // The outcome is kept and examined only after Close, so the source is closed on failure as well
  // as on success.
  Status done = read();
  (void)db.Close();
  DZ_TRY(done);
  s.digest = Digest(s);
  return s;
}

// Whether the journal can read the converted turn back: a completed receipt of at most 2 MiB.
bool Readable(const Entry& e) { return e.receipt.size() <= (size_t{2} << 20); }

}  // namespace

Result<ImportResult> Journal::ImportPythonJournal(const sync::Context& ctx,
                                                  std::string_view source_path) {
  // Any refusal in the source ends the import here, before the target journal is touched.
  const SourceSnapshot s = DZ_TRY(ReadSource(ctx, source_path));
  std::string target;
  {
    sql::Scoped q = store_.db().With(ctx);
    sql::Rows rows = DZ_TRY(q.Query("PRAGMA database_list"));
    if (!DZ_TRY(rows.Next())) return errors::Fail(Refuse("session journal file is unknown"));
    // Column 2 of database_list is the file path, and the first row is the main database. The
    // block ends the query before the transaction below starts.
    target = fs::Clean(DZ_TRY(rows.Text(2)));
  }
  if (internal::SameFilesystemPath(target, s.path))
    return errors::Fail(Refuse("predecessor journal source and target journal must differ"));

  ImportResult result;
  result.source_path = s.path;
  result.schema_version = s.version;
  // These three count what the source holds, whatever happens to it; the imported and skipped
  // counts are raised during the write.
  result.entries = static_cast<int64_t>(s.entries.size());
  result.events = static_cast<int64_t>(s.events.size());
  result.progress_rows = static_cast<int64_t>(s.progress.size());
  result.source_digest = s.digest;
  const int64_t now_ms = Now().UnixMillis();
  Status written = Tx(ctx, [&](sql::Tx& tx) -> Status {
    DZ_TRY(rows::CreateImportLedger(tx));
    // The same content under any path was imported before; a known path whose content changed
    // is reported and left alone.
    if (DZ_TRY(rows::ImportLedgerHasDigest(tx, s.digest))) {
      result.already_imported = true;
      return {};
    }
    if (DZ_TRY(rows::ImportLedgerHasPath(tx, s.path))) {
      result.source_changed = true;
      return {};
    }
    // A journal that took a predecessor before and already holds (or has let expire) one of this
    // source's turns meets that predecessor again, changed and reached through another path (a
    // moved state home): reported as changed and left alone, like a known path whose content
    // changed, so that it never stops a start.
    if (DZ_TRY(rows::ImportLedgerHasAny(tx))) {
      for (const Entry& e : s.entries) {
        const Identity& id = e.identity;
        // ExpiredIdentity answers kErrTurnNotFound when it knows nothing of the turn; any other
        // answer is taken to mean that the turn was here.
        if (DZ_TRY(rows::HoldsTurnKey(tx, id)) ||
            !errors::Is(internal::ExpiredIdentity(tx, id.scope, id.session_handle,
                                                  id.idempotency_key, id.request_fingerprint),
                        kErrTurnNotFound)) {
          result.source_changed = true;
          return {};
        }
      }
    }
    // Turns the journal could not read back are left out, with their events and progress, and
    // counted.
    std::set<std::string> skipped;
    // The zero byte keeps neighbouring parts apart, so "a" with "bc" and "ab" with "c" give
    // different keys. The fingerprint is left out because event and progress rows carry only the
    // filler.
    auto key = [](const Identity& id) {
      return id.scope.workspace_id + '\0' + id.scope.agent_id + '\0' + id.scope.host_id + '\0' +
             id.session_handle + '\0' + id.idempotency_key;
    };
    for (const Entry& e : s.entries) {
      const Identity& id = e.identity;
      Error expired = internal::ExpiredIdentity(tx, id.scope, id.session_handle, id.idempotency_key,
                                                id.request_fingerprint);
      // Reached with an expired turn on a journal's first import, since the check above needs an
      // earlier ledger row. Here it fails the whole transaction.
      if (!errors::Is(expired, kErrTurnNotFound)) return errors::Fail(expired);
      if (!Readable(e)) {
        skipped.insert(key(id));
        // The count is of rows, not turns: a turn left out here with three events and one progress
        // row adds 5 in total.
        ++result.skipped_rows;
        continue;
      }
      DZ_TRY(rows::InsertImportedEntry(tx, e));
      // Gives each imported turn a progress row, including turns from versions 1 and 2, which have
      // none in the source. The progress loop then updates this row instead of inserting one.
      DZ_TRY(rows::InsertProgress(tx, id, e.updated_at.UnixMillis()));
      ++result.imported_entries;
    }
    // Success always holds an entry, so callers dereference the optional directly. A row whose
    // turn is not in the journal becomes an error and fails the import.
    auto find_turn = [&](const Identity& row) -> Result<std::optional<Entry>> {
      auto found = DZ_TRY(rows::EntryOf(tx, row.scope, row.session_handle, row.idempotency_key));
      if (found) return found;
      return errors::Fail(
          internal::ExpiredIdentity(tx, row.scope, row.session_handle, row.idempotency_key, ""));
    };
    for (const PythonEvent& e : s.events) {
      // Must come before find_turn: a left-out turn was never inserted, and looking it up would
      // fail the import instead of counting the row.
      if (skipped.contains(key(e.identity))) {
        ++result.skipped_rows;
        continue;
      }
      const Entry turn = *DZ_TRY(find_turn(e.identity));
      // An event the journal's own reads would refuse is left out and counted.
      if (!ValidateEvent(e.event)) {
        ++result.skipped_rows;
        continue;
      }
      // The identity comes from the stored turn because it has the real request fingerprint,
      // unlike the event's own. The source's cursor and time are kept.
      DZ_TRY(rows::InsertEvent(tx, turn.identity, {e.cursor, e.payload_json, e.created_at_ms}));
      ++result.imported_events;
    }
    for (const PythonProgress& p : s.progress) {
      if (skipped.contains(key(p.identity))) {
        ++result.skipped_rows;
        continue;
      }
      const Entry turn = *DZ_TRY(find_turn(p.identity));
      rows::ProgressRow row;
      row.cursor = p.cursor;
      row.assistant_text = p.assistant_text;
      row.tasks_json = p.tasks_json;
      // An absent phase or terminal leaves its field unset, while an absent execution is written
      // as "{}" and absent tasks as "null"; the "null" forms of terminal and execution serve the
      // digest alone.
      if (!p.phase.empty()) row.phase = p.phase;
      row.execution_json = p.execution ? p.execution_json : "{}";
      row.cancel_requested = p.cancel_requested ? 1 : 0;
      if (p.terminal) row.terminal_json = p.terminal_json;
      row.updated_at_ms = p.updated_at_ms;
      DZ_TRY(rows::UpdateProgress(tx, turn.identity, std::move(row)));
      ++result.imported_progress_rows;
    }
    // Written last, in the same transaction, so that the row carries the final counts and exists
    // only if the turns, events and progress were written too.
    return rows::InsertImportLedger(tx, result, now_ms);
  });
  if (!written) return errors::Fail(MapError(written.error()));
  // Nothing was written in either case, so the write counts are reported as zero; the source
  // counts, version and digest stay filled in.
  if (result.already_imported || result.source_changed) {
    result.imported_entries = result.imported_events = result.imported_progress_rows = 0;
    result.skipped_rows = 0;
  }
  return result;
}

}  // namespace darovidiz::sessionjournal
