/*
 * Reads the names of a directory in full and sorts them before visiting, and goes deeper on the
 * entry's own lstat status, so a link is reported but not entered.
 */
#include "acp/artifacts/file_tree.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fs/path.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

errors::Result<std::vector<std::string>> Names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(fs::SysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; a cleared errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Kept before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return errors::Fail(fs::SysError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

errors::Status Walk(const std::string& root, const std::string& rel, const TreeVisit& visit) {
  const std::string dir = rel.empty() ? root : fs::Join(root, rel);
  std::vector<std::string> names = DZ_TRY(Names(dir));
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    fs::FileInfo info = DZ_TRY(fs::Lstat(fs::Join(root, child)));
    // A directory is visited before its contents, so an error here keeps the walk out of it.
    DZ_TRY(visit(child, info));
    if (info.IsDir()) DZ_TRY(Walk(root, child, visit));
  }
  return {};
}

}  // namespace

errors::Result<std::string> ReadLink(std::string_view path) {
  const std::string p(path);
  std::string buf(4097, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return errors::Fail(fs::SysError("readlink", p, errno));
    // A full buffer may hold a cut target: 4096 bytes are complete, 4097 are read again into 8194.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

errors::Status WalkTree(std::string_view root, const TreeVisit& visit) {
  return Walk(std::string(root), "", visit);
}

}  // namespace darovidiz::acp
