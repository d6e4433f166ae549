/*
 * Judges a component's version against a fixed table of supported ranges, both ends included. A
 * refusal becomes a typed error that words its own message, and the message and the typed error
 * are then wrapped together, so a caller can print the one or inspect the other.
 */
#include "internal/contract/contract.h"

#include <array>

#include <fmt/format.h>

namespace darovidiz::contract {
namespace {

// Views over string literals keep the table constexpr; Lookup copies them into owning strings for
// its callers.
struct Row {
  std::string_view component;
  int64_t minimum;
  int64_t current;
  std::string_view reference;
};

// Fixed at build time; only read afterwards.
constexpr std::array<Row, 9> kRegistry{{
    {"api.http", 1, 1, "HTTP API module, route prefix /v1"},
    {"core.canonical_json", 1, 1, "canonical JSON routine of the domain models"},
    {"core.error_envelope", 1, 1, "domain error payload type"},
    {"core.event_record", 1, 1, "schema version field of the event record"},
    {"core.resume_manifest", 1, 1, "schema version field of the resume manifest"},
    {"core.idempotency", 1, 1, "request-hash routine of the service"},
    {"session_host.handoff_envelope", 1, 1, "schema version constant of the handoff module"},
    {"session_host.acp_route_identity", 2, 2, "schema version of the ACP route identity"},
    {"session_host.acp_session_journal", 3, 3, "schema version of the ACP session journal"},
}};

}  // namespace

std::optional<Support> Lookup(std::string_view component) {
  for (const Row& r : kRegistry) {
    // The match is exact, so a name that differs only in case is not found.
    if (r.component == component) {
      return Support{std::string(r.component), r.minimum, r.current, std::string(r.reference)};
    }
  }
  return std::nullopt;
}

std::string UnsupportedVersionError::Error() const {
  if (reason == kReasonRetired) {
    return fmt::format("{} version {} is below the supported floor {}", component, version,
                       supported.minimum);
  }
  if (reason == kReasonUnknownComponent) {
    // The name matched no row and may hold anything, so it is quoted; a newline in it shows up as
    // \n.
    return fmt::format("unregistered contract component {}", errors::Quote(component));
  }
  // Reached for every reason other than the two tested above.
  return fmt::format("{} version {} is newer than the supported version {}", component, version,
                     supported.current);
}

std::optional<errors::Error> Accept(std::string_view component, int64_t version) {
  std::optional<Support> row = Lookup(component);
  std::shared_ptr<UnsupportedVersionError> err;
  if (!row) {
    // With no row to report, the error carries an empty Support whose range is 0 to 0.
    err = std::make_shared<UnsupportedVersionError>(std::string(component), version, Support{},
                                                    std::string(kReasonUnknownComponent));
  } else if (version > row->current) {
    err = std::make_shared<UnsupportedVersionError>(std::string(component), version, *row,
                                                    std::string(kReasonNewerThanReader));
  } else if (version < row->minimum) {
    // For a row with minimum 3 and current 3, version 2 ends here, version 4 in the branch above,
    // and 3 is accepted.
    err = std::make_shared<UnsupportedVersionError>(std::string(component), version, *row,
                                                    std::string(kReasonRetired));
  } else {
    return std::nullopt;
  }
  // Rendered in a statement of its own, because the order in which call arguments are evaluated is
  // not fixed and err could already be moved from.
  std::string text = err->Error();
  return errors::Error::WithDetail(std::move(text), std::move(err));
}

}  // namespace darovidiz::contract
