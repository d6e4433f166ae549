// The desktop-owner computer-use requests: the native shell lists the computer requests agents
// queued and claims, acknowledges, quiesces, validates or recovers one. The endpoint only
// parses, bounds and routes; every decision (grants, claims, staleness) is the bridge's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopowner/owner.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::desktopowner {

// One result block: "text" with its text, or "image" with its MIME type and base64 data.
struct ComputerContent {
  std::string type, text, mime_type, data;

  static const domain::Fields<ComputerContent>& Table();
};

struct ComputerOperationCatalog {
  int64_t schema_version = 0;
  std::string digest, installation_digest, scope_token;
  canonical::Value tools;  // absent: none

  static const domain::Fields<ComputerOperationCatalog>& Table();
};

struct ComputerOperationError {
  std::string code, tool;
  canonical::Value input_schema;  // "inputSchema"; absent: none

  static const domain::Fields<ComputerOperationError>& Table();
};

// The desktop's acknowledgement of a claimed request.
struct ComputerAck {
  std::string app;  // optional
  std::string claim_token;
  std::string status;  // "completed", "failed" or "unknown"
  std::vector<ComputerContent> content;
  std::optional<ComputerOperationCatalog> operation_catalog;
  std::optional<ComputerOperationError> operation_error;

  static const domain::Fields<ComputerAck>& Table();
};

struct ComputerRequest {
  std::string app;  // left out when empty
  std::string request_id, session_id, workspace_id, host_id;
  int64_t generation = 0;
  std::string scope_token, route, kind, tool, status;
  std::string claim_token, observation_token, observation_request_id;  // left out when empty
  std::vector<ComputerContent> content;                                // left out when empty
  std::optional<ComputerOperationCatalog> operation_catalog;
  std::optional<ComputerOperationError> operation_error;
  canonical::Object arguments;  // written "{}" when empty
};

// The JSON form of a request (no HTML escaping, no line feed).
errors::Result<std::string> ComputerJSON(const ComputerRequest& r);

// The computer bridge's queue operations.
class ComputerQueue {
 public:
  virtual ~ComputerQueue() = default;
  virtual errors::Result<std::vector<ComputerRequest>> Pending(
      const platform::sync::Context& ctx) = 0;
  virtual errors::Result<ComputerRequest> Claim(const platform::sync::Context& ctx,
                                                std::string_view request_id) = 0;
  virtual errors::Result<ComputerRequest> Ack(const platform::sync::Context& ctx,
                                              std::string_view request_id,
                                              const ComputerAck& ack) = 0;
  virtual errors::Result<ComputerRequest> Quiesce(const platform::sync::Context& ctx,
                                                  std::string_view request_id,
                                                  std::string_view claim_token) = 0;
  virtual errors::Status Validate(const platform::sync::Context& ctx, std::string_view request_id,
                                  std::string_view claim_token) = 0;
  virtual errors::Result<ComputerRequest> Recover(const platform::sync::Context& ctx,
                                                  std::string_view request_id) = 0;
};

// The largest acknowledgement body: 12 MiB plus 8 KiB.
inline constexpr size_t kComputerAckBytes = 12591104;

// "/desktop-owner/computer-requests" and below.
std::shared_ptr<http::Handler> ComputerHandler(std::shared_ptr<http::Handler> inner,
                                               std::shared_ptr<ComputerQueue> bridge,
                                               std::string token);

}  // namespace darovidiz::desktopowner
