// The failures of reading a runtime's native session catalogue, as the host's fault mapping
// reads them: a public code "native_catalog_" and the failing stage, and for a rejection by the
// provider the JSON-RPC error code it carried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::sessionhost {

namespace errors = platform::errors;

// The failure of one catalogue read at a stage ("rpc", "parse", "cursor", "transport",
// "workspace", "initialize", "rpc_deadline", "source_scope", "bundle_verify", "process_start",
// "rpc_write_failure", "rpc_provider_rejected"); rpc_error_code only for a provider rejection
// whose error object held an integral code.
struct NativeCatalogFailure : errors::Detail {
  NativeCatalogFailure(std::string stage, std::optional<int32_t> rpc_error_code)
      : stage(std::move(stage)), rpc_error_code(rpc_error_code) {}
  std::string stage;
  std::optional<int32_t> rpc_error_code;
};

// An error with text message carrying the failure of stage; cause, when given, stays reachable.
errors::Error MakeNativeCatalogFailure(std::string_view stage, std::string message,
                                       std::optional<int32_t> rpc_error_code = std::nullopt,
                                       std::optional<errors::Error> cause = std::nullopt);

// "native_catalog_" and the stage of the first catalogue failure in err's chain, for the known
// stages; empty for any other error or stage.
std::string NativeCatalogFailureCode(const errors::Error& err);
// The JSON-RPC error code of a catalogue failure at "rpc_provider_rejected" in err's chain;
// none otherwise.
std::optional<int32_t> NativeCatalogRPCErrorCode(const errors::Error& err);

}  // namespace darovidiz::sessionhost
