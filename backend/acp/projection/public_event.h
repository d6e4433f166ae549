// One public event of a session's turn, and the usage records some events carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "publicactivity/publicactivity.h"

namespace darovidiz::acp {

// How full a session's context window is.
struct ContextUsage {
  int64_t used = 0;
  int64_t limit = 0;
  int64_t observed_at_ms = 0;
  std::string provenance;  // empty: a plain runtime report
  std::string model_id;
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
