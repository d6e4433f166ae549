/*
 * Decides whether a session recorded on an earlier route may continue on the current one, and
 * derives the MCP digests that most of those decisions need. A gate checks the current route, the
 * framework offer and the handle's framework record, then puts a predecessor's values into a copy
 * of the current identity and compares the copy's digest with the handle's route_digest. The two
 * 1.6.2 gates do not read the digest map; the other five do, and they also need the current
 * artifact's entry, which RuntimePredecessorMCPDigests does not add. MigrationGate runs the gates
 * in a fixed order and returns the name of the first that accepts.
 */
#include "sessionhost/provider/migration_gates.h"

#include <array>
#include <optional>

#include "acp/route/authority.h"
#include "sessionhost/patterns.h"
#include "sessionhost/provider/framework_receipts.h"

namespace darovidiz::sessionhost::provider {

namespace {

// These strings go into the identity before it is digested, so changing one by a single character
// stops handles recorded under it from matching.
constexpr std::string_view kLaunchV1 = "codex-acp-launch-v1";
constexpr std::string_view kLaunchV2 = "codex-acp-launch-v2-session-mcp";
constexpr std::string_view kLaunchV3 = "codex-acp-launch-v3-session-mcp-ready";
constexpr std::string_view kLaunchV4 = "codex-acp-launch-v4-direct-session-binding";

// Length N and leading direct-binding count K of each direct-binding member's lists.
struct Member {
  size_t n, k;
};
// Indexed like codex.direct_binding, so the order must stay in step with that array. With {5, 1},
// position 0 is tried under v4, 1 under v3, 2 under v2, and 3 and 4 as 1.6.2 artifacts. {4, 0} has
// no v4 position and starts at v3; {2, 2} has v4 positions alone.
constexpr std::array<Member, 10> kBindingMembers = {
    {{4, 0}, {5, 1}, {6, 2}, {7, 3}, {8, 4}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 2}}};

bool Hex(std::string_view s) { return Matches(Patterns().hex_digest, s); }

// A missing key gives an empty string, which Hex refuses, so PredecessorMCP needs no separate test
// for absence.
std::string Entry(const MCPDigests& digests, std::string_view key) {
  // MCPDigests uses the default comparison, which does not look up a string_view, hence the copy
  // of the key.
  auto it = digests.find(std::string(key));
  return it == digests.end() ? "" : it->second;
}

// The pointer refers into the table and is good for as long as the table is unchanged; null means
// that the artifact has no list, as opposed to an empty one.
const std::vector<std::string>* ListOf(const PredecessorTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// Tests the identity before reading it, so gates that call this first may dereference
// in.route.identity afterwards. The two artifact digests must be equal because CandidateMatches
// writes one predecessor digest into both fields.
bool CodexRoute(const GateInput& in, std::string_view version) {
  if (!in.route.identity) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  return in.route.provider == "codex" && id.host == "codex" && in.handle.host_id == "codex" &&
         in.handle.schema_version == 2 && id.adapter_family == "codex-acp" &&
         id.adapter_version == version && id.provider_runtime_family == "codex-app-server" &&
         id.provider_runtime_version == "app-server-v1" &&
         id.adapter_artifact_digest == id.provider_runtime_artifact_digest;
}

bool PlainFramework(const GateInput& in) {
  return KnownParentFramework(in.handle, in.data.frameworks);
}
bool ExtendedFramework(const GateInput& in) {
  return PlainFramework(in) || ParentFrameworkTwo(in.handle, in.data.frameworks);
}
// The transport expected is that of the predecessor's route, not the current one: a handle from
// 1.6.2 is held to kCodex162Transport even when the route is now 1.13.1. A handle whose framework
// was not applied must name no transport.
bool TransportAccepted(const ACPHandle& h, std::string_view transport) {
  return h.framework_applied ? h.framework_transport == transport : h.framework_transport.empty();
}

// The identity with the replacements given; a match when its digest is the handle's.
struct Replace {
  // A field left at nullopt keeps the current route's value. Callers fill the fields by position
  // and they share one type, so reordering them would still compile but swap the values.
  std::optional<std::string_view> adapter_version;
  std::optional<std::string_view> artifact;
  std::optional<std::string_view> mcp;
  std::optional<std::string_view> launch;
};
bool CandidateMatches(const acp::DurableRouteIdentity& current, const ACPHandle& h,
                      const Replace& r) {
  // Works on a copy, so fields without a replacement, such as the host and the auth policy, must
  // be the same on both routes for the digests to agree.
  acp::DurableRouteIdentity id = current;
  if (r.adapter_version) id.adapter_version = std::string(*r.adapter_version);
  if (r.artifact) {
    id.adapter_artifact_digest = std::string(*r.artifact);
    id.provider_runtime_artifact_digest = std::string(*r.artifact);
  }
  if (r.mcp) id.mcp_authority_digest = std::string(*r.mcp);
  if (r.launch) id.launch_policy_revision = std::string(*r.launch);
  // An identity that cannot be digested counts as no match, which keeps the gates free of errors.
  auto digest = id.Digest();
  return digest && *digest == h.route_digest;
}

// The MCP digest of a usable predecessor p: p and its digest are hex and differ from the current
// artifact and MCP digests; empty when p is to be skipped.
std::string PredecessorMCP(const GateInput& in, std::string_view p) {
  const acp::DurableRouteIdentity& id = *in.route.identity;
  if (!Hex(p) || p == id.adapter_artifact_digest) return "";
  std::string h = Entry(in.digests, p);
  // A predecessor whose MCP digest equals the current one is skipped too: the gates that call this
  // expect the MCP authority to have changed together with the artifact.
  if (!Hex(h) || h == id.mcp_authority_digest) return "";
  return h;
}

// Ties the digest map to this route: if the entry under the current artifact differs from the
// identity's MCP digest, the map was made for something else and its predecessor entries are not
// used.
bool CurrentMCPProved(const GateInput& in) {
  const acp::DurableRouteIdentity& id = *in.route.identity;
  return Entry(in.digests, id.adapter_artifact_digest) == id.mcp_authority_digest;
}

// A 1.6.2 predecessor under launch v2, then v1, with its MCP digest.
bool Codex162Candidate(const GateInput& in, std::string_view p, std::string_view h) {
  // The predecessor lists name artifacts, not the launch they ran under, so both revisions are
  // tried for the same p and h, and either match is enough.
  for (std::string_view launch : {kLaunchV2, kLaunchV1}) {
    if (CandidateMatches(*in.route.identity, in.handle, {"1.6.2", p, h, launch})) return true;
  }
  return false;
}

}  // namespace

// Does not restrict the launch revision; CanMigrateCodexSessionMCP relies on that when it asks
// again with a v1 route. Nor does it look p up in a table, which CanMigrateCodexRuntime does
// before calling.
bool MatchesCodexRuntimePredecessor(const GateInput& in, std::string_view p) {
  if (!in.route.identity || !Hex(p)) return false;
  if (!CodexRoute(in, "1.6.2")) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  if (p == id.adapter_artifact_digest) return false;
  const std::string& transport = in.route.launch.framework_prompt_transport;
  if (transport != kCodex162Transport) return false;
  if (!CurrentParentOffer(in.offer) || !ExtendedFramework(in)) return false;
  // Looser than TransportAccepted: a handle that names the route's transport passes even if the
  // framework was not applied. An empty transport passes only when it was not applied.
  if (in.handle.framework_transport != transport &&
      !(!in.handle.framework_applied && in.handle.framework_transport.empty())) {
    return false;
  }
  // Only the artifact changes. Version, MCP digest and launch stay as they are now, so a handle
  // from g1 under v2 does not match a g2 route under another launch.
  return CandidateMatches(id, in.handle, {std::nullopt, p, std::nullopt, std::nullopt});
}

bool CanMigrateCodexRuntime(const GateInput& in) {
  if (!in.route.identity) return false;
  const auto* list = ListOf(in.data.codex.runtime, in.route.identity->adapter_artifact_digest);
  if (list == nullptr) return false;
  for (const std::string& p : *list) {
    if (MatchesCodexRuntimePredecessor(in, p)) return true;
  }
  return false;
}

// Covers the step from launch v1 to v2 on 1.6.2, in two forms: the same artifact under v1, or an
// earlier artifact under v1.
bool CanMigrateCodexSessionMCP(const GateInput& in) {
  if (!in.route.identity) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  const ACPHandle& h = in.handle;
  if (in.route.provider != "codex" || id.host != "codex" || h.host_id != "codex" ||
      h.schema_version != 2 || id.adapter_family != "codex-acp" || id.adapter_version != "1.6.2" ||
      id.launch_policy_revision != kLaunchV2 ||
      in.route.launch.framework_prompt_transport != kCodex162Transport) {
    return false;
  }
  if (!CurrentParentOffer(in.offer) || !ExtendedFramework(in)) return false;
  if (h.framework_transport != kCodex162Transport &&
      !(!h.framework_applied && h.framework_transport.empty())) {
    return false;
  }
  if (CandidateMatches(id, h, {std::nullopt, std::nullopt, std::nullopt, kLaunchV1})) return true;
  // The route behind in is const, so the launch is set back on a copy. With v1 as the current
  // launch, the runtime gate rebuilds identities in which both artifact and launch differ from the
  // real route. The copy must outlive the call, since GateInput holds references.
  acp::Route v1 = in.route;
  v1.identity->launch_policy_revision = std::string(kLaunchV1);
  return CanMigrateCodexRuntime(GateInput{in.data, in.offer, in.digests, in.handle, v1});
}

// Covers the step from 1.6.2 to 1.13.1 under launch v2. Version, artifact and MCP digest all
// change, so the predecessor's MCP digest has to come from the map.
bool CanMigrateCodex113Runtime(const GateInput& in) {
  if (!CodexRoute(in, "1.13.1")) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  if (id.launch_policy_revision != kLaunchV2 ||
      in.route.launch.framework_prompt_transport != kCodex113Transport) {
    return false;
  }
  // The route uses kCodex113Transport, but the handle was recorded on a 1.6.2 route and is
  // therefore checked against the older transport.
  if (!CurrentParentOffer(in.offer) || !ExtendedFramework(in) ||
      !TransportAccepted(in.handle, kCodex162Transport) || !CurrentMCPProved(in)) {
    return false;
  }
  const auto* list = ListOf(in.data.codex.runtime113, id.adapter_artifact_digest);
  if (list == nullptr) return false;
  for (const std::string& p : *list) {
    const std::string h = PredecessorMCP(in, p);
    if (!h.empty() && Codex162Candidate(in, p, h)) return true;
  }
  return false;
}

// Covers the step to launch v3. Its list mixes two adapter versions, and the position in the list
// decides which identity is rebuilt.
bool CanMigrateCodexMCPReadyGate(const GateInput& in) {
  if (!CodexRoute(in, "1.13.1")) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  if (id.launch_policy_revision != kLaunchV3 ||
      in.route.launch.framework_prompt_transport != kCodex113Transport) {
    return false;
  }
  if (!CurrentParentOffer(in.offer) || !CurrentMCPProved(in)) return false;
  const auto* list = ListOf(in.data.codex.mcp_ready, id.adapter_artifact_digest);
  // The length is part of the meaning: position 0 is a 1.13.1 artifact and positions 1 and 2 are
  // 1.6.2 artifacts. A list of another length could be read with the wrong roles, so it refuses
  // outright.
  if (list == nullptr || list->size() != 3) return false;
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string& p = (*list)[i];
    const std::string h = PredecessorMCP(in, p);
    // Skips this predecessor alone; the positions of the later ones do not shift, because i still
    // counts the whole list.
    if (h.empty()) continue;
    if (i == 0) {
      if (PlainFramework(in) && TransportAccepted(in.handle, kCodex113Transport) &&
          CandidateMatches(id, in.handle, {"1.13.1", p, h, kLaunchV2})) {
        return true;
      }
    } else if (ExtendedFramework(in) && TransportAccepted(in.handle, kCodex162Transport) &&
               Codex162Candidate(in, p, h)) {
      return true;
    }
  }
  return false;
}

bool CanMigrateCodexDirectBinding(const GateInput& in) {
  if (!CodexRoute(in, "1.13.1")) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  if (id.launch_policy_revision != kLaunchV4 ||
      in.route.launch.framework_prompt_transport != kCodex113Transport) {
    return false;
  }
  if (!CurrentParentOffer(in.offer) || !CurrentMCPProved(in)) return false;
  const std::vector<std::string>* list = nullptr;
  Member member{0, 0};
  // Walks from the last member to the first and stops at the first that has a list for this
  // artifact. If that list has the wrong length the gate refuses, even when an earlier member
  // holds one that would fit.
  for (size_t m = kBindingMembers.size(); m-- > 0;) {
    list = ListOf(in.data.codex.direct_binding[m], id.adapter_artifact_digest);
    if (list != nullptr) {
      member = kBindingMembers[m];
      break;
    }
  }
  if (list == nullptr || list->size() != member.n) return false;
  // Both framework checks depend on the handle alone, so they are worked out once. Which of them
  // applies depends on the position in the list.
  const bool plain = PlainFramework(in) && TransportAccepted(in.handle, kCodex113Transport);
  const bool extended = ExtendedFramework(in) && TransportAccepted(in.handle, kCodex162Transport);
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string& p = (*list)[i];
    const std::string h = PredecessorMCP(in, p);
    if (h.empty()) continue;
    // Signed on purpose: with i = 0 and k = 1 the result must be -1, where size_t would wrap to a
    // huge value and send a v4 position down the 1.6.2 branch.
    const long d = static_cast<long>(i) - static_cast<long>(member.k);
    if (d >= 2) {
      if (extended && Codex162Candidate(in, p, h)) return true;
      continue;
    }
    // For k = 1, position 0 gives d = -1 and v4, position 1 gives 0 and v3, position 2 gives 1 and
    // v2. Exactly one launch is tried, so an artifact recorded under a neighbouring launch is
    // refused.
    const std::string_view launch = d < 0 ? kLaunchV4 : d == 0 ? kLaunchV3 : kLaunchV2;
    if (plain && CandidateMatches(id, in.handle, {"1.13.1", p, h, launch})) return true;
  }
  return false;
}

bool ClaudeResumePredecessorQualified(const ClaudePredecessors& tables, std::string_view current,
                                      std::string_view candidate) {
  if (!Hex(current) || !Hex(candidate) || current == candidate) return false;
  // Looks at the list of current alone and does not follow the lists of its predecessors, so an
  // older generation qualifies only if it is named there.
  for (const std::string& p : ClaudePredecessorList(tables, current)) {
    if (p == candidate) return true;
  }
  return false;
}

bool CanMigrateClaudeResumeReceipt(const GateInput& in) {
  if (!in.route.identity || in.route.identity->schema_version != 3) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  const ACPHandle& h = in.handle;
  if (in.route.provider != "claude" || id.host != "claude_code" || h.host_id != "claude_code" ||
      h.schema_version != 2 || id.adapter_family != "claude-agent-acp" ||
      id.adapter_version != "0.70.0" || id.provider_runtime_family != "claude-agent-sdk" ||
      id.provider_runtime_version != "0.3.232") {
    return false;
  }
  if (id.adapter_artifact_digest != id.provider_runtime_artifact_digest) return false;
  if (id.launch_policy_revision != "claude-dontask-ultracode-workflow-v1" ||
      id.auth_policy_revision != "claude-agent-auth-v1") {
    return false;
  }
  if (in.route.launch.framework_prompt_transport != kClaudeTransport) return false;
  if (!CurrentParentOffer(in.offer) || !PlainFramework(in) || !CurrentMCPProved(in)) return false;
  if (h.framework_transport != kClaudeTransport &&
      !(!h.framework_applied && h.framework_transport.empty())) {
    return false;
  }
  for (const std::string& p : ClaudePredecessorList(in.data.claude, id.adapter_artifact_digest)) {
    // p already comes from the list, so this filters out entries that are not hex digests or that
    // repeat the current artifact.
    if (!ClaudeResumePredecessorQualified(in.data.claude, id.adapter_artifact_digest, p)) continue;
    const std::string mcp = Entry(in.digests, p);
    if (!Hex(mcp) || mcp == id.mcp_authority_digest) continue;
    // Adapter version and launch are kept, so this gate bridges artifact changes within one
    // version and one launch policy.
    if (CandidateMatches(id, h, {std::nullopt, p, mcp, std::nullopt})) return true;
  }
  return false;
}

bool CanMigrateCodexUsageMetering(const GateInput& in) {
  if (!in.route.identity || in.route.identity->schema_version != 3) return false;
  const acp::DurableRouteIdentity& id = *in.route.identity;
  if (!CodexRoute(in, "1.13.1") || id.launch_policy_revision != kLaunchV4 ||
      id.auth_policy_revision != "codex-agent-auth-v1" ||
      in.route.launch.framework_prompt_transport != kCodex113Transport) {
    return false;
  }
  if (!CurrentParentOffer(in.offer) || !PlainFramework(in) || !CurrentMCPProved(in) ||
      !TransportAccepted(in.handle, kCodex113Transport)) {
    return false;
  }
  const auto* list = ListOf(in.data.codex.usage_metering, id.adapter_artifact_digest);
  // A single predecessor is expected; a longer list refuses rather than having its first entry
  // tried.
  if (list == nullptr || list->size() != 1) return false;
  const std::string& p = list->front();
  const std::string mcp = PredecessorMCP(in, p);
  if (mcp.empty()) return false;
  return CandidateMatches(id, in.handle, {std::nullopt, p, mcp, std::nullopt});
}

std::string MigrationGate(const GateInput& in) {
  using Gate = bool (*)(const GateInput&);
  // The order decides the answer when two gates accept the same handle: an artifact found both in
  // a direct-binding member and in usage_metering is reported as "codex_direct_binding".
  static constexpr std::pair<const char*, Gate> kGates[] = {
      {"codex_runtime", &CanMigrateCodexRuntime},
      {"codex_session_mcp", &CanMigrateCodexSessionMCP},
      {"codex_113_runtime", &CanMigrateCodex113Runtime},
      {"codex_mcp_ready", &CanMigrateCodexMCPReadyGate},
      {"codex_direct_binding", &CanMigrateCodexDirectBinding},
      {"claude_resume", &CanMigrateClaudeResumeReceipt},
      {"codex_usage_metering", &CanMigrateCodexUsageMetering},
  };
  for (const auto& [name, gate] : kGates) {
    if (gate(in)) return name;
  }
  return "";
}

namespace {

// The predecessor's digest under scope "mcp-route" from the base the authority proved.
Result<std::string> PredecessorDigest(const sync::Context& ctx,
                                      ACPPredecessorMCPAuthorityResolver* proof,
                                      std::string_view host_id, std::string_view session_id,
                                      std::string_view current, const std::string& p,
                                      std::string_view invalid) {
  const std::string base =
      DZ_TRY(proof->ResolveACPPredecessorMCPAuthority(ctx, host_id, session_id, current, p));
  // The resolver can succeed and still return something that is not a digest. That becomes an
  // error with the caller's host-specific text, before the value enters the derived digest.
  if (!Hex(base)) return errors::Fail(errors::Error(std::string(invalid)));
  return acp::AuthorityDigest("mcp-route", {{"base", base}, {"descriptor", p}});
}

}  // namespace

Result<MCPDigests> RuntimePredecessorMCPDigests(const sync::Context& ctx, const ReleaseData& data,
                                                ACPAuthorityResolver* authority,
                                                std::string_view host_id,
                                                std::string_view session_id,
                                                std::string_view current) {
  // Yields null both for a null authority and for one without the predecessor interface; either
  // way the result is an empty map, not an error.
  auto* proof = dynamic_cast<ACPPredecessorMCPAuthorityResolver*>(authority);
  MCPDigests out;
  if (host_id == "claude_code") {
    const std::vector<std::string> list = ClaudePredecessorList(data.claude, current);
    if (list.empty() || proof == nullptr) return out;
    for (const std::string& p : list) {
      // Unlike the Claude Code gate, which skips an unqualified entry, this fails the whole call.
      if (!ClaudeResumePredecessorQualified(data.claude, current, p)) {
        return errors::Fail(errors::Error("Claude predecessor artifact is not qualified"));
      }
      out[p] = DZ_TRY(PredecessorDigest(ctx, proof, host_id, session_id, current, p,
                                        "Claude predecessor MCP authority proof is invalid"));
    }
    return out;
  }
  std::vector<std::string> candidates;
  auto add = [&](const PredecessorTable& table) {
    if (const auto* list = ListOf(table, current))
      candidates.insert(candidates.end(), list->begin(), list->end());
  };
  // The runtime table is left out because the two 1.6.2 gates keep the current MCP digest and look
  // nothing up in the map. An artifact listed in two of these tables is resolved twice and stored
  // under one key.
  add(data.codex.runtime113);
  add(data.codex.mcp_ready);
  for (const PredecessorTable& member : data.codex.direct_binding) add(member);
  add(data.codex.usage_metering);
  // Checked after the lists are gathered, so an unknown host or an artifact without predecessors
  // returns before the authority is asked.
  if (host_id != "codex" || !Hex(current) || candidates.empty() || proof == nullptr) return out;
  for (const std::string& p : candidates) {
    out[p] = DZ_TRY(PredecessorDigest(ctx, proof, host_id, session_id, current, p,
                                      "Codex predecessor MCP authority proof is invalid"));
  }
  return out;
}

}  // namespace darovidiz::sessionhost::provider
