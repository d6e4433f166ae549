/*
 * Turns the error of a failed catalogue read into one with a fixed text, keeping the real cause in
 * its chain and a stage beside it. NewNativeCatalogFailure and NativeCatalogRejected both build
 * through Failure, but differ over a cause that already has a stage: the first hands it back
 * untouched, the second wraps it again. The two readers at the end search the chain for the
 * NativeCatalogFailure detail, so they also work through ordinary wrappers.
 */
#include "acp/readers/native_catalog.h"

#include <array>
#include <cmath>
#include <memory>

namespace darovidiz::acp {

namespace {

constexpr std::array<std::string_view, 12> kStages = {
    "bundle_verify",     "source_scope", "process_start",         "initialize", "transport",
    "rpc_write_failure", "rpc_deadline", "rpc_provider_rejected", "rpc",        "parse",
    "workspace",         "cursor",
};

errors::Error Failure(std::string_view stage, std::optional<int32_t> code, errors::Error cause) {
  return errors::Error::WithDetail(std::string(kNativeCatalogFailureText),
                                   std::make_shared<NativeCatalogFailure>(std::string(stage), code),
                                   std::move(cause));
}

// The "code" of a decoded JSON-RPC error member, when it is a number that is finite, integral
// and within the signed 32-bit range.
std::optional<int32_t> RPCCode(const canonical::Value& error_object) {
  if (!error_object.IsObject()) return std::nullopt;
  const canonical::Value* code = error_object.AsObject().Find("code");
  if (code == nullptr) return std::nullopt;
  double d = 0;
  if (code->IsInt()) {
    const auto [v, fits] = code->AsInt().Int64();
    if (!fits) return std::nullopt;
    // Rounding to double does no harm here: 32-bit values are exact in a double, and an integer
    // large enough to be rounded is far outside the range tested below.
    d = static_cast<double>(v);
  } else if (code->IsFloat()) {
    d = code->AsFloat();
  } else {
    return std::nullopt;
  }
  // The range test has to come before the cast, because converting a double outside the range of
  // int32_t is undefined. -32601.0 gives -32601, 1.5 fails since trunc gives 1, and 2147483648
  // fails on the upper bound.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -2147483648.0 || d > 2147483647.0)
    return std::nullopt;
  return static_cast<int32_t>(d);
}

}  // namespace

bool NativeCatalogStage(std::string_view stage) {
  for (std::string_view s : kStages)
    if (s == stage) return true;
  return false;
}

std::optional<errors::Error> NewNativeCatalogFailure(std::string_view stage,
                                                     std::optional<errors::Error> cause) {
  if (!cause) return std::nullopt;
  if (!NativeCatalogStage(stage) || !NativeCatalogFailureCode(*cause).empty()) return cause;
  return Failure(stage, std::nullopt, std::move(*cause));
}

errors::Status WithNativeCatalogStage(std::string_view stage, errors::Status status) {
  if (status) return status;
  // The dereference holds because a cause is passed: NewNativeCatalogFailure gives nothing only
  // when there is none.
  return errors::Fail(*NewNativeCatalogFailure(stage, std::move(status).error()));
}

std::optional<errors::Error> NativeCatalogRejected(const canonical::Value& error_object,
                                                   std::optional<errors::Error> cause) {
  if (!cause) return std::nullopt;
  return Failure("rpc_provider_rejected", RPCCode(error_object), std::move(*cause));
}

std::string NativeCatalogFailureCode(const errors::Error& err) {
  const NativeCatalogFailure* failure = errors::As<NativeCatalogFailure>(err);
  // The detail's constructor takes any text, so a stage outside the table is caught here and gives
  // no code.
  if (failure == nullptr || !NativeCatalogStage(failure->stage)) return "";
  return "native_catalog_" + failure->stage;
}

std::optional<int32_t> NativeCatalogRPCErrorCode(const errors::Error& err) {
  const NativeCatalogFailure* failure = errors::As<NativeCatalogFailure>(err);
  if (failure == nullptr || failure->stage != "rpc_provider_rejected") return std::nullopt;
  return failure->rpc_code;
}

}  // namespace darovidiz::acp
