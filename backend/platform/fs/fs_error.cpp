#include "platform/fs/fs_error.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/errors/descriptors.h"

namespace darovidiz::platform::fs {

namespace {

std::optional<Error> SentinelFor(int code) {
  switch (code) {
    case ENOENT:
      return kErrNotExist;
    case EEXIST:
      return kErrExist;
    case EACCES:
    case EPERM:
      return kErrPermission;
    default:
      return errors::DescriptorShortage(code);
  }
}

Error Make(std::string_view op, std::string_view path, std::string_view path2, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  if (!path2.empty()) {
    text += ' ';
    text += path2;
  }
  text += ": ";
  text += std::generic_category().message(code);
  return Error::WithDetail(
      std::move(text),
      std::make_shared<OpError>(std::string(op), std::string(path), std::string(path2), code),
      SentinelFor(code));
}

}  // namespace

Error SysError(std::string_view op, std::string_view path, int code) {
  return Make(op, path, {}, code);
}

Error SysError2(std::string_view op, std::string_view path, std::string_view path2, int code) {
  return Make(op, path, path2, code);
}

Error OpFailure(std::string_view op, std::string_view path, const Error& reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason.Message();
  return Error::WithDetail(
      std::move(text),
      std::make_shared<OpError>(std::string(op), std::string(path), std::string(), 0), reason);
}

bool IsNotExist(const Error& err) { return errors::Is(err, kErrNotExist); }
bool IsExist(const Error& err) { return errors::Is(err, kErrExist); }

int ErrnoOf(const Error& err) {
  const OpError* e = errors::As<OpError>(err);
  return e == nullptr ? 0 : e->code;
}

}  // namespace darovidiz::platform::fs
