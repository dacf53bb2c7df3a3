// The self-updater plug-in: the update check and the download and installation of a newer
// version into the application folder (services/updater.h does the work). The endpoint is the
// update path under the configured sync server, or the configured endpoint when no server is
// set; the built-in placeholder endpoint has no server behind it, so its check answers, without
// a request, that no update server is configured ({"configured": false}), so that the page does
// not claim the version is the latest. The signing key is the catalogue setting `updater_pubkey` when set,
// else the configured key.
#include <atomic>

#include <fmt/format.h>

#include "app/operations.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "db/settings.h"
#include "services/updater.h"
#include "platform/https_download.h"
#include "platform/process.h"

namespace velvio::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChannelPrefix = "updater-download-";

std::optional<std::string> setting(PluginHost& host, const char* key) {
  AppState* state = host.managed_state();
  if (!state || !state->db) return std::nullopt;
  auto conn = state->db->lock_read();
  auto value = db::get_setting(*conn, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

services::UpdaterOptions updater_options(PluginHost& host) {
  const AppConfig& config = host.config();
  services::UpdaterOptions options;
  options.current_version = config.version;
  options.ca_file = config.updater.ca_file;
  options.pubkey = setting(host, db::setting::kUpdaterPubkey).value_or(config.updater.pubkey);
  if (auto server = setting(host, db::setting::kSyncServerUrl)) {
    // Updates are fetched only over https: a sync server of plain http (a test server on this
    // PC) is told as such, in words the person can act on.
    if (!platform::is_https_url(*server)) {
      throw commands::CommandError(fmt::format(
          "Updates need an https server. The sync server of this PC, {}, is plain http, so no update is looked for.",
          *server));
    }
    if (server->back() == '/') server->pop_back();
    options.endpoint = *server + services::kUpdateCheckPath;
  } else if (!config.updater.endpoints.empty()) {
    options.endpoint = config.updater.endpoints.front();
  }
  return options;
}

bool has_update_server(const services::UpdaterOptions& options) {
  return !options.endpoint.empty() && !services::is_placeholder_endpoint(options.endpoint, kDefaultServerAddress);
}

}  // namespace

Plugin updater_plugin() {
  return {"updater", [](FrameworkOperations& ops, PluginHost& host) {
            ops.add("updater:check", [&host](OperationCall&) -> Json {
              const auto options = updater_options(host);
              if (!has_update_server(options)) {
                log::debug(log::target::kApp, "No update server is configured; nothing checked");
                return Json{{"configured", false}};
              }
              auto release = services::check_for_update(options);
              return release ? services::to_json(*release) : Json(nullptr);
            });

            // Reports on the page's channel: "Started" with the announced length, "Progress" with
            // the bytes since the last report, "Finished" once the download is complete. One
            // installation at a time and one per run; the application folder is read once, before
            // an update can move the running program away.
            auto busy = std::make_shared<std::atomic<bool>>(false);
            auto installed = std::make_shared<std::atomic<bool>>(false);
            const fs::path folder = platform::program_path().parent_path();
            ops.add("updater:download_and_install", [&host, busy, installed, folder](OperationCall& call) -> Json {
              const std::string channel = call.args.is_object() ? call.args.value("channel", std::string()) : "";
              if (channel.rfind(kChannelPrefix, 0) != 0 || channel.size() > 100) {
                throw commands::CommandError("The updater needs a download channel named updater-download-...");
              }
              if (busy->exchange(true)) throw commands::CommandError("An update is already being installed");
              struct Release {
                std::atomic<bool>& flag;
                ~Release() { flag = false; }
              } release_guard{*busy};

              if (*installed) throw commands::CommandError("An update has been installed; restart Velvio to use it");
              if (folder.empty()) throw commands::CommandError("The application folder is unknown");
              const services::UpdaterOptions options = updater_options(host);
              const auto release = has_update_server(options) ? services::check_for_update(options) : std::nullopt;
              if (!release) throw commands::CommandError("No update available");
              AppState* state = host.managed_state();
              auto send = [state, &channel](Json payload) {
                if (state) state->emit(channel, payload);
              };
              services::UpdateProgress progress{
                  [&](uint64_t length) {
                    send({{"event", "Started"}, {"data", {{"contentLength", length > 0 ? Json(length) : Json(nullptr)}}}});
                  },
                  [&](uint64_t chunk) { send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}); },
                  [&] { send({{"event", "Finished"}}); }};
              const fs::path program = services::download_and_install_update(*release, options, folder, progress);
              *installed = true;
              host.set_restart_program(program);
              return nullptr;
            });
          }};
}

}  // namespace velvio::app
