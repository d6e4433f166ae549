/*
 * Checks the policy projection, the child-task and usage bounds, and the usage JSON. The table
 * tests share one pattern: a helper or a few lines build a valid value, a case's edit changes it,
 * and the result is compared with the expected outcome. Since the unedited value passes as a case
 * of its own, a refusal comes from the edit. Each case starts from a fresh value, so the cases do
 * not depend on their order. The JSON test compares one whole text, which pins member order and
 * the treatment of absent members.
 */
#include "sessionhost/host/public_projections.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/canonical/canonical.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {
namespace {

namespace time = platform::time;

// A receipt that passes the rules as it stands. Several values must agree in pairs: revision 2,
// workspace ws_1, the actor and the start each appear inside the session and outside it, so an
// edit to one side alone makes the receipt invalid.
core::SessionReceipt Receipt() {
  core::SessionReceipt r;
  r.schema_version = 3;
  r.session.session.session_id = "s-1";
  r.session.session.workspace_id = "ws_1";
  r.session.session.actor.actor_id = "actor_1";
  r.session.session.actor.kind = "agent";
  r.session.session.started_at = time::Instant::FromUnixMillis(1000);
  r.session.rsi_policy_revision = 2;
  r.workspace.workspace_id = "ws_1";
  r.actor = r.session.session.actor;
  r.status = "open";
  r.version = 3;
  r.rsi_policy.schema_version = 1;
  r.rsi_policy.revision = 2;
  r.rsi_policy.mode = "base";
  // 64 lower-case hex digits satisfy the digest pattern; the upper-case case below shows that the
  // same length in capitals does not.
  r.rsi_policy.behavior_policy_hash = std::string(64, 'a');
  r.rsi_policy.budget_policy_hash = std::string(64, 'b');
  r.rsi_policy.content_hash = std::string(64, 'c');
  // Copied from the session, because the two starts must be equal; the update at 2000 ms then lies
  // after the start at 1000 ms.
  r.started_at = r.session.session.started_at;
  r.updated_at = time::Instant::FromUnixMillis(2000);
  return r;
}

canonical::Object Execution(size_t members) {
  canonical::Object o{
      {"schema_version", canonical::Value(canonical::Int::NewInt(1))},
      {"policy_revision", canonical::Value(canonical::Int::NewInt(1))},
      {"kernel_isolation", canonical::Value("required")},
      {"risk_notice_revision", canonical::Value("2024-05")},
      {"owner_consent_receipt_id", canonical::Value(canonical::Null{})},
  };
  // The argument matters only above 5: Execution(5) gives the plain five members, Execution(6)
  // adds one that the public value refuses.
  if (members > 5) o.Set("extra", canonical::Value("x"));
  return o;
}

TEST(PolicyProjection, ReceiptRules) {
  struct Case {
    const char* name;
    std::function<void(core::SessionReceipt&)> edit;
    std::string error;  // empty: accepted
  };
  const std::string invalid(kInvalidPolicyReceipt);
  const Case cases[] = {
      {"plain", [](core::SessionReceipt&) {}, ""},
      {"paused", [](core::SessionReceipt& r) { r.status = "paused"; }, ""},
      {"archived", [](core::SessionReceipt& r) { r.status = "archived"; }, invalid},
      {"schema 2", [](core::SessionReceipt& r) { r.schema_version = 2; }, invalid},
      {"version 0", [](core::SessionReceipt& r) { r.version = 0; }, invalid},
      {"zero start",
       [](core::SessionReceipt& r) {
         // Both starts are cleared so that they still agree; what refuses the receipt is the zero
         // instant, not a mismatch.
         r.started_at = {};
         r.session.session.started_at = {};
       },
       invalid},
      {"updated before start",
       [](core::SessionReceipt& r) { r.updated_at = time::Instant::FromUnixMillis(999); }, invalid},
      {"upper-case hash",
       [](core::SessionReceipt& r) { r.rsi_policy.content_hash = std::string(64, 'C'); }, invalid},
      {"schema-1 policy with execution",
       [](core::SessionReceipt& r) { r.rsi_policy.execution = Execution(5); }, invalid},
      {"schema-2 policy without its execution hash",
       [](core::SessionReceipt& r) {
         // The execution policy is there but its digest is not, which schema 2 does not accept.
         r.rsi_policy.schema_version = 2;
         r.rsi_policy.execution = Execution(5);
       },
       invalid},
      {"schema-2 policy",
       [](core::SessionReceipt& r) {
         r.rsi_policy.schema_version = 2;
         r.rsi_policy.execution = Execution(5);
         r.rsi_policy.execution_policy_hash = std::string(64, 'e');
       },
       ""},
      {"sixth execution member",
       [](core::SessionReceipt& r) {
         // This receipt satisfies ValidPolicyReceipt, digest included. The refusal comes later,
         // from PublicSessionReceiptValue, which is why the expected message differs from the
         // other cases.
         r.rsi_policy.schema_version = 2;
         r.rsi_policy.execution = Execution(6);
         r.rsi_policy.execution_policy_hash = std::string(64, 'e');
       },
       "session host: private RSI execution field rejected"},
      {"root goal id without its goal", [](core::SessionReceipt& r) { r.root_goal_id = "goal-1"; },
       invalid},
      {"root goal of another workspace",
       [](core::SessionReceipt& r) {
         // Id and goal are both present and match, so the workspace ws_2 against ws_1 is the one
         // thing wrong.
         r.root_goal_id = "goal-1";
         r.root.emplace();
         r.root->goal_id = "goal-1";
         r.root->workspace_id = "ws_2";
       },
       invalid},
      {"revision out of step", [](core::SessionReceipt& r) { r.session.rsi_policy_revision = 1; },
       invalid},
      {"actor of another id", [](core::SessionReceipt& r) { r.actor.actor_id = "actor_2"; },
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::SessionReceipt r = Receipt();
    c.edit(r);
    // The empty braces give a default capability, which is the retired one.
    auto p = NewPolicyProjection(r, {});
    if (c.error.empty()) {
      // ASSERT_TRUE leaves the test on failure, so p is not read below when it holds an error.
      ASSERT_TRUE(p) << p.error().Message();
      auto text = p->MarshalJSON();
      ASSERT_TRUE(text) << text.error().Message();
      // The policy text unchanged, then the retired capability and nothing else.
      EXPECT_EQ(*text, "{\"policy\":" + p->policy +
                           ",\"rsi_execution_capability\":{\"schema_version\":1,"
                           "\"host_user_execution_available\":false,\"owner_unlock_active\":"
                           "false,\"session_consent_active\":false,"
                           "\"required_risk_notice_revision\":null}}");
      // The policy goes in as raw text, so the joined result is decoded once more as a whole.
      EXPECT_TRUE(canonical::Decode(*text));
      EXPECT_EQ(p->session_id, "s-1");
      EXPECT_EQ(p->workspace_id, "ws_1");
      EXPECT_EQ(p->actor_id, "actor_1");
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
  // One raised flag is enough to stop being retired. The receipt is valid, so the error can only
  // be about the capability.
  RetiredExecutionCapability live;
  live.owner_unlock_active = true;
  auto refused = NewPolicyProjection(Receipt(), live);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrInvalidRequest));

  PolicyProjection p = NewPolicyProjection(Receipt(), {}).value();
  // An unclosed brace is not JSON; the session id is still set, so the policy text alone causes
  // the error.
  p.policy = "{";
  EXPECT_EQ(p.MarshalJSON().error().Message(), kInvalidPolicyProjection);
  // Built anew, because the policy text was spoiled above and would give the same error without
  // the missing session id.
  p = NewPolicyProjection(Receipt(), {}).value();
  p.session_id.clear();
  EXPECT_EQ(p.MarshalJSON().error().Message(), kInvalidPolicyProjection);
}

// The argument is the part after the prefix; the tests pass 48 hex digits. The admission at 10 ms
// is what makes an update at 9 too early.
ChildTaskProjection Task(std::string id) {
  ChildTaskProjection t;
  t.id = "rsi_task_" + id;
  t.status = "in_progress";
  t.admitted_at_ms = 10;
  return t;
}

TEST(ChildTasks, Bounds) {
  const std::string id(48, 'a');
  struct Case {
    const char* name;
    std::function<void(ChildTasksProjection&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"plain", [](ChildTasksProjection&) {}, true},
      {"named with source",
       [](ChildTasksProjection& p) {
         p.tasks[0].display_name = "Reviewer";
         p.tasks[0].source_host_id = "codex";
       },
       true},
      {"name without source host",
       [](ChildTasksProjection& p) { p.tasks[0].display_name = "Reviewer"; }, false},
      {"name ending in a space",
       [](ChildTasksProjection& p) {
         // The trailing space makes 9 bytes that trim to 8, and the differing length refuses the
         // name. The source host is set, so the pair rule is met.
         p.tasks[0].display_name = "Reviewer ";
         p.tasks[0].source_host_id = "codex";
       },
       false},
      {"source not a harness",
       [](ChildTasksProjection& p) {
         p.tasks[0].display_name = "Reviewer";
         p.tasks[0].source_host_id = "vim";
       },
       false},
      {"schema 2", [](ChildTasksProjection& p) { p.schema_version = 2; }, false},
      {"257 tasks",
       [](ChildTasksProjection& p) {
         // Removes the starting task, so the loop alone decides the count: 257 here, one over the
         // limit, and 256 in the next case, which still passes.
         p.tasks.clear();
         for (int i = 0; i < 257; ++i) {
           // 48 digits and the closing null byte. %048x pads with zeros, so 255 becomes 46 zeros
           // and ff; the ids stay distinct and only the count can fail.
           char hex[49];
           std::snprintf(hex, sizeof hex, "%048x", i);
           p.tasks.push_back(Task(hex));
         }
       },
       false},
      {"256 tasks",
       [](ChildTasksProjection& p) {
         p.tasks.clear();
         for (int i = 0; i < 256; ++i) {
           char hex[49];
           std::snprintf(hex, sizeof hex, "%048x", i);
           p.tasks.push_back(Task(hex));
         }
       },
       true},
      {"repeated id", [](ChildTasksProjection& p) { p.tasks.push_back(p.tasks[0]); }, false},
      {"status", [](ChildTasksProjection& p) { p.tasks[0].status = "running"; }, false},
      {"updated before admission", [](ChildTasksProjection& p) { p.tasks[0].updated_at_ms = 9; },
       false},
      {"message acknowledged before creation",
       [](ChildTasksProjection& p) {
         // The last two values are created_at_ms and acknowledged_at_ms: 49 lies before 50. The
         // next case uses 50 for both and passes.
         ChildMessageProjection m{"parent_to_child",    "instruction",        1,  "acknowledged",
                                  std::string(64, 'd'), std::string(64, 'e'), 50, 49};
         p.tasks[0].latest_message = m;
       },
       false},
      {"message",
       [](ChildTasksProjection& p) {
         ChildMessageProjection m{
             "child_to_parent",    "result", 1, "acknowledged", std::string(64, 'd'),
             std::string(64, 'e'), 50,       50};
         p.tasks[0].latest_message = m;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildTasksProjection p;
    p.tasks.push_back(Task(id));
    c.edit(p);
    Status s = ValidateChildTasks(p);
    // Status holds a value on success, so has_value() is compared directly with ok.
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest));
    }
  }
}

// Sets reset_at_ms and leaves reset_after_ms absent, which meets the rule of exactly one. Cases
// break it by adding the second or clearing the first.
ProviderWindowProjection Window(std::string unit, double used, int64_t limit) {
  ProviderWindowProjection w;
  w.provenance = "provider_reported";
  w.unit = std::move(unit);
  w.used = used;
  w.limit = limit;
  w.observed_at_ms = 5;
  w.reset_at_ms = 9;
  return w;
}

TEST(RuntimeUsage, Bounds) {
  struct Case {
    const char* name;
    std::string host;
    std::function<void(RuntimeUsageProjection&)> edit;
    bool ok;
  };
  // Cost is left absent and the time is 5, so with three empty counts only provenance and time
  // remain, which is refused.
  const auto proved = [](std::optional<int64_t> in, std::optional<int64_t> out,
                         std::optional<int64_t> total) {
    return ProvedUsageProjection{"provider_reported", in, out, total, std::nullopt, 5};
  };
  // 1 + 2 = 3 keeps the sum right, so the outcome rests on the host and on the observed time: 7
  // passes, 0 does not.
  const auto runtime = [](int64_t observed) {
    return ProviderRuntimeUsageProjection{"provider_reported", 1, 2, 3, std::nullopt, observed};
  };
  const Case cases[] = {
      {"empty", "codex", [](RuntimeUsageProjection&) {}, true},
      {"10+5=15", "codex", [&](RuntimeUsageProjection& u) { u.usage = proved(10, 5, 15); }, true},
      {"10+5=16", "codex", [&](RuntimeUsageProjection& u) { u.usage = proved(10, 5, 16); }, false},
      {"session 10+5=16", "codex",
       [&](RuntimeUsageProjection& u) { u.provider_session_usage = proved(10, 5, 16); }, false},
      {"provenance only", "codex", [&](RuntimeUsageProjection& u) { u.usage = proved({}, {}, {}); },
       false},
      {"percent 100.5", "codex",
       [](RuntimeUsageProjection& u) { u.provider_window = Window("percent", 100.5, 100); }, false},
      {"percent 100", "codex",
       [](RuntimeUsageProjection& u) { u.provider_window = Window("percent", 100, 100); }, true},
      {"percent limit 99", "codex",
       [](RuntimeUsageProjection& u) { u.provider_window = Window("percent", 1, 99); }, false},
      {"token window 12.5", "codex",
       [](RuntimeUsageProjection& u) { u.provider_windows = {Window("tokens", 12.5, 100)}; },
       false},
      {"both reset members", "codex",
       [](RuntimeUsageProjection& u) {
         // Window already gave reset_at_ms, so the next line makes both reset members present.
         u.provider_window = Window("tokens", 12, 100);
         u.provider_window->reset_after_ms = 1;
       },
       false},
      {"no reset member", "codex",
       [](RuntimeUsageProjection& u) {
         u.provider_window = Window("tokens", 12, 100);
         u.provider_window->reset_at_ms.reset();
       },
       false},
      {"17 windows", "codex",
       [](RuntimeUsageProjection& u) { u.provider_windows.assign(17, Window("requests", 1, 10)); },
       false},
      {"estimated off claude_code", "codex",
       [](RuntimeUsageProjection& u) {
         // The next case has the same numbers and model but is provider_reported, and passes.
         u.context_window = ContextUsageProjection{"estimated", 10, 100, 5, "gpt-5", std::nullopt};
       },
       false},
      {"reported context", "codex",
       [](RuntimeUsageProjection& u) {
         u.context_window =
             ContextUsageProjection{"provider_reported", 10, 100, 5, "gpt-5", std::nullopt};
       },
       true},
      {"context limit 0", "codex",
       [](RuntimeUsageProjection& u) {
         // The used count 0 and the empty model id are both allowed; the limit of 0 is below its
         // minimum of 1.
         u.context_window = ContextUsageProjection{"provider_reported", 0, 0, 5, "", std::nullopt};
       },
       false},
      {"runtime usage on grok_build", "grok_build",
       [&](RuntimeUsageProjection& u) { u.provider_runtime_usage = runtime(7); }, true},
      {"runtime usage off grok_build", "codex",
       [&](RuntimeUsageProjection& u) { u.provider_runtime_usage = runtime(7); }, false},
      {"runtime usage at 0", "grok_build",
       [&](RuntimeUsageProjection& u) { u.provider_runtime_usage = runtime(0); }, false},
      {"turn cost beyond the bound", "codex",
       [](RuntimeUsageProjection& u) {
         // The cost is one above kMaxCost, while 1 + 1 = 2 keeps the token sum right.
         u.provider_turn_usage =
             ProviderTurnUsageProjection{"provider_reported", 1, 1, 2, 9000000000000001, 5};
       },
       false},
      {"repeated count name", "codex",
       [](RuntimeUsageProjection& u) {
         // The counts 1 and 2 differ, yet the shared name is enough to refuse the list. The absent
         // second list is valid.
         u.reconciliation = ReconciliationProjection{
             std::vector<CountProjection>{{"settled", 1}, {"settled", 2}}, std::nullopt};
       },
       false},
      {"another session", "codex", [](RuntimeUsageProjection& u) { u.session_id = "s-2"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeUsageProjection u;
    u.session_id = "s-1";
    // The same host goes into the projection and into the call below, so a refusal is never a host
    // mismatch. The session is fixed as "s-1", which the last case exploits by changing only the
    // projection.
    u.host_id = c.host;
    c.edit(u);
    Status s = ValidateRuntimeUsage(c.host, "s-1", u);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), kErrInvalidRequest));
    }
  }
}

TEST(RuntimeUsage, JSON) {
  RuntimeUsageProjection u;
  u.session_id = "s-1";
  u.host_id = "grok_build";
  u.provider_runtime_usage =
      ProviderRuntimeUsageProjection{"provider_reported", 1, 2, 3, std::nullopt, 7};
  u.context_window =
      ContextUsageProjection{"provider_reported", 10, 100, 5, "grok-4", std::nullopt};
  // An empty list, not an absent one; it is written as [] all the same.
  u.reconciliation = ReconciliationProjection{std::vector<CountProjection>{{"settled", 1}},
                                              std::vector<CountProjection>{}};
  // The provider windows, session usage and turn usage are not set and have no key in the text,
  // while usage and provider_window show null. The absent cost inside the runtime usage is null
  // too.
  EXPECT_EQ(RuntimeUsageJSON(u).value(),
            R"({"provider_runtime_usage":{"provenance":"provider_reported","input_tokens":1,)"
            R"("output_tokens":2,"total_tokens":3,"cost_usd_ticks":null,"observed_at_ms":7},)"
            R"("context_window":{"provenance":"provider_reported","used":10,"limit":100,)"
            R"("observed_at_ms":5,"model_id":"grok-4"},"schema_version":1,"session_id":"s-1",)"
            R"("host_id":"grok_build","usage":null,"provider_window":null,)"
            R"("reconciliation":{"status_counts":[{"name":"settled","count":1}],)"
            R"("usage_counts":[]}})");
}

}  // namespace
}  // namespace darovidiz::sessionhost::host
