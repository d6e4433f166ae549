// The threads of child tasks: the public form of one turn, and the thread route over a real
// loopback server driven by curl, with the real Core (each dialect), the runtime store and
// journal files, and a fake of the runtime policy's child-task projector (named so) that
// resolves tasks and confirms deliveries as the test says.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "platform/oracle/oracle.h"
#include "service/service_fixture.h"
#include "sessionhost/childthreads/childthreads.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn.h"
#include "sessionhost/routes/routes.h"
#include "sessionhost/runtimestore/runtime_store_testing.h"

namespace darovidiz::sessionhost::childthreads {
namespace {

namespace http = platform::http;
namespace oracle = platform::oracle;
using platform::time::Instant;

// Fills only the model and effort fields; the rest keep their defaults, so the phase and times are
// not exercised through it. The provenances are given in the journal's words, such as "request",
// not in the public ones, such as "requested".
sessionjournal::ExecutionState State(std::string model, std::string model_provenance,
                                     std::string effort = "", std::string effort_provenance = "") {
  sessionjournal::ExecutionState s;
  s.model_id = std::move(model);
  s.model_provenance = std::move(model_provenance);
  s.effort = std::move(effort);
  s.effort_provenance = std::move(effort_provenance);
  return s;
}

TEST(BoundedChildThreadText, CutsAtTheLastWholeCharacterWithin32768Bytes) {
  struct Case {
    std::string name, text;
    size_t kept;
    bool truncated;
  };
  // The third text is 32767 + 2 = 32769 bytes. The first byte of its last character would still
  // fit at byte 32768, but half a character may not stay, so 32767 bytes are kept. A text of
  // exactly 32768 bytes does not count as cut.
  const std::vector<Case> cases = {
      {"exactly the bound", std::string(32768, 'a'), 32768, false},
      {"one byte more", std::string(32769, 'a'), 32768, true},
      {"a two-byte character across the bound", std::string(32767, 'a') + "\xc3\xa9", 32767, true},
      {"empty", "", 0, false},
  };
  for (const Case& c : cases) {
    const BoundedText b = BoundedChildThreadText(c.text);
    // The expected text is a plain prefix of the input, so a cut that added an ellipsis or any
    // other mark would fail here.
    EXPECT_EQ(b.text, c.text.substr(0, c.kept)) << c.name;
    EXPECT_EQ(b.truncated, c.truncated) << c.name;
  }
}

TEST(ChildThreadModel, HidesPlaceholdersAndUnmappedProvenance) {
  struct Case {
    std::string model, provenance;
    std::optional<Provenanced> want;
  };
  // A placeholder is matched on the whole last part of the id without regard to case:
  // "a/b/Claude-Default" becomes "claude-default" and is hidden, while "default-large" merely
  // begins with one and is shown. A presentable id with an unmapped provenance is hidden as well,
  // as "runtime_default" shows.
  const std::vector<Case> cases = {
      {"vendor/Default", "request", std::nullopt},
      {"unknown", "request", std::nullopt},
      {"UNAVAILABLE", "request", std::nullopt},
      {"a/b/Claude-Default", "provider_reported", std::nullopt},
      {"C:/models/x", "request", std::nullopt},  // the journal's check refuses a drive path
      {"openai/gpt-5", "runtime_default", std::nullopt},
      {"openai/gpt-5", "request", Provenanced{"openai/gpt-5", "requested"}},
      {"default-large", "provider_reported", Provenanced{"default-large", "provider_reported"}},
      {"", "request", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChildThreadModel(State(c.model, c.provenance)), c.want) << c.model;
  // A turn without an execution record has no model to show; that is an empty result, not an
  // error.
  EXPECT_EQ(ChildThreadModel(std::nullopt), std::nullopt);
}

TEST(ChildThreadEffort, ShowsOnlyTheKnownEffortsExactly) {
  struct Case {
    std::string effort, provenance;
    std::optional<Provenanced> want;
  };
  // Unlike the model placeholders, efforts are compared with their case, so "High" is refused.
  // "medium" and "low" are known efforts and fail on their provenance alone, which must be mapped
  // just as for a model.
  const std::vector<Case> cases = {
      {"High", "request", std::nullopt},
      {"xhigh", "request", Provenanced{"xhigh", "requested"}},
      {"ultra", "provider_reported", Provenanced{"ultra", "provider_reported"}},
      {"medium", "model_default", std::nullopt},
      {"extreme", "request", std::nullopt},
      {"low", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChildThreadEffort(State("m", "request", c.effort, c.provenance)), c.want) << c.effort;
}

TEST(ChildThreadTiming, StartsAndElapsedTimesWithinTheirBounds) {
  struct Case {
    std::string name, phase;
    int64_t started, elapsed;
    std::optional<int64_t> want_started, want_elapsed;
  };
  // The largest time that may be shown, so max + 1 is the first start refused.
  const int64_t max = kMaxThreadTime;
  // A bad start or phase hides both values, while a bad elapsed time hides only itself. The end is
  // start plus elapsed: max - 10 + 11 is one past the bound and loses its elapsed time, max - 10 +
  // 10 lands on the bound and keeps it. An elapsed time of 0 is shown for an ended turn but not
  // for a running one.
  const std::vector<Case> cases = {
      {"running", "running", 5000, 0, 5000, std::nullopt},
      {"completed", "completed", 5000, 250, 5000, 250},
      {"interrupted", "interrupted", 5000, 0, 5000, 0},
      {"start 0", "completed", 0, 250, std::nullopt, std::nullopt},
      {"start above 2^53-1", "completed", max + 1, 0, std::nullopt, std::nullopt},
      {"an unknown phase", "stopping", 5000, 250, std::nullopt, std::nullopt},
      {"no phase", "", 5000, 250, std::nullopt, std::nullopt},
      {"negative elapsed", "failed", 5000, -1, 5000, std::nullopt},
      {"an end past 2^53-1", "failed", max - 10, 11, max - 10, std::nullopt},
      {"an end at 2^53-1", "failed", max - 10, 10, max - 10, 10},
  };
  for (const Case& c : cases) {
    sessionjournal::ExecutionState s;
    s.server_phase = c.phase;
    s.started_at_ms = c.started;
    s.elapsed_ms = c.elapsed;
    const Timing t = ChildThreadTiming(s);
    EXPECT_EQ(t.started_at_ms, c.want_started) << c.name;
    EXPECT_EQ(t.elapsed_ms, c.want_elapsed) << c.name;
  }
  // Without an execution record there is no start either.
  EXPECT_FALSE(ChildThreadTiming(std::nullopt).started_at_ms);
}

// A fake of the runtime policy's child-task projector, named so until the multi-agent work
// brings the real one: the bindings and the delivered parent turns the test gives it.
class FakeChildTaskProjector : public host::RuntimePublic,
                               public host::ChildThreadResolver,
                               public host::ChildParentDeliveryCheck {
 public:
  // Only thread resolution and the delivery check have answers in this fake; the other projections
  // fail as unsupported.
  Result<host::PolicyProjection> ProjectPolicy(const sync::Context&,
                                               const host::PolicyProjectionRequest&) override {
    return errors::Fail(kErrUnsupported);
  }
  Result<host::ChildTasksProjection> ProjectChildTasks(const sync::Context&, std::string_view,
                                                       std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
  Result<host::RuntimeUsageProjection> ProjectUsage(const sync::Context&, std::string_view,
                                                    std::string_view) override {
    return errors::Fail(kErrUnsupported);
  }
  Result<host::ChildThreadBinding> ResolveChildThread(const sync::Context&, std::string_view parent,
                                                      std::string_view task) override {
    // The binding goes back exactly as stored, without a check that it names the parent and task
    // asked for. Tests rely on this to hand the projection bindings that do not fit the request.
    auto it = bindings.find(std::string(parent) + "/" + std::string(task));
    if (it == bindings.end()) return errors::Fail(kErrNotFound);
    return it->second;
  }
  Result<bool> VerifyChildParentDelivery(const sync::Context&, std::string_view parent,
                                         std::string_view task, std::string_view key) override {
    // Counts every question, also those answered false, so a test can tell how many parent entries
    // were offered to the check and not only how many were confirmed.
    ++checks;
    return delivered.contains(std::string(parent) + "/" + std::string(task) + "/" +
                              std::string(key));
  }
  // Keyed "parent/task", and the set below "parent/task/turn key". The server's thread reads them
  // without a lock, so a test may change them only between requests.
  std::map<std::string, host::ChildThreadBinding> bindings;
  std::set<std::string> delivered;
  int checks = 0;
};

// Only the resolver: a projector without a message store's delivery check.
class FakeResolverOnly : public host::RuntimePublic, public host::ChildThreadResolver {
 public:
  // The inner fake is not owned and must outlive this one. Its bindings are shared: a change made
  // on the inner fake alters what this one resolves.
  explicit FakeResolverOnly(FakeChildTaskProjector* inner) : inner_(inner) {}
  Result<host::PolicyProjection> ProjectPolicy(const sync::Context& c,
                                               const host::PolicyProjectionRequest& r) override {
    return inner_->ProjectPolicy(c, r);
  }
  Result<host::ChildTasksProjection> ProjectChildTasks(const sync::Context& c, std::string_view h,
                                                       std::string_view s) override {
    return inner_->ProjectChildTasks(c, h, s);
  }
  Result<host::RuntimeUsageProjection> ProjectUsage(const sync::Context& c, std::string_view h,
                                                    std::string_view s) override {
    return inner_->ProjectUsage(c, h, s);
  }
  Result<host::ChildThreadBinding> ResolveChildThread(const sync::Context& c, std::string_view p,
                                                      std::string_view t) override {
    return inner_->ResolveChildThread(c, p, t);
  }

 private:
  FakeChildTaskProjector* inner_;
};

// The answer to one request. The status stays 0 when curl gave no output, the code is empty when
// the body has no string member "code", and the value is set only for a body that is a JSON
// object.
struct Reply {
  int status = 0;
  std::string code;
  std::string body;
  std::optional<canonical::Value> value;
};

// One journalled turn as the test lays it down.
struct TurnSpec {
  std::string session;
  // The host and the ordinal must match a segment seeded for the session. Both go into the journal
  // identity, so a turn laid down under another pair is not found through that segment.
  std::string host = "codex";
  int64_t ordinal = 1;
  std::string key;
  // Becomes the journal clock's time while the turn is laid down, and so the created_at_ms by
  // which the thread sorts.
  int64_t at_ms = 0;
  std::string status = "completed";  // the journal status
  // Independent of the journal status: a turn that is "completed" in the journal can still have
  // ended as "failed", and the thread shows this one as terminal_status.
  std::string receipt_status = "completed";
  std::string receipt_session;  // the session the receipt names; the turn's when empty
  std::string text = "Done.";
  std::string model, effort;
  // Laid down as given and not derived from the status; when empty, no timing is journalled and
  // the two times below are ignored.
  std::string phase;
  int64_t started_at_ms = 0, elapsed_ms = 0;
  std::vector<publicactivity::Activity> activities;
};

// Runs the thread route end to end. SetUp opens the store and journal files and binds one task to
// "child-1"; a test then seeds runtime sessions and turns, calls Start to build the host and
// server over the same files, and reads through Get. Expected ids are computed by OracleID from
// the identities Journal returns.
class ThreadRoute : public service::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before its service is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_path_ = dir_.Join("session-runtime.db");
    auto store = OpenRuntimeStore(sync::Background(), store_path_, {"codex", "claude_code"});
    ASSERT_TRUE(store) << store.error().Message();
    runtime_store_ = std::move(*store);
    sessionjournal::Options jo;
    // The journal keeps reading this clock, which lets Journal choose the time of each turn.
    jo.clock = &journal_clock_;
    auto journal = sessionjournal::Journal::New(dir_.Join("session-journal.db"), jo);
    ASSERT_TRUE(journal) << journal.error().Message();
    raw_journal_ = std::move(*journal);
    journal_ = std::make_unique<host::JournalAdapter>(raw_journal_.get());
    // A second connection to the store's file, for laying down rows directly. It comes after the
    // store is opened, because SeedRuntimeSession inserts into tables it does not create.
    raw_ = RawDb(store_path_);
    // The parent is a real Core session, but it has no runtime record until a test seeds one, and
    // without that record the thread has no follow-ups.
    parent_ = NewCoreSession("make-parent");
    task_ = "rsi_task_" + std::string(48, 'a');
    // The valid binding: parent, child session, task, display name, source host. "child-1" is just
    // a name at this point; each test seeds its runtime session.
    projector_.bindings[parent_ + "/" + task_] = {parent_, "child-1", task_, "Reviewer", "codex"};
  }
  void Start(host::RuntimePublic* projector, bool threads = true) {
    host::Options o;
    const core::CommandMeta meta = Meta();
    o.workspace = meta.workspace;
    o.actor = meta.actor;
    o.default_host_id = "codex";
    o.enforce_browser_headers = false;
    o.runtime_store = runtime_store_.get();
    o.runtime_public = projector;
    // The threads object is handed over before deps_ is complete. That works because it holds a
    // pointer to deps_, not a copy, so what is filled in later is seen by the first read.
    if (threads) o.child_threads = &threads_;
    deps_.store = runtime_store_.get();
    deps_.journal = journal_.get();
    auto h = host::Host::New(&service(), journal_.get(), &provider_, o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    // The host can only be set after New has built it, and it must be set before the server below
    // starts to answer.
    deps_.host = host_.get();
    auto up = host_->Connect(sync::Background(), "codex", false);
    ASSERT_TRUE(up) << up.error().Message();
    // Headers sends this lease with each leased request, and the thread's receipt is expected to
    // name it.
    lease_ = up->receipt;
    // Port 0 lets the system choose a free port, which Get asks the server for.
    auto server = http::Server::Listen("127.0.0.1", 0, routes::NewHandler(host_.get()));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // Serve blocks, so it runs on a thread of its own. The thread uses this fixture's server and
    // must be joined before the fixture goes away.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // server_ is set right before the thread starts, so when Start failed earlier, or never ran,
    // there is nothing to join.
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      serving_.join();
      server_.reset();
    }
    // The server is down by now, so no request can still use the host. The host goes before the
    // journal and the store, to which it holds plain pointers.
    host_.reset();
    (void)raw_.Close();
    if (raw_journal_) (void)raw_journal_->Close();
    if (runtime_store_) (void)runtime_store_->Close();
    CoreTest::TearDown();
  }

  std::string NewCoreSession(const std::string& key) {
    // EXPECT is used because an ASSERT cannot return from a function with a result; a failure is
    // recorded and the caller gets an empty id.
    auto made =
        service().CreateSession(core::CallContext(), Meta(key, ""), core::CreateSessionCommand{});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->value.session.session.session_id : std::string();
  }
  // A runtime session at generation with one segment per host given, ordinals from 1.
  void SeedRuntimeSession(const std::string& id, int64_t generation,
                          const std::vector<std::string>& hosts) {
    // The ASSERT returns from this lambda only: a failed insert is recorded and the inserts after
    // it still run.
    auto exec = [&](std::string_view statement, std::initializer_list<sql::Param> params) {
      auto done = raw_.With(sync::Background()).Exec(statement, params);
      ASSERT_TRUE(done) << statement << ": " << done.error().Message();
    };
    // The values go in by position, without column names, so a changed table layout has to be
    // followed here. The third is one past the last ordinal: two hosts take ordinals 1 and 2 and
    // it is 3.
    exec("INSERT INTO runtime_sessions VALUES(?, ?, ?, 1)",
         {sql::Param(id), sql::Param(generation),
          sql::Param(static_cast<int64_t>(hosts.size()) + 1)});
    for (size_t i = 0; i < hosts.size(); ++i) {
      const int64_t ordinal = static_cast<int64_t>(i) + 1;
      // Only the last segment is active and carries the session's generation; earlier ones are
      // sealed with their ordinal as generation. With generation 2 and hosts codex and
      // claude_code, segment 1 is sealed at generation 1 and segment 2 is active at generation 2.
      const bool last = i + 1 == hosts.size();
      exec("INSERT INTO runtime_segments VALUES(?, ?, ?, ?, ?, ?, NULL, 1, 1)",
           {sql::Param(id), sql::Param(ordinal), sql::Param(last ? generation : ordinal),
            sql::Param(hosts[i]), sql::Param(std::string(last ? "active" : "sealed")),
            sql::Param("acph_" + id + "_" + std::to_string(ordinal))});
    }
  }
  // Lays the turn down in the journal as the pipeline would, at its time.
  sessionjournal::Identity Journal(const TurnSpec& t) {
    // Set before Begin, so that the entry is created at the turn's own time. The clock stands
    // still until the next turn, so turns may be laid down at equal times on purpose.
    journal_clock_.Set(Instant::FromUnixMillis(t.at_ms));
    sessionjournal::Identity id;
    id.scope = {Meta().workspace.workspace_id, Meta().actor.actor_id, t.host};
    // Built with the host's own key function from session and segment ordinal, so the journal
    // files the turn under the segment it belongs to. The same handle is part of the id OracleID
    // computes.
    id.session_handle = host::RuntimeSegmentJournalKey(t.session, t.ordinal);
    id.idempotency_key = t.key;
    // Depends only on the session and key. The same value goes into the receipt below and into the
    // expected id.
    id.request_fingerprint = platform::crypto::SHA256Hex(t.session + t.key);
    const sync::Context ctx = sync::Background();
    EXPECT_TRUE(raw_journal_->Begin(ctx, id, std::nullopt, std::nullopt));
    std::vector<sessionjournal::PublicEvent> events;
    // An effort is journalled only beside a model: a spec with an effort and no model lays down
    // neither.
    if (!t.model.empty()) {
      sessionjournal::PublicEvent e;
      e.kind = sessionjournal::kExecution;
      e.execution.emplace();
      e.execution->stage = "admission";
      e.execution->model_id = t.model;
      e.execution->model_provenance = "request";
      if (!t.effort.empty()) {
        e.execution->effort = t.effort;
        e.execution->effort_provenance = "request";
      }
      events.push_back(e);
    }
    // The timing is an event of its own after the admission one. The thread shows both from one
    // execution record, as the first turn of the paging test expects with its effort and its
    // times.
    if (!t.phase.empty()) {
      sessionjournal::PublicEvent e;
      e.kind = sessionjournal::kExecution;
      e.execution.emplace();
      e.execution->stage = "timing";
      e.execution->server_phase = t.phase;
      e.execution->started_at_ms = t.started_at_ms;
      e.execution->elapsed_ms = t.elapsed_ms;
      events.push_back(e);
    }
    // The text goes in as pieces of 4096 bytes, so 32768 bytes make eight deltas and an empty text
    // makes none. The pieces are cut by bytes: in a text of 32767 letters and one two-byte
    // character, that character is split between the eighth and the ninth delta.
    for (size_t at = 0; at < t.text.size(); at += 4096) {
      sessionjournal::PublicEvent e;
      e.kind = sessionjournal::kAssistantDelta;
      e.text = t.text.substr(at, 4096);
      events.push_back(e);
    }
    for (const publicactivity::Activity& a : t.activities) {
      sessionjournal::PublicEvent e;
      e.kind = sessionjournal::kExecution;
      e.execution.emplace();
      e.execution->stage = "provider";
      e.execution->activities = {a};
      events.push_back(e);
    }
    if (t.status != "pending") {
      EXPECT_TRUE(raw_journal_->MarkAccepted(ctx, id));
    }
    for (const auto& e : events) {
      auto appended = raw_journal_->AppendPublicEvent(ctx, id, e);
      EXPECT_TRUE(appended) << appended.error().Message();
    }
    // A turn left as "accepted" gets no outcome and no receipt, which is how a test makes a turn
    // that is still running.
    if (t.status == "completed") {
      host::AcceptedTurn receipt;
      receipt.id = host::CanonicalTurnID(t.session, t.key);
      // Only the session named by the receipt can be made wrong; the turn id above is still
      // derived from the true session, so a refusal is due to this field.
      receipt.session_id = t.receipt_session.empty() ? t.session : t.receipt_session;
      receipt.segment_ordinal = t.ordinal;
      receipt.generation = 1;
      receipt.status = t.receipt_status;
      // The receipt holds just the first 100 bytes. The tests expect up to 32768 bytes in the
      // thread, so that text has to come from the deltas.
      receipt.assistant = {t.text.substr(0, 100)};
      receipt.input_fingerprint = id.request_fingerprint;
      auto done = raw_journal_->CompleteOutcome(ctx, id, domain::TaggedJSON(receipt).value(),
                                                t.receipt_status);
      EXPECT_TRUE(done) << done.error().Message();
    } else if (t.status == "ambiguous") {
      EXPECT_TRUE(raw_journal_->MarkAmbiguous(ctx, id, "process_recovery"));
    }
    return id;
  }
  // The id the thread gives an entry, from Python's hashlib.
  std::string OracleID(const std::string& prefix, const sessionjournal::Identity& id) {
    // The hash covers parent, task, segment handle, turn key and fingerprint, joined by a zero
    // byte so that neighbouring parts cannot run together. The prefix is put in front and is not
    // hashed, so an event and a follow-up differ in it. Python computes the id independently of
    // the code under test.
    auto out = oracle::RunPython(
        "import hashlib,sys\nparts=sys.argv[1:]\n"
        "print(sys.argv[1]+hashlib.sha256(b'\\0'.join(p.encode() for p in parts[1:])).hexdigest())",
        {prefix, parent_, task_, id.session_handle, id.idempotency_key, id.request_fingerprint});
    EXPECT_TRUE(out);
    std::string s = out.value_or("");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::vector<std::string> Headers(bool leased = true) {
    std::vector<std::string> h = {"X-Vantorel-Session-Host-Client: dashboard-v1",
                                  "X-Vantorel-Workspace-Id: " + Meta().workspace.workspace_id,
                                  "X-Vantorel-Agent-Id: " + Meta().actor.actor_id,
                                  "X-Vantorel-Host-Id: codex"};
    if (leased) {
      h.push_back("X-Vantorel-Runtime-Lease-Id: " + lease_.lease_id);
      h.push_back("X-Vantorel-Runtime-Lease-Generation: " + std::to_string(lease_.generation));
    }
    return h;
  }
  Reply Get(const std::string& query, const std::string& method = "GET", bool leased = true,
            std::string parent = "") {
    if (parent.empty()) parent = parent_;
    // curl writes the status on a line of its own after the body, so one output carries both.
    std::vector<std::string> argv = {"curl", "-s",   "--max-time", "20",
                                     "-X",   method, "-w",         "\n%{http_code}"};
    for (const std::string& h : Headers(leased)) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(server_->Port()) + "/v2/sessions/" +
                   parent + "/child-tasks/" + task_ + "/thread" + query);
    auto out = oracle::RunCommand(argv);
    EXPECT_TRUE(out);
    Reply r;
    if (!out) return r;
    // The last line feed is the one curl added; any earlier ones belong to the body.
    const size_t nl = out->rfind('\n');
    r.status = std::stoi(out->substr(nl + 1));
    r.body = out->substr(0, nl);
    auto v = canonical::Decode(r.body);
    if (v && v->IsObject()) {
      r.value = *v;
      if (auto* c = v->AsObject().Find("code"); c && c->IsString()) r.code = c->AsString();
    }
    return r;
  }
  static const canonical::Value* Find(const Reply& r, std::string_view key) {
    return r.value ? r.value->AsObject().Find(key) : nullptr;
  }
  static std::vector<std::string> Ids(const Reply& r, std::string_view list) {
    std::vector<std::string> out;
    const canonical::Value* items = Find(r, list);
    // A missing list gives a marker instead of an empty result, so it cannot pass for an empty
    // page.
    if (items == nullptr || !items->IsArray()) return {"<no list>"};
    for (const canonical::Value& item : items->AsArray())
      out.emplace_back(item.AsObject().Find("id")->AsString());
    return out;
  }
  static std::string Text(const canonical::Value& v, std::string_view key) {
    const canonical::Value* m = v.AsObject().Find(key);
    // Absent, null and present members give different texts, because the route leaves some members
    // out and sends others as null. Numbers and lists are compared in their encoded form, such as
    // 900 or [].
    if (m == nullptr) return "<absent>";
    if (m->IsNull()) return "<null>";
    if (m->IsString()) return std::string(m->AsString());
    return canonical::Encode(*m).value_or("?");
  }

  testutil::TempDir dir_;
  std::string store_path_;
  platform::time::FixedClock journal_clock_;
  std::unique_ptr<SQLiteRuntimeStore> runtime_store_;
  std::unique_ptr<sessionjournal::Journal> raw_journal_;
  std::unique_ptr<host::JournalAdapter> journal_;
  sql::Db raw_;
  host::testing::FullTestProvider provider_;
  FakeChildTaskProjector projector_;
  Deps deps_;
  // Holds the address of deps_, which is therefore declared before it; the host, declared later,
  // is destroyed before both.
  Threads threads_{&deps_};
  std::unique_ptr<host::Host> host_;
  host::Lease lease_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string parent_, task_;
};

// A child's turns on its source host paged by cursor and limit, ordered by time then id, beside
// the parent's delivered follow-ups; what each turn may show; the query's refusals.
TEST_P(ThreadRoute, PagesTheChildsTurnsAndTheParentsFollowups) {
  // The child ran on codex (segment 1) and then on claude_code (segment 2): only its codex
  // turns belong to the thread.
  SeedRuntimeSession("child-1", 2, {"codex", "claude_code"});
  // Needed for the follow-ups: the parent's turns are found through its runtime segments.
  SeedRuntimeSession(parent_, 1, {"codex"});
  const std::string exact(32768, 'b');
  const std::string over = std::string(32767, 'c') + "\xc3\xa9";
  const auto first = Journal({.session = "child-1",
                              .key = "c1",
                              .at_ms = 1000,
                              .text = "First answer.",
                              .model = "vendor/Default",
                              .effort = "xhigh",
                              .phase = "completed",
                              .started_at_ms = 900,
                              .elapsed_ms = 100});
  const auto second = Journal({.session = "child-1",
                               .key = "c2",
                               .at_ms = 2000,
                               .text = exact,
                               .model = "openai/gpt-5",
                               .effort = "high"});
  // Has the same time as the second turn, so the order of the two rests on their ids alone.
  const auto third = Journal(
      {.session = "child-1", .key = "c3", .at_ms = 2000, .receipt_status = "failed", .text = over});
  const auto running = Journal({.session = "child-1",
                                .key = "c4",
                                .at_ms = 3000,
                                .status = "accepted",
                                .text = "Working",
                                .phase = "running",
                                .started_at_ms = 2900});
  Journal({.session = "child-1", .host = "claude_code", .ordinal = 2, .key = "c5", .at_ms = 4000});
  const auto delivered =
      Journal({.session = parent_, .key = "p1", .at_ms = 2500, .text = "Took the review up."});
  // A parent turn in the same segment that is never marked as delivered, so it must not appear
  // among the follow-ups.
  Journal({.session = parent_, .key = "p2", .at_ms = 2600, .text = "Unrelated."});
  projector_.delivered.insert(parent_ + "/" + task_ + "/p1");
  ASSERT_NO_FATAL_FAILURE(Start(&projector_));

  std::vector<std::string> equal = {OracleID("childthread_", second),
                                    OracleID("childthread_", third)};
  // The ids end in hashes, so which of the two comes first is not known beforehand; sorting them
  // gives the order the thread must use.
  std::sort(equal.begin(), equal.end());
  const std::vector<std::string> all = {OracleID("childthread_", first), equal[0], equal[1],
                                        OracleID("childthread_", running)};

  // Without a limit, up to 20: the four codex turns, no cursor after them.
  Reply whole = Get("");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(Ids(whole, "events"), all);
  EXPECT_EQ(Text(*whole.value, "next_cursor"), "<null>");
  EXPECT_EQ(Text(*whole.value, "history_truncated"), "<absent>");
  EXPECT_EQ(Text(*whole.value, "schema_version"), "1");
  EXPECT_EQ(Text(*whole.value, "parent_session_id"), parent_);
  EXPECT_EQ(Text(*whole.value, "task"),
            R"({"display_name":"Reviewer","id":")" + task_ + R"(","source_host_id":"codex"})");
  EXPECT_EQ(Text(*Find(whole, "receipt"), "lease_id"), lease_.lease_id);
  EXPECT_EQ(Ids(whole, "parent_followups"),
            std::vector<std::string>{OracleID("parentfollowup_", delivered)});
  EXPECT_EQ(Text(*whole.value, "parent_followups_next_cursor"), "<null>");
  // Python reads the same answer, and each page within its bound.
  auto pages = oracle::RunPython(
      "import json,sys\nv=json.loads(sys.argv[1])\n"
      "print(len(json.dumps({'events':v['events'],'next_cursor':v['next_cursor']},"
      "separators=(',',':')))<=245760, list(v)[0])",
      {whole.body});
  ASSERT_TRUE(pages);
  // Python keeps the order of an object's members, so the second value shows that schema_version
  // is written first.
  EXPECT_EQ(*pages, "True schema_version\n");

  const auto& events = Find(whole, "events")->AsArray();
  // The first: a placeholder model hidden, its effort and times shown.
  EXPECT_EQ(Text(events[0], "model_id"), "<absent>");
  EXPECT_EQ(Text(events[0], "effort"), "xhigh");
  EXPECT_EQ(Text(events[0], "effort_provenance"), "requested");
  EXPECT_EQ(Text(events[0], "started_at_ms"), "900");
  EXPECT_EQ(Text(events[0], "elapsed_ms"), "100");
  EXPECT_EQ(Text(events[0], "status"), "completed");
  EXPECT_EQ(Text(events[0], "terminal_status"), "completed");
  EXPECT_EQ(Text(events[0], "assistant_text"), "First answer.");
  EXPECT_EQ(Text(events[0], "activities"), "[]");
  EXPECT_EQ(Text(events[0], "created_at_ms"), "1000");
  // The two of one millisecond: 32768 bytes kept whole, one byte more cut at a character.
  for (size_t i = 1; i <= 2; ++i) {
    // The pair's order depends on their hashes, so each event is recognised by its id before its
    // values are compared.
    const bool is_second = Text(events[i], "id") == OracleID("childthread_", second);
    EXPECT_EQ(Text(events[i], "assistant_text"), is_second ? exact : std::string(32767, 'c'));
    EXPECT_EQ(Text(events[i], "text_truncated"), is_second ? "false" : "true");
    EXPECT_EQ(Text(events[i], "terminal_status"), is_second ? "completed" : "failed");
    EXPECT_EQ(Text(events[i], "model_id"), is_second ? "openai/gpt-5" : "<absent>");
    EXPECT_EQ(Text(events[i], "model_provenance"), is_second ? "requested" : "<absent>");
  }
  // The running one: no terminal status, a start and no elapsed time.
  EXPECT_EQ(Text(events[3], "status"), "accepted");
  EXPECT_EQ(Text(events[3], "terminal_status"), "<null>");
  EXPECT_EQ(Text(events[3], "started_at_ms"), "2900");
  EXPECT_EQ(Text(events[3], "elapsed_ms"), "<absent>");
  const auto& followup = Find(whole, "parent_followups")->AsArray()[0];
  EXPECT_EQ(Text(followup, "assistant_text"), "Took the review up.");
  EXPECT_EQ(Text(followup, "terminal_status"), "completed");
  EXPECT_EQ(Text(followup, "created_at_ms"), "2500");

  // Pages of two by cursor; a cursor on the last event gives an empty page.
  Reply one = Get("?limit=2");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Ids(one, "events"), (std::vector<std::string>{all[0], all[1]}));
  // The cursor is the id of the last event on the page, and the next page begins after it.
  EXPECT_EQ(Text(*one.value, "next_cursor"), all[1]);
  // A parameter given twice is not refused. Two events are left after the cursor, so the page is
  // the same for a limit of 2 and of 9.
  Reply two = Get("?limit=2&cursor=" + all[1] + "&limit=9");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(Ids(two, "events"), (std::vector<std::string>{all[2], all[3]}));
  EXPECT_EQ(Text(*two.value, "next_cursor"), "<null>");
  Reply last = Get("?cursor=" + all[3]);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(Ids(last, "events"), std::vector<std::string>{});
  EXPECT_EQ(Text(*last.value, "next_cursor"), "<null>");
  // The two lists are paged independently: a cursor for the follow-ups leaves the events at their
  // first page.
  Reply after_followup = Get("?parent_followup_cursor=" + OracleID("parentfollowup_", delivered));
  EXPECT_EQ(Ids(after_followup, "parent_followups"), std::vector<std::string>{});
  EXPECT_EQ(Ids(after_followup, "events"), all);

  // The refusals, each with its reply.
  struct Case {
    std::string query, method;
    bool leased;
    int status;
    std::string code;
  };
  // A limit outside 1 to 50 is refused, an empty one counts as not given. A malformed cursor is an
  // invalid request, while a well-formed one that matches no entry of its own list is stale, even
  // when it is an id from the other list. The last row has both a bad query and no lease and gets
  // 400, so the query is checked before the lease.
  const std::vector<Case> cases = {
      {"?limit=0", "GET", true, 400, "invalid_request"},
      {"?limit=51", "GET", true, 400, "invalid_request"},
      {"?limit=x", "GET", true, 400, "invalid_request"},
      {"?limit=", "GET", true, 200, ""},
      {"?after=1", "GET", true, 400, "invalid_request"},
      {"?limit=5&extra", "GET", true, 400, "invalid_request"},
      {"?cursor=-bad", "GET", true, 400, "invalid_request"},
      {"?parent_followup_cursor=a%20b", "GET", true, 400, "invalid_request"},
      {"?cursor=childthread_unknown", "GET", true, 409, "runtime_generation_stale"},
      {"?parent_followup_cursor=" + all[0], "GET", true, 409, "runtime_generation_stale"},
      {"", "POST", true, 405, "method_not_allowed"},
      {"", "GET", false, 409, "runtime_lease_required"},
      {"?after=1", "GET", false, 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.query, c.method, c.leased);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.query << " " << r.body;
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.query << " " << r.body;
  }
  // A parent the Core does not know, and a task of no child session.
  EXPECT_EQ(Get("", "GET", true, "no-such-parent").status, 404);
  // The resolver now answers not found, and the route passes that on as 404.
  projector_.bindings.clear();
  EXPECT_EQ(Get("").status, 404);
}

// The bindings the projection refuses, and the thread without the delivery check or the
// resolver.
TEST_P(ThreadRoute, RefusesBindingsOfAnotherParentAndNeedsTheResolver) {
  SeedRuntimeSession("child-1", 1, {"codex"});
  Journal({.session = "child-1", .key = "c1", .at_ms = 1000});
  FakeResolverOnly resolver_only(&projector_);
  ASSERT_NO_FATAL_FAILURE(Start(&resolver_only));
  Reply plain = Get("");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Ids(plain, "events").size(), 1u);
  EXPECT_EQ(Text(*plain.value, "parent_followups"), "[]");

  struct Case {
    std::string name;
    host::ChildThreadBinding binding;
  };
  // Each binding differs from the valid one in a single field, so each refusal can be put down to
  // that field.
  const std::vector<Case> cases = {
      {"another parent", {"other-parent", "child-1", task_, "Reviewer", "codex"}},
      {"another task",
       {parent_, "child-1", "rsi_task_" + std::string(48, 'b'), "Reviewer", "codex"}},
      {"a child id out of its pattern", {parent_, "-child", task_, "Reviewer", "codex"}},
      {"an unknown source host", {parent_, "child-1", task_, "Reviewer", "nohost"}},
      {"a display name with a line feed", {parent_, "child-1", task_, "Re\nviewer", "codex"}},
  };
  for (const Case& c : cases) {
    // Stored under the key of the real request, so the resolver succeeds and the refusal comes
    // from the check of what it returned.
    projector_.bindings[parent_ + "/" + task_] = c.binding;
    Reply r = Get("");
    EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
    EXPECT_EQ(r.code, "invalid_request") << c.name;
  }
  // A child session the runtime store does not know.
  projector_.bindings[parent_ + "/" + task_] = {parent_, "child-2", task_, "Reviewer", "codex"};
  // This binding is well formed, so the read gets as far as the store and ends as not found
  // instead of invalid.
  EXPECT_EQ(Get("").status, 404);
}

TEST_P(ThreadRoute, WithoutAResolverEveryReadIsInvalid) {
  // The child exists, so the refusals below come from the missing resolver and not from missing
  // records.
  SeedRuntimeSession("child-1", 1, {"codex"});
  ASSERT_NO_FATAL_FAILURE(Start(nullptr));
  for (const char* q : {"", "?limit=5", "?cursor=abc"}) {
    Reply r = Get(q);
    EXPECT_EQ(r.status, 400) << q << " " << r.body;
    EXPECT_EQ(r.code, "invalid_request") << q;
  }
}

// A child record that breaks the thread's rules fails the whole read rather than hiding.
TEST_P(ThreadRoute, AChildReceiptOfAnotherSessionFailsTheRead) {
  SeedRuntimeSession("child-1", 1, {"codex"});
  Journal({.session = "child-1", .key = "c1", .at_ms = 1000});
  // The first turn is sound and could be shown alone; the read must still fail as a whole because
  // of this one.
  Journal({.session = "child-1", .key = "c2", .at_ms = 2000, .receipt_session = "someone-else"});
  ASSERT_NO_FATAL_FAILURE(Start(&projector_));
  Reply r = Get("");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.code, "invalid_request");
}

// The bounds keep the newest history: 257 parent segments read as the newest 256, 513 parent
// entries as the newest 512, and an event too large for a page of its own is left out; each
// sets history_truncated instead of failing every read.
TEST_P(ThreadRoute, BoundsKeepTheNewestHistory) {
  SeedRuntimeSession("child-1", 1, {"codex"});
  // Ordinals 1 to 257, of which the newest 256 are 2 to 257, so exactly segment 1 falls outside
  // the bound.
  std::vector<std::string> hosts(257, "codex");
  SeedRuntimeSession(parent_, 257, hosts);
  // The oldest segment's delivered turn is beyond the bound; the newest segment's is shown.
  Journal({.session = parent_, .ordinal = 1, .key = "p-old", .at_ms = 100});
  const auto fresh = Journal({.session = parent_, .ordinal = 257, .key = "p-new", .at_ms = 200});
  projector_.delivered.insert(parent_ + "/" + task_ + "/p-old");
  projector_.delivered.insert(parent_ + "/" + task_ + "/p-new");
  // A child turn whose event alone exceeds a page: its text escapes to six bytes a character.
  const std::string angles(4096, '<');
  std::vector<publicactivity::Activity> big;
  for (int i = 1; i <= 3; ++i)
    big.push_back({"activity-" + std::to_string(i), "read", "Read", "completed", angles, angles, 1,
                   std::nullopt});
  // Eight times 4096 is 32768 characters, just within the text bound, so nothing is cut. Escaped
  // they take 196608 bytes, which would still fit a page of 245760; the three activities add 6 *
  // 4096 characters, or 147456 bytes, and bring the event to at least 344064.
  std::string huge;
  for (int i = 0; i < 8; ++i) huge += angles;
  Journal({.session = "child-1", .key = "c-huge", .at_ms = 300, .text = huge, .activities = big});
  const auto small = Journal({.session = "child-1", .key = "c-small", .at_ms = 400});
  ASSERT_NO_FATAL_FAILURE(Start(&projector_));

  Reply r = Get("");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
  EXPECT_EQ(Text(*r.value, "history_truncated"), "true");
  EXPECT_EQ(Ids(r, "events"), std::vector<std::string>{OracleID("childthread_", small)});
  EXPECT_EQ(Ids(r, "parent_followups"),
            std::vector<std::string>{OracleID("parentfollowup_", fresh)});
  // Only the newest segments' entries are offered to the delivery check.
  EXPECT_EQ(projector_.checks, 1);
}

TEST_P(ThreadRoute, FiveHundredTwelveParentEntriesAtMost) {
  SeedRuntimeSession("child-1", 1, {"codex"});
  SeedRuntimeSession(parent_, 1, {"codex"});
  std::vector<sessionjournal::Identity> ids;
  // One entry more than the bound, each a millisecond after the last, so p-0 is clearly the oldest
  // and p-1 to p-512 are the newest 512.
  for (int i = 0; i < 513; ++i) {
    const std::string key = "p-" + std::to_string(i);
    ids.push_back(Journal({.session = parent_, .key = key, .at_ms = 1000 + i, .text = "ok"}));
    projector_.delivered.insert(parent_ + "/" + task_ + "/" + key);
  }
  ASSERT_NO_FATAL_FAILURE(Start(&projector_));
  Reply r = Get("?limit=50");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
  EXPECT_EQ(Text(*r.value, "history_truncated"), "true");
  const std::vector<std::string> page = Ids(r, "parent_followups");
  ASSERT_EQ(page.size(), 50u);
  // The oldest entry is the one left out: the first page starts at the second.
  EXPECT_EQ(page[0], OracleID("parentfollowup_", ids[1]));
  // The same limit applies to the follow-ups: 50 of 512 are shown, so there is a cursor to go on
  // from.
  EXPECT_EQ(Text(*r.value, "parent_followups_next_cursor"), page.back());
  // The check is asked about every entry within the bound and not just the 50 on the page, since
  // the follow-ups are gathered before they are paged.
  EXPECT_EQ(projector_.checks, 512);
}

// Runs each route test once for every Core dialect; the tests of a single turn's public form need
// no database and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, ThreadRoute, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::childthreads
