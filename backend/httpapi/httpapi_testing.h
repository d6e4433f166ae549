// Test helpers of the continuity API: a Core fake that records what reached it and answers
// what the test set, and requests built without a network.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/testing_service.h"
#include "httpapi/httpapi.h"
#include "internal/canonical/canonical.h"
#include "platform/http/http.h"
#include "testutil/hostile_http.h"

namespace darovidiz::httpapi::httpapi_testing {

namespace http = platform::http;

// Shortens the return types below. Commands answer with an Outcome, while reads answer with the
// bare record or list.
template <class T>
using Outcome = core::Outcome<T>;

// Records every call (operation name, meta, argument) and answers with the set values; an
// operation whose answer is not set refuses as RefusingService does.
class RecordingService : public core::fakes::RefusingService {
 public:
  // One recorded operation, held as copies, so it can be inspected after the request that caused
  // it is gone. The CallContext is not kept.
  struct Call {
    std::string op;
    core::CommandMeta meta;
    // Holds the command or query under its exact type, which LastArg must name to get it back.
    std::any arg;
  };

  // In the order the calls took the lock. Answer appends under mu_ but Last reads without it, so
  // look here only when no call is still running.
  std::vector<Call> calls;
  // Checked before the set answers, so it wins over them; the failing call is still recorded.
  std::optional<errors::Error> fail;  // returned by every operation when set

  // Shared by CreateGoal, UpdateGoal and TransitionGoal, so Call::op is what tells them apart.
  // Answer copies it out, so it stays set for later calls.
  std::optional<Outcome<domain::Goal>> goal_outcome;
  std::optional<domain::Goal> goal;
  // An empty vector is a real answer, an empty list; only an unset optional makes the operation
  // refuse.
  std::optional<std::vector<domain::Goal>> goals;
  std::optional<std::vector<domain::EventRecord>> events;
  std::optional<std::vector<core::TimelineItem>> timeline;
  std::optional<std::vector<domain::Conflict>> conflicts;
  std::optional<Outcome<domain::Conflict>> conflict_outcome;
  std::optional<std::vector<domain::MemoryRecord>> memories;
  std::optional<Outcome<std::vector<domain::MemoryRecord>>> memory_outcome;
  std::optional<Outcome<core::CheckpointReceipt>> checkpoint_outcome;
  std::optional<Outcome<core::ResumeBundle>> resume_outcome;
  std::optional<Outcome<core::DriftCheckReceipt>> drift_outcome;
  std::optional<Outcome<core::DriftResolutionReceipt>> drift_resolution_outcome;
  std::optional<core::SessionBindingReceipt> binding;

  // The reference points into calls, so another recorded call may invalidate it. Before the first
  // call it is a blank Call with an empty op.
  const Call& Last() const {
    // Static because the function returns a reference, which a local object would not outlive.
    static const Call none;
    return calls.empty() ? none : calls.back();
  }
  template <class T>
  const T& LastArg() const {
    // The cast throws std::bad_any_cast unless T is the stored type: after CreateGoal,
    // LastArg<core::CreateGoalCommand>() works and LastArg<core::UpdateGoalCommand>() throws. It
    // throws as well when nothing was recorded, since arg is then empty.
    return std::any_cast<const T&>(Last().arg);
  }

  // Like the overrides after it, this only pairs an operation name with the field that answers it;
  // recording, failing and refusing happen in Answer.
  errors::Result<Outcome<domain::Goal>> CreateGoal(const core::CallContext&,
                                                   const core::CommandMeta& meta,
                                                   const core::CreateGoalCommand& cmd) override {
    return Answer("CreateGoal", meta, cmd, goal_outcome);
  }
  errors::Result<Outcome<domain::Goal>> UpdateGoal(const core::CallContext&,
                                                   const core::CommandMeta& meta,
                                                   const core::UpdateGoalCommand& cmd) override {
    return Answer("UpdateGoal", meta, cmd, goal_outcome);
  }
  errors::Result<Outcome<domain::Goal>> TransitionGoal(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::TransitionGoalCommand& cmd) override {
    return Answer("TransitionGoal", meta, cmd, goal_outcome);
  }
  errors::Result<domain::Goal> GetGoal(const core::CallContext&, const core::CommandMeta& meta,
                                       const core::GoalQuery& q) override {
    return Answer("GetGoal", meta, q, goal);
  }
  errors::Result<std::vector<domain::Goal>> ListGoals(const core::CallContext&,
                                                      const core::CommandMeta& meta,
                                                      const core::GoalListQuery& q) override {
    return Answer("ListGoals", meta, q, goals);
  }
  errors::Result<std::vector<domain::EventRecord>> History(const core::CallContext&,
                                                           const core::CommandMeta& meta,
                                                           const core::HistoryQuery& q) override {
    return Answer("History", meta, q, events);
  }
  // Takes the same query type as History, so LastArg<core::HistoryQuery>() fits both and only op
  // shows which one ran.
  errors::Result<std::vector<core::TimelineItem>> Timeline(const core::CallContext&,
                                                           const core::CommandMeta& meta,
                                                           const core::HistoryQuery& q) override {
    return Answer("Timeline", meta, q, timeline);
  }
  errors::Result<std::vector<domain::Conflict>> ListConflicts(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::ConflictQuery& q) override {
    return Answer("ListConflicts", meta, q, conflicts);
  }
  errors::Result<Outcome<domain::Conflict>> ResolveConflict(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::ResolveConflictCommand& cmd) override {
    return Answer("ResolveConflict", meta, cmd, conflict_outcome);
  }
  errors::Result<std::vector<domain::MemoryRecord>> QueryMemories(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::MemoryQuery& q) override {
    return Answer("QueryMemories", meta, q, memories);
  }
  errors::Result<Outcome<std::vector<domain::MemoryRecord>>> WriteMemory(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::WriteMemoryCommand& cmd) override {
    return Answer("WriteMemory", meta, cmd, memory_outcome);
  }
  errors::Result<Outcome<core::CheckpointReceipt>> Checkpoint(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::CheckpointCommand& cmd) override {
    return Answer("Checkpoint", meta, cmd, checkpoint_outcome);
  }
  errors::Result<Outcome<core::ResumeBundle>> ResumeGoal(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::ResumeGoalCommand& cmd) override {
    return Answer("ResumeGoal", meta, cmd, resume_outcome);
  }
  errors::Result<Outcome<core::DriftCheckReceipt>> CheckDrift(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::CheckDriftCommand& cmd) override {
    return Answer("CheckDrift", meta, cmd, drift_outcome);
  }
  errors::Result<Outcome<core::DriftResolutionReceipt>> ResolveDrift(
      const core::CallContext&, const core::CommandMeta& meta,
      const core::ResolveDriftCommand& cmd) override {
    return Answer("ResolveDrift", meta, cmd, drift_resolution_outcome);
  }
  // There is no command or query to record, so the int 0 stands in for it and arg is never empty
  // for a recorded call.
  errors::Result<core::SessionBindingReceipt> GetSessionBinding(
      const core::CallContext&, const core::CommandMeta& meta) override {
    return Answer("GetSessionBinding", meta, 0, binding);
  }

 private:
  // T is deduced from the optional passed in, so the field's type has to match the override's
  // return type: goal_outcome yields Result<Outcome<domain::Goal>>, goal yields
  // Result<domain::Goal>.
  template <class A, class T>
  errors::Result<T> Answer(std::string op, const core::CommandMeta& meta, const A& arg,
                           const std::optional<T>& answer) {
    // The handler may call the service from many threads at once. The lock does not cover a test
    // setting the answer fields, so set them before requests start.
    std::lock_guard lock(mu_);
    // Recorded ahead of both error returns, so a test can tell a call the Core refused from a
    // request that never reached it.
    calls.push_back(Call{op, meta, std::any(arg)});
    if (fail) return errors::Fail(*fail);
    // An operation the test did not prepare gives an error naming it, not a default-built value
    // that could pass for an answer.
    if (!answer) return errors::Fail(Refusal(op));
    return *answer;
  }
  std::mutex mu_;
};

// The identity headers the fake's callers send, with a session and a key.
inline std::vector<http::HeaderField> IdentityHeaders() {
  // MakeRequest uses this list by default, so a test of a missing or different header passes its
  // own. The hostile test sends the same fields to a live server.
  return {{"X-Vantorel-Workspace", "local"},
          {"X-Vantorel-Agent", "dashboard-browser"},
          {"X-Vantorel-Session", "s-1"},
          {"Idempotency-Key", "key-00000001"}};
}

// Splits the target at the first '?': "/v1/goals?a=b" gives path "/v1/goals" and raw_query "a=b",
// while target keeps the whole text. Nothing is percent-decoded or checked.
inline http::Request MakeRequest(std::string method, std::string target,
                                 std::optional<std::string> body = std::nullopt,
                                 std::vector<http::HeaderField> headers = IdentityHeaders()) {
  http::Request r;
  r.method = std::move(method);
  // Copied, not moved, because path and raw_query are still cut from target below.
  r.target = target;
  const size_t q = target.find('?');
  // Without a '?', q is npos and substr takes everything, so path equals target.
  r.path = target.substr(0, q);
  // The guard matters: npos + 1 wraps to 0, which would make the whole target the query.
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.headers = std::move(headers);
  // An empty string still counts as a body, with has_body set and no bytes; only nullopt means no
  // body.
  if (body) {
    r.has_body = true;
    r.body = std::move(*body);
  }
  return r;
}

// Runs the handler in the caller's thread with no server or socket between, so only the handler's
// own checks apply.
inline http::Response Send(http::Handler& h, const http::Request& r) {
  http::Response res;
  h.Serve(r, res);
  return res;
}

// The canonical text of a JSON document; the document must be valid.
inline std::string Canon(std::string_view json) {
  // Key order and spacing drop out, so expected JSON can be written freely: {"b": 1, "a": 2}
  // becomes {"a":2,"b":1}.
  auto v = canonical::Decode(json);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(v.has_value()) << json;
  if (!v) return "";
  return canonical::Encode(*v).value_or("");
}

// Already canonical, with sorted keys and no spaces, so it can be compared with an answer's body
// byte for byte.
inline constexpr std::string_view kValidationBody =
    R"({"code":"validation_error","detail":"Request validation failed.","errors":[],"status":422})";

// The table of hostile requests aimed at the continuity API on the port: every route, and a
// goal create as the write that must come to nothing. headers pass every check of the server.
inline testutil::HostileTarget ContinuityHostileTarget(
    uint16_t port, std::vector<std::pair<std::string, std::string>> headers) {
  testutil::HostileTarget target;
  target.port = port;
  target.headers = std::move(headers);
  // Kept by hand: a route added to the API is not in the table until it is listed here.
  target.routes = {
      {"POST", "/v1/goals"},
      {"GET", "/v1/goals"},
      {"GET", "/v1/sessions/current/binding"},
      {"POST", "/v1/memories"},
      {"POST", "/v1/memories/query"},
      {"POST", "/v1/resume"},
      {"POST", "/v1/drift/checks"},
      {"GET", "/v1/goals/{id}"},
      {"PATCH", "/v1/goals/{id}"},
      {"POST", "/v1/goals/{id}/transitions"},
      {"GET", "/v1/goals/{id}/history"},
      {"GET", "/v1/goals/{id}/timeline"},
      {"POST", "/v1/goals/{id}/checkpoints"},
      {"GET", "/v1/goals/{id}/conflicts"},
      {"POST", "/v1/conflicts/{id}/resolve"},
      {"POST", "/v1/drift/{id}/resolve"},
  };
  target.write_method = "POST";
  target.write_path = "/v1/goals";
  // Must stay a goal the Core accepts: the hostile test also sends it unaltered and expects 201,
  // which shows that the earlier refusals were not caused by the body.
  target.write_body =
      R"({"expected_stream_version":0,"title":"T","description":"D","criteria":)"
      R"([{"criterion_id":"c1","description":"x","updated_at":"2024-05-01T10:00:00Z"}]})";
  // The API's 500 answer carries "internal_error", and messages of the canonical decoder and
  // encoder contain "canonical JSON" or "UTF-8", so these texts in an answer point to a server
  // fault or a leaked message.
  target.forbidden_texts = {"internal_error", "UTF-8", "canonical JSON", "Internal Server Error"};
  return target;
}

}  // namespace darovidiz::httpapi::httpapi_testing
