#pragma once
// The framework operations the page may call beside the program's commands: application
// information, dialogs, opening files and addresses with the system, exit and restart, and the
// self-updater. They share the invoke route under reserved names ("group:operation", never a
// command name) and run only when the window's permission table allows them.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "app/config.h"
#include "platform/dialogs.h"
#include "app/permissions.h"
#include "services/app_state.h"

namespace velvio::app {

// One call of an operation: its arguments, and what must happen only after the reply has
// reached the page (ending or replacing the process).
struct OperationCall {
  const Json& args;
  std::vector<std::function<void()>> after_reply;
  void then(std::function<void()> action) { after_reply.push_back(std::move(action)); }
};

struct OperationReply {
  commands::Reply reply;
  std::vector<std::function<void()>> after_reply;
};

using OperationHandler = std::function<Json(OperationCall&)>;

class FrameworkOperations {
 public:
  explicit FrameworkOperations(PermissionTable permissions) : permissions_(std::move(permissions)) {}

  void add(const std::string& name, OperationHandler handler);
  // The permission check, then the operation. A granted operation that this build does not
  // provide is refused too.
  OperationReply call(const std::string& name, const Json& args, const Caller& caller) const;

  static bool is_reserved(std::string_view name) { return name.find(':') != std::string_view::npos; }

 private:
  PermissionTable permissions_;
  std::map<std::string, OperationHandler, std::less<>> handlers_;
};

// What the plug-ins need of the running application.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual const AppConfig& config() const = 0;
  virtual platform::DialogProvider& dialogs() = 0;
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
  // The managed state (catalogue settings, events); null where the host has none.
  virtual AppState* managed_state() { return nullptr; }
  // The program that the next restart starts instead of the running one (after an update).
  virtual void set_restart_program(const std::filesystem::path&) {}
};

struct Plugin {
  std::string name;
  std::function<void(FrameworkOperations&, PluginHost&)> install;
};

// The application-information operations every build has.
void install_core_operations(FrameworkOperations& ops, PluginHost& host);

Plugin shell_plugin();
Plugin fs_plugin();
Plugin dialog_plugin();
// The self-updater (app/updater_plugin.cpp): "updater:check" and "updater:download_and_install".
Plugin updater_plugin();
Plugin process_plugin();

// The address that shell open hands to the system for `target`: an http, https, mailto or tel
// address as given, or the file address of an absolute local path. Anything else is refused
// with CommandError.
std::string shell_open_uri(std::string_view target);

}  // namespace velvio::app
