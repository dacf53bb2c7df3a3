/*
 * Filters log records by level and target and writes those passed to write() as single lines to
 * standard error and an optional file. configure() parses the filter text into directives and
 * opens the file; enabled() consults those directives, and write() formats and emits without
 * consulting them. All three share one process-wide Logger and take its mutex separately, so a
 * reconfiguration can fall between a caller's enabled() and its write().
 */
#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace velvio::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Standard error and the log file receive the same bytes; a broken standard error changes nothing.
class TeeWriter {
 public:
  void open_file(const std::filesystem::path& path) {
    close_file();
    file_ = std::fopen(path.c_str(), "wb");
  }
  void close_file() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  // Does no locking of its own: the caller holds the Logger's mutex, which keeps lines from
  // different threads whole. Flushing after each line leaves none waiting in the stdio buffer if
  // the process dies.
  void write(std::string_view bytes) {
    if (to_stderr_) {
      std::fwrite(bytes.data(), 1, bytes.size(), stderr);
      std::fflush(stderr);
    }
    if (file_) {
      // The file must take the whole line; a short write is retried with the rest.
      size_t done = 0;
      while (done < bytes.size()) {
        size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, file_);
        // No progress means an error, so the rest of the line is dropped rather than looping
        // forever.
        if (n == 0) break;
        done += n;
      }
      std::fflush(file_);
    }
  }
  bool to_stderr_ = true;

 private:
  std::FILE* file_ = nullptr;
};

struct Logger {
  std::mutex mutex;
  TeeWriter out;
  // Entry 0 is the default level with an empty target; parse_filter and enabled both rely on it
  // being there.
  std::vector<Directive> directives{{"", Level::Info}};
  bool colour = false;
};

Logger& logger() {
  static Logger* instance = new Logger();  // lives until the process ends, used by every thread
  return *instance;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// "warn,velvio_lib::db=debug" gives {"", Warn} and {"velvio_lib::db", Debug}. A later bare level
// overwrites an earlier one, and an item whose level is unknown after "=" is dropped silently.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out{{"", Level::Info}};
  size_t start = 0;
  while (start <= filter.size()) {
    size_t end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    std::string_view item = filter.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) out[0].level = *level;
        else out.push_back({std::string(item), Level::Trace});  // a bare target enables it fully
      } else if (auto level = parse_level(item.substr(eq + 1))) {
        out.push_back({std::string(item.substr(0, eq)), *level});
      }
    }
    start = end + 1;
  }
  return out;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = "[";
  line += stamp;
  line += ' ';
  if (colour) line += level_colour(level);
  // Padded to five characters before the closing colour code, so "INFO " and "ERROR" line up with
  // or without colour.
  line += fmt::format("{:<5}", level_name(level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += "] ";
  for (char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

void configure(const Config& config) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.directives = parse_filter(config.filter);
  l.colour = config.colour;
  l.out.to_stderr_ = config.to_stderr;
  // Done even when no new file is given, so an earlier configuration's file stops receiving lines.
  l.out.close_file();
  if (config.file) {
    std::error_code ec;
    std::filesystem::create_directories(config.file->parent_path(), ec);  // a failure is ignored
    l.out.open_file(*config.file);
  }
}

// The longest matching prefix decides, and the later of two equal ones. With
// "velvio_lib=warn,velvio_lib::db=debug", Debug passes for velvio_lib::db (4 <= 4), but Info fails
// for velvio_lib::app (3 > 2).
bool enabled(Level level, std::string_view target) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  const Directive* best = &l.directives[0];
  for (const auto& d : l.directives) {
    if (!d.target.empty() && target.substr(0, d.target.size()) == d.target &&
        d.target.size() >= best->target.size()) {
      best = &d;
    }
  }
  // Off is 0 and would pass every comparison, so it is refused explicitly as a record's level.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger& l = logger();
  // Taken before waiting for the lock, so the stamp shows when the call was made; neighbouring
  // lines may therefore be slightly out of time order.
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(l.mutex);
  l.out.write(format_line(now, level, target, message, l.colour));
}

}  // namespace velvio::log
