// Session references through the real host, the real Core, the journal and the scripted agent:
// the reference context a client reads, the references a turn may carry, and the context the
// turn's frame holds.
#include "sessionhost/sessioncontext/sessioncontext_testing.h"

namespace darovidiz::sessionhost::sessioncontext {
namespace {

class ReferencesTest : public testing::ContextFixture {
 protected:
  static std::string ClientContext(std::string extra = "") {
    return R"({"source":"core_session_context","scope":"own_session","untrusted":true,)"
           R"("external_state_unverified":true)" +
           extra + "}";
  }
  host::SubmitResult WithReferences(const std::string& session, const std::string& key,
                                    std::vector<host::SessionReference> refs) {
    int64_t generation = 0;
    if (auto s = runtime_store_->Get(sync::Background(), session)) generation = s->generation;
    host::TurnRequest r = Request(key, generation);
    r.session_references = std::move(refs);
    return host_->Submit(sync::Background(), "opencode", session, r, false);
  }
};

// A session that ran a turn here: its latest public turn stands in for the empty Core context,
// and its history is no import's.
TEST_P(ReferencesTest, TheReferenceContextOfASessionThatRanHere) {
  const std::string s = NewSession("make-1");
  Turn(s, "turn-1");
  auto reply = contexts_.ReferenceContext(sync::Background(), s);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->session_id, s);
  EXPECT_FALSE(reply->imported_history_allowed);
  EXPECT_EQ(reply->context.scope, "own_session");
  EXPECT_EQ(reply->context.status, "recent_public_turn");
  EXPECT_EQ(reply->context.source, "session_host_context");
  ASSERT_EQ(reply->context.observations.size(), 1u);
  EXPECT_EQ(reply->context.observations[0].text, "Done.");
}

// A fake of the Core, named so: the real Core's own context of a session, changed on its way
// back.
class AlteringReferenceCore : public core::fakes::RefusingService,
                              public core::SessionReferenceContextReader {
 public:
  explicit AlteringReferenceCore(service::Service* real) : real_(real) {}
  Result<core::SessionContextProjection> GetOwnSessionContext(
      const core::CallContext& ctx, const core::CommandMeta& meta) override {
    auto got = real_->GetOwnSessionContext(ctx, meta);
    if (got && alter) alter(*got);
    return got;
  }
  std::function<void(core::SessionContextProjection&)> alter;

 private:
  service::Service* real_;
};

// A reference context is the session's own: a projection of a parent's context, or one naming a
// parent, is refused as invalid.
TEST_P(ReferencesTest, AReferenceContextIsTheSessionsOwn) {
  const std::string s = NewSession("make-1");
  Turn(s, "turn-1");
  AlteringReferenceCore altering(&service());
  deps_.core = &altering;
  struct Restore {
    Deps& deps;
    core::Service* real;
    ~Restore() { deps.core = real; }
  } restore{deps_, &service()};
  ASSERT_TRUE(contexts_.ReferenceContext(sync::Background(), s));
  struct Case {
    const char* name;
    std::function<void(core::SessionContextProjection&)> alter;
  };
  const std::vector<Case> cases = {
      {"a parent's read-only context",
       [](auto& p) { p.scope = std::string(core::kContextScopeParentReadOnly); }},
      {"an own context naming a parent", [](auto& p) { p.parent_session_id = "parent-1"; }},
  };
  for (const Case& c : cases) {
    altering.alter = c.alter;
    auto reply = contexts_.ReferenceContext(sync::Background(), s);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(errors::Is(reply.error(), kErrInvalidRequest)) << c.name;
  }
}

// A runtime session never run in this host (as an import leaves it), with no capture policy and
// nothing captured: its history may come from the import, and nothing is supplemented; once a
// turn of it is journalled here, no longer.
TEST_P(ReferencesTest, ImportedHistoryOnlyForASessionNeverRunHere) {
  const std::string s = NewSession("make-1");
  ASSERT_TRUE(runtime_store_->Ensure(sync::Background(), s, "opencode", "ensure-1"));
  auto fresh = contexts_.ReferenceContext(sync::Background(), s);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(fresh->imported_history_allowed);
  EXPECT_TRUE(fresh->context.observations.empty());
  Turn(s, "turn-1");
  auto ran = contexts_.ReferenceContext(sync::Background(), s);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_FALSE(ran->imported_history_allowed);
  // An unknown session is the Core's answer.
  auto unknown = contexts_.ReferenceContext(sync::Background(), "no-such-session");
  ASSERT_FALSE(unknown);
  EXPECT_NE(core::FindFault(unknown.error()), nullptr);
}

// The references a turn may carry, refused before anything runs.
TEST_P(ReferencesTest, TheReferencesATurnMayCarry) {
  const std::string s = NewSession("make-1");
  std::vector<std::string> others;
  for (int i = 0; i < 5; ++i) others.push_back(NewSession("make-other-" + std::to_string(i)));
  auto ref = [&](int i, std::string title = "t", std::string lane = "main",
                 std::string context = ClientContext()) {
    return host::SessionReference{others[i], std::move(title), std::move(lane), std::move(context)};
  };
  std::string three(40 * 3, '\0');
  for (int i = 0; i < 40; ++i) three.replace(i * 3, 3, "\xe2\x82\xac");
  const std::string pad = R"(,"pad":")";
  std::string exact = ClientContext(pad + "\"");
  exact = ClientContext(pad + std::string(4096 - exact.size(), 'x') + "\"");
  ASSERT_EQ(exact.size(), 4096u);
  std::string over =
      ClientContext(pad + std::string(4097 - ClientContext(pad + "\"").size(), 'x') + "\"");
  ASSERT_EQ(over.size(), 4097u);
  struct Case {
    const char* name;
    std::vector<host::SessionReference> refs;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"five", {ref(0), ref(1), ref(2), ref(3), ref(4)}, false},
      {"four distinct", {ref(0), ref(1), ref(2), ref(3)}, true},
      {"a duplicate id", {ref(0), ref(0)}, false},
      {"lane Main", {ref(0, "t", "Main")}, false},
      {"title of 40 three-byte characters", {ref(0, three)}, true},
      {"title of 41", {ref(0, three + "\xe2\x82\xac")}, false},
      {"context of 4096 bytes", {ref(0, "t", "side", exact)}, true},
      {"context of 4097 bytes", {ref(0, "t", "side", over)}, false},
      {"external state verified",
       {ref(0, "t", "main",
            R"({"source":"core_session_context","scope":"own_session","untrusted":true,)"
            R"("external_state_unverified":false})")},
       false},
      {"an array", {ref(0, "t", "main", "[]")}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = PromptCount();
    host::SubmitResult r = WithReferences(s, "turn-" + std::to_string(++n), c.refs);
    if (c.accepted) {
      EXPECT_FALSE(r.error) << r.error->Message();
      EXPECT_EQ(PromptCount(), before + 1);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(errors::Is(*r.error, kErrInvalidRequest)) << r.error->Message();
      EXPECT_EQ(PromptCount(), before);
    }
  }
}

// The frame holds the context the host read of the referenced session, not the client's.
TEST_P(ReferencesTest, TheFrameCarriesTheHostsContext) {
  const std::string referenced = NewSession("make-ref");
  Turn(referenced, "turn-1");
  const std::string s = NewSession("make-1");
  host::SubmitResult r = WithReferences(
      s, "turn-1",
      {{referenced, "Parser", "main", ClientContext(R"(,"note":"the client says so")")}});
  ASSERT_FALSE(r.error) << r.error->Message();
  const std::string sent = PromptStrings(PromptCount() - 1);
  EXPECT_NE(sent.find("<vantorel_session_references>"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("the client says so"), std::string::npos) << sent;
  EXPECT_NE(sent.find("recent_public_turn"), std::string::npos) << sent;
  auto framed = contexts_.FramedReferenceContext(sync::Background(), referenced);
  ASSERT_TRUE(framed) << framed.error().Message();
  EXPECT_LE(framed->size(), kReferenceContextBytes);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ReferencesTest, service::CoreDialects(),
                         platform::sql::DialectLabel);

}  // namespace
}  // namespace darovidiz::sessionhost::sessioncontext
