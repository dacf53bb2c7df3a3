#pragma once
// The catalogue: velvio.db in the application's data folder, reached through two long-lived
// connections (write and read), each behind its own exclusive lock. Background jobs open a
// connection of their own with open_connection and never take Database.
#include <filesystem>
#include <memory>
#include <mutex>

#include "db/sqlite.h"

namespace velvio::db {


// The catalogue file's path; creates the Velvio folder when missing.
std::filesystem::path get_db_path();

// A connection with the catalogue's pragmas (WAL, synchronous NORMAL, foreign keys, caches).
std::unique_ptr<Connection> open_connection(const std::filesystem::path& path);

// A connection held under its lock for as long as the guard lives.
class LockedConnection {
 public:
  LockedConnection(std::mutex& mutex, Connection& conn) : lock_(mutex), conn_(&conn) {}
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& get() const { return *conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

class Database {
 public:
  Database(std::unique_ptr<Connection> write, std::unique_ptr<Connection> read)
      : write_(std::move(write)), read_(std::move(read)) {}

  LockedConnection lock_write() { return LockedConnection(write_mutex_, *write_); }
  LockedConnection lock_read() { return LockedConnection(read_mutex_, *read_); }

 private:
  std::mutex write_mutex_;
  std::unique_ptr<Connection> write_;
  std::mutex read_mutex_;
  std::unique_ptr<Connection> read_;
};

// Path, write connection, migrations, read connection.
std::unique_ptr<Database> init_database();
std::unique_ptr<Database> init_database_at(const std::filesystem::path& path);

}  // namespace velvio::db
