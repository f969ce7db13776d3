#include "internal/cmdline/cmdline.h"

#include <unistd.h>

#include <climits>

#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace larkspur::cmdline {

Args Parse(const std::vector<std::string>& args) {
  Args out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    std::vector<std::string>* list = nullptr;
    if (a == "--sort") list = &out.sort;
    if (a == "--sort-folder") list = &out.sort_folder;
    if (a == "--extract") list = &out.extract;
    if (a == "--compress") list = &out.compress;
    if (a == "--scan-storage") list = &out.storage;
    if (list != nullptr) {
      while (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
        // Taken byte for byte: a trailing blank or newline is part of a name.
        const std::string& value = args[++i];
        if (!value.empty()) list->push_back(value);
      }
      continue;
    }
    if (a == "--tray-only") {
      out.tray_only = true;
    } else if (a == "--apply-install-options") {
      out.apply_install_options = true;
    } else if (a == "--uninstall-cleanup") {
      out.uninstall_cleanup = true;
    } else if (a.starts_with("-")) {
      continue;
    } else if (a.find_first_of("/\\") != std::string::npos) {
      out.sort.push_back(a);
    }
  }
  return out;
}

std::string FirstUnknownOption(const std::vector<std::string>& args) {
  static constexpr std::string_view kKnown[] = {
      "--sort", "--sort-folder", "--extract", "--compress", "--scan-storage",
      "--tray-only", "--apply-install-options", "--uninstall-cleanup", "--install-dir",
      // Started by D-Bus activation; the application object takes it.
      "--gapplication-service"};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    bool known = false;
    for (std::string_view k : kKnown) known = known || a == k;
    if (!known) return a;
    // The installer's folder may be anything.
    if (a == "--install-dir") i++;
  }
  return "";
}

void MakeAbsolute(Args& a, const std::string& cwd) {
  if (!base::IsAbs(cwd)) return;
  for (std::vector<std::string>* list :
       {&a.sort, &a.sort_folder, &a.extract, &a.compress, &a.storage}) {
    for (std::string& p : *list) {
      if (!base::IsAbs(p)) p = base::Join({cwd, p});
    }
  }
}

std::string InstallDirFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--install-dir") return std::string(base::TrimSpace(args[i + 1]));
  }
  return "";
}

base::Result<std::string> ExecutablePath() {
  // /proc/self/exe is already absolute and resolved, which is what callers
  // need when they write the path into launchers.
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Error("cannot find executable path");
  std::string path(buf, static_cast<size_t>(n));
  // A deleted (replaced) executable is reported with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (!base::IsAbs(path)) return base::Error("cannot find executable path");
  return path;
}

}  // namespace larkspur::cmdline
