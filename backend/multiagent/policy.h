// A session's multi-agent policy: whether delegation to child sessions is on and on which
// harness hosts children may run, with its content hash; and the store of its revisions
// (multiagent-policy.sqlite3 in the runtime policy state directory). A revision is stored
// "pending", applied to the live session by the session host, then marked "applied"; only an
// applied revision is in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sidestore/sidestore.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"
#include "platform/time/time.h"

namespace darovidiz::multiagent {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;
using Context = platform::sync::Context;

inline const Error kErrDisabled = Error("multi-agent mode is disabled");
inline const Error kErrUnavailable = Error("multi-agent route is unavailable");
inline const Error kErrInvalid = Error("multi-agent request is invalid");

inline constexpr std::string_view kPolicyFileName = "multiagent-policy.sqlite3";
inline constexpr size_t kMaxAllowedHosts = 32;
inline constexpr size_t kMaxKeyBytes = 256;
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kApplied = "applied";

// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,159}$": session, host, model, effort and child ids (no "@").
bool ValidID(std::string_view text);
// 1..max bytes, no NUL, no leading or trailing Unicode white space.
bool ValidText(std::string_view text, size_t max);

struct Policy {
  int64_t schema_version = 1;
  bool enabled = false;
  std::vector<std::string> allowed_hosts;

  // Schema version 1, at most 32 hosts, each an id, none twice.
  Status Validate() const;
  // Enabled, valid and listing the host.
  bool Allows(std::string_view host_id) const;
  // Enabled and valid, and, when the host must be listed, Allows.
  bool AllowsMessageHost(std::string_view host_id, bool check_host) const;
  std::vector<std::string> CanonicalHosts() const;
  bool operator==(const Policy&) const = default;
};

// SHA-256 of {"schema_version":1,"enabled":..,"allowed_hosts":[sorted ids] or null}.
std::string PolicyContentHash(const Policy& policy);

struct PolicyReceipt {
  std::string session_id;
  std::string content_hash;  // empty only for revision 0
  std::string idempotency_key;
  std::string application_state;
  int64_t revision = 0;
  Policy policy;
  int64_t created_at_ms = 0;
  bool operator==(const PolicyReceipt&) const = default;
};

using PolicyClock = std::function<platform::time::Instant()>;

class PolicyStore {
 public:
  struct Found {
    PolicyReceipt receipt;
    bool found = false;
  };
  struct Revised {
    PolicyReceipt receipt;
    bool needs_apply = false;
  };

  // Opens (creating when missing) the file at an absolute path in an existing directory that
  // is not a symbolic link; the file must be absent or regular.
  static Result<std::unique_ptr<PolicyStore>> New(std::string_view path,
                                                  PolicyClock clock = nullptr);
  ~PolicyStore();
  Status Close();

  // The highest revision (revision 0, disabled and applied when none is stored).
  Result<PolicyReceipt> Current(const Context& ctx, std::string_view session_id);
  Result<Found> ByOperation(const Context& ctx, std::string_view session_id, std::string_view key);
  // The row of the key when its content hash is the same (needing application while pending);
  // else a new pending revision after the expected one, refused while the highest is pending.
  // The same content as an earlier revision under a new key is a new revision.
  Result<Revised> ReviseForApply(const Context& ctx, std::string_view session_id,
                                 int64_t expected_revision, std::string_view content_hash,
                                 const Policy& policy, std::string_view key);
  Status MarkApplied(const Context& ctx, std::string_view session_id, int64_t revision,
                     std::string_view key);

 private:
  PolicyStore() = default;

  sidestore::Store store_;
  PolicyClock clock_;
};

}  // namespace darovidiz::multiagent
