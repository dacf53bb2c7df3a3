#pragma once
// The one logger of the process. Every line goes to standard error and, when it could be opened,
// to velvio.log (emptied at every start). Lines look like
//   [2025-03-01T09:15:02Z INFO  velvio_lib::db] Opening database at: ...
// with continuation lines of a message indented by four blanks.
//
// VELVIO_LOG sets the filter: a bare level (error, warn, info, debug, trace, off) and/or
// comma-separated "target=level" directives, the longest matching target prefix winning.
// VELVIO_LOG_STYLE=always writes colour codes; anything else writes none.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velvio::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterVariable = "VELVIO_LOG";
inline constexpr const char* kStyleVariable = "VELVIO_LOG_STYLE";

struct Config {
  std::string filter = "info";
  bool colour = false;
  std::optional<std::filesystem::path> file;  // log file to empty and write; none: standard error only
  bool to_stderr = true;
};

// Installs the logger with explicit settings (start-up's init_logging and tests).
void configure(const Config& config);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// One record's bytes, line end included.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, bool colour = false);

template <typename... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace velvio::log
