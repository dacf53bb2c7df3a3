#pragma once
// Which framework operations (application information, dialogs, shell, process, updater...) the
// page may call. The program's own commands need no grant. There is one grant: it names sets of
// permissions for the window `main`, for pages of our own origin only, and nothing is denied.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velvio::app {

// A named permission: the operations it allows.
struct Permission {
  std::string id;
  std::vector<std::string> operations;
};

struct Grant {
  std::string name;
  std::vector<std::string> windows;   // window label patterns ("*" matches any run of characters)
  std::vector<std::string> webviews;  // web-view label patterns
  bool local_only = true;             // only pages served from our own origin
  std::vector<std::string> permissions;
};

// Who is calling: the window's label and whether the page came from our own origin.
struct Caller {
  std::string window_label;
  bool local_origin = false;
};

class PermissionTable {
 public:
  struct Entry {
    std::string window_pattern;
    std::vector<std::string> webview_patterns;
    bool local_only;
  };

  // Resolves a grant against the known permissions: every operation a granted permission names
  // gets one entry per naming permission. An unknown permission id is a programming error.
  static PermissionTable resolve(const Grant& grant, const std::vector<Permission>& known);

  // The refusal text when the caller may not run the operation, nothing when it may.
  std::optional<std::string> refusal(std::string_view operation, const Caller& caller) const;

  const std::vector<Entry>* entries(std::string_view operation) const;
  size_t operation_count() const { return allowed_.size(); }

 private:
  std::map<std::string, std::vector<Entry>, std::less<>> allowed_;
  std::map<std::string, std::vector<Entry>, std::less<>> denied_;  // the grant denies nothing
};

// The framework's permissions, grouped as their manifests group them.
const std::vector<Permission>& framework_permissions();
// The program's one grant.
Grant main_window_grant();

// Matches a label against a pattern in which "*" stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace velvio::app
