#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <fmt/format.h>

#include "db/settings.h"
#include "image/jpeg.h"
#include "services/jobs/job_runner.h"
#include "services/thumbnails/cache_paths.h"
#include "services/duplicates.h"
#include "services/phash_job.h"
#include "services/thumbnails/thumbnail.h"
#include "support/event_gate.h"
#include "support/full_catalogue.h"
#include "support/image_fixtures.h"
#include "support/media_catalogue.h"
#include "core/error.h"

using namespace velvio;
using namespace velvio::services;

namespace {

// A catalogue where the job finds it; photos are added with their thumbnail made.
struct HashLibrary : test::MediaCatalogue {
  int64_t add(const std::string& name, const char* extra_columns = "", const char* extra_values = "") {
    auto conn = state.db->lock_write();
    conn->execute_batch(fmt::format(
        "INSERT INTO media (file_path, file_name, file_size, media_type, thumbnail_generated{}) "
        "VALUES ('/p/{}', '{}', 10, 'photo', TRUE{})",
        extra_columns, name, name, extra_values));
    return conn->last_insert_rowid();
  }
  std::optional<std::string> hash_of(int64_t id) {
    Json value = row(id, "perceptual_hash")[0];
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
  }
  int64_t pending() { return ok("get_phash_pending_count").get<int64_t>(); }
  Json run(int64_t batch_size, const PerceptualHasher& hasher) {
    state.jobs->run_here(state, hash_generation_job(batch_size, hasher));
    return events->payloads("hash-complete").back();
  }
};

// Hashes to the file name's first seven letters; names starting with "bad" fail.
std::string fake_hash(const HashItem& item, const std::optional<std::string>&) {
  std::string name = item.file_path.substr(3);
  if (name.starts_with("bad")) throw Error("Failed to open image: " + item.file_path);
  return name.substr(0, 7);
}

Json hash_progress(int64_t total, int64_t completed, int64_t failed) {
  return Json{{"total", total}, {"completed", completed}, {"failed", failed}, {"current_file", ""}};
}

}  // namespace

TEST(HashJob, HashesPendingPhotosAndStoresFailures) {
  HashLibrary lib;
  std::vector<int64_t> good, bad;
  for (int i = 0; i < 108; ++i) good.push_back(lib.add(fmt::format("good{:03}.jpg", i)));
  for (int i = 0; i < 12; ++i) bad.push_back(lib.add(fmt::format("bad{:02}.jpg", i)));
  // Not selected: no thumbnail, a video, in the trash, already hashed or failed.
  int64_t no_thumb = lib.add("nothumb.jpg");
  lib.execute("UPDATE media SET thumbnail_generated = FALSE WHERE id = " + std::to_string(no_thumb));
  int64_t video = lib.add("video.mp4");
  lib.execute("UPDATE media SET media_type = 'video' WHERE id = " + std::to_string(video));
  int64_t trashed = lib.add("trashed.jpg", ", is_deleted", ", TRUE");
  int64_t done = lib.add("done.jpg", ", perceptual_hash", ", 'AAAAAAA'");
  int64_t failed_before = lib.add("failed.jpg", ", perceptual_hash", ", 'FAILED'");
  // Selected although empty; not counted as pending.
  int64_t empty = lib.add("goodempty.jpg");
  lib.execute("UPDATE media SET file_size = 0 WHERE id = " + std::to_string(empty));
  EXPECT_EQ(lib.pending(), 120);

  Json summary = lib.run(kUnlimitedHashBatch, fake_hash);
  EXPECT_EQ(summary["total"], 121);
  EXPECT_EQ(summary["computed"], 109);
  EXPECT_EQ(summary["failed"], 12);
  EXPECT_EQ(summary["errors"].size(), 10u);
  for (const auto& text : summary["errors"]) {
    EXPECT_TRUE(std::regex_match(text.get<std::string>(), std::regex(R"(\d+: Failed to open image: /p/bad\d\d\.jpg)")))
        << text;
  }
  EXPECT_FALSE(lib.state.jobs->running(JobKind::HashGeneration));

  auto events = lib.events->payloads("hash-progress");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], hash_progress(121, 0, 0));
  std::set<int64_t> completed;
  for (size_t i = 1; i < events.size(); ++i) completed.insert(events[i]["completed"].get<int64_t>());
  EXPECT_EQ(completed, (std::set<int64_t>{50, 100, 121}));

  EXPECT_EQ(lib.hash_of(good[5]), "good005");
  EXPECT_EQ(lib.hash_of(empty), "goodemp");
  for (int64_t id : bad) EXPECT_EQ(lib.hash_of(id), "FAILED");
  EXPECT_EQ(lib.hash_of(no_thumb), std::nullopt);
  EXPECT_EQ(lib.hash_of(video), std::nullopt);
  EXPECT_EQ(lib.hash_of(trashed), std::nullopt);
  EXPECT_EQ(lib.hash_of(done), "AAAAAAA");
  EXPECT_EQ(lib.hash_of(failed_before), "FAILED");
  EXPECT_EQ(lib.pending(), 0);
}

TEST(HashJob, EmptyBatchesSendOnlyTheZeroSummary) {
  for (int64_t batch : {int64_t{0}, kUnlimitedHashBatch}) {
    HashLibrary lib;
    if (batch == 0) lib.add("good.jpg");
    EXPECT_EQ(lib.run(batch, fake_hash),
              (Json{{"total", 0}, {"computed", 0}, {"failed", 0}, {"errors", Json::array()}}));
    EXPECT_TRUE(lib.events->payloads("hash-progress").empty());
  }
}

// A batch's hashes are written in one transaction: a refused row is that row's failure alone, but
// a failure that rolls the transaction back leaves the whole batch pending, each row with the reason.
TEST(HashJob, AWriteFailureThatEndsTheTransactionLeavesTheBatchPending) {
  for (const char* action : {"ABORT", "ROLLBACK"}) {
    HashLibrary lib;
    for (int i = 0; i < 3; ++i) lib.add(fmt::format("good{}.jpg", i));
    lib.execute(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE OF perceptual_hash ON media WHEN OLD.id = 2 "
                            "BEGIN SELECT RAISE({}, 'write refused'); END;",
                            action));
    Json summary = lib.run(3, fake_hash);
    const bool whole_batch = std::string(action) == "ROLLBACK";
    EXPECT_EQ(summary["errors"].size(), whole_batch ? 3u : 1u) << action;
    EXPECT_EQ(lib.hash_of(1).has_value(), !whole_batch) << action;
    EXPECT_EQ(lib.hash_of(2), std::nullopt) << action;
    EXPECT_EQ(lib.hash_of(3).has_value(), !whole_batch) << action;
    EXPECT_EQ(summary["computed"], whole_batch ? 0 : 2) << action;
    EXPECT_EQ(summary["failed"], whole_batch ? 3 : 1) << action;
  }
}

// On a full catalogue disk nothing is stored, and nothing counts as computed.
TEST(HashJob, AFullCatalogueDiskComputesNothing) {
  HashLibrary lib;
  for (int i = 0; i < 4; ++i) lib.add(fmt::format("good{}.jpg", i));
  Json summary;
  {
    test::FullCatalogueDisk full;
    summary = lib.run(4, fake_hash);
  }
  EXPECT_EQ(summary["computed"], 0);
  EXPECT_EQ(summary["failed"], 4);
  ASSERT_FALSE(summary["errors"].empty());
  EXPECT_NE(summary["errors"][0].get<std::string>().find("database or disk is full"), std::string::npos) << summary.dump();
  EXPECT_EQ(lib.pending(), 4);
}

TEST(HashJob, BatchSizeSharedRootAndWriteFailures) {
  HashLibrary lib;
  for (int i = 0; i < 5; ++i) lib.add(fmt::format("good{}.jpg", i));
  db::set_setting(*lib.state.db->lock_write(), "sync_shared_root", "/shared/root");
  lib.execute(
      "CREATE TRIGGER refuse BEFORE UPDATE OF perceptual_hash ON media WHEN OLD.id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'write refused'); END;");
  std::vector<std::optional<std::string>> roots;
  std::mutex mutex;
  auto hasher = [&](const HashItem& item, const std::optional<std::string>& root) {
    std::lock_guard lock(mutex);
    roots.push_back(root);
    return fake_hash(item, root);
  };
  Json summary = lib.run(3, hasher);
  // A hash the catalogue refused is that item's failure; the row stays pending.
  EXPECT_EQ(summary, (Json{{"total", 3}, {"computed", 2}, {"failed", 1}, {"errors", {"DB update failed for 2: write refused"}}}));
  // The root as the thumbnail job reads it, so both find the same thumbnails.
  EXPECT_EQ(roots, (std::vector<std::optional<std::string>>(3, "\\shared\\root\\")));
  EXPECT_EQ(lib.hash_of(2), std::nullopt);
  EXPECT_EQ(lib.hash_of(4), std::nullopt);  // beyond the batch
  EXPECT_EQ(lib.pending(), 3);
}

// ---- Hashing real files

namespace {

// Brighter to the right and downwards (every bit set), or darker (no bit set); neighbouring cells
// differ by many levels, so even a JPEG copy keeps every bit.
image::Image slope(bool rising) {
  image::Image picture(60, 40, 3);
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 60; ++x) {
      auto v = static_cast<uint8_t>(rising ? 10 + 3 * x + y : 245 - 3 * x - y);
      std::fill_n(picture.at(x, y), 3, v);
    }
  return picture;
}
constexpr const char* kRising = "//////8";
constexpr const char* kFalling = "AAAAAAA";

}  // namespace

TEST(ComputePerceptualHash, ThumbnailFirstThenTheFileByItsExtension) {
  HashLibrary lib;
  auto photos = lib.dir / "photos";
  std::filesystem::create_directories(photos);
  const std::string png = (photos / "a.png").string();
  test::write_bytes(png, test::encode_png(slope(false)));
  EXPECT_EQ(compute_perceptual_hash({7, png}, std::nullopt), kFalling);  // no thumbnail yet

  auto thumbnail = thumbnail_path(cache_location(png, std::nullopt), 7);
  image::save_jpeg(slope(true), 90, thumbnail);
  EXPECT_EQ(compute_perceptual_hash({7, png}, std::nullopt), kRising);

  // Under a shared root the thumbnail lives in the root's .velvio folder.
  const std::string root = (lib.dir / "root").string();
  const std::string shared = (lib.dir / "root" / "2020" / "b.png").string();
  std::filesystem::create_directories(lib.dir / "root" / "2020");
  test::write_bytes(shared, test::encode_png(slope(false)));
  EXPECT_EQ(compute_perceptual_hash({8, shared}, root), kFalling);
  auto shared_thumbnail = thumbnail_path(cache_location(shared, root), 8);
  EXPECT_EQ(shared_thumbnail.string().rfind(root + "/.velvio/thumbnails/", 0), 0u) << shared_thumbnail;
  std::filesystem::create_directories(shared_thumbnail.parent_path());
  image::save_jpeg(slope(true), 90, shared_thumbnail);
  EXPECT_EQ(compute_perceptual_hash({8, shared}, root), kRising);

  // The format comes from the name: an unknown extension, or PNG bytes named .jpg, fail.
  struct Bad {
    std::string name;
    bool write;
  };
  for (const Bad& bad : {Bad{"c.xyz", true}, Bad{"d.jpg", true}, Bad{"missing.png", false}}) {
    const std::string path = (photos / bad.name).string();
    if (bad.write) test::write_bytes(path, test::encode_png(slope(true)));
    try {
      compute_perceptual_hash({99, path}, std::nullopt);
      ADD_FAILURE() << bad.name << " was hashed";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to open image: " + path);
    }
  }
}

TEST(HashCommands, OneRunAtATimeAndRealFiles) {
  HashLibrary lib;
  auto photos = lib.dir / "photos";
  std::filesystem::create_directories(photos);
  test::write_bytes(photos / "a.png", test::encode_png(slope(true)));
  test::write_bytes(photos / "b.xyz", test::encode_png(slope(true)));
  int64_t a = lib.add("a.png"), b = lib.add("b.xyz");
  lib.execute("UPDATE media SET file_path = '" + photos.string() + "/' || file_name");
  EXPECT_EQ(lib.pending(), 2);

  test::EventGate gate(*lib.events, "hash-progress");
  lib.ok("compute_phashes", {{"batchSize", nullptr}});
  ASSERT_TRUE(gate.wait_until_held());
  EXPECT_EQ(lib.error("compute_phashes"), "Hash generation already in progress");
  gate.open();
  Json summary = lib.events->wait_for("hash-complete").value();
  EXPECT_EQ(summary["computed"], 1);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["errors"], (Json{fmt::format("{}: Failed to open image: {}/b.xyz", b, photos.string())}));
  EXPECT_EQ(lib.hash_of(a), kRising);
  EXPECT_EQ(lib.hash_of(b), "FAILED");
  EXPECT_EQ(lib.pending(), 0);
}

// Files that no decoder reads all get the placeholder thumbnail; its hash would make them copies
// of one another. Each gets the failure marker instead and the duplicate scan leaves them alone.
TEST(HashJob, UnreadableFilesAreFailuresNotCopiesOfThePlaceholder) {
  HashLibrary lib;
  std::vector<uint8_t> garbage(100);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  auto png = test::encode_png(slope(true));
  png.resize(100);  // cut inside the header: no picture left to read
  struct Unreadable {
    std::string name;
    std::vector<uint8_t> bytes;
  } files[] = {{"garbage.jpg", garbage}, {"cut.png", png}};

  std::vector<int64_t> ids;
  for (const auto& file : files) {
    test::write_bytes(lib.dir / file.name, file.bytes);
    int64_t id = lib.add_media(file.name);
    const std::string path = (lib.dir / file.name).string();
    generate_thumbnail(path, thumbnail_path(cache_location(path, std::nullopt), id), false, std::nullopt);
    ids.push_back(id);
  }
  lib.execute("UPDATE media SET thumbnail_generated = TRUE");
  // A readable photo beside them still hashes from its thumbnail.
  test::write_bytes(lib.dir / "good.png", test::encode_png(slope(false)));
  int64_t good = lib.add_media("good.png");
  lib.execute("UPDATE media SET thumbnail_generated = TRUE");
  image::save_jpeg(slope(true), 90, thumbnail_path(cache_location((lib.dir / "good.png").string(), std::nullopt), good));

  Json summary = lib.run(kUnlimitedHashBatch, compute_perceptual_hash);
  EXPECT_EQ(summary["computed"], 1);
  EXPECT_EQ(summary["failed"], 2);
  for (int64_t id : ids) EXPECT_EQ(lib.hash_of(id), "FAILED") << id;
  EXPECT_EQ(lib.hash_of(good), kRising);

  lib.state.jobs->run_here(lib.state, duplicate_scan_job(kDefaultDuplicateThreshold));
  EXPECT_EQ(lib.events->payloads("duplicate-scan-complete").back()["groups_found"], 0);
  EXPECT_EQ(lib.state.db->lock_read()->query_int("SELECT COUNT(*) FROM duplicate_members"), 0);
}

// A run killed part-way keeps what it made: the hashes are stored chunk by chunk as the run goes,
// so when the last chunk begins, every hash before it is in the catalogue already.
TEST(HashJob, HashesAreStoredChunkByChunkSoAKilledRunKeepsThem) {
  HashLibrary lib;
  const size_t count = 2 * kHashStoreBatch + kHashStoreBatch / 2;
  {
    auto conn = lib.state.db->lock_write();
    db::Transaction transaction(*conn);
    for (size_t i = 0; i < count; ++i) {
      conn->execute_batch(fmt::format("INSERT INTO media (file_path, file_name, file_size, media_type, "
                                      "thumbnail_generated) VALUES ('/p/good{0:05}.jpg', 'good{0:05}.jpg', 10, 'photo', TRUE)",
                                      i));
    }
    transaction.commit();
  }
  std::atomic<size_t> calls{0};
  std::optional<int64_t> stored_when_last_chunk_began;
  Json summary = lib.run(kUnlimitedHashBatch, [&](const HashItem& item, const std::optional<std::string>& root) {
    if (++calls == 2 * kHashStoreBatch + 1) {
      stored_when_last_chunk_began =
          lib.state.db->open_job_connection()->query_int("SELECT COUNT(*) FROM media WHERE perceptual_hash IS NOT NULL");
    }
    return fake_hash(item, root);
  });
  EXPECT_EQ(stored_when_last_chunk_began, int64_t(2 * kHashStoreBatch));
  EXPECT_EQ(summary["computed"], int64_t(count));
  EXPECT_EQ(lib.pending(), 0);
}
