// The sync settings; see config.h.
#include "sync/config.h"

#include <charconv>

#include "db/settings.h"
#include "db/sources.h"

namespace velvio::sync {
namespace {

// The last component of the root ("Shared" of "/home/a/Shared/"), or none.
std::optional<std::string> root_display_name(const std::string& root) {
  // Trailing separators are skipped first. For "/home/a/Shared/", end is 13 (the "d") and start
  // becomes 8, which gives six characters. A root made only of separators has no name.
  size_t end = root.find_last_not_of("/\\");
  if (end == std::string::npos) return std::nullopt;
  size_t start = root.find_last_of("/\\", end);
  start = start == std::string::npos ? 0 : start + 1;
  return root.substr(start, end - start + 1);
}

}  // namespace

std::optional<int64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // std::from_chars takes a leading "-" but not a "+", so "+42" is parsed as "42" while "-7" keeps
  // its sign.
  std::string digits = (text[0] == '-' ? "-" : "") + std::string(text.substr(start));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits were checked above, so what fails here is the range: "9223372036854775808" is one
  // past the largest int64_t and gives none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<bool> setting_is_true(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // The comparison is exact, so "True" and "1" both read as false.
  return *value == "true";
}

std::optional<SyncConfig> load_sync_config(db::Connection& conn) {
  return sync_db_work([&]() -> std::optional<SyncConfig> {
    auto server_url = db::get_setting(conn, db::setting::kSyncServerUrl);
    auto device_uuid = db::get_setting(conn, db::setting::kDeviceUuid);
    // Only absence counts as not configured; a setting stored as an empty string passes.
    if (!server_url || !device_uuid) return std::nullopt;
    SyncConfig config;
    config.server_url = std::move(*server_url);
    config.device_uuid = std::move(*device_uuid);
    config.device_name = db::get_setting(conn, db::setting::kDeviceName).value_or("");
    // An absent, malformed or out-of-range id all end as 0.
    config.device_remote_id =
        parse_decimal(db::get_setting(conn, db::setting::kDeviceRemoteId).value_or("")).value_or(0);
    config.sync_enabled = setting_is_true(db::get_setting(conn, db::setting::kSyncEnabled)).value_or(false);
    config.shared_root = db::get_setting(conn, db::setting::kSyncSharedRoot);
    // This read throws db::DbError by itself; the surrounding sync_db_work turns it into
    // SyncError.
    config.last_change_id = stored_last_change_id(conn);
    return config;
  });
}

std::string user_text(const std::exception& e) {
  const auto* sync_error = dynamic_cast<const SyncError*>(&e);
  // The cast gives null for any other exception type, which then keeps its own text.
  return sync_error && sync_error->status() == SyncError::kBadReply ? kBadReplyText : e.what();
}

int64_t stored_last_change_id(db::Connection& conn) {
  return parse_decimal(db::get_setting(conn, db::setting::kSyncLastChangeId).value_or("")).value_or(0);
}

bool initial_push_done(db::Connection& conn) {
  try {
    // An absent setting compares unequal to "true", so it counts as not done.
    return db::get_setting(conn, db::setting::kSyncInitialPushDone) == "true";
  } catch (const std::exception&) {
    return false;
  }
}

void throw_if_stopped(const std::atomic<bool>& running) {
  // The error keeps status 0, so server_unavailable() is false and a stop does not pass for an
  // outage.
  if (!running.load(std::memory_order_relaxed)) throw SyncError("Sync stopped");
}

int64_t shared_root_source_id(db::Connection& conn, const std::string& shared_root) {
  return sync_db_work([&] {
    // The lookup comes first so that repeated calls return the same source instead of inserting
    // another.
    if (auto source = db::get_source_by_path(conn, shared_root)) return source->id;
    return db::insert_source(conn, shared_root, root_display_name(shared_root));
  });
}

std::unique_ptr<db::Connection> open_sync_connection(const db::Database& database) {
  try {
    return database.open_job_connection();
  } catch (const std::exception& e) {
    // Every std::exception is caught here, not just db::DbError as in sync_db_work, and the text
    // gets its own prefix.
    throw SyncError(std::string("DB conn error: ") + e.what());
  }
}

void store_last_change_id(db::Connection& conn, int64_t change_id) {
  // The id is not compared with the stored one, so a lower id moves the feed position back.
  sync_db_work([&] { db::set_setting(conn, db::setting::kSyncLastChangeId, std::to_string(change_id)); });
}

}  // namespace velvio::sync
