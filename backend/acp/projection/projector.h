// The public task projector of one agent connection: it turns the session updates of the
// connection's sessions into numbered public events. One counter numbers every event of the
// connection; each session's per-turn state (text budget, message paragraphs, tasks) starts at
// BeginTurn and ends at EndTurn or Clear.
//
//   auto p = acp::PublicTaskProjector::New("", spec.profile_id, 200000, &clock);
//   (*p)->BeginTurn("s-1");
//   std::vector<acp::PublicEvent> events = (*p)->Project("s-1", update);
//   std::vector<acp::PublicEvent> closing = (*p)->EndTurn("s-1");
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acp/projection/public_event.h"
#include "acp/projection/public_text.h"
#include "acp/projection/session_activity.h"
#include "acp/projection/tool_activity.h"
#include "acp/projection/usage.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "platform/time/time.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

inline constexpr std::string_view kCodexSubagentPolicy = "codex_subagent_activity_v1";
inline constexpr std::string_view kClaudeAgentTaskPolicy = "claude_agent_task_v1";
inline const errors::Error kErrUnsupportedProjectionPolicy =
    errors::Error("acp: unsupported public task projection policy");
inline const errors::Error kErrProjectionProfile =
    errors::Error("acp: public task projection requires its exact pinned sidecar profile");

inline constexpr size_t kMaxTurnTasks = 128;
inline constexpr size_t kMaxSeenToolCalls = 512;
inline constexpr size_t kMaxRememberedTitles = 128;
// The most text one assistant_text event carries; a longer piece is given as several events.
inline constexpr size_t kMaxTextEventBytes = 4096;

// The public id of a Codex child thread of a session on a profile: "codex_task_" and 48 hex
// digits.
std::string CodexObservedTaskID(std::string_view profile, std::string_view session_id,
                                std::string_view thread_id);

class PublicTaskProjector {
 public:
  // The policy is empty, kCodexSubagentPolicy or kClaudeAgentTaskPolicy; a non-empty policy
  // needs the pinned sidecar profile of its runtime. A text budget outside 1..200000 is 200000.
  // The clock stamps usage readings and times tool calls (the system clock when null; not
  // owned). grok_tool_key names the Grok canonical tool metadata member (GrokToolMetaKey).
  static errors::Result<std::unique_ptr<PublicTaskProjector>> New(
      std::string_view policy, std::string_view profile, int64_t max_text,
      const platform::time::Clock* clock = nullptr, std::string_view grok_tool_key = "");

  const std::string& Policy() const { return policy_; }
  int64_t MaxText() const { return max_text_; }
  // A Grok native projector: the empty policy on a Grok native profile.
  bool GrokNative() const { return grok_native_; }

  // A fresh turn state for the session; what it held is dropped without events.
  void BeginTurn(const std::string& session_id);
  // The text the session's current message still holds back (see PublicTextStream), as
  // assistant_text events: called when the prompt's answer has come, before the turn's text is
  // taken, so the text the turn records is the text its events showed.
  std::vector<PublicEvent> FlushText(const std::string& session_id);
  // The closing events of the session's turn (the text its message held, then its open tasks
  // ending as "unknown"); the state is dropped, the remembered title stays.
  std::vector<PublicEvent> EndTurn(const std::string& session_id);
  // Forgets the session's state and remembered title.
  void Clear(const std::string& session_id);
  // The events of one update object of a session/update notification; never fails.
  std::vector<PublicEvent> Project(const std::string& session_id, const canonical::Value& update);
  // The remembered title of the session as a "session_title" event; none when it has none.
  std::vector<PublicEvent> SessionTitle(const std::string& session_id);
  // The public title of a tool call of the session's turn that is still pending or in
  // progress; empty otherwise.
  std::string PendingToolTitle(std::string_view session_id, std::string_view tool_call_id);
  // Notes a text of the daemon's own (public as it is) on a tool call of the session's turn,
  // shown as the call's input when it shows none: the call's changed record when it is already
  // shown, else nothing until it is.
  std::vector<PublicEvent> NoteTool(const std::string& session_id, const std::string& tool_call_id,
                                    std::string_view note);
  // The turn usage of a finished prompt's result object (Codex policy only).
  std::vector<PublicEvent> ProjectPromptResult(const canonical::Value& result);
  // The usage a Grok prompt result reports under the contract (empty: none holds), its context
  // reading against the connection's advertised models.
  std::vector<PublicEvent> ProjectGrokPromptUsageContract(
      std::string_view contract, const canonical::Value& result,
      const std::vector<AdvertisedModel>& models);
  // The turn usage of a Grok "turn_completed" update under the contract.
  std::vector<PublicEvent> ProjectGrokTurnUsage(std::string_view contract,
                                                const canonical::Value& update) const;

 private:
  PublicTaskProjector() = default;
  struct Task {
    std::string id, title, status, tool_name;
  };
  struct TurnState {
    std::map<std::string, Task> tasks;  // by correlation key
    std::set<std::string> seen;         // Codex tool call ids already projected
    uint64_t next_task = 0;
    int64_t text_bytes = 0;
    std::string last_message;
    bool text_boundary = false;
    bool separator_due = false;  // the next text shown starts a new message
    PublicTextStream stream;     // the current message's text not yet shown
    ToolActivityState tools;
    SessionActivityState activity;
  };
  uint64_t Next() const { return sequence_.fetch_add(1) + 1; }
  int64_t NowMS() const;
  TurnState& StateLocked(const std::string& session_id);
  std::vector<PublicEvent> AssistantText(TurnState& s, const canonical::Value& update);
  std::vector<PublicEvent> EndMessage(TurnState& s);
  std::vector<PublicEvent> ShowText(TurnState& s, std::string piece);
  std::vector<PublicEvent> Usage(std::string_view kind, const canonical::Value& update);
  std::vector<PublicEvent> ToolEvents(TurnState& s, std::string_view kind,
                                      const canonical::Value& update);
  std::vector<PublicEvent> SessionEvents(const std::string& session_id, TurnState& s,
                                         std::string_view kind, const canonical::Value& update);
  std::vector<PublicEvent> ProjectCodex(const std::string& session_id, TurnState& s,
                                        const canonical::Value& update);
  std::vector<PublicEvent> ProjectClaude(TurnState& s, std::string_view kind,
                                         const canonical::Value& update);
  Task* Allocate(TurnState& s, const std::string& key, const canonical::Value& title,
                 std::string_view tool_name, std::string_view status);
  std::string MessageIdentity(const canonical::Value& update) const;

  std::mutex mu_;
  std::string policy_, profile_, grok_tool_key_;
  int64_t max_text_ = 200000;
  bool grok_native_ = false;
  const platform::time::Clock* clock_ = nullptr;
  mutable std::atomic<uint64_t> sequence_{0};
  std::map<std::string, std::string> titles_;
  std::map<std::string, TurnState> sessions_;
};

}  // namespace darovidiz::acp
