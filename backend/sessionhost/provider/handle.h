// The retained provider handle: what a completed turn hands the host so that the next turn of
// the session continues the same runtime session on the same route, with the framework
// instructions or link receipt the runtime acknowledged. Its text is "acph_" followed by the
// URL-safe base64 (no padding) of the record's compact JSON, at most 512 characters.
//
// Versions: 1, the legacy form, carries no framework members; 2 carries the framework version
// and digest, the transport optionally, and applied only with a transport; 3, a link-mode
// session, carries the link receipt digest and no framework members.
//
// Handles written before the short member names ("host_id", "route_digest", "schema_version",
// "session_id", "grok_requested_mode", members sorted) are still read under the rules they were
// written with; every handle written now has the short form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "acp/supervisor/supervisor.h"
#include "internal/domain/fields.h"
#include "platform/errors/errors.h"
#include "sessionhost/host/contract.h"
#include "sessionhost/runtimestore/runtime_records.h"
#include "vantorellink/offer.h"

namespace darovidiz::sessionhost::provider {

namespace errors = platform::errors;
using sessionhost::Session;

struct ACPHandle {
  int64_t schema_version = 1;
  std::string host_id;
  std::string session_id;    // the runtime's session id
  std::string route_digest;  // the durable route identity's digest
  // The framework receipt a version-2 handle records: the offer's version and digest, and the
  // transport over which the runtime acknowledged it (applied only with a transport).
  std::string framework_version;
  std::string framework_sha256;
  std::string framework_transport;
  bool framework_applied = false;
  // The Grok permission mode the turn asked for ("auto" or "always-approve", grok_build only).
  std::string grok_requested_mode;
  // The digest of the link delivery receipt of a version-3 handle (VantorelLinkReceiptDigest).
  std::string vantorel_link_receipt_sha256;

  // Members "ml", "gp", "v", "host", "route", "session", "framework_version",
  // "framework_sha256", "framework_transport", "framework_applied" in that order; "ml", "gp"
  // and the framework members left out when empty (applied when false).
  static const domain::Fields<ACPHandle>& Table();
  friend bool operator==(const ACPHandle&, const ACPHandle&) = default;
};

inline constexpr std::string_view kHandlePrefix = "acph_";

// The text of a handle. Checks in order, failing with the first message that applies:
// "invalid Grok retained permission policy", "invalid ACP retained handle", "legacy ACP
// retained handle contains framework metadata", "ACP retained handle framework metadata is
// invalid", "ACP retained VantorelLink receipt is invalid", "ACP retained handle exceeds its
// bound".
errors::Result<std::string> EncodeACPHandle(const ACPHandle& handle);
// The record of a handle text: "invalid ACP retained handle" for a text without the prefix or
// outside the handle pattern, the base64 or JSON reader's error as it is, a member that names
// no field refused, then every check of EncodeACPHandle. The text need not be the one
// EncodeACPHandle writes (callers that want only that compare themselves).
errors::Result<ACPHandle> DecodeACPHandle(std::string_view text);

// The handle a turn leaves (not yet checked: EncodeACPHandle does that). Version 2 with the
// request's framework offer and the result's framework receipt when the offer has a text, else
// version 1; the request's Grok mode when it is one a handle keeps. A request with a link offer
// gives version 3 with the receipt's digest when the result's delivery receipt proves that
// offer, else the all-empty record that EncodeACPHandle refuses.
ACPHandle NewACPResultHandle(std::string_view route_digest, const host::ProviderRequest& request,
                             const acp::TurnResult& result);

// The lower-case hex SHA-256 of the receipt's compact JSON (every member, in its table order).
std::string VantorelLinkReceiptDigest(const vantorellink::DeliveryReceipt& receipt);

// The Grok Build mode a session last asked for, read from the handle of the segment it runs
// on: the active segment; without one, for a pending grok_build segment opened by an MCP
// reconfiguration, the newest earlier grok_build segment of the history; then, during an open
// transition away from grok_build, the history segment it leaves. "default" for a Grok handle
// that records no mode; empty when the segment is not a decodable grok_build handle's.
std::string GrokRequestedModeForSession(const Session& session);

}  // namespace darovidiz::sessionhost::provider
