// One public event of a session's turn, and the usage records some events carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "publicactivity/publicactivity.h"

namespace darovidiz::acp {

// One labelled share of a context window.
struct ContextCategory {
  std::string label;
  int64_t tokens = 0;
  std::string kind;
  friend bool operator==(const ContextCategory&, const ContextCategory&) = default;
};

// What a context window holds, as the runtime breaks it down.
struct ContextBreakdown {
  std::string source;
  std::string window_semantics;
  std::vector<ContextCategory> categories = {};
  friend bool operator==(const ContextBreakdown&, const ContextBreakdown&) = default;
};

// A session's cumulative token counts.
struct SessionTokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  friend bool operator==(const SessionTokenUsage&, const SessionTokenUsage&) = default;
};

// One rate-limit window of the account.
struct AccountUsageWindow {
  std::optional<int64_t> window_duration_mins = {};
  double used = 0;  // percent
  int64_t limit = 0;
  int64_t observed_at_ms = 0;
  int64_t reset_at_ms = 0;
  friend bool operator==(const AccountUsageWindow&, const AccountUsageWindow&) = default;
};

// How full a session's context window is.
struct ContextUsage {
  int64_t used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0;
  std::string provenance;  // empty: a plain runtime report; "estimated" from a breakdown
  std::string model_id = {};
  std::optional<ContextBreakdown> breakdown = {};
  std::optional<SessionTokenUsage> session_tokens = {};
  std::optional<AccountUsageWindow> account_window = {};
  std::vector<AccountUsageWindow> account_windows = {};
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// The tokens of one turn as the provider counts them.
struct ProviderTurnUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;  // input + output
  std::optional<int64_t> cost_usd_ticks;
  int64_t observed_at_ms = 0;
  friend bool operator==(const ProviderTurnUsage&, const ProviderTurnUsage&) = default;
};

struct PublicEvent {
  std::optional<ContextUsage> context_usage;             // "context_usage"
  std::optional<ProviderTurnUsage> provider_turn_usage;  // "provider_usage"
  std::vector<publicactivity::Activity> activities;      // "tool_activity": one record
  uint64_t sequence = 0;  // the connection's next number; 0 for events made elsewhere
  // "assistant_text", "tool_activity", "task_started", "task_progress", "session_activity",
  // "session_phase", "session_title", "context_usage" or "provider_usage".
  std::string type;
  std::string text;      // assistant text delta
  std::string task_id;   // public task id
  std::string activity;  // task activity word, or the phase
  std::string status;    // task status: "pending", "in_progress" or "unknown"
  std::string title;     // task or session title
  std::string detail;    // task detail word
  int64_t files_read = 0;
  int64_t files_edited = 0;
  friend bool operator==(const PublicEvent&, const PublicEvent&) = default;
};

}  // namespace darovidiz::acp
