/*
 * Breaks a time down as UTC or local time and prints both through one shared pattern, using the
 * reentrant conversions so that concurrent calls share no result buffer.
 */
#include "utils/time_text.h"

namespace velvio::utils {

namespace {
std::string format_tm(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

std::string format_utc(time_t seconds) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return format_tm(tm);
}

std::string format_local(time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return format_tm(tm);
}

}  // namespace velvio::utils
