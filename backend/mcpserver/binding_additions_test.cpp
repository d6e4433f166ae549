// The parent context and the recent thread that the session binding answer carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/working_context.h"
#include "internal/canonical/canonical.h"
#include "mcpserver/mcpserver_testing.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/server.h"
#include "platform/oracle/oracle.h"
#include "platform/time/time.h"

namespace darovidiz::mcpserver {
namespace {

using canonical::Value;

// Sets a server over a fake context service, a recording observer and an optional thread host,
// then asks for the session binding and inspects the answer. The parent context is expected inside
// the structured value, while the recent thread comes as a separate second content item. Tests
// change the fakes' fields between calls, and a server reads them at call time, so one server can
// serve several situations. Everything runs on one fixed instant, which keeps the expected text
// exact.
constexpr platform::time::Instant kNow{1714557600, 250000};

// Implements both interfaces on one object, because the server options take just a browser and the
// thread host is found through it.
class ThreadBrowser : public mcpserver_testing::NullBrowser, public ThreadHost {
 public:
  // Unset means the bridge is down; a set value, success or error, is handed back as it is.
  std::optional<errors::Result<canonical::Value>> answer;
  std::vector<int64_t> limits;
  errors::Result<canonical::Value> ReadThread(const CallContext&, const Scope&,
                                              const ThreadQuery& q) override {
    // Noted before the failure check, so a failed read counts as a request too.
    limits.push_back(q.limit);
    if (!answer) return errors::Fail("thread bridge down");
    return *answer;
  }
};

class BindingAdditionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<mcpserver_testing::ContextService>();
    mcpserver_testing::SetUnboundAgentSession(*svc_, kNow);
    observer_ = std::make_shared<mcpserver_testing::RecordingObserver>();
    browser_ = std::make_shared<ThreadBrowser>();
  }

  // Each call builds a new server over the same fakes. Without the flag the server has no browser,
  // and so no thread host either.
  std::unique_ptr<Server> Make(bool with_browser = false) {
    ServerOptions o;
    o.scope = mcpserver_testing::SampleScope();
    o.clock = &clock_;
    o.memory_observer = observer_;
    if (with_browser) o.browser = browser_;
    return mcpserver_testing::MustNew(svc_, o);
  }

  ToolResult Bind(const Server& s) {
    // Gives the call an origin, so that a memory read made for the answer can be reported to the
    // observer.
    MemoryOrigin origin{"th-1", "tu-1", "ca-1"};
    return s.CallTool(WithMemoryOrigin(CallContext(), origin), "vantorel_get_session_binding",
                      "{}");
  }

  // A Side session's projection with n shared memories.
  static core::SessionContextProjection SideProjection(int n) {
    // Describes a read-only view of the parent session "sess-main". Tests set it on the service
    // before binding; while it is unset, the session counts as an own one.
    core::SessionContextProjection p;
    p.scope = std::string(core::kContextScopeParentReadOnly);
    p.parent_session_id = "sess-main";
    p.relation_version = 1;
    p.status = "last_captured_turn";
    p.context_revision = 2;
    p.capture_policy = {true, 1};
    p.observed_at = kNow;
    for (int i = 0; i < n; ++i) {
      // Memories are raw JSON text, so their size can be set freely. For n = 2 the ids are m-0 and
      // m-1, and n = 0 leaves the list empty.
      p.shared_memories.push_back(
          jsonwriter::RawJSON{R"({"memory_id":"m-)" + std::to_string(i) +
                              R"(","payload":{"kind":"working"},"revision":1})"});
    }
    return p;
  }

  // Servers keep a pointer to this clock. They are locals of the test bodies, so they are
  // destroyed before the fixture.
  const platform::time::FixedClock clock_{kNow};
  std::shared_ptr<mcpserver_testing::ContextService> svc_;
  std::shared_ptr<mcpserver_testing::RecordingObserver> observer_;
  std::shared_ptr<ThreadBrowser> browser_;
};

TEST_F(BindingAdditionsTest, ASideSessionGetsItsParentContext) {
  svc_->projection = SideProjection(2);
  auto s = Make();
  ASSERT_NE(s, nullptr);
  ToolResult r = Bind(*s);
  ASSERT_FALSE(r.is_error) << mcpserver_testing::Written(r);
  const Value* context = r.structured.AsObject().Find("parent_context");
  ASSERT_NE(context, nullptr);
  // The text item holds the same value, its keys in canonical order (checked by Python).
  const std::string text(r.content[0].AsObject().Find("text")->AsString());
  // A second JSON reader checks the text independently of the canonical code that wrote it. Python
  // dicts keep the order of the input, so comparing the key list with its sorted copy shows the
  // order in the text itself.
  const auto python = platform::oracle::RunPython(
      "import json, sys\nb = json.loads(sys.argv[1])\np = b['parent_context']\n"
      "print(list(p) == sorted(p), p['scope'], p['parent_session_id'], len(p['shared_memories']),"
      " p['observed_at'])\n",
      {text});
  ASSERT_TRUE(python);
  // The time follows from kNow: 1714557600 seconds is 10:00:00 UTC on 1 May 2024, and 250000
  // nanoseconds is 0.00025 seconds, printed without trailing zeros.
  EXPECT_EQ(*python, "True parent_read_only sess-main 2 2024-05-01T10:00:00.00025Z\n");
  // The read was recorded as a memory read of two memories.
  ASSERT_EQ(observer_->begun.size(), 1u);
  EXPECT_EQ(observer_->begun[0].tool, "vantorel_get_session_binding");
  ASSERT_EQ(observer_->completed.size(), 1u);
  EXPECT_EQ(observer_->completed[0].memory.outcome, "accepted");
  // The count is the number of shared memories in the projection, here SideProjection(2).
  EXPECT_EQ(observer_->completed[0].memory.accepted_count, 2);
}

TEST_F(BindingAdditionsTest, OwnContextsFailedReadsAndOversizedProjections) {
  // An own session: no member and no memory activity.
  auto s = Make();
  ASSERT_NE(s, nullptr);
  ToolResult own = Bind(*s);
  ASSERT_FALSE(own.is_error);
  EXPECT_FALSE(own.structured.AsObject().Contains("parent_context"));
  // Checked before any projection or error is set, as the later calls add to the same observer.
  EXPECT_TRUE(observer_->begun.empty());

  // A failed read becomes the binding's answer.
  svc_->context_error =
      core::AsError(core::NewFault("integrity_error", "context projection exceeds cap"));
  // The server is the one from above; it picks up the new error without being rebuilt.
  ToolResult failed = Bind(*s);
  ASSERT_TRUE(failed.is_error);
  EXPECT_NE(mcpserver_testing::Written(failed).find("context projection exceeds cap"),
            std::string::npos);
  // Must be cleared, or the next call would fail in the same way before the size of the projection
  // mattered.
  svc_->context_error.reset();

  // Too big: reduced to an unavailable projection, and no outcome recorded.
  observer_->completed.clear();
  observer_->begun.clear();
  core::SessionContextProjection big = SideProjection(5);
  // Each memory becomes nearly 2,000 bytes, so five of them come to almost 10,000. No single one
  // stands out; it is the sum that makes the projection too big.
  for (auto& m : big.shared_memories) {
    m.text = R"({"memory_id":"m","payload":{"kind":"working","value":")" + std::string(1900, 'v') +
             R"("},"revision":1})";
  }
  svc_->projection = big;
  ToolResult reduced = Bind(*s);
  ASSERT_FALSE(reduced.is_error) << mcpserver_testing::Written(reduced);
  const auto& p = reduced.structured.AsObject().Find("parent_context")->AsObject();
  // The call as a whole still succeeds: the binding is kept and only the parent context is
  // emptied, with a reason and the truncated flag to say why.
  EXPECT_EQ(p.Find("status")->AsString(), "unavailable");
  EXPECT_EQ(p.Find("unavailable_reason")->AsString(), "projection_bounds");
  EXPECT_TRUE(p.Find("truncated")->AsBool());
  EXPECT_TRUE(p.Find("shared_memories")->AsArray().empty());
  EXPECT_TRUE(p.Find("observations")->AsArray().empty());
  ASSERT_EQ(observer_->completed.size(), 1u);
  // The read had already begun, so one completion is still heard. It can't claim two or five
  // accepted memories when none were delivered, hence "unknown".
  EXPECT_EQ(observer_->completed[0].memory.outcome, "unknown");
}

TEST_F(BindingAdditionsTest, RecentThreadIsAppendedAsALastItem) {
  // Three outcomes of the thread read. The thread member appears only when the status is
  // available, and a reason only for the oversized value; a bridge failure gives no cause. All
  // three are marked untrusted and unverified.
  struct Case {
    std::string name;
    std::optional<errors::Result<canonical::Value>> answer;
    std::string want;
  } cases[] = {
      {"available", canonical::Value(canonical::Object{{"turns", canonical::Array{}}}),
       R"({"external_state":"unverified","source":"vantorel_thread","status":"available",)"
       R"("thread":{"turns":[]},"untrusted":true})"},
      {"bridge failure", std::nullopt,
       R"({"external_state":"unverified","source":"vantorel_thread","status":"unavailable",)"
       R"("untrusted":true})"},
      {"too big", canonical::Value(std::string(17000, 'x')),
       R"({"external_state":"unverified","reason":"public_result_bounds",)"
       R"("source":"vantorel_thread","status":"unavailable","untrusted":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_->answer = c.answer;
    // Limits pile up across cases, and the check below expects the single read of this one.
    browser_->limits.clear();
    auto s = Make(/*with_browser=*/true);
    ASSERT_NE(s, nullptr);
    ToolResult r = Bind(*s);
    ASSERT_FALSE(r.is_error);
    ASSERT_EQ(r.content.size(), 2u);
    EXPECT_EQ(r.content[1].AsObject().Find("text")->AsString(), c.want);
    // One read, asking for three turns, the same number that an empty thread request stands for.
    EXPECT_EQ(browser_->limits, std::vector<int64_t>{3});
    // The thread stays out of the structured value, so a reader of that value sees the binding
    // alone.
    EXPECT_FALSE(r.structured.AsObject().Contains("thread"));
  }
  // No thread host: nothing is added; an error answer is left alone.
  auto plain = Make();
  EXPECT_EQ(Bind(*plain).content.size(), 1u);
  // Makes the session lookup itself fail, so there is no binding to add a thread to.
  svc_->session_error = core::AsError(core::NewFault("not_found", "gone"));
  auto s = Make(/*with_browser=*/true);
  ToolResult failed = Bind(*s);
  EXPECT_TRUE(failed.is_error);
  // A thread host is present this time, so the single item shows that the thread is added to
  // successful answers only.
  EXPECT_EQ(failed.content.size(), 1u);
}

}  // namespace
}  // namespace darovidiz::mcpserver
