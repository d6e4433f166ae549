// The questions an agent puts to the owner during a turn: permission requests (a fixed set of
// options) and form elicitations (a small JSON Schema subset). Reading a request into the public
// record, checking the owner's answer and building the JSON-RPC result are pure functions here.
// The read loop hands the requests to an InteractionHost: the supervisor, which keeps the
// pending ones on their running turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection/failure_stage.h"
#include "acp/connection/permission_action.h"
#include "internal/canonical/value.h"
#include "internal/domain/fields.h"

namespace darovidiz::acp {

class Connection;

// Every refusal of a request or an answer; callers recognise it by identity.
inline const Err kErrInvalidInteractionResponse = Err("acp: invalid interaction response");
inline const Err kErrInteractionNotPending = Err("acp: interaction is no longer pending");

inline constexpr size_t kMaxInteractionParamsBytes = 65536;
inline constexpr size_t kMaxPendingInteractions = 8;
inline constexpr size_t kMaxInteractionRequestIDs = 128;
inline constexpr std::chrono::seconds kInteractionWriteTimeout{2};

struct InteractionOption {
  std::string id, label;
  std::string kind;         // permission options: allow_once, allow_always, reject_once, ...
  std::string description;  // form options only
  friend bool operator==(const InteractionOption&, const InteractionOption&) = default;
  static const domain::Fields<InteractionOption>& Table();
};

struct InteractionField {
  std::string id, label, description;
  std::string type;  // "string", "boolean" or "array"
  bool required = false;
  std::vector<InteractionOption> options;
  friend bool operator==(const InteractionField&, const InteractionField&) = default;
  static const domain::Fields<InteractionField>& Table();
};

struct Interaction {
  std::string id;    // "interaction_" and 48 hex digits once queued
  std::string kind;  // "permission" or "form"
  std::string message;
  std::vector<InteractionOption> options;
  std::vector<InteractionField> fields;
  // What approving a permission lets the agent do, where the daemon can tell; filled in only
  // when the record is listed.
  std::optional<PermissionAction> action;
  static const domain::Fields<Interaction>& Table();
};

// The owner's answer.
struct InteractionResponse {
  std::string request_id;  // the Interaction's id
  std::string action;      // permission: select, cancel; form: accept, decline, cancel
  std::string option_id;
  canonical::Value content;  // an object for an accepted form; absent otherwise
  static const domain::Fields<InteractionResponse>& Table();
};
// The owner's answer as the session host receives it: strict, unknown members refused.
Result<InteractionResponse> DecodeInteractionResponse(std::string_view path,
                                                      const canonical::Value& v);

// The text when v is a string of 1 to max_bytes bytes holding neither NUL nor ESC.
std::optional<std::string> InteractionText(const canonical::Value& v, size_t max_bytes);
// InteractionText of a text the owner decides on (a title, an option's name, a message, a label):
// also valid UTF-8 without control characters other than tab, line feed and carriage return and
// without bidirectional formatting characters, so that what the owner reads is what it says.
std::optional<std::string> OwnerText(const canonical::Value& v, size_t max_bytes);

struct ParsedInteraction {
  std::string session_id;
  Interaction interaction;  // without id
};
// A permission request ("session/request_permission" or "session/requestPermission") or a form
// elicitation ("elicitation/create", mode "form"); kErrInvalidInteractionResponse otherwise.
Result<ParsedInteraction> ParseInteraction(std::string_view method, std::string_view raw_params);
// The fields of a form's requestedSchema, in ascending byte order of their ids.
Result<std::vector<InteractionField>> ParseInteractionFields(const canonical::Value& schema);
bool ValidInteractionDefault(const canonical::Value& value, const InteractionField& field);
// The JSON-RPC result for an answer, or kErrInvalidInteractionResponse.
Result<canonical::Value> InteractionResult(std::string_view action, std::string_view option_id,
                                           const canonical::Value& content,
                                           const Interaction& interaction);
// The result sent when a request is withdrawn or its turn cleared: the answer "cancel".
canonical::Value CancelResult(const Interaction& interaction);

// The key of an agent request id: a number by its literal text (7 and 7.0 differ), a string by
// its JSON encoding (so 7 and "7" differ).
std::string InteractionRequestKey(std::string_view raw_id);
// The request-id key that "$/cancel_request" params name; none when requestId is not a string or
// a number (or the params do not decode).
std::optional<std::string> CancelRequestKey(std::string_view raw_params);
// The JSON-RPC response frame answering the agent's request raw_id with result.
Result<std::string> InteractionResponseFrame(std::string_view raw_id,
                                             const canonical::Value& result);

// Where a connection's read loop hands the agent's permission and elicitation requests and their
// withdrawals.
class InteractionHost {
 public:
  virtual ~InteractionHost() = default;
  // True when taken (queued, or dropped as a repeat of a request id already queued on the
  // connection); false when the read loop must answer it.
  virtual bool QueueInteraction(Connection& conn, std::string_view raw_id, std::string_view method,
                                std::string_view raw_params) = 0;
  // "$/cancel_request": withdraws every pending interaction on conn with that request id.
  virtual void CancelInteractionRequest(Connection& conn, std::string_view raw_params) = 0;
};

}  // namespace darovidiz::acp
