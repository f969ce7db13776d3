/*
 * Builds the shared error values: the fixed cancellation and deadline errors, prefixed wrappers
 * and errno translations.
 */
#include "internal/base/error.h"

#include <cstring>

namespace larkspur::base {

Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

Error DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadline);
}

Error Wrap(std::string_view context, const Error& inner) {
  std::string text;
  text.reserve(context.size() + 2 + inner.message().size());
  text.append(context).append(": ").append(inner.message());
  Error out(std::move(text), inner.kind());
  // Copying the shared_ptr lets the wrapper still expose the inner cloud record through cloud().
  out.cloud_ = inner.cloud_;
  return out;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = ErrorKind::kGeneric;
  // Only ENOENT and EEXIST get their own kind; for example, op "open" and path "a" give "open a: "
  // followed by the strerror text.
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == EEXIST) kind = ErrorKind::kExists;
  std::string text;
  text.append(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(std::strerror(err));
  return Error(std::move(text), kind);
}

}  // namespace larkspur::base
