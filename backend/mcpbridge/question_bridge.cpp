// The question bridge's grants, its /ask route and the session host's Pending and Respond.
#include "mcpbridge/question_bridge.h"

#include <algorithm>
#include <limits>
#include <set>

#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "mcpserver/question_input.h"
#include "platform/text/ascii.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::mcpbridge {

namespace {

void Quoted(std::string& out, std::string_view text) {
  out.append(canonical::Encode(canonical::Value(text)).value_or("\"\""));
}

// ,"name":"text" (the comma left out for the first member); nothing when text is empty and
// omitted when empty.
void Member(std::string& out, bool& first, std::string_view name, std::string_view text,
            bool omit_empty) {
  if (omit_empty && text.empty()) return;
  if (!first) out.push_back(',');
  first = false;
  Quoted(out, name);
  out.push_back(':');
  Quoted(out, text);
}

std::string AnswersJSON(const std::map<std::string, QuestionAnswerRecord>& answers) {
  std::string out = "{";
  bool first_answer = true;
  for (const auto& [id, a] : answers) {
    if (!first_answer) out.push_back(',');
    first_answer = false;
    Quoted(out, id);
    out.append(":{");
    bool first = true;
    Member(out, first, "option_id", a.option_id, true);
    Member(out, first, "text", a.text, true);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string_view StringOf(const canonical::ObjectView& o, std::string_view name) {
  const canonical::Value* v = o.Find(name);
  return v != nullptr && v->IsString() ? v->AsString() : std::string_view();
}

}  // namespace

std::string QuestionRequestRecord::JSON() const {
  std::string out = "{";
  bool first = true;
  Member(out, first, "request_id", request_id, false);
  Member(out, first, "turn_key", turn_key, true);
  out.append(",\"questions\":[");
  for (size_t i = 0; i < questions.size(); ++i) {
    const QuestionRecord& q = questions[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    bool f = true;
    Member(out, f, "id", q.id, false);
    Member(out, f, "header", q.header, true);
    Member(out, f, "question", q.question, false);
    if (!q.options.empty()) {
      out.append(",\"options\":[");
      for (size_t k = 0; k < q.options.size(); ++k) {
        if (k > 0) out.push_back(',');
        out.push_back('{');
        bool g = true;
        Member(out, g, "id", q.options[k].id, false);
        Member(out, g, "label", q.options[k].label, false);
        Member(out, g, "description", q.options[k].description, true);
        out.push_back('}');
      }
      out.push_back(']');
    }
    if (q.allow_free_text)
      out.append(*q.allow_free_text ? ",\"allow_free_text\":true" : ",\"allow_free_text\":false");
    out.push_back('}');
  }
  out.push_back(']');
  Member(out, first, "status", status, false);
  if (!answers.empty()) out.append(",\"answers\":" + AnswersJSON(answers));
  out.push_back('}');
  return out;
}

namespace {

// A text of the agent's question as the user is shown it: the daemon's one rule for an agent's
// text (a credential in it is marked in place), nothing cut.
std::string Shown(std::string_view text) {
  return publicactivity::Sanitize(text, std::numeric_limits<int64_t>::max());
}

}  // namespace

errors::Result<QuestionRequestRecord> QuestionRequestOf(const canonical::Object& arguments) {
  DZ_TRY(mcpserver::QuestionInput(arguments));
  QuestionRequestRecord r;
  r.request_id = std::string(canonical::FindString(arguments, "request_id").value_or(""));
  r.status = "pending";
  for (const canonical::Value& q : arguments.Find("questions")->AsArray()) {
    const canonical::ObjectView o = q.AsObject();
    QuestionRecord out;
    out.id = StringOf(o, "id");
    out.header = Shown(StringOf(o, "header"));
    out.question = Shown(StringOf(o, "question"));
    if (const canonical::Value* options = o.Find("options")) {
      for (const canonical::Value& opt : options->AsArray()) {
        const canonical::ObjectView p = opt.AsObject();
        out.options.push_back({std::string(StringOf(p, "id")), Shown(StringOf(p, "label")),
                               Shown(StringOf(p, "description"))});
      }
    }
    if (const canonical::Value* free = o.Find("allow_free_text"))
      out.allow_free_text = free->AsBool();
    r.questions.push_back(std::move(out));
  }
  return r;
}

class QuestionBridge::Handler final : public http::Handler {
 public:
  explicit Handler(QuestionBridge* b) : b_(b) {}
  void Serve(const http::Request& request, http::Response& response) override {
    b_->Serve(request, response);
  }

 private:
  QuestionBridge* b_;
};

errors::Result<std::unique_ptr<QuestionBridge>> QuestionBridge::New(
    std::shared_ptr<QuestionVerifier> verifier, const platform::time::Clock* clock,
    QuestionBridgeOptions options) {
  if (verifier == nullptr) return errors::Fail("question verifier required");
  std::unique_ptr<QuestionBridge> b(new QuestionBridge());
  b->verifier_ = std::move(verifier);
  if (clock == nullptr) {
    b->own_clock_ = std::make_unique<platform::time::SystemClock>();
    clock = b->own_clock_.get();
  }
  b->clock_ = clock;
  b->receipt_timeout_ = options.receipt_timeout;
  auto l = Listener::Start(std::make_shared<Handler>(b.get()), kQuestionBodyBound,
                           kBridgeHandlerThreads, options.write_timeout);
  if (!l) return errors::Fail(l.error());
  b->listener_ = std::move(*l);
  return b;
}

QuestionBridge::~QuestionBridge() { Close(); }
void QuestionBridge::Close() {
  if (listener_) listener_->Close();
}
std::string QuestionBridge::URL() const { return listener_->URL(); }

size_t QuestionBridge::GrantCount() {
  std::lock_guard lock(mu_);
  return grants_.size();
}
size_t QuestionBridge::EntryCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool QuestionBridge::SameSession(const Scope& a, const Scope& b) {
  return a.workspace.workspace_id == b.workspace.workspace_id &&
         a.actor.actor_id == b.actor.actor_id && a.session_id == b.session_id &&
         a.host_id == b.host_id;
}

void QuestionBridge::PruneGrants(const CallContext& ctx) {
  std::vector<std::pair<std::string, Grant>> held;
  {
    std::lock_guard lock(mu_);
    if (grants_.size() < kQuestionGrantCap) return;
    held.assign(grants_.begin(), grants_.end());
  }
  for (const auto& [digest, g] : held) {
    if (verifier_->VerifyQuestionBinding(ctx, g.scope, g.generation, g.lease)) continue;
    std::lock_guard lock(mu_);
    if (grants_.erase(digest) == 0) continue;
    for (auto k = keys_.begin(); k != keys_.end();) {
      k = CapabilityDigest(k->second) == digest ? keys_.erase(k) : std::next(k);
    }
  }
}

errors::Result<std::string> QuestionBridge::GrantStable(const CallContext& ctx,
                                                        std::string_view authority,
                                                        int64_t generation, std::string_view lease,
                                                        const Scope& scope) {
  if (!scope.Validate(true) || scope.host_id.empty() || authority.size() != 64 || generation <= 0 ||
      lease.empty()) {
    return errors::Fail(kErrInvalidQuestionGrant);
  }
  DZ_TRY(verifier_->VerifyQuestionBinding(ctx, scope, generation, lease));
  // The whole scope is in the key: a new generation or lease gives a new capability.
  auto workspace = domain::Canonical(scope.workspace);
  auto actor = domain::Canonical(scope.actor);
  if (!workspace || !actor) return errors::Fail(kErrInvalidQuestionGrant);
  const canonical::Value scope_value(
      canonical::Object{{"actor", *actor},
                        {"host_id", canonical::Value(scope.host_id)},
                        {"session_id", canonical::Value(scope.session_id)},
                        {"workspace", *workspace}});
  auto key_text = canonical::Encode(canonical::Value(canonical::Array{
      canonical::Value(authority), scope_value,
      canonical::Value(canonical::Int::NewInt(generation)), canonical::Value(lease)}));
  auto identity = canonical::Encode(
      canonical::Value(canonical::Array{canonical::Value(authority), scope_value}));
  if (!key_text || !identity) return errors::Fail(kErrInvalidQuestionGrant);
  const std::string& key = *key_text;
  PruneGrants(ctx);
  std::lock_guard lock(mu_);
  // The generation and lease verified just now are the session's current ones: the grants of
  // the same identity issued under an earlier generation or another lease (a reload's, another
  // page's connect) move to them. Their mcp processes run in the conversation the runtime kept,
  // and the turn binding still decides every question.
  for (auto& [digest, g] : grants_) {
    if (g.identity != *identity || g.generation > generation) continue;
    g.generation = generation;
    g.lease = std::string(lease);
  }
  if (auto it = keys_.find(key); it != keys_.end()) return it->second;
  if (grants_.size() >= kQuestionGrantCap) return errors::Fail(kErrQuestionCapacity);
  std::string capability = DZ_TRY(NewBrowserID());
  keys_[key] = capability;
  grants_[CapabilityDigest(capability)] = Grant{scope, generation, std::string(lease), *identity};
  return capability;
}

void QuestionBridge::CheckLocked(const CallContext& ctx, Entry& e) {
  if (e.request.status != "pending") return;
  auto binding =
      verifier_->QuestionTurnBinding(ctx, e.grant.scope, e.grant.generation, e.grant.lease);
  const bool expired = clock_->Now() >= e.created.AddNanos(kQuestionLifetimeNanos);
  // A call that ended while it looked proves nothing about the turn: the question stays.
  if (!binding && !expired && !ctx.Err()) return;
  if (!binding || *binding != e.turn || expired) {
    e.request.status = "cancelled";
    e.request.answers.clear();
  }
}

void QuestionBridge::PruneEntriesLocked(const CallContext& ctx) {
  if (entries_.size() < kQuestionEntryCap) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    CheckLocked(ctx, e);
    bool ended = e.request.status == "cancelled";
    if (!ended && e.request.status != "pending") {
      auto binding =
          verifier_->QuestionTurnBinding(ctx, e.grant.scope, e.grant.generation, e.grant.lease);
      ended = !binding || *binding != e.turn;
    }
    it = ended ? entries_.erase(it) : std::next(it);
  }
}

void QuestionBridge::Serve(const http::Request& request, http::Response& response) {
  if (request.method != "POST" || request.path != "/ask" || !request.raw_query.empty() ||
      request.target.find('?') != std::string::npos ||
      !HostMatches(request, listener_->Address()) || BrowserHeaders(request)) {
    response = http::NotFound();
    return;
  }
  const std::optional<std::string_view> bearer = BearerCapability(request);
  if (!bearer) return WritePlain(response, 403, "Forbidden");
  // The listener reads a body up to kQuestionBodyBound; a longer one comes flagged and empty.
  if (request.body_too_large) return WritePlain(response, 400, "Invalid request");
  std::optional<canonical::Object> body = DecodeObject(request.body);
  if (!body) return WritePlain(response, 400, "Invalid request");
  auto asked = QuestionRequestOf(*body);
  if (!asked) return WritePlain(response, 400, "Invalid request");
  auto fingerprint = canonical::Encode(canonical::Value(*body));
  if (!fingerprint) return WritePlain(response, 400, "Invalid request");

  const CallContext& ctx = request.context;
  std::lock_guard lock(mu_);
  const std::string digest = CapabilityDigest(*bearer);
  auto g = grants_.find(digest);
  if (g == grants_.end()) return WritePlain(response, 403, "Forbidden");
  const Grant grant = g->second;
  // The agent's request id names a question within one turn: an exact retry in the turn that
  // asked meets its entry, while the same id in a later turn is a new question (a model may
  // reuse an id such as "question-1"), never the earlier turn's answer. A client waiting for
  // its question names the stored one, so that its call, outlived by its turn, reads it
  // cancelled rather than asking it again in the next turn.
  const std::string input = GrantKey({digest, asked->request_id});
  const std::optional<std::string_view> polled = request.Header(kQuestionPollHeader);
  if (polled && !platform::text::IsLowerHexDigest(*polled)) {
    return WritePlain(response, 400, "Invalid request");
  }
  // A withdrawal names the question its client stored, never one found by the body alone: the
  // same body may have been asked again since, in the next turn.
  const std::optional<std::string_view> withdraw = request.Header(kQuestionWithdrawHeader);
  if (withdraw && (*withdraw != "1" || !polled))
    return WritePlain(response, 400, "Invalid request");
  const std::optional<std::string_view> receipt = request.Header(kQuestionReceiptHeader);
  if (receipt && (*receipt != "1" || !polled || withdraw))
    return WritePlain(response, 400, "Invalid request");
  std::optional<errors::Result<std::string>> binding;
  Entry* held = nullptr;
  if (polled) {
    for (auto& [k, e] : entries_) {
      if (e.input == input && e.request.request_id == *polled) held = &e;
    }
    if (held == nullptr) return WritePlain(response, 403, "Forbidden");
  } else {
    binding = verifier_->QuestionTurnBinding(ctx, grant.scope, grant.generation, grant.lease);
    if (*binding && !(*binding)->empty()) {
      auto it = entries_.find(GrantKey({input, **binding}));
      if (it != entries_.end()) held = &it->second;
    } else {
      // No turn runs: the latest question still waiting under the id reads cancelled.
      for (auto& [k, e] : entries_) {
        if (e.input != input || e.request.status != "pending") continue;
        if (held == nullptr || held->created < e.created) held = &e;
      }
    }
  }
  bool reopen = false;
  if (held != nullptr) {
    if (held->fingerprint != *fingerprint) return WritePlain(response, 409, "Conflicting request");
    CheckLocked(ctx, *held);
    if (withdraw) {
      // The agent gave up the call: its question waits for nobody, and an answer it was not
      // given reaches no one.
      WithdrawLocked(*held);
      return WriteRecord(response, held->request);
    }
    if (receipt) {
      // The agent was written the answer its call read: the user's answer is given.
      if (held->request.status == "submitted" || held->request.status == "skipped") {
        held->delivered = true;
        changed_.notify_all();
      }
      return WriteRecord(response, held->request);
    }
    // A call's exact retry in the turn whose earlier call gave the question up (unanswered, or
    // answered too late for that call) asks the user again; any other reading is the record as
    // it stands (one with the user's answer or skip is given once its receipt comes).
    reopen = !polled && held->withdrawn && held->request.status == "cancelled";
    if (!reopen) return WriteRecord(response, held->request);
    held = nullptr;  // the prune below may forget it
  }
  // Only an ask without a poll gets here (a poll, a withdrawal or a receipt names a stored
  // question, answered above or refused), so the binding was read.
  if (!*binding || (*binding)->empty()) return WritePlain(response, 403, "Forbidden");
  PruneEntriesLocked(ctx);
  size_t pending = 0;
  for (auto& [k, e] : entries_) {
    if (e.turn != **binding || !SameSession(e.grant.scope, grant.scope)) continue;
    CheckLocked(ctx, e);
    if (e.request.status == "pending") ++pending;
  }
  if (pending >= kQuestionsPerTurn || (entries_.size() >= kQuestionEntryCap && !reopen)) {
    return WritePlain(response, 503, "Question capacity");
  }
  auto id = NewBrowserID();
  if (!id) return WritePlain(response, 503, "Unavailable");
  auto turn_key = verifier_->QuestionTurnKey(ctx, grant.scope, grant.generation, grant.lease);
  if (!turn_key || turn_key->empty()) return WritePlain(response, 403, "Forbidden");
  auto again = verifier_->QuestionTurnBinding(ctx, grant.scope, grant.generation, grant.lease);
  if (!again || *again != **binding) return WritePlain(response, 403, "Forbidden");
  Entry e;
  e.request = std::move(*asked);
  e.request.request_id = std::move(*id);
  e.request.turn_key = std::move(*turn_key);
  e.grant = grant;
  e.turn = std::move(**binding);
  e.fingerprint = std::move(*fingerprint);
  e.input = input;
  e.created = clock_->Now();
  WriteRecord(response, e.request);
  const std::string key = GrantKey({input, e.turn});
  // A reopened question takes its withdrawn one's place: an answer to that one is stale.
  entries_.insert_or_assign(key, std::move(e));
  if (reopen) changed_.notify_all();
}

void QuestionBridge::WithdrawLocked(Entry& e) {
  const bool unread = e.request.status == "submitted" && !e.delivered;
  if (e.request.status != "pending" && !unread) return;
  e.request.status = "cancelled";
  e.request.answers.clear();
  e.withdrawn = true;
  changed_.notify_all();
}

QuestionBridge::Entry* QuestionBridge::FindLocked(std::string_view request_id, const Scope& scope) {
  for (auto& [k, e] : entries_) {
    if (SameSession(e.grant.scope, scope) && e.request.request_id == request_id) return &e;
  }
  return nullptr;
}

errors::Status QuestionBridge::AwaitReceipt(const CallContext& ctx, std::string_view request_id,
                                            const Scope& scope) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + receipt_timeout_;
  std::unique_lock lock(mu_);
  for (;;) {
    Entry* e = FindLocked(request_id, scope);
    if (e == nullptr) return errors::Fail(kErrAnswerNotReceived);
    if (e->delivered) return {};
    if (e->request.status != "submitted") return errors::Fail(kErrAnswerNotReceived);
    if (errors::Status live = ctx.Err(); !live) return live;
    // A turn that no longer runs has no call left to read the answer.
    auto binding =
        verifier_->QuestionTurnBinding(ctx, e->grant.scope, e->grant.generation, e->grant.lease);
    const bool ended = ctx.Err() && (!binding || *binding != e->turn);
    if (ended) {
      WithdrawLocked(*e);
      return errors::Fail(kErrAnswerNotReceived);
    }
    // A call whose turn runs on and that has not asked again may be paused with its agent: the
    // answer waits for its return, which reads it (its withdrawal or its turn's end still takes
    // the answer back).
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) return errors::Fail(kErrAnswerKept);
    // Woken by the call's read or withdrawal; the turn and the context are looked at again
    // every 250 ms meanwhile.
    changed_.wait_for(
        lock, std::min<steady_clock::duration>(std::chrono::milliseconds(250), deadline - now));
  }
}

void QuestionBridge::WriteRecord(http::Response& response, const QuestionRequestRecord& r) {
  WriteNoStoreJSON(response, r.JSON() + "\n");
}

std::vector<QuestionRequestRecord> QuestionBridge::Pending(const CallContext& ctx,
                                                           const Scope& scope) {
  std::lock_guard lock(mu_);
  std::vector<const Entry*> found;
  for (auto& [k, e] : entries_) {
    if (!SameSession(e.grant.scope, scope)) continue;
    CheckLocked(ctx, e);
    if (e.request.status == "pending") found.push_back(&e);
  }
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
    if (a->created != b->created) return a->created < b->created;
    return a->request.request_id < b->request.request_id;
  });
  std::vector<QuestionRequestRecord> out;
  out.reserve(found.size());
  const platform::time::Instant now = clock_->Now();
  for (const Entry* e : found) {
    out.push_back(e->request);
    out.back().waited_ms = std::max<int64_t>(0, now.MicrosSince(e->created) / 1000);
  }
  return out;
}

errors::Status QuestionBridge::Respond(const CallContext& ctx, std::string_view request_id,
                                       std::string_view action,
                                       const std::map<std::string, QuestionAnswerRecord>& answers,
                                       const Scope& scope) {
  std::lock_guard lock(mu_);
  Entry* found = FindLocked(request_id, scope);
  if (found == nullptr) return errors::Fail(kErrStaleQuestion);
  CheckLocked(ctx, *found);
  if (found->request.status != "pending") return errors::Fail(kErrStaleQuestion);
  if (action == "skip" && answers.empty()) {
    found->request.status = "skipped";
    return {};
  }
  if (action != "submit" || answers.size() != found->request.questions.size()) {
    return errors::Fail(kErrInvalidAnswer);
  }
  for (const QuestionRecord& q : found->request.questions) {
    auto a = answers.find(q.id);
    if (a == answers.end() || !mcpserver::QuestionText(a->second.text, 8192, true)) {
      return errors::Fail(kErrInvalidAnswer);
    }
    if (!a->second.text.empty() && q.allow_free_text == false) {
      return errors::Fail("free text unavailable");
    }
    if (!a->second.option_id.empty() &&
        std::none_of(q.options.begin(), q.options.end(),
                     [&](const QuestionOptionRecord& o) { return o.id == a->second.option_id; })) {
      return errors::Fail("invalid option");
    }
    if (a->second.option_id.empty() && !mcpserver::QuestionText(a->second.text, 8192, false)) {
      return errors::Fail("answer required");
    }
  }
  if (AnswersJSON(answers).size() > kQuestionAnswersBound) {
    return errors::Fail("answer too large");
  }
  found->request.answers = answers;
  found->request.status = "submitted";
  return {};
}

}  // namespace darovidiz::mcpbridge
