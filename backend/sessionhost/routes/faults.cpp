// The fault replies of the host's routes (the body, the HTTP status, the failure stage and the
// provider's codes) and the lease headers read into the caller's authority.
#include "sessionhost/routes/routes.h"

#include <charconv>
#include <functional>
#include <vector>

#include "acp/artifacts/grok_discovery.h"
#include "acp/artifacts/module_tree.h"
#include "acp/readers/native_catalog.h"
#include "core/busy.h"
#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/fields.h"
#include "platform/errors/descriptors.h"
#include "platform/http/client.h"
#include "platform/sql/sql.h"
#include "runtimediag/log.h"
#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/legacy/legacy.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

using acp::NativeCatalogFailureCode;
using acp::NativeCatalogRPCErrorCode;
using domain::OmitEmpty;
using domain::Written;

// The turn a refusal names as holding the session: its key and id, the generation its cancel
// names, and its phase.
struct UnresolvedTurnBody {
  std::string idempotency_key;
  std::string turn_id;
  int64_t generation = 0;
  std::string phase;
  static const domain::Fields<UnresolvedTurnBody>& Table() {
    using U = UnresolvedTurnBody;
    // A function-local static, built once on the first call and then shared. Each entry ties a
    // JSON name to a member, so a new member is not written until it is listed here.
    static const domain::Fields<U> table{
        Written<&U::idempotency_key>("idempotency_key"),
        Written<&U::turn_id>("turn_id"),
        Written<&U::generation>("generation"),
        Written<&U::phase>("phase"),
    };
    return table;
  }
};

// The reconnect a refusal names as holding the session: the key and the generation to re-send it
// with.
struct UnconfirmedReconnectBody {
  std::string idempotency_key;
  int64_t expected_generation = 0;
  static const domain::Fields<UnconfirmedReconnectBody>& Table() {
    using U = UnconfirmedReconnectBody;
    static const domain::Fields<U> table{
        Written<&U::idempotency_key>("idempotency_key"),
        Written<&U::expected_generation>("expected_generation"),
    };
    return table;
  }
};

// The failure reply: code, status, detail, the stage and JSON-RPC code where reported, and the
// turn or the reconnect that holds the session where one does.
struct FaultBody {
  std::string code;
  int64_t status = 0;
  std::string detail;
  std::string failure_stage;
  // Optional, so that no reported code stays distinct from a reported code of zero.
  std::optional<int64_t> rpc_error_code;
  std::optional<UnresolvedTurnBody> unresolved_turn;
  std::optional<UnconfirmedReconnectBody> unresolved_reconnect;
  static const domain::Fields<FaultBody>& Table() {
    using F = FaultBody;
    // The first three members are written in each reply; the OmitEmpty ones appear only when set,
    // so a plain fault carries just code, status and detail.
    static const domain::Fields<F> table{
        Written<&F::code>("code"),
        Written<&F::status>("status"),
        Written<&F::detail>("detail"),
        OmitEmpty(Written<&F::failure_stage>("failure_stage")),
        OmitEmpty(Written<&F::rpc_error_code>("rpc_error_code")),
        OmitEmpty(Written<&F::unresolved_turn>("unresolved_turn")),
        OmitEmpty(Written<&F::unresolved_reconnect>("unresolved_reconnect")),
    };
    return table;
  }
};

// Both views point at string literals, so entries and pointers to them stay valid for the life of
// the program.
struct ProviderFault {
  std::string_view code;
  std::string_view detail;
};
constexpr std::string_view kMCPStart =
    "Vantorel session tools did not become ready before provider dispatch.";
// Only codes listed here are shown to a client under their own name with a fixed detail; a
// provider failure with another code falls through to the later cases of FaultFor. The mcp codes
// share one text but stay distinct by code.
constexpr ProviderFault kProviderFaults[] = {
    {"acp_process", "The harness process could not start or exited."},
    {"acp_timeout", "The harness ACP operation timed out."},
    {"acp_canceled", "The harness ACP operation was canceled."},
    {"acp_protocol", "The harness ACP protocol exchange failed."},
    {"acp_rejected", "The harness rejected the ACP operation."},
    {"acp_frame_bounds", "The harness ACP message exceeded the transport limits."},
    {"acp_permission_denied", "The harness ACP operation was denied."},
    {"acp_image_unsupported",
     "This harness does not advertise image attachments. Select an image-capable harness or "
     "remove the image."},
    {"acp_attachments_invalid",
     "The selected attachments are invalid or exceed the attachment limits."},
    {"acp_protocol_unsupported", "The harness ACP protocol version is unsupported."},
    {"acp_runtime_unsupported",
     "This Grok Build version is not supported by this Vantorel build. Update Vantorel to a "
     "build that supports the installed Grok runtime."},
    {"acp_capability_unavailable",
     "The harness authentication or model catalog could not be verified. Reconnect the runtime "
     "to retry."},
    {"grok_discovery_failed",
     "Grok executable, capability, or model catalog discovery could not be verified."},
    {"mcp_start_failed", kMCPStart},
    {"mcp_start_deadline", kMCPStart},
    {"mcp_start_cancelled", kMCPStart},
    {"mcp_preflight_invalid", kMCPStart},
    {"mcp_preflight_unavailable", kMCPStart},
    {"mcp_descriptor_missing", kMCPStart},
};

// Exact match, null when unlisted. FaultFor uses it to choose the reply and HTTPFailureStage to
// decide whether a stage may go with it, so adding an entry affects both.
const ProviderFault* ProviderFaultOf(std::string_view code) {
  for (const ProviderFault& f : kProviderFaults)
    if (f.code == code) return &f;
  return nullptr;
}

// The stage shown with a fault made from a provider failure.
std::string HTTPFailureStage(const errors::Error& err, std::string_view fault_code) {
  // FaultFor prefers these two kinds over a provider failure in the same error, so the reply was
  // not made from the provider failure and its stage would not belong to it.
  if (AsFault(err) != nullptr || errors::As<core::Fault>(err) != nullptr) return "";
  const host::ProviderFailure* failure = host::AsProviderFailure(err);
  // The failure must have produced the code being sent. If a provider failure "acp_timeout" also
  // counts as a full disk, FaultFor answers with the database code, the codes differ and the stage
  // stays empty.
  if (failure == nullptr || failure->FailureCode() != fault_code ||
      ProviderFaultOf(fault_code) == nullptr)
    return "";
  // The stage is a separate interface that a provider failure may or may not implement; the cast
  // gives null when it does not.
  const auto* staged = dynamic_cast<const host::ProviderFailureStage*>(failure);
  if (staged == nullptr) return "";
  std::string stage = staged->FailureStage();
  return host::ShownFailureStage(stage) ? stage : "";
}

// The JSON-RPC code shown with a fault made from a provider's rejection of a catalogue read.
std::optional<int64_t> HTTPNativeCatalogRPCCode(const errors::Error& err, const Fault& fault) {
  if (AsFault(err) != nullptr || errors::As<core::Fault>(err) != nullptr) return std::nullopt;
  // Status and code show that FaultFor took its catalogue branch, and the error itself must yield
  // the same code. Otherwise the number would be attached to a reply with another cause.
  if (fault.status != 502 || fault.code != "native_catalog_rpc_provider_rejected" ||
      NativeCatalogFailureCode(err) != fault.code)
    return std::nullopt;
  return NativeCatalogRPCErrorCode(err);
}

// Looks through wrapping. FaultFor relies on it twice: to keep these errors from being taken for a
// descriptor shortage, and to let them keep their own reply when a catalogue code is present too.
bool HostSentinel(const errors::Error& err) {
  for (const errors::Error* sentinel :
       {&kErrNotFound, &kErrConflict, &kErrAmbiguous, &kErrUnsupported, &kErrInvalidRequest})
    if (errors::Is(err, *sentinel)) return true;
  return false;
}

// Derives the fault once and passes it to the helpers, so stage, RPC code and the named turn or
// reconnect are all judged against the code actually sent.
FaultBody BodyOf(const errors::Error& err) {
  const Fault f = FaultFor(err);
  FaultBody body{f.code,
                 f.status,
                 f.detail,
                 HTTPFailureStage(err, f.code),
                 HTTPNativeCatalogRPCCode(err, f),
                 std::nullopt,
                 std::nullopt};
  const auto* unresolved = errors::As<UnresolvedTurnFault>(err);
  // As finds such a fault in the error, while AsFault gives the one the reply was built from. The
  // pointers must be equal, or the reply would name a turn that belongs to a different fault than
  // its code.
  if (unresolved != nullptr && AsFault(err) == unresolved) {
    body.unresolved_turn = UnresolvedTurnBody{unresolved->idempotency_key, unresolved->turn_id,
                                              unresolved->generation, unresolved->phase};
  }
  const auto* reconnect = errors::As<UnconfirmedReconnectFault>(err);
  // The same identity rule as for the turn: details are added only when this fault is the one
  // being answered.
  if (reconnect != nullptr && AsFault(err) == reconnect) {
    body.unresolved_reconnect =
        UnconfirmedReconnectBody{reconnect->idempotency_key, reconnect->expected_generation};
  }
  return body;
}

// If encoding fails, a constant object is used, so the client still receives parseable JSON with a
// code.
std::string FaultText(const FaultBody& body) {
  return domain::TaggedJSON(body).value_or(R"({"code":"runtime_error"})");
}

}  // namespace

// Replaces any body already in the response and ends the new one with a newline, so callers pass
// the text without one.
void WriteBody(http::Response& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(body);
  response.body += '\n';
}

// The number must fill the whole text: "12x" stops at the x and gives nothing, as do "", "+5" and
// a value beyond 64 bits. "-5" is accepted, so callers check the range themselves.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

errors::Error LeaseRequired(std::string detail) {
  return MakeFault("runtime_lease_required", 409, std::move(detail));
}

errors::Error OriginForbidden(std::string detail) {
  return MakeFault("origin_forbidden", 403, std::move(detail));
}

// The first match wins, so the order of the cases is part of the behaviour. Faults that already
// carry a reply come first, then exhausted resources, then specific runtime causes, then the
// host's general sentinels. An error that matches nothing becomes runtime_error, so each error has
// a reply.
Fault FaultFor(const errors::Error& err) {
  // Returns a plain Fault by value, which drops the extra members of derived faults; BodyOf has to
  // look those up again in the error.
  if (const Fault* f = AsFault(err)) return *f;
  if (const auto* core_fault = errors::As<core::Fault>(err))
    return Fault(core_fault->code, static_cast<int>(core_fault->status), core_fault->detail);
  // A full disk, wherever the write failed (the journal, the runtime store, a Core command):
  // told as what it is, whatever the operation wrapped it in.
  if (platform::sql::IsStorageFull(err))
    return Fault(std::string(core::kCodeDatabaseUnavailable),
                 static_cast<int>(core::kDatabaseUnavailableStatus),
                 std::string(core::kStorageFullDetail));
  // No descriptor free (a store's file, an agent's pipes): busy, told apart from a fault of the
  // request; so is a failure that does not say why (a check of the runtime's files that answers
  // only yes or no) while none is free.
  const bool unclassified = AsFault(err) == nullptr && !platform::sql::IsStorageFull(err) &&
                            !HostSentinel(err) && host::AsProviderFailure(err) == nullptr;
  // NoDescriptorFree asks about the moment of the reply, not about the error, so it is consulted
  // only for unclassified errors. The bundle, catalogue and Grok version cases below are not part
  // of that test and can be answered as busy while no descriptor is free.
  if (errors::Is(err, errors::kErrOutOfDescriptors) ||
      (unclassified && errors::NoDescriptorFree())) {
    const core::Fault busy = core::OutOfDescriptorsFault();
    return Fault(busy.code, static_cast<int>(busy.status), busy.detail);
  }
  // The packaged Qwen Code bundle, proved again at each connection, changed on disk (or went)
  // after the start: said so, with what to do, as the start says it.
  if (errors::Is(err, acp::kErrQwenBundleChanged))
    return Fault("runtime_bundle_changed", 502,
                 "The packaged Qwen Code bundle changed on disk after the daemon started and "
                 "differs from the reviewed one: build again (the README's first command) to lay "
                 "it out anew, then connect again.");
  if (errors::Is(err, acp::kErrQwenBundleUnavailable))
    return Fault("runtime_bundle_unavailable", 502,
                 "The packaged Qwen Code bundle is missing or incomplete on disk: build again (the "
                 "README's first command) to lay it out anew, then connect again.");
  // An error that also matches a host sentinel skips this case and gets a later one, for example
  // 404 for a missing record.
  if (std::string code = NativeCatalogFailureCode(err); !code.empty() && !HostSentinel(err))
    return Fault(std::move(code), 502, "The native session catalogue could not be read.");
  if (const host::ProviderFailure* failure = host::AsProviderFailure(err)) {
    // There is no return for an unlisted code: the error goes on to the sentinels and, failing
    // those, to runtime_error.
    if (const ProviderFault* f = ProviderFaultOf(failure->FailureCode()))
      return Fault(std::string(f->code), 502, std::string(f->detail));
  }
  // Gives the same code as the acp_runtime_unsupported table entry, for a version mismatch that
  // arrives without a listed provider code.
  if (errors::Is(err, acp::kErrGrokVersionMismatch))
    return Fault("acp_runtime_unsupported", 502,
                 "This Grok Build version is not supported by this Vantorel build. Update Vantorel "
                 "to a build that supports the installed Grok runtime.");
  if (errors::Is(err, kErrNotFound))
    return Fault("runtime_session_not_found", 404, "The requested runtime record does not exist.");
  // Tested before the conflict, so an error matching both is told as ambiguous. Both answer 409,
  // and a client can tell them apart only by the code.
  if (errors::Is(err, kErrAmbiguous))
    return Fault("runtime_turn_ambiguous", 409,
                 "The external runtime outcome is ambiguous; retry is blocked.");
  if (errors::Is(err, kErrConflict))
    return Fault("runtime_generation_stale", 409,
                 "The runtime state changed or the exact request is unresolved.");
  if (errors::Is(err, kErrUnsupported))
    return Fault("runtime_unavailable", 503, "The runtime operation is unavailable.");
  if (errors::Is(err, kErrInvalidRequest))
    return Fault("invalid_request", 400, "The request is invalid.");
  return Fault("runtime_error", 502, "The local Session Host could not satisfy this operation.");
}

// Adds the newline that WriteBody adds, so the text equals the body WriteError would send for the
// same fault.
std::string FaultBodyOf(const errors::Error& err) { return FaultText(BodyOf(err)) + "\n"; }

void WriteError(http::Response& response, const errors::Error& err) {
  // Built once and used for both the HTTP status and the JSON. FaultFor can depend on the free
  // descriptors at that moment, so a second call could give a different fault.
  const FaultBody body = BodyOf(err);
  WriteBody(response, static_cast<int>(body.status), FaultText(body));
  // Keyed on the final code, so a full disk and a core fault with that code both get the header.
  if (body.code == core::kCodeDatabaseUnavailable)
    response.SetHeader("Retry-After", std::string(core::kDatabaseUnavailableRetryAfter));
}

void WriteJSONText(http::Response& response, int status, std::string json) {
  WriteBody(response, status, std::move(json));
}

// Built without an error, so FaultFor is not involved; the empty members are left out of the JSON.
void MethodNotAllowed(http::Response& response) {
  WriteBody(
      response, 405,
      FaultText(FaultBody{"method_not_allowed", 405, "The method is not allowed for this route.",
                          "", std::nullopt, std::nullopt, std::nullopt}));
}

// Slashes at the ends are dropped, but a double slash inside keeps an empty segment: "/a//b/"
// gives "a", "", "b". Both "" and "/" give an empty list.
std::vector<std::string> SplitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.emplace_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    // The last segment has no slash after it; it has been added by now, so the loop ends here.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Turns the core's not_found into the host's own sentinel, so that FaultFor answers with
// runtime_session_not_found and not with the core's code. Other core errors pass through
// unchanged.
Result<core::SessionReceipt> HeldSession(host::Host* host, const Call& call) {
  auto core = host->CoreSession(call.ctx, call.session_id);
  if (core) return core;
  const core::Fault* fault = core::FindFault(core.error());
  if (fault != nullptr && fault->code == "not_found") {
    return errors::Fail(errors::Wrap(kErrNotFound, "session host: no such session"));
  }
  return errors::Fail(core.error());
}

// A missing header reads as "", which does not parse, so absent, malformed and non-positive
// generations all get the same lease fault before the host is asked.
Result<host::Lease> Authority(host::Host* host, const http::Request& request,
                              std::string_view host_id) {
  auto generation = ParseInt64(request.Header(kLeaseGenerationHeader).value_or(""));
  if (!generation || *generation < 1)
    return errors::Fail(LeaseRequired("A current bounded host runtime lease is required."));
  host::Lease lease = DZ_TRY(
      host->ValidateLease(host_id, request.Header(kLeaseIDHeader).value_or(""), *generation));
  // Called for its failure alone: the capability is discarded, but a host for which it cannot be
  // obtained is refused even with a valid lease.
  DZ_TRY(host->CapabilityOf(host_id));
  return lease;
}

// The weaker form of Authority: it asks for a retained lease and skips the capability check. A
// route that needs the current lease has to call Authority.
Result<host::Lease> RetainedAuthority(host::Host* host, const http::Request& request,
                                      std::string_view host_id) {
  auto generation = ParseInt64(request.Header(kLeaseGenerationHeader).value_or(""));
  if (!generation || *generation < 1)
    return errors::Fail(LeaseRequired("An exact retained host runtime lease is required."));
  return host->RetainedLease(host_id, request.Header(kLeaseIDHeader).value_or(""), *generation);
}

}  // namespace darovidiz::sessionhost::routes
