// Process entry.
#include <cstdio>

#include "app/logging.h"
#include "db/database.h"

int main(int argc, char** argv) {
  velvio::log::init_logging();
  try {
    auto db = velvio::db::init_database();
  } catch (const velvio::Error& e) {
    std::fprintf(stderr, "Failed to initialize database: %s\n", e.detailed().c_str());
    return 1;
  }
  return 0;
}
