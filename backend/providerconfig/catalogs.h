// The two JSON control files a provider's configuration reads besides the manifests: a model
// catalog of proved models, and the desktop application's generic ACP registration store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acp/artifacts/generic.h"
#include "platform/errors/errors.h"
#include "sessionhost/host/contract.h"

namespace darovidiz::providerconfig {

namespace errors = platform::errors;

inline constexpr size_t kModelCatalogLimit = 1 << 20;
inline constexpr size_t kModelCatalogEntries = 128;
inline const errors::Error kErrCatalogUnavailable("model catalog is unavailable");
inline const errors::Error kErrCatalogTooLarge("model catalog exceeds limit");
inline const errors::Error kErrCatalogInvalid("invalid model catalog");

// A model catalog file: one JSON array of 1 to 128 models, at most 1 MiB.
errors::Result<std::vector<sessionhost::host::ModelCapability>> ReadModels(const std::string& path);

inline constexpr std::string_view kRegistrationFormat = "vantorel-generic-acp-registrations-v1";
inline constexpr size_t kRegistrationStoreLimit = 262144;
inline constexpr int64_t kMaxConfiguredAt = 9007199254740991;  // 2^53 - 1

inline const errors::Error kErrProofIncomplete("generic ACP registration proof is incomplete");
inline const errors::Error kErrStoreIndirect(
    "generic ACP registration store is unavailable or indirect");
inline const errors::Error kErrStoreUnavailable("generic ACP registration store is unavailable");
inline const errors::Error kErrStoreDigest("generic ACP registration store digest changed");
inline const errors::Error kErrStoreInvalid("generic ACP registration store is invalid");
inline const errors::Error kErrTimestamp("generic ACP registration timestamp is invalid");
inline const errors::Error kErrRepeatsHost("generic ACP registration repeats a host");
inline const errors::Error kErrUnsupportedHost(
    "generic ACP registration names an unsupported host");

// One registered generic runtime, proved against its host's launch profile.
struct GenericACPRouteRegistration {
  std::string host_id;
  acp::GenericOptions options;
};

// Reads the store at path, proves it against the pinned SHA-256 (any letter case) and every
// registration against its profile; both empty: none registered.
errors::Result<std::vector<GenericACPRouteRegistration>> LoadGenericACPRegistrations(
    const std::string& path, std::string_view pinned_sha256, const std::string& workspace_root);

}  // namespace darovidiz::providerconfig
