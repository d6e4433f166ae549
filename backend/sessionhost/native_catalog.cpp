/*
 * Attaches a stage and an optional RPC error code to an error as a typed detail, and reads them
 * back out of an error chain. Both readers go through Find, which yields null when the chain holds
 * no such detail.
 */
#include "sessionhost/native_catalog.h"

#include <array>
#include <memory>

namespace darovidiz::sessionhost {

namespace {

constexpr std::array<std::string_view, 12> kStages = {
    "rpc",
    "parse",
    "cursor",
    "transport",
    "workspace",
    "initialize",
    "rpc_deadline",
    "source_scope",
    "bundle_verify",
    "process_start",
    "rpc_write_failure",
    "rpc_provider_rejected",
};

const NativeCatalogFailure* Find(const errors::Error& err) {
  return errors::As<NativeCatalogFailure>(err);
}

// An error can be built with a stage outside the list; NativeCatalogFailureCode then answers an
// empty string for it.
bool KnownStage(std::string_view stage) {
  for (std::string_view s : kStages)
    if (s == stage) return true;
  return false;
}

}  // namespace

errors::Error MakeNativeCatalogFailure(std::string_view stage, std::string message,
                                       std::optional<int32_t> rpc_error_code,
                                       std::optional<errors::Error> cause) {
  return errors::Error::WithDetail(
      std::move(message),
      std::make_shared<NativeCatalogFailure>(std::string(stage), rpc_error_code), std::move(cause));
}

std::string NativeCatalogFailureCode(const errors::Error& err) {
  const NativeCatalogFailure* failure = Find(err);
  if (failure == nullptr || !KnownStage(failure->stage)) return "";
  return "native_catalog_" + failure->stage;
}

std::optional<int32_t> NativeCatalogRPCErrorCode(const errors::Error& err) {
  const NativeCatalogFailure* failure = Find(err);
  // The stage decides, not the stored code: -32601 kept with "rpc" gives none, with
  // "rpc_provider_rejected" it gives -32601.
  if (failure == nullptr || failure->stage != "rpc_provider_rejected") return std::nullopt;
  return failure->rpc_error_code;
}

}  // namespace darovidiz::sessionhost
