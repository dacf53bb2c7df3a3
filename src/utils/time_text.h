#pragma once
// Times as the catalogue and the front end write them.
#include <ctime>
#include <string>

namespace velvio::utils {

// Seconds since 1970-01-01 UTC as UTC "%Y-%m-%d %H:%M:%S".
std::string format_utc(time_t seconds);

// Seconds since 1970-01-01 UTC as local time "%Y-%m-%d %H:%M:%S" in the machine's time zone.
std::string format_local(time_t seconds);

}  // namespace velvio::utils
