#pragma once
// Printing a finished picture file. On Linux the file goes to the default CUPS queue through
// `lp` (argument vector `lp -- FILE`, no shell, standard input from /dev/null); lp hands the file
// to the print server before it returns. Tests put a fake `lp` on PATH or point CUPS_SERVER at a
// server of their own.
#include <filesystem>

namespace velvio::platform {

class Printer {
 public:
  virtual ~Printer() = default;
  // Sends the file to the printer. Throws Error with the print system's message.
  virtual void print_file(const std::filesystem::path& file) = 0;
};

// The CUPS printer through `lp`. Thread-safe.
Printer& default_printer();

}  // namespace velvio::platform
