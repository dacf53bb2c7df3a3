#pragma once
// A small C++ face on the SQLite C interface: connections, statements, a cache of prepared
// statements, and errors that carry SQLite's message.
#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace velvio::db {

// A database failure; what() is SQLite's own message (as the callers show it), or the caller's
// text when it was wrapped, with SQLite's message kept as its cause.
class DbError : public Error {
 public:
  DbError(std::string message, int code, std::vector<std::string> causes = {})
      : Error(std::move(message), std::move(causes)), code_(code) {}
  int code() const { return code_; }

  // The failure under the caller's text; the code stays, so callers can still tell what failed.
  static DbError wrap(std::string message, const DbError& cause);

 private:
  int code_;
};

// The one text of a catalogue failure as commands and job reports show it: "Database error: {}".
std::string database_error_text(std::string_view cause);

// Whether every later write would fail as well: the disk or the catalogue is full, the file
// cannot be written or read, or it is damaged. Work that writes row after row stops at these.
bool is_storage_failure(int code);

// Whether the same statement may succeed when tried again later: the catalogue is busy or locked,
// short of memory, or one of the storage failures above. A constraint, a type mismatch or an error
// in the statement stays whatever the retry.
bool failure_may_pass(int code);

// Whether the failure is only another connection's hold on the catalogue lasting longer than the
// busy wait (on a busy machine a writer can): the same work passes once that writer is done.
bool only_busy(const std::exception& e);

// The runs of a write while the catalogue is busy: each has waited the connection's busy wait
// already, about a minute in all.
inline constexpr int kBusyAttempts = 12;

// Runs `work` again while it fails only because the catalogue was busy, `attempts` runs at most
// (each already waited the connection's busy wait); any other failure, or the last busy one, is
// thrown on.
template <typename Work>
auto retry_while_busy(int attempts, Work&& work) {
  for (int attempt = 1;; ++attempt) {
    try {
      return work();
    } catch (const std::exception& e) {
      if (attempt >= attempts || !only_busy(e)) throw;
    }
  }
}

struct Null {};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  Statement(Statement&& other) noexcept { *this = std::move(other); }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in the SQL text (?1, ?2, ...).
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, Null);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }
  // Binds the values to ?1, ?2, ... in order.
  template <typename... T>
  Statement& bind_all(const T&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Steps once: true when a row is ready.
  bool step();
  // Steps once: the first column of the row as an integer, none when there is no row.
  std::optional<int64_t> step_int();
  // Runs to the end; returns the number of rows changed.
  int64_t execute();
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  int64_t get_int(int column) const;  // a NULL reads 0
  double get_double(int column) const;
  // Strict: a NULL is a column type error, as in a typed row reader.
  std::string get_text(int column) const;
  std::optional<std::string> get_opt_text(int column) const;
  std::optional<int64_t> get_opt_int(int column) const;
  std::optional<double> get_opt_double(int column) const;
  bool get_bool(int column) const { return get_int(column) != 0; }
  std::string column_name(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;  // cached statements are reset, not finalised
};

class Connection {
 public:
  // Opens read-write, creating the file; no per-connection mutex, extended result codes,
  // no URI names. Throws DbError.
  static std::unique_ptr<Connection> open_raw(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements with no parameters.
  void execute_batch(const std::string& sql);
  Statement prepare(std::string_view sql);
  // A statement from the connection's cache of 16 (least recently used dropped first).
  Statement prepare_cached(const std::string& sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // Inside a transaction (false again once a failed statement made SQLite roll it back).
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

  // Convenience reads of one value from the first row; none when there is no row.
  std::optional<int64_t> query_int(std::string_view sql);
  std::optional<std::string> query_text(std::string_view sql);

  [[noreturn]] void throw_error(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  static constexpr size_t kCacheCapacity = 16;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, std::pair<sqlite3_stmt*, std::list<std::string>::iterator>> cache_;
};

// Runs a group of changes between BEGIN TRANSACTION and COMMIT, rolled back if anything throws.
class Transaction {
 public:
  explicit Transaction(Connection& conn, const char* begin = "BEGIN TRANSACTION");
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// "?1,?2,...,?n": the parameter list of an IN (...) for n values.
std::string numbered_placeholders(size_t count);
// "?,?,...,?": n anonymous parameters, numbered by SQLite in order.
std::string placeholders(size_t count);
// Binds the ids to ?1, ?2, ... in order.
void bind_ids(Statement& stmt, std::span<const int64_t> ids);
// "[1,2,...]": the ids as one JSON array, for json_each(?) where there may be more ids than a
// statement can bind (32,766).
std::string json_id_list(std::span<const int64_t> ids);

// True when the schema holds every one of `names` (tables, indexes, triggers): how the structures
// kept beside the numbered schema tell whether a catalogue has them whole.
bool schema_has_all(Connection& conn, std::span<const std::string_view> names);

}  // namespace velvio::db
