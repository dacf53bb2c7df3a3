#pragma once
// The perceptual-hash job: hashes the photos that have a thumbnail but no hash yet, preferably
// from the thumbnail, on the job runner and the data-parallel pool, and stores each hash text (or
// "FAILED") in the item's row. Progress goes out as `hash-progress`, the end as `hash-complete`.
// A stop skips the items not begun; the hashes made are still stored. They are stored in chunks
// as the run goes, so a killed run leaves all but its last chunk stored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/app_state.h"
#include "db/media_processing.h"
#include "services/jobs/job_runner.h"

namespace velvio::services {

inline constexpr int64_t kUnlimitedHashBatch = 9223372036854775807;
// The hashes of a run are stored this many at a time, each chunk once the pool has made it.
inline constexpr size_t kHashStoreBatch = 500;

// A photo to hash: its id and file.
using HashItem = db::MediaPath;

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

// The hash text of one item, from its thumbnail when that file exists and is not the placeholder
// of an unreadable file, else from its own file, decoded by the format its name's extension gives,
// without EXIF orientation. Throws Error "Failed to open image: {}" with the path of the picture
// that was tried.
std::string compute_perceptual_hash(const HashItem& item, const std::optional<std::string>& shared_root);

// The job (kind HashGeneration), for the runner: it sends `hash-complete` on every path.
Job hash_generation_job(int64_t batch_size, PerceptualHasher hasher = compute_perceptual_hash);

// Starts a run on the state's job runner; false when one is already running. Any thread.
bool start_hash_generation(int64_t batch_size, const AppState& app);

}  // namespace velvio::services
