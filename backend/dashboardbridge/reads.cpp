// The read routes and session creation.
#include <cctype>

#include "agentsession/results.h"
#include "dashboardbridge/internal.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/plain_fields.h"

namespace darovidiz::dashboardbridge {

namespace {

// Answers the GET routes and the POST that creates a session, each in one order: method, then
// request fields, then Core, then a JSON view. A request refused for its own form returns before
// Core is called. The parsing helpers give none instead of a default, and the routes turn that
// into Invalid. Core errors go to Fault, except for the single child lookups in Children, which
// only leave a member out. The server is passed const and the handlers keep nothing between
// requests, so the order of requests does not matter to this code.
Value Int(int64_t v) { return Value(canonical::Int::NewInt(v)); }

// A decimal integer read from the start of s (leading white space and a sign allowed, anything
// after the digits ignored); none without digits or beyond 64 bits.
std::optional<int64_t> LeadingInteger(std::string_view s) {
  // White space and one sign are consumed before start is set, so the test for "no digits" below
  // holds for " -" as well as for an empty text. " 42abc" gives 42 and "12.9" gives 12.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // The test comes before the multiplication because signed overflow is undefined. With v =
    // 922337203685477580 a next digit 7 still fits, while 8 makes the bound 922337203685477579 and
    // the text is refused.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i++] - '0');
  }
  if (i == start) return std::nullopt;
  // The magnitude is built as a positive number first, so the range is symmetric:
  // -9223372036854775807 is the smallest result.
  return negative ? -v : v;
}

// A whole decimal integer with an optional sign.
std::optional<int64_t> WholeInteger(std::string_view s) {
  // LeadingInteger would skip white space, so it is refused here first. The digit scan below then
  // guarantees that LeadingInteger has no trailing text to ignore, and only its overflow check can
  // still refuse.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  return LeadingInteger(s);
}

// Gives 0 to 15, or -1 for any other character, which FormDecode tests before it combines two
// digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded component ("+" a blank, percent escapes); none on a bad escape.
std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside s. For "%41" at i = 0 the test is 2 >= 3 and passes on; for
      // "%4" it is 2 >= 2 and the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a literal plus. The decoded byte goes straight to out and is
      // not looked at again, so it does not turn into a blank.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The values a query without parameters gets: no kind, which the answer shows as null, and 100
// items.
struct MemoryFilter {
  std::optional<std::string> kind;
  int64_t limit = 100;
};

// Only "kind" and "limit", each at most once with a value; limit 1 to 200.
std::optional<MemoryFilter> MemoryQuery(std::string_view raw) {
  MemoryFilter f;
  bool seen_kind = false, seen_limit = false;
  // The raw text is split at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part
  // of its value. Each round drops at least one character or empties raw, so the loop ends.
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs are passed over: "&&limit=5&" reads as "limit=5".
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = FormDecode(pair.substr(0, eq));
    std::optional<std::string> value =
        FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A name without "=" gets an empty value, so "kind" and "kind=" are refused alike.
    if (!key || !value || value->empty()) return std::nullopt;
    if (*key == "kind") {
      // A repeated name is refused even when both values agree, so no rule about which one wins is
      // needed.
      if (seen_kind) return std::nullopt;
      seen_kind = true;
      if (*value != "working" && *value != "episodic" && *value != "semantic" &&
          *value != "procedural") {
        return std::nullopt;
      }
      f.kind = *value;
    } else if (*key == "limit") {
      if (seen_limit) return std::nullopt;
      seen_limit = true;
      // The value is already decoded here: "limit=+5" arrives as " 5" and is refused for its
      // blank, while "limit=%2B5" arrives as "+5" and gives 5.
      std::optional<int64_t> n = WholeInteger(*value);
      if (!n || *n < 1 || *n > 200) return std::nullopt;
      f.limit = *n;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

// Builds one list item, or returns the error of MemoryText, in which case Memory gives up the
// whole answer. The subject, predicate, confidence and object members exist only for a semantic
// payload.
errors::Result<Value> MemoryItem(const domain::MemoryRecord& m) {
  std::string text = DZ_TRY(agentsession::MemoryText(m.payload));
  canonical::Object item{
      {"memory_id", Value(m.memory_id)},
      {"kind", Value(m.payload ? std::string(m.payload->Kind()) : std::string())},
      {"text", Value(text)},
      {"goal_id", TextOrNull(m.goal_id)},
      {"status", Value(m.status)},
      {"visibility", Value(m.visibility)},
      {"revision", Int(m.revision)},
      {"recorded_at", Time(m.provenance.captured_at)},
  };
  if (const auto* sem = m.payload ? m.payload->As<domain::SemanticMemoryPayload>() : nullptr) {
    item.Set("subject", Value(sem->subject));
    item.Set("predicate", Value(sem->predicate));
    item.Set("confidence", Value(sem->confidence));
    // A string object is written as it is, any other value as its canonical JSON text, so "object"
    // is a string in both cases: blue stays blue, the number 3 becomes "3", and an absent object
    // becomes "null". When the encoding fails the member is left out and the item is kept.
    if (sem->object.IsString()) {
      item.Set("object", Value(sem->object.AsString()));
    } else {
      const Value object = sem->object.IsAbsent() ? Value(canonical::Null{}) : sem->object;
      if (errors::Result<std::string> encoded = canonical::Encode(object)) {
        item.Set("object", Value(*encoded));
      }
    }
  }
  return Value(std::move(item));
}

// The identity echo of session creation.
struct Echo {
  std::string expected_workspace_id;
  std::string expected_agent_id;

  // Built once, on the first call, and shared by later requests. DecodeBody reads through this
  // table, so a member that is not listed here makes the body refused.
  static const domain::Fields<Echo>& Table() {
    static const domain::Fields<Echo> table{
        domain::Custom<&Echo::expected_workspace_id>("expected_workspace_id",
                                                     &domain::ReadPlainString),
        domain::Custom<&Echo::expected_agent_id>("expected_agent_id", &domain::ReadPlainString),
    };
    return table;
  }
};

}  // namespace

// Needs no session header and makes no Core call: the answer is fixed text plus the server's
// identity.
void Capabilities(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") return NotFound(w);
  Respond(s, w, 200,
          Value(canonical::Object{
              {"scope", Value("loopback_browser_only")},
              {"workspace_id", Value(s.workspace)},
              {"agent_id", Value(s.agent)},
              {"operations", Texts({"start_goal", "update_goal", "continue"})},
              {"generic_mcp_tool_execution", Value(false)},
              {"shell_execution", Value(false)},
          }));
}

void Goals(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") return NotFound(w);
  int64_t limit = 200;
  const std::string given = r.QueryValue("limit").value_or("");
  if (!given.empty()) {
    // Reads more loosely than Memory does: "25x" is taken as 25, and an empty limit keeps 200. The
    // limit is checked before the session, so a bad one is Invalid even without a session header.
    std::optional<int64_t> n = LeadingInteger(given);
    if (!n || *n < 1 || *n > 500) return Invalid(w);
    limit = *n;
  }
  canonical::Object answer{{"workspace_id", Value(s.workspace)}, {"agent_id", Value(s.agent)}};
  // A missing or empty session header is answered with an empty list and 200. A header that is
  // present but malformed goes on to SessionHeader and is Invalid.
  if (r.Header(kSessionHeader).value_or("").empty()) {
    answer.Set("items", Value(canonical::Array{}));
    return Respond(s, w, 200, Value(std::move(answer)));
  }
  std::optional<std::string> session = SessionHeader(r);
  if (!session) return Invalid(w);
  core::GoalListQuery query;
  query.limit = limit;
  auto goals = s.core->ListGoals(r.context, s.Meta(*session), query);
  if (!goals) return Fault(s, w, goals.error());
  canonical::Array items;
  for (const domain::Goal& g : *goals) items.push_back(GoalView(g));
  answer.Set("items", Value(std::move(items)));
  Respond(s, w, 200, Value(std::move(answer)));
}

void Binding(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") return NotFound(w);
  std::optional<std::string> session = SessionHeader(r);
  if (!session) return Invalid(w);
  auto binding = s.core->GetSessionBinding(r.context, s.Meta(*session));
  if (!binding) return Fault(s, w, binding.error());
  Respond(s, w, 200,
          Value(canonical::Object{{"workspace_id", Value(s.workspace)},
                                  {"agent_id", Value(s.agent)},
                                  {"binding", BindingView(*binding)}}));
}

void Memory(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") return NotFound(w);
  std::optional<std::string> session = SessionHeader(r);
  if (!session) return Invalid(w);
  // The filter is checked before the first Core call, so a bad query costs no lookup.
  std::optional<MemoryFilter> filter = MemoryQuery(r.raw_query);
  if (!filter) return Invalid(w);
  const core::CommandMeta meta = s.Meta(*session);
  // The root goal comes from the session's binding, not from the request, so a caller cannot
  // choose another goal's memories by a parameter.
  auto binding = s.core->GetSessionBinding(r.context, meta);
  if (!binding) return Fault(s, w, binding.error());
  core::MemoryQuery query;
  query.root_goal_id = binding->root.goal_id;
  query.statuses = {"active"};
  query.kind = filter->kind;
  // One record more than wanted is asked for, to learn whether others remain. With limit 200 the
  // query asks for 201; 201 records mean truncated, and the loop below still writes only 200.
  query.limit = filter->limit + 1;
  auto records = s.core->QueryMemories(r.context, meta, query);
  if (!records) return Fault(s, w, records.error());
  const bool truncated = static_cast<int64_t>(records->size()) > filter->limit;
  canonical::Array items;
  for (size_t i = 0; i < records->size() && static_cast<int64_t>(i) < filter->limit; ++i) {
    errors::Result<Value> item = MemoryItem((*records)[i]);
    if (!item) return Fault(s, w, item.error());
    items.push_back(std::move(*item));
  }
  Respond(s, w, 200,
          Value(canonical::Object{
              {"workspace_id", Value(s.workspace)},
              {"agent_id", Value(s.agent)},
              {"session_id", Value(*session)},
              {"root_goal_id", Value(binding->root.goal_id)},
              {"root_goal_title", Value(binding->root.title)},
              {"kind", TextOrNull(filter->kind)},
              {"items", Value(std::move(items))},
              {"truncated", Value(truncated)},
          }));
}

void Children(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") return NotFound(w);
  std::optional<std::string> session = SessionHeader(r);
  if (!session) return Invalid(w);
  core::RSIChildSessionQuery query;
  query.parent_session_id = *session;
  auto relations = s.core->ListRSIChildSessions(r.context, s.Meta(*session), query);
  if (!relations) return Fault(s, w, relations.error());
  canonical::Array items;
  for (const core::SessionChildRelationReceipt& rel : *relations) {
    canonical::Object item{
        {"child_session_id", Value(rel.child_session_id)},
        {"root_goal_id", Value(rel.root_goal_id)},
        {"runtime_generation", Int(rel.runtime_generation)},
        {"admitted_at", Time(rel.admitted_at)},
    };
    // One Core call per child, made under the child's own session identifier. A failed lookup
    // leaves out "session" but keeps the relation, so one unreadable child does not cost the whole
    // list.
    auto child = s.core->GetSession(r.context, s.Meta(rel.child_session_id), rel.child_session_id);
    if (child) {
      item.Set("session",
               SessionContextView(child->session.session, child->session.rsi_policy_revision));
    }
    items.emplace_back(std::move(item));
  }
  Respond(s, w, 200,
          Value(canonical::Object{{"workspace_id", Value(s.workspace)},
                                  {"agent_id", Value(s.agent)},
                                  {"session_id", Value(*session)},
                                  {"items", Value(std::move(items))}}));
}

void OneSession(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") return NotFound(w);
  // The path must hold at least the 13 characters of the prefix, since substr throws when its
  // start lies past the end. SafeID then refuses a "/" in the rest, so deeper paths end as
  // NotFound.
  const std::string id = r.path.substr(std::string_view("/v1/sessions/").size());
  if (!SafeID(id, 8, 160)) return NotFound(w);
  auto receipt = s.core->GetSession(r.context, s.Meta(id), id);
  if (!receipt) return Fault(s, w, receipt.error());
  errors::Result<Value> view = SessionView(*receipt);
  if (!view) return Fault(s, w, view.error());
  Respond(s, w, 200,
          Value(canonical::Object{{"workspace_id", Value(s.workspace)},
                                  {"agent_id", Value(s.agent)},
                                  {"session", std::move(*view)}}));
}

void CreateSession(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "POST") return NotFound(w);
  // A body of null decodes to an Echo with two empty texts, so it is the comparison with the
  // server's identity that has to refuse it.
  std::optional<Echo> echo = DecodeBody<Echo>(r);
  if (!echo || !s.EchoMatches(echo->expected_workspace_id, echo->expected_agent_id)) {
    return Invalid(w);
  }
  std::optional<std::string> key = KeyHeader(r);
  if (!key) return Invalid(w);
  // The session does not exist yet, so a fixed identifier stands in its place in the metadata. The
  // key is derived from the prefix, the name "create_session" and the client's own key, which ties
  // it to this operation.
  auto created = s.core->CreateSession(
      r.context, s.Meta("browser-session-create-v2", Derived(kKeyPrefix, {"create_session", *key})),
      core::CreateSessionCommand{});
  if (!created) return Fault(s, w, created.error());
  errors::Result<Value> view = SessionView(created->value);
  if (!view) return Fault(s, w, view.error());
  // The status is the one Core returned with the result, not a fixed number.
  Respond(s, w, static_cast<int>(created->http_status),
          Value(canonical::Object{{"workspace_id", Value(s.workspace)},
                                  {"agent_id", Value(s.agent)},
                                  {"session", std::move(*view)}}));
}

}  // namespace darovidiz::dashboardbridge
