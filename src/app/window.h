#pragma once
// The window mode's desktop: the one window (a web view on our own origin), its file pickers and
// the main loop. They live in the window module (GTK and WebKitGTK), a shared library beside the
// program that only the window mode opens, so the headless mode and the tests load no GUI library.
#include <functional>
#include <memory>
#include <string>

#include "app/config.h"
#include "platform/dialogs.h"

namespace velvio::app {

// The module's file name, looked for in the running program's folder.
inline constexpr const char* kWindowModule = "libvelvio_window.so";
// The one function the module exports, of type MakeDesktop.
inline constexpr const char* kWindowModuleEntry = "velvio_make_desktop";

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Connects to the display and routes GLib's and GTK's records to our logger. False when
  // there is no display.
  virtual bool connect(const std::string& program, const std::string& application_name) = 0;
  // Makes the window on `origin`, shown unless the configuration hides it. Navigation stays on
  // that origin; requests for new windows are refused, and a link that asks for one with an
  // http, https, mailto or tel address goes to `open_external` instead. Closing the window ends run().
  virtual void open_window(const WindowConfig& config, std::string origin,
                           std::function<void(const std::string&)> open_external) = 0;
  virtual void load(const std::string& url) = 0;
  // File and folder pickers as dialogs over the window, run on the main thread whichever thread asks.
  virtual std::shared_ptr<platform::DialogProvider> dialogs() = 0;
  // Runs `task` on the main thread at its next idle moment.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // Runs the main loop until the window closes.
  virtual void run() = 0;
};

extern "C" {
using MakeDesktop = Desktop*();
}

// Opens the window module beside the running program (it stays loaded for the process's life)
// and makes its desktop. Throws std::runtime_error saying why when the module cannot be loaded.
std::unique_ptr<Desktop> load_desktop();

}  // namespace velvio::app
