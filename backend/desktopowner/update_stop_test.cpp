/*
 * Drives the handler through Serve with a fake stopper that counts its calls, and checks
 * UpdateStopCause directly against a table. The first four tests cover the life of an attempt:
 * shared, outliving its caller, failed for good, and retried after a timeout. The call counts
 * matter as much as the responses there, since they show whether the host was closed again or
 * merely waited for. The remaining tests cover refused requests and how error chains are
 * classified.
 */
#include "desktopowner/update_stop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acp/artifacts/bundle.h"
#include "acp/connection/failure_stage.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::desktopowner {
namespace {

namespace sync = platform::sync;
using namespace std::chrono_literals;

const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// A fake session host: Close blocks until released and counts its calls; WaitShutdown gives
// the configured result.
class FakeStopper : public Stopper {
 public:
  // Guards the counters and wait_error, which the attempt's detached thread uses while the test
  // thread reads or changes them.
  std::mutex mu;
  int closes = 0, waits = 0;
  // Left unset, it is not valid and Close returns at once; only tests that need a stop held in
  // progress set it.
  std::shared_future<void> release;
  std::optional<errors::Error> wait_error;
  std::promise<void> closing;  // set by the first Close

  errors::Status Close(const sync::Context&) override {
    {
      std::lock_guard lock(mu);
      // A promise may be fulfilled only once, and a second set_value would throw, hence the check
      // for the first call.
      if (++closes == 1) closing.set_value();
    }
    // Waits outside the lock, so that the mutex stays available while Close is held up.
    if (release.valid()) release.wait();
    return {};
  }
  errors::Status WaitShutdown(const sync::Context&) override {
    std::lock_guard lock(mu);
    ++waits;
    if (wait_error) return errors::Fail(*wait_error);
    return {};
  }
};

class Inner : public http::Handler {
 public:
  void Serve(const http::Request&, http::Response& response) override { response.body = "inner"; }
};

// Builds a request that passes every check, so that each test changes just the part it is about.
// The default context never ends on its own.
http::Request Post(sync::Context ctx = sync::Background()) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/desktop-owner/update-stop";
  r.remote_address = "127.0.0.1:4000";
  r.headers = {{std::string(kOwnerHeader), OwnerProof(kToken, kUpdateStopLabel)}};
  r.context = ctx;
  return r;
}

const std::string kSuccess =
    "{\"schema_version\":1,\"sessions_stopped\":true,\"harnesses_disconnected\":true,"
    "\"quiescent\":true}\n";

// Whichever thread gets in first starts the attempt, and the other finds it current, so one Close
// and one WaitShutdown serve both. The third request comes after the attempt finished and gets the
// stored result without a new call to the host.
TEST(UpdateStopTest, TwoConcurrentStopsShareOneCloseAndLaterOnesAnswerAtOnce) {
  auto fake = std::make_shared<FakeStopper>();
  std::promise<void> release;
  fake->release = release.get_future().share();
  // The bound of 30 seconds is far longer than the test should take, so a timeout seen in these
  // tests comes from the fake or the request, not from the clock.
  auto handler = UpdateStopHandler(std::make_shared<Inner>(), fake, kToken, 30s);
  http::Response a, b;
  std::thread first([&] { handler->Serve(Post(), a); });
  std::thread second([&] { handler->Serve(Post(), b); });
  // Until this is set Close cannot return, so no request can get its answer earlier.
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kSuccess);
  EXPECT_EQ(b.body, kSuccess);
  http::Response later;
  handler->Serve(Post(), later);
  EXPECT_EQ(later.body, kSuccess);
  // Both responses have been written by now, so the attempt is finished and the counters are
  // final.
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->closes, 1);
  EXPECT_EQ(fake->waits, 1);
}

// The request's context and the attempt's are separate: ending the first answers that caller with
// 504 but leaves the shutdown running.
TEST(UpdateStopTest, AClientThatLeavesEndsCanceledWhileTheAttemptGoesOn) {
  auto fake = std::make_shared<FakeStopper>();
  std::promise<void> release;
  fake->release = release.get_future().share();
  auto handler = UpdateStopHandler(std::make_shared<Inner>(), fake, kToken, 30s);
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  http::Response left;
  // The init capture gives the thread its own copy of the context, which is a structured binding
  // here.
  std::thread leaving([&, ctx = ctx] { handler->Serve(Post(ctx), left); });
  // The attempt has begun once the host's Close is called.
  fake->closing.get_future().wait();
  // Close is still blocked, so the attempt cannot have finished, and the end of the request's
  // context is what wakes the waiting handler.
  cancel();
  leaving.join();
  EXPECT_EQ(left.status, 504);
  EXPECT_EQ(left.body, "{\"cause_code\":\"canceled\",\"code\":\"update_stop_timeout\"}\n");
  // Lets the same attempt run to its end. The next request either waits for it or finds it
  // finished; both give success with Close called once.
  release.set_value();
  http::Response after;
  handler->Serve(Post(), after);
  EXPECT_EQ(after.body, kSuccess);
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->closes, 1);
}

// A failure that is not a timeout is stored for good. The second pass gets the same 409 body, and
// the counts of 1 show that it was not tried again.
TEST(UpdateStopTest, AFailedShutdownIsFinalAndClassified) {
  auto fake = std::make_shared<FakeStopper>();
  // The kind is an ACP timeout, not a context deadline, so the code is update_stop_failed with
  // status 409 and only the cause says "acp_timeout".
  fake->wait_error = acp::MakeError(acp::kKindTimeout, "session/cancel", std::nullopt, "");
  auto handler = UpdateStopHandler(std::make_shared<Inner>(), fake, kToken, 30s);
  for (int i = 0; i < 2; ++i) {
    http::Response r;
    handler->Serve(Post(), r);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"cause_code\":\"acp_timeout\",\"code\":\"update_stop_failed\"}\n");
  }
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->closes, 1);
  EXPECT_EQ(fake->waits, 1);
}

// The first attempt ends as a timeout, so the next request starts another that skips Close: one
// Close and two waits in total.
TEST(UpdateStopTest, ATimedOutAttemptIsReplacedByOneThatOnlyWaits) {
  auto fake = std::make_shared<FakeStopper>();
  // The attempt's own context is far from its deadline. The error returned by WaitShutdown is
  // enough to make the outcome a timeout.
  fake->wait_error = sync::kErrDeadlineExceeded;
  auto handler = UpdateStopHandler(std::make_shared<Inner>(), fake, kToken, 30s);
  http::Response r;
  handler->Serve(Post(), r);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "{\"cause_code\":\"deadline_exceeded\",\"code\":\"update_stop_timeout\"}\n");
  {
    // The fake's lock is needed because wait_error is also read from the attempts' threads.
    std::lock_guard lock(fake->mu);
    fake->wait_error.reset();
  }
  handler->Serve(Post(), r);
  EXPECT_EQ(r.body, kSuccess);
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->closes, 1);
  EXPECT_EQ(fake->waits, 2);
}

// Each case spoils one aspect of a valid request and expects the first check that catches it: 403
// for admission, 400 for the shape, 405 for the method.
TEST(UpdateStopTest, TheStricterOwnerCheckAndRequestShape) {
  auto fake = std::make_shared<FakeStopper>();
  auto handler = UpdateStopHandler(std::make_shared<Inner>(), fake, kToken, 30s);
  const std::string proof = OwnerProof(kToken, kUpdateStopLabel);
  struct Case {
    std::string name;
    std::function<void(http::Request&)> change;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"peer 127.0.0.2", [](http::Request& r) { r.remote_address = "127.0.0.2:1"; }, 403,
       "Forbidden\n"},
      {"peer ::1", [](http::Request& r) { r.remote_address = "::1:1"; }, 403, "Forbidden\n"},
      {"empty Origin line",
       [](http::Request& r) {
         // The lower-case name also shows that header names are matched without regard to case.
         r.headers.push_back({"origin", ""});
       },
       403, "Forbidden\n"},
      {"empty Sec-Fetch-Site",
       [](http::Request& r) {
         r.headers.push_back({"Sec-Fetch-Site", ""});
       },
       403, "Forbidden\n"},
      {"two owner lines",
       [&](http::Request& r) {
         // Both lines carry the right proof, so the refusal comes from their number alone.
         r.headers.push_back({std::string(kOwnerHeader), proof});
       },
       403, "Forbidden\n"},
      {"quiescence proof",
       [](http::Request& r) {
         // The token is right but the label is another one: a proof made for one endpoint does not
         // open this one.
         r.headers = {{std::string(kOwnerHeader), OwnerProof(kToken, kQuiescenceLabel)}};
       },
       403, "Forbidden\n"},
      {"percent-encoded path", [](http::Request& r) { r.target = "/desktop-owner/update%2Dstop"; },
       400, "Invalid request\n"},
      {"query",
       [](http::Request& r) {
         r.target += "?a=1";
         r.raw_query = "a=1";
       },
       400, "Invalid request\n"},
      {"one-byte body",
       [](http::Request& r) {
         r.body = "x";
         r.headers.push_back({"Content-Length", "1"});
       },
       400, "Invalid request\n"},
      {"GET", [](http::Request& r) { r.method = "GET"; }, 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = Post();
    c.change(r);
    http::Response response;
    handler->Serve(r, response);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // The header is set before any check, so refusals carry it as well.
    EXPECT_EQ(response.Header("Cache-Control"), "no-store");
  }
  // Without a desktop token, or without a stopper, nobody is admitted: not even the proof an
  // empty token would give.
  struct Unconfigured {
    const char* name;
    std::string token;
    std::shared_ptr<FakeStopper> stopper;
  };
  for (const Unconfigured& u : {Unconfigured{"no token", "", fake},
                                Unconfigured{"no stopper", std::string(kToken), nullptr}}) {
    SCOPED_TRACE(u.name);
    auto unconfigured = UpdateStopHandler(std::make_shared<Inner>(), u.stopper, u.token, 30s);
    http::Request r = Post();
    // The proof is computed from the same token the handler was given, so it would match. Only the
    // configured check can refuse these requests.
    r.headers = {{std::string(kOwnerHeader), OwnerProof(u.token, kUpdateStopLabel)}};
    http::Response response;
    unconfigured->Serve(r, response);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "Forbidden\n");
  }
  std::lock_guard lock(fake->mu);
  // Not one of the refused requests may have set off a shutdown.
  EXPECT_EQ(fake->closes, 0);
}

// A provider failure of the session host with its code.
class CodedFailure : public sessionhost::host::ProviderFailure {
 public:
  explicit CodedFailure(std::string code) : code_(std::move(code)) {}
  std::string FailureCode() const override { return code_; }
  bool OutcomeAmbiguous() const override { return false; }

 private:
  std::string code_;
};

// Makes an error that reports the given code, with an optional cause beneath it to test which of
// the two decides.
errors::Error Failure(std::string code, std::optional<errors::Error> cause = std::nullopt) {
  return errors::Error::WithDetail("provider", std::make_shared<CodedFailure>(std::move(code)),
                                   std::move(cause));
}

// Covers the order of the checks: runtime faults, then the first reported code, ACP kinds, context
// errors and errno. Several rows nest two sources so that a change of order would show up as a
// different cause.
TEST(UpdateStopTest, TheCauseTable) {
  struct Case {
    std::string name;
    errors::Error err;
    std::string want;
  };
  // In the joined row the plain member reports nothing and is passed over, so "acp_protocol" from
  // the second member wins over "acp_process" from the third.
  const std::vector<Case> cases = {
      {"busy fault", sessionhost::MakeFault("runtime_busy", 409, "busy"), "runtime_busy"},
      {"wrapped teardown fault",
       errors::Wrap(sessionhost::MakeFault("runtime_teardown_uncertain", 409, "x"), "close"),
       "runtime_teardown_uncertain"},
      {"other fault", sessionhost::MakeFault("session_conflict", 409, "x"), "unknown"},
      {"bundle code among causes",
       errors::Error::WithDetail(
           "bundle", std::make_shared<acp::BundleAttestationError>("permission_denied", "/p")),
       "permission_denied"},
      {"bundle code not a cause",
       errors::Error::WithDetail(
           "bundle", std::make_shared<acp::BundleAttestationError>("bundle_digest_mismatch", "/p")),
       "unknown"},
      {"provider code among causes", errors::Wrap(Failure("acp_timeout"), "close"), "acp_timeout"},
      {"provider code not a cause, over an ACP error",
       Failure("mcp_start_failed", acp::MakeError(acp::kKindTimeout, "read", std::nullopt, "")),
       "acp_timeout"},
      // The first reporter in the chain decides: a bundle failure over a provider failure.
      {"bundle code first",
       errors::Error::WithDetail(
           "bundle", std::make_shared<acp::BundleAttestationError>("bundle_digest_mismatch", "/p"),
           Failure("runtime_busy")),
       "unknown"},
      {"provider code first",
       Failure("acp_canceled",
               errors::Error::WithDetail("bundle", std::make_shared<acp::BundleAttestationError>(
                                                       "permission_denied", "/p"))),
       "acp_canceled"},
      {"joined: the first member that reports",
       *errors::Join({errors::Error("plain"), Failure("acp_protocol"), Failure("acp_process")}),
       "acp_protocol"},
      {"acp process", acp::MakeError(acp::kKindProcess, "spawn", std::nullopt, ""), "acp_process"},
      {"acp protocol wrapped",
       errors::Wrap(acp::MakeError(acp::kKindProtocol, "read", std::nullopt, ""), "host"),
       "acp_protocol"},
      {"deadline", sync::kErrDeadlineExceeded, "deadline_exceeded"},
      {"canceled wrapped", errors::Wrap(sync::kErrCanceled, "wait"), "canceled"},
      {"EACCES", errors::WithErrno("open", EACCES), "permission_denied"},
      {"plain", errors::Error("boom"), "unknown"},
  };
  // The row's name is printed on a mismatch, since the loop gives all rows the same line.
  for (const Case& c : cases) EXPECT_EQ(UpdateStopCause(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace darovidiz::desktopowner
