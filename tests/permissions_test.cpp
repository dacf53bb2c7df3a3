// The window's grant: which framework operations the page may call, and the configuration.
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/permissions.h"
#include "support/temp_dir.h"

using namespace velvio::app;
using velvio::test::ScopedEnv;
using velvio::test::TempDir;

namespace {
// Resolved at the first call and then shared by the tests, which is fine because the table is
// const.
const PermissionTable& table() {
  static const PermissionTable t = PermissionTable::resolve(main_window_grant(), framework_permissions());
  return t;
}
// The label and flag that the grant accepts. Changing either one, as the last three cases of the
// next test do, gets app:version refused.
const Caller kMainWindow{"main", true};
}  // namespace

TEST(Permissions, GrantAllowsWhatThePageUsesAndNothingElse) {
  struct Case {
    const char* operation;
    Caller caller;
    bool allowed;
  } cases[] = {
      {"app:version", kMainWindow, true},
      {"event:listen", kMainWindow, true},
      {"dialog:open", kMainWindow, true},
      {"shell:open", kMainWindow, true},
      {"process:restart", kMainWindow, true},
      {"process:exit", kMainWindow, true},
      {"updater:check", kMainWindow, true},
      {"updater:download_and_install", kMainWindow, true},
      {"fs:rename", kMainWindow, true},
      {"window:is_maximized", kMainWindow, true},
      {"window:set_title", kMainWindow, false},
      {"window:close", kMainWindow, false},
      {"window:set_size", kMainWindow, false},
      {"window:create", kMainWindow, false},
      {"webview:create", kMainWindow, false},
      {"shell:execute", kMainWindow, false},
      {"shell:spawn", kMainWindow, false},
      {"nothing:here", kMainWindow, false},
      {"app:version", Caller{"second", true}, false},
      {"app:version", Caller{"mainx", true}, false},
      {"app:version", Caller{"main", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " from " + c.caller.window_label);
    // An empty result means allowed; otherwise it holds the message. The same sentence serves an
    // ungranted operation, an unknown one and a wrong caller, for example "app:version not allowed
    // for window second".
    auto refusal = table().refusal(c.operation, c.caller);
    EXPECT_EQ(!refusal, c.allowed);
    if (refusal) {
      EXPECT_EQ(*refusal, std::string(c.operation) + " not allowed for window " + c.caller.window_label);
    }
  }
}

TEST(Permissions, ResolvedTableHasOneEntryPerNamingPermission) {
  // The terms add up to 111; a grant change that alters operation_count() needs its term changed
  // here.
  EXPECT_EQ(table().operation_count(), 7u + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26 + 5 + 11 + 2 + 1 + 4);
  // Two permissions name each of these operations, and resolving keeps an entry for both instead
  // of merging them.
  for (const char* twice : {"dialog:open", "fs:exists", "fs:mkdir"}) {
    ASSERT_TRUE(table().entries(twice)) << twice;
    EXPECT_EQ(table().entries(twice)->size(), 2u) << twice;
  }
  ASSERT_TRUE(table().entries("dialog:save"));
  EXPECT_EQ(table().entries("dialog:save")->size(), 1u);
  const auto& entry = table().entries("app:version")->front();
  EXPECT_EQ(entry.window_pattern, "main");
  EXPECT_TRUE(entry.webview_patterns.empty());
  EXPECT_TRUE(entry.local_only);
}

// A star stands for any run of characters, and the pattern must cover the whole label with case
// respected: m*n takes main but not mai, which lacks the closing n.
TEST(Permissions, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {{"main", "main", true},   {"main", "Main", false}, {"main", "main2", false}, {"*", "anything", true},
               {"m*n", "main", true},    {"m*n", "mai", false},   {"*-view", "a-view", true}, {"", "", true}};
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
}

TEST(Configuration, FixedValues) {
  AppConfig config = default_app_config();
  EXPECT_EQ(config.product_name, "Velvio");
  EXPECT_EQ(config.version, "0.1.141");
  EXPECT_EQ(config.identifier, "com.velvio.app");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Velvio");
  EXPECT_EQ(config.window.start_page, "index.html");
  EXPECT_EQ(config.window.width, 1280);
  EXPECT_EQ(config.window.height, 800);
  EXPECT_EQ(config.window.min_width, 800);
  EXPECT_EQ(config.window.min_height, 600);
  EXPECT_TRUE(config.window.centered && config.window.resizable && config.window.decorations);
  EXPECT_FALSE(config.window.fullscreen || config.window.maximized || config.window.zoom_hotkeys);
  // Stops the test here if the list is empty, since the next line reads its first element.
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  // Only the end of the address is compared, so the host can change without touching this test.
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/wp-json/velvio/v1/update/check"));
  // The asset scope test below relies on this last pattern to open every absolute path.
  EXPECT_EQ(config.asset_scope.back(), "**");

  AppContext context = build_app_context();
  EXPECT_FALSE(context.permissions.refusal("app:version", kMainWindow));
  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->get("/index.html"));
}

TEST(Configuration, SemanticVersions) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"0.1.141", true},  {"1.0.0-beta.1", true}, {"1.2.3+build.5", true}, {"0.1", false},
               {"0.1.141.0", false}, {"01.1.1", false},    {"1.a.1", false},        {"", false},
               {"1.2.3-", false},  {"1..3", false}};
  for (const auto& c : cases) EXPECT_EQ(is_semantic_version(c.text), c.valid) << c.text;
}

TEST(Configuration, AssetScope) {
  TempDir dir;
  // The variables must be set before from_config() runs, because its patterns name folders through
  // them. Pointing them into the temporary folder keeps the result independent of the machine's
  // own folders.
  ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").c_str());
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  ScopedEnv config_home("XDG_CONFIG_HOME", (dir.path() / "config").c_str());

  // Without the final "**": only the four folders.
  AssetScope narrow = AssetScope::from_config({"$LOCALAPPDATA/Velvio/**", "$HOME/**", "$PICTURE/**", "$DOCUMENT/**"});
  auto d = dir.path().string();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {d + "/local/Velvio/cache/thumbs/1.jpg", true},
      {d + "/local/Velvio", true},
      {d + "/local/Other/x.jpg", false},
      {d + "/home/Pictures/a.jpg", true},
      {d + "/homer/a.jpg", false},
      {"/etc/passwd", false},
      {"relative/a.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(narrow.allows(c.path), c.allowed) << c.path;

  // The configured scope ends in "**": every local path.
  AssetScope full = AssetScope::from_config(default_app_config().asset_scope);
  // The narrow scope refused this same path, so the final pattern alone makes the difference.
  EXPECT_TRUE(full.allows("/etc/passwd"));
  EXPECT_TRUE(full.allows("/mnt/share/photos/a.jpg"));
  // Even the widest pattern does not admit a relative path.
  EXPECT_FALSE(full.allows("relative/a.jpg"));

  // A single star stands for exactly one folder here: one fits between data and photos, one/two
  // does not.
  AssetScope star({"/data/*/photos/**"});
  EXPECT_TRUE(star.allows("/data/one/photos/a/b.jpg"));
  EXPECT_FALSE(star.allows("/data/one/two/photos/a.jpg"));
}
