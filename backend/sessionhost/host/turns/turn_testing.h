// Test support of the turn pipeline: a test provider fake that records each ProviderRequest and
// answers with a scripted outcome (completed, failed, ambiguous, or slow until released or
// cancelled), a private MCP descriptor factory fake, and a fixture with the real Core on SQLite,
// the real budget ledger and policy controller, and real runtime store and journal files.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "runtimepolicy/controller/controller_testing.h"
#include "sessionhost/host/host_testing.h"
#include "sessionhost/host/turns/turn.h"

namespace darovidiz::sessionhost::host::testing {

// A provider failure with a code and whether the runtime may have acted.
class TestProviderFailure : public ProviderFailure {
 public:
  TestProviderFailure(std::string code, bool ambiguous)
      : code_(std::move(code)), ambiguous_(ambiguous) {}
  std::string FailureCode() const override { return code_; }
  bool OutcomeAmbiguous() const override { return ambiguous_; }

 private:
  std::string code_;
  bool ambiguous_;
};

// A provider failure that also names the stage it failed at.
class StagedProviderFailure : public TestProviderFailure, public ProviderFailureStage {
 public:
  StagedProviderFailure(std::string code, bool ambiguous, std::string stage)
      : TestProviderFailure(std::move(code), ambiguous), stage_(std::move(stage)) {}
  std::string FailureStage() const override { return stage_; }

 private:
  std::string stage_;
};

class RecordingTestProvider : public FullTestProvider, public TargetSessionProvider {
 public:
  Status RetirePreparedTargetSession(const TargetSessionReceipt& receipt) override {
    std::lock_guard lock(turn_mu);
    retired_targets.push_back(receipt.provider_handle);
    return {};
  }
  Result<ProviderOutcome> Submit(const sync::Context& ctx, ProviderRequest request) override {
    std::unique_lock lock(turn_mu);
    requests.push_back(request);
    deadlines.push_back(ctx.Deadline());
    contexts.push_back(ctx);
    const std::string how = answer;
    ++submitted;
    cv.notify_all();
    if (how == "stuck") {  // ignores cancellation
      cv.wait(lock, [&] { return released; });
    }
    if (how == "slow") {
      while (!released && !ctx.Done()) {
        lock.unlock();
        (void)ctx.WaitFor(std::chrono::milliseconds(20));
        lock.lock();
      }
      if (!released) {
        ++returned;
        cv.notify_all();
        if (after_cancel == "ambiguous") return ProviderOutcome{"completed", "", {}, true, "", ""};
        if (after_cancel == "error_ambiguous") {
          return errors::Fail(errors::Error::WithDetail(
              "provider failed", std::make_shared<TestProviderFailure>("acp_timeout", true)));
        }
        return ProviderOutcome{"running", "", {}, false, "", ""};
      }
    }
    ++returned;
    cv.notify_all();
    lock.unlock();
    if (request.on_event) {
      ProviderEvent e;
      e.kind = "assistant_delta";
      e.text = how == "oversized_event" ? std::string(4097, 'x') : "done";
      request.on_event(e);
      if (how == "oversized_event") {
        e.text = "later";
        request.on_event(e);
      }
    }
    if (during_turn) during_turn(request);
    if (failure) return errors::Fail(*failure);
    if (outcome) return *outcome;
    if (how == "error_known" || how == "error_ambiguous") {
      return errors::Fail(errors::Error::WithDetail(
          "provider failed",
          std::make_shared<TestProviderFailure>("acp_timeout", how == "error_ambiguous")));
    }
    if (how == "error_ambiguous_handle" || how == "error_ambiguous_bad_handle") {
      ProviderOutcome carried;
      carried.provider_handle = how == "error_ambiguous_handle" ? "acph_test_handle" : "bad handle";
      carried.ambiguous = true;
      carried.reason_code = "acp_timeout";
      return errors::Fail(WithProviderOutcome(
          errors::Error::WithDetail("provider failed",
                                    std::make_shared<TestProviderFailure>("acp_timeout", true)),
          carried));
    }
    if (how == "cancelled")
      return ProviderOutcome{"cancelled", "acph_test_handle", {}, false, "", ""};
    if (how == "no_handle") return ProviderOutcome{"completed", "", {"done"}, false, "", ""};
    if (how == "proved_failure")
      return ProviderOutcome{"failed", "acph_test_handle", {"no"}, false, "", ""};
    if (how == "failed") return ProviderOutcome{"failed", "", {}, false, "", ""};
    if (how == "ambiguous") return ProviderOutcome{"completed", "", {}, true, "", ""};
    ProviderOutcome done{"completed", "acph_test_handle", {"done"}, false, "", ""};
    done.usage = usage;
    return done;
  }
  Result<bool> Cancel(const sync::Context&, std::string_view turn_id) override {
    std::lock_guard lock(turn_mu);
    cancels.emplace_back(turn_id);
    return false;
  }
  void Release() {
    std::lock_guard lock(turn_mu);
    released = true;
    cv.notify_all();
  }
  void WaitSubmitted(int n) {
    std::unique_lock lock(turn_mu);
    cv.wait(lock, [&] { return submitted >= n; });
  }
  void WaitReturned(int n) {
    std::unique_lock lock(turn_mu);
    cv.wait(lock, [&] { return returned >= n; });
  }
  std::vector<ProviderRequest> Requests() {
    std::lock_guard lock(turn_mu);
    return requests;
  }

  std::mutex turn_mu;
  std::condition_variable cv;
  std::vector<ProviderRequest> requests;
  std::vector<std::optional<sync::TimePoint>> deadlines;
  std::vector<sync::Context> contexts;
  std::string answer = "completed";
  // What a "slow" answer ends with once cancelled: "running" (an end it never proved),
  // "ambiguous" (an outcome it cannot tell) or "error_ambiguous" (a failure that may have run).
  std::string after_cancel = "running";
  // The usage a completed outcome carries.
  std::optional<ProviderUsage> usage;
  // Run in Submit after the scripted event, before the answer (as a runtime reporting edits).
  std::function<void(const ProviderRequest&)> during_turn;
  // When set, the answer in place of the scripted one: this error, else this outcome.
  std::optional<errors::Error> failure;
  std::optional<ProviderOutcome> outcome;
  bool released = false;
  int submitted = 0;
  int returned = 0;
  // The turns the host asked to cancel.
  std::vector<std::string> cancels;
  // The handles of the prepared target sessions the host retired.
  std::vector<std::string> retired_targets;
};

class TestDescriptorFactory : public MCPDescriptorFactory {
 public:
  Result<acp::MCPServerStdio> Descriptor(const sync::Context&,
                                         const MCPDescriptorRequest& request) override {
    last = request;
    ++calls;
    acp::MCPServerStdio d;
    d.name = name;
    d.command = "/usr/bin/env";
    d.args = {"vantorel-mcp", "--session", request.session_id};
    if (request.vantorel_link) {
      const domain::SessionContext& owner = request.core_session.session.session;
      d.args = {"mcp",         "--vantorel-link-only", "--session", request.session_id,
                "--workspace", owner.workspace_id,     "--agent",   owner.actor.actor_id};
    }
    if (edit) edit(d);
    d.authority_digest = platform::crypto::SHA256Hex(request.session_id);
    return d;
  }
  std::string name = "vantorel";
  // Changes each descriptor before it is returned.
  std::function<void(acp::MCPServerStdio&)> edit;
  MCPDescriptorRequest last;
  int calls = 0;
};

// The real journal adapter, failing the appends and reads a test names.
class FailingJournal : public Journal {
 public:
  explicit FailingJournal(Journal* inner) : inner_(inner) {}
  Result<sessionjournal::Progress> Progress(const sync::Context& ctx,
                                            const sessionjournal::Identity& id,
                                            int64_t cursor) override {
    if (on_progress) on_progress();
    if (fail_progress) return errors::Fail(errors::Error("journal progress unreadable"));
    return inner_->Progress(ctx, id, cursor);
  }
  Status MarkAmbiguous(const sync::Context& ctx, const sessionjournal::Identity& id,
                       std::string_view reason) override {
    if (fail_mark) return errors::Fail(errors::Error("ambiguity mark refused"));
    return inner_->MarkAmbiguous(ctx, id, reason);
  }
  Result<sessionjournal::BeginResult> Begin(
      const sync::Context& ctx, const sessionjournal::Identity& id,
      const std::optional<sessionjournal::BehaviorReceipt>& behavior,
      const std::optional<std::string>& input) override {
    if (fail_begin) return errors::Fail(errors::Error("journal begin refused"));
    if (before_begin) before_begin(id, behavior);
    auto begun = inner_->Begin(ctx, id, behavior, input);
    if (after_begin) after_begin(id);
    return begun;
  }
  Status Complete(const sync::Context& ctx, const sessionjournal::Identity& id,
                  std::string_view receipt, std::string_view status) override {
    if (fail_complete) return errors::Fail(errors::Error("journal completion refused"));
    return inner_->Complete(ctx, id, receipt, status);
  }
  Status AppendEvent(const sync::Context& ctx, const sessionjournal::Identity& id,
                     const sessionjournal::PublicEvent& e) override {
    const std::string what = e.execution ? e.execution->stage : e.phase;
    if (on_append) on_append(what);
    if (!fail_append.empty() && what == fail_append)
      return errors::Fail(errors::Error("journal append refused"));
    Status s = inner_->AppendEvent(ctx, id, e);
    if (after_append) after_append(what);
    return s;
  }
  Result<sessionjournal::Entry> Resolve(const sync::Context& ctx,
                                        const sessionjournal::Scope& scope, std::string_view handle,
                                        std::string_view key) override {
    return inner_->Resolve(ctx, scope, handle, key);
  }
  Status MarkAccepted(const sync::Context& ctx, const sessionjournal::Identity& id) override {
    // Progress fails only once the turn runs: preparation reads it before.
    Status s = inner_->MarkAccepted(ctx, id);
    return s;
  }
  Status RequestCancel(const sync::Context& ctx, const sessionjournal::Identity& id) override {
    return inner_->RequestCancel(ctx, id);
  }
  std::string fail_append;  // a phase or an execution stage
  // Told each append's phase or execution stage before it is made, and after.
  std::function<void(const std::string&)> on_append;
  std::function<void(const std::string&)> after_append;
  // Run before each progress read.
  std::function<void()> on_progress;
  bool fail_progress = false;
  bool fail_complete = false;
  bool fail_begin = false;
  bool fail_mark = false;
  // Run around each begin (another writer of the same entry, a cancel landing after it).
  std::function<void(const sessionjournal::Identity&,
                     const std::optional<sessionjournal::BehaviorReceipt>&)>
      before_begin;
  std::function<void(const sessionjournal::Identity&)> after_begin;

 private:
  Journal* inner_;
};

// The real journal adapter, with each ambiguity mark told to a waiting test.
class SignallingJournal : public Journal {
 public:
  explicit SignallingJournal(Journal* inner) : inner_(inner) {}
  Result<sessionjournal::Progress> Progress(const sync::Context& ctx,
                                            const sessionjournal::Identity& id,
                                            int64_t cursor) override {
    return inner_->Progress(ctx, id, cursor);
  }
  Status MarkAmbiguous(const sync::Context& ctx, const sessionjournal::Identity& id,
                       std::string_view reason) override {
    Status s = inner_->MarkAmbiguous(ctx, id, reason);
    std::lock_guard lock(mu);
    marks.emplace_back(reason);
    cv.notify_all();
    return s;
  }
  Result<sessionjournal::BeginResult> Begin(
      const sync::Context& ctx, const sessionjournal::Identity& id,
      const std::optional<sessionjournal::BehaviorReceipt>& behavior,
      const std::optional<std::string>& input) override {
    return inner_->Begin(ctx, id, behavior, input);
  }
  Status Complete(const sync::Context& ctx, const sessionjournal::Identity& id,
                  std::string_view receipt, std::string_view status) override {
    return inner_->Complete(ctx, id, receipt, status);
  }
  Status AppendEvent(const sync::Context& ctx, const sessionjournal::Identity& id,
                     const sessionjournal::PublicEvent& e) override {
    return inner_->AppendEvent(ctx, id, e);
  }
  Result<sessionjournal::Entry> Resolve(const sync::Context& ctx,
                                        const sessionjournal::Scope& scope, std::string_view handle,
                                        std::string_view key) override {
    return inner_->Resolve(ctx, scope, handle, key);
  }
  Status MarkAccepted(const sync::Context& ctx, const sessionjournal::Identity& id) override {
    return inner_->MarkAccepted(ctx, id);
  }
  Status RequestCancel(const sync::Context& ctx, const sessionjournal::Identity& id) override {
    return inner_->RequestCancel(ctx, id);
  }
  void WaitMarks(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return marks.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> marks;

 private:
  Journal* inner_;
};

inline Capability ModelsCapability(std::string host) {
  Capability cap;
  cap.host_id = host;
  cap.authenticated = true;
  cap.mcp_stdio = true;
  ModelCapability m;
  m.id = "gpt-5";
  m.label = "GPT-5";
  m.efforts = {"low", "high"};
  m.default_effort = "low";
  cap.models = {m};
  return cap;
}

}  // namespace darovidiz::sessionhost::host::testing
