/*
 * Decides which framework operations a page may run. A fixed list maps permission ids to operation
 * names such as "app:name"; the one grant picks ids from that list and says for which windows they
 * hold. resolve() flattens grant and list into a table keyed by operation, and refusal() then
 * needs only that table and the caller. An operation without a matching entry is refused, so
 * leaving a permission out of the grant is enough to block what it alone names.
 */
#include "app/permissions.h"

#include <stdexcept>

#include <fmt/format.h>

namespace velvio::app {
namespace {

std::vector<std::string> prefixed(std::string_view group, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) out.push_back(fmt::format("{}:{}", group, name));
  return out;
}

}  // namespace

const std::vector<Permission>& framework_permissions() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Sets may overlap: "dialog:open" is in both dialog.default and dialog.open.
  static const std::vector<Permission> permissions = {
      {"app.default", prefixed("app", {"name", "version", "identifier", "framework_version", "bundle_type",
                                       "register_listener", "remove_listener"})},
      {"event.default", prefixed("event", {"emit", "emit_to", "listen", "unlisten"})},
      {"image.default", prefixed("image", {"from_bytes", "from_path", "new", "rgba", "size"})},
      {"menu.default",
       prefixed("menu", {"new", "new_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                         "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked",
                         "set_accelerator", "set_icon", "popup", "set_as_app_menu", "set_as_window_menu",
                         "set_as_window_list_menu", "set_as_help_menu"})},
      {"path.default", prefixed("path", {"resolve_directory", "resolve", "normalize", "join", "basename", "dirname",
                                         "extname", "is_absolute"})},
      {"resources.default", prefixed("resources", {"close"})},
      {"tray.default", prefixed("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                         "set_title", "set_visible", "set_temp_dir", "set_icon_as_template",
                                         "set_show_menu_on_left_click"})},
      {"webview.default", prefixed("webview", {"list", "position", "size", "toggle_devtools"})},
      {"window.default",
       prefixed("window", {"list", "available_monitors", "current_monitor", "primary_monitor", "monitor_from_point",
                           "cursor_position", "inner_position", "outer_position", "inner_size", "outer_size",
                           "scale_factor", "theme", "title", "is_always_on_top", "is_closable", "is_decorated",
                           "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                           "is_minimizable", "is_minimized", "is_resizable", "is_visible", "toggle_maximize"})},
      // Operations that no default set contains and no grant of ours names: closing, moving or
      // resizing the window from the page, a second window, running a program through the shell.
      {"window.manage", prefixed("window", {"close", "set_position", "set_size", "set_title", "create"})},
      {"webview.create", prefixed("webview", {"create"})},
      {"shell.execute", prefixed("shell", {"execute", "spawn", "kill"})},
      {"dialog.default", prefixed("dialog", {"message", "ask", "confirm", "open", "save"})},
      {"dialog.open", prefixed("dialog", {"open"})},
      {"fs.default", prefixed("fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file",
                                     "read_text_file_lines", "read_text_file_lines_next"})},
      {"fs.exists", prefixed("fs", {"exists"})},
      {"fs.mkdir", prefixed("fs", {"mkdir"})},
      {"fs.read", prefixed("fs", {"read"})},
      {"fs.write", prefixed("fs", {"write"})},
      {"fs.remove", prefixed("fs", {"remove"})},
      {"fs.rename", prefixed("fs", {"rename"})},
      {"shell.open", prefixed("shell", {"open"})},
      {"process.exit", prefixed("process", {"exit"})},
      {"process.restart", prefixed("process", {"restart"})},
      {"updater.check", prefixed("updater", {"check"})},
      {"updater.download", prefixed("updater", {"download"})},
      {"updater.install", prefixed("updater", {"install"})},
      {"updater.download_and_install", prefixed("updater", {"download_and_install"})},
  };
  return permissions;
}

// Each id here must exist in framework_permissions(), or resolve() throws. window.manage,
// webview.create and shell.execute are absent, so "shell:execute" gets no entry and is refused,
// while "shell:open" is allowed.
Grant main_window_grant() {
  // The values are positional: name, windows, webviews, local_only, permissions. The empty third
  // one leaves the window label as the only thing to match.
  return Grant{
      "main-window",
      {"main"},
      {},
      true,
      {"app.default", "event.default", "image.default", "menu.default", "path.default", "resources.default",
       "tray.default", "webview.default", "window.default", "dialog.default", "dialog.open", "fs.default",
       "fs.exists", "fs.mkdir", "fs.read", "fs.write", "fs.remove", "fs.rename", "shell.open", "process.exit",
       "process.restart", "updater.check", "updater.download", "updater.install", "updater.download_and_install"},
  };
}

// The whole label must match, not a part of it: "main" does not match "main-2", but "main*" does.
// An empty pattern matches only an empty label.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match with back-tracking to the last "*".
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is a wildcard even where the
    // label has a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes no characters; mark is where the label goes on after what it has
      // taken.
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p, ++l;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one character more and retries the pattern after it. With "a*c"
      // and "abcc", the star takes "b", "c" then matches too early with one character left, so the
      // star takes "bc" and the final "c" matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up; what is left of the pattern may only be stars, as these can stand for
  // nothing.
  return p == pattern.size();
}

// Fills allowed_ alone, with one entry per permission, operation and window pattern. A grant
// without windows therefore adds no entries, whatever its web-view patterns.
PermissionTable PermissionTable::resolve(const Grant& grant, const std::vector<Permission>& known) {
  PermissionTable table;
  for (const auto& id : grant.permissions) {
    const Permission* permission = nullptr;
    for (const auto& p : known) {
      // The search does not stop at a hit: of two known permissions with the same id, the last one
      // counts.
      if (p.id == id) permission = &p;
    }
    if (!permission) throw std::logic_error("unknown permission " + id);
    for (const auto& op : permission->operations) {
      for (const auto& window : grant.windows) {
        // With the main window's grant, "dialog:open" ends up with two equal entries, one from
        // each set that names it; refusal() needs only one that applies.
        table.allowed_[op].push_back(Entry{window, grant.webviews, grant.local_only});
      }
    }
  }
  return table;
}

// Null means that no granted permission names the operation; a list that exists has at least one
// entry. The pointer is into the table and must not outlive it.
const std::vector<PermissionTable::Entry>* PermissionTable::entries(std::string_view operation) const {
  auto it = allowed_.find(operation);
  return it == allowed_.end() ? nullptr : &it->second;
}

std::optional<std::string> PermissionTable::refusal(std::string_view operation, const Caller& caller) const {
  // An entry applies when any of its window or web-view patterns matches the window label, the
  // only label a Caller has, and the origin is acceptable. For a page of another origin, a
  // local_only entry never applies, even if the label matches.
  auto applies = [&](const Entry& e) {
    bool window = label_matches(e.window_pattern, caller.window_label);
    for (const auto& w : e.webview_patterns) window = window || label_matches(w, caller.window_label);
    return window && (caller.local_origin || !e.local_only);
  };
  // Denials come first, so one that applies wins over any number of allowing entries.
  if (auto it = denied_.find(operation); it != denied_.end()) {
    for (const auto& e : it->second) {
      if (applies(e)) return fmt::format("{} denied for window {}", operation, caller.window_label);
    }
  }
  if (const auto* list = entries(operation)) {
    for (const auto& e : *list) {
      if (applies(e)) return std::nullopt;
    }
  }
  // Reached both when the operation is unknown and when none of its entries applies to this
  // caller.
  return fmt::format("{} not allowed for window {}", operation, caller.window_label);
}

}  // namespace velvio::app
