// The computer operation catalog and operation error checks.
#include "mcpbridge/computer_catalog.h"

namespace darovidiz::mcpbridge {

errors::Result<std::optional<ComputerCatalogState>> OperationMetadata(
    const ComputerRequestRecord&, const std::optional<ComputerCatalogState>& state,
    std::string_view, const std::optional<ComputerCatalogRecord>& catalog,
    const std::optional<ComputerErrorRecord>& error) {
  if (catalog) return errors::Fail("invalid computer catalog scope");
  if (error) return errors::Fail("invalid computer operation error scope");
  return state;
}

errors::Status ComputerMetadataCopy(std::optional<ComputerCatalogRecord>&,
                                    std::optional<ComputerErrorRecord>&) {
  return {};
}

}  // namespace darovidiz::mcpbridge
