// The runtime and session reads of the desktop: the bundle attestation, a session's catalog and
// runtime record, and the public projections (usage, child tasks, agent policy).
#include <algorithm>
#include <charconv>

#include "internal/domain/fields.h"
#include "platform/text/text.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/continuity.h"
#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/multiagent/child_threads.h"
#include "sessionhost/host/public_reads.h"
#include "sessionhost/host/runtime_listings.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

using domain::OmitEmpty;
using domain::Written;

// A bare trailing question mark counts as a query too. For a target such as "/x?" raw_query is
// empty, so the first test alone would let it through; the search of the whole target catches it.
bool HasQuery(const http::Request& request) {
  return !request.raw_query.empty() || request.target.find('?') != std::string::npos;
}

// Built from a status that ServeAttestation has already narrowed to three words, so no other text
// reaches the client through it.
struct AttestationReply {
  std::string status;
  static const domain::Fields<AttestationReply>& Table() {
    // A function-local static is built once, on the first call, and that initialization is
    // thread-safe, so concurrent requests can share the returned reference for the life of the
    // process.
    static const domain::Fields<AttestationReply> table{
        Written<&AttestationReply::status>("status"),
    };
    return table;
  }
};

// Whether this daemon serves a host: the dashboard lists the hosts it serves first.
struct ServedReply {
  std::string host_id;
  // Starts as false, so a reply that is never told otherwise claims no host.
  bool served = false;
  static const domain::Fields<ServedReply>& Table() {
    static const domain::Fields<ServedReply> table{
        Written<&ServedReply::host_id>("host_id"),
        Written<&ServedReply::served>("served"),
    };
    return table;
  }
};

// Filled piece by piece in ServeSessionCatalog and written only once every read has succeeded; an
// error on the way discards the partly filled value.
struct SessionCatalogResponse {
  std::vector<host::NativeConnectionEntry> connections;
  // The lease from the first Authority call of the request, not the one from the later recheck.
  host::Lease receipt;
  std::vector<host::CatalogEntry> commands;
  std::vector<host::CatalogEntry> skills;
  static const domain::Fields<SessionCatalogResponse>& Table() {
    using S = SessionCatalogResponse;
    // Ties each member to its key in the reply. A member added to the struct needs its own row
    // here to get a key.
    static const domain::Fields<S> table{
        Written<&S::connections>("connections"),
        Written<&S::receipt>("receipt"),
        Written<&S::commands>("commands"),
        Written<&S::skills>("skills"),
    };
    return table;
  }
};

}  // namespace

void ServeAttestation(host::Host* host, Call& call) {
  // The id is matched against the host pattern before the host is asked, so a malformed id is
  // answered as an invalid request and a well-formed but unknown one as not found.
  if (HasQuery(call.request) || !Matches(Patterns().host_id, call.host_id))
    return WriteError(call.response, kErrInvalidRequest);
  auto status = host->AttestationOf(call.host_id);
  // An absent status and a word outside these three get the same not-found answer. A new
  // attestation state has to be added here before clients can see it.
  if (!status || (*status != "checking" && *status != "ready" && *status != "failed"))
    return WriteError(call.response, kErrNotFound);
  WriteRecord(call.response, 200, AttestationReply{*status});
}

void ServeServed(host::Host* host, Call& call) {
  if (call.request.method != "GET") return MethodNotAllowed(call.response);
  if (HasQuery(call.request) || !Matches(Patterns().host_id, call.host_id))
    return WriteError(call.response, kErrInvalidRequest);
  // The provider is optional. When none is offered, the reply is still 200 with served false, so a
  // caller can't tell a missing provider from a host that isn't configured.
  auto* configured = host->Offered<host::ConfiguredProvider>();
  WriteRecord(
      call.response, 200,
      ServedReply{call.host_id, configured != nullptr && configured->Configured(call.host_id)});
}

// One handler serves two reads: identity selects the account identity, otherwise the rate limits
// are read. Both share the same request checks and the same reader.
void ServeCodexAccount(host::Host* host, Call& call, bool identity) {
  // The host id must be exactly "codex"; other hosts are refused before a reader is looked up.
  if (call.request.method != "GET" || HasQuery(call.request) || call.host_id != "codex")
    return WriteError(call.response, kErrInvalidRequest);
  auto* reader = host->Offered<host::ProviderCodexAccountReader>();
  if (reader == nullptr) return WriteError(call.response, kErrUnsupported);
  if (identity) {
    auto read = reader->ReadCodexAccountIdentity(call.ctx);
    // The reader's own error is dropped and a fixed 503 fault takes its place, so the client
    // learns only that the identity is unavailable. The rate limits below do the same under their
    // own code.
    if (!read)
      return WriteError(call.response, MakeFault("account_identity_unavailable", 503,
                                                 "Codex account identity is unavailable."));
    return WriteRecord(call.response, 200, *read);
  }
  auto read = reader->ReadCodexRateLimits(call.ctx);
  if (!read)
    return WriteError(call.response, MakeFault("rate_limits_unavailable", 503,
                                               "Codex account limits are unavailable."));
  WriteRecord(call.response, 200, *read);
}

void ServeProjectSkill(host::Host* host, Call& call) {
  if (call.request.method != "GET") return MethodNotAllowed(call.response);
  const std::vector<std::string> parts = SplitPath(call.request.path);
  // The split path must have exactly four parts, as in /v1/runtime/skills/name, where parts[3] is
  // "name". The size is tested first, which makes the indexing after it valid.
  if (parts.size() != 4 || parts[0] != "v1" || parts[1] != "runtime" || parts[2] != "skills")
    return WriteError(call.response, kErrNotFound);
  auto pairs = host::ParseQueryPairs(call.request.raw_query);
  if (!pairs) return WriteError(call.response, kErrInvalidRequest);
  std::optional<std::string> digest;
  // Only sha256 is accepted as a key, and one unknown key refuses the whole request even after a
  // good one. When sha256 is repeated, the first value wins.
  for (const auto& [name, value] : *pairs) {
    if (name != "sha256") return WriteError(call.response, kErrInvalidRequest);
    if (!digest) digest = value;
  }
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  // A missing sha256 is passed as an empty string, so ReadProjectSkill receives the same argument
  // for "no digest" and for "sha256=".
  auto read = host->ReadProjectSkill(call.host_id, parts[3], digest.value_or(""));
  if (!read) return WriteError(call.response, read.error());
  WriteRecord(call.response, 200, *read);
}

void ServeSessionCatalog(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  if (call.request.method != "GET" || !rest.empty() || HasQuery(call.request))
    return MethodNotAllowed(call.response);
  // The session has to be held before the lease is asked for, so when both would fail the
  // session's error is the one returned.
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  SessionCatalogResponse reply;
  reply.receipt = *lease;
  auto commands =
      host->RuntimeListing().SessionRuntimeCommands(call.ctx, call.host_id, call.session_id);
  if (!commands) return WriteError(call.response, commands.error());
  reply.commands = std::move(*commands);
  auto connections =
      host->RuntimeListing().SessionRuntimeConnections(call.ctx, call.host_id, call.session_id);
  if (!connections) return WriteError(call.response, connections.error());
  reply.connections = std::move(*connections);
  // The commands and connections reads run between the first Authority call and this one. Asking
  // again means authority lost in the meantime ends in an error instead of a catalog. Only success
  // matters here; the reply keeps the first lease.
  if (auto again = Authority(host, call.request, call.host_id); !again)
    return WriteError(call.response, again.error());
  reply.skills = host->SkillCatalog(call.host_id);
  WriteRecord(call.response, 200, reply);
}

void ServeSessionRuntime(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  if (call.request.method != "GET" || !rest.empty()) return MethodNotAllowed(call.response);
  if (HasQuery(call.request)) return WriteError(call.response, kErrInvalidRequest);
  if (auto held = HeldSession(host, call); !held) return WriteError(call.response, held.error());
  Session session;
  auto stored = host->options().runtime_store->Get(call.ctx, call.session_id);
  if (stored) {
    // Three outcomes: a stored record is used as it is, a not-found one becomes a default Session
    // carrying just the id, and other store errors are returned. A held session without a runtime
    // record therefore still gets a 200.
    session = std::move(*stored);
  } else if (errors::Is(stored.error(), kErrNotFound)) {
    session.id = call.session_id;
  } else {
    return WriteError(call.response, stored.error());
  }
  // Applied to the stored and the default record alike, just before writing; the result isn't put
  // back into the store here.
  host->ShowGrokRequestedMode(session);
  WriteRecord(call.response, 200, session);
}

void ServeChildThread(host::Host* host, Call& call, const std::string& task_id) {
  if (call.request.method != "GET") return MethodNotAllowed(call.response);
  // Every key is one of the three before anything is read; the first value of each counts.
  std::optional<std::string> limit_text, cursor, followup_cursor;
  std::string_view query = call.request.raw_query;
  // Takes one pair per round. "limit=5&cursor=a" yields "limit=5", then "cursor=a", then an empty
  // rest that ends the loop. A trailing "&" is harmless, but an empty pair in front or in the
  // middle has an empty key and is refused.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Without "=", substr(0, npos) takes the whole pair as the key and the value is empty.
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its key or value.
    auto key = platform::text::PercentDecode(pair.substr(0, eq), true);
    auto value = platform::text::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return WriteError(call.response, kErrInvalidRequest);
    std::optional<std::string>* slot = *key == "limit"                    ? &limit_text
                                       : *key == "cursor"                 ? &cursor
                                       : *key == "parent_followup_cursor" ? &followup_cursor
                                                                          : nullptr;
    if (slot == nullptr) return WriteError(call.response, kErrInvalidRequest);
    // The slot counts as filled even by an empty value: "limit=&limit=5" keeps the empty text, and
    // the default limit then applies.
    if (!*slot) *slot = std::move(*value);
  }
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  auto core = HeldSession(host, call);
  if (!core) return WriteError(call.response, core.error());
  int64_t limit = host::kDefaultChildThreadLimit;
  if (limit_text && !limit_text->empty()) {
    const char* end = limit_text->data() + limit_text->size();
    auto [at, ec] = std::from_chars(limit_text->data(), end, limit);
    // Parsing must consume the whole text: "20x" stops before the end, "+5" doesn't parse, and a
    // number too big for int64_t sets ec. "0" and "-3" parse but fall below 1. The upper bound
    // itself is allowed.
    if (ec != std::errc() || at != end || limit < 1 || limit > host::kMaxChildThreadLimit)
      return WriteError(call.response, kErrInvalidRequest);
  }
  // Without the threads of child tasks every read is refused as the projection refuses a read
  // without a resolver of child threads.
  host::ChildThreads* threads = host->options().child_threads;
  if (threads == nullptr) return WriteError(call.response, kErrInvalidRequest);
  auto thread = threads->ProjectChildThread(call.ctx, call.session_id, task_id, cursor.value_or(""),
                                            followup_cursor.value_or(""), limit);
  if (!thread) {
    if (errors::Is(thread.error(), kErrNotFound)) return WriteError(call.response, kErrNotFound);
    // The projector tells a task that is not the parent's apart from nothing else it cannot
    // resolve; the parent's own task list does: an id it does not hold names no task.
    auto tasks = host->PublicRead().ProjectChildTasks(call.ctx, call.host_id, call.session_id);
    // The not-found answer needs a successful task list that lacks the id. If the list read fails
    // too, the original thread error is returned, not the list's.
    if (tasks && std::none_of(tasks->tasks.begin(), tasks->tasks.end(),
                              [&](const auto& task) { return task.id == task_id; }))
      return WriteError(call.response, kErrNotFound);
    return WriteError(call.response, thread.error());
  }
  thread->receipt = *lease;
  auto text = domain::TaggedJSON(*thread);
  if (!text) return WriteError(call.response, text.error());
  // Measured on the finished JSON, receipt included, because the size is known only after
  // serializing. An answer of exactly the maximum still passes.
  if (text->size() > host::kMaxChildThreadAnswerBytes)
    return WriteError(call.response, kErrInvalidRequest);
  WriteJSONText(call.response, 200, std::move(*text));
}

void ServeRuntimePublic(host::Host* host, Call& call, std::string_view kind,
                        const std::vector<std::string>& rest) {
  // The thread of one child task shares the row of the task list.
  if (kind == "child-tasks" && rest.size() == 2 && rest[1] == "thread")
    return ServeChildThread(host, call, rest[0]);
  if (!rest.empty() || HasQuery(call.request)) return WriteError(call.response, kErrInvalidRequest);
  if (call.request.method != "GET") {
    // PUT on agent-policy is the only write. This branch returns on every path, so the code after
    // it handles GET alone.
    if (kind != "agent-policy" || call.request.method != "PUT")
      return MethodNotAllowed(call.response);
    auto lease = Authority(host, call.request, call.host_id);
    if (!lease) return WriteError(call.response, lease.error());
    host::ContinuityControls* controls = host->options().continuity;
    if (controls == nullptr) return WriteError(call.response, kErrUnsupported);
    auto revision = host::DecodeAgentPolicyRevision(call.request.body, call.request.body_too_large);
    if (!revision) return WriteError(call.response, revision.error());
    // The lease goes along with the decoded revision, so it must be obtained first.
    auto revised =
        controls->ReviseAgentPolicy(call.ctx, call.host_id, call.session_id, *lease, *revision);
    if (!revised) return WriteError(call.response, revised.error());
    auto text = revised->MarshalJSON();
    if (!text) return WriteError(call.response, text.error());
    return WriteJSONText(call.response, 200, std::move(*text));
  }
  // Without the public projector each read answers its own unavailable fault, before the Core
  // session is read.
  std::optional<core::SessionReceipt> receipt;
  // The receipt stays empty without a projector; ProjectAgentPolicy takes it as an optional for
  // that reason.
  if (host->options().runtime_public != nullptr) {
    auto core = HeldSession(host, call);
    if (!core) return WriteError(call.response, core.error());
    receipt = std::move(*core);
  }
  if (kind == "agent-policy") {
    auto policy =
        host->PublicRead().ProjectAgentPolicy(call.ctx, call.host_id, call.session_id, receipt);
    if (!policy) return WriteError(call.response, policy.error());
    auto text = policy->MarshalJSON();
    if (!text) return WriteError(call.response, text.error());
    return WriteJSONText(call.response, 200, std::move(*text));
  }
  if (kind == "usage") {
    auto usage = host->PublicRead().ReadRuntimeUsage(call.ctx, call.host_id, call.session_id);
    if (!usage) return WriteError(call.response, usage.error());
    auto text = host::RuntimeUsageJSON(*usage);
    if (!text) return WriteError(call.response, text.error());
    return WriteJSONText(call.response, 200, std::move(*text));
  }
  // Reached by every kind other than agent-policy and usage, so a new kind needs its own branch
  // above.
  auto tasks = host->PublicRead().ProjectChildTasks(call.ctx, call.host_id, call.session_id);
  if (!tasks) return WriteError(call.response, tasks.error());
  WriteRecord(call.response, 200, *tasks);
}

}  // namespace darovidiz::sessionhost::routes
