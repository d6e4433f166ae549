/*
 * Turns the command line into a child command with a list of disabled tools and runs the proxy
 * between the given descriptors until it returns. The disabled names come from repeated flags or
 * from a policy file, never from both. An interrupt signal cancels the context that the running
 * proxy was given. Input is read through a private duplicate of in_fd, while output goes straight
 * to out_fd.
 */
#include "cmd/darovidiz/mcp_tool_proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "mcpregistry/tool_proxy.h"
#include "platform/flags/flags.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"
#include "platform/sync/signal.h"

namespace darovidiz::cmd {
namespace {

namespace errors = platform::errors;
namespace flags = platform::flags;
namespace sync = platform::sync;

// The repeatable disabled-tool flag.
class DisabledTools final : public flags::Value {
 public:
  explicit DisabledTools(std::vector<std::string>* names) : names_(names) {}
  errors::Status Set(std::string_view text) override {
    // Appends to the caller's vector, so repeated flags add up in command-line order and
    // duplicates stay.
    names_->emplace_back(text);
    return {};
  }
  std::string String() const override { return "disabled tools"; }

 private:
  std::vector<std::string>* names_;
};

// Loops because write may accept only part of the data: if 4 of 10 bytes go out, the next pass
// sends the other 6. An interrupted call is repeated; another error ends the loop, with the
// earlier bytes already sent.
errors::Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::WithErrno("proxy write failed", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

errors::Status MCPToolProxy(const std::vector<std::string>& args, int in_fd, int out_fd) {
  flags::FlagSet set("mcp-tool-proxy");
  std::string config_file, config_digest, command;
  std::vector<std::string> disabled;
  set.StringVar(&config_file, "config-file", "", "immutable policy file");
  set.StringVar(&config_digest, "config-digest", "", "policy SHA256");
  set.StringVar(&command, "command", "", "absolute child executable");
  set.Var(std::make_unique<DisabledTools>(&disabled), "disabled-tool", "disabled tool name");
  DZ_TRY(flags::ParseWithUsage(set, args));
  if (!config_file.empty() || !config_digest.empty()) {
    // Either config flag selects the file form, which needs a command and refuses disabled-tool
    // flags, so the file's list replaces nothing given by hand.
    if (command.empty() || !disabled.empty()) return errors::Fail(flags::kErrHelp);
    disabled = DZ_TRY(mcpregistry::ReadToolProxyConfig(config_file, config_digest)).disabled_tools;
  }
  mcpregistry::ToolProxyOptions options;
  options.command = command;
  // What the flag parser left over becomes the child's own arguments.
  options.args = set.Args();
  options.disabled_tools = std::move(disabled);
  options.env = mcpregistry::ToolProxyChildEnvironment(platform::process::OwnEnvironment());
  auto [ctx, cancel] = sync::WithCancel(sync::Background());
  auto watch = DZ_TRY(sync::SignalWatch::Start({SIGINT}, [cancel](int) { cancel(); }));
  // A duplicate numbered 3 or higher cannot land on a standard descriptor, and close-on-exec keeps
  // it out of the child.
  const int in = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return errors::Fail(errors::WithErrno("proxy input unavailable", errno));
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  platform::process::Stream client_in(in);
  // The status is kept so that the signal watch is stopped and the context cancelled after success
  // and failure alike.
  errors::Status result = mcpregistry::RunToolProxy(
      ctx, options, client_in,
      [out_fd](std::string_view data) { return WriteAllFd(out_fd, data); });
  watch->Stop();
  cancel();
  return result;
}

}  // namespace darovidiz::cmd
