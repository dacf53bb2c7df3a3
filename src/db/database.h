#pragma once
// The catalogue: velvio.db in the application's data folder, opened with its migrations and the
// structures kept beside them, and reached through the connections of connections.h.
#include <filesystem>
#include <memory>

#include "db/connections.h"

namespace velvio::db {

// The catalogue file's path; creates the Velvio folder when missing.
std::filesystem::path get_db_path();

// Path, write connection, migrations, read connection.
std::unique_ptr<Database> init_database();
std::unique_ptr<Database> init_database_at(const std::filesystem::path& path);

}  // namespace velvio::db
