#pragma once
// Sends the log to a private file for the life of the object, so a test can read what was logged.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "support/temp_dir.h"

namespace velvio::test {

struct LogCapture {
  TempDir dir;
  std::filesystem::path file = dir / "log.txt";
  explicit LogCapture(const char* filter = "info") { log::configure({filter, false, file, false}); }
  ~LogCapture() { log::configure({}); }
  std::string text() const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace velvio::test
