// The operation catalog a completed observation reports and the operation error a failed action
// may report: their checks against the request's turn scope and their one stored form.
#pragma once

#include <optional>
#include <string>

#include "mcpbridge/computer_bridge.h"

namespace darovidiz::mcpbridge {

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
