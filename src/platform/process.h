#pragma once
// Starting external programs (ffmpeg, ffprobe, attrib...) without a console: fork and exec with
// standard input from /dev/null and standard output and error drained together until the
// program ends. No shell is involved; each argument reaches the program as one argv entry.
// A program ends with this process (a parent-death signal), also when this process is killed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velvio::platform {

// The program could not be started (not found, not executable...).
class SpawnError : public Error {
 public:
  using Error::Error;
};

struct ProcessOutput {
  std::optional<int> exit_code;  // none when a signal ended the program
  std::string standard_output;
  std::string standard_error;
  bool timed_out = false;  // the time limit passed and the program was killed (no exit code)
  bool success() const { return exit_code == 0; }
  // Standard error as text, invalid UTF-8 replaced by U+FFFD.
  std::string error_text() const;
};

class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    arguments_.push_back(std::move(value));
    return *this;
  }
  Command& args(std::initializer_list<std::string_view> values) {
    for (auto v : values) arguments_.emplace_back(v);
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  // Starts the program, waits for its end and returns what it wrote (each stream kept up to
  // 4 MiB, the rest drained and dropped). A program name without "/" is looked up on PATH. With a
  // time limit, a program still running when it passes is killed and the result has `timed_out`
  // set. Throws SpawnError when the program cannot be started.
  ProcessOutput output(std::optional<std::chrono::milliseconds> time_limit = std::nullopt) const;

  // Starts the program and hands each line of its standard output (without the line feed and a
  // carriage return before it) to `on_line` as it arrives, on the calling thread; standard error
  // is collected as by output(). With a time limit, a program still running when it passes is
  // killed and the result has `timed_out` set. Throws SpawnError when it cannot be started.
  ProcessOutput stream_lines(const std::function<void(std::string_view)>& on_line,
                             std::optional<std::chrono::milliseconds> time_limit) const;

  // As above, and each line of standard error goes to `on_error_line` as well (it is still
  // collected), ahead of the output lines written after it. `time_limit` counts from the start
  // and is read again after each piece of output, so the callbacks may move it.
  ProcessOutput stream_lines(const std::function<void(std::string_view)>& on_line,
                             const std::function<void(std::string_view)>& on_error_line,
                             const std::optional<std::chrono::milliseconds>& time_limit) const;

 private:
  ProcessOutput run(const std::function<void(std::string_view)>& on_output,
                    const std::function<void(std::string_view)>& on_error,
                    const std::optional<std::chrono::milliseconds>& time_limit) const;

  std::string program_;
  std::vector<std::string> arguments_;
};

// The program for `name`: for "ffmpeg" and "ffprobe", the file of that name in `bin_dir` when
// it exists there; otherwise the bare name, found on PATH when started.
std::string resolve_program(std::string_view name, const std::optional<std::filesystem::path>& bin_dir);

// A command for `name` (see resolve_program, with the application's ffmpeg folder, which the
// application state holds), not yet started; callers add the arguments and run it.
Command new_hidden_command(std::string_view name, const std::optional<std::filesystem::path>& bin_dir);

// The running program's file, as the system names it; empty when it cannot be read.
std::filesystem::path program_path();

}  // namespace velvio::platform
