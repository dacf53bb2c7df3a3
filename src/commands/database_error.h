#pragma once
// Catalogue work inside a command: a database failure becomes the reply "Database error: {}", or
// the command's own context phrase before the database's message ("Failed to create tag: {}").
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "commands/registry.h"
#include "db/sqlite.h"

namespace velvio::commands {

template <typename F>
auto database_work(std::string_view context, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const db::DbError& e) {
    throw CommandError(fmt::format("{}: {}", context, e.chain()));
  }
}

template <typename F>
auto database_work(F&& work) -> decltype(work()) {
  return database_work("Database error", std::forward<F>(work));
}

}  // namespace velvio::commands
