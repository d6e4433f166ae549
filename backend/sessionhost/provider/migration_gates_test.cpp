// The migration gates over synthetic predecessor tables of the shapes a release holds.
#include "sessionhost/provider/migration_gates.h"

#include <gtest/gtest.h>

#include <functional>

#include "acp/route/authority.h"
#include "acp/route/route_testing.h"
#include "platform/crypto/crypto.h"
#include "sessionhost/host/turns/framework.h"
#include "sessionhost/provider/framework_receipts.h"

namespace darovidiz::sessionhost::provider {
namespace {

// Hashing a short name gives a value of the form that Hex accepts, so tests can speak of "g1" or
// "c3". The prefix in Mcp keeps an artifact's MCP digest different from the artifact digest
// itself.
std::string D(const std::string& name) { return platform::crypto::SHA256Hex(name); }
std::string Mcp(const std::string& name) { return D("mcp " + name); }

// Repeated here because the gates' own constants sit in an unnamed namespace of another source;
// the two sets must stay equal.
const std::string kV1 = "codex-acp-launch-v1";
const std::string kV2 = "codex-acp-launch-v2-session-mcp";
const std::string kV3 = "codex-acp-launch-v3-session-mcp-ready";
const std::string kV4 = "codex-acp-launch-v4-direct-session-binding";

std::vector<std::string> Ds(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(D(n));
  return out;
}

// Builds one history per host, with lists running from the newest predecessor to the oldest. The
// direct-binding lists have the lengths the gate demands: 4 at index 0, 5 at index 1, 1 at index 5
// and 2 at index 9.
ReleaseData Tables() {
  ReleaseData r;
  r.frameworks = {D("framework 2"), D("framework 3"), D("framework 4")};
  CodexPredecessors& c = r.codex;
  c.runtime[D("g2")] = Ds({"g1", "g0"});
  c.runtime[D("g1")] = Ds({"g0"});
  c.runtime113[D("g3")] = Ds({"g2", "g1"});
  c.mcp_ready[D("g4")] = Ds({"g3", "g2", "g1"});
  c.direct_binding[0][D("g5")] = Ds({"g4", "g3", "g2", "g1"});
  c.direct_binding[1][D("g6")] = Ds({"g5", "g4", "g3", "g2", "g1"});
  c.direct_binding[5][D("g10")] = Ds({"g9"});
  c.direct_binding[9][D("e4")] = Ds({"e3", "e2"});
  c.usage_metering[D("u1")] = Ds({"u0"});
  ClaudePredecessors& cl = r.claude;
  cl.gen[0][D("c1")] = Ds({"c0"});
  cl.gen[1][D("c2")] = Ds({"c1"});
  cl.gen[2][D("c3")] = Ds({"c2", "c1", "c0"});
  cl.gen[3][D("c4")] = Ds({"c3", "c2", "c1", "c0"});
  return r;
}

// The identity of generation gen, used both for current routes and, through HandleOf, for the
// routes that handles were recorded on. A gate accepts when it rebuilds the second from the first.
acp::DurableRouteIdentity CodexIdentity(const std::string& version, const std::string& gen,
                                        const std::string& launch) {
  acp::DurableRouteIdentity id = acp::TestIdentity("codex", "app-server-v1", D(gen));
  id.adapter_family = "codex-acp";
  id.adapter_version = version;
  // Has to agree with the provider runtime's artifact digest, or CodexRoute refuses the route
  // before a predecessor is looked at.
  id.adapter_artifact_digest = D(gen);
  id.provider_runtime_family = "codex-app-server";
  id.launch_policy_revision = launch;
  id.auth_policy_revision = "codex-agent-auth-v1";
  // 1.6.2 steps keep the MCP authority; 1.13.1 artifacts carry their own.
  id.mcp_authority_digest = version == "1.6.2" ? Mcp("1.6.2") : Mcp(gen);
  return id;
}

acp::DurableRouteIdentity ClaudeIdentity(const std::string& gen) {
  acp::DurableRouteIdentity id = acp::TestIdentity("claude_code", "0.3.232", D(gen));
  id.adapter_family = "claude-agent-acp";
  id.adapter_version = "0.70.0";
  id.adapter_artifact_digest = D(gen);
  id.provider_runtime_family = "claude-agent-sdk";
  id.launch_policy_revision = "claude-dontask-ultracode-workflow-v1";
  id.auth_policy_revision = "claude-agent-auth-v1";
  // Differs between generations, as the Claude Code gate skips a predecessor whose MCP digest
  // equals the current one.
  id.mcp_authority_digest = Mcp(gen);
  return id;
}

// Picks the transport from the host and the adapter version, matching what the gates ask of the
// current route.
acp::Route RouteOf(const acp::DurableRouteIdentity& id) {
  acp::Route r;
  r.identity = id;
  if (id.host == "claude_code") {
    r.provider = "claude";
    r.launch.framework_prompt_transport = std::string(kClaudeTransport);
  } else {
    r.provider = "codex";
    r.launch.framework_prompt_transport =
        std::string(id.adapter_version == "1.6.2" ? kCodex162Transport : kCodex113Transport);
  }
  return r;
}

// A handle of a session created on id, acknowledging the current parent framework through the
// transport of its route.
ACPHandle HandleOf(const acp::DurableRouteIdentity& id) {
  ACPHandle h;
  h.schema_version = 2;
  h.host_id = id.host;
  h.session_id = "s-1";
  // This digest is the one trace of the old identity that the gates compare against; which
  // generation, version or launch it came from is not passed to them.
  h.route_digest = id.Digest().value();
  const acp::FrameworkInstructionOffer current = host::VantorelFrameworkOffer();
  h.framework_version = current.version;
  h.framework_sha256 = current.sha256;
  h.framework_transport = RouteOf(id).launch.framework_prompt_transport;
  h.framework_applied = true;
  return h;
}

// Also sets the 1.6.2 transport, because the checks that accept framework two in a 1.13.1 route's
// history expect that transport. The handle is taken by value, so the caller's stays as it was.
ACPHandle WithFrameworkTwo(ACPHandle h) {
  h.framework_version = "vantorel-framework-2";
  h.framework_sha256 = D("framework 2");
  h.framework_transport = std::string(kCodex162Transport);
  return h;
}

// The digests of the current route and each of its predecessors.
MCPDigests DigestsFor(const acp::DurableRouteIdentity& current,
                      std::initializer_list<const char*> predecessors) {
  // Includes the current artifact's own entry, without which CurrentMCPProved would refuse these
  // routes. The predecessor values equal those that CodexIdentity gives 1.13.1 generations and
  // ClaudeIdentity gives its own.
  MCPDigests m{{current.adapter_artifact_digest, current.mcp_authority_digest}};
  for (const char* p : predecessors) m[D(p)] = Mcp(p);
  return m;
}

struct Case {
  const char* name;
  acp::DurableRouteIdentity current;
  MCPDigests digests;
  ACPHandle handle;
  std::string gate;  // "" refused by every gate
};

// Goes through MigrationGate rather than a single gate, so a named case also shows that the gates
// before it refuse the handle, and an empty name that all seven do.
void RunCases(const ReleaseData& data, const std::vector<Case>& cases) {
  const acp::FrameworkInstructionOffer offer = host::VantorelFrameworkOffer();
  for (const Case& c : cases) {
    const acp::Route route = RouteOf(c.current);
    EXPECT_EQ(MigrationGate({data, offer, c.digests, c.handle, route}), c.gate) << c.name;
  }
}

ACPHandle Schema(ACPHandle h, int64_t v) {
  h.schema_version = v;
  return h;
}

TEST(MigrationGatesTest, CodexHistory) {
  const ReleaseData data = Tables();
  const auto g2v2 = CodexIdentity("1.6.2", "g2", kV2);
  const auto g1v2 = CodexIdentity("1.6.2", "g1", kV2);
  const auto g3 = CodexIdentity("1.13.1", "g3", kV2);
  const auto g4 = CodexIdentity("1.13.1", "g4", kV3);
  const auto g6 = CodexIdentity("1.13.1", "g6", kV4);
  // Keeps the MCP digest shared by the 1.6.2 identities, since the runtime and session-MCP gates
  // rebuild a predecessor without changing that field.
  const auto old162 = [](const char* gen, const std::string& launch) {
    return WithFrameworkTwo(HandleOf(CodexIdentity("1.6.2", gen, launch)));
  };
  // A 1.6.2 artifact's identity under the MCP authority a 1.13.1 route proved for it.
  const auto proved162 = [](const char* gen, const std::string& launch) {
    auto id = CodexIdentity("1.6.2", gen, launch);
    // A 1.13.1 route looks up its predecessor's MCP digest in the map, where DigestsFor stores
    // Mcp(gen). With the shared 1.6.2 value the rebuilt digest would differ and the handle would
    // be refused.
    id.mcp_authority_digest = Mcp(gen);
    return WithFrameworkTwo(HandleOf(id));
  };
  const auto proved113 = [](const char* gen, const std::string& launch) {
    return HandleOf(CodexIdentity("1.13.1", gen, launch));
  };
  const MCPDigests g3_digests = DigestsFor(g3, {"g2", "g1"});
  const MCPDigests g4_digests = DigestsFor(g4, {"g3", "g2", "g1"});
  const MCPDigests g6_digests = DigestsFor(g6, {"g5", "g4", "g3", "g2", "g1"});
  // A handle that says the framework was applied but names no transport. TransportAccepted lets an
  // empty transport through only when nothing was applied.
  ACPHandle applied_without_transport = proved113("g5", kV4);
  applied_without_transport.framework_transport.clear();
  // The g2 route under v2 reaches g0 under v1 by changing both launch and artifact, which the
  // session-MCP gate does by asking the runtime gate with a v1 route. For g6, position 3 gives d =
  // 3 - 1 = 2, so g2 is rebuilt as a 1.6.2 artifact and the framework two handle is accepted. At
  // position 0 the 1.13.1 rules apply, and the same framework is refused.
  const std::vector<Case> cases = {
      {"1.6.2 g2 from g1", g2v2, {}, old162("g1", kV2), "codex_runtime"},
      {"1.6.2 g2 from g0", g2v2, {}, old162("g0", kV2), "codex_runtime"},
      {"1.6.2 g1 from g0", g1v2, {}, old162("g0", kV2), "codex_runtime"},
      {"1.6.2 g2 from g1 under another launch",
       CodexIdentity("1.6.2", "g2", kV3),
       {},
       old162("g1", kV2),
       ""},
      {"1.6.2 v2 from its own artifact under v1", g2v2, {}, old162("g2", kV1), "codex_session_mcp"},
      {"1.6.2 v2 from g0 under v1", g2v2, {}, old162("g0", kV1), "codex_session_mcp"},
      {"1.6.2 schema 1", g2v2, {}, Schema(old162("g1", kV2), 1), ""},
      {"1.6.2 schema 3", g2v2, {}, Schema(old162("g1", kV2), 3), ""},
      {"1.13.1 v2 from g2 under v2", g3, g3_digests, proved162("g2", kV2), "codex_113_runtime"},
      {"1.13.1 v2 from g1 under v1", g3, g3_digests, proved162("g1", kV1), "codex_113_runtime"},
      {"1.13.1 v2 without predecessor digests", g3, {}, proved162("g2", kV2), ""},
      {"v3 from the 1.13.1 v2 artifact", g4, g4_digests, proved113("g3", kV2), "codex_mcp_ready"},
      {"v3 from g1 under v1", g4, g4_digests, proved162("g1", kV1), "codex_mcp_ready"},
      {"v3 from g3 with framework 2", g4, g4_digests, WithFrameworkTwo(proved113("g3", kV2)), ""},
      {"v3 schema 1", g4, g4_digests, Schema(proved113("g3", kV2), 1), ""},
      // Member 2 (K = 1): position 0 as v4, 1 as v3, 2 as 1.13.1 v2, then 1.6.2 under v2, v1.
      {"v4 position 0 as v4", g6, g6_digests, proved113("g5", kV4), "codex_direct_binding"},
      {"v4 position 0 as v3", g6, g6_digests, proved113("g5", kV3), ""},
      {"v4 position 1 as v3", g6, g6_digests, proved113("g4", kV3), "codex_direct_binding"},
      {"v4 position 2 as v2", g6, g6_digests, proved113("g3", kV2), "codex_direct_binding"},
      {"v4 position 2 as v3", g6, g6_digests, proved113("g3", kV3), ""},
      {"v4 position 3 under v2", g6, g6_digests, proved162("g2", kV2), "codex_direct_binding"},
      {"v4 position 4 under v1", g6, g6_digests, proved162("g1", kV1), "codex_direct_binding"},
      {"v4 position 0 with framework 2", g6, g6_digests, WithFrameworkTwo(proved113("g5", kV4)),
       ""},
      {"v4 applied without transport", g6, g6_digests, applied_without_transport, ""},
      {"v4 without predecessor digests", g6, {}, proved113("g5", kV4), ""},
      {"v4 member 10 from e2", CodexIdentity("1.13.1", "e4", kV4),
       DigestsFor(CodexIdentity("1.13.1", "e4", kV4), {"e3", "e2"}), proved113("e2", kV4),
       "codex_direct_binding"},
      {"usage metering", CodexIdentity("1.13.1", "u1", kV4),
       DigestsFor(CodexIdentity("1.13.1", "u1", kV4), {"u0"}), proved113("u0", kV4),
       "codex_usage_metering"},
      {"the route's own artifact under a recorded digest", g6, g6_digests,
       [&] {
         // The handle names the current route's own digest. The candidates for g6 carry artifacts
         // g5 to g1, so none equals it: staying on the same route is not a migration.
         ACPHandle h = proved113("g6", kV4);
         return h;
       }(),
       ""},
  };
  RunCases(data, cases);
}

TEST(MigrationGatesTest, ListsOfTheWrongShapeRefuseEveryHandle) {
  const auto g4 = CodexIdentity("1.13.1", "g4", kV3);
  const auto g6 = CodexIdentity("1.13.1", "g6", kV4);
  // Covers g0 as well, so that the four-entry list below is refused for its length and not for a
  // missing digest.
  const MCPDigests g4_digests = DigestsFor(g4, {"g3", "g2", "g1", "g0"});
  // Position 0 in both lists below is g3, and with the normal three-entry list this handle is
  // accepted as "codex_mcp_ready". The length is thus the sole reason for refusal.
  const ACPHandle from_g3 = HandleOf(CodexIdentity("1.13.1", "g3", kV2));
  for (const auto& list : {Ds({"g3", "g2"}), Ds({"g3", "g2", "g1", "g0"})}) {
    ReleaseData data = Tables();
    data.codex.mcp_ready[D("g4")] = list;
    RunCases(data, {{"MCP-ready list", g4, g4_digests, from_g3, ""}});
  }
  // A member whose list is not of its length refuses, even when a member tried later fits.
  ReleaseData data = Tables();
  // Index 1 requires five entries and gets four. Index 0 requires four, and there position 0 gives
  // d = 0 and v3, which is what the handle was recorded under. The gate would accept it if it went
  // on to index 0, but it stops at index 1.
  data.codex.direct_binding[1][D("g6")] = Ds({"g5", "g4", "g3", "g2"});
  data.codex.direct_binding[0][D("g6")] = Ds({"g5", "g4", "g3", "g2"});
  RunCases(data, {{"direct-binding length", g6, DigestsFor(g6, {"g5", "g4", "g3", "g2"}),
                   HandleOf(CodexIdentity("1.13.1", "g5", kV3)), ""}});
  // With member 2 removed, member 1 takes it (K = 0: position 0 as v3).
  data.codex.direct_binding[1].clear();
  // The same route and handle as before; with the list at index 1 gone, the search goes on to
  // index 0 and accepts.
  RunCases(data, {{"member 1", g6, DigestsFor(g6, {"g5", "g4", "g3", "g2"}),
                   HandleOf(CodexIdentity("1.13.1", "g5", kV3)), "codex_direct_binding"}});
}

TEST(MigrationGatesTest, GatesAreTriedInTheirOrder) {
  // An artifact that is both a direct-binding member's and the usage-metering table's: the
  // direct-binding gate answers first.
  ReleaseData data = Tables();
  // Index 7 has length 1 and one v4 position, so the direct-binding gate rebuilds u0 under v4, the
  // same identity as the usage-metering gate does. Both would accept, and the name shows which was
  // asked first.
  data.codex.direct_binding[7][D("u1")] = Ds({"u0"});
  const auto u1 = CodexIdentity("1.13.1", "u1", kV4);
  RunCases(data, {{"both", u1, DigestsFor(u1, {"u0"}), HandleOf(CodexIdentity("1.13.1", "u0", kV4)),
                   "codex_direct_binding"}});
}

TEST(MigrationGatesTest, ClaudeCode) {
  const ReleaseData data = Tables();
  const auto c2 = ClaudeIdentity("c2");
  const auto c4 = ClaudeIdentity("c4");
  // Holds a digest for c0 although the list of c2 names c1 alone. The refusal of c0 therefore
  // comes from the list, which is not followed on to the predecessors of c1.
  const MCPDigests c2_digests = DigestsFor(c2, {"c1", "c0"});
  const MCPDigests c4_digests = DigestsFor(c4, {"c3", "c2", "c1", "c0"});
  const auto from = [](const char* gen) { return HandleOf(ClaudeIdentity(gen)); };
  // Varies transport and applied flag apart from each other. This gate accepts its own transport
  // with the flag set or not, and an empty one only with the flag unset.
  const auto framed = [&](const char* gen, const std::string& transport, bool applied) {
    ACPHandle h = from(gen);
    h.framework_transport = transport;
    h.framework_applied = applied;
    return h;
  };
  ACPHandle v4 = from("c3");
  v4.framework_version = "vantorel-framework-4";
  v4.framework_sha256 = D("framework 4");
  // Keeps the version of framework 4 but not its digest, to show that a known version name alone
  // is not enough.
  ACPHandle v4_other = v4;
  v4_other.framework_sha256 = D("another text");
  // Keeps the Claude Code transport, unlike WithFrameworkTwo, so the refusal comes from the
  // framework check and not from the transport.
  ACPHandle v2 = from("c3");
  v2.framework_version = "vantorel-framework-2";
  v2.framework_sha256 = D("framework 2");
  const std::vector<Case> cases = {
      {"g2 from g1", c2, c2_digests, from("c1"), "claude_resume"},
      {"g2 from g0", c2, c2_digests, from("c0"), ""},
      {"g4 from g3", c4, c4_digests, from("c3"), "claude_resume"},
      {"g4 from g2", c4, c4_digests, from("c2"), "claude_resume"},
      {"g4 from g1", c4, c4_digests, from("c1"), "claude_resume"},
      {"g4 from g0", c4, c4_digests, from("c0"), "claude_resume"},
      {"g4 from itself", c4, c4_digests, from("c4"), ""},
      {"schema 1", c4, c4_digests, Schema(from("c3"), 1), ""},
      {"schema 3", c4, c4_digests, Schema(from("c3"), 3), ""},
      {"no predecessor digests", c4, {}, from("c3"), ""},
      {"digests of another session", c4,
       [&] {
         // Only the entry of the current artifact is changed; the one for c3 would still give a
         // match. CurrentMCPProved refuses the map before the predecessors are tried.
         MCPDigests m = c4_digests;
         m[c4.adapter_artifact_digest] = Mcp("another session");
         return m;
       }(),
       from("c3"), ""},
      {"transport not applied", c4, c4_digests, framed("c3", std::string(kClaudeTransport), false),
       "claude_resume"},
      {"no transport, not applied", c4, c4_digests, framed("c3", "", false), "claude_resume"},
      {"no transport, applied", c4, c4_digests, framed("c3", "", true), ""},
      {"another transport", c4, c4_digests, framed("c3", std::string(kCodex113Transport), true),
       ""},
      {"framework 4 recorded", c4, c4_digests, v4, "claude_resume"},
      {"framework 4 of another text", c4, c4_digests, v4_other, ""},
      {"framework 2 is not a known parent", c4, c4_digests, v2, ""},
  };
  RunCases(data, cases);

  // An offer of the current version and digest whose text is another.
  acp::FrameworkInstructionOffer forged = host::VantorelFrameworkOffer();
  // One added space, with version and digest left alone. Shows that the offer's text is checked
  // too, and not just the digest it declares.
  forged.text += " ";
  const acp::Route route = RouteOf(c4);
  const ACPHandle h = from("c3");
  EXPECT_FALSE(CanMigrateClaudeResumeReceipt({data, forged, c4_digests, h, route}));
  // The same call with the unchanged offer succeeds, so the text is what made the difference
  // above.
  EXPECT_TRUE(
      CanMigrateClaudeResumeReceipt({data, host::VantorelFrameworkOffer(), c4_digests, h, route}));
}

TEST(MigrationGatesTest, ClaudePredecessorQualification) {
  const ClaudePredecessors tables = Tables().claude;
  // The same digest with its letters in upper case. Hex takes lower case only, so the candidate is
  // refused before the list is searched.
  std::string upper = D("c1");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Q {
    std::string current, candidate;
    bool want;
  };
  // The relation runs one way: c1 accepts c0, but c0 does not accept c1. An artifact without a
  // list, such as "x", has no qualified predecessor.
  const std::vector<Q> cases = {
      {D("c2"), D("c1"), true},  {D("c2"), D("c0"), false}, {D("c4"), D("c0"), true},
      {D("c1"), D("c0"), true},  {D("c2"), upper, false},   {D("c2"), D("c2"), false},
      {D("c0"), D("c1"), false}, {D("x"), D("c1"), false},
  };
  for (const Q& q : cases) {
    EXPECT_EQ(ClaudeResumePredecessorQualified(tables, q.current, q.candidate), q.want)
        << q.current << " " << q.candidate;
  }
}

// Authority resolvers of the composition, faked: one without the predecessor interface, one
// with it that proves a base per predecessor (or fails for one).
class FakeAuthority : public ACPAuthorityResolver {
 public:
  Result<RouteAuthority> ResolveACPAuthority(const sync::Context&, std::string_view,
                                             std::string_view) override {
    // RuntimePredecessorMCPDigests does not call this method, so an empty authority will do.
    return RouteAuthority{};
  }
};
// Passed as an ACPAuthorityResolver pointer, from which the dynamic_cast in
// RuntimePredecessorMCPDigests must find the second base.
class FakePredecessorAuthority : public FakeAuthority, public ACPPredecessorMCPAuthorityResolver {
 public:
  Result<std::string> ResolveACPPredecessorMCPAuthority(const sync::Context&, std::string_view,
                                                        std::string_view session_id,
                                                        std::string_view,
                                                        std::string_view predecessor) override {
    // Recorded before the failure checks, so the list shows what was asked, in order, including
    // predecessors that were not proved.
    asked.emplace_back(predecessor);
    if (predecessor == unproved) return errors::Fail(errors::Error("fake: no proof"));
    // A successful result with unusable content, which PredecessorDigest has to turn into an error
    // of its own.
    if (predecessor == malformed) return std::string("not a digest");
    // Depends on session and predecessor, so a mix-up of either argument would change the digest
    // derived from it.
    return D("base " + std::string(session_id) + std::string(predecessor));
  }
  std::string unproved, malformed;
  std::vector<std::string> asked;
};

TEST(MigrationGatesTest, PredecessorDigestsOfARoute) {
  const ReleaseData data = Tables();
  const sync::Context ctx = sync::Background();
  FakePredecessorAuthority proof;
  auto claude = RuntimePredecessorMCPDigests(ctx, data, &proof, "claude_code", "ses_1", D("c4"));
  ASSERT_TRUE(claude) << claude.error().Message();
  // One question for each predecessor, in the order of the list. The artifact c4 is not asked
  // about, so the map has four entries and none for the current route.
  EXPECT_EQ(proof.asked, Ds({"c3", "c2", "c1", "c0"}));
  ASSERT_EQ(claude->size(), 4u);
  // Rebuilds the expected value step by step: the authority's base is not stored as it is, but
  // digested together with the predecessor's artifact under "mcp-route".
  EXPECT_EQ(claude->at(D("c2")),
            acp::AuthorityDigest("mcp-route",
                                 {{"base", D("base ses_1" + D("c2"))}, {"descriptor", D("c2")}})
                .value());

  // The fake keeps adding to this list over calls, so it is emptied before the next order is
  // checked.
  proof.asked.clear();
  auto codex = RuntimePredecessorMCPDigests(ctx, data, &proof, "codex", "ses_1", D("g6"));
  ASSERT_TRUE(codex) << codex.error().Message();
  // These come from the list at index 1 of direct_binding, the only one of the gathered tables
  // with a key for g6.
  EXPECT_EQ(proof.asked, Ds({"g5", "g4", "g3", "g2", "g1"}));

  FakeAuthority plain;
  for (const char* host : {"claude_code", "codex"}) {
    // The artifacts do have predecessors here, so the empty map is due to the missing interface,
    // and it is a success rather than an error.
    auto none = RuntimePredecessorMCPDigests(ctx, data, &plain, host, "ses_1",
                                             D(std::string(host) == "codex" ? "g6" : "c4"));
    ASSERT_TRUE(none) << host;
    EXPECT_TRUE(none->empty()) << host;
  }
  // Uses g6, which has Codex predecessors, and a resolver that could prove them; the host name
  // alone leaves the map empty.
  auto grok = RuntimePredecessorMCPDigests(ctx, data, &proof, "grok_build", "ses_1", D("g6"));
  ASSERT_TRUE(grok);
  EXPECT_TRUE(grok->empty());

  // One predecessor the authority cannot prove fails the whole answer.
  proof.unproved = D("c1");
  // c1 is third in the list of c4, so c3 and c2 have been proved by then. Their entries are
  // dropped with the failure, and the resolver's own message comes through.
  auto failed = RuntimePredecessorMCPDigests(ctx, data, &proof, "claude_code", "ses_1", D("c4"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fake: no proof");
  proof.unproved.clear();
  proof.malformed = D("g3");
  // Here the resolver reports success but g3's base is not a digest, so the message is the one for
  // Codex and not the resolver's.
  auto malformed = RuntimePredecessorMCPDigests(ctx, data, &proof, "codex", "ses_1", D("g6"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Message(), "Codex predecessor MCP authority proof is invalid");
  proof.malformed = D("c3");
  // The same fault on the other host, to check that the error text names the host that was asked
  // for.
  auto claude_malformed =
      RuntimePredecessorMCPDigests(ctx, data, &proof, "claude_code", "ses_1", D("c4"));
  ASSERT_FALSE(claude_malformed);
  EXPECT_EQ(claude_malformed.error().Message(),
            "Claude predecessor MCP authority proof is invalid");
}

}  // namespace
}  // namespace darovidiz::sessionhost::provider
