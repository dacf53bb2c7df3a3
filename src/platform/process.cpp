#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "platform/system.h"
#include "utils/utf8.h"

namespace velvio::platform {
namespace {

constexpr size_t kCaptureLimit = 4u << 20;

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (os().pipe2(fd, O_CLOEXEC) != 0) throw SpawnError("Failed to create a pipe", {std::strerror(errno)});
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fd[0] >= 0) os().close(fd[0]), fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) os().close(fd[1]), fd[1] = -1;
  }
};

// The file that execve runs for `program`: the name itself when it holds a "/", else the first
// executable file of that name on PATH; none when there is no such file.
std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (os().faccessat(AT_FDCWD, candidate.c_str(), X_OK, 0) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The moment `limit` after `start`; none without a limit or for one too far ahead for the clock
// (start + limit would wrap into the past).
std::optional<std::chrono::steady_clock::time_point> deadline_of(std::chrono::steady_clock::time_point start,
                                                                 const std::optional<std::chrono::milliseconds>& limit) {
  if (!limit) return std::nullopt;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
  if (*limit < room) return start + *limit;
  return std::nullopt;
}

// Reads both pipes until both reach their end, or until `time_limit` after `start` passes (true
// when it did); the limit is read again after each piece of output. Standard output goes to
// `on_output` when given, else into the result; standard error always into the result, and to
// `on_error` when given. When both have something to read, standard error is handed on first: a
// program's messages written before a line of its output reach the callbacks before it.
bool drain(Pipe& out, Pipe& err, ProcessOutput& result, const std::function<void(std::string_view)>& on_output,
           const std::function<void(std::string_view)>& on_error, std::chrono::steady_clock::time_point start,
           const std::optional<std::chrono::milliseconds>& time_limit) {
  // Standard output is polled first: when it is ready, what the program wrote to standard error
  // before it is ready too.
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  const std::function<void(std::string_view)>* callbacks[2] = {&on_output, &on_error};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  char buffer[16384];
  int open = 2;
  while (open > 0) {
    int wait_ms = -1;
    if (const auto deadline = deadline_of(start, time_limit)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - os().steady_now());
      if (left.count() <= 0) return true;
      wait_ms = int(std::min<int64_t>(left.count(), 60'000));
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i : {1, 0}) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = os().read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      const std::string_view bytes(buffer, size_t(n));
      if (*callbacks[i]) (*callbacks[i])(bytes);
      if (i == 0 && on_output) continue;
      std::string& sink = *sinks[i];
      if (sink.size() < kCaptureLimit) sink.append(buffer, std::min(size_t(n), kCaptureLimit - sink.size()));
    }
  }
  return false;
}

// Hands complete lines of a byte stream to a callback, without the line feed and a carriage
// return before it; the last line may end without a line feed.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      emit(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
    if (pending_.size() > kCaptureLimit) pending_.clear();  // a "line" this long is no progress line
  }
  void finish() {
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
  }

 private:
  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line_(line);
  }
  const std::function<void(std::string_view)>& on_line_;
  std::string pending_;
};

}  // namespace

std::string ProcessOutput::error_text() const { return utils::lossy_utf8(standard_error); }

ProcessOutput Command::output(std::optional<std::chrono::milliseconds> time_limit) const { return run({}, {}, time_limit); }

ProcessOutput Command::stream_lines(const std::function<void(std::string_view)>& on_line,
                                    std::optional<std::chrono::milliseconds> time_limit) const {
  return stream_lines(on_line, {}, time_limit);
}

ProcessOutput Command::stream_lines(const std::function<void(std::string_view)>& on_line,
                                    const std::function<void(std::string_view)>& on_error_line,
                                    const std::optional<std::chrono::milliseconds>& time_limit) const {
  LineSplitter lines(on_line);
  std::optional<LineSplitter> error_lines;
  if (on_error_line) error_lines.emplace(on_error_line);
  std::function<void(std::string_view)> on_error;
  if (error_lines) on_error = [&](std::string_view bytes) { error_lines->feed(bytes); };
  ProcessOutput result = run([&](std::string_view bytes) { lines.feed(bytes); }, on_error, time_limit);
  if (!result.timed_out) {
    if (error_lines) error_lines->finish();
    lines.finish();
  }
  return result;
}

ProcessOutput Command::run(const std::function<void(std::string_view)>& on_output,
                           const std::function<void(std::string_view)>& on_error,
                           const std::optional<std::chrono::milliseconds>& time_limit) const {
  const auto start = os().steady_now();
  const auto file = find_program(program_);
  if (!file) throw SpawnError(fmt::format("Failed to start {}", program_), {std::strerror(ENOENT)});
  Pipe out, err;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = os().spawn(file->c_str(), argv.data(), out.fd[1], err.fd[1]);
  if (pid < 0) throw SpawnError(fmt::format("Failed to start {}", program_), {std::strerror(errno)});
  out.close_write();
  err.close_write();

  ProcessOutput result;
  result.timed_out = drain(out, err, result, on_output, on_error, start, time_limit);
  if (result.timed_out) os().kill(pid, SIGKILL);
  int status = 0;
  while (os().waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw SpawnError(fmt::format("Failed to wait for {}", program_), {std::strerror(errno)});
  }
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string resolve_program(std::string_view name, const std::optional<std::filesystem::path>& bin_dir) {
  if ((name == "ffmpeg" || name == "ffprobe") && bin_dir) {
    std::filesystem::path candidate = *bin_dir / name;
    struct stat st {};
    if (os().stat(candidate.c_str(), &st) == 0) return candidate.string();
  }
  return std::string(name);
}

std::filesystem::path program_path() {
  char buffer[PATH_MAX];
  const ssize_t n = os().readlinkat(AT_FDCWD, "/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::filesystem::path(std::string(buffer, size_t(n))) : std::filesystem::path();
}

Command new_hidden_command(std::string_view name, const std::optional<std::filesystem::path>& bin_dir) {
  return Command(resolve_program(name, bin_dir));
}

}  // namespace velvio::platform
