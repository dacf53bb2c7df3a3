/*
 * Builds the fixed configuration and decides which local paths the asset scope covers. Start-up
 * fills in the defaults, refuses a malformed version, then resolves the permission grant and
 * attaches the embedded front end. Scope patterns have their leading variable replaced once, in
 * from_config; later checks split pattern and path into components and match them pairwise. That
 * matching is purely textual and does not touch the file system.
 */
#include "app/config.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>

#include "platform/known_folders.h"

namespace velvio::app {
namespace {

// The views point into the argument, so its text must outlive the result. Empty components vanish,
// which makes leading, doubled and trailing slashes irrelevant to matching.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool component_matches(std::string_view pattern, std::string_view name) { return label_matches(pattern, name); }

bool glob_matches(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  // A pattern that is used up matches only if the path is used up too; a prefix is not enough.
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    for (size_t skip = 0; skip <= path.size(); ++skip) {
      if (glob_matches(pattern.subspan(1), path.subspan(skip))) return true;
    }
    return false;
  }
  return !path.empty() && component_matches(pattern.front(), path.front()) &&
         glob_matches(pattern.subspan(1), path.subspan(1));
}

bool is_numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // "0" is accepted, "01" is not.
  return s.size() == 1 || s.front() != '0';
}

bool is_dot_separated(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  // Running up to and including s.size() makes a trailing dot yield an empty part, which is
  // refused.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(start, end - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  // The build part is cut off first because it may itself contain a dash. "1.2.3-rc.1+b-5" splits
  // into "b-5", then "rc.1", and leaves "1.2.3" for the count of three.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!is_dot_separated(text.substr(plus + 1))) return false;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!is_dot_separated(text.substr(dash + 1))) return false;
    text = text.substr(0, dash);
  }
  int count = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    if (!is_numeric_identifier(text.substr(start, end - start))) return false;
    ++count;
    start = end + 1;
  }
  return count == 3;
}

AssetScope AssetScope::from_config(const std::vector<std::string>& patterns) {
  auto folder = [](std::string_view var) -> std::optional<std::filesystem::path> {
    if (var == "LOCALAPPDATA") return platform::local_app_data();
    if (var == "HOME") return platform::home_dir();
    if (var == "PICTURE") return platform::pictures_dir();
    if (var == "DOCUMENT") return platform::documents_dir();
    return std::nullopt;
  };
  std::vector<std::string> resolved;
  for (const auto& pattern : patterns) {
    if (pattern.empty() || pattern.front() != '$') {
      resolved.push_back(pattern);
      continue;
    }
    size_t slash = pattern.find('/');
    std::string var = pattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    auto dir = folder(var);
    if (!dir || dir->empty()) continue;
    // Normalised because components are compared as text, and a "." or ".." left in the folder
    // would keep real paths from matching.
    resolved.push_back(dir->lexically_normal().string() + (slash == std::string::npos ? "" : pattern.substr(slash)));
  }
  return AssetScope(std::move(resolved));
}

bool AssetScope::allows(const std::filesystem::path& resolved) const {
  if (!resolved.is_absolute()) return false;
  // Kept in a local because the components are views into it.
  const std::string text = resolved.string();
  auto path = components(text);
  for (const auto& pattern : patterns_) {
    auto parts = components(pattern);
    if (glob_matches(parts, path)) return true;
  }
  return false;
}

AppConfig default_app_config() {
  AppConfig config;
  config.product_name = "Velvio";
  config.version = VELVIO_VERSION;
  config.identifier = "com.velvio.app";
  config.package_name = "velvio";
  config.package_description = "High-performance Windows desktop application for managing large photo/video libraries";
  config.package_authors = "The Velvio developers";
  config.window.title = config.product_name;
  config.asset_scope = {"$LOCALAPPDATA/Velvio/**", "$HOME/**", "$PICTURE/**", "$DOCUMENT/**", "**"};
  config.updater.endpoints = {std::string(kDefaultServerAddress) + "/wp-json/velvio/v1/update/check"};
  config.updater.pubkey = "";  // the signing key pair comes with the update step
  return config;
}

AppContext build_app_context() {
  AppContext context;
  context.config = default_app_config();
  // Checked before the rest is built, so a bad version ends the set-up with an exception.
  if (!is_semantic_version(context.config.version)) {
    throw std::runtime_error("invalid application version " + context.config.version);
  }
  context.permissions = PermissionTable::resolve(main_window_grant(), framework_permissions());
  context.assets = &embedded_asset_table();
  return context;
}

}  // namespace velvio::app
