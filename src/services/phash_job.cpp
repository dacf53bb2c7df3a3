// The perceptual-hash job: see phash_job.h.
#include "services/phash_job.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/hashes.h"
#include "image/decode.h"
#include "image/phash.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"
#include "services/jobs/pool.h"
#include "services/jobs/progress.h"
#include "services/thumbnails/thumbnail.h"
#include "services/thumbnails/thumbnail_job.h"
#include "platform/file_io.h"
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

// The setting `sync_shared_root`, read the way the thumbnail job reads it (so both find the same
// thumbnail); none on any failure.
std::optional<std::string> read_root_setting(db::Connection& conn) {
  try {
    return db::read_shared_root(conn);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Result {
  int64_t id = 0;
  std::optional<std::string> hash;
};

// Stores a chunk's hashes (the failure marker for those that failed). A hash the catalogue did not
// take (a full disk...) is that item's failure, not a computed one.
void store_results(db::Connection& conn, const std::vector<Result>& results, std::atomic<int64_t>& computed,
                   std::atomic<int64_t>& failed, ErrorList& errors) {
  std::vector<db::HashWrite> writes;
  writes.reserve(results.size());
  std::unordered_set<int64_t> hashed;
  for (const Result& r : results) {
    writes.push_back({r.id, r.hash.value_or(image::kFailedHash)});
    if (r.hash) hashed.insert(r.id);
  }
  for (const db::RefusedWrite& r : db::store_perceptual_hashes(conn, writes)) {
    errors.add(fmt::format("DB update failed for {}: {}", r.media_id, r.reason));
    if (hashed.count(r.media_id)) --computed, ++failed;
  }
}

// The run's counts; the errors go to `errors`.
HashSummary hash_batch(JobContext& job, int64_t batch_size, const PerceptualHasher& hasher, ErrorList& errors) {
  HashSummary summary;
  db::Connection& conn = job.connection();
  std::vector<HashItem> items;
  try {
    items = db::select_unhashed_photos(conn, batch_size);
  } catch (const std::exception& e) {
    errors.add(db::database_error_text(e.what()));
    return summary;
  }
  if (items.empty()) return summary;

  const int64_t total = static_cast<int64_t>(items.size());
  emit_quietly(job.app, Event::hash_progress, ThumbnailProgress{total, 0, 0, ""});
  const std::optional<std::string> shared_root = read_root_setting(conn);

  std::atomic<int64_t> computed{0}, failed{0}, completed{0};
  // The hashes are stored chunk by chunk as they are made, so a run that is stopped, or killed,
  // keeps what it made and a later run goes on with the rest.
  std::vector<Result> results;
  std::mutex results_mutex;
  for_each_on_pool_in_chunks(
      items.size(), kHashStoreBatch, job.stop,
      [&](size_t i) {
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
        if (is_progress_step(done, total, 50)) {
          emit_quietly(job.app, Event::hash_progress, ThumbnailProgress{total, done, failed.load(), ""});
        }
      },
      [&] {
        store_results(conn, results, computed, failed, errors);
        results.clear();
      });
  summary.total = total;
  summary.computed = computed.load();
  summary.failed = failed.load();
  return summary;
}

}  // namespace

namespace {

// The picture decoded by the format its name's extension gives. Throws Error "Failed to open
// image: {}".
image::Image decode_for_hash(const std::filesystem::path& path) {
  const image::Format format = image::decoder_for(image::format_for_path(path.native()));
  if (format == image::Format::Unknown) throw Error(fmt::format("Failed to open image: {}", path.string()));
  try {
    return image::decode_image_file(path, format);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to open image: {}", path.string()), {e.what()});
  }
}

std::string hash_of(const image::Image& picture) {
  return image::perceptual_hash_text(
      image::PixelView{picture.width, picture.height, picture.channels, picture.pixels.data()});
}

// Whether a thumbnail is the placeholder that stands for a file no decoder could read: its size
// and hash are those of the placeholder as the thumbnail job stores it.
bool is_placeholder(const image::Image& thumbnail, const std::string& hash) {
  static const image::Image& placeholder = stored_placeholder_thumbnail();
  static const std::string placeholder_hash = hash_of(placeholder);
  return thumbnail.width == placeholder.width && thumbnail.height == placeholder.height && hash == placeholder_hash;
}

// The item's thumbnail where the thumbnail job put it, when it is there.
std::optional<std::filesystem::path> existing_thumbnail(const HashItem& item,
                                                        const std::optional<std::string>& shared_root) {
  try {
    std::filesystem::path thumbnail = thumbnail_path(cache_location(item.file_path, shared_root), item.id);
    if (platform::file_metadata(thumbnail.native())) return thumbnail;
  } catch (const std::exception&) {
    let_go("no thumbnail location: the item's own file");
  }
  return std::nullopt;
}

}  // namespace

std::string compute_perceptual_hash(const HashItem& item, const std::optional<std::string>& shared_root) {
  if (auto thumbnail = existing_thumbnail(item, shared_root)) {
    image::Image picture = decode_for_hash(*thumbnail);
    std::string hash = hash_of(picture);
    // Every unreadable file shares the placeholder's hash: only the file itself can tell.
    if (!is_placeholder(picture, hash)) return hash;
  }
  return hash_of(decode_for_hash(item.file_path));
}

void to_json(Json& j, const HashSummary& s) {
  j = Json{{"total", s.total}, {"computed", s.computed}, {"failed", s.failed}, {"errors", s.errors}};
}

Job hash_generation_job(int64_t batch_size, PerceptualHasher hasher) {
  struct Shared {
    PerceptualHasher hasher;
    ErrorList errors;
    HashSummary summary;
  };
  auto shared = std::make_shared<Shared>();
  shared->hasher = std::move(hasher);
  return Job{"Hash generation", JobKind::HashGeneration,
             [shared, batch_size](JobContext& job) {
               shared->summary = hash_batch(job, batch_size, shared->hasher, shared->errors);
             },
             [shared](const AppState& app, const std::optional<std::string>& failure) {
               if (failure) shared->errors.add(*failure);
               HashSummary summary = shared->summary;
               summary.errors = shared->errors.take();
               emit_quietly(app, Event::hash_complete, summary);
             }};
}

bool start_hash_generation(int64_t batch_size, const AppState& app) {
  return app.jobs->start(app, hash_generation_job(batch_size));
}

}  // namespace velvio::services
