// The window module: the desktop of the window mode on GTK and WebKitGTK, loaded by the program
// only when it opens a window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>

#include "app/window.h"
#include "core/log.h"
#include "core/log_targets.h"

namespace velvio::app {
namespace {

// Declared early because GtkDialogs::open posts to the main thread before the definition appears.
void post_to_main_thread(std::function<void()> task);

// A top-level GTK window filled by one web view. Its signal handlers receive the raw object
// pointer, so the object cannot be copied and must stay alive while those signals can fire.
class Window {
 public:
  Window(const WindowConfig& config, std::string origin, std::function<void(const std::string&)> open_external);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show();
  void load(const std::string& url);
  GtkWidget* widget() const { return window_; }
  bool same_origin(const std::string& uri) const;
  void open_external(const std::string& uri) const { open_external_(uri); }

 private:
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  // Kept without a trailing "/", because same_origin appends one itself before it compares.
  std::string origin_;
  std::function<void(const std::string&)> open_external_;
};

// The flags are a bit mask, so the tests run from the most severe level down and the first match
// wins.
log::Level glib_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  // A record without a domain field is logged under "glib".
  std::string domain = "glib", message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length != -1 && key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    if (key == "MESSAGE") message = value;
    else if (key == "GLIB_DOMAIN") domain = value;
  }
  log::Level level = glib_level(flags);
  if (log::enabled(level, domain)) log::write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to the web
// view's default, which lets an accepted navigation proceed.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the web view's default
  }
  // This cast is valid only for the two decision types that passed the test above.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No request for a new window opens one here. A clicked link goes to the external opener
    // instead, and anything else, such as a script's request, is only logged.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      window->open_external(uri);
    } else {
      log::debug(log::target::kWindow, "Refused a new window for {}", uri);
    }
    return TRUE;
  }
  if (window->same_origin(uri) || uri == "about:blank") return FALSE;
  log::debug(log::target::kWindow, "Refused navigation to {}", uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A null answer to the "create" signal tells WebKit that no new view will be made.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Ends the main loop, which makes GtkDesktop::run return.
void window_destroyed(GtkWidget*, gpointer) { gtk_main_quit(); }

// Takes ownership of the heap-allocated task and frees it after the call. G_SOURCE_REMOVE is
// essential: a second run would use the freed pointer.
gboolean run_task(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

// Shows the chooser and blocks in a nested main loop until it closes, so it must run on the GTK
// thread. Gives null when the user cancels, an array when several files may be chosen (even if
// only one was), else a single path string.
Json run_file_chooser(GtkWidget* parent, const platform::DialogOptions& options) {
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = options.title.value_or(options.directory ? "Select folder" : "Open file");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(parent), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, options.multiple);
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (options.default_path) gtk_file_chooser_set_current_folder(fc, options.default_path->c_str());
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // The extension "jpg" becomes the pattern "*.jpg".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  Json answer = nullptr;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    Json paths = Json::array();
    // The caller owns both the list and its strings; each string is copied into the JSON array
    // before it is freed.
    for (GSList* it = files; it; it = it->next) {
      paths.push_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    if (options.multiple) answer = paths;
    else if (!paths.empty()) answer = paths[0];
  }
  // A native chooser is not a widget, so it is released by dropping its reference rather than by
  // destroying it.
  g_object_unref(chooser);
  return answer;
}

class GtkDialogs : public platform::DialogProvider {
 public:
  explicit GtkDialogs(Window& window) : window_(window) {}
  Json open(const platform::DialogOptions& options) override {
    // On the main thread the dialog runs directly. Posting it and waiting would deadlock, since
    // the waiting thread is the one that has to run the task.
    if (g_main_context_is_owner(g_main_context_default())) return run_file_chooser(window_.widget(), options);
    // std::function needs a copyable callable and a promise can only be moved, so the lambda holds
    // it through a shared pointer.
    auto answer = std::make_shared<std::promise<Json>>();
    auto future = answer->get_future();
    post_to_main_thread([this, options, answer] { answer->set_value(run_file_chooser(window_.widget(), options)); });
    return future.get();
  }

 private:
  Window& window_;
};

void post_to_main_thread(std::function<void()> task) {
  // g_idle_add may be called from any thread; the task runs later in the default main context, and
  // run_task frees the copy made here.
  g_idle_add(run_task, new std::function<void()>(std::move(task)));
}

Window::Window(const WindowConfig& config, std::string origin, std::function<void(const std::string&)> open_external)
    : origin_(std::move(origin)), open_external_(std::move(open_external)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), config.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), config.focus);

  view_ = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  // Scripts may not open windows without a user's action; decide_policy deals with the requests
  // that remain.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(refuse_new_window), this);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  g_signal_connect(window_, "destroy", G_CALLBACK(window_destroyed), this);
}

void Window::show() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Window::load(const std::string& url) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str()); }

bool Window::same_origin(const std::string& uri) const {
  // The added "/" makes the match end at the origin's boundary: an origin ending in ":80" does not
  // match an address that continues ":8080/".
  return uri == origin_ || uri.rfind(origin_ + "/", 0) == 0;
}

// Calls must follow an order: connect first, then open_window, and only then load or dialogs,
// which both dereference the window. Tasks posted from other threads are carried out once run has
// started the loop.
class GtkDesktop : public Desktop {
 public:
  bool connect(const std::string& program, const std::string& application_name) override {
    // Installed before GTK starts so that its start-up messages reach the program's log too; GLib
    // allows this call only once per process.
    g_log_set_writer_func(write_glib_record, nullptr, nullptr);
    int argc = 1;
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    char** argv = args;
    // Reports a missing display by returning false, where gtk_init would end the process.
    if (!gtk_init_check(&argc, &argv)) return false;
    g_set_application_name(application_name.c_str());
    return true;
  }

  void open_window(const WindowConfig& config, std::string origin,
                   std::function<void(const std::string&)> open_external) override {
    window_ = std::make_unique<Window>(config, std::move(origin), std::move(open_external));
    if (config.visible) window_->show();
  }

  void load(const std::string& url) override { window_->load(url); }
  // The provider keeps a reference to the window, so it must not be used after this desktop is
  // gone.
  std::shared_ptr<platform::DialogProvider> dialogs() override { return std::make_shared<GtkDialogs>(*window_); }
  void run_on_main_thread(std::function<void()> task) override { post_to_main_thread(std::move(task)); }
  void run() override { gtk_main(); }

 private:
  std::unique_ptr<Window> window_;
};

}  // namespace
}  // namespace velvio::app

// C linkage keeps the symbol's name unmangled and the visibility attribute keeps it exported, so
// the program can look it up after loading the module. Ownership of the new object passes to the
// caller.
extern "C" __attribute__((visibility("default"))) velvio::app::Desktop* velvio_make_desktop() {
  return new velvio::app::GtkDesktop();
}
