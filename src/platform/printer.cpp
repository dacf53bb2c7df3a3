// Printing through CUPS's `lp`; see printer.h.
#include "platform/printer.h"

#include <fmt/format.h>

#include "core/error.h"
#include "platform/process.h"
#include "utils/utf8.h"

namespace velvio::platform {
namespace {

class LpPrinter : public Printer {
 public:
  void print_file(const std::filesystem::path& file) override {
    const ProcessOutput out = new_hidden_command("lp").arg("--").arg(file.string()).output();
    if (out.success()) return;
    std::string message(utils::trim_ascii_white_space(out.error_text()));
    if (message.empty())
      message = out.exit_code ? fmt::format("lp exited with status {}", *out.exit_code) : "lp was ended by a signal";
    throw Error(message);
  }
};

}  // namespace

Printer& default_printer() {
  static LpPrinter printer;
  return printer;
}

}  // namespace velvio::platform
