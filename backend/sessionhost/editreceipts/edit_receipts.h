// Structured edit receipts as an agent runtime reports them, the scope a turn arms the provider
// with, the coverage report that ends a turn's collection, and the verdict of one receipt
// against what the host observed in the workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "publicedit/publicedit.h"

namespace darovidiz::sessionhost::host {

inline constexpr std::string_view kStructuredEditCapability = "successful_structured_edit_v1";

// What the provider collects edits for during one turn.
struct EditReceiptScope {
  std::string session_key;  // host id, one NUL byte, canonical session id
  std::string turn_key;     // the turn id
  std::string epoch;        // the turn's admission id
  std::string workspace_root;
  std::string capability;
};

// One file edit as the runtime reported it.
using StructuredEditReceipt = publicedit::StructuredEditReceipt;

// Whether the provider's collection of a turn's receipts was whole.
struct EditReceiptCoverage {
  bool partial = false;
  bool closed = false;
  std::string scope = {};
};

// What the host saw in the workspace for one receipt.
struct WorkspaceObservation {
  bool observed = false;
  bool before_exists = false;
  std::string before;
  bool after_exists = false;
  std::string after;
  bool rename_checked = false;
  bool rename_target_existed = false;
  bool rename_source_exists = false;
};

// The receipt with its verification set: "workspace_verified", "unverified",
// "invalid_evidence" or "concurrent_or_mismatch".
StructuredEditReceipt VerifyStructuredEditReceipt(StructuredEditReceipt receipt,
                                                  const WorkspaceObservation& observed);

// Whether two workspace roots name the same directory: both absolute and equal after lexical
// cleaning. A relative path never matches.
bool SameEditWorkspace(std::string_view a, std::string_view b);

}  // namespace darovidiz::sessionhost::host
