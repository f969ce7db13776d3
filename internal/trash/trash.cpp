#include "internal/trash/trash.h"

#include <gio/gio.h>

#include <mutex>

namespace larkspur::trash {
namespace {

std::mutex g_mu;
Implementation& Current() {
  static Implementation impl = GioTrash;
  return impl;
}

}  // namespace

std::string GioTrash(const std::string& path) {
  if (path.empty()) return "empty path";
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return "";
  std::string reason = error != nullptr && error->message != nullptr && *error->message
                           ? error->message
                           : "trash failed";
  if (error != nullptr) g_error_free(error);
  return reason;
}

base::Status MoveToTrash(const std::string& path) {
  Implementation impl;
  {
    std::lock_guard lock(g_mu);
    impl = Current();
  }
  std::string reason = path.empty() ? std::string("empty path") : impl(path);
  if (reason.empty()) return base::Ok();
  return base::Error("trash: " + reason);
}

Implementation SetImplementation(Implementation impl) {
  std::lock_guard lock(g_mu);
  Implementation old = std::move(Current());
  Current() = std::move(impl);
  return old;
}

}  // namespace larkspur::trash
