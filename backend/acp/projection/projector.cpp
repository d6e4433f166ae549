#include "acp/projection/projector.h"

#include <re2/re2.h>

#include <cmath>
#include <optional>

#include "acp/projection/public_text.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp {
namespace {

namespace crypto = platform::crypto;
using canonical::Value;

constexpr int64_t kMaxTokens = 2000000000;

const Value* Member(const Value& v, std::string_view key) {
  return v.IsObject() ? v.AsObject().Find(key) : nullptr;
}

std::string_view StringMember(const Value& v, std::string_view key) {
  const Value* m = Member(v, key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string_view();
}

// A JSON number without fraction in 0..bound.
std::optional<int64_t> BoundedCount(const Value* v, int64_t bound) {
  if (v == nullptr) return std::nullopt;
  if (v->IsInt()) {
    auto [n, ok] = v->AsInt().Int64();
    if (!ok || n < 0 || n > bound) return std::nullopt;
    return n;
  }
  if (!v->IsFloat()) return std::nullopt;
  const double d = v->AsFloat();
  if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > static_cast<double>(bound)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// The only member of an object, when it has exactly one and it is named key.
const Value* OnlyMember(const Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject() || v->AsObject().size() != 1) return nullptr;
  return v->AsObject().Find(key);
}

std::string UpdateKind(const Value& update) {
  std::string_view kind = StringMember(update, "sessionUpdate");
  if (kind.empty()) kind = StringMember(update, "session_update");
  return std::string(kind);
}

}  // namespace

std::string CodexObservedTaskID(std::string_view profile, std::string_view session_id,
                                std::string_view thread_id) {
  std::string data = "vantorel.codex.child.v1";
  data.push_back('\0');
  data.append(profile);
  data.push_back('\0');
  data.append(session_id);
  data.push_back('\0');
  data.append(thread_id);
  return "codex_task_" + crypto::SHA256Hex(data).substr(0, 48);
}

errors::Result<std::unique_ptr<PublicTaskProjector>> PublicTaskProjector::New(
    std::string_view policy, std::string_view profile, int64_t max_text,
    const platform::time::Clock* clock) {
  if (!policy.empty() && policy != kCodexSubagentPolicy && policy != kClaudeAgentTaskPolicy) {
    return errors::Fail(kErrUnsupportedProjectionPolicy);
  }
  static const RE2 kSidecar(
      "(codex-acp|claude-agent-acp):internal-dev:operational:[0-9a-f]{64}:semantic:[0-9a-f]{64}"
      "(?::vantorel-mcp:[0-9a-f]{24})?");
  static const RE2 kGrokNative("grok:native:[0-9a-f]{64}");
  if (!policy.empty()) {
    std::string family;
    if (!RE2::FullMatch(profile, kSidecar, &family) ||
        family != (policy == kCodexSubagentPolicy ? "codex-acp" : "claude-agent-acp")) {
      return errors::Fail(kErrProjectionProfile);
    }
  }
  std::unique_ptr<PublicTaskProjector> p(new PublicTaskProjector());
  p->policy_ = std::string(policy);
  p->profile_ = std::string(profile);
  p->max_text_ = max_text >= 1 && max_text <= static_cast<int64_t>(kMaxPublicTextBytes)
                     ? max_text
                     : static_cast<int64_t>(kMaxPublicTextBytes);
  p->grok_native_ = policy.empty() && RE2::FullMatch(profile, kGrokNative);
  p->clock_ = clock;
  return p;
}

int64_t PublicTaskProjector::NowMS() const {
  if (clock_ != nullptr) return clock_->Now().UnixMillis();
  return platform::time::SystemClock().Now().UnixMillis();
}

void PublicTaskProjector::BeginTurn(const std::string& session_id) {
  std::lock_guard lock(mu_);
  sessions_[session_id] = TurnState{};
}

void PublicTaskProjector::Clear(const std::string& session_id) {
  std::lock_guard lock(mu_);
  sessions_.erase(session_id);
  titles_.erase(session_id);
}

PublicTaskProjector::TurnState& PublicTaskProjector::StateLocked(const std::string& session_id) {
  return sessions_[session_id];
}

std::vector<PublicEvent> PublicTaskProjector::EndTurn(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  std::vector<PublicEvent> out;
  for (auto& [key, task] : it->second.tasks) {
    if (task.status == "unknown") continue;
    task.status = "unknown";
    PublicEvent e;
    e.sequence = Next();
    e.type = "task_progress";
    e.task_id = task.id;
    e.status = "unknown";
    e.title = task.title;
    e.detail = "turn_ended";
    out.push_back(std::move(e));
  }
  sessions_.erase(it);
  return out;
}

std::vector<PublicEvent> PublicTaskProjector::Project(const std::string& session_id,
                                                      const Value& update) {
  std::lock_guard lock(mu_);
  TurnState& s = StateLocked(session_id);
  const std::string kind = UpdateKind(update);
  if (std::vector<PublicEvent> usage = Usage(kind, update); !usage.empty()) return usage;
  if (kind == "agent_message_chunk") return AssistantText(s, update);
  // Tool and session activity are not projected by this build, so the policy's own projection
  // is next.
  if (policy_ == kCodexSubagentPolicy) return ProjectCodex(session_id, s, update);
  if (policy_ == kClaudeAgentTaskPolicy) return ProjectClaude(s, kind, update);
  return {};
}

std::string PublicTaskProjector::MessageIdentity(const Value& update) const {
  std::string id(StringMember(update, "messageId"));
  std::string phase;
  if (policy_ == kCodexSubagentPolicy) {
    const Value* p = OnlyMember(OnlyMember(Member(update, "_meta"), "codex"), "phase");
    if (p != nullptr && p->IsString() &&
        (p->AsString() == "commentary" || p->AsString() == "final_answer")) {
      phase = std::string(p->AsString());
    }
  }
  if (id.empty()) return phase;
  id.push_back('\0');
  return id + phase;
}

std::vector<PublicEvent> PublicTaskProjector::AssistantText(TurnState& s, const Value& update) {
  const Value* content = Member(update, "content");
  if (content == nullptr || StringMember(*content, "type") != "text") return {};
  const std::string_view text = StringMember(*content, "text");
  if (text.empty()) return {};
  const std::string identity = MessageIdentity(update);
  const bool separate = s.text_boundary || (!identity.empty() && !s.last_message.empty() &&
                                            identity != s.last_message);
  const int64_t sep = separate ? 2 : 0;
  const int64_t room = max_text_ - s.text_bytes - sep;
  if (room <= 0) return {};
  std::string chunk = SanitizePublicText(text, static_cast<size_t>(room));
  if (chunk.empty()) return {};
  if (!identity.empty()) s.last_message = identity;
  s.text_boundary = false;
  PublicEvent e;
  e.type = "assistant_text";
  e.text = separate ? "\n\n" + chunk : std::move(chunk);
  s.text_bytes += static_cast<int64_t>(e.text.size());
  e.sequence = Next();
  return {std::move(e)};
}

std::vector<PublicEvent> PublicTaskProjector::Usage(std::string_view kind, const Value& update) {
  if (kind != "usage_update") return {};
  const std::optional<int64_t> used = BoundedCount(Member(update, "used"), kMaxTokens);
  const std::optional<int64_t> size = BoundedCount(Member(update, "size"), kMaxTokens);
  if (!used || !size || *size == 0) return {};
  if (const Value* meta = Member(update, "_meta");
      meta != nullptr && meta->IsObject() &&
      meta->AsObject().Contains("vantorel_context_breakdown_v1")) {
    // An estimated breakdown is not read by this build: no reading rather than a wrong one.
    return {};
  }
  PublicEvent e;
  e.type = "context_usage";
  e.context_usage = ContextUsage{.used = *used, .limit = *size, .observed_at_ms = NowMS()};
  e.sequence = Next();
  return {std::move(e)};
}

std::vector<PublicEvent> PublicTaskProjector::ProjectPromptResult(const Value& result) {
  if (policy_ != kCodexSubagentPolicy || StringMember(result, "stopReason") != "end_turn") {
    return {};
  }
  const Value* meta = Member(result, "_meta");
  const Value* usage = meta != nullptr ? Member(*meta, "vantorel_prompt_usage_v1") : nullptr;
  if (usage == nullptr) return {};
  const auto in = BoundedCount(Member(*usage, "input_tokens"), kMaxTokens);
  const auto out = BoundedCount(Member(*usage, "output_tokens"), kMaxTokens);
  const auto total = BoundedCount(Member(*usage, "total_tokens"), kMaxTokens);
  if (!in || !out || !total || *in + *out != *total) return {};
  PublicEvent e;
  e.type = "provider_usage";
  e.provider_turn_usage = ProviderTurnUsage{.input_tokens = *in,
                                            .output_tokens = *out,
                                            .total_tokens = *total,
                                            .observed_at_ms = NowMS()};
  e.sequence = Next();
  return {std::move(e)};
}

PublicTaskProjector::Task* PublicTaskProjector::Allocate(TurnState& s, const std::string& key,
                                                         const Value& title,
                                                         std::string_view tool_name,
                                                         std::string_view status) {
  if (auto it = s.tasks.find(key); it != s.tasks.end()) return &it->second;
  if (s.tasks.size() >= kMaxTurnTasks) return nullptr;
  ++s.next_task;
  Task t{"task-" + std::to_string(s.next_task), SafeTitle(title), std::string(status),
         std::string(tool_name)};
  return &s.tasks.emplace(key, std::move(t)).first->second;
}

std::vector<PublicEvent> PublicTaskProjector::ProjectCodex(const std::string& session_id,
                                                           TurnState& s, const Value& update) {
  const Value* sub = OnlyMember(OnlyMember(Member(update, "_meta"), "codex"), "subagent");
  if (sub == nullptr || !sub->IsObject() || sub->AsObject().size() != 3) return {};
  const Value* thread = sub->AsObject().Find("threadId");
  const Value* path = sub->AsObject().Find("path");
  const Value* activity = sub->AsObject().Find("activity");
  if (thread == nullptr || path == nullptr || activity == nullptr || !activity->IsString()) {
    return {};
  }
  const Correlation thread_id = BoundedCorrelation(*thread);
  if (!thread_id.ok || !BoundedPrivatePath(*path)) return {};
  struct Row {
    std::string_view activity, status, detail, word, prefix;
  };
  static constexpr Row kRows[] = {
      {"started", "in_progress", "start", "start", "Start subagent "},
      {"interacted", "in_progress", "interact", "interact", "Interact with subagent "},
      {"interrupted", "unknown", "interrupt", "interrupt", "Interrupt subagent "},
      {"completed", "unknown", "result_reported", "", "Complete subagent "},
  };
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (r.activity == activity->AsString()) row = &r;
  }
  if (row == nullptr) return {};
  const Value* call = Member(update, "toolCallId");
  if (call == nullptr) return {};
  const Correlation call_id = BoundedCorrelation(*call);
  if (!call_id.ok || s.seen.contains(call_id.text) || s.seen.size() >= kMaxSeenToolCalls) {
    return {};
  }
  s.seen.insert(call_id.text);
  const bool existed = s.tasks.contains(thread_id.text);
  std::string title(StringMember(update, "title"));
  if (title.starts_with(row->prefix)) title.erase(0, row->prefix.size());
  Task* task = Allocate(s, thread_id.text, Value(title), "", row->status);
  if (task == nullptr) return {};
  task->id = CodexObservedTaskID(profile_, session_id, thread_id.text);
  task->status = std::string(row->status);
  PublicEvent e;
  e.type = existed ? "task_progress" : "task_started";
  e.task_id = task->id;
  e.status = task->status;
  e.title = task->title;
  e.activity = std::string(row->word);
  e.detail = std::string(row->detail);
  e.sequence = Next();
  return {std::move(e)};
}

std::vector<PublicEvent> PublicTaskProjector::ProjectClaude(TurnState& s, std::string_view kind,
                                                            const Value& update) {
  const Value* call = Member(update, "toolCallId");
  if (call == nullptr) return {};
  const Correlation call_id = BoundedCorrelation(*call);
  if (!call_id.ok) return {};
  const Value* claude = OnlyMember(Member(update, "_meta"), "claudeCode");
  if (claude == nullptr || !claude->IsObject()) return {};
  for (const auto& [name, value] : claude->AsObject()) {
    if (name != "toolName" && name != "subagent" && name != "parentToolUseId" &&
        name != "nonExecutionKind" && name != "userFeedback") {
      return {};
    }
  }
  const std::string_view tool = StringMember(*claude, "toolName");
  if (tool != "Agent" && tool != "Task") return {};
  const Value* subagent = claude->AsObject().Find("subagent");
  if (subagent != nullptr && !(subagent->IsBool() && subagent->AsBool())) return {};
  auto event = [&](const Task& t, std::string_view type, std::string_view activity,
                   std::string_view detail) {
    PublicEvent e;
    e.type = std::string(type);
    e.task_id = t.id;
    e.status = t.status;
    e.title = t.title;
    e.activity = std::string(activity);
    e.detail = std::string(detail);
    e.sequence = Next();
    return std::vector<PublicEvent>{std::move(e)};
  };
  auto it = s.tasks.find(call_id.text);
  if (kind == "tool_call") {
    if (subagent == nullptr || it != s.tasks.end()) return {};
    const Value* title = Member(update, "title");
    Task* t = Allocate(s, call_id.text, title != nullptr ? *title : Value(), tool, "pending");
    if (t == nullptr) return {};
    return event(*t, "task_started", "start", "start");
  }
  if (kind != "tool_call_update" || it == s.tasks.end() || it->second.tool_name != tool) return {};
  Task& t = it->second;
  const Value* status_value = Member(update, "status");
  const std::string_view status =
      status_value != nullptr && status_value->IsString() ? status_value->AsString() : "";
  if (status_value != nullptr && !status_value->IsString()) return {};
  if (status == "completed" || status == "failed") {
    t.status = "unknown";
    return event(t, "task_progress", "", "result_reported");
  }
  if ((status.empty() || status == "pending" || status == "in_progress") && t.status == "pending") {
    t.status = "in_progress";
    return event(t, "task_progress", "", "activity_observed");
  }
  return {};
}

}  // namespace darovidiz::acp
