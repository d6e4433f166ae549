/*
 * Decides whether a child record is well formed, whether two records describe the same
 * reservation, and what marker ties a child to the Core's admission. Validation works on the
 * record alone, without a store. Both marker functions go through one helper that checks the
 * receipt fields, joins them in a fixed order and hashes them, so a full receipt with schema
 * version 1 and its relation alone give the same marker.
 */
#include "runtimepolicy/child.h"

#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "runtimepolicy/guard.h"
#include "runtimepolicy/policy.h"

namespace darovidiz::runtimepolicy {

bool IsChildStatus(std::string_view status) {
  return std::find(kChildStatuses.begin(), kChildStatuses.end(), status) != kChildStatuses.end();
}

// Lengths are in bytes, not characters. Surrounding white space is found by trimming and comparing
// sizes, so the text is refused and not silently shortened.
bool ValidChildText(std::string_view text, size_t max) {
  return !text.empty() && text.size() <= max && text.find('\0') == std::string_view::npos &&
         platform::text::TrimSpace(text).size() == text.size();
}

bool ChildRecord::Valid() const {
  if (!ValidIdentifier(child_id) || !ValidIdentifier(parent_session_id) ||
      !ValidIdentifier(policy_receipt_id) || !ValidIdentifier(host_id) ||
      !ValidIdentifier(model_id)) {
    return false;
  }
  // The selector must have exactly one slash, with the host before it and the model after it:
  // "h/m" fits host "h" and model "m", while "hm" and "h/m/x" are refused.
  const size_t slash = selector.find('/');
  if (slash == std::string::npos || selector.find('/', slash + 1) != std::string::npos ||
      std::string_view(selector).substr(0, slash) != host_id ||
      std::string_view(selector).substr(slash + 1) != model_id) {
    return false;
  }
  if (!ValidChildText(name, 128) || !IsLowerDigest(prompt_digest)) return false;
  // Empty means no effort was given and is accepted; the name above has no such exception.
  if (!effort.empty() && !ValidChildText(effort, 128)) return false;
  return depth >= 0 && depth <= kMaxChildDepth && IsChildStatus(status);
}

// Leaves out the status because a stored row moves on while a caller may still hold the record as
// first reserved. Unlike the defaulted operator==, this list does not pick up a new field by
// itself.
bool ChildRecord::SameReservation(const ChildRecord& o) const {
  return child_id == o.child_id && parent_session_id == o.parent_session_id &&
         policy_receipt_id == o.policy_receipt_id && host_id == o.host_id &&
         model_id == o.model_id && selector == o.selector && name == o.name &&
         prompt_digest == o.prompt_digest && effort == o.effort && depth == o.depth;
}

namespace {

errors::Result<std::string> MarkerOf(int64_t receipt_schema,
                                     const core::SessionChildRelationReceipt& r) {
  // A runtime generation of 0 is accepted, while schema versions and policy revisions must be at
  // least 1.
  const bool valid =
      receipt_schema > 0 && r.schema_version > 0 && ValidIdentifier(r.parent_session_id) &&
      ValidIdentifier(r.child_session_id) && ValidIdentifier(r.workspace_id) &&
      ValidIdentifier(r.root_goal_id) && r.parent_policy_revision > 0 &&
      r.child_policy_revision > 0 && IsLowerDigest(r.parent_policy_content_hash) &&
      IsLowerDigest(r.parent_policy_admission_hash) && IsLowerDigest(r.child_policy_content_hash) &&
      IsLowerDigest(r.child_policy_admission_hash) &&
      IsLowerDigest(r.runtime_policy_authority_digest) && IsLowerDigest(r.admission_guard_digest) &&
      r.runtime_generation >= 0 && ValidIdentifier(r.runtime_lease_id) && !r.admitted_at.IsZero();
  if (!valid) return errors::Fail(kErrCapabilityUnavailable);
  // The order is part of the marker. Moving, adding or dropping a part changes the hash, and
  // markers already stored would no longer match a replayed admission.
  const std::string parts[] = {std::to_string(receipt_schema),
                               std::to_string(r.schema_version),
                               r.parent_session_id,
                               r.child_session_id,
                               r.workspace_id,
                               r.root_goal_id,
                               std::to_string(r.parent_policy_revision),
                               r.parent_policy_content_hash,
                               r.parent_policy_admission_hash,
                               std::to_string(r.child_policy_revision),
                               r.child_policy_content_hash,
                               r.child_policy_admission_hash,
                               std::to_string(r.runtime_generation),
                               r.runtime_lease_id,
                               r.runtime_policy_authority_digest,
                               r.admission_guard_digest,
                               platform::time::FormatRFC3339Nano(r.admitted_at)};
  std::string joined;
  for (size_t i = 0; i < std::size(parts); ++i) {
    // The separator keeps neighbours apart, so "ab", "c" and "a", "bc" hash differently. It is
    // appended as a char; as a string literal it would add nothing.
    if (i > 0) joined += '\0';
    joined += parts[i];
  }
  return platform::crypto::SHA256Hex(joined);
}

}  // namespace

errors::Result<std::string> ChildAdmissionMarker(
    const core::SessionChildAdmissionReceipt& receipt) {
  return MarkerOf(receipt.schema_version, receipt.relation);
}

errors::Result<std::string> ChildRelationMarker(const core::SessionChildRelationReceipt& relation) {
  return MarkerOf(1, relation);
}

}  // namespace darovidiz::runtimepolicy
