#include "platform/oracle/oracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace darovidiz::platform::oracle {
namespace {

void AppendQuoted(std::string& command, std::string_view arg) {
  command += '\'';
  for (char c : arg) {
    if (c == '\'') {
      command += "'\\''";
    } else {
      command += c;
    }
  }
  command += "' ";
}

}  // namespace

std::optional<std::string> RunCommand(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& arg : argv) AppendQuoted(command, arg);
  command += "2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> RunPython(std::string_view script,
                                     const std::vector<std::string>& args) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/darovidiz_oracle_XXXXXX";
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
  if (written == script.size()) {
    std::vector<std::string> argv{
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    out = RunCommand(argv);
  }
  unlink(path.c_str());
  return out;
}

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
