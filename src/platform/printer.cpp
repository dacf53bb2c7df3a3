// Printing through CUPS's `lp`; see printer.h.
#include "platform/printer.h"

#include <fmt/format.h>

#include "core/error.h"
#include "platform/process.h"
#include "utils/utf8.h"

namespace velvio::platform {
namespace {

// Prints by running `lp` as a child process through Command and turns its outcome into a plain
// return or an Error, worded from the time limit, else from what lp wrote to standard error, else
// from its exit status.
class LpPrinter : public Printer {
 public:
  explicit LpPrinter(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

  void print_file(const std::filesystem::path& file) override {
    const ProcessOutput out =
        Command("lp").arg("--").arg(file.string()).stream_lines([](std::string_view) {}, time_limit_);
    // Tested first, since a killed lp has no exit code and would otherwise pass for one ended by a
    // signal. The seconds are cut, not rounded: 1500 ms reads as 1.
    if (out.timed_out) {
      throw Error(fmt::format("lp did not finish within {} seconds and was stopped",
                              std::chrono::duration_cast<std::chrono::seconds>(time_limit_).count()));
    }
    if (out.success()) return;
    std::string message(utils::trim_ascii_white_space(out.error_text()));
    if (message.empty())
      message = out.exit_code ? fmt::format("lp exited with status {}", *out.exit_code) : "lp was ended by a signal";
    throw Error(message);
  }

 private:
  std::chrono::milliseconds time_limit_;
};

}  // namespace

Printer& default_printer() {
  static LpPrinter printer(kPrintTimeLimit);
  return printer;
}

std::unique_ptr<Printer> lp_printer(std::chrono::milliseconds time_limit) {
  return std::make_unique<LpPrinter>(time_limit);
}

}  // namespace velvio::platform
