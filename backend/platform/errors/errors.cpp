/*
 * Builds errors as trees of immutable, shared nodes and searches those trees. The builders fill a
 * node once, so copying an error shares its node. Is and As walk from an error through its cause
 * and its joined members, which keeps a deep sentinel or detail reachable however often it is
 * wrapped. WithErrno uses the same structure to attach an error number and, for a shortage of
 * descriptors, a sentinel as the cause.
 */
#include "platform/errors/errors.h"
#include "platform/errors/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <utf8proc.h>

namespace darovidiz::platform::errors {

// Allocates a new node on each call, and SameAs compares node pointers, so two errors with equal
// text stay different while copies of one error match.
Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, {}, nullptr})) {}

Error Error::WithCause(std::string message, Error cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), {std::move(cause)}, {}, nullptr}));
}

Error Error::WithMembers(std::string message, std::vector<Error> members) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), {}, std::move(members), nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const Detail> detail,
                        std::optional<Error> cause) {
  std::vector<Error> causes;
  // Without a cause the vector stays empty, and Cause() then returns nullptr.
  if (cause) causes.push_back(std::move(*cause));
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(causes), {}, std::move(detail)}));
}

// The cause's text is copied into the new message, so Message() never walks the chain. Copying
// cause shares its node, which keeps its identity for Is.
Error Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error::WithCause(std::move(text), cause);
}

Error WrapText(std::string text, const Error& cause) {
  return Error::WithCause(std::move(text), cause);
}

std::optional<Error> Join(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Message();
  }
  // The text has to be complete by now, because this move empties errors.
  return Error::WithMembers(std::move(text), std::move(errors));
}

// Compares identity, never text, depth first with the cause before the members. The recursion ends
// because a node can only hold errors that existed before it.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  if (const Error* c = err.Cause()) {
    if (Is(*c, target)) return true;
  }
  for (const Error& m : err.Members()) {
    if (Is(m, target)) return true;
  }
  return false;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  // Starts at the highest digit and keeps leading zeros: 0x2028 with 4 digits uses shifts 12, 8, 4
  // and 0 and gives 2028.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t cp) {
  // The space separator category is not listed below, so the ASCII space is let through here,
  // while others such as U+00A0 end up escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t i = 0;
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  while (i < n) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &cp);
    if (len < 0 || cp < 0) {
      // Only one byte is consumed, so decoding resumes at the very next one and valid text after a
      // bad byte survives.
      AppendHexEscape(out, 'x', bytes[i], 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp < 0x20 || cp == 0x7F) {
          AppendHexEscape(out, 'x', static_cast<uint32_t>(cp), 2);
        } else if (IsPrint(cp)) {
          // Copies the input's own bytes for the whole character, so nothing is encoded again.
          out.append(text.substr(static_cast<size_t>(i), static_cast<size_t>(len)));
        } else if (cp < 0x10000) {
          AppendHexEscape(out, 'u', static_cast<uint32_t>(cp), 4);
        } else {
          AppendHexEscape(out, 'U', static_cast<uint32_t>(cp), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::optional<Error> DescriptorShortage(int code) {
  if (code == EMFILE || code == ENFILE) return kErrOutOfDescriptors;
  return std::nullopt;
}

bool NoDescriptorFree() {
  // Asks for the lowest free descriptor as a copy of descriptor 0. Close-on-exec keeps the
  // short-lived copy out of a program started meanwhile by another thread.
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Other failures, such as EBADF when descriptor 0 is closed, do not count as a shortage.
  return errno == EMFILE || errno == ENFILE;
}

// For EMFILE the result carries both the number and kErrOutOfDescriptors as its cause; for ENOENT
// it carries the number alone. The message stays exactly as given, without the cause's text.
Error WithErrno(std::string message, int code) {
  return Error::WithDetail(std::move(message), std::make_shared<const SystemErrno>(code),
                           DescriptorShortage(code));
}

int SystemErrnoOf(const Error& err) {
  const SystemErrno* e = As<SystemErrno>(err);
  return e != nullptr ? e->code : 0;
}

}  // namespace darovidiz::platform::errors
