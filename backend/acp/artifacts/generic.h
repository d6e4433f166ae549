// The generic harness hosts: outside coding-agent programs started in ACP mode with a fixed
// argument list. One operator registration per host names the installed artifact; each build of
// its adapter proves again that the files on disk are the registered ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/artifacts/adapters.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

struct GenericProfile {
  std::string host_id;
  std::string label;
  std::string provider;
  std::vector<std::string> executable_names;  // accepted last path elements, lower case
  std::vector<std::string> arguments;         // what puts the program into ACP mode
  std::string model_option_id;

  friend bool operator==(const GenericProfile&, const GenericProfile&) = default;
};

struct GenericOptions {
  GenericProfile profile;
  std::string executable;  // the native program, or the interpreter of a package route
  std::string cwd;
  std::string version;
  std::string artifact_digest;  // SHA-256 of the file at executable
  std::string entry;            // the script of a package route; empty for a native route
  std::string entry_digest;
  std::string module_root;
  std::string module_tree_digest;
  // The launch environment before the allow-list; nullopt takes the daemon's own environment
  // (through the same allow-list).
  std::optional<std::vector<std::string>> environment;
  std::vector<std::string> additional_arguments;
  std::string cursor_profile_home;  // must be empty
};

inline const errors::Error kErrCursorAccountProfile =
    errors::Error("acp: Cursor account profile is unavailable or unqualified");

// The table row of the host (a fresh copy), or nullopt.
std::optional<GenericProfile> GenericProfileForHost(std::string_view host_id);
std::string GenericLaunchPolicyRevision(std::string_view host_id);

class GenericAdapter : public Adapter {
 public:
  GenericAdapter(GenericOptions options, std::vector<std::string> argv,
                 std::vector<std::string> env)
      : options_(std::move(options)), argv_(std::move(argv)), env_(std::move(env)) {}
  LaunchSpec Launch() const override;
  std::string Provider() const override { return options_.profile.provider; }

 private:
  GenericOptions options_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
};

errors::Result<std::shared_ptr<const GenericAdapter>> NewGenericAdapter(
    const GenericOptions& options);

// A direct regular file that is a Mach-O executable (every slice of a universal file), or an
// executable this machine runs natively as an ELF image where that is the platform's format.
errors::Status VerifyGenericNativeExecutable(const std::string& path);
// The npm package of gemini or auggie: name, version, directly installed dependencies and the
// bin entry that must be the registered entry.
errors::Status VerifyFirstWaveNPMPackage(const GenericOptions& options);
// The given environment through the allow-list; nullopt: the daemon's own environment, each
// name's first entry only (ignoring case), through the allow-list.
errors::Result<std::vector<std::string>> GenericLaunchEnvironment(
    const std::optional<std::vector<std::string>>& environment);
// The entries with a name, each name's first (names compared without regard to case), in order.
std::vector<std::string> FilterInheritedEnvironment(const std::vector<std::string>& env);
// The packaged Cursor agent: its own Node, index.js, dependencies inside the package, and the
// version its script registers equal to the registered one.
errors::Status ValidateCursorPackage(const GenericOptions& options);

}  // namespace darovidiz::acp
