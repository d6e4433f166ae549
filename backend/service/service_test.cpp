/*
 * Exercises the parts of the service that can be checked without a database: construction, the
 * choice of clock, generator and guard, the timestamp keys, the tokeniser, interface narrowing and
 * the unavailable fault. Services are built over a stub repository whose transactions fail, so a
 * result that depended on stored data could not pass unnoticed. Clocks and repositories are locals
 * declared before the service that points at them, because the service holds them by raw pointer.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/operations.h"

namespace darovidiz::service {
namespace {

// A repository that must never be reached: constructing the service touches none of it.
class UnusedRepository : public store::Repository {
 public:
  Status Close() override { return {}; }
  // Command and Read return an error without running their callbacks, so an operation that strayed
  // into a transaction would surface "unused" instead of the result a test expects. Close and Ping
  // simply succeed.
  Result<store::CommandResult> Command(const core::CallContext&, const store::Admission&,
                                       const store::CommandCallbacks&) override {
    return Fail("unused");
  }
  store::Dialect Dialect() const override { return store::Dialect::kSQLite; }
  Status Ping(const platform::sync::Context&) override { return {}; }
  Status Read(const core::CallContext&, const std::function<Status(store::Tx&)>&) override {
    return Fail("unused");
  }
};

TEST(ServiceTest, ConstructorsRequireARepository) {
  Result<Service> a = New(nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "service requires a repository");
  Result<Service> b = NewWithOptions(nullptr, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "service requires a repository");
  UnusedRepository repo;
  Result<Service> c = New(&repo);
  ASSERT_TRUE(c);
  // Comparing addresses shows that the service works through the caller's own object, not a copy
  // of it.
  EXPECT_EQ(&c->repository(), &repo);
  EXPECT_EQ(c->guard(), nullptr);
}

// The refusal happens when the time is read, not at construction: each service here is made
// successfully, and only its Now call fails for the two refused instants.
TEST(ServiceTest, NowRefusesTheZeroInstant) {
  UnusedRepository repo;
  const platform::time::FixedClock zero_clock(Instant::Zero());
  Options zero;
  zero.clock = &zero_clock;
  Result<Service> s = NewWithOptions(&repo, zero);
  ASSERT_TRUE(s);
  Result<Instant> t = s->Now();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "clock returned a zero timestamp");

  // This instant takes the comparison with kYearOne in Now, while the clock above takes the IsZero
  // branch. Both must end in the same message.
  const platform::time::FixedClock year_one_clock(
      platform::time::FromCivilUTC({1, 1, 1, 0, 0, 0, 0}));
  Options year_one;
  year_one.clock = &year_one_clock;
  Result<Service> y = NewWithOptions(&repo, year_one);
  ASSERT_TRUE(y);
  ASSERT_FALSE(y->Now());
  EXPECT_EQ(y->Now().error().Message(), "clock returned a zero timestamp");

  // 1714557600000250 microseconds is 1714557600 seconds plus 250 microseconds, so the equality
  // below would fail if Now dropped the part below a millisecond.
  const Instant fixed = Instant::FromUnixMicros(1714557600000250);
  const platform::time::FixedClock fixed_clock(fixed);
  Options at;
  at.clock = &fixed_clock;
  Result<Service> f = NewWithOptions(&repo, at);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Now());
  EXPECT_EQ(*f->Now(), fixed);
}

TEST(ServiceTest, DefaultClockHasWholeMicroseconds) {
  // One reading could fall on a whole microsecond by chance; a thousand make that an unlikely way
  // to pass. A reading with 123456789 nanoseconds, for example, must come back as 123456000, whose
  // remainder by 1000 is 0.
  for (int i = 0; i < 1000; ++i) {
    const Instant t = DefaultClock();
    ASSERT_EQ(t.nanos % 1000, 0) << t.nanos;
  }
  UnusedRepository repo;
  Result<Service> s = New(&repo);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Now());
  EXPECT_FALSE(s->Now()->IsZero());
}

TEST(ServiceTest, GeneratorIsTheDefaultOrTheGivenOne) {
  UnusedRepository repo;
  Options failing;
  // A generator may fail, and NewID has to hand its error on unchanged rather than fall back to
  // the default generator.
  failing.new_id = []() -> Result<std::string> { return Fail("entropy exhausted"); };
  Result<Service> s = NewWithOptions(&repo, failing);
  ASSERT_TRUE(s);
  Result<std::string> id = s->NewID();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "entropy exhausted");
  Result<Service> d = New(&repo);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->NewID());
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(d->NewID()->size(), 36u);
}

// Implements both verifier interfaces in one object, so narrowing from the runtime guard to the
// explicit child guard can succeed.
class BothVerifiers : public core::RuntimeGuardVerifier, public core::ExplicitChildGuardVerifier {
 public:
  Status VerifyChildAdmission(const core::CallContext&, const core::CommandMeta&,
                              const core::RuntimeGuardEvidence&,
                              const core::RSIPolicyReceipt&) const override {
    return {};
  }
  Status VerifyPolicy(const core::CallContext&, const core::CommandMeta&,
                      const core::RuntimeGuardEvidence&, const canonical::Value&,
                      const canonical::Value&, const canonical::Value&) const override {
    // The distinct message lets GuardVerifierIsOptional prove that a call made through guard()
    // lands in this object.
    return Fail("policy refused");
  }
  Status VerifyExplicitChildAdmission(const core::CallContext&, const core::CommandMeta&,
                                      const core::RuntimeGuardEvidence&,
                                      const core::RSIPolicyReceipt&, int64_t,
                                      std::string_view) const override {
    return {};
  }
};

// Lacks the explicit child interface, which makes it the case where guard() is set but
// explicit_child_guard() must still be null.
class PolicyOnly : public core::RuntimeGuardVerifier {
 public:
  Status VerifyChildAdmission(const core::CallContext&, const core::CommandMeta&,
                              const core::RuntimeGuardEvidence&,
                              const core::RSIPolicyReceipt&) const override {
    return {};
  }
  Status VerifyPolicy(const core::CallContext&, const core::CommandMeta&,
                      const core::RuntimeGuardEvidence&, const canonical::Value&,
                      const canonical::Value&, const canonical::Value&) const override {
    return {};
  }
};

TEST(ServiceTest, GuardVerifierIsOptional) {
  UnusedRepository repo;
  Result<Service> none = New(&repo);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->guard(), nullptr);
  // Narrowing starts from a null guard here and has to answer null rather than fail.
  EXPECT_EQ(none->explicit_child_guard(), nullptr);

  Options both;
  both.guard = std::make_shared<BothVerifiers>();
  Result<Service> full = NewWithOptions(&repo, both);
  ASSERT_TRUE(full);
  ASSERT_NE(full->guard(), nullptr);
  EXPECT_NE(full->explicit_child_guard(), nullptr);
  // The stub verifier ignores its arguments, so one empty object can stand for all three policy
  // values.
  const canonical::Value empty{canonical::Object()};
  Status refused = full->guard()->VerifyPolicy({}, {}, {}, empty, empty, empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "policy refused");

  Options policy;
  policy.guard = std::make_shared<PolicyOnly>();
  Result<Service> partial = NewWithOptions(&repo, policy);
  ASSERT_TRUE(partial);
  EXPECT_NE(partial->guard(), nullptr);
  EXPECT_EQ(partial->explicit_child_guard(), nullptr);
}

TEST(ServiceTest, TimestampKeysAreTheFifteen) {
  const auto& keys = RequestTimestampKeys();
  // Sorted order is the precondition of the binary search behind IsRequestTimestampKey, so it is
  // checked before the lookups.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (std::string_view k : keys) EXPECT_TRUE(IsRequestTimestampKey(k)) << k;
  // Near misses show that the match is exact: "expires_at" shares only the suffix, "created" is a
  // mere prefix of a key, and "valid_from " has a trailing space.
  for (std::string_view k : {"expires_at", "created", "valid_from ", "", "timestamp"}) {
    EXPECT_FALSE(IsRequestTimestampKey(k)) << k;
  }
}

// Hyphen and underscore hold a token together, while spaces, commas, "!" and the ellipsis
// character split it. The double space adds no empty token, the Japanese text stays one run
// because nothing separates its letters, and the Arabic-Indic digits count through the Unicode
// number class. Empty text and bare punctuation both give an empty list.
TEST(ServiceTest, MemoryTokensAreUnicodeWordRuns) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"deploy the api-gateway, v2_final!", {"deploy", "the", "api-gateway", "v2_final"}},
      {"Größe  naïve…日本語 ٣٤", {"Größe", "naïve", "日本語", "٣٤"}},
      {"...", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryTokens(c.text), c.want) << c.text;
}

// The service is the contract's Service and offers every narrow interface.
TEST(ServiceTest, IsTheContractWithEveryNarrowInterface) {
  UnusedRepository repo;
  Result<Service> s = New(&repo);
  ASSERT_TRUE(s);
  // Narrowing starts from the base reference, as it would for a caller that holds only a
  // core::Service.
  core::Service& contract = *s;
  EXPECT_NE(core::Narrow<core::FrontGoalAdmissionChecker>(contract), nullptr);
  EXPECT_NE(core::Narrow<core::GoalActiveTimeReader>(contract), nullptr);
  EXPECT_NE(core::Narrow<core::ExplicitChildAdmitter>(contract), nullptr);
  EXPECT_NE(core::Narrow<core::BasePolicyRootBinder>(contract), nullptr);
  EXPECT_NE(core::Narrow<core::TrustedSessionContextCapturer>(contract), nullptr);
  EXPECT_NE(core::Narrow<core::SessionReferenceContextReader>(contract), nullptr);
  // Service does not name this interface among its direct bases, so it has to be reached through
  // one of them.
  EXPECT_NE(core::Narrow<core::SessionContextReader>(contract), nullptr);
  EXPECT_NE(core::Narrow<core::SessionContextService>(contract), nullptr);
  EXPECT_NE(core::Narrow<core::SharedSessionContextSearcher>(contract), nullptr);
}

// The operations not offered yet answer the unavailable fault under their own operation names,
// and reach nothing of the repository (which fails every call with "unused").
TEST(ServiceTest, OperationsNotOfferedAnswerUnavailable) {
  UnusedRepository repo;
  Result<Service> made = New(&repo);
  ASSERT_TRUE(made);
  Service& s = *made;
  core::CallContext ctx;
  core::CommandMeta meta;
  meta.workspace.workspace_id = "w1";
  meta.actor.actor_id = "u1";
  meta.session_id = "s1";
  meta.idempotency_key = "key-0001";
  // Operations return different Result types; this reduces each to an optional error so that the
  // table can store them under one signature. Success becomes nullopt.
  auto error_of = [](const auto& result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    std::string_view operation;
    std::function<std::optional<Error>()> call;
  };
  // The lambdas capture s, ctx and meta by reference and run in the loop below, while those locals
  // are still alive. A further operation needs only its own row.
  const std::vector<Case> cases = {
      {core::kOpAdmitRSIChildSession, [&] { return error_of(s.AdmitChild(ctx, meta, {})); }},
  };
  for (const Case& c : cases) {
    std::optional<Error> err = c.call();
    // An operation that succeeded leaves err empty and stops the test here, before the error is
    // dereferenced.
    ASSERT_TRUE(err) << c.operation;
    const core::Fault* fault = core::FindFault(*err);
    ASSERT_NE(fault, nullptr) << c.operation;
    EXPECT_EQ(fault->code, core::kCodeOperationUnavailable) << c.operation;
    EXPECT_EQ(fault->status, 501) << c.operation;
    EXPECT_EQ(fault->detail, "operation \"" + std::string(c.operation) + "\" is not available");
    // The name in the fault must also be one that FindOperation knows, which ties the table's
    // constant to the registered operations.
    ASSERT_NE(core::FindOperation(c.operation), nullptr) << c.operation;
  }
}

}  // namespace
}  // namespace darovidiz::service
