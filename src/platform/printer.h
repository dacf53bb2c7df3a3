#pragma once
// Printing a finished picture file. On Linux the file goes to the default CUPS queue through
// `lp` (argument vector `lp -- FILE`, no shell, standard input from /dev/null); lp hands the file
// to the print server before it returns, within a time limit. Tests put a fake `lp` on PATH or point CUPS_SERVER at a
// server of their own.
#include <chrono>
#include <filesystem>
#include <memory>

namespace velvio::platform {

class Printer {
 public:
  virtual ~Printer() = default;
  // Sends the file to the printer. Throws Error with the print system's message.
  virtual void print_file(const std::filesystem::path& file) = 0;
};

// The CUPS printer through `lp`. Thread-safe.
Printer& default_printer();

// How long lp may take to hand a file to the print server before it counts as hung.
constexpr std::chrono::seconds kPrintTimeLimit{60};

// A printer through `lp` that stops lp once `time_limit` has passed, with the Error "lp did not
// finish within {n} seconds and was stopped"; default_printer() is one with kPrintTimeLimit.
std::unique_ptr<Printer> lp_printer(std::chrono::milliseconds time_limit);

}  // namespace velvio::platform
