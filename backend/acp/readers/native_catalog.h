// The failures of reading a runtime's own session catalogue (listing or reading the sessions a
// Codex runtime keeps itself): each marks where the read failed with a stage, hides its cause
// behind one fixed text while keeping it in the chain, and is read back as a public code
// "native_catalog_" plus the stage and, for a rejection by the runtime, the JSON-RPC error code.
//
//   auto failed = acp::NewNativeCatalogFailure("parse", errors::Error("acp: bad page"));
//   acp::NativeCatalogFailureCode(*failed);  // "native_catalog_parse"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

// The text of every catalogue failure, whatever its stage and cause.
inline constexpr std::string_view kNativeCatalogFailureText = "acp: native catalogue read failed";

// The detail of a catalogue failure: one of the twelve stages ("bundle_verify", "source_scope",
// "process_start", "initialize", "transport", "rpc_write_failure", "rpc_deadline",
// "rpc_provider_rejected", "rpc", "parse", "workspace", "cursor") and, for a rejection whose
// error object held an integral signed 32-bit code, that code.
struct NativeCatalogFailure : errors::Detail {
  NativeCatalogFailure(std::string stage, std::optional<int32_t> rpc_code)
      : stage(std::move(stage)), rpc_code(rpc_code) {}
  std::string stage;
  std::optional<int32_t> rpc_code;
};

// Whether stage is one of the twelve stages, byte for byte.
bool NativeCatalogStage(std::string_view stage);

// A failure at stage around cause: none without a cause; the cause unchanged for a text that is
// not a stage and for a cause that already carries a catalogue code (the innermost stage wins).
std::optional<errors::Error> NewNativeCatalogFailure(std::string_view stage,
                                                     std::optional<errors::Error> cause);
// Status form: the failure of a failed status, the status itself when it succeeded.
errors::Status WithNativeCatalogStage(std::string_view stage, errors::Status status);

// A rejection by the runtime ("rpc_provider_rejected") around cause, carrying the "code" of the
// decoded JSON-RPC error member when that is a finite integral number within the signed 32-bit
// range; none without a cause. The cause's chain is not looked at.
std::optional<errors::Error> NativeCatalogRejected(const canonical::Value& error_object,
                                                   std::optional<errors::Error> cause);

// "native_catalog_" and the stage of the first catalogue failure in err's chain (outermost
// first); empty when there is none.
std::string NativeCatalogFailureCode(const errors::Error& err);
// A copy of the JSON-RPC code of the first catalogue failure in err's chain, when that failure
// is a rejection that carried one; none otherwise.
std::optional<int32_t> NativeCatalogRPCErrorCode(const errors::Error& err);

}  // namespace darovidiz::acp
