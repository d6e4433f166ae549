// The public form of a Core session receipt, as the host's clients and the dashboard see it: the
// receipt's canonical object with the execution policy reduced to its public keys.
#pragma once

#include "core/session.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;

inline constexpr std::string_view kPrivateExecutionField =
    "session host: private RSI execution field rejected";
inline constexpr std::string_view kInvalidExecutionPolicy =
    "session host: invalid RSI execution policy";

// The keys "schema_version", "session", "workspace", "actor", "status", "version",
// "rsi_policy", "root_goal_id", "root", "started_at" and "updated_at". An execution policy keeps
// "schema_version", "policy_revision", "kernel_isolation" and "risk_notice_revision" and shows
// "owner_consent_receipt_id" only as the flag "consent_present"; any other key fails
// (kPrivateExecutionField), as does an object without exactly five keys or without the consent
// key (kInvalidExecutionPolicy).
errors::Result<canonical::Value> PublicSessionReceiptValue(const core::SessionReceipt& receipt);

}  // namespace darovidiz::sessionhost
