/*
 * Runs outside programs for tests and hands back their standard output. RunPython writes the
 * script to a temporary file, passes its path to RunCommand ahead of the arguments, and removes
 * the file afterwards. Failures at each stage come back as nullopt, without saying which stage
 * failed.
 */
#include "platform/oracle/oracle.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/process/process.h"

namespace darovidiz::platform::oracle {

namespace process = platform::process;
namespace sync = platform::sync;

std::optional<std::string> RunCommand(const std::vector<std::string>& argv) {
  // The oracle runs with the test's own environment, passed on explicitly.
  process::SpawnOptions options;
  options.argv = argv;
  options.env = process::OwnEnvironment();
  auto child = process::Spawn(sync::Background(), std::move(options));
  if (!child) return std::nullopt;
  (*child)->Stdin().Close();
  // Read to the end before waiting: a child that fills the pipe would otherwise block and never
  // exit.
  auto out = process::ReadAll(sync::Background(), (*child)->Stdout());
  auto status = (*child)->Wait(sync::Background());
  if (!out || !status || !status->Success()) return std::nullopt;
  return *out;
}

std::optional<std::string> RunPython(std::string_view script,
                                     const std::vector<std::string>& args) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/darovidiz_oracle_XXXXXX";
  // mkstemp replaces the X's in place, so path then holds the real name.
  int fd = mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  size_t written = 0;
  while (written < script.size()) {
    ssize_t w = write(fd, script.data() + written, script.size() - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  close(fd);
  std::optional<std::string> out;
  // A script that was only partly written is not run.
  if (written == script.size()) {
    std::vector<std::string> argv{
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    out = RunCommand(argv);
  }
  unlink(path.c_str());
  return out;
}

// A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace darovidiz::platform::oracle
