/*
 * Holds the four menu action specs that every platform writer shares, a process runner that really
 * runs system tools, and the two quoting helpers that the script and desktop-entry writers use.
 * Enable and Disable apply the file-manager install to DataHome(). The lower-level functions take
 * the folder and the runner as arguments.
 */
#include "internal/shellmenu/shellmenu.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/path.h"

namespace larkspur::shellmenu {
namespace {

// Forks a child that runs program through execvp, so a bare name is looked up on PATH.
class RealRunner : public ProcessRunner {
 public:
  base::Status Run(const std::string& program,
                   const std::vector<std::string>& args) override {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null-terminated array. The pointers stay valid because program and args
    // outlive the wait below.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return base::ErrnoError("fork", program);
    if (pid == 0) {
      execvp(argv[0], argv.data());
      // This is reached only when exec failed. _exit skips the atexit handlers and stdio buffers
      // copied from the parent, and 127 makes the parent report a failure.
      _exit(127);
    }
    int status = 0;
    // Retries when a signal interrupts the wait, so the child is reaped before Run returns.
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return base::ErrnoError("wait", program);
    }
    // Death by a signal is an error, and so is any nonzero exit, including 127 from a failed exec.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return base::Errorf("{}: exit status {}", program, WEXITSTATUS(status));
    }
    return base::Ok();
  }
};

}  // namespace

// Built once, on the first call. The order is sort, extract, scan, compress, and the tests index
// it as Specs()[0] to [3].
const std::vector<Spec>& Specs() {
  static const std::vector<Spec> specs = {
      {"Larkspur Sort Folder",
       "使用 Larkspur 整理",
       std::string(kAppID) + ".quickaction",
       {"public.folder"},
       "--sort-folder",
       "com.apple.Automator.fileSystemObject.folder",
       "sortFolder"},
      {"Larkspur Extract Archive",
       "智能解压到当前目录 (Larkspur)",
       std::string(kAppID) + ".quickaction.extract",
       {"public.archive", "public.zip-archive", "org.gnu.gnu-zip-archive",
        "com.pkware.zip-archive"},
       "--extract",
       "com.apple.Automator.fileSystemObject",
       "extract"},
      {"Larkspur Scan Storage",
       "扫描此目录大文件 (Larkspur)",
       std::string(kAppID) + ".quickaction.scan",
       {"public.folder"},
       "--scan-storage",
       "com.apple.Automator.fileSystemObject.folder",
       "scanStorage"},
      {"Larkspur Compress",
       "压缩为 Zip (Larkspur)",
       std::string(kAppID) + ".quickaction.compress",
       {"public.item"},
       "--compress",
       "com.apple.Automator.fileSystemObject",
       "compress"},
  };
  return specs;
}

ProcessRunner& DefaultRunner() {
  static RealRunner runner;
  return runner;
}

// Wraps text in single quotes and turns each ' into '\'' (close, escaped quote, reopen). For
// example, it's becomes 'it'\''s', and empty text becomes ''.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Example: a"$b first becomes "a\"\$b". The second pass doubles each backslash, giving "a\\"\\$b".
// 100% becomes "100%%".
std::string DesktopExecArg(const std::string& text) {
  // Exec quoting first: a double-quoted word in which " ` $ \ are escaped.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A literal % is written %% so that it is not read as a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the key file's own escapes, which are undone before the Exec rules apply.
  std::string out;
  // This pass runs second because a key-file reader undoes these escapes before it applies the
  // Exec quoting rules.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

base::Status Enable(const std::string& executable, std::string_view locale) {
  return EnableFileManagerActions(DataHome(), executable, locale);
}

base::Status Disable() { return DisableFileManagerActions(DataHome()); }

}  // namespace larkspur::shellmenu
