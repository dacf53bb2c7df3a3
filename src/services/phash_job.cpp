#include "services/phash_job.h"

#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "image/decode.h"
#include "image/phash.h"
#include "services/cache_paths.h"
#include "services/thumbnail_job.h"
#include "utils/file_io.h"
#include "db/settings.h"
#include "utils/shared_root.h"

namespace velvio::services {
namespace {

constexpr size_t kMaxErrors = 10;

// The error list shared by the workers and the writing pass: the first ten texts are kept.
class ErrorList {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    if (texts_.size() < kMaxErrors) texts_.push_back(std::move(text));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::move(texts_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

std::vector<HashItem> select_items(db::Connection& conn, int64_t batch_size) {
  db::Statement stmt = conn.prepare(
      "SELECT id, file_path FROM media\n"
      "         WHERE perceptual_hash IS NULL AND thumbnail_generated = TRUE AND media_type = 'photo' AND "
      "is_deleted = FALSE\n"
      "         ORDER BY id\n"
      "         LIMIT ?1");
  stmt.bind(1, batch_size);
  std::vector<HashItem> items;
  while (stmt.step()) items.push_back({stmt.get_int(0), stmt.get_text(1)});
  return items;
}

// The setting `sync_shared_root`, read on a short-lived connection of its own the way the
// thumbnail job reads it (so both find the same thumbnail); none on any failure.
std::optional<std::string> read_root_setting() {
  try {
    auto conn = db::open_connection(db::get_db_path());
    return db::read_shared_root(*conn);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Result {
  int64_t id = 0;
  std::optional<std::string> hash;
};

HashSummary hash_batch(int64_t batch_size, const AppState& app, const PerceptualHasher& hasher, ErrorList& errors) {
  HashSummary summary;
  std::filesystem::path db_path;
  try {
    db_path = db::get_db_path();
  } catch (const std::exception& e) {
    errors.add(fmt::format("Failed to get database path: {}", e.what()));
    return summary;
  }
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_connection(db_path);
  } catch (const std::exception& e) {
    errors.add(fmt::format("Failed to create database connection: {}", e.what()));
    return summary;
  }
  std::vector<HashItem> items;
  try {
    items = select_items(*conn, batch_size);
  } catch (const std::exception& e) {
    errors.add(fmt::format("Database error: {}", e.what()));
    return summary;
  }
  if (items.empty()) return summary;

  const int64_t total = static_cast<int64_t>(items.size());
  emit_quietly(app, "hash-progress", ThumbnailProgress{total, 0, 0, ""});
  const std::optional<std::string> shared_root = read_root_setting();

  std::atomic<int64_t> computed{0}, failed{0}, completed{0};
  std::vector<Result> results;
  std::mutex results_mutex;
  for_each_on_pool(items.size(), [&](size_t i) {
    const HashItem& item = items[i];
    Result result{item.id, std::nullopt};
    try {
      result.hash = hasher(item, shared_root);
      ++computed;
    } catch (const std::exception& e) {
      ++failed;
      errors.add(fmt::format("{}: {}", item.id, e.what()));
    } catch (...) {  // anything unexpected is this item's failure alone
      ++failed;
      errors.add(fmt::format("{}: unknown failure", item.id));
    }
    {
      std::lock_guard lock(results_mutex);
      results.push_back(std::move(result));
    }
    const int64_t done = ++completed;
    if (done % 50 == 0 || done == total) {
      emit_quietly(app, "hash-progress", ThumbnailProgress{total, done, failed.load(), ""});
    }
  });

  for (const Result& r : results) {
    try {
      conn->prepare_cached("UPDATE media SET perceptual_hash = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2")
          .bind_all(r.hash.value_or(image::kFailedHash), r.id)
          .execute();
    } catch (const std::exception& e) {
      errors.add(fmt::format("DB update failed for {}: {}", r.id, e.what()));
    }
  }
  summary.total = total;
  summary.computed = computed.load();
  summary.failed = failed.load();
  return summary;
}

}  // namespace

std::string compute_perceptual_hash(const HashItem& item, const std::optional<std::string>& shared_root) {
  // The thumbnail where the thumbnail job put it, when it is there.
  std::filesystem::path chosen = item.file_path;
  try {
    std::filesystem::path thumbnail = thumbnail_path(cache_location(item.file_path, shared_root), item.id);
    std::error_code ec;
    if (std::filesystem::exists(thumbnail, ec)) chosen = thumbnail;
  } catch (const std::exception&) {
    // No thumbnail location: the item's own file.
  }
  const image::Format format = image::decoder_for(image::format_for_path(chosen.native()));
  if (format == image::Format::Unknown) throw Error(fmt::format("Failed to open image: {}", chosen.string()));
  image::Image picture;
  try {
    picture = image::decode_image(utils::read_file_bytes(chosen), format);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to open image: {}", chosen.string()), {e.what()});
  }
  return image::perceptual_hash_text(
      image::PixelView{picture.width, picture.height, picture.channels, picture.pixels.data()});
}

void to_json(Json& j, const HashSummary& s) {
  j = Json{{"total", s.total}, {"computed", s.computed}, {"failed", s.failed}, {"errors", s.errors}};
}

int64_t get_phash_pending_count(db::Connection& conn) {
  return conn
      .query_int(
          "SELECT COUNT(*) FROM media WHERE perceptual_hash IS NULL AND thumbnail_generated = TRUE AND media_type = "
          "'photo' AND is_deleted = FALSE AND file_size > 0")
      .value_or(0);
}

JobFlag& hash_generation_flag() {
  static JobFlag flag;
  return flag;
}

void run_hash_batch(int64_t batch_size, const AppState& app, const PerceptualHasher& hasher) {
  ErrorList errors;
  HashSummary summary;
  try {
    summary = hash_batch(batch_size, app, hasher, errors);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Hash generation stopped: {}", e.what());
  } catch (...) {
    log::error(log::target::kCommands, "Hash generation stopped by an unexpected failure");
  }
  summary.errors = errors.take();
  hash_generation_flag().release();
  emit_quietly(app, "hash-complete", summary);
}

bool start_hash_generation(int64_t batch_size, const AppState& app) {
  return start_job(hash_generation_flag(), [batch_size, app] { run_hash_batch(batch_size, app); });
}

}  // namespace velvio::services
