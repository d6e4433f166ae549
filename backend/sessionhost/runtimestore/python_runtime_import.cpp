// The one-time move of the predecessor runtime's segment and handoff databases into the runtime
// store: both files or neither, every row or none, and the digest of the whole source kept in the
// store's metadata so that a later start recognises the same source and refuses another.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/sqliteuri/sqliteuri.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/sql/sql.h"
#include "platform/text/ascii.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/runtimestore/runtime_internal.h"
#include "sessionhost/runtimestore/runtime_store.h"

namespace darovidiz::sessionhost {

namespace {

namespace fs = platform::fs;
namespace crypto = platform::crypto;

// How a source column is read, and how it is written into the digest.
enum class Kind { kText, kInt, kOptText, kOptInt, kBytes };

// One column of a source table. The same entry drives the SELECT list, the way the value is read
// and its form in the digest, and its position in the array is the index by which the import picks
// the cell out of a row.
struct Field {
  std::string_view name;    // the member name in the source digest
  std::string_view column;  // the source column
  Kind kind;
};

// One value of a source row: text or bytes, an integer, or a null of a nullable field.
struct Cell {
  // Filled for kText, kOptText and kBytes; an empty optional is a database null, which stays
  // distinct from an empty string.
  std::optional<std::string> text;
  // Filled for kInt and kOptInt, so in a cell at most one of the two members holds a value.
  std::optional<int64_t> integer;
};
using Row = std::vector<Cell>;

// Describes one source table for both ReadTable and SourceDigest, so that the two agree on columns
// and their order.
struct SourceTable {
  std::string_view member;  // the source digest's member of the table's rows
  std::string_view table;
  std::span<const Field> fields;
  // The ORDER BY list. Row order goes into the digest, so without it the same data could hash
  // differently from one read to the next.
  std::string_view order;
};

// In this and the following arrays, position and name both matter. Moving, adding or renaming an
// entry changes the digest, and moving one also shifts the numeric indices the import uses, such
// as s[1] for the generation.
constexpr std::array kSessionFields{
    Field{"ID", "vantorel_session_id", Kind::kText},
    Field{"Generation", "current_generation", Kind::kInt},
    Field{"NextOrdinal", "next_ordinal", Kind::kInt},
    Field{"Updated", "updated_at_ms", Kind::kInt},
};
// The import reads the host as g[3] and the provider handle as g[5].
constexpr std::array kSegmentFields{
    Field{"Session", "vantorel_session_id", Kind::kText},
    Field{"Ordinal", "ordinal", Kind::kInt},
    Field{"Generation", "generation", Kind::kInt},
    Field{"Host", "host_id", Kind::kText},
    Field{"Status", "status", Kind::kText},
    Field{"Handle", "provider_handle", Kind::kOptText},
    Field{"Reason", "reason_code", Kind::kOptText},
    Field{"Created", "created_at_ms", Kind::kInt},
    Field{"Updated", "updated_at_ms", Kind::kInt},
};
// The request's ordinal, host and expected generation are nullable here; the result fields are
// not.
constexpr std::array kOperationFields{
    Field{"Session", "vantorel_session_id", Kind::kText},
    Field{"ID", "operation_id", Kind::kText},
    Field{"Kind", "kind", Kind::kText},
    Field{"RequestOrdinal", "request_ordinal", Kind::kOptInt},
    Field{"RequestHost", "request_host_id", Kind::kOptText},
    Field{"Fingerprint", "request_fingerprint", Kind::kText},
    Field{"Expected", "expected_generation", Kind::kOptInt},
    Field{"ResultOrdinal", "result_ordinal", Kind::kInt},
    Field{"ResultGeneration", "result_generation", Kind::kInt},
    Field{"Completed", "completed_at_ms", Kind::kInt},
};
// TransitionPhase depends on Stage at index 6 and Risk at 7; the host checks depend on FromHost at
// 9 and TargetHost at 11.
constexpr std::array kTransitionFields{
    Field{"ID", "transition_id", Kind::kText},
    Field{"Session", "vantorel_session_id", Kind::kText},
    Field{"Key", "idempotency_key", Kind::kText},
    Field{"Fingerprint", "request_fingerprint", Kind::kText},
    Field{"Version", "version", Kind::kInt},
    Field{"Mode", "mode", Kind::kText},
    Field{"Stage", "stage", Kind::kText},
    Field{"Risk", "risk_code", Kind::kOptText},
    Field{"FromOrdinal", "from_ordinal", Kind::kInt},
    Field{"FromHost", "from_host_id", Kind::kText},
    Field{"TargetOrdinal", "target_ordinal", Kind::kOptInt},
    Field{"TargetHost", "target_host_id", Kind::kOptText},
    Field{"Expected", "expected_generation", Kind::kInt},
    Field{"Handoff", "handoff_id", Kind::kOptText},
    Field{"MapRevision", "map_revision", Kind::kOptInt},
    Field{"MapHash", "map_hash", Kind::kOptText},
    Field{"Blocking", "blocking_reason", Kind::kOptText},
    Field{"Failure", "failure_reason", Kind::kOptText},
    Field{"Created", "created_at_ms", Kind::kInt},
    Field{"Updated", "updated_at_ms", Kind::kInt},
    Field{"Display", "display_until_ms", Kind::kOptInt},
};
// There is no idempotency key among these columns; AdmissionKey derives one from the ID at index
// 1.
constexpr std::array kAdmissionFields{
    Field{"Session", "vantorel_session_id", Kind::kText},
    Field{"ID", "admission_id", Kind::kText},
    Field{"Fingerprint", "request_fingerprint", Kind::kText},
    Field{"Ordinal", "ordinal", Kind::kInt},
    Field{"Generation", "generation", Kind::kInt},
    Field{"Host", "host_id", Kind::kText},
    Field{"Transition", "bootstrap_transition_id", Kind::kOptText},
    Field{"Created", "created_at_ms", Kind::kInt},
};
// ReadSource compares Hash at index 5 with Payload at index 6. The payload is of kind kBytes, so
// the digest carries it in base64 instead of as an escaped string.
constexpr std::array kHandoffFields{
    Field{"ID", "envelope_id", Kind::kText},
    Field{"Session", "session_id", Kind::kText},
    Field{"From", "from_segment_id", Kind::kText},
    Field{"To", "to_segment_id", Kind::kText},
    Field{"Key", "idempotency_key", Kind::kText},
    Field{"Hash", "content_hash", Kind::kText},
    Field{"Payload", "payload_json", Kind::kBytes},
    Field{"Status", "status", Kind::kText},
    Field{"Failure", "failure_reason", Kind::kOptText},
    Field{"Created", "created_at_ms", Kind::kInt},
    Field{"Updated", "updated_at_ms", Kind::kInt},
};

// The six source tables in reading and digest order; the handoffs come from the other file.
enum Table { kSessions, kSegments, kOperations, kTransitions, kAdmissions, kHandoffs, kTables };
// Indexed by Table, so the entries have to stay in the enum's order; the compiler would not notice
// two of them swapped.
const std::array<SourceTable, kTables> kSource{
    SourceTable{"Sessions", "runtime_segment_sessions", kSessionFields, "vantorel_session_id"},
    SourceTable{"Segments", "runtime_segments", kSegmentFields, "vantorel_session_id, ordinal"},
    SourceTable{"Operations", "runtime_segment_operations", kOperationFields,
                "vantorel_session_id, operation_id"},
    SourceTable{"Transitions", "runtime_harness_transitions", kTransitionFields, "transition_id"},
    SourceTable{"Admissions", "runtime_segment_turn_admissions", kAdmissionFields,
                "vantorel_session_id"},
    SourceTable{"Handoffs", "handoff_envelopes", kHandoffFields, "envelope_id"},
};

// The result of one complete read. When both files are absent, it comes back with empty row lists
// and an inspection not marked present.
struct Source {
  std::array<std::vector<Row>, kTables> rows;
  PythonRuntimeInspection inspection;
};

// Whether the source file exists: absent is no error; a link, a directory or another irregular
// entry, or a link above the file, is refused.
Result<bool> InspectSource(std::string_view path) {
  // A relative path would depend on the working directory, so it is refused before the file system
  // is asked. An empty path falls under the same error.
  if (path.empty() || path.front() != '/') return errors::Fail(kErrPythonRuntimePathRelative);
  // Lstat does not follow a link at the end of the path, so such a link shows up as itself and
  // fails the regular-file test below.
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info) {
    // Only "does not exist" counts as absent. Another error, such as a denied permission, is
    // passed on, since reading it as absence would make the import report that there is nothing to
    // move.
    if (fs::IsNotExist(info.error())) return false;
    return errors::Fail(info.error());
  }
  if (!info->IsRegular()) return errors::Fail(kErrPythonRuntimeIndirect);
  // Lstat still follows links in the directories above. Resolving the whole path and comparing it
  // with the given one reveals those.
  Result<std::string> resolved = fs::RealPath(path);
  if (!resolved || !SamePath(*resolved, path)) {
    return errors::Fail(kErrPythonRuntimeIndirection);
  }
  return true;
}

// A read-only handle with one connection on the file, which must answer.
Result<sql::Db> OpenReadOnly(const Context& ctx, std::string_view path) {
  sql::Options options;
  options.max_readers = 0;
  // The two settings work at different levels: mode=ro makes SQLite open the file without write
  // access and without creating a missing one, and query_only refuses statements that would change
  // data on the connection.
  sql::Db db = DZ_TRY(sql::Db::Open(
      sql::Dialect::kSQLite,
      sqliteuri::File(fs::Clean(path), {{"mode", {"ro"}}, {"_pragma", {"query_only(1)"}}}),
      options));
  // A failed ping closes the handle here, because the caller's DbCloser does not exist until this
  // function has returned a handle.
  if (Status ping = db.Ping(ctx); !ping) {
    (void)db.Close();
    return errors::Fail(ping.error());
  }
  return db;
}

// Closes the handle on every way out of the scope. It holds a reference, so it has to be declared
// after its database, as ReadSource does; destruction then runs closer first, database second.
struct DbCloser {
  sql::Db& db;
  ~DbCloser() { (void)db.Close(); }
};

// The schema version the metadata table holds, which must be exactly the expected text.
Status CheckSchema(sql::Scoped& db, std::string_view table, std::string_view expected,
                   const errors::Error& unsupported) {
  std::optional<std::string> version;
  Status read = db.EachRow(fmt::format("SELECT value FROM {} WHERE key = 'schema_version'", table),
                           [&](const sql::RowReader& row) -> Status {
                             // Should the query yield several rows, the first one counts.
                             if (!version) version = DZ_TRY(row.Text(0));
                             return {};
                           });
  // A failed query, such as one on a missing table, is reported as an unsupported schema just like
  // a wrong version. The comparison is textual: "03" would not match "3".
  if (!read || !version || *version != expected) return errors::Fail(unsupported);
  return {};
}

// Reads a whole table into memory in the order its descriptor gives. Table and column names go
// into the SQL as text, since identifiers cannot be bound as parameters; they come from the
// constant arrays above.
Status ReadTable(sql::Scoped& db, const SourceTable& table, std::vector<Row>& out) {
  std::string columns;
  for (const Field& f : table.fields) {
    if (!columns.empty()) columns += ", ";
    columns += f.column;
  }
  return db.EachRow(fmt::format("SELECT {} FROM {} ORDER BY {}", columns, table.table, table.order),
                    [&](const sql::RowReader& row) -> Status {
                      // The SELECT list was built from the same fields, so result column i belongs
                      // to field i.
                      Row cells(table.fields.size());
                      for (size_t i = 0; i < table.fields.size(); ++i) {
                        switch (table.fields[i].kind) {
                          case Kind::kText:
                          case Kind::kBytes:
                            cells[i].text = DZ_TRY(row.Text(i));
                            break;
                          case Kind::kInt:
                            cells[i].integer = DZ_TRY(row.Int64(i));
                            break;
                          // The nullable kinds use the optional readers, which lets a null reach
                          // the digest and the insert as a null instead of as "" or 0.
                          case Kind::kOptText:
                            cells[i].text = DZ_TRY(row.OptionalText(i));
                            break;
                          case Kind::kOptInt:
                            cells[i].integer = DZ_TRY(row.OptionalInt64(i));
                            break;
                        }
                      }
                      out.push_back(std::move(cells));
                      return {};
                    });
}

// A JSON string as the digest writes it: the quotation mark and the backslash escaped, control
// characters escaped, and "<", ">" and "&" as \u escapes.
void AppendDigestString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Plain char may be signed. Without the cast a byte such as 0xC3 could be negative, fall below
    // 0x20 and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The lowercase hex SHA-256 of the compact JSON of the six row lists (null for an empty one).
std::string SourceDigest(const Source& source) {
  // The JSON is assembled by hand because its exact bytes are hashed and the hash is kept in the
  // store. A change to member names, order, spacing or escapes would make an already imported
  // source look like a different one at the next start.
  std::string out = "{";
  for (size_t t = 0; t < kTables; ++t) {
    const SourceTable& table = kSource[t];
    if (t > 0) out += ',';
    AppendDigestString(out, table.member);
    out += ':';
    const std::vector<Row>& rows = source.rows[t];
    // An empty list is written as null, not as []; the two would give different digests.
    if (rows.empty()) {
      out += "null";
      continue;
    }
    out += '[';
    for (size_t r = 0; r < rows.size(); ++r) {
      if (r > 0) out += ',';
      out += '{';
      for (size_t i = 0; i < table.fields.size(); ++i) {
        const Field& f = table.fields[i];
        const Cell& cell = rows[r][i];
        if (i > 0) out += ',';
        AppendDigestString(out, f.name);
        out += ':';
        switch (f.kind) {
          case Kind::kText:
            // The dereference relies on ReadTable having filled the cell by the same Kind; the
            // non-optional kinds are not checked again here.
            AppendDigestString(out, *cell.text);
            break;
          case Kind::kBytes:
            AppendDigestString(out, crypto::Base64Encode(*cell.text));
            break;
          case Kind::kInt:
            out += std::to_string(*cell.integer);
            break;
          case Kind::kOptText:
            // A nullable value is an object with a validity flag, so a null,
            // {"String":"","Valid":false}, and an empty text, {"String":"","Valid":true}, hash
            // differently.
            out += "{\"String\":";
            AppendDigestString(out, cell.text.value_or(""));
            out += cell.text ? ",\"Valid\":true}" : ",\"Valid\":false}";
            break;
          case Kind::kOptInt:
            // The same for integers: a null is written as 0 with Valid false, a stored 0 as 0 with
            // Valid true.
            out += "{\"Int64\":" + std::to_string(cell.integer.value_or(0));
            out += cell.integer ? ",\"Valid\":true}" : ",\"Valid\":false}";
            break;
        }
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return crypto::SHA256Hex(out);
}

// Both source files read whole, checked and digested; nothing is written.
Result<Source> ReadSource(const Context& ctx, std::string_view segments_path,
                          std::string_view handoffs_path) {
  // Both paths are inspected before either result is used, so an irregular entry at one path is
  // reported even when the other file is absent.
  const bool segments = DZ_TRY(InspectSource(segments_path));
  const bool handoffs = DZ_TRY(InspectSource(handoffs_path));
  Source source;
  // Neither file is the ordinary case of having nothing to import and succeeds; just one of the
  // two is an error, as half of the data could not be imported consistently.
  if (!segments && !handoffs) return source;
  if (segments != handoffs) return errors::Fail(kErrPythonRuntimePartial);
  sql::Db segment_db = DZ_TRY(OpenReadOnly(ctx, segments_path));
  DbCloser close_segments{segment_db};
  sql::Db handoff_db = DZ_TRY(OpenReadOnly(ctx, handoffs_path));
  DbCloser close_handoffs{handoff_db};

  sql::Scoped seg = segment_db.With(ctx);
  DZ_TRY(CheckSchema(seg, "runtime_segment_metadata", "3", kErrPythonSegmentSchema));
  // The loop runs over the enum values, so the tables of the segment file have to stay contiguous
  // from kSessions to kAdmissions.
  for (size_t t = kSessions; t <= kAdmissions; ++t) {
    DZ_TRY(ReadTable(seg, kSource[t], source.rows[t]));
  }
  sql::Scoped hand = handoff_db.With(ctx);
  DZ_TRY(CheckSchema(hand, "handoff_envelope_metadata", "1", kErrPythonHandoffSchema));
  DZ_TRY(ReadTable(hand, kSource[kHandoffs], source.rows[kHandoffs]));
  for (const Row& row : source.rows[kHandoffs]) {
    // The stored hash has to equal the lowercase SHA-256 of the payload's raw bytes. One mismatch
    // rejects the whole source, before anything is written to the store.
    if (crypto::SHA256Hex(*row[6].text) != *row[5].text) {
      return errors::Fail(kErrPythonHandoffHashMismatch);
    }
  }
  PythonRuntimeInspection& in = source.inspection;
  in.present = true;
  // These numbers restate the versions demanded as text by the two CheckSchema calls and have to
  // change together with them.
  in.segment_schema = 3;
  in.handoff_schema = 1;
  // The counts are of rows read. ImportPythonRuntime later holds them, less the skipped rows,
  // against what the store contains.
  in.sessions = static_cast<int64_t>(source.rows[kSessions].size());
  in.segments = static_cast<int64_t>(source.rows[kSegments].size());
  in.operations = static_cast<int64_t>(source.rows[kOperations].size());
  in.transitions = static_cast<int64_t>(source.rows[kTransitions].size());
  in.admissions = static_cast<int64_t>(source.rows[kAdmissions].size());
  in.handoffs = static_cast<int64_t>(source.rows[kHandoffs].size());
  in.source_digest = SourceDigest(source);
  return source;
}

// Binds a cell by whether it holds a value, not by its Kind, so a null in the source is a NULL in
// the store.
sql::Param TextParam(const Cell& c) { return c.text ? sql::Param(*c.text) : sql::Param(nullptr); }
sql::Param IntParam(const Cell& c) {
  return c.integer ? sql::Param(*c.integer) : sql::Param(nullptr);
}

// The handoff columns its payload gives: goal and checkpoint (each absent with its object), and
// the workspace map, which must be there and valid.
struct HandoffColumns {
  // Each stays empty when its object or member is missing or null, and is then inserted as NULL.
  std::optional<std::string> goal_id, goal_hash, checkpoint_id, checkpoint_hash;
  // The starting 0 is not a valid revision; PayloadColumns returns successfully only after
  // replacing it with a positive one.
  int64_t map_revision = 0;
  std::string map_hash;
};

// Missing and null are treated alike and give an empty optional. A value of another type is an
// error, so malformed data is not mistaken for absent data.
Result<std::optional<std::string>> TextMember(const canonical::ObjectView& o,
                                              std::string_view name) {
  const canonical::Value* v = o.Find(name);
  if (v == nullptr || v->IsNull()) return std::optional<std::string>();
  if (!v->IsString()) return errors::Fail(kErrPythonHandoffMap);
  return std::optional<std::string>(std::string(v->AsString()));
}

Result<HandoffColumns> PayloadColumns(std::string_view payload) {
  canonical::LenientOptions options;
  // Keeps whole numbers as integers, which the IsInt and Int64 steps on the revision below depend
  // on.
  options.numbers_as_float = false;
  const canonical::Value doc = DZ_TRY(canonical::DecodeLenient(payload, options));
  if (!doc.IsObject()) return errors::Fail(kErrPythonHandoffMap);
  const canonical::ObjectView o = doc.AsObject();
  HandoffColumns out;
  // Goal and checkpoint have the same shape, so one loop handles both, writing through pointers
  // into `out`.
  for (const auto& [name, id, hash] :
       {std::tuple{"goal", &out.goal_id, &out.goal_hash},
        std::tuple{"checkpoint", &out.checkpoint_id, &out.checkpoint_hash}}) {
    const canonical::Value* artifact = o.Find(name);
    // Skipping leaves both the id and the hash empty; an object that is present may still lack
    // either of them.
    if (artifact == nullptr || artifact->IsNull()) continue;
    if (!artifact->IsObject()) return errors::Fail(kErrPythonHandoffMap);
    *id = DZ_TRY(TextMember(artifact->AsObject(), "artifact_id"));
    *hash = DZ_TRY(TextMember(artifact->AsObject(), "content_hash"));
  }
  const canonical::Value* map = o.Find("workspace_map");
  // Unlike goal and checkpoint, the workspace map is required: here absence is an error, not a
  // NULL.
  if (map == nullptr || !map->IsObject()) return errors::Fail(kErrPythonHandoffMap);
  const canonical::Value* revision = map->AsObject().Find("revision");
  const canonical::Value* hash = map->AsObject().Find("content_hash");
  if (revision == nullptr || !revision->IsInt() || hash == nullptr || !hash->IsString()) {
    return errors::Fail(kErrPythonHandoffMap);
  }
  // Int64 also tells whether the number fits 64 bits, so an oversized revision is refused instead
  // of truncated. Zero and negative revisions fail too, and the hash has to be 64 lowercase hex
  // digits.
  const auto [rev, fits] = revision->AsInt().Int64();
  if (!fits || rev <= 0 || !platform::text::IsLowerHex(hash->AsString(), 64)) {
    return errors::Fail(kErrPythonHandoffMap);
  }
  out.map_revision = rev;
  out.map_hash = std::string(hash->AsString());
  return out;
}

// "failed" and "acknowledged" stay; another stage with a risk code is "uncertain".
std::string TransitionPhase(const Row& t) {
  // Index 6 is the stage, index 7 the risk code. A failed transition with a risk code stays
  // "failed"; one in any other unfinished stage becomes "uncertain" as soon as a risk code is
  // present, and keeps its stage as phase otherwise.
  const std::string& stage = *t[6].text;
  if (stage == "failed" || stage == "acknowledged") return stage;
  if (t[7].text) return "uncertain";
  return stage;
}

// Derives an idempotency key for an admission from its id alone, so the same id gives the same key
// on every run. The result is 55 characters long: the 7 of "legacy_" and the first 48 of the 64
// hex digits.
std::string AdmissionKey(std::string_view admission_id) {
  std::string input = "python-turn-admission";
  // The zero byte separates the fixed prefix from the id. It is appended on its own because one
  // inside the string literal would end the text at that point.
  input.push_back('\0');
  input.append(admission_id);
  return "legacy_" + crypto::SHA256Hex(input).substr(0, 48);
}

// The stored form of the inspection: its members in field order, compact.
std::string InspectionJSON(const PythonRuntimeInspection& in) {
  // Doubled braces are fmt's escape for literal ones. The digest goes in without JSON escaping,
  // which holds because it consists of hex digits.
  return fmt::format(
      "{{\"Present\":{},\"SegmentSchema\":{},\"HandoffSchema\":{},\"Sessions\":{},"
      "\"Segments\":{},\"Operations\":{},\"Transitions\":{},\"Admissions\":{},\"Handoffs\":{},"
      "\"SourceDigest\":\"{}\"}}",
      in.present ? "true" : "false", in.segment_schema, in.handoff_schema, in.sessions, in.segments,
      in.operations, in.transitions, in.admissions, in.handoffs, in.source_digest);
}

// Counts the whole table through the transaction, so rows inserted earlier in it are included. The
// table name becomes part of the SQL; the callers pass literals.
Result<int64_t> CountRows(sql::Tx& tx, std::string_view table) {
  int64_t n = 0;
  DZ_TRY(tx.QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table)).Scan(&n));
  return n;
}

}  // namespace

// Reads and digests the source first, then looks for the marker, inserts, counts and records the
// digest in a single transaction, and finally reads the source again. It succeeds without
// importing when the files are absent or a digest is already recorded; the fields of the result
// tell these cases apart.
Result<PythonRuntimeImport> SQLiteRuntimeStore::ImportPythonRuntime(
    const Context& ctx, std::string_view segments_path, std::string_view handoffs_path,
    const PythonRuntimeImportOptions& options) {
  // Compared before anything is opened, so the store cannot be taken for its own source. An empty
  // path is passed over here and refused by InspectSource.
  for (std::string_view p : {segments_path, handoffs_path}) {
    if (!p.empty() && SamePath(p, path_)) return errors::Fail(kErrPythonRuntimeSameStore);
  }
  const Source source = DZ_TRY(ReadSource(ctx, segments_path, handoffs_path));
  PythonRuntimeImport out;
  out.inspection = source.inspection;
  // Nothing to import ends the call before a transaction is begun on the store.
  if (!source.inspection.present) return out;
  const std::string& digest = source.inspection.source_digest;

  sql::Tx tx = DZ_TRY(Begin(ctx));
  std::string recorded;
  Status marker =
      tx.QueryRow("SELECT value FROM runtime_metadata WHERE key = 'python_runtime_import_digest'")
          .Scan(&recorded);
  // Any recorded digest means an import has been committed, and no second one follows. The caller
  // learns from the flags whether the source is still the same.
  if (marker) {
    // Another source than the one imported is left alone, as the same one is.
    if (recorded != digest) {
      out.source_changed = true;
      out.recorded_digest = std::move(recorded);
    } else {
      out.already_imported = true;
    }
    return out;
  }
  // No row means that no import has been recorded yet. Any other error has to stop the call, or a
  // failed read would be taken for a first start.
  if (!errors::Is(marker.error(), sql::kErrNoRows)) return std::unexpected(marker.error());
  // Sessions without a marker were not brought in by this import. Going on would mix the source's
  // rows with them, so the store has to hold none.
  if (DZ_TRY(CountRows(tx, "runtime_sessions")) > 0) {
    return errors::Fail(kErrPythonRuntimeStoreNotEmpty);
  }

  // Sessions go in first, and each one also yields an identity fence row with the same generation.
  for (const Row& s : source.rows[kSessions]) {
    DZ_TRY(tx.Exec(
        "INSERT INTO runtime_sessions (session_id, generation, next_ordinal, updated_at_ms) "
        "VALUES (?, ?, ?, ?)",
        {TextParam(s[0]), IntParam(s[1]), IntParam(s[2]), IntParam(s[3])}));
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_legacy_identity_fences (session_id, generation) VALUES (?, ?)",
                {TextParam(s[0]), IntParam(s[1])}));
  }
  for (const Row& g : source.rows[kSegments]) {
    // A segment on an unknown host aborts the whole import, whereas an operation on one is merely
    // skipped. KnownHost is asked before the handle, so a bad handle does not hide an unknown
    // host.
    if (!KnownHost(*g[3].text)) {
      return errors::Fail(errors::Error(
          fmt::format("Python runtime host {} is not registered", errors::Quote(*g[3].text))));
    }
    // A provider handle this store would never have written is not carried over: the row is
    // skipped and counted.
    if (g[5].text && !Matches(Patterns().provider_handle, *g[5].text)) {
      // The count is more than a report: the check at the end subtracts it from the number of
      // segments read. A segment without a handle is not skipped.
      ++out.skipped_segments;
      continue;
    }
    DZ_TRY(
        tx.Exec("INSERT INTO runtime_segments (session_id, ordinal, generation, host_id, status, "
                "provider_handle, reason_code, created_at_ms, updated_at_ms) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {TextParam(g[0]), IntParam(g[1]), IntParam(g[2]), TextParam(g[3]), TextParam(g[4]),
                 TextParam(g[5]), TextParam(g[6]), IntParam(g[7]), IntParam(g[8])}));
  }
  for (const Row& o : source.rows[kOperations]) {
    // So is an operation requested on a host the store does not know.
    if (o[4].text && !KnownHost(*o[4].text)) {
      // Counted for the same final check. An operation whose host is null is kept, since there is
      // no host to be unknown.
      ++out.skipped_operations;
      continue;
    }
    DZ_TRY(tx.Exec(
        "INSERT INTO runtime_legacy_operations (session_id, operation_id, kind, request_ordinal, "
        "request_host_id, request_fingerprint, expected_generation, result_ordinal, "
        "result_generation, completed_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {TextParam(o[0]), TextParam(o[1]), TextParam(o[2]), IntParam(o[3]), TextParam(o[4]),
         TextParam(o[5]), IntParam(o[6]), IntParam(o[7]), IntParam(o[8]), IntParam(o[9])}));
  }
  for (const Row& t : source.rows[kTransitions]) {
    // The source host has to be present and known; the target host may be null but, when given,
    // has to be known as well.
    if (!KnownHost(*t[9].text) || (t[11].text && !KnownHost(*t[11].text))) {
      return errors::Fail(kErrPythonTransitionHost);
    }
    // The values do not follow the source order: the risk code t[7] comes after the map hash
    // t[15], and the phase is computed while the stage is stored as it was. Each imported
    // transition gets force_allowed 0 and the same block reason.
    DZ_TRY(tx.Exec(
        "INSERT INTO runtime_transitions (transition_id, session_id, idempotency_key, "
        "request_fingerprint, version, mode, stage, phase, from_ordinal, from_host_id, "
        "target_ordinal, target_host_id, expected_generation, handoff_id, map_revision, "
        "map_hash, risk_code, blocking_reason, failure_reason, force_allowed, "
        "force_block_reason, created_at_ms, updated_at_ms, display_until_ms) VALUES (?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'adapter_cancellation_unproven', ?, ?, ?)",
        {TextParam(t[0]), TextParam(t[1]),  TextParam(t[2]),  TextParam(t[3]),
         IntParam(t[4]),  TextParam(t[5]),  TextParam(t[6]),  sql::Param(TransitionPhase(t)),
         IntParam(t[8]),  TextParam(t[9]),  IntParam(t[10]),  TextParam(t[11]),
         IntParam(t[12]), TextParam(t[13]), IntParam(t[14]),  TextParam(t[15]),
         TextParam(t[7]), TextParam(t[16]), TextParam(t[17]), IntParam(t[18]),
         IntParam(t[19]), IntParam(t[20])}));
  }
  for (const Row& a : source.rows[kAdmissions]) {
    if (!KnownHost(*a[5].text)) return errors::Fail(kErrPythonAdmissionHost);
    // The idempotency key is the derived one; the other values are taken over from the source,
    // with a null transition staying NULL.
    DZ_TRY(tx.Exec(
        "INSERT INTO runtime_turn_admissions (session_id, admission_id, idempotency_key, "
        "request_fingerprint, ordinal, generation, host_id, transition_id, admitted_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {TextParam(a[0]), TextParam(a[1]), sql::Param(AdmissionKey(*a[1].text)), TextParam(a[2]),
         IntParam(a[3]), IntParam(a[4]), TextParam(a[5]), TextParam(a[6]), IntParam(a[7])}));
  }
  for (const Row& h : source.rows[kHandoffs]) {
    // A payload that cannot be decoded or lacks a valid workspace map fails the whole import;
    // handoffs are never skipped.
    const HandoffColumns c = DZ_TRY(PayloadColumns(*h[6].text));
    auto opt = [](const std::optional<std::string>& v) {
      return v ? sql::Param(*v) : sql::Param(nullptr);
    };
    // The key h[4] comes before the segment ids h[2] and h[3] here. The payload is bound as a
    // blob, so the bytes that ReadSource hashed are the ones stored beside their content hash.
    DZ_TRY(tx.Exec(
        "INSERT INTO runtime_handoffs (handoff_id, session_id, idempotency_key, from_segment_id, "
        "to_segment_id, goal_id, goal_hash, checkpoint_id, checkpoint_hash, map_revision, "
        "map_hash, content_hash, payload_json, status, failure_reason, created_at_ms, "
        "updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {TextParam(h[0]), TextParam(h[1]), TextParam(h[4]), TextParam(h[2]), TextParam(h[3]),
         opt(c.goal_id), opt(c.goal_hash), opt(c.checkpoint_id), opt(c.checkpoint_hash),
         sql::Param(c.map_revision), sql::Param(c.map_hash), TextParam(h[5]),
         sql::Param::Blob(*h[6].text), TextParam(h[7]), TextParam(h[8]), IntParam(h[9]),
         IntParam(h[10])}));
  }
  const PythonRuntimeInspection& in = source.inspection;
  // Each table has to hold exactly the rows read less those skipped: with 10 segments read and 2
  // skipped, 8 are expected. As whole tables are counted, rows that were there before the import
  // also make this fail.
  for (const auto& [table, expected] :
       {std::pair{"runtime_sessions", in.sessions},
        std::pair{"runtime_segments", in.segments - out.skipped_segments},
        std::pair{"runtime_legacy_operations", in.operations - out.skipped_operations},
        std::pair{"runtime_transitions", in.transitions},
        std::pair{"runtime_turn_admissions", in.admissions},
        std::pair{"runtime_handoffs", in.handoffs}}) {
    if (DZ_TRY(CountRows(tx, table)) != expected) return errors::Fail(kErrPythonImportCount);
  }
  // The marker is written in the same transaction as the rows. An interruption before the commit
  // leaves neither, and the next start begins anew. The stored result holds the counts as read,
  // without the skipped numbers.
  DZ_TRY(
      tx.Exec("INSERT INTO runtime_metadata (key, value) VALUES "
              "('python_runtime_import_digest', ?), ('python_runtime_import_result', ?)",
              {sql::Param(digest), sql::Param(InspectionJSON(in))}));
  DZ_TRY(tx.Commit());
  // The callback, if set, runs between the commit and the second read, so a change it makes to the
  // source files is noticed below.
  if (options.after_commit) options.after_commit();

  // The source was read before the transaction began, so it is read again to find out whether it
  // changed meanwhile. The error does not undo the import: rows and marker are committed, and a
  // later call reports the source as already imported or as changed.
  Result<Source> again = ReadSource(ctx, segments_path, handoffs_path);
  if (!again || again->inspection.source_digest != digest) {
    return errors::Fail(kErrPythonRuntimeSourceChanged);
  }
  return out;
}

}  // namespace darovidiz::sessionhost
