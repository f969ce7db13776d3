#include "internal/base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "internal/base/timeutil.h"

namespace larkspur::base {

void LogLine(std::string_view message) {
  std::string line = FormatLocal(Clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  static std::mutex mu;
  std::lock_guard lock(mu);
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace larkspur::base
