/*
 * Runs the bridge over two given descriptors: flags fill the options, SIGINT is tied to a
 * cancellable context, and both descriptors are duplicated and wrapped as non-blocking streams
 * before RunVantbridge takes over. Its result is returned once the signal watch has been stopped.
 */
#include "cmd/darovidiz/vantbridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "mcpregistry/vantbridge.h"
#include "platform/flags/flags.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"
#include "platform/sync/signal.h"

namespace darovidiz::cmd {

namespace errors = platform::errors;
namespace flags = platform::flags;
namespace sync = platform::sync;

errors::Status Vantbridge(const std::vector<std::string>& args, int in_fd, int out_fd) {
  flags::FlagSet set("vantbridge");
  mcpregistry::VantbridgeOptions options;
  std::string unavailable;
  set.StringVar(&options.catalog, "catalog", "", "profile-owned catalog");
  set.StringVar(&options.digest, "digest", "", "bound configuration digest");
  set.StringVar(&options.scope.harness, "harness", "", "owned harness");
  set.StringVar(&options.scope.session, "session", "", "owned canonical session");
  set.StringVar(&options.scope.project, "project", "", "owned workspace");
  set.BoolVar(&options.scope.automatic_eligible, "automatic", false, "eligible stdio transport");
  set.StringVar(&unavailable, "unavailable", "", "unavailable granted route IDs");
  DZ_TRY(flags::ParseWithUsage(set, args));
  // Words left over after the flags are refused with the help error; the subcommand takes flags
  // only.
  if (!set.Args().empty()) return errors::Fail(flags::kErrHelp);
  std::string_view rest = unavailable;
  // The condition only guards against an empty flag, which must add no entry; the break ends the
  // loop. "a,b" gives "a" and "b", while "a,,b" gives an empty entry between them.
  while (!unavailable.empty()) {
    const size_t comma = rest.find(',');
    options.scope.unavailable.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  options.environment = platform::process::OwnEnvironment();
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  auto watch = DZ_TRY(sync::SignalWatch::Start({SIGINT}, [cancel](int) { cancel(); }));
  // Duplicates to number 3 or above, clear of the standard streams. O_NONBLOCK belongs to the open
  // file description, so in_fd becomes non-blocking as well.
  const int in = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return errors::Fail(errors::WithErrno("vantbridge input unavailable", errno));
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  platform::process::Stream input(in);
  // The output is written without blocking the process: once the run ends it is closed, and a
  // write waiting on an agent that stopped reading returns.
  const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return errors::Fail(errors::WithErrno("vantbridge output unavailable", errno));
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  platform::process::Stream output(out);
  // Holds output by reference, so it must not be called after this function returns.
  options.close_output = [&output] { output.Close(); };
  // The writer passes ctx on, so a SIGINT also reaches a write that is still waiting.
  errors::Status result = mcpregistry::RunVantbridge(
      ctx, options, input, [&output, &ctx](std::string_view data) -> errors::Status {
        errors::Status written = output.WriteAll(ctx, data);
        if (!written) return errors::Fail(errors::Wrap(written.error(), "vantbridge write failed"));
        return {};
      });
  watch->Stop();
  cancel();
  return result;
}

}  // namespace darovidiz::cmd
