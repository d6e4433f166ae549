// Structured edit receipts: the diff blocks of a turn's edit, delete and move tool calls, as the
// structured edit subscription delivers them, become one receipt per changed file with a clean
// workspace-relative path, the kind of change and, when they may be shown, both texts and
// their digests. A receipt is the runtime's claim ("unverified") until the session host grades
// it against the workspace; whatever cannot become a receipt, or is cut down, marks the turn's
// account partial.
//
//   auto turn = collector.BeginTurn(session_key, turn_key, epoch, root, capability);
//   for (each delivered update) for (auto& r : collector.Observe(*turn, update)) sink(r);
//   EditCoverage coverage = collector.EndTurn(*turn);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"
#include "publicedit/publicedit.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

inline const errors::Error kErrEditScopeUnqualified =
    errors::Error("acp: structured edit scope is unqualified");
inline const errors::Error kErrEditRootInvalid =
    errors::Error("acp: structured edit workspace root is invalid");
inline const errors::Error kErrEditTurnActive =
    errors::Error("acp: structured edit turn is already active");
inline const errors::Error kErrEditTurnCapacity =
    errors::Error("acp: structured edit active turn capacity exhausted");

inline constexpr std::string_view kStructuredEditTransport = "successful_structured_edit_v1";
inline constexpr std::string_view kEditCoverageScope = "structured_edits_only";
inline constexpr size_t kMaxEditTurns = 128;
inline constexpr size_t kMaxEditTurnCalls = 128;
inline constexpr size_t kMaxEditContentItems = 128;
inline constexpr size_t kMaxEditTurnPaths = 128;
inline constexpr int64_t kMaxEditTurnBytes = 262144;
inline constexpr size_t kMaxEditText = 65536;

using publicedit::StructuredEditReceipt;

// Whether a turn's account of its edits was whole.
struct EditCoverage {
  bool partial = false;
  bool closed = true;
  std::string scope = std::string(kEditCoverageScope);
  friend bool operator==(const EditCoverage&, const EditCoverage&) = default;
};

// A workspace root made absolute and clean: slashes only, no trailing slash ("/" and "c:/"
// stay); drive tells the drive-letter form.
struct EditRoot {
  std::string root;
  bool drive = false;
};
std::optional<EditRoot> EditAbsoluteRoot(std::string_view root);
// The reported path relative to the root, when it names a plain file inside it.
std::optional<std::string> EditRelativePath(const EditRoot& root, std::string_view path);
// Whether a relative path names something private (version control, environments, keys and
// secrets, dependency trees).
bool EditExcludedPath(std::string_view relative);

class EditReceiptCollector;

// One open receipt turn of a session.
class EditReceiptTurn {
 public:
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class EditReceiptCollector;
  struct Call {
    bool terminal = false, disabled = false, accounted = false;
    std::string kind;
    std::vector<StructuredEditReceipt> changes;
    std::string fingerprint;
  };
  const EditReceiptCollector* owner_ = nullptr;
  std::string session_key_, turn_key_, epoch_;
  EditRoot root_;
  bool closed_ = false;
  std::map<std::string, Call> calls_;
  int64_t bytes_ = 0;
  size_t paths_ = 0;
  int64_t sequence_ = 0;
  std::string prefix_;
  bool partial_ = false;
};

class EditReceiptCollector {
 public:
  // Opens the session's receipt turn; a session's earlier turn of another epoch and turn key is
  // superseded (closed).
  errors::Result<std::shared_ptr<EditReceiptTurn>> BeginTurn(std::string_view session_key,
                                                             std::string_view turn_key,
                                                             std::string_view epoch,
                                                             std::string_view root,
                                                             std::string_view capability);
  // The receipts one delivered update completes; usually none. Never fails.
  std::vector<StructuredEditReceipt> Observe(const std::shared_ptr<EditReceiptTurn>& turn,
                                             const canonical::Value& update);
  // Closes the turn. Changes of calls that never completed are not reported; a call that had
  // collected changes and did not complete marks the account partial.
  EditCoverage EndTurn(const std::shared_ptr<EditReceiptTurn>& turn);

 private:
  void Disable(EditReceiptTurn& t, EditReceiptTurn::Call& call, bool drop);
  std::vector<StructuredEditReceipt> Collect(EditReceiptTurn& t, const canonical::Value& content,
                                             std::string* fingerprint);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<EditReceiptTurn>> active_;
};

}  // namespace darovidiz::acp
