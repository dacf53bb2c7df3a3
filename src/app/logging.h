#pragma once
// Start-up of the one logger (core/log.h): the log file velvio.log in the application's data
// folder, the filter from VELVIO_LOG and the style from VELVIO_LOG_STYLE.
#include "core/log.h"

namespace velvio::log {

void init_logging();

}  // namespace velvio::log
