/*
 * Builds the logger's configuration from two environment variables and the local data folder, then
 * applies it; a missing source keeps that setting's default.
 */
#include "app/logging.h"

#include <cstdlib>

#include "platform/known_folders.h"

namespace velvio::log {

void init_logging() {
  Config config;
  if (const char* filter = std::getenv(kFilterVariable)) config.filter = filter;
  if (const char* style = std::getenv(kStyleVariable)) config.colour = std::string_view(style) == "always";
  if (auto folder = platform::local_app_data()) config.file = *folder / "Velvio" / "velvio.log";
  configure(config);
}

}  // namespace velvio::log
