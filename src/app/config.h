#pragma once
// The application's fixed configuration: identity, the one window, the local files the page may
// load (the asset scope), the self-updater's settings, the permission grant and the embedded
// front end. Every value is fixed at build time and never changes while the process runs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/assets.h"
#include "app/permissions.h"

namespace velvio::app {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string start_page = "index.html";
  int width = 1280;  // inner size in logical pixels
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool centered = true;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool zoom_hotkeys = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key (base64); empty in builds without a signing key
  // A certificate file the updater trusts instead of the system's; set only for tests.
  std::optional<std::string> ca_file;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string package_authors;
  WindowConfig window;
  std::vector<std::string> asset_scope;  // glob patterns, "$VAR/..." resolved at start
  UpdaterConfig updater;
};

// The local files the asset route may serve: glob patterns over absolute paths where "**"
// matches any number of components and "*" any run of characters inside one component.
class AssetScope {
 public:
  AssetScope() = default;
  explicit AssetScope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  // Replaces $LOCALAPPDATA, $HOME, $PICTURE and $DOCUMENT; an entry whose folder is unknown is dropped.
  static AssetScope from_config(const std::vector<std::string>& patterns);

  bool allows(const std::filesystem::path& resolved) const;
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

struct AppContext {
  AppConfig config;
  PermissionTable permissions;
  const AssetTable* assets = nullptr;
};

AppConfig default_app_config();
// The whole context: configuration, resolved grant and the embedded front end. Throws when the
// configured version is not a semantic version.
AppContext build_app_context();

bool is_semantic_version(std::string_view text);

// The server address under which the update check lies when no sync server is configured.
inline constexpr const char* kDefaultServerAddress = "https://updates.velvio.invalid";

}  // namespace velvio::app
