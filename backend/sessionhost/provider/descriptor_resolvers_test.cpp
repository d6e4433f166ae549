// The descriptor resolver over a loaded bundle and the deferred resolver around a verifier the
// test controls (it blocks, fails or returns a changed descriptor).
#include "sessionhost/provider/descriptor_resolvers.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <future>
#include <string>

#include "acp/artifacts/adapters.h"
#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/fault.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::provider {
namespace {

// Turns a short label into a well-formed digest, so a test can name the expected digest by its
// label.
std::string D(const std::string& name) { return platform::crypto::SHA256Hex(name); }

// Only "claude_code" selects the second descriptor; any other argument gives the codex one. The
// semantic digests g6 and c4 are the keys that Tables lists predecessors for.
acp::RuntimeDescriptor Descriptor(const std::string& host = "codex") {
  acp::RuntimeDescriptor d;
  d.schema_version = 1;
  d.format = "vantorel-acp-runtime-descriptor-v1";
  d.host_id = "codex";
  d.family = "codex-acp";
  d.package_name = "@agentclientprotocol/codex-acp";
  d.version = "1.13.1";
  d.runtime_kind = "bundled_node_acp";
  d.manifest_relative_path = "bundle/manifest.json";
  d.manifest_sha256 = std::string(64, 'a');
  d.artifact_root_relative_path = "bundle";
  d.entry_relative_path = "bundle/node_modules/@agentclientprotocol/codex-acp/dist/index.js";
  d.semantic_digest = D("g6");
  d.minimum_runtime_major = 22;
  d.launch_policy_revision = "codex-acp-launch-v1";
  d.auth_policy_revision = "codex-agent-auth-v1";
  d.public_task_projection_policy = "codex_subagent_activity_v1";
  d.automatic_auth_method_ids = {"chatgpt"};
  d.framework_prompt_transport = "codex-acp-1.13.1-addendum-v1";
  if (host == "claude_code") {
    d.host_id = "claude_code";
    d.family = "claude-agent-acp";
    d.package_name = "@agentclientprotocol/claude-agent-acp";
    d.version = "0.70.0";
    d.entry_relative_path =
        "bundle/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
    d.launch_policy_revision = "claude-dontask-ultracode-workflow-v1";
    d.auth_policy_revision = "claude-agent-auth-v1";
    d.public_task_projection_policy = "claude_agent_task_v1";
    d.semantic_digest = D("c4");
    d.framework_prompt_transport = "claude-acp-0.70.0-addendum-v1";
  }
  return d;
}

// The bundle takes its digest from the descriptor it is given, so a result is consistent in itself
// even for an altered descriptor. A test that needs a mismatch gets it by comparing with a
// different descriptor.
acp::LoadedRuntimeDescriptor Loaded(const acp::RuntimeDescriptor& d) {
  const std::string provider = d.host_id == "codex" ? "codex" : "claude";
  acp::PinnedArtifact artifact{"/opt/node/bin/node",
                               "/opt/runtime/" + d.entry_relative_path,
                               d.version,
                               d.semantic_digest,
                               "/w",
                               ""};
  auto pinned = std::make_shared<acp::PinnedAdapter>(provider, artifact, std::vector<std::string>{},
                                                     std::nullopt);
  acp::LaunchSpec spec;
  spec.provider = provider;
  spec.argv = {"/opt/node/bin/node", artifact.entry};
  spec.dir = "/w";
  spec.env = std::vector<std::string>{"HOME=/home/u"};
  acp::LoadedBundle bundle;
  bundle.manifest.host_id = d.host_id;
  bundle.manifest.family = d.family;
  bundle.manifest.package_version = d.version;
  bundle.semantic_digest = d.semantic_digest;
  bundle.adapter = std::make_shared<acp::LoadedAdapter>(pinned, spec);
  return {d, bundle};
}

// The composition's authority, faked: fixed digests, the predecessor interface proving a base
// per predecessor, and a hook a test can hold a resolution in.
class FakeAuthority : public ACPAuthorityResolver, public ACPPredecessorMCPAuthorityResolver {
 public:
  Result<RouteAuthority> ResolveACPAuthority(const sync::Context&, std::string_view,
                                             std::string_view session_id) override {
    // Runs before the answer is built, so a test can stop a resolution after the resolver was
    // picked and before its route exists.
    if (hold) hold();
    RouteAuthority a;
    a.workspace_authority_digest = D("workspace");
    a.os_principal_authority_digest = D("principal");
    a.provider_home_authority_digest = D("home");
    // The only digest that depends on the session, which lets a test tell what a change of session
    // alters.
    a.mcp_authority_digest = D("mcp " + std::string(session_id));
    // A value that must not reach the route: the resolver replaces it with the descriptor's
    // methods.
    a.auth_allowlist = {"ignored"};
    return a;
  }
  Result<std::string> ResolveACPPredecessorMCPAuthority(const sync::Context&, std::string_view,
                                                        std::string_view, std::string_view,
                                                        std::string_view p) override {
    // Refuses just the predecessor a test names in unproved; the others get a base digest derived
    // from their own digest.
    if (p == unproved) return errors::Fail(errors::Error("fake: cannot prove"));
    return D("base " + std::string(p));
  }
  std::function<void()> hold;
  std::string unproved;
};

// Gives g6 one predecessor and c4 four, so a test can cover both a single entry and a failure in
// the middle of a list.
ReleaseData Tables() {
  ReleaseData r;
  r.codex.direct_binding[5][D("g6")] = {D("g5")};
  r.claude.gen[3][D("c4")] = {D("c3"), D("c2"), D("c1"), D("c0")};
  return r;
}

const ACPRouteRequest kRequest{"codex", "ses_1", "", "", "", false};

TEST(DescriptorRouteResolverTest, RouteOfTheVerifiedBundle) {
  FakeAuthority authority;
  auto r = DescriptorRouteResolver::New({{"codex", Loaded(Descriptor())}}, &authority, Tables());
  ASSERT_TRUE(r) << r.error().Message();
  auto config = (*r)->ResolveACPRoute(sync::Background(), kRequest);
  ASSERT_TRUE(config) << config.error().Message();
  const acp::DurableRouteIdentity& id = *config->route.identity;
  // The expected value is computed independently of the resolver: the authority's base for ses_1
  // bound to the current descriptor g6.
  const std::string route_mcp =
      acp::AuthorityDigest("mcp-route", {{"base", D("mcp ses_1")}, {"descriptor", D("g6")}})
          .value();
  EXPECT_EQ(id.mcp_authority_digest, route_mcp);
  EXPECT_EQ(id.adapter_artifact_digest, D("g6"));
  EXPECT_EQ(id.auth_policy_allowlist, std::vector<std::string>{"chatgpt"});
  EXPECT_EQ(config->route.launch.framework_prompt_transport, "codex-acp-1.13.1-addendum-v1");
  EXPECT_TRUE(config->dynamic_discovery);
  EXPECT_FALSE(config->supports_ultracode);
  // One predecessor, g5, plus the current g6 itself.
  ASSERT_EQ(config->predecessor_mcp_digests.size(), 2u);
  EXPECT_EQ(config->predecessor_mcp_digests.at(D("g6")), route_mcp);
  // A predecessor's digest is bound to its own descriptor digest and its own proved base, not to
  // those of g6.
  EXPECT_EQ(
      config->predecessor_mcp_digests.at(D("g5")),
      acp::AuthorityDigest("mcp-route", {{"base", D("base " + D("g5"))}, {"descriptor", D("g5")}})
          .value());
  // Stable, and another session has another MCP digest only.
  auto again = (*r)->ResolveACPRoute(sync::Background(), kRequest);
  EXPECT_EQ(again->route.identity->Digest().value(), id.Digest().value());
  auto other = (*r)->ResolveACPRoute(sync::Background(), {"codex", "ses_2", "", "", "", false});
  // Works on a copy: once the MCP digest is put back, an equal identity digest shows that no other
  // part of the identity depends on the session.
  acp::DurableRouteIdentity moved = *other->route.identity;
  EXPECT_NE(moved.mcp_authority_digest, id.mcp_authority_digest);
  moved.mcp_authority_digest = id.mcp_authority_digest;
  EXPECT_EQ(moved.Digest().value(), id.Digest().value());

  auto missing = (*r)->ResolveACPRoute(sync::Background(), {"claude_code", "ses_1"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrNotFound));
  // Without predecessors there is no map.
  auto plain = DescriptorRouteResolver::New({{"codex", Loaded(Descriptor())}}, &authority, {});
  EXPECT_TRUE(
      (*plain)->ResolveACPRoute(sync::Background(), kRequest)->predecessor_mcp_digests.empty());
}

TEST(DescriptorRouteResolverTest, AClaudePredecessorTheAuthorityCannotProveFailsTheResolution) {
  FakeAuthority authority;
  // c2 is the second of the four predecessors of c4. One that can't be proved fails the whole
  // resolution instead of being dropped from the map, and the authority's message comes through
  // unchanged.
  authority.unproved = D("c2");
  auto r = DescriptorRouteResolver::New({{"claude_code", Loaded(Descriptor("claude_code"))}},
                                        &authority, Tables());
  ASSERT_TRUE(r);
  auto config = (*r)->ResolveACPRoute(sync::Background(), {"claude_code", "ses_1"});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "fake: cannot prove");
}

TEST(DescriptorRouteResolverTest, ConstructionRefusals) {
  FakeAuthority authority;
  acp::LoadedRuntimeDescriptor unloaded = Loaded(Descriptor());
  // The descriptor stays valid, so the refusal comes from the absent bundle alone.
  unloaded.bundle.reset();
  const std::string unverified =
      "descriptor route resolver received an unverified bundled descriptor";
  auto a = DescriptorRouteResolver::New({{"codex", unloaded}}, &authority);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), unverified);
  // Here the bundle is present but a codex descriptor sits under the key claude_code, which gives
  // the same refusal.
  auto b = DescriptorRouteResolver::New({{"claude_code", Loaded(Descriptor())}}, &authority);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), unverified);
  EXPECT_FALSE(DescriptorRouteResolver::New({}, &authority));
  EXPECT_FALSE(DescriptorRouteResolver::New({{"codex", Loaded(Descriptor())}}, nullptr));
}

// A verifier the test releases: it waits until released or cancelled, then answers.
class Verifier {
 public:
  Verifier() { Rearm(); }
  DescriptorVerifier Function() {
    // Captures this, so the Verifier must outlive the resolver. The tests declare it first; the
    // resolver is then destroyed before it and joins its thread on the way.
    return [this](const sync::Context& ctx) -> Result<acp::LoadedRuntimeDescriptor> {
      sync::Context gate;
      {
        std::lock_guard lock(mu_);
        ++calls_;
        // Copied under the lock, so a later Rearm can't swap the gate this call is waiting on.
        gate = gate_.ctx;
      }
      // Ends on cancellation of the run or on release of the gate, whichever comes first.
      auto wait = sync::WithCancel(ctx);
      sync::Context::Registration reg = gate.OnDone([c = wait.cancel] { c(); });
      wait.ctx.Wait();
      wait.cancel();
      // Cancellation is tested before the answer, so it wins even when the gate was released as
      // well. The flag lets a test see that the resolver's cancellation reached the verifier.
      if (ctx.Done()) {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        return errors::Fail(ctx.Err().error());
      }
      std::lock_guard lock(mu_);
      if (fail_) return errors::Fail(errors::Error("fake: bundle file changed"));
      return answer_;
    };
  }
  // The answer is stored before the gate opens, so a woken call reads the new one. The gate stays
  // open until Rearm, so later calls don't wait and get the same answer.
  void Release(Result<acp::LoadedRuntimeDescriptor> answer, bool fail = false) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    fail_ = fail;
    gate_.cancel();
  }
  // Must come before a retry whose "checking" state a test wants to see; with the old gate still
  // open, that run could finish at once.
  void Rearm() {
    std::lock_guard lock(mu_);
    gate_ = sync::WithCancel(sync::Background());
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  sync::WithCancelResult gate_;
  Result<acp::LoadedRuntimeDescriptor> answer_ = errors::Fail(errors::Error("unset"));
  bool fail_ = false;
  int calls_ = 0;
  bool cancelled_ = false;
};

// Joins code and status, as in "runtime_unavailable/503", so one comparison checks both. An error
// that is no fault gives its message, which then shows up in the failed expectation.
std::string FaultCode(const errors::Error& e) {
  const Fault* f = AsFault(e);
  return f ? f->code + "/" + std::to_string(f->status) : e.Message();
}

// Waits until the released run has ended: its end is the status leaving "checking", set under
// the resolver's mutex.
void AwaitRun(DeferredDescriptorRouteResolver& r) {
  while (r.AttestationStatus() == "checking") std::this_thread::yield();
}

TEST(DeferredDescriptorRouteResolverTest, CheckingReadyFailedAndRetry) {
  FakeAuthority authority;
  Verifier verifier;
  // The gate is closed, so the first run stays in "checking" until Release and the checks below
  // don't race it.
  auto r = DeferredDescriptorRouteResolver::New(sync::Background(), &authority, verifier.Function(),
                                                Descriptor(), Tables());
  ASSERT_TRUE(r) << r.error().Message();
  DeferredDescriptorRouteResolver& d = **r;
  EXPECT_EQ(d.AttestationStatus(), "checking");
  auto pending = d.ResolveACPRoute(sync::Background(), kRequest);
  ASSERT_FALSE(pending);
  EXPECT_EQ(FaultCode(pending.error()), "provider_attestation_pending/503");
  auto read_only = d.ResolveACPRouteReadOnly(sync::Background(), kRequest);
  ASSERT_FALSE(read_only);
  EXPECT_TRUE(errors::Is(read_only.error(), kErrUnsupported));
  EXPECT_FALSE(d.VerifiedReadBundle("codex"));
  d.RetryAttestation();  // nothing while checking

  // A verifier answering another semantic digest fails the run.
  acp::RuntimeDescriptor changed = Descriptor();
  // Loaded copies this digest into the bundle too, so descriptor and bundle agree with each other
  // and only the comparison with the expected descriptor fails.
  changed.semantic_digest = D("another");
  verifier.Release(Loaded(changed));
  AwaitRun(d);
  EXPECT_EQ(d.AttestationStatus(), "failed");
  auto failed = d.ResolveACPRoute(sync::Background(), kRequest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(FaultCode(failed.error()), "provider_attestation_failed/503");
  // Still one call: the retry made while checking started no run.
  EXPECT_EQ(verifier.Calls(), 1);

  // Retry from "failed" runs again.
  verifier.Rearm();
  // Also joins the first run's thread before starting the next one.
  d.RetryAttestation();
  EXPECT_EQ(d.AttestationStatus(), "checking");
  verifier.Release(Loaded(Descriptor()));
  AwaitRun(d);
  ASSERT_EQ(d.AttestationStatus(), "ready");
  EXPECT_EQ(verifier.Calls(), 2);
  auto ready = d.ResolveACPRoute(sync::Background(), kRequest);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->route.identity->adapter_artifact_digest, D("g6"));
  EXPECT_FALSE(ready->supports_ultracode);
  auto ready_read = d.ResolveACPRouteReadOnly(sync::Background(), kRequest);
  ASSERT_TRUE(ready_read);
  // Both paths lead to the same route identity.
  EXPECT_EQ(ready_read->route.identity->Digest().value(), ready->route.identity->Digest().value());
  EXPECT_TRUE(d.VerifiedReadBundle("codex"));
  EXPECT_FALSE(d.VerifiedReadBundle("claude_code"));
  d.RetryAttestation();  // nothing while ready
  EXPECT_EQ(verifier.Calls(), 2);
  // Both methods compare the host id before anything else, so a foreign host gets kErrNotFound
  // even from a ready resolver.
  for (bool read : {false, true}) {
    auto other = read ? d.ResolveACPRouteReadOnly(sync::Background(), {"claude_code", "ses_1"})
                      : d.ResolveACPRoute(sync::Background(), {"claude_code", "ses_1"});
    ASSERT_FALSE(other);
    EXPECT_TRUE(errors::Is(other.error(), kErrNotFound));
  }
  EXPECT_TRUE(d.Close(sync::Background()));
}

// The process's mapped memory in bytes (VmSize), as the kernel reports it.
int64_t MappedBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The label is seven characters long, and stoll skips the blanks after it and stops at the
    // unit. The kernel counts in kB: "VmSize: 20480 kB" becomes 20480 * 1024 = 20971520 bytes.
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) * 1024;
  }
  // Not found or not readable; the caller asserts a positive value, so the test fails instead of
  // comparing nonsense.
  return -1;
}

// The stack a new thread gets.
int64_t ThreadStackBytes() {
  pthread_attr_t attr;
  size_t size = 0;
  // A glibc extension that reads the process-wide default attributes, which std::thread uses as
  // well.
  if (pthread_getattr_default_np(&attr) != 0) return -1;
  (void)pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return static_cast<int64_t>(size);
}

// Retries of a failing verification leave no task behind: a task that ended but was never joined
// keeps its stack mapped, so sixty-four of them would map sixty-four stacks.
TEST(DeferredDescriptorRouteResolverTest, RetriesLeaveNoTaskBehind) {
  FakeAuthority authority;
  Verifier verifier;
  // Released before the resolver exists and never rearmed, so the first run and every retry fail
  // without waiting.
  verifier.Release(Loaded(Descriptor()), true);
  auto r = DeferredDescriptorRouteResolver::New(sync::Background(), &authority, verifier.Function(),
                                                Descriptor());
  ASSERT_TRUE(r) << r.error().Message();
  DeferredDescriptorRouteResolver& d = **r;
  AwaitRun(d);
  ASSERT_EQ(d.AttestationStatus(), "failed");
  const int64_t stack = ThreadStackBytes();
  ASSERT_GT(stack, 0);
  // Taken after one complete run, so what the first thread costs is already in the baseline and
  // only growth through retries counts.
  const int64_t before = MappedBytes();
  ASSERT_GT(before, 0);
  constexpr int kRetries = 64;
  for (int i = 0; i < kRetries; ++i) {
    d.RetryAttestation();
    // A retry does nothing while a run is checking, so each must end before the next or the call
    // count would fall short.
    AwaitRun(d);
    ASSERT_EQ(d.AttestationStatus(), "failed");
  }
  // One run from New and 64 retries make 65.
  EXPECT_EQ(verifier.Calls(), kRetries + 1);
  // Allows growth below 64 / 8 = 8 stacks, to leave room for other mappings. With 8 MiB stacks the
  // limit is 64 MiB, while 64 unjoined threads would hold 512 MiB.
  EXPECT_LT(MappedBytes() - before, kRetries / 8 * stack)
      << "mapped " << (MappedBytes() - before) / stack << " more thread stacks";
  EXPECT_TRUE(d.Close(sync::Background()));
}

TEST(DeferredDescriptorRouteResolverTest, AFailingVerifierAndConstruction) {
  FakeAuthority authority;
  Verifier verifier;
  auto r = DeferredDescriptorRouteResolver::New(sync::Background(), &authority, verifier.Function(),
                                                Descriptor());
  ASSERT_TRUE(r);
  // Released after New this time; the run may or may not have reached the gate yet, and fails
  // either way.
  verifier.Release(Loaded(Descriptor()), true);
  AwaitRun(**r);
  EXPECT_EQ((*r)->AttestationStatus(), "failed");

  const std::string refused =
      "deferred descriptor route requires pinned bundle authority and live host ownership";
  acp::RuntimeDescriptor external = Descriptor();
  external.runtime_kind = "external_cli_acp";
  auto cancelled = sync::WithCancel(sync::Background());
  cancelled.cancel();
  // Each case spoils one argument and keeps the rest usable, so each refusal is traced to that
  // argument. The name is printed when an expectation fails.
  struct Case {
    const char* name;
    sync::Context ctx;
    ACPAuthorityResolver* authority;
    bool verify;
    acp::RuntimeDescriptor descriptor;
  };
  const std::vector<Case> cases = {
      {"external runtime", sync::Background(), &authority, true, external},
      {"cancelled context", cancelled.ctx, &authority, true, Descriptor()},
      {"no authority", sync::Background(), nullptr, true, Descriptor()},
      {"no verifier", sync::Background(), &authority, false, Descriptor()},
  };
  for (const Case& c : cases) {
    auto made = DeferredDescriptorRouteResolver::New(
        c.ctx, c.authority, c.verify ? verifier.Function() : DescriptorVerifier{}, c.descriptor);
    // All four share one message, and no resolver or thread is created.
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Message(), refused) << c.name;
  }
}

TEST(DeferredDescriptorRouteResolverTest, CloseDuringARunCancelsTheVerifier) {
  FakeAuthority authority;
  Verifier verifier;
  auto r = DeferredDescriptorRouteResolver::New(sync::Background(), &authority, verifier.Function(),
                                                Descriptor());
  ASSERT_TRUE(r);
  // The gate is never released, so only the cancellation from Close can end the run. Close returns
  // after the run has ended, which is why the flag can be read without waiting.
  ASSERT_TRUE((*r)->Close(sync::Background()));
  EXPECT_TRUE(verifier.Cancelled());
  EXPECT_EQ((*r)->AttestationStatus(), "failed");
  auto after = (*r)->ResolveACPRoute(sync::Background(), kRequest);
  ASSERT_FALSE(after);
  EXPECT_EQ(FaultCode(after.error()), "runtime_unavailable/503");
  (*r)->RetryAttestation();
  // A retry after the close starts no run, so the verifier was called just once.
  EXPECT_EQ(verifier.Calls(), 1);
  EXPECT_EQ((*r)->AttestationStatus(), "failed");
}

TEST(DeferredDescriptorRouteResolverTest, CloseRacingAReadyResolution) {
  // Both variants meet the same close but report it differently, so each needs its own pass with
  // fresh promises and a fresh resolver.
  for (bool read_only : {false, true}) {
    FakeAuthority authority;
    Verifier verifier;
    auto r = DeferredDescriptorRouteResolver::New(sync::Background(), &authority,
                                                  verifier.Function(), Descriptor());
    ASSERT_TRUE(r);
    verifier.Release(Loaded(Descriptor()));
    AwaitRun(**r);
    ASSERT_EQ((*r)->AttestationStatus(), "ready");
    // The resolution is held inside the authority until the resolver is closed.
    std::promise<void> entered, go;
    // A shared future can be copied, which std::function requires of the lambda that captures it.
    std::shared_future<void> go_f = go.get_future().share();
    // Installed once the run has ended. A promise can be set only once, which holds because a
    // resolution asks the authority for the session a single time.
    authority.hold = [&entered, go_f] {
      entered.set_value();
      go_f.wait();
    };
    auto resolving = std::async(std::launch::async, [&] {
      return read_only ? (*r)->ResolveACPRouteReadOnly(sync::Background(), kRequest)
                       : (*r)->ResolveACPRoute(sync::Background(), kRequest);
    });
    // From here the resolution has passed its first state check and holds its own reference to the
    // verified resolver.
    entered.get_future().wait();
    // Returns although the resolution is still held: Close waits for the verification run, not for
    // resolutions in flight.
    ASSERT_TRUE((*r)->Close(sync::Background()));
    // Let go only after the close, so the resolution builds its route and then meets the closed
    // state in its final check.
    go.set_value();
    auto out = resolving.get();
    ASSERT_FALSE(out) << read_only;
    if (read_only) {
      // The read-only path checks the state again under the mutex and reports any change as a
      // conflict.
      EXPECT_TRUE(errors::Is(out.error(), kErrConflict));
    } else {
      // The ordinary path returns the error of the resolver's own context, although the caller's
      // context was never cancelled.
      EXPECT_TRUE(errors::Is(out.error(), sync::kErrCanceled)) << out.error().Message();
    }
  }
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
