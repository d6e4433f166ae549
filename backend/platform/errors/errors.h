// Error values: a message, an optional wrapped cause or list of joined members, and an optional
// typed detail. Callers test identity (sentinels) and typed details through the chain of causes,
// never by text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace darovidiz::platform::errors {

// A typed detail carried by an error (a validation error, a version conflict, a fault). Subclass
// it and find it again with As<T>.
class Detail {
 public:
  virtual ~Detail() = default;
};

class Error {
 public:
  // A leaf error with a fixed text. Every Error made this way is a distinct identity, so a
  // namespace-scope `inline const Error kErrX = Error("...")` is a sentinel.
  explicit Error(std::string message);

  // The full text (the message of a wrap already holds its cause's text).
  const std::string& Message() const { return node_->message; }

  // The single wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.empty() ? nullptr : &node_->cause.front(); }

  // The members of a joined error (empty for other errors).
  const std::vector<Error>& Members() const { return node_->members; }

  // The typed detail of this very error (not of its causes), or nullptr.
  const Detail* OwnDetail() const { return node_->detail.get(); }

  // True when both are the same error value (copies of one another).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Builders used by the free functions below.
  static Error WithCause(std::string message, Error cause);
  static Error WithMembers(std::string message, std::vector<Error> members);
  static Error WithDetail(std::string message, std::shared_ptr<const Detail> detail,
                          std::optional<Error> cause = std::nullopt);

 private:
  struct Node {
    std::string message;
    std::vector<Error> cause;  // zero or one
    std::vector<Error> members;
    std::shared_ptr<const Detail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that stopped it: std::expected<T, Error>, except that the compiler refuses
// a call whose Result (or Status) is dropped unread. Handle the error, pass it on with DZ_TRY, or
// say why it does not matter where it is ignored.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "context: cause", keeping cause reachable (Go's fmt.Errorf("context: %w", cause)).
Error Wrap(const Error& cause, std::string_view context);

// An error whose whole text the caller composed (with cause.Message() where %w stands),
// keeping cause reachable.
Error WrapText(std::string text, const Error& cause);

// Joins the errors: their texts separated by line feeds, each reachable as a member. No errors
// give no error; Go's errors.Join.
std::optional<Error> Join(std::vector<Error> errors);

// Whether target is err or is reachable from it through causes and joined members.
bool Is(const Error& err, const Error& target);

// The first detail of type T found depth first through causes and joined members.
template <class T>
const T* As(const Error& err) {
  if (const auto* d = dynamic_cast<const T*>(err.OwnDetail())) return d;
  if (const Error* c = err.Cause()) {
    if (const T* d = As<T>(*c)) return d;
  }
  for (const Error& m : err.Members()) {
    if (const T* d = As<T>(m)) return d;
  }
  return nullptr;
}

// The operating system's error number (errno) behind an error, for callers that classify
// failures by it.
class SystemErrno : public Detail {
 public:
  explicit SystemErrno(int code) : code(code) {}
  int code;
};

// An error with the given text that carries the error number code.
Error WithErrno(std::string message, int code);

// The error number of the first SystemErrno in err's chain, or 0.
int SystemErrnoOf(const Error& err);

// Go's %q of a text: a double-quoted literal with backslash escapes for the quote, the
// backslash, control and non-printable characters and invalid bytes (\x..); printable
// characters, non-ASCII letters included, stay as they are.
std::string Quote(std::string_view text);

// Go's %v of a list of texts: "[a b c]".
std::string List(const std::vector<std::string>& items);

}  // namespace darovidiz::platform::errors

// Propagates the error of a Result or Status expression; yields its value otherwise.
#define DZ_TRY(expr)                                                                    \
  ({                                                                                    \
    auto&& dz_try_result_ = (expr);                                                     \
    if (!dz_try_result_) return ::std::unexpected(::std::move(dz_try_result_).error()); \
    ::std::move(dz_try_result_).value();                                                \
  })
