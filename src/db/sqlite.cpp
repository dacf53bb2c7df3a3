/*
 * Puts connections, statements and transactions over the SQLite C interface, which release what
 * they hold when they go and report failures as DbError with SQLite's code. A Connection compiles
 * SQL into a Statement; the caller binds its parameters, steps it and reads the columns of the
 * current row before the next step. A statement from prepare owns its handle and finalises it,
 * while one from prepare_cached borrows a handle that the connection's cache keeps. Statements and
 * transactions must therefore not outlive their connection. The helpers at the end build parameter
 * and id lists for queries whose length varies.
 */
#include "db/sqlite.h"

#include <fmt/format.h>

namespace velvio::db {

std::string database_error_text(std::string_view cause) { return fmt::format("Database error: {}", cause); }

// Error::wrap yields a plain Error, so its text and causes are put into a new DbError together
// with the code of the cause. That keeps a wrapped failure recognisable to only_busy and
// is_storage_failure.
DbError DbError::wrap(std::string message, const DbError& cause) {
  Error wrapped = Error::wrap(std::move(message), cause);
  return DbError(wrapped.what(), cause.code(), wrapped.causes());
}

bool is_storage_failure(int code) {
  switch (code & 0xff) {  // the primary code of an extended one
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return true;
    default: return false;
  }
}

bool failure_may_pass(int code) {
  // Connections report extended codes, so only the low byte is compared: SQLITE_BUSY_SNAPSHOT is
  // 517, and 517 & 0xff gives 5, SQLITE_BUSY.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL: return true;
    default: return is_storage_failure(code);
  }
}

bool only_busy(const std::exception& e) {
  // An exception of another type gives a null pointer here and so false, which makes
  // retry_while_busy throw it on at once. SQLITE_LOCKED does not count as busy either.
  const auto* error = dynamic_cast<const DbError*>(&e);
  return error && (error->code() & 0xff) == SQLITE_BUSY;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    this->~Statement();
    db_ = other.db_;
    stmt_ = other.stmt_;
    owned_ = other.owned_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // The handle goes back to the cache ready for its next user: the reset ends the running query,
    // and clearing the bindings keeps old values from showing up in parameters the next user
    // leaves unbound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_), rc);
}

Statement& Statement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary string may be
  // bound. The length is passed along, so the view needs no terminating zero.
  check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, Null) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, because the pointer from sqlite3_errmsg is only good
  // until a later call on the connection changes it.
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw DbError(message, rc);
}

int64_t Statement::execute() {
  while (step()) {
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE: an INSERT OR IGNORE that skips
  // its row gives 0, but a SELECT or CREATE leaves the count of an earlier statement standing.
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::get_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::get_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

std::string Statement::get_text(int column) const {
  if (is_null(column)) {
    throw DbError("Invalid column type Null at index: " + std::to_string(column) + ", name: " + column_name(column),
                  SQLITE_MISMATCH);
  }
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // The byte count is asked for after sqlite3_column_text, so it measures the UTF-8 form just
  // fetched. Using it keeps zero bytes inside the text.
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
}
std::optional<std::string> Statement::get_opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return get_text(column);
}
std::optional<int64_t> Statement::get_opt_int(int column) const {
  if (is_null(column)) return std::nullopt;
  return get_int(column);
}
std::optional<double> Statement::get_opt_double(int column) const {
  if (is_null(column)) return std::nullopt;
  return get_double(column);
}

std::unique_ptr<Connection> Connection::open_raw(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed; the
    // message is copied first because it belongs to that handle. The handle is null when there was
    // no memory for it.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw DbError(message, rc);
  }
  sqlite3_extended_result_codes(db, 1);
  // Callers bind long id lists; the limit they rely on is SQLite's newer default.
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // The cached handles have no other owner, so they are finalised here, before the close.
  // sqlite3_close_v2 puts off the real close while other statements are still unfinalised.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.first);
  sqlite3_close_v2(db_);
}

void Connection::throw_error(int rc) const { throw DbError(sqlite3_errmsg(db_), rc); }

// Stops at the first statement that fails. Those before it stay in effect unless the caller has a
// transaction open to roll back.
void Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DbError(text, rc);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_error(rc);
  return Statement(db_, stmt, true);
}

// The cache is keyed by the exact SQL text, and one text has one handle. Finish with a statement
// before asking for the same text again, as both would step and bind the same handle.
Statement Connection::prepare_cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // Splicing moves the list node without invalidating the iterator stored in cache_.
    lru_.splice(lru_.begin(), lru_, it->second.second);
    return Statement(db_, it->second.first, false);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) throw_error(rc);
  // The new statement is compiled first, so SQL with an error costs no cache entry. With 16
  // entries held, a 17th text drops the one at the back of lru_. The map entry goes before the
  // list node, and both must go to stay in step.
  if (cache_.size() >= kCacheCapacity) {
    auto oldest = cache_.find(lru_.back());
    sqlite3_finalize(oldest->second.first);
    cache_.erase(oldest);
    lru_.pop_back();
  }
  lru_.push_front(sql);
  cache_.emplace(sql, std::make_pair(stmt, lru_.begin()));
  return Statement(db_, stmt, false);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::optional<int64_t> Statement::step_int() {
  if (!step()) return std::nullopt;
  return get_int(0);
}

std::optional<int64_t> Connection::query_int(std::string_view sql) { return prepare(sql).step_int(); }

// No row and a NULL in the first column both give none, whereas query_int reads a NULL as 0.
std::optional<std::string> Connection::query_text(std::string_view sql) {
  Statement stmt = prepare(sql);
  if (!stmt.step()) return std::nullopt;
  return stmt.get_opt_text(0);
}

// If BEGIN fails the constructor throws, and the destructor, with its ROLLBACK, does not run.
Transaction::Transaction(Connection& conn, const char* begin) : conn_(conn) { conn_.execute_batch(begin); }

Transaction::~Transaction() {
  if (!done_) {
    // An exception leaving a destructor would end the program. ROLLBACK can fail simply because
    // SQLite has already rolled the transaction back after an error.
    try {
      conn_.execute_batch("ROLLBACK");
    } catch (...) {
      let_go("a destructor has no one to tell of a failed rollback");
    }
  }
}

void Transaction::commit() {
  conn_.execute_batch("COMMIT");
  // Set only once COMMIT has succeeded, so a commit that fails, for instance on a busy catalogue,
  // is still rolled back by the destructor.
  done_ = true;
}

std::string numbered_placeholders(size_t count) {
  std::string out;
  for (size_t i = 1; i <= count; ++i) out += (i > 1 ? ",?" : "?") + std::to_string(i);
  return out;
}

// A count of 3 gives "?,?,?", 5 characters within the 6 reserved; 0 gives an empty text, and
// SQLite accepts the resulting IN () as matching nothing.
std::string placeholders(size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

void bind_ids(Statement& stmt, std::span<const int64_t> ids) {
  for (size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
}

std::string json_id_list(std::span<const int64_t> ids) {
  std::string list = "[";
  for (int64_t id : ids) {
    // A length above 1 means an id already follows the bracket: 3 and 7 give "[3,7]", and no ids
    // give "[]".
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  return list + ']';
}

bool schema_has_all(Connection& conn, std::span<const std::string_view> names) {
  Statement stmt = conn.prepare_cached("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" +
                                      placeholders(names.size()) + ")");
  for (size_t i = 0; i < names.size(); ++i) stmt.bind(static_cast<int>(i + 1), std::string(names[i]));
  // The names must be distinct: one given twice is counted once in the schema, so the count would
  // fall short and the answer be false.
  return stmt.step_int() == static_cast<int64_t>(names.size());
}

}  // namespace velvio::db
