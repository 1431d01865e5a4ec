/*
 * Implements the out-of-line parts of Error: building errors from errno values with a mapped kind,
 * and the queries that walk the chain of wrapped causes from the outermost error inward.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

namespace {
// Any errno value not listed falls into IO.
ErrorKind kindOfErrno(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return ErrorKind::NotExist;
    case EEXIST: return ErrorKind::Exists;
    case EACCES: case EPERM: return ErrorKind::Permission;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case ECANCELED: return ErrorKind::Canceled;
    case EPIPE: case ECONNRESET: case EBADF: return ErrorKind::Closed;
    case EINVAL: return ErrorKind::Invalid;
    default: return ErrorKind::IO;
  }
}
}  // namespace

Error Error::fromErrno(int errnum, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  char buf[256];
  // Appends strerror_r's return value directly, which uses the form that returns a pointer to the
  // message; that pointer may or may not point into buf.
  text.append(strerror_r(errnum, buf, sizeof buf));
  Error e(std::move(text), kindOfErrno(errnum));
  // Set on the constructed error because the message constructor takes no errno.
  e.errno_ = errnum;
  return e;
}

// Wrapped errors default to Generic, so the first specific kind found down the chain wins.
ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::Generic) return e->kind_;
  }
  return ErrorKind::Generic;
}

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

// For example, Wrap("failed to load TLS cert", e) gives the text "failed to load TLS cert: "
// followed by e's own message, and e stays reachable through cause().
Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text.append(": ");
  text.append(cause.message());
  return Error::wrapping(std::move(text), std::move(cause));
}

}  // namespace base
