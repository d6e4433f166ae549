/*
 * Routes each session update through a fixed chain: usage, assistant text, tool activity, session
 * events, and the policy's subagent projection only when those give nothing. Per-turn state lives
 * in sessions_ and is dropped by EndTurn or Clear, while titles_ outlasts the turn. Public methods
 * that touch either map take mu_; the private helpers expect it to be held and must not call those
 * methods, since the mutex is not recursive. An event takes its sequence number only once it is
 * sure to be returned, so a dropped update leaves no gap in the numbering.
 */
#include "acp/projection/projector.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "acp/projection/json_members.h"
#include "acp/projection/public_text.h"
#include "acp/projection/usage.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace darovidiz::acp {
namespace {

namespace crypto = platform::crypto;
using canonical::Value;

using json::Member;
using json::OnlyMember;
using json::StringMember;

// The camel-case member wins; the snake-case spelling is read only when the first gives an empty
// string.
std::string UpdateKind(const Value& update) {
  std::string_view kind = StringMember(update, "sessionUpdate");
  if (kind.empty()) kind = StringMember(update, "session_update");
  return std::string(kind);
}

}  // namespace

// The id is a pure function of its three inputs, so a thread keeps its id across turns and
// restarts. The NUL bytes mark where each part ends: without them the pairs "ab", "c" and "a",
// "bc" would hash alike. Any change to the leading label or to the order of the parts changes
// every id.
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
    const platform::time::Clock* clock, std::string_view grok_tool_key) {
  if (!policy.empty() && policy != kCodexSubagentPolicy && policy != kClaudeAgentTaskPolicy) {
    return errors::Fail(kErrUnsupportedProjectionPolicy);
  }
  // The family is the one capturing group, the later group being non-capturing, so FullMatch needs
  // a single output string. The whole profile must match, and hex digits must be lower case.
  static const RE2 kSidecar(
      "(codex-acp|claude-agent-acp):internal-dev:operational:[0-9a-f]{64}:semantic:[0-9a-f]{64}"
      "(?::vantorel-mcp:[0-9a-f]{24})?");
  static const RE2 kGrokNative("grok:native:[0-9a-f]{64}");
  if (!policy.empty()) {
    std::string family;
    // A well-formed profile is not enough: the Codex policy on a claude-agent-acp profile matches
    // the pattern but still fails here.
    if (!RE2::FullMatch(profile, kSidecar, &family) ||
        family != (policy == kCodexSubagentPolicy ? "codex-acp" : "claude-agent-acp")) {
      return errors::Fail(kErrProjectionProfile);
    }
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<PublicTaskProjector> p(new PublicTaskProjector());
  p->policy_ = std::string(policy);
  p->profile_ = std::string(profile);
  // An out-of-range budget is replaced, not refused: 0, -1 and one byte above the maximum all
  // become the maximum.
  p->max_text_ = max_text >= 1 && max_text <= static_cast<int64_t>(kMaxPublicTextBytes)
                     ? max_text
                     : static_cast<int64_t>(kMaxPublicTextBytes);
  p->grok_native_ = policy.empty() && RE2::FullMatch(profile, kGrokNative);
  p->clock_ = clock;
  p->grok_tool_key_ = std::string(grok_tool_key);
  return p;
}

int64_t PublicTaskProjector::NowMS() const {
  if (clock_ != nullptr) return clock_->Now().UnixMillis();
  return platform::time::SystemClock().Now().UnixMillis();
}

void PublicTaskProjector::BeginTurn(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // Assigning a whole new TurnState also resets the text budget and the task counter, so a
  // "task-1" of this turn is unrelated to one of an earlier turn.
  sessions_[session_id] = TurnState{};
}

void PublicTaskProjector::Clear(const std::string& session_id) {
  std::lock_guard lock(mu_);
  sessions_.erase(session_id);
  titles_.erase(session_id);
}

// Creates the state when there is none, so an update that comes without BeginTurn is still
// projected. The reference lasts until the session's entry is erased; the caller holds mu_.
PublicTaskProjector::TurnState& PublicTaskProjector::StateLocked(const std::string& session_id) {
  return sessions_[session_id];
}

std::vector<PublicEvent> PublicTaskProjector::EndTurn(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  // The state is erased at the end of this method, so a second call for the same turn gives no
  // events.
  if (it == sessions_.end()) return {};
  // What the last message held first, then unfinished tool calls in the order they were made.
  std::vector<PublicEvent> out = EndMessage(it->second);
  std::vector<ObservedTool*> open;
  for (auto& [call, tool] : it->second.tools.public_tools) {
    if (tool.activity.status != "completed" && tool.activity.status != "failed") {
      open.push_back(&tool);
    }
  }
  // Shorter ids sort first, then by text. This puts an id ending in 9 before the same id ending in
  // 10, which a plain string comparison would reverse.
  std::sort(open.begin(), open.end(), [](const ObservedTool* a, const ObservedTool* b) {
    return a->activity.id.size() != b->activity.id.size()
               ? a->activity.id.size() < b->activity.id.size()
               : a->activity.id < b->activity.id;
  });
  const int64_t now = NowMS();
  for (ObservedTool* tool : open) {
    tool->activity.status = "unknown";
    // The clock reads Unix time, which can be set back during a call; a negative span is shown as
    // 0.
    tool->activity.elapsed_ms = std::max<int64_t>(0, now - tool->started_ms);
    PublicEvent e;
    e.sequence = Next();
    e.type = "tool_activity";
    e.activities = {tool->activity};
    out.push_back(std::move(e));
  }
  for (auto& [key, task] : it->second.tasks) {
    // A task already at "unknown" has had its last status reported, by a finished or interrupted
    // subagent, and is not closed twice. The others are closed in the order of their correlation
    // keys, not of their creation.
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
  // Erased last, because the open list points into this state.
  sessions_.erase(it);
  return out;
}

std::vector<PublicEvent> PublicTaskProjector::Project(const std::string& session_id,
                                                      const Value& update) {
  std::lock_guard lock(mu_);
  TurnState& s = StateLocked(session_id);
  const std::string kind = UpdateKind(update);
  // A usage update with no valid reading falls through to the steps below instead of ending here.
  if (std::vector<PublicEvent> usage = Usage(kind, update); !usage.empty()) return usage;
  if (kind == "agent_message_chunk") return AssistantText(s, update);
  // A tool call ends the message before it: what the message held is shown before the call.
  std::vector<PublicEvent> ended;
  // The held text is taken before ToolEvents runs, so its events get the lower sequence numbers.
  // Putting them at the front below then keeps the returned list in number order.
  if (kind == "tool_call" || kind == "tool_call_update") ended = EndMessage(s);
  std::vector<PublicEvent> tools = ToolEvents(s, kind, update);
  if (!ended.empty()) {
    tools.insert(tools.begin(), std::make_move_iterator(ended.begin()),
                 std::make_move_iterator(ended.end()));
  }
  // On a Grok native profile, tool activity after shown text also parts messages: the next chunk
  // starts a new paragraph even when it carries no message identity.
  if (grok_native_ && !tools.empty() && s.text_bytes > 0) s.text_boundary = true;
  std::vector<PublicEvent> session = SessionEvents(session_id, s, kind, update);
  if (!session.empty()) {
    tools.insert(tools.end(), std::make_move_iterator(session.begin()),
                 std::make_move_iterator(session.end()));
    return tools;
  }
  if (!tools.empty()) return tools;
  if (policy_ == kCodexSubagentPolicy) return ProjectCodex(session_id, s, update);
  if (policy_ == kClaudeAgentTaskPolicy) return ProjectClaude(s, kind, update);
  return {};
}

std::vector<PublicEvent> PublicTaskProjector::ToolEvents(TurnState& s, std::string_view kind,
                                                         const Value& update) {
  if (kind != "tool_call" && kind != "tool_call_update") return {};
  const ToolMetadataClass cls = ToolMetadata(update, grok_native_, grok_tool_key_);
  std::optional<publicactivity::Activity> a =
      ProjectToolActivity(s.tools, kind, update, cls, NowMS());
  if (!a) return {};
  PublicEvent e;
  e.type = "tool_activity";
  e.activities = {std::move(*a)};
  e.sequence = Next();
  return {std::move(e)};
}

std::vector<PublicEvent> PublicTaskProjector::SessionEvents(const std::string& session_id,
                                                            TurnState& s, std::string_view kind,
                                                            const Value& update) {
  PublicEvent e;
  if (kind == "session_info_update") {
    std::optional<std::string> title = SessionInfoTitle(update);
    if (!title) return {};
    auto held = titles_.find(session_id);
    // At the cap of 128 a new session's title is no longer remembered, but one that already holds
    // a non-empty title can still replace it. The event is given either way; only a later
    // SessionTitle call comes back empty.
    if (titles_.size() < kMaxRememberedTitles || (held != titles_.end() && !held->second.empty())) {
      // Stored as a copy, since the title itself is moved into the event below.
      titles_[session_id] = *title;
    }
    e.type = "session_title";
    e.title = std::move(*title);
  } else {
    const ToolMetadataClass cls = ToolMetadata(update, grok_native_, grok_tool_key_);
    std::optional<SessionActivityEvent> a =
        ProjectToolSessionActivity(s.activity, kind, update, cls, s.tools.private_tools);
    if (!a) return {};
    e.type = a->type;
    e.activity = a->phase;
    e.files_read = a->files_read;
    e.files_edited = a->files_edited;
  }
  e.sequence = Next();
  return {std::move(e)};
}

std::vector<PublicEvent> PublicTaskProjector::SessionTitle(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = titles_.find(session_id);
  if (it == titles_.end() || it->second.empty()) return {};
  PublicEvent e;
  e.type = "session_title";
  e.title = it->second;
  // Each call gives a new event with its own number, even when the title has not changed.
  e.sequence = Next();
  return {std::move(e)};
}

std::string PublicTaskProjector::PendingToolTitle(std::string_view session_id,
                                                  std::string_view tool_call_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return "";
  const ToolActivityState& t = it->second.tools;
  const std::string id(tool_call_id);
  // A private call gives the same empty answer as an unknown one, so the caller cannot learn from
  // it that the call exists.
  if (t.private_tools.contains(id)) return "";
  auto tool = t.public_tools.find(id);
  if (tool == t.public_tools.end()) return "";
  const std::string& status = tool->second.activity.status;
  return status == "pending" || status == "in_progress" ? tool->second.activity.title : "";
}

std::vector<PublicEvent> PublicTaskProjector::NoteTool(const std::string& session_id,
                                                       const std::string& tool_call_id,
                                                       std::string_view note) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || tool_call_id.empty() || note.empty()) return {};
  ToolActivityState& t = it->second.tools;
  if (t.private_tools.contains(tool_call_id)) return {};
  // The cap stops new calls only; a call that already has a note can have it replaced.
  if (!t.notes.contains(tool_call_id) && t.notes.size() >= kMaxTurnToolActivities) return {};
  // Stored before the public call is looked up, so a note can arrive ahead of the call it belongs
  // to.
  t.notes[tool_call_id] = std::string(note);
  auto tool = t.public_tools.find(tool_call_id);
  if (tool == t.public_tools.end() || !tool->second.activity.input.empty()) return {};
  // Works on a copy, so that when the result is not valid the shown activity stays as it was. A
  // call that already shows an input keeps it.
  publicactivity::Activity a = tool->second.activity;
  a.input = std::string(note);
  if (!publicactivity::Valid({a})) return {};
  tool->second.activity = a;
  PublicEvent e;
  e.type = "tool_activity";
  e.activities = {std::move(a)};
  e.sequence = Next();
  return {std::move(e)};
}

// Joins message id and phase so that a change in either counts as a new message: "m1" going from
// commentary to final_answer gives two identities. An id without a phase still ends in NUL, which
// keeps it apart from a bare phase. With neither, the result is empty and tells nothing about
// message boundaries.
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
  std::vector<PublicEvent> out;
  // A change needs two known identities. A chunk without one joins the current message and leaves
  // last_message alone, so "m1", none, "m1" stays one message.
  if (s.text_boundary ||
      (!identity.empty() && !s.last_message.empty() && identity != s.last_message)) {
    // The message before this one has ended: what it held is shown first.
    out = EndMessage(s);
    s.text_boundary = false;
    // Must follow EndMessage: set earlier, the blank line would land in front of the old message's
    // last text instead of the new message's first.
    s.separator_due = true;
  }
  if (!identity.empty()) s.last_message = identity;
  // Push may give back less than it was handed; the rest stays in the stream until later text or
  // EndMessage releases it.
  std::vector<PublicEvent> more = ShowText(s, s.stream.Push(text));
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

std::vector<PublicEvent> PublicTaskProjector::EndMessage(TurnState& s) {
  return ShowText(s, s.stream.Finish());
}

// Spends the turn's text budget, in bytes, on one piece and splits what fits into events. Text
// from the stream reaches the public through here, so text_bytes covers the whole turn, separators
// included.
std::vector<PublicEvent> PublicTaskProjector::ShowText(TurnState& s, std::string piece) {
  if (piece.empty()) return {};
  // The first text of a turn gets no leading blank line, even when a boundary came before it.
  const bool separate = s.separator_due && s.text_bytes > 0;
  const int64_t sep = separate ? 2 : 0;
  // With a budget of 100, 95 bytes shown and a separator due, the room is 100 - 95 - 2 = 3. A
  // piece of 5 ASCII bytes is cut to 3, and with the separator the total comes to exactly 100.
  const int64_t room = max_text_ - s.text_bytes - sep;
  if (room <= 0) return {};
  // A piece the room cuts fills the turn's text: nothing later is added after what the cut left
  // out (a cut inside a character leaves room a later piece must not take).
  const bool cut = static_cast<int64_t>(piece.size()) > room;
  if (cut) piece.resize(platform::text::CutUTF8(piece, static_cast<size_t>(room)).size());
  // Happens when the first character is wider than the room, such as a 3-byte character with 2
  // bytes left. The budget is marked as spent so that a shorter later piece cannot appear after
  // the gap.
  if (piece.empty()) {
    s.text_bytes = max_text_;
    return {};
  }
  // Cleared only now that text is sure to be shown; a piece that came to nothing leaves the
  // separator due for the next one.
  s.separator_due = false;
  std::string shown = separate ? "\n\n" + piece : std::move(piece);
  s.text_bytes = cut ? max_text_ : s.text_bytes + static_cast<int64_t>(shown.size());
  // One event holds at most kMaxTextEventBytes, never split inside a character.
  std::vector<PublicEvent> out;
  std::string_view rest(shown);
  while (!rest.empty()) {
    size_t n = platform::text::CutUTF8(rest, kMaxTextEventBytes).size();
    // Guarantees progress: if the cut gives no bytes, the whole rest goes into one event, since
    // otherwise the loop would never end. Normally 5000 ASCII bytes become events of 4096 and 904.
    if (n == 0) n = rest.size();
    PublicEvent e;
    e.type = "assistant_text";
    e.text = std::string(rest.substr(0, n));
    e.sequence = Next();
    out.push_back(std::move(e));
    rest.remove_prefix(n);
  }
  return out;
}

std::vector<PublicEvent> PublicTaskProjector::FlushText(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // Looks the session up without creating it, so flushing an unknown session leaves no state
  // behind.
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  return EndMessage(it->second);
}

std::vector<PublicEvent> PublicTaskProjector::Usage(std::string_view kind, const Value& update) {
  if (kind != "usage_update") return {};
  std::optional<ContextUsage> reading = UsageUpdateReading(policy_, update, NowMS());
  if (!reading) return {};
  PublicEvent e;
  e.type = "context_usage";
  e.context_usage = std::move(reading);
  e.sequence = Next();
  return {std::move(e)};
}

// Takes no lock: it reads only members set in New, and the sequence counter is atomic. The same
// holds for the two Grok usage methods below.
std::vector<PublicEvent> PublicTaskProjector::ProjectPromptResult(const Value& result) {
  if (policy_ != kCodexSubagentPolicy) return {};
  std::optional<ProviderTurnUsage> usage = CodexPromptUsage(result, NowMS());
  if (!usage) return {};
  PublicEvent e;
  e.type = "provider_usage";
  e.provider_turn_usage = std::move(usage);
  e.sequence = Next();
  return {std::move(e)};
}

std::vector<PublicEvent> PublicTaskProjector::ProjectGrokPromptUsageContract(
    std::string_view contract, const Value& result, const std::vector<AdvertisedModel>& models) {
  GrokPromptUsage usage = ReadGrokPromptUsage(contract, result, models, NowMS());
  if (!usage.context && !usage.turn) return {};
  PublicEvent e;
  // One event carries both readings when both are present; its type then names the context
  // reading, so a consumer must look at both fields and not rely on the type alone.
  e.type = usage.context ? "context_usage" : "provider_usage";
  e.context_usage = std::move(usage.context);
  e.provider_turn_usage = std::move(usage.turn);
  e.sequence = Next();
  return {std::move(e)};
}

std::vector<PublicEvent> PublicTaskProjector::ProjectGrokTurnUsage(std::string_view contract,
                                                                   const Value& update) const {
  // Both the exact contract and the update kind are required, and here the kind is read from the
  // camel-case member alone.
  if (contract != kGrokPromptUsageContract ||
      StringMember(update, "sessionUpdate") != "turn_completed") {
    return {};
  }
  const Value* raw = Member(update, "usage");
  std::optional<ProviderTurnUsage> usage =
      raw != nullptr ? ParseGrokPromptTurnUsage(*raw, NowMS()) : std::nullopt;
  if (!usage) return {};
  PublicEvent e;
  e.type = "provider_usage";
  e.provider_turn_usage = std::move(usage);
  e.sequence = Next();
  return {std::move(e)};
}

// Finds or creates the task for a key. For a known key the title, tool name and status passed in
// are ignored, so a task keeps its first title. Null means the turn already holds 128 tasks. The
// pointer stays valid while other tasks are added, because std::map does not move its nodes.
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

// Projects one subagent activity of a Codex child, with the child's thread id as the task key, so
// several tool calls can drive one task. The path must pass its check but is not put into the
// event.
std::vector<PublicEvent> PublicTaskProjector::ProjectCodex(const std::string& session_id,
                                                           TurnState& s, const Value& update) {
  const Value* sub = OnlyMember(OnlyMember(Member(update, "_meta"), "codex"), "subagent");
  // Exactly three members, together with the three lookups below, means that no unknown member is
  // let through.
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
  // Both "completed" and "interrupted" map to the status "unknown"; the detail is what tells them
  // apart.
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
  // A tool call counts once per turn, so a repeated update for it gives nothing. After 512 calls,
  // further ones are ignored until the next turn.
  if (!call_id.ok || s.seen.contains(call_id.text) || s.seen.size() >= kMaxSeenToolCalls) {
    return {};
  }
  // Marked before Allocate, so a call refused for lack of task room is not tried again.
  s.seen.insert(call_id.text);
  // Must be read before Allocate, which would insert the key and make every task look old.
  const bool existed = s.tasks.contains(thread_id.text);
  std::string title(StringMember(update, "title"));
  // "Start subagent alpha" with the activity "started" becomes "alpha"; a title with another
  // activity's prefix is kept whole.
  if (title.starts_with(row->prefix)) title.erase(0, row->prefix.size());
  Task* task = Allocate(s, thread_id.text, Value(title), "", row->status);
  if (task == nullptr) return {};
  // Replaces the "task-N" id that Allocate gave with one that stays the same for this thread in
  // later turns.
  task->id = CodexObservedTaskID(profile_, session_id, thread_id.text);
  task->status = std::string(row->status);
  PublicEvent e;
  // Decided by this turn's tasks, not by the activity: a child started in an earlier turn whose
  // first activity here is "interacted" gives task_started.
  e.type = existed ? "task_progress" : "task_started";
  e.task_id = task->id;
  e.status = task->status;
  e.title = task->title;
  e.activity = std::string(row->word);
  e.detail = std::string(row->detail);
  e.sequence = Next();
  return {std::move(e)};
}

// Projects an Agent or Task tool call as one task keyed by its tool call id. A tool_call opens it
// as "pending", the first running update moves it to "in_progress", and a final one moves it to
// "unknown".
std::vector<PublicEvent> PublicTaskProjector::ProjectClaude(TurnState& s, std::string_view kind,
                                                            const Value& update) {
  const Value* call = Member(update, "toolCallId");
  if (call == nullptr) return {};
  const Correlation call_id = BoundedCorrelation(*call);
  if (!call_id.ok) return {};
  const Value* claude = OnlyMember(Member(update, "_meta"), "claudeCode");
  if (claude == nullptr || !claude->IsObject()) return {};
  // One member outside this list drops the whole update, so metadata of a new shape gives no event
  // until its name is added here.
  for (const auto& [name, value] : claude->AsObject()) {
    if (name != "toolName" && name != "subagent" && name != "parentToolUseId" &&
        name != "nonExecutionKind" && name != "userFeedback") {
      return {};
    }
  }
  const std::string_view tool = StringMember(*claude, "toolName");
  if (tool != "Agent" && tool != "Task") return {};
  const Value* subagent = claude->AsObject().Find("subagent");
  // The member may be absent on an update, but when present it must be the boolean true; opening a
  // task below requires it.
  if (subagent != nullptr && !(subagent->IsBool() && subagent->AsBool())) return {};
  // Copies the task's status into the event, so the callers below set t.status first.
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
  // An update must name the same tool that opened the task: one opened by "Agent" ignores an
  // update from "Task".
  if (kind != "tool_call_update" || it == s.tasks.end() || it->second.tool_name != tool) return {};
  Task& t = it->second;
  const Value* status_value = Member(update, "status");
  const std::string_view status =
      status_value != nullptr && status_value->IsString() ? status_value->AsString() : "";
  if (status_value != nullptr && !status_value->IsString()) return {};
  // Both outcomes give the same event, so whether the subagent succeeded is not shown.
  if (status == "completed" || status == "failed") {
    t.status = "unknown";
    return event(t, "task_progress", "", "result_reported");
  }
  // Fires once per task: with the status at "in_progress", further running updates give nothing.
  // After a final update the status is "unknown", so a late running update cannot reopen the task.
  if ((status.empty() || status == "pending" || status == "in_progress") && t.status == "pending") {
    t.status = "in_progress";
    return event(t, "task_progress", "", "activity_observed");
  }
  return {};
}

}  // namespace darovidiz::acp
