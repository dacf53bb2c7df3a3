#pragma once
// Catalogue work inside a command: a database failure becomes the reply "Database error: {}".
#include <fmt/format.h>

#include "commands/registry.h"
#include "db/sqlite.h"

namespace velvio::commands {

template <typename F>
auto database_work(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const db::DbError& e) {
    throw CommandError(fmt::format("Database error: {}", e.chain()));
  }
}

}  // namespace velvio::commands
