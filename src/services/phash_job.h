#pragma once
// The perceptual-hash job: hashes the photos that have a thumbnail but no hash yet, preferably
// from the thumbnail, on a thread of its own and the data-parallel pool, and stores each hash
// text (or "FAILED") in the item's row. Progress goes out as `hash-progress`, the end as
// `hash-complete`.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/app_state.h"
#include "db/sqlite.h"
#include "services/job.h"

namespace velvio::services {

inline constexpr int64_t kUnlimitedHashBatch = 9223372036854775807;

struct HashItem {
  int64_t id = 0;
  std::string file_path;
};

struct HashSummary {
  int64_t total = 0;
  int64_t computed = 0;
  int64_t failed = 0;
  std::vector<std::string> errors;  // at most 10
};
void to_json(Json& j, const HashSummary& s);

// Hashes one item (its thumbnail when there is one, else its own file); throws Error with the
// failure text.
using PerceptualHasher = std::function<std::string(const HashItem&, const std::optional<std::string>& shared_root)>;

// The hash text of one item, from its thumbnail when that file exists, else from its own file,
// decoded by the format its name's extension gives, without EXIF orientation. Throws Error
// "Failed to open image: {}" with the path of the picture that was tried.
std::string compute_perceptual_hash(const HashItem& item, const std::optional<std::string>& shared_root);

// Photos with a thumbnail and no hash, outside the trash and not empty.
int64_t get_phash_pending_count(db::Connection& conn);

// The job's process-wide flag.
JobFlag& hash_generation_flag();

// Starts a run on a new thread; false when one is already running.
bool start_hash_generation(int64_t batch_size, const AppState& app);

// A whole run on the calling thread; clears the flag and then sends `hash-complete` on every path.
void run_hash_batch(int64_t batch_size, const AppState& app,
                    const PerceptualHasher& hasher = compute_perceptual_hash);

}  // namespace velvio::services
