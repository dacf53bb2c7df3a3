#pragma once
// The sync settings, read afresh from the catalogue's settings table by every user (the sync task
// at the start of every cycle), and the small operations on them that sync shares. Runs on the
// caller's connection and thread; no lock of its own. Catalogue failures become SyncError with
// the text "DB error: {}".
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/sqlite.h"

namespace velvio::sync {

// A failure of a sync operation, as one text ("DB error: ...", "Network error: ..."), with where it
// came from for the callers that retry: `status` is the HTTP status of a refused request, kNoReply
// when the server could not be reached or its reply was cut short, kBadReply when its reply does
// not decode (garbage, an HTML page), and 0 for everything else (catalogue, payload).
class SyncError : public std::runtime_error {
 public:
  static constexpr int kNoReply = -1;
  static constexpr int kBadReply = -2;

  explicit SyncError(const std::string& text, int status = 0) : std::runtime_error(text), status_(status) {}
  explicit SyncError(const char* text, int status = 0) : std::runtime_error(text), status_(status) {}

  int status() const { return status_; }
  // The server is unreachable, busy or not answering as a sync server does (no reply, a reply that
  // does not decode, 5xx, 429): the same request may succeed later.
  bool server_unavailable() const {
    return status_ == kNoReply || status_ == kBadReply || status_ == 429 || status_ >= 500;
  }

 private:
  int status_ = 0;
};

// What the user reads (the status's last error, `sync-error`) of a reply that does not decode; the
// decoder's own words go to the log only.
inline constexpr const char* kBadReplyText = "The sync server sent a reply that is not what Velvio expects";

// The text of a failure as the user reads it: its own, or kBadReplyText for a reply that does not decode.
std::string user_text(const std::exception& e);

struct SyncConfig {
  std::string server_url;
  std::string device_uuid;
  std::string device_name;
  std::optional<std::string> shared_root;
  int64_t device_remote_id = 0;
  int64_t last_change_id = 0;
  bool sync_enabled = false;
};

// An optional "+" or "-", one or more digits and nothing else, within 64 signed bits; else none.
std::optional<int64_t> parse_decimal(std::string_view text);

// None when the setting is absent, else whether it is exactly "true".
std::optional<bool> setting_is_true(const std::optional<std::string>& value);

// None when `sync_server_url` or `device_uuid` is absent (sync is not configured). Only reads.
std::optional<SyncConfig> load_sync_config(db::Connection& conn);

// Whether `sync_initial_push_done` is exactly "true"; a failed read counts as not done.
bool initial_push_done(db::Connection& conn);

// The stored feed position: `sync_last_change_id` read as a decimal, 0 when absent or unreadable as
// a number. A catalogue failure throws db::DbError.
int64_t stored_last_change_id(db::Connection& conn);

// Writes `sync_last_change_id` as the decimal text of the id.
void store_last_change_id(db::Connection& conn, int64_t change_id);

// The id of the source whose path is the shared root exactly as stored; made (type "local", named
// after the root's last component) when missing. Throws SyncError("DB error: {}").
int64_t shared_root_source_id(db::Connection& conn, const std::string& shared_root);

// Ends a long sync step with SyncError("Sync stopped") once `running` has been cleared.
void throw_if_stopped(const std::atomic<bool>& running);

// A catalogue connection of the step's own; SyncError("DB conn error: {}") when none opens.
std::unique_ptr<db::Connection> open_sync_connection(const db::Database& database);

// Runs catalogue work, turning a catalogue failure into SyncError("DB error: {}") and passing
// the result through. A failure that a statement wrapped keeps the catalogue's reason ("Failed to
// insert source: database or disk is full").
template <typename F>
auto sync_db_work(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const db::DbError& e) {
    throw SyncError("DB error: " + message_with_reason(e));
  }
}

}  // namespace velvio::sync
