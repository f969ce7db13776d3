// The one service object whose methods the interface calls.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/shell/registry.h"

namespace larkspur::app {

using Json = nlohmann::ordered_json;

inline constexpr const char* kVersion = "1.4.0";

struct AppInfo {
  std::string Name, Version, BuildTime, Platform, Arch, Copyright, Description;
};
Json ToJSON(const AppInfo& info);

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds every bound method to the registry.
  void Bind(shell::Registry& registry);

  // Closes what the services opened (the history store).
  void ServiceShutdown();

  AppInfo GetAppInfo() const;
  Json GetConfig() const;
  base::Status SaveConfig(const config::Config& incoming);

};

// The program: parses the arguments, runs the requested mode and returns the
// process exit code.
int Run(int argc, char** argv);

}  // namespace larkspur::app
