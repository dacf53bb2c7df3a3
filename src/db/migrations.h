#pragma once
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// The schema's migration scripts in order; entry n is migration n + 1. Released scripts never change:
// a schema change is a new script appended at the end.
const std::vector<std::string>& migration_scripts();

inline int current_schema_version() { return static_cast<int>(migration_scripts().size()); }

// Brings the catalogue to the current version in one transaction; refuses a newer catalogue.
void run_migrations(Connection& conn);

}  // namespace velvio::db
