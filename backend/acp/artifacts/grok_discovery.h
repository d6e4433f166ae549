// Grok discovery: finds the user's installed grok executable in its published layouts, proves it
// is a reviewed, compatible release, probes it for the command-line options the launch depends
// on, and reads its login state and model catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acp/artifacts/descriptor.h"
#include "platform/errors/errors.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {

inline const errors::Error kErrGrokRuntimeUnavailable =
    errors::Error("acp: Grok runtime unavailable");
// Wraps kErrGrokRuntimeUnavailable: "acp: Grok runtime unavailable: version mismatch".
extern const errors::Error kErrGrokVersionMismatch;

struct GrokDiscoveredModel {
  std::string id;
  std::string display_name;
  std::string default_effort;
  std::vector<std::string> efforts;
  int64_t context_window_tokens = 0;
  std::vector<int64_t> context_window_options;
};

struct GrokDiscovery {
  std::string executable;
  std::string artifact_digest;
  std::string version;
  std::string build_revision;  // 12 hex digits or empty
  std::string default_model;
  std::vector<GrokDiscoveredModel> models;
  bool authenticated = false;
  std::vector<std::string> environment;  // the filtered environment the probes ran with
};

// Runs one probe: argv[0] absolute, exactly env, output kept up to max_bytes.
class GrokCommandRunner {
 public:
  virtual ~GrokCommandRunner() = default;
  virtual errors::Result<std::string> Run(const platform::sync::Context& ctx,
                                          const std::vector<std::string>& argv,
                                          const std::string& dir,
                                          const std::vector<std::string>& env,
                                          size_t max_bytes) const = 0;
};

// Starts the program directly: no shell, no PATH search, empty standard input, standard error
// discarded.
class ShellFreeRunner : public GrokCommandRunner {
 public:
  errors::Result<std::string> Run(const platform::sync::Context& ctx,
                                  const std::vector<std::string>& argv, const std::string& dir,
                                  const std::vector<std::string>& env,
                                  size_t max_bytes) const override;
};

// Where an executable name is found: an absolute path or an error.
using GrokLookup = std::function<errors::Result<std::string>(const std::string& name)>;

// The daemon's lookup: a configured absolute path when there is one, else the first of the fixed
// published locations below home (the installer's ~/.grok/bin and the npm global prefixes) that
// exists. The daemon's PATH is never searched.
GrokLookup FixedGrokLookup(std::string home, std::string configured_path = "");

// Discovery with the given runner and lookup; the first failure ends it, tagged with its stage.
errors::Result<GrokDiscovery> DiscoverGrokWithRunner(const platform::sync::Context& ctx,
                                                     const RuntimeDescriptor& descriptor,
                                                     const std::string& working_dir,
                                                     const std::vector<std::string>& env,
                                                     const GrokCommandRunner* runner,
                                                     const GrokLookup& lookup);

// The real executable behind path: path itself when it is named grok, else the release an
// installer launcher link or the npm package launcher leads to.
errors::Result<std::string> ResolvePublishedGrokExecutable(const std::string& path);

bool GrokVersionCompatible(std::string_view pinned, std::string_view version,
                           std::string_view revision);
bool GrokDiscoveryVersionCompatible(std::string_view pinned, std::string_view version,
                                    std::string_view revision);
bool GrokHiddenHardeningReviewed(std::string_view version, std::string_view revision);

struct GrokCatalog {
  bool authenticated = false;
  std::vector<std::string> models;
  std::string default_model;
};
// The logged-in line names the vendor's web domain.
inline constexpr std::string_view kGrokLoggedInLine = "You are logged in with grok.com.";
errors::Result<GrokCatalog> ParseGrokCatalog(std::string_view output);

// The discovery stage of the first staged failure along err's chain, or empty.
std::string GrokDiscoveryFailureStage(const errors::Error& err);

}  // namespace darovidiz::acp
