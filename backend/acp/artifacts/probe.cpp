#include "acp/artifacts/probe.h"

#include "acp/connection/launch.h"
#include "platform/process/process.h"

namespace darovidiz::acp {

namespace process = platform::process;

errors::Result<std::string> RunProbe(const platform::sync::Context& ctx,
                                     const std::vector<std::string>& argv, const std::string& dir,
                                     const std::vector<std::string>& env, size_t max_bytes) {
  if (argv.empty()) return errors::Fail("probe argv is empty");
  if (argv[0].empty() || argv[0].front() != '/') {
    return errors::Fail("probe executable must be absolute");
  }
  process::SpawnOptions options;
  options.argv = argv;
  options.dir = dir;
  // A probe is a child like an agent: its environment is built from the same allow-list.
  options.env = *ChildEnvironment(env);
  options.stderr_mode = process::StderrMode::kDrop;
  std::unique_ptr<process::Child> child = DZ_TRY(process::Spawn(ctx, std::move(options)));
  child->Stdin().Close();
  std::string out;
  char buf[4096];
  std::optional<errors::Error> failure;
  for (;;) {
    errors::Result<size_t> n = child->Stdout().Read(ctx, buf, sizeof buf);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (out.size() + *n > max_bytes) {
      failure = kErrProbeOutputBound;
      break;
    }
    out.append(buf, *n);
  }
  // On every failure the child's destructor kills its group and reaps it.
  if (failure) return errors::Fail(*failure);
  process::ExitStatus status = DZ_TRY(child->Wait(ctx));
  DZ_TRY(process::ExitErrorOf(status));
  return out;
}

}  // namespace darovidiz::acp
