#pragma once
// Failures are values: every operation that can fail returns Result<T>, an
// expected value or an Error. An Error carries the full text to show, a kind
// that callers can test without parsing text, and the error it wraps.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

enum class ErrorKind {
  Generic,
  Timeout,     // a deadline passed
  NotExist,    // a file, entry, key or name is not there
  Exists,      // something is already there
  Closed,      // the peer or the resource is closed
  Canceled,    // the operation was cancelled (client gone, shutdown)
  Invalid,     // bad input: parse error, wrong type, out of range
  Permission,  // the operating system refused access
  IO,          // a read or write failed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // An error whose text is `message` (which normally already contains the
  // cause's text) and which keeps `cause` reachable for is().
  static Error wrapping(std::string message, Error cause, ErrorKind kind = ErrorKind::Generic) {
    Error e(std::move(message), kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // An error for a failed system call: `context` then ": " then strerror(errnum).
  static Error fromErrno(int errnum, std::string_view context = {});

  const std::string& message() const { return message_; }
  // The kind of this error or, when it is Generic, of the nearest cause that
  // has one.
  ErrorKind kind() const;
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has kind `k`.
  bool is(ErrorKind k) const;
  // The system error number, when the error (or a cause) came from errno.
  int sysErrno() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "prefix: <cause text>", keeping the cause.
Error Wrap(std::string_view prefix, Error cause);

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace base
