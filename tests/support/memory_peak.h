#pragma once
// The process's resident memory as /proc/self/status gives it, for tests that bound what an
// operation costs: its peak since reset_peak, against the resident size before it.
#include <cstdint>
#include <fstream>
#include <string>

namespace velvio::test {

// A figure of /proc/self/status in bytes ("VmHWM", the peak resident size, or "VmRSS").
inline uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak resident size afresh from the current one.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace velvio::test
