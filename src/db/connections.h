#pragma once
// The catalogue's connections: how one is opened, and the Database that holds the two long-lived
// ones (write and read), each behind its own exclusive lock. Background jobs take neither: each
// opens a connection of its own on the same file with Database::open_job_connection.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "db/sqlite.h"
#include "utils/fair_mutex.h"

namespace velvio::db {

// How long a statement waits for another connection's lock before it fails as busy.
inline constexpr int kBusyTimeoutMs = 5000;

// A connection with the catalogue's pragmas (WAL, synchronous NORMAL, foreign keys, caches, the
// write-ahead log's size limit).
std::unique_ptr<Connection> open_connection(const std::filesystem::path& path);

// Copies the write-ahead log into the catalogue and cuts it to nothing, so that neither the disk
// nor the next start pays for a large transaction's log. A reader that still reads the log keeps
// it: unless `wait_for_readers` (up to the busy timeout), that is not waited for, and the log is
// then cut back to its size limit when a later write starts it over. False when it was not
// emptied for that reason; throws DbError on any other failure. Call it outside a transaction.
bool empty_write_ahead_log(Connection& conn, bool wait_for_readers);

// A connection held under its lock for as long as the guard lives. The lock goes to its takers in
// the order they came, so a long job that takes it batch by batch lets waiting commands in between.
class LockedConnection {
 public:
  LockedConnection(utils::FairMutex& mutex, Connection& conn) : lock_(mutex), conn_(&conn) {}
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& get() const { return *conn_; }

 private:
  std::unique_lock<utils::FairMutex> lock_;
  Connection* conn_;
};

class Database {
 public:
  // `path` is the file both connections were opened on.
  Database(std::filesystem::path path, std::unique_ptr<Connection> write, std::unique_ptr<Connection> read)
      : path_(std::move(path)), write_(std::move(write)), read_(std::move(read)) {}

  LockedConnection lock_write() { return LockedConnection(write_mutex_, *write_); }
  // Whether a caller holds the write connection or waits for it now.
  bool write_lock_taken() { return write_mutex_.takers() > 0; }
  LockedConnection lock_read() { return LockedConnection(read_mutex_, *read_); }

  // The file the catalogue was opened on.
  const std::filesystem::path& path() const { return path_; }

  // A fresh connection to the same file, owned by the caller and used by one thread at a time
  // (a background job's). Any thread may call it; no lock is taken. Throws as open_connection.
  std::unique_ptr<Connection> open_job_connection() const {
    job_connections_opened_.fetch_add(1, std::memory_order_relaxed);
    return open_connection(path_);
  }
  // How many times open_job_connection was called: a task that keeps its connection across its
  // cycles leaves the count where it was.
  int64_t job_connections_opened() const { return job_connections_opened_.load(std::memory_order_relaxed); }

 private:
  const std::filesystem::path path_;
  utils::FairMutex write_mutex_{true};  // commands handed off the loop take it in their arrival order
  std::unique_ptr<Connection> write_;
  utils::FairMutex read_mutex_;
  std::unique_ptr<Connection> read_;
  mutable std::atomic<int64_t> job_connections_opened_{0};
};

}  // namespace velvio::db
