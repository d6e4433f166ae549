#include "sessionhost/editreceipts/edit_receipts.h"

#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"

namespace darovidiz::sessionhost::host {

namespace {

constexpr size_t kMaxObservedBytes = 65536;

std::string Verdict(const StructuredEditReceipt& r, const WorkspaceObservation& o) {
  const bool known_kind =
      r.kind == "add" || r.kind == "modify" || r.kind == "delete" || r.kind == "rename";
  if (r.version != 1 || r.provenance != "provider_reported_edit" ||
      r.evidence_state != "complete" || !r.old_text || !r.new_text || !o.observed || !known_kind)
    return "unverified";
  if (r.before_sha256 != platform::crypto::SHA256Hex(*r.old_text) ||
      r.after_sha256 != platform::crypto::SHA256Hex(*r.new_text))
    return "invalid_evidence";
  if (o.before.size() > kMaxObservedBytes || o.after.size() > kMaxObservedBytes)
    return "unverified";
  if (r.kind == "rename") {
    if (r.previous_path.empty() || r.previous_path == r.path || !o.rename_checked)
      return "unverified";
    if (o.rename_target_existed || o.rename_source_exists) return "concurrent_or_mismatch";
  } else if (!r.previous_path.empty()) {
    return "invalid_evidence";
  }
  if (o.before_exists != r.old_exists || o.after_exists != (r.kind != "delete") ||
      (o.before_exists && o.before != *r.old_text) || (o.after_exists && o.after != *r.new_text))
    return "concurrent_or_mismatch";
  return "workspace_verified";
}

}  // namespace

StructuredEditReceipt VerifyStructuredEditReceipt(StructuredEditReceipt receipt,
                                                  const WorkspaceObservation& observed) {
  receipt.verification = Verdict(receipt, observed);
  return receipt;
}

bool SameEditWorkspace(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.front() != '/' || b.front() != '/') return false;
  return platform::fs::Clean(a) == platform::fs::Clean(b);
}

}  // namespace darovidiz::sessionhost::host
