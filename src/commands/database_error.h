#pragma once
// Catalogue work inside a command: a database failure becomes the reply "Database error: {}".
#include "commands/registry.h"
#include "db/sqlite.h"

namespace velvio::commands {

template <typename F>
auto database_work(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const db::DbError& e) {
    throw CommandError(db::database_error_text(e.chain()));
  }
}

}  // namespace velvio::commands
