#pragma once
// The perceptual-hash columns of the media table: the photos waiting for a hash, the stored hash
// texts, and the hashed photos the duplicate scan compares. Each statement runs on the connection
// given and fails with DbError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/media_processing.h"
#include "db/sqlite.h"

namespace velvio::db {

// Up to `limit` photos with a thumbnail and no hash, outside the trash, in id order.
std::vector<MediaPath> select_unhashed_photos(Connection& conn, int64_t limit);
// Photos with a thumbnail and no hash, outside the trash and not empty.
int64_t count_unhashed_photos(Connection& conn);
// Stores the hash text (or the failure marker) of one item.
void store_perceptual_hash(Connection& conn, int64_t media_id, const std::string& hash_text);

struct HashWrite {
  int64_t media_id = 0;
  std::string hash_text;
};
struct RefusedWrite {
  int64_t media_id = 0;
  std::string reason;
};
// Stores a batch of hash texts in one transaction (one commit, not one per row). A row the
// catalogue refuses stays unwritten and is returned with the reason; a failure that ends the
// transaction (a full disk, for one) leaves the whole batch unwritten and is returned for each row.
std::vector<RefusedWrite> store_perceptual_hashes(Connection& conn, const std::vector<HashWrite>& writes);

// A hashed photo with the columns the duplicate scan compares.
struct HashedPhoto {
  int64_t id = 0;
  std::string hash;
  int64_t file_size = 0;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<std::string> date_taken;
};
// The items outside the trash with a hash that is not the failure marker, in id order.
std::vector<HashedPhoto> load_hashed_photos(Connection& conn);

}  // namespace velvio::db
