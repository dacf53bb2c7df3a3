#pragma once
// The application's one window: a GTK window holding a WebKitGTK web view on our own origin.
// Navigation stays on that origin; requests for new windows are refused, and a link that asks
// for one with an http, https, mailto or tel address goes to the system's handler instead.
#include <functional>
#include <memory>
#include <string>

#include "app/config.h"
#include "platform/dialogs.h"

typedef struct _GtkWidget GtkWidget;

namespace velvio::app {

// Connects to the display and routes GLib's and GTK's records to our logger. False when
// there is no display.
bool init_gtk(int& argc, char**& argv);

class Window {
 public:
  // `open_external` receives addresses that a link wanted to open in a new window.
  Window(const WindowConfig& config, std::string origin, std::function<void(const std::string&)> open_external);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show();
  void load(const std::string& url);
  // Called on the main thread when the user closes the window.
  void on_closed(std::function<void()> callback) { on_closed_ = std::move(callback); }

  GtkWidget* widget() const { return window_; }
  const std::string& origin() const { return origin_; }
  bool same_origin(const std::string& uri) const;
  void open_external(const std::string& uri) const { open_external_(uri); }
  void closed() const {
    if (on_closed_) on_closed_();
  }

 private:
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::string origin_;
  std::function<void(const std::string&)> open_external_;
  std::function<void()> on_closed_;
};

// File and folder pickers as GTK dialogs over the window, run on the main thread whichever
// thread asks.
std::shared_ptr<platform::DialogProvider> make_gtk_dialogs(Window& window);

// Runs `task` on the GTK main thread (at its next idle moment).
void run_on_main_thread(std::function<void()> task);

}  // namespace velvio::app
