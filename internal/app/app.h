// The one service object whose methods the interface calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/app/records.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/shell/registry.h"

namespace larkspur::api {
class Session;
}

namespace larkspur::app {

using Json = nlohmann::ordered_json;

inline constexpr const char* kVersion = "1.4.0";

struct AppInfo {
  std::string Name, Version, BuildTime, Platform, Arch, Copyright, Description;
};
Json ToJSON(const AppInfo& info);

class TidyService;
class Desktop;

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

  // The rule-based tidy.
  base::Result<TidyScanResult> TidyScan(const std::string& root, bool recursive);
  void TidyCancelScan();
  base::Result<TidyExecuteResult> TidyExecute(const TidyPlan& plan, bool dry_run);
  void TidyCancelExecute();
  base::Result<TidyUndoResult> TidyUndo(const std::string& task_id);
  base::Result<TidyHistoryPage> TidyListHistory(int64_t page, int64_t size);
  base::Result<std::vector<TidyOpHistoryItem>> TidyListOperations(const std::string& task_id);
  TidyRulePacksResult TidyRulePacks();
  TidySaveUserPackResult TidySaveUserPack(const std::string& text, bool builtin);
  base::Status TidyResetBuiltinPack(const std::string& file);
  base::Status TidyDeleteUserPack(const std::string& id);
  base::Status TidyDeleteUserPackFile(const std::string& file);
  base::Result<std::string> TidyGetUserPack(const std::string& id);
  base::Result<std::vector<TidyFolderOption>> TidyFolderCatalog();

  TidyService& tidySvc();
  // The cloud session, created on first use.
  api::Session& cloudSession();

  // The desktop the program runs on; NullDesktop until a shell sets its own.
  void SetDesktop(std::shared_ptr<Desktop> desktop);
  std::shared_ptr<Desktop> desktop() const;

 private:
  void BindTidy(shell::Registry& registry);
  void BindTools(shell::Registry& registry);
  void BindDesktop(shell::Registry& registry);
  void BindAccount(shell::Registry& registry);

  std::mutex tidy_mu_;
  std::unique_ptr<TidyService> tidy_svc_;
  mutable std::mutex desktop_mu_;
  std::shared_ptr<Desktop> desktop_;
  std::mutex cloud_mu_;
  std::shared_ptr<api::Session> cloud_;
};

// The method table of App as JSON, one object per bound method in the order of
// binding: {"name": "TidyScan", "id": 1234, "params": ["root", "recursive"]}.
// The interface's bindings are generated from it.
std::string BindingsJSON();

// The program: parses the arguments, runs the requested mode and returns the
// process exit code.
int Run(int argc, char** argv);

}  // namespace larkspur::app
