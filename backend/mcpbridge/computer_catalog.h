// The operation catalog a completed observation reports and the operation error a failed action
// may report: their checks against the request's turn scope and their one stored form.
#pragma once

#include <optional>
#include <string>

#include "mcpbridge/computer_bridge.h"

namespace darovidiz::mcpbridge {

inline constexpr size_t kComputerCatalogBound = 65'536;  // a record, and its tools
inline constexpr size_t kComputerSchemaBound = 15'360;   // one input schema
inline constexpr size_t kComputerErrorBound = 16'384;    // an operation error record
inline constexpr size_t kComputerOperationCap = 64;
inline constexpr size_t kComputerMetadataValues = 10'000;  // per document
inline constexpr int kComputerMetadataDepth = 32;
inline constexpr size_t kComputerMetadataString = 8192;
inline constexpr size_t kComputerMetadataKey = 256;

// The metadata form of a value whose top stands at depth: keys sorted, no white space, floats
// as JSON canonicalization writes them (1.0E2 is 100, 0.00000015 is 1.5e-7). Refused ("invalid
// computer catalog data") unless every value is acceptable: at most 10,000 values, none deeper
// than 32, strings of at most 8192 bytes, keys of 1 to 256 printable ASCII bytes, integers and
// integral floats within +-(2^53 - 1), finite floats.
errors::Result<std::string> ComputerMetadataCanonical(const canonical::Value& v, int depth);

// The JSON forms of a catalog and an operation error as the record writes them.
errors::Result<std::string> ComputerCatalogJSON(const ComputerCatalogRecord& c);
errors::Result<std::string> ComputerErrorJSON(const ComputerErrorRecord& e);

// Checks what an acknowledgement reports beside its content against the request and the catalog
// state of its scope; answers the state the scope holds afterwards (none: none yet).
errors::Result<std::optional<ComputerCatalogState>> OperationMetadata(
    const ComputerRequestRecord& request, const std::optional<ComputerCatalogState>& state,
    std::string_view status, const std::optional<ComputerCatalogRecord>& catalog,
    const std::optional<ComputerErrorRecord>& error);

// Puts the catalog's tools and the error's schema in their stored form.
errors::Status ComputerMetadataCopy(std::optional<ComputerCatalogRecord>& catalog,
                                    std::optional<ComputerErrorRecord>& error);

}  // namespace darovidiz::mcpbridge
