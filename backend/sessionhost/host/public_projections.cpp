// The public projections: the policy projection of a Core receipt and its JSON, the JSON of a
// usage projection, and the bounds of child tasks and usage.
#include "sessionhost/host/public_projections.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "acp/projection/context_breakdown.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/text/text.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/public_receipt.h"

namespace darovidiz::sessionhost::host {

namespace {

using domain::OmitEmpty;
using domain::Written;

// Also bounds message counts, sequences and reconciliation counts. Two values at the bound add up
// to 4000000000, so the sum of two checked counts cannot overflow int64_t.
constexpr int64_t kMaxTokens = 2000000000;
// Shared by costs and by a window's limit. It lies below 2^53, so each whole number up to it has
// an exact double.
constexpr int64_t kMaxCost = 9000000000000000;
constexpr int64_t kMaxInstantMS = 9000000000000;
constexpr double kMaxWindowUsed = 9e15;

// The hosts a named child task may come from. The size is part of the type, so a longer list
// compiles only when the 17 is raised with it.
constexpr std::array<std::string_view, 17> kHarnessHosts = {
    "codex",    "claude_code",    "grok_build", "qwen_code", "opencode",    "kilocode",
    "openclaw", "kimi_code",      "qoder",      "devin",     "cursor",      "cline",
    "gemini",   "github_copilot", "goose",      "auggie",    "mistral_vibe"};

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}
bool Within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }
bool Digest(std::string_view s) { return Matches(Patterns().hex_digest, s); }

// The one error of both validators: the caller learns that some bound failed, not which.
Status Invalid() { return errors::Fail(kErrInvalidRequest); }

// 1 to 128 bytes of valid UTF-8, no surrounding white space, no control characters.
bool ValidDisplayName(std::string_view s) {
  // The limit is in bytes, not characters: 43 three-byte characters make 129 and are refused.
  // UTF-8 is checked here, before the loop below decodes.
  if (s.empty() || s.size() > 128 || !platform::text::ValidUTF8(s)) return false;
  if (platform::text::TrimSpace(s).size() != s.size()) return false;
  for (size_t i = 0; i < s.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(s.substr(i));
    // Refuses C0, DEL and C1 up to U+009F. The test is on code points, because the bytes 0x80 to
    // 0x9F also occur inside ordinary multi-byte characters.
    if (r.cp < 0x20 || (r.cp >= 0x7F && r.cp < 0xA0)) return false;
    // A decoded length of 0 still moves on by one byte, so the loop ends.
    i += r.len == 0 ? 1 : r.len;
  }
  return true;
}

// The ranges are tested before the sum, and && stops at the first failure, so the addition only
// sees values of at most 2000000000.
bool ValidTokens(int64_t in, int64_t out, int64_t total) {
  return Within(in, 0, kMaxTokens) && Within(out, 0, kMaxTokens) && Within(total, 0, kMaxTokens) &&
         in + out == total;
}

// Members may be missing here, unlike in ValidTokens, so each present one is bounded by itself and
// the sum is tested only when all three counts are known.
bool ValidProved(const ProvedUsageProjection& u) {
  if (!OneOf(u.provenance, {"provider_reported", "validated_aggregate"})) return false;
  // A provenance, even with a time, is not enough; at least one token count or a cost must be
  // there.
  if (!u.input_tokens && !u.output_tokens && !u.total_tokens && !u.cost_micro_usd) return false;
  for (const auto& t : {u.input_tokens, u.output_tokens, u.total_tokens})
    if (t && !Within(*t, 0, kMaxTokens)) return false;
  if (u.cost_micro_usd && !Within(*u.cost_micro_usd, 0, kMaxCost)) return false;
  if (u.observed_at_ms && !Within(*u.observed_at_ms, 0, kMaxInstantMS)) return false;
  // 10, 5 and 16 are refused; 10 and 5 without a total leave nothing to compare and pass.
  if (u.input_tokens && u.output_tokens && u.total_tokens &&
      *u.input_tokens + *u.output_tokens != *u.total_tokens)
    return false;
  return true;
}

bool ValidWindow(const ProviderWindowProjection& w) {
  // 525600 minutes are 365 days; an absent duration passes.
  if (w.window_duration_mins && !Within(*w.window_duration_mins, 1, 525600)) return false;
  // isfinite has to be asked, since both comparisons are false for NaN and would let it through.
  if (!std::isfinite(w.used) || w.used < 0 || w.used > kMaxWindowUsed) return false;
  if (w.unit == "percent") {
    // A percent may have a fraction, so 99.5 passes and 100.5 does not, but its limit is exactly
    // 100.
    if (w.used > 100 || w.limit != 100) return false;
  } else if (std::floor(w.used) != w.used) {
    // Other units need a whole number, so 12.5 tokens are refused. An unknown unit with a whole
    // number gets past this point and fails at the unit list below.
    return false;
  }
  if (w.provenance != "provider_reported") return false;
  if (!OneOf(w.unit, {"tokens", "requests", "micro_usd", "percent"})) return false;
  if (!Within(w.limit, 1, kMaxCost) || !Within(w.observed_at_ms, 0, kMaxInstantMS)) return false;
  // Equal answers mean both reset members or neither; exactly one has to be given, as an instant
  // or as a delay.
  if (w.reset_at_ms.has_value() == w.reset_after_ms.has_value()) return false;
  if (w.reset_at_ms && !Within(*w.reset_at_ms, 0, kMaxInstantMS)) return false;
  if (w.reset_after_ms && !Within(*w.reset_after_ms, 0, 31536000000)) return false;
  return true;
}

bool ValidCounts(const std::optional<std::vector<CountProjection>>& counts) {
  if (!counts) return true;
  if (counts->size() > 64) return false;
  std::set<std::string_view> names;
  for (const CountProjection& c : *counts) {
    // insert reports false for a name already in the set, so two "settled" entries fail even with
    // different counts. The set holds views into the caller's names, which outlive it.
    if (!Matches(Patterns().count_name, c.name) || !names.insert(c.name).second) return false;
    if (!Within(c.count, 0, kMaxTokens)) return false;
  }
  return true;
}

// The receipt rules a policy projection is made under.
bool ValidPolicyReceipt(const core::SessionReceipt& r) {
  if (r.schema_version != 3 || r.version <= 0) return false;
  if (!OneOf(r.status, {"open", "paused", "closed"})) return false;
  const core::RSIPolicyReceipt& p = r.rsi_policy;
  if ((p.schema_version != 1 && p.schema_version != 2) || p.revision <= 0) return false;
  if (!Digest(p.behavior_policy_hash) || !Digest(p.budget_policy_hash) || !Digest(p.content_hash))
    return false;
  // Schema 2 needs both the execution policy and its digest, schema 1 must have neither, so a
  // half-filled pair fails under both.
  if (p.schema_version == 2) {
    if (!p.execution || !p.execution_policy_hash || !Digest(*p.execution_policy_hash)) return false;
  } else if (p.execution || p.execution_policy_hash) {
    return false;
  }
  // The root goal and its id come together or not at all. With that settled, a present root means
  // the next test can read *r.root_goal_id.
  if (r.root_goal_id.has_value() != r.root.has_value()) return false;
  if (r.root &&
      (r.root->goal_id != *r.root_goal_id || r.root->workspace_id != r.workspace.workspace_id))
    return false;
  const domain::SessionContext& s = r.session.session;
  // The receipt holds the revision, workspace and actor both inside and outside its session, and
  // the copies have to agree.
  if (r.session.rsi_policy_revision != p.revision || s.session_id.empty() ||
      s.workspace_id != r.workspace.workspace_id || s.actor.actor_id != r.actor.actor_id)
    return false;
  // An update at the start instant is accepted: with a start at 1000 ms, 1000 passes and 999
  // fails.
  if (r.started_at.IsZero() || r.started_at != s.started_at || r.updated_at < r.started_at)
    return false;
  return true;
}

// The last byte decides on the comma: after '{' the member is the first, otherwise it follows
// another. So {"used":10 grows to {"used":10,"limit": here. out must not be empty, and a value
// must be appended before the next Key.
void Key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  jsonwriter::AppendString(out, key);
  out += ':';
}
// Absent is written as null, so a reader can tell it from 0.
void OptInt(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    jsonwriter::AppendInt(out, *v);
  } else {
    out += "null";
  }
}
// Serves the turn usage and the runtime usage alike, so a change to the members or their order
// shows in both.
void AppendTurnUsage(std::string& out, const ProviderTurnUsageProjection& u) {
  out += '{';
  Key(out, "provenance"), jsonwriter::AppendString(out, u.provenance);
  Key(out, "input_tokens"), jsonwriter::AppendInt(out, u.input_tokens);
  Key(out, "output_tokens"), jsonwriter::AppendInt(out, u.output_tokens);
  Key(out, "total_tokens"), jsonwriter::AppendInt(out, u.total_tokens);
  Key(out, "cost_usd_ticks"), OptInt(out, u.cost_usd_ticks);
  Key(out, "observed_at_ms"), jsonwriter::AppendInt(out, u.observed_at_ms);
  out += '}';
}
void AppendProved(std::string& out, const ProvedUsageProjection& u) {
  out += '{';
  Key(out, "provenance"), jsonwriter::AppendString(out, u.provenance);
  Key(out, "input_tokens"), OptInt(out, u.input_tokens);
  Key(out, "output_tokens"), OptInt(out, u.output_tokens);
  Key(out, "total_tokens"), OptInt(out, u.total_tokens);
  Key(out, "cost_micro_usd"), OptInt(out, u.cost_micro_usd);
  Key(out, "observed_at_ms"), OptInt(out, u.observed_at_ms);
  out += '}';
}
void AppendContext(std::string& out, const ContextUsageProjection& c) {
  out += '{';
  Key(out, "provenance"), jsonwriter::AppendString(out, c.provenance);
  Key(out, "used"), jsonwriter::AppendInt(out, c.used);
  Key(out, "limit"), jsonwriter::AppendInt(out, c.limit);
  Key(out, "observed_at_ms"), jsonwriter::AppendInt(out, c.observed_at_ms);
  // The comma operator keeps both calls under the if, key first. As two statements without braces,
  // the value would be written even when the key is not.
  if (!c.model_id.empty()) Key(out, "model_id"), jsonwriter::AppendString(out, c.model_id);
  if (c.breakdown) {
    Key(out, "breakdown");
    out += '{';
    Key(out, "source"), jsonwriter::AppendString(out, c.breakdown->source);
    Key(out, "window_semantics"), jsonwriter::AppendString(out, c.breakdown->window_semantics);
    Key(out, "categories");
    out += '[';
    for (size_t i = 0; i < c.breakdown->categories.size(); ++i) {
      const acp::ContextCategory& k = c.breakdown->categories[i];
      // Array elements have no key, so the comma between them is placed here and not by Key.
      if (i > 0) out += ',';
      out += '{';
      Key(out, "label"), jsonwriter::AppendString(out, k.label);
      Key(out, "tokens"), jsonwriter::AppendInt(out, k.tokens);
      Key(out, "kind"), jsonwriter::AppendString(out, k.kind);
      out += '}';
    }
    out += "]}";
  }
  out += '}';
}
// The float can fail midway and leave half an object in out. RuntimeUsageJSON then returns the
// error and drops its local text, so the half never reaches its caller.
Status AppendWindow(std::string& out, const ProviderWindowProjection& w) {
  out += '{';
  // An absent duration is left out, whereas an absent reset member below is written as null.
  if (w.window_duration_mins)
    Key(out, "window_duration_mins"), jsonwriter::AppendInt(out, *w.window_duration_mins);
  Key(out, "provenance"), jsonwriter::AppendString(out, w.provenance);
  Key(out, "unit"), jsonwriter::AppendString(out, w.unit);
  Key(out, "used");
  DZ_TRY(jsonwriter::AppendFloat(out, w.used));
  Key(out, "limit"), jsonwriter::AppendInt(out, w.limit);
  Key(out, "observed_at_ms"), jsonwriter::AppendInt(out, w.observed_at_ms);
  Key(out, "reset_at_ms"), OptInt(out, w.reset_at_ms);
  Key(out, "reset_after_ms"), OptInt(out, w.reset_after_ms);
  out += '}';
  return {};
}
void AppendCounts(std::string& out, const std::optional<std::vector<CountProjection>>& counts) {
  out += '[';
  // An absent list comes out as [], the same as an empty one.
  if (counts) {
    for (size_t i = 0; i < counts->size(); ++i) {
      if (i > 0) out += ',';
      out += '{';
      Key(out, "name"), jsonwriter::AppendString(out, (*counts)[i].name);
      Key(out, "count"), jsonwriter::AppendInt(out, (*counts)[i].count);
      out += '}';
    }
  }
  out += ']';
}

}  // namespace

Result<std::string> PolicyProjection::MarshalJSON() const {
  // The members can be changed after NewPolicyProjection, so they are checked again. policy is
  // pasted in raw below, and a text such as "{" would break the whole object.
  if (session_id.empty() || !canonical::Decode(policy))
    return errors::Fail(std::string(kInvalidPolicyProjection));
  // The capability below is a fixed text, not built from the members, so it is right only for the
  // retired state. A change to Retired() has to be matched there.
  if (!execution_capability.Retired()) return errors::Fail(kErrInvalidRequest);
  std::string out = "{\"policy\":";
  out += policy;
  out +=
      ",\"rsi_execution_capability\":{\"schema_version\":1,\"host_user_execution_available\":"
      "false,\"owner_unlock_active\":false,\"session_consent_active\":false,"
      "\"required_risk_notice_revision\":null}}";
  return out;
}

Result<PolicyProjection> NewPolicyProjection(const core::SessionReceipt& receipt,
                                             const RetiredExecutionCapability& capability) {
  // The receipt comes first: when receipt and capability are both bad, the error is
  // kInvalidPolicyReceipt.
  if (!ValidPolicyReceipt(receipt)) return errors::Fail(std::string(kInvalidPolicyReceipt));
  if (!capability.Retired()) return errors::Fail(kErrInvalidRequest);
  // Can still refuse a receipt that passed the rules above; its error goes to the caller
  // unchanged.
  canonical::Value value = DZ_TRY(PublicSessionReceiptValue(receipt));
  PolicyProjection p;
  p.session_id = receipt.session.session.session_id;
  p.workspace_id = receipt.workspace.workspace_id;
  p.actor_id = receipt.actor.actor_id;
  p.policy = DZ_TRY(canonical::Encode(value));
  p.execution_capability = capability;
  return p;
}

const domain::Fields<ChildMessageProjection>& ChildMessageProjection::Table() {
  using M = ChildMessageProjection;
  // Built once, on the first call; the static keeps the returned reference valid afterwards. The
  // two tables below work the same way.
  static const domain::Fields<M> table{
      Written<&M::direction>("direction"),
      Written<&M::kind>("kind"),
      Written<&M::sequence>("sequence"),
      Written<&M::delivery_state>("delivery_state"),
      Written<&M::body_digest>("body_digest"),
      Written<&M::acknowledgement_digest>("acknowledgement_digest"),
      Written<&M::created_at_ms>("created_at_ms"),
      Written<&M::acknowledged_at_ms>("acknowledged_at_ms"),
  };
  return table;
}

const domain::Fields<ChildTaskProjection>& ChildTaskProjection::Table() {
  using T = ChildTaskProjection;
  static const domain::Fields<T> table{
      Written<&T::id>("id"),
      OmitEmpty(Written<&T::display_name>("display_name")),
      OmitEmpty(Written<&T::source_host_id>("source_host_id")),
      Written<&T::status>("status"),
      Written<&T::admitted_at_ms>("admitted_at_ms"),
      Written<&T::updated_at_ms>("updated_at_ms"),
      Written<&T::terminal_receipt_digest>("terminal_receipt_digest"),
      Written<&T::message_count>("message_count"),
      Written<&T::latest_message>("latest_message"),
  };
  return table;
}

const domain::Fields<ChildTasksProjection>& ChildTasksProjection::Table() {
  using C = ChildTasksProjection;
  static const domain::Fields<C> table{
      Written<&C::schema_version>("schema_version"),
      Written<&C::configured>("configured"),
      Written<&C::tasks>("tasks"),
  };
  return table;
}

// Members up to context_window vanish when absent, while usage, provider_window and reconciliation
// keep their key and show null. The order of the statements is the order in the text. Bounds are
// left to ValidateRuntimeUsage.
Result<std::string> RuntimeUsageJSON(const RuntimeUsageProjection& u) {
  std::string out = "{";
  if (u.provider_runtime_usage)
    Key(out, "provider_runtime_usage"), AppendTurnUsage(out, *u.provider_runtime_usage);
  if (!u.provider_windows.empty()) {
    Key(out, "provider_windows");
    out += '[';
    for (size_t i = 0; i < u.provider_windows.size(); ++i) {
      if (i > 0) out += ',';
      DZ_TRY(AppendWindow(out, u.provider_windows[i]));
    }
    out += ']';
  }
  if (u.provider_session_usage)
    Key(out, "provider_session_usage"), AppendProved(out, *u.provider_session_usage);
  if (u.provider_turn_usage)
    Key(out, "provider_turn_usage"), AppendTurnUsage(out, *u.provider_turn_usage);
  if (u.context_window) Key(out, "context_window"), AppendContext(out, *u.context_window);
  Key(out, "schema_version"), jsonwriter::AppendInt(out, u.schema_version);
  Key(out, "session_id"), jsonwriter::AppendString(out, u.session_id);
  Key(out, "host_id"), jsonwriter::AppendString(out, u.host_id);
  Key(out, "usage");
  if (u.usage) {
    AppendProved(out, *u.usage);
  } else {
    out += "null";
  }
  Key(out, "provider_window");
  if (u.provider_window) {
    DZ_TRY(AppendWindow(out, *u.provider_window));
  } else {
    out += "null";
  }
  Key(out, "reconciliation");
  if (u.reconciliation) {
    out += "{\"status_counts\":";
    AppendCounts(out, u.reconciliation->status_counts);
    out += ",\"usage_counts\":";
    AppendCounts(out, u.reconciliation->usage_counts);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

Status ValidateChildTasks(const ChildTasksProjection& p) {
  if (p.schema_version != 1 || p.tasks.size() > 256) return Invalid();
  std::set<std::string_view> ids;
  for (const ChildTaskProjection& t : p.tasks) {
    // Both empty or both set; a name without its source host, or the reverse, is refused.
    if (t.display_name.empty() != t.source_host_id.empty()) return Invalid();
    if (!t.display_name.empty()) {
      if (!ValidDisplayName(t.display_name)) return Invalid();
      if (std::find(kHarnessHosts.begin(), kHarnessHosts.end(), t.source_host_id) ==
          kHarnessHosts.end())
        return Invalid();
    }
    if (!Matches(Patterns().child_task_id, t.id) || !ids.insert(t.id).second) return Invalid();
    if (t.admitted_at_ms < 0 || !Within(t.message_count, 0, kMaxTokens)) return Invalid();
    if (!OneOf(t.status,
               {"pending", "in_progress", "completed", "failed", "interrupted", "unknown"}))
      return Invalid();
    // An update in the same millisecond as the admission is fine: admitted at 10, 10 passes and 9
    // fails.
    if (t.updated_at_ms && (*t.updated_at_ms < 0 || *t.updated_at_ms < t.admitted_at_ms))
      return Invalid();
    if (t.terminal_receipt_digest && !Digest(*t.terminal_receipt_digest)) return Invalid();
    // m refers to the optional itself and the condition asks whether it holds a message, so a task
    // without one passes.
    if (const auto& m = t.latest_message) {
      if (!OneOf(m->direction, {"parent_to_child", "child_to_parent"})) return Invalid();
      if (!OneOf(m->kind,
                 {"instruction", "proposal", "result", "status", "reply", "cancel_request"}))
        return Invalid();
      if (!OneOf(m->delivery_state, {"held", "leased", "acknowledged", "ambiguous"}))
        return Invalid();
      if (!Within(m->sequence, 0, kMaxTokens) || !Digest(m->body_digest)) return Invalid();
      if (m->acknowledgement_digest && !Digest(*m->acknowledgement_digest)) return Invalid();
      if (m->created_at_ms < 0) return Invalid();
      if (m->acknowledged_at_ms && *m->acknowledged_at_ms < m->created_at_ms) return Invalid();
    }
  }
  return {};
}

Status ValidateRuntimeUsage(std::string_view host_id, std::string_view session_id,
                            const RuntimeUsageProjection& u) {
  // A projection of another host or session is refused before its contents are looked at.
  if (u.schema_version != 1 || u.session_id != session_id || u.host_id != host_id) return Invalid();
  if (const auto& c = u.context_window) {
    if (!OneOf(c->provenance, {"provider_reported", "estimated"})) return Invalid();
    if (!Within(c->used, 0, kMaxTokens) || !Within(c->limit, 1, kMaxTokens) ||
        !Within(c->observed_at_ms, 0, kMaxInstantMS))
      return Invalid();
    // An empty model id passes at this point; the estimated branch below asks about the model
    // again without that exception.
    if (!c->model_id.empty() && !acp::ValidContextReportModel(c->model_id)) return Invalid();
    if (c->provenance == "estimated") {
      // An estimate is accepted for this one host only, and needs a model, a valid breakdown and a
      // time other than 0. A reported context must have no breakdown at all.
      if (host_id != "claude_code" || !acp::ValidContextReportModel(c->model_id) || !c->breakdown ||
          !acp::ValidContextBreakdown(c->breakdown) || c->observed_at_ms == 0)
        return Invalid();
    } else if (c->breakdown) {
      return Invalid();
    }
  }
  if (const auto& t = u.provider_turn_usage) {
    if (t->provenance != "provider_reported" ||
        !ValidTokens(t->input_tokens, t->output_tokens, t->total_tokens) ||
        (t->cost_usd_ticks && !Within(*t->cost_usd_ticks, 0, kMaxCost)) ||
        !Within(t->observed_at_ms, 0, kMaxInstantMS))
      return Invalid();
  }
  // The rules of the turn usage with two more: a single host may report it, and its time starts at
  // 1 instead of 0.
  if (const auto& r = u.provider_runtime_usage) {
    if (host_id != "grok_build" || r->provenance != "provider_reported" ||
        !ValidTokens(r->input_tokens, r->output_tokens, r->total_tokens) ||
        (r->cost_usd_ticks && !Within(*r->cost_usd_ticks, 0, kMaxCost)) ||
        !Within(r->observed_at_ms, 1, kMaxInstantMS))
      return Invalid();
  }
  if (u.usage && !ValidProved(*u.usage)) return Invalid();
  if (u.provider_session_usage && !ValidProved(*u.provider_session_usage)) return Invalid();
  if (u.provider_windows.size() > 16) return Invalid();
  for (const ProviderWindowProjection& w : u.provider_windows)
    if (!ValidWindow(w)) return Invalid();
  if (u.provider_window && !ValidWindow(*u.provider_window)) return Invalid();
  if (const auto& r = u.reconciliation) {
    if (!ValidCounts(r->status_counts) || !ValidCounts(r->usage_counts)) return Invalid();
  }
  return {};
}

}  // namespace darovidiz::sessionhost::host
