#pragma once
// The device import history: one row per file brought in from a device, keyed by the device's kind
// and identity (compared as exact texts), and the "last_import_{type}_{serial}" setting.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// Every non-null file_hash of the history, all devices and times.
std::unordered_set<std::string> load_import_hashes(Connection& conn);
void insert_import_history(Connection& conn, const std::string& source_type, const std::string& source_identifier,
                           const std::string& file_path, const std::string& file_hash);
int64_t count_device_imports(Connection& conn, const std::string& source_type, const std::string& source_identifier);
std::vector<std::string> imported_source_paths(Connection& conn, const std::string& source_type,
                                               const std::string& source_identifier);
// The number of rows deleted.
int64_t clear_device_imports(Connection& conn, const std::string& source_type, const std::string& source_identifier);
// The settings key of a device's last import time.
std::string last_import_key(const std::string& source_type, const std::string& source_identifier);

}  // namespace velvio::db
