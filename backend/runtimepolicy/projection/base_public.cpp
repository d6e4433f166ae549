/*
 * Builds and checks the projection object, then answers policy and usage requests for one fixed
 * workspace and actor. ProjectPolicy and ProjectUsage first screen the ids, then go to the Core
 * for the session (ProjectPolicy only when no receipt is handed in), and usage goes on to the
 * budget ledger. PublicTaskID and NormalizeDisplayName keep no state, and the child task code uses
 * them both to list tasks and to resolve them.
 */
#include "runtimepolicy/projection/base_public.h"

#include <set>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy::projection {

using errors::Result;
using errors::Status;

namespace {

auto Capability() { return errors::Fail(kErrCapabilityUnavailable); }

bool DistinctNonEmpty(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // The set holds views into `ids`, which outlives it, so no id is copied. An empty vector
    // passes, which is why New tests host_ids for emptiness separately.
    if (id.empty() || !seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<BasePublic>> BasePublic::New(BasePublicOptions options) {
  // Later calls use core and budget without a null test and rely on this one. The children and
  // messages stores may be null and are tested where they are used.
  if (options.core == nullptr || options.budget == nullptr ||
      options.workspace.workspace_id.empty() || options.actor.actor_id.empty() ||
      options.host_ids.empty() || options.host_ids.size() > 4 ||
      !DistinctNonEmpty(options.host_ids) ||
      (options.provider_host_ids && !DistinctNonEmpty(*options.provider_host_ids))) {
    return Capability();
  }
  return std::unique_ptr<BasePublic>(new BasePublic(std::move(options)));
}

bool BasePublic::Supported(std::string_view host_id) const {
  const std::vector<std::string>& ids = o_.provider_host_ids ? *o_.provider_host_ids : o_.host_ids;
  for (const std::string& id : ids) {
    if (id == host_id) return true;
  }
  return false;
}

core::CommandMeta BasePublic::Meta(std::string_view session_id) const {
  core::CommandMeta m;
  m.workspace = o_.workspace;
  m.actor = o_.actor;
  m.session_id = std::string(session_id);
  return m;
}

Result<host::PolicyProjection> BasePublic::ProjectPolicy(
    const Context& ctx, const host::PolicyProjectionRequest& request) {
  if (!Supported(request.host_id) || request.session_id.empty()) return Capability();
  core::SessionReceipt receipt;
  // A receipt handed in saves the Core call but still goes through the comparison below, so one
  // for another session, workspace or actor is refused.
  if (request.receipt) {
    receipt = *request.receipt;
  } else {
    receipt = DZ_TRY(o_.core->GetSession(ctx, Meta(request.session_id), request.session_id));
  }
  if (receipt.session.session.session_id != request.session_id ||
      receipt.workspace.workspace_id != o_.workspace.workspace_id ||
      receipt.actor.actor_id != o_.actor.actor_id) {
    return Capability();
  }
  return host::NewPolicyProjection(receipt, host::RetiredExecutionCapability{});
}

Result<host::RuntimeUsageProjection> BasePublic::ProjectUsage(const Context& ctx,
                                                              std::string_view host_id,
                                                              std::string_view session_id) {
  if (session_id.empty()) return Capability();
  host::RuntimeUsageProjection out;
  out.session_id = std::string(session_id);
  out.host_id = std::string(host_id);
  if (!Supported(host_id)) return out;
  // The receipt is dropped; the call is made for its error, so an unknown session fails instead of
  // reading as one without usage.
  DZ_TRY(o_.core->GetSession(ctx, Meta(session_id), session_id));
  const budget::SessionUsage usage = DZ_TRY(o_.budget->ProjectSession(
      ctx,
      budget::Scope{o_.workspace.workspace_id, std::string(session_id), std::string(host_id)}));
  host::ReconciliationProjection reconciliation;
  // Both lists are made present before filling, so a session without turns shows empty lists,
  // unlike the bare record, which has no reconciliation at all.
  reconciliation.status_counts.emplace();
  reconciliation.usage_counts.emplace();
  for (const budget::ProjectionCount& c : usage.statuses) {
    reconciliation.status_counts->push_back({c.name, c.count});
  }
  for (const budget::ProjectionCount& c : usage.provenances) {
    reconciliation.usage_counts->push_back({c.name, c.count});
  }
  out.reconciliation = std::move(reconciliation);
  if (usage.aggregate) {
    out.usage =
        host::ProvedUsageProjection{"validated_aggregate",           usage.aggregate->input_tokens,
                                    usage.aggregate->output_tokens,  usage.aggregate->total_tokens,
                                    usage.aggregate->cost_micro_usd, usage.observed_at_ms};
  }
  return out;
}

std::string PublicTaskID(std::string_view parent_session_id, std::string_view guard_digest) {
  std::string material = "vantorel.rsi.public-child-task.v1";
  // The separator keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise hash
  // the same bytes.
  material += '\x1f';
  material += parent_session_id;
  material += '\x1f';
  material += guard_digest;
  return "rsi_task_" + platform::crypto::SHA256Hex(material).substr(0, 48);
}

Result<std::string> NormalizeDisplayName(std::string_view name) {
  namespace text = platform::text;
  if (!text::ValidUTF8(name)) return Capability();
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < name.size();) {
    const text::Rune r = text::DecodeRune(name.substr(i));
    if (text::IsSpace(r.cp)) {
      // A gap is only remembered here and written before the next visible character. Leading space
      // sets nothing as `out` is still empty, and trailing space is never written: "  Tester \n"
      // gives "Tester".
      gap = !out.empty();
    } else {
      // White space is tested first, so tab, newline and U+0085 count as gaps although they lie in
      // these control ranges.
      if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F)) return Capability();
      if (gap) out += ' ';
      gap = false;
      out.append(name.substr(i, r.len));
    }
    i += r.len;
  }
  // The limit is on bytes after collapsing, not characters: 64 two-byte characters fit, 65 make
  // 130 bytes and are refused.
  if (out.empty() || out.size() > 128) return Capability();
  return out;
}

}  // namespace darovidiz::runtimepolicy::projection
