/*
 * Checks the duplicate scan, the grouping function beneath it and the commands that work on its
 * results. Most scan tests fill a Library with media rows, run the scan job on the calling thread,
 * then compare the stored groups, the summary event and the progress events. Rows are compared in
 * the order they were added, so the position of a photo decides which one becomes a group's seed.
 * The grouping function is also run on random lists next to a plain walk over all pairs, with
 * store failures steered by the shared variable `refusals`. Scans started through a command finish
 * in the background, so those tests wait for the completion event before they read the catalogue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <random>

#include <fmt/format.h>

#include "commands/registry.h"
#include "db/database.h"
#include "image/phash.h"
#include "services/duplicates.h"
#include "db/trash.h"
#include "services/jobs/job_runner.h"
#include "support/event_gate.h"
#include "support/full_catalogue.h"
#include "support/media_catalogue.h"

using namespace velvio;
using namespace velvio::services;
using Groups = std::vector<std::vector<int64_t>>;

namespace {

// A hash text: the 40 bits of `seed` with the listed bits flipped.
std::string hash_text(uint64_t seed, std::initializer_list<int> flipped = {}) {
  std::array<uint8_t, 5> bytes{};
  // The highest of the five bytes comes first: 0x123456789A gives 12 34 56 78 9A. Bits of the seed
  // above the fortieth are dropped.
  for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(seed >> (8 * (4 - i)));
  // Bit 0 is the top bit of the first byte, so bit 9 is mask 0x40 in the second. Positions must
  // lie in 0 to 39, and distinct positions give a distance equal to their number.
  for (int bit : flipped) bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  return image::encode_hash_text(bytes);
}

// Two default photos are duplicates of each other: equal hash and size, and no width or date that
// could tell them apart. Tests change single fields from there. An absent optional is stored as
// NULL.
struct Photo {
  std::optional<std::string> hash = hash_text(0x123456789A);
  int64_t size = 1000;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<std::string> date;
  std::optional<std::string> camera;
  bool favorite = false;
};

// A catalogue where the scan finds it, with photos added by their scan columns.
struct Library : test::MediaCatalogue {
  int count = 0;

  int64_t add(const Photo& p) {
    auto conn = state.db->lock_write();
    // The counter keeps paths distinct within one library. "/photos/" has eight characters, so
    // substr(8) below leaves the bare name, such as "1.jpg".
    std::string path = "/photos/" + std::to_string(++count) + ".jpg";
    conn->prepare(
            "INSERT INTO media (file_path, file_name, file_size, media_type, perceptual_hash, width, height, "
            "date_taken, camera_make, is_favorite) VALUES (?1, ?2, ?3, 'photo', ?4, ?5, ?6, ?7, ?8, ?9)")
        .bind_all(path, path.substr(8), p.size, p.hash, p.width, p.height, p.date, p.camera, p.favorite)
        .execute();
    // SQLite keeps the last row id per connection, so it is asked of the connection that made the
    // insert.
    return conn->last_insert_rowid();
  }
  // The ids come back in list order, which lets tests turn a position in their photo list into a
  // media id.
  std::vector<int64_t> add_all(const std::vector<Photo>& photos) {
    std::vector<int64_t> ids;
    for (const auto& p : photos) ids.push_back(add(p));
    return ids;
  }
  // Gives -1 when the query yields no value, so a check for 0 or 1 fails instead of passing on a
  // missing row.
  int64_t query(const std::string& text) { return state.db->lock_read()->query_int(text).value_or(-1); }

  // The groups with their members in stored order (seed first), oldest group first.
  Groups groups(const char* where = "1") {
    // The condition is pasted into the statement and may use the aliases dm and dg, as in
    // "dg.is_resolved = FALSE". Members are ordered by row id, which is the order they were
    // inserted in.
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare(std::string("SELECT dm.group_id, dm.media_id FROM duplicate_members dm JOIN "
                                          "duplicate_groups dg ON dg.id = dm.group_id WHERE ") +
                              where + " ORDER BY dm.group_id, dm.rowid");
    std::map<int64_t, std::vector<int64_t>> by_group;
    while (stmt.step()) by_group[stmt.get_int(0)].push_back(stmt.get_int(1));
    Groups out;
    for (auto& [id, members] : by_group) out.push_back(members);
    return out;
  }
  std::vector<int64_t> group_ids() {
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT id FROM duplicate_groups ORDER BY id");
    std::vector<int64_t> out;
    while (stmt.step()) out.push_back(stmt.get_int(0));
    return out;
  }
  // Returns 0 for a group without a keeper, a value that no automatically assigned row id takes.
  int64_t keeper_of(int64_t group_id) {
    return query("SELECT COALESCE((SELECT media_id FROM duplicate_members WHERE is_keeper = TRUE AND group_id = " +
                 std::to_string(group_id) + "), 0)");
  }
  // Needs both the flag and the deletion time. Tests that only set is_deleted by hand hide an item
  // from the lists but do not make it count as trashed here.
  bool trashed(int64_t id) {
    return query("SELECT is_deleted = TRUE AND deleted_at IS NOT NULL FROM media WHERE id = " + std::to_string(id)) == 1;
  }

  // Runs a scan on this thread; its summary, and its progress events in `progress`.
  Json scan(uint32_t threshold = 5, DuplicateScanOptions options = {std::chrono::milliseconds(0)}) {
    // The event sink still holds the events of earlier scans, so their number is noted first and
    // that many are skipped afterwards. The job runs to its end inside run_here, so the last
    // completion event is this scan's.
    const size_t before = events->payloads("duplicate-scan-progress").size();
    state.jobs->run_here(state, duplicate_scan_job(threshold, options));
    auto all = events->payloads("duplicate-scan-progress");
    progress.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return events->payloads("duplicate-scan-complete").back();
  }
  // Replaced by each call of scan(), so it has to be checked before the next one.
  std::vector<Json> progress;
};

// The expected payload of one progress event. The total for n items is n * (n - 1) / 2.
Json progress(int64_t total, int64_t completed, int64_t duplicates) {
  return Json{{"total_comparisons", total}, {"completed", completed}, {"duplicates_found", duplicates}};
}

}  // namespace

// The pair rule's edge cases: which items end up together, by list position.
TEST(DuplicateScan, GroupsByThePairRule) {
  const std::string h = hash_text(0xF0F0F0F0F0);
  struct Case {
    const char* name;
    uint32_t threshold;
    std::vector<Photo> photos;
    Groups expected;  // positions in `photos`
  };
  // Starts from a photo with the shared hash and applies one change, which may replace that hash
  // as well. Whatever a case does not mention is therefore equal in all its photos.
  auto with = [&](auto change) {
    Photo p;
    p.hash = h;
    change(p);
    return p;
  };
  auto same = [&] { return with([](Photo&) {}); };
  // Flipped bits 0, 9, 18, 27 and 36 lie in five different bytes, so the distance of 5 has to be
  // summed over the whole hash; adding bit 39 makes it 6. Heights count only when both photos have
  // a width, and then a height present on one side only is a difference. Dates count only when
  // both are present.
  const std::vector<Case> cases = {
      {"identical", 0, {same(), same()}, {{0, 1}}},
      {"sizes one byte apart", 5, {same(), with([](Photo& p) { p.size = 1001; })}, {}},
      {"distance at the threshold", 5, {same(), with([&](Photo& p) { p.hash = hash_text(0xF0F0F0F0F0, {0, 9, 18, 27, 36}); })}, {{0, 1}}},
      {"distance above the threshold", 5, {same(), with([&](Photo& p) { p.hash = hash_text(0xF0F0F0F0F0, {0, 9, 18, 27, 36, 39}); })}, {}},
      {"threshold 0 asks for equal hashes", 0, {same(), with([&](Photo& p) { p.hash = hash_text(0xF0F0F0F0F0, {3}); })}, {}},
      {"no width: dimensions not compared", 5,
       {with([](Photo& p) { p.height = 10; }), with([](Photo& p) { p.width = 20, p.height = 30; })}, {{0, 1}}},
      {"equal widths, one height absent", 5,
       {with([](Photo& p) { p.width = 20, p.height = 30; }), with([](Photo& p) { p.width = 20; })}, {}},
      {"equal widths, no heights", 5, {with([](Photo& p) { p.width = 20; }), with([](Photo& p) { p.width = 20; })}, {{0, 1}}},
      {"different widths", 5,
       {with([](Photo& p) { p.width = 20, p.height = 30; }), with([](Photo& p) { p.width = 21, p.height = 30; })}, {}},
      {"different heights", 5,
       {with([](Photo& p) { p.width = 20, p.height = 30; }), with([](Photo& p) { p.width = 20, p.height = 31; })}, {}},
      {"different dates", 5,
       {with([](Photo& p) { p.date = "2020-01-01 10:00:00"; }), with([](Photo& p) { p.date = "2020-01-01 10:00:01"; })}, {}},
      {"dates compared byte for byte", 5,
       {with([](Photo& p) { p.date = "2020-01-01 10:00:00"; }), with([](Photo& p) { p.date = "2020-01-01T10:00:00"; })}, {}},
      {"one date absent", 5, {with([](Photo& p) { p.date = "2020-01-01 10:00:00"; }), same()}, {{0, 1}}},
      // first-second and first-third pass, second-third would not: one group of three.
      {"joiners compared with the seed only", 2,
       {same(), with([&](Photo& p) { p.hash = hash_text(0xF0F0F0F0F0, {0, 1}); }),
        with([&](Photo& p) { p.hash = hash_text(0xF0F0F0F0F0, {2, 3}); })},
       {{0, 1, 2}}},
      // first-second and second-third pass, first-third does not: the second is never a seed.
      {"a grouped item is never a seed", 2,
       {same(), with([&](Photo& p) { p.hash = hash_text(0xF0F0F0F0F0, {0, 1}); }),
        with([&](Photo& p) { p.hash = hash_text(0xF0F0F0F0F0, {0, 1, 2, 3}); })},
       {{0, 1}}},
      {"a seed whose hash does not decode takes no one", 5,
       {with([](Photo& p) { p.hash = "AAAAAAB"; }), same(), same()}, {{1, 2}}},
      {"an undecodable item joins no group", 5, {same(), with([](Photo& p) { p.hash = "@@@@@@@"; }), same()}, {{0, 2}}},
      {"FAILED and unhashed items are not loaded", 5,
       {with([](Photo& p) { p.hash = "FAILED"; }), with([](Photo& p) { p.hash.reset(); }), same()}, {}},
      {"size buckets keep list order", 5,
       {same(), with([](Photo& p) { p.size = 5; }), same(), with([](Photo& p) { p.size = 5; }), same()},
       {{0, 2, 4}, {1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new catalogue for each case keeps earlier photos from joining the groups of a later one.
    Library lib;
    auto ids = lib.add_all(c.photos);
    Groups expected;
    for (const auto& g : c.expected) {
      // Turns the positions of the case into the row ids the catalogue gave them.
      expected.emplace_back();
      for (int64_t pos : g) expected.back().push_back(ids[pos]);
    }
    Json summary = lib.scan(c.threshold);
    EXPECT_EQ(lib.groups(), expected);
    int64_t duplicates = 0;
    // The seed is not counted as a duplicate: groups {0, 2, 4} and {1, 3} give 2 + 1 = 3.
    for (const auto& g : expected) duplicates += int64_t(g.size()) - 1;
    EXPECT_EQ(summary["groups_found"], expected.size());
    EXPECT_EQ(summary["duplicates_found"], duplicates);
  }
}

TEST(DuplicateScan, TrashedItemsAreLeftOutAndGroupValuesFollowTheThreshold) {
  Library lib;
  Photo p;
  auto a = lib.add(p), b = lib.add(p), trashed = lib.add(p);
  lib.execute("UPDATE media SET is_deleted = TRUE WHERE id = " + std::to_string(trashed));
  lib.scan(0);
  EXPECT_EQ(lib.groups(), (Groups{{a, b}}));
  // Threshold 0 is what makes a group 'exact'.
  EXPECT_EQ(lib.query("SELECT match_type = 'exact' AND similarity_score = 1.0 FROM duplicate_groups"), 1);
  lib.scan(5);
  // The score comes from the threshold and not from the measured distance: these hashes are
  // identical, yet 1 - 5/64 = 0.921875 is stored. Multiples of 1/64 are exact in binary, so
  // comparing with = is reliable.
  EXPECT_EQ(lib.query("SELECT match_type = 'similar' AND similarity_score = 0.921875 FROM duplicate_groups"), 1);
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM duplicate_groups"), 1);  // the earlier scan's group was replaced
}

// The score falls by 1/64 per allowed bit and stays within 0 to 1 for any threshold, the
// largest the command reads included.
TEST(DuplicateScan, SimilarityScoreStaysWithinZeroAndOne) {
  // At 63 one step of 1/64 is left and at 64 the score is 0. From 65 on, the plain formula would
  // go below zero, so these rows check the lower limit.
  struct Case {
    uint32_t threshold;
    double score;
  } cases[] = {{0, 1.0}, {1, 0.984375}, {5, 0.921875}, {63, 0.015625}, {64, 0.0}, {65, 0.0},
               {std::numeric_limits<uint32_t>::max(), 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    Library lib;
    lib.add_all({Photo{}, Photo{}});
    lib.scan(c.threshold);
    auto stmt = lib.state.db->lock_read()->prepare("SELECT similarity_score FROM duplicate_groups");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.get_double(0), c.score);
  }

  // The largest threshold once more, now through the command, so that reading the argument is
  // covered as well as the score.
  Library lib;
  lib.add_all({Photo{}, Photo{}});
  ASSERT_TRUE(lib.invoke("find_duplicates", {{"threshold", std::numeric_limits<uint32_t>::max()}}).ok);
  ASSERT_TRUE(lib.events->wait_for("duplicate-scan-complete"));
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM duplicate_groups WHERE similarity_score = 0.0"), 1);
}

TEST(DuplicateScan, ProgressFollowsTheSeedsAndIsThrottled) {
  Library lib;
  Photo other;
  other.hash = hash_text(0x0F0F0F0F0F);
  auto ids = lib.add_all({Photo{}, other, Photo{}, other});
  // n = 4, 6 pairs. Seed 0 takes item 2; seed 1 takes item 3; 2 and 3 are then skipped.
  Json summary = lib.scan(5);
  // Each event goes out after a seed's comparisons but before its group is counted. Seed 0 makes 3
  // comparisons and reports 0 duplicates; seed 1 makes 2 more and reports the one found by seed 0.
  // The sixth pair belongs to a skipped item, so no event shows 6 completed.
  EXPECT_EQ(lib.progress, (std::vector<Json>{progress(6, 0, 0), progress(6, 3, 0), progress(6, 5, 1)}));
  // Savings count each group without one copy: two groups of two files of 1000 bytes give 2000.
  EXPECT_EQ(summary, (Json{{"groups_found", 2}, {"duplicates_found", 2}, {"potential_space_savings", 2000}, {"errors", Json::array()}}));
  EXPECT_EQ(lib.groups(), (Groups{{ids[0], ids[2]}, {ids[1], ids[3]}}));
  // A lone last item is a seed of its own; with a long interval only the opening event and the
  // last seed's progress go out.
  Photo lone;
  lone.hash = hash_text(0x1111111111);
  lib.add(lone);
  lib.scan(5, {std::chrono::hours(1)});
  // Five items make 10 pairs. Seeds 0 and 1 account for 4 + 3, the skipped items 2 and 3 for 2 +
  // 1, and the last item has nothing after it. Its event is sent in spite of the hour-long
  // interval, so progress ends at 10 of 10.
  EXPECT_EQ(lib.progress, (std::vector<Json>{progress(10, 0, 0), progress(10, 10, 2)}));
}

TEST(DuplicateScan, FewerThanTwoItemsSendOnlyTheZeroSummary) {
  for (int items = 0; items < 2; ++items) {
    Library lib;
    if (items) lib.add(Photo{});
    Json summary = lib.scan(5);
    // The completion event is sent even when there is nothing to compare, so a listener waiting
    // for the end still gets one.
    EXPECT_EQ(summary, (Json{{"groups_found", 0}, {"duplicates_found", 0}, {"potential_space_savings", 0}, {"errors", Json::array()}}));
    EXPECT_TRUE(lib.progress.empty());
  }
}

TEST(DuplicateScan, KeeperHasExifFirstThenIsAFavourite) {
  Library lib;
  auto make = [](uint64_t seed, auto change) {
    Photo p;
    p.hash = hash_text(seed);
    change(p);
    return p;
  };
  auto plain = [](Photo&) {};
  auto favourite = [](Photo& p) { p.favorite = true; };
  auto camera = [](Photo& p) { p.camera = "Canon"; };
  auto dated = [](Photo& p) { p.date = "2020-05-05 12:00:00"; };
  // The keeper is in a different place in each group: a favourite wins over a plain photo, a
  // camera over a favourite, and a date over a favourite listed before it. Camera and date both
  // count as EXIF data.
  auto g1 = lib.add_all({make(0x1, plain), make(0x1, favourite)});
  auto g2 = lib.add_all({make(0xFF00000000, plain), make(0xFF00000000, favourite), make(0xFF00000000, camera)});
  auto g3 = lib.add_all({make(0x00FF00FF00, favourite), make(0x00FF00FF00, dated), make(0x00FF00FF00, plain)});
  // Threshold 0 keeps the three hashes apart. The dated photo still joins its group because the
  // others have no date to compare.
  lib.scan(0);
  auto groups = lib.groups();
  ASSERT_EQ(groups, (Groups{g1, g2, g3}));
  std::vector<int64_t> keepers;
  for (int64_t group : lib.group_ids()) keepers.push_back(lib.keeper_of(group));
  EXPECT_EQ(keepers, (std::vector<int64_t>{g1[1], g2[2], g3[1]}));
}

TEST(DuplicateScan, RefusedGroupLeavesItsMembersForLaterSeeds) {
  Library lib;
  auto ids = lib.add_all({Photo{}, Photo{}, Photo{}});
  // The trigger looks at a settings row each time, so deleting that row switches the refusal off
  // while the scan is running.
  lib.execute(
      "INSERT INTO settings (key, value) VALUES ('refuse_groups', 'true');"
      "CREATE TRIGGER refuse BEFORE INSERT ON duplicate_groups "
      "WHEN EXISTS (SELECT 1 FROM settings WHERE key = 'refuse_groups') BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The first seed's group {1, 2, 3} is refused; from the second seed's progress event on,
  // groups are let through.
  lib.events->set_hook([&](const std::string& name) {
    // With 3 items, seed 0 reports after 2 comparisons and seed 1 after 3. The event comes before
    // the seed's group is stored, so lifting the refusal here is early enough for the second
    // group.
    if (name == "duplicate-scan-progress" && lib.events->payloads(name).back()["completed"] == 3) {
      lib.execute("DELETE FROM settings WHERE key = 'refuse_groups'");
    }
  });
  // Every group committed on its own, so that the test can write between groups.
  Json summary = lib.scan(5, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  // The hook refers to locals of this test, so it is removed as soon as the scan is over.
  lib.events->set_hook(nullptr);
  EXPECT_EQ(lib.groups(), (Groups{{ids[1], ids[2]}}));
  EXPECT_EQ(summary["groups_found"], 1);
  EXPECT_EQ(summary["duplicates_found"], 1);
  // The last event still shows 0 duplicates, since a refused group adds nothing to the count. The
  // third item sends no event because it was grouped by then.
  EXPECT_EQ(lib.progress, (std::vector<Json>{progress(3, 0, 0), progress(3, 2, 0), progress(3, 3, 0)}));
}

// On a full catalogue disk no group can be stored: the summary says so with the catalogue's
// cause instead of reporting a clean scan that found nothing.
TEST(DuplicateScan, AFullCatalogueDiskIsReportedWithItsCause) {
  // Runs once with a commit after each group and once with an hour-long batch that holds all
  // groups, so the failure is met on both paths.
  for (auto batch : {std::chrono::milliseconds(0), std::chrono::milliseconds(3600000)}) {
    SCOPED_TRACE(batch.count());
    Library lib;
    // The hash is the same for all four photos; the size alone splits them into two groups. The
    // rows are added before the disk is made full.
    lib.add_all({Photo{}, Photo{}, Photo{.size = 7}, Photo{.size = 7}});
    Json summary;
    {
      // Lives in its own block so that the full disk ends with the scan and the checks below run
      // without it.
      test::FullCatalogueDisk full;
      summary = lib.scan(5, {std::chrono::milliseconds(0), batch});
    }
    EXPECT_EQ(summary["groups_found"], 0);
    ASSERT_FALSE(summary["errors"].empty());
    EXPECT_EQ(summary["errors"].back(), "2 duplicate groups could not be stored: database or disk is full");
    EXPECT_TRUE(lib.groups().empty());
  }
}

// Members of a refused group stay free for later seeds, but they are still the one group: on a
// full disk, three copies of each of two pictures are two groups that could not be stored.
TEST(DuplicateScan, AGroupThatCouldNotBeStoredIsCountedOnce) {
  Library lib;
  // Each picture fails twice: the first copy's group of three is refused, then the second copy
  // tries the remaining two. Counting attempts would give 4, while the summary must say 2.
  lib.add_all({Photo{}, Photo{}, Photo{}, Photo{.size = 7}, Photo{.size = 7}, Photo{.size = 7}});
  Json summary;
  {
    test::FullCatalogueDisk full;
    summary = lib.scan(5, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  }
  EXPECT_EQ(summary["groups_found"], 0);
  EXPECT_EQ(summary["errors"], Json::array({"2 duplicate groups could not be stored: database or disk is full"}));
}

// Groups are written in batches. A failure that takes the whole batch's transaction with it
// (here a trigger that rolls back) loses the groups written before it in the batch; the scan
// then walks again, writing group by group, and ends as if every group had been written alone.
TEST(DuplicateScan, ALostBatchIsWrittenAgainGroupByGroup) {
  for (auto batch : {std::chrono::milliseconds(0), std::chrono::milliseconds(3600000)}) {
    SCOPED_TRACE(batch.count());
    Library lib;
    std::vector<std::vector<int64_t>> pairs;
    // Four pairs with different hashes. At threshold 0 each pair is a group of its own, and they
    // are stored in this order.
    for (uint64_t seed : {0xA0A0A0A0A0, 0xB0B0B0B0B0, 0xC0C0C0C0C0, 0xD0D0D0D0D0}) {
      Photo p;
      p.hash = hash_text(seed);
      pairs.push_back(lib.add_all({p, p}));
    }
    // RAISE(ROLLBACK) ends the whole transaction, where RAISE(ABORT) would undo just the one
    // statement. It fires on the second member of the third pair, when the first two groups may
    // already sit uncommitted in the same batch.
    lib.execute(fmt::format(
        "CREATE TRIGGER lose BEFORE INSERT ON duplicate_members WHEN NEW.media_id = {} "
        "BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;",
        pairs[2][1]));
    Json summary = lib.scan(0, {std::chrono::milliseconds(0), batch});
    // The trigger stays in place for the second walk, so the third pair is lost again, but this
    // time alone.
    EXPECT_EQ(lib.groups(), (Groups{pairs[0], pairs[1], pairs[3]}));
    EXPECT_EQ(summary["groups_found"], 3);
    EXPECT_EQ(summary["duplicates_found"], 3);
    // Progress never goes back, although the walk started again.
    std::vector<int64_t> completed;
    for (const auto& p : lib.progress) completed.push_back(p["completed"]);
    // Equal neighbours are allowed here; a smaller value after a larger one is not.
    EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
    // Eight items make 8 * 7 / 2 = 28 pairs, and the first item of the last pair reports once all
    // of them are accounted for.
    EXPECT_EQ(completed.back(), 28);
  }
}

// ---- The grouping against the plain all-pairs rule.

namespace {

// One on_seed call: the position of the seed in the list, the pairs accounted for up to and
// including it, and the duplicates stored before it.
struct SeedEvent {
  size_t seed;
  int64_t completed;
  int64_t duplicates;
  bool operator==(const SeedEvent&) const = default;
};

// What a walk over the items produced, in a form that both implementations fill so that they can
// be compared field by field.
struct Outcome {
  Groups groups;
  std::vector<SeedEvent> seeds;
  int64_t duplicates = 0;
  int64_t refused = 0;
};

// Which stores fail: some, decided by the group's members, so both walks meet the same refusals;
// every one (a full disk); or none.
enum class Refusals { Some, All, None };
// Shared by both walks through store_succeeds(). A test sets it before each run and puts it back
// to Some when done.
Refusals refusals = Refusals::Some;
bool store_succeeds(const std::vector<int64_t>& ids) {
  if (refusals != Refusals::Some) return refusals == Refusals::None;
  // Depends on nothing but the ids and their order, so the same group gets the same answer in both
  // walks. For {1, 7}: 2, then 2 * 31 + 1 = 63, then 63 * 31 + 7 = 1960, which divides by 7 and is
  // refused; {1, 2} gives 1955 and is stored.
  int64_t mix = static_cast<int64_t>(ids.size());
  for (int64_t id : ids) mix = mix * 31 + id;
  return mix % 7 != 0;
}

// Every pair in order, as the rule is written. The groups that could not be stored are those that
// the same walk finds when every store succeeds and that were not stored as found.
Outcome all_pairs(const std::vector<ScanItem>& items, uint32_t threshold, bool count_refused = true) {
  const size_t n = items.size();
  Outcome out;
  std::set<int64_t> grouped;
  int64_t completed = 0;
  for (size_t i = 0; i < n; ++i) {
    const ScanItem& seed = items[i];
    if (grouped.count(seed.id)) {
      // A grouped item is no seed and sends no event, but its pairs are still credited. With n =
      // 4, item 2 adds 1.
      completed += static_cast<int64_t>(n - 1 - i);
      continue;
    }
    std::vector<int64_t> group{seed.id};
    for (size_t j = i + 1; j < n; ++j) {
      // Counted before any of the skips below, so each pair counts once whatever comes of it and
      // the total reaches n * (n - 1) / 2.
      ++completed;
      const ScanItem& other = items[j];
      if (grouped.count(other.id)) continue;
      auto a = image::decode_perceptual_hash(seed.hash), b = image::decode_perceptual_hash(other.hash);
      if (!a || !b) continue;
      if (image::hash_distance(*a, *b) > threshold) continue;
      if (seed.file_size != other.file_size) continue;
      // Dimensions are looked at only if both widths are known. Then the widths must agree, and
      // the heights must be both absent or both present and equal.
      if (seed.width && other.width &&
          (*seed.width != *other.width || seed.height.has_value() != other.height.has_value() ||
           (seed.height && *seed.height != *other.height)))
        continue;
      if (seed.date_taken && other.date_taken && *seed.date_taken != *other.date_taken) continue;
      group.push_back(other.id);
    }
    // Recorded after the comparisons and before the store, so `duplicates` does not yet include
    // this seed's group. The bucket version must keep the same order.
    out.seeds.push_back({i, completed, out.duplicates});
    // When the store fails, the members are not marked as grouped and stay available to later
    // seeds.
    if (group.size() >= 2 && store_succeeds(group)) {
      grouped.insert(group.begin(), group.end());
      out.groups.push_back(group);
      out.duplicates += static_cast<int64_t>(group.size()) - 1;
    }
  }
  if (count_refused) {
    const Refusals given = std::exchange(refusals, Refusals::None);
    // The inner walk runs with no refusals and does not count them, so it goes one level deep. If
    // {1, 2, 3} was refused and {2, 3} stored later, the full group is missing from the stored
    // ones and counts as one refusal. The caller's setting is put back afterwards.
    for (const auto& group : all_pairs(items, threshold, false).groups) {
      out.refused += std::find(out.groups.begin(), out.groups.end(), group) == out.groups.end();
    }
    refusals = given;
  }
  return out;
}

// Runs group_duplicates() and records its callbacks in the same form as the reference walk.
// Returning false from `store` tells it that the group was not kept.
Outcome by_buckets(const std::vector<ScanItem>& items, uint32_t threshold) {
  Outcome out;
  GroupingCallbacks callbacks;
  callbacks.on_seed = [&](size_t seed, int64_t completed, int64_t duplicates) {
    out.seeds.push_back({seed, completed, duplicates});
  };
  callbacks.store = [&](const std::vector<int64_t>& ids) {
    if (!store_succeeds(ids)) return false;
    out.groups.push_back(ids);
    return true;
  };
  GroupingCounts counts = group_duplicates(items, threshold, callbacks);
  // Duplicates and refusals are taken from the returned counts, so the comparison also covers the
  // function's own bookkeeping; the group count is checked here.
  out.duplicates = counts.duplicates;
  out.refused = counts.refused;
  EXPECT_EQ(counts.groups, static_cast<int64_t>(out.groups.size()));
  return out;
}

// Draws each field from very few values, so that equal sizes, dimensions and dates are common and
// groups do form. The list may be empty or hold one item, up to 59.
std::vector<ScanItem> random_catalogue(std::mt19937& gen) {
  const uint64_t bases[] = {0x0000000000, 0xFFFFFFFFFF, 0xA5A5A5A5A5, 0x123456789A};
  // Texts of other lengths and forms than the encoder's, given to about 8 percent of the items.
  // Both walks must treat them alike.
  const char* odd_texts[] = {"A", "AAAAAAB", "AAAAAAA=", "FAIL", "AAAA", "AAAAAAAAAAAAAA", "/////w"};
  auto pick = [&](int percent) { return static_cast<int>(gen() % 100) < percent; };
  std::vector<ScanItem> items(gen() % 60);
  int64_t id = 0;
  for (auto& item : items) {
    // Ids rise by 1 to 3, so they are distinct but differ from the list positions, and mixing the
    // two up would show.
    item.id = (id += 1 + gen() % 3);
    if (pick(8)) {
      item.hash = odd_texts[gen() % std::size(odd_texts)];
    } else {
      std::array<uint8_t, 5> bytes{};
      uint64_t base = bases[gen() % 4];
      for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(base >> (8 * (4 - i)));
      // Flips none to three bits, and one bit may be hit twice. Two items from the same base are
      // thus at most 6 bits apart, which puts them on both sides of the small thresholds.
      for (int flips = gen() % 4; flips > 0; --flips) bytes[gen() % 5] ^= static_cast<uint8_t>(1u << (gen() % 8));
      item.hash = image::encode_hash_text(bytes);
    }
    item.file_size = 100 * (1 + gen() % 3);
    if (pick(70)) item.width = 10 * (1 + gen() % 2);
    // Drawn apart from the width, so items with a height but no width occur too.
    if (pick(70)) item.height = 10 * (1 + gen() % 2);
    if (pick(50)) item.date_taken = pick(50) ? "2021-01-01 10:00:00" : "2021-01-01 10:00:01";
  }
  return items;
}

}  // namespace

// The same walk, also when some or all groups cannot be stored: each group lost is counted once.
TEST(DuplicateGrouping, SameGroupsAndProgressAsComparingEveryPair) {
  // A fixed seed gives the same catalogues each time, so a run number in a failure message can be
  // reproduced.
  std::mt19937 gen(7);
  // A hash has 40 bits, so 40 accepts all decodable pairs. The last value does not fit in a signed
  // 32-bit integer and would show a conversion to one.
  const uint32_t thresholds[] = {0, 1, 2, 3, 5, 8, 40, 4000000000u};
  size_t grouped_runs = 0;
  for (int run = 0; run < 900; ++run) {
    auto items = random_catalogue(gen);
    uint32_t threshold = thresholds[gen() % std::size(thresholds)];
    // Takes the three settings in turn, 300 runs each. It must be set before both walks, which
    // read the same variable.
    refusals = std::array{Refusals::Some, Refusals::All, Refusals::None}[run % 3];
    Outcome expected = all_pairs(items, threshold);
    Outcome actual = by_buckets(items, threshold);
    // Groups are compared first, since a difference there usually explains the later ones. ASSERT
    // stops at the first run that differs.
    ASSERT_EQ(actual.groups, expected.groups) << "run " << run;
    ASSERT_EQ(actual.seeds, expected.seeds) << "run " << run;
    ASSERT_EQ(actual.duplicates, expected.duplicates) << "run " << run;
    ASSERT_EQ(actual.refused, expected.refused) << "run " << run;
    grouped_runs += !expected.groups.empty();
  }
  refusals = Refusals::Some;
  // Runs in which every store is refused leave no group, so at most 600 of the 900 can count here.
  EXPECT_GT(grouped_runs, 300u);  // the catalogues do make groups
}

// ---- Commands

namespace {
std::vector<int64_t> member_ids(const Json& group) {
  std::vector<int64_t> out;
  for (const auto& m : group["members"]) out.push_back(m["media_id"]);
  return out;
}
// Returns the keys in the order Json iterates them. The expected lists are not alphabetical, so
// the order of the fields in a reply is checked too.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}
}  // namespace

TEST(DuplicateCommands, ListsStatisticsKeepersAndResolution) {
  Library lib;
  Photo a, b;
  a.hash = hash_text(0xAAAAAAAAAA);
  a.size = 3000;
  b.hash = hash_text(0x5555555555);
  b.size = 2000;
  // Copied after hash and size are set, so each differs from its original in one field. That field
  // makes ga[1] and gb[1] the keepers.
  Photo a_camera = a, b_favourite = b;
  a_camera.camera = "Nikon";
  b_favourite.favorite = true;
  auto ga = lib.add_all({a, a_camera, a});
  auto gb = lib.add_all({b, b_favourite});

  ASSERT_TRUE(lib.invoke("find_duplicates", Json::object()).ok);  // threshold 5 when not given
  ASSERT_TRUE(lib.events->wait_for("duplicate-scan-complete"));
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM duplicate_groups WHERE match_type = 'similar' AND "
                      "similarity_score = 0.921875"),
            2);
  auto ids = lib.group_ids();
  ASSERT_EQ(ids.size(), 2u);
  const int64_t group_a = ids[0], group_b = ids[1];
  // Makes the first group the older one beyond doubt, so that the newest-first order below does
  // not depend on both groups being stored within the same second.
  lib.execute("UPDATE duplicate_groups SET created_at = '2001-01-01 00:00:00' WHERE id = " + std::to_string(group_a));

  auto stats = lib.invoke("get_duplicate_stats", Json::object());
  // Group a has two copies of 3000 bytes to spare and group b one of 2000: 3 duplicates and 8000
  // bytes.
  EXPECT_EQ(stats.value, (Json{{"total_groups", 2}, {"unresolved_groups", 2}, {"total_duplicates", 3},
                               {"potential_space_savings", 3000 * 2 + 2000}}));

  auto groups = lib.invoke("get_duplicate_groups", Json::object()).value;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(keys_of(groups[0]),
            (std::vector<std::string>{"id", "match_type", "similarity_score", "is_resolved", "created_at", "members"}));
  EXPECT_EQ(keys_of(groups[0]["members"][0]),
            (std::vector<std::string>{"group_id", "media_id", "is_keeper", "file_path", "file_name", "file_size",
                                      "date_taken", "is_favorite", "has_exif"}));
  EXPECT_EQ(groups[0]["id"], group_b);  // newest first
  EXPECT_EQ(member_ids(groups[0]), (std::vector<int64_t>{gb[1], gb[0]}));  // the keeper first
  EXPECT_EQ(groups[1]["members"][0]["media_id"], ga[1]);
  EXPECT_EQ(groups[1]["members"][0]["has_exif"], true);
  EXPECT_EQ(groups[1]["members"][0]["is_keeper"], true);

  // The user's keeper; an item outside the group leaves the group without one.
  EXPECT_TRUE(lib.invoke("set_duplicate_keeper", {{"groupId", group_a}, {"mediaId", ga[2]}}).ok);
  EXPECT_EQ(lib.keeper_of(group_a), ga[2]);
  EXPECT_TRUE(lib.invoke("set_duplicate_keeper", {{"groupId", group_b}, {"mediaId", ga[0]}}).ok);
  EXPECT_EQ(lib.keeper_of(group_b), 0);

  // Trashed members drop out of the lists; a group left with one live member drops out as well
  // but still counts as unresolved.
  lib.execute("UPDATE media SET is_deleted = TRUE WHERE id IN (" + std::to_string(ga[0]) + "," + std::to_string(gb[0]) + ")");
  groups = lib.invoke("get_duplicate_groups", Json::object()).value;
  ASSERT_EQ(groups.size(), 1u);
  // Group a keeps two live members, with the keeper chosen above listed first. Group b is down to
  // gb[1] and is not listed.
  EXPECT_EQ(member_ids(groups[0]), (std::vector<int64_t>{ga[2], ga[1]}));
  EXPECT_EQ(lib.invoke("get_duplicate_stats", Json::object()).value["unresolved_groups"], 2);

  EXPECT_TRUE(lib.invoke("resolve_duplicate_group", {{"groupId", group_a}}).ok);
  // Resolving a group id that does not exist succeeds as well.
  EXPECT_TRUE(lib.invoke("resolve_duplicate_group", {{"groupId", 12345}}).ok);
  EXPECT_EQ(lib.query("SELECT is_resolved = TRUE AND resolved_at IS NOT NULL FROM duplicate_groups WHERE id = " +
                      std::to_string(group_a)),
            1);

  // Clearing and rescanning replace the unresolved groups only; an item may then sit in a resolved
  // group and in a new one.
  EXPECT_TRUE(lib.invoke("clear_duplicate_groups", Json::object()).ok);
  EXPECT_EQ(lib.group_ids(), (std::vector<int64_t>{group_a}));
  lib.execute("UPDATE media SET is_deleted = FALSE");
  lib.scan();
  // The trashed items were restored before the scan, so both groups are found whole again, group a
  // although its resolved copy is still stored.
  EXPECT_EQ(lib.groups("dg.is_resolved = FALSE"), (Groups{ga, gb}));
  EXPECT_EQ(lib.groups("dg.is_resolved = TRUE"), (Groups{ga}));

  // The missing argument is reported before the command does anything. The text is compared in
  // full, command and key names included.
  EXPECT_EQ(lib.invoke("set_duplicate_keeper", {{"groupId", 1}}).error,
            "invalid args `mediaId` for command `set_duplicate_keeper`: command set_duplicate_keeper missing "
            "required key mediaId");
}

TEST(DuplicateCommands, AutoResolvePicksKeepersAndTrashesTheRest) {
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove);
    Library lib;
    Photo a, b;
    a.hash = hash_text(0xAAAAAAAAAA);
    b.hash = hash_text(0x5555555555);
    Photo a_dated = a, b_favourite = b;
    a_dated.date = "2019-01-01 00:00:00";
    b_favourite.favorite = true;
    auto ga = lib.add_all({a, a_dated, a});
    auto gb = lib.add_all({b, b, b_favourite});
    lib.scan();
    auto ids = lib.group_ids();
    // A keeper chosen by the user is overruled by a member with EXIF data.
    lib.invoke("set_duplicate_keeper", {{"groupId", ids[0]}, {"mediaId", ga[2]}});

    auto reply = lib.invoke("auto_resolve_duplicates", {{"removeNonKeepers", remove}});
    ASSERT_TRUE(reply.ok) << reply.error;
    // The count adds groups resolved and items trashed: 2 groups plus 2 items from each make 6,
    // and without removal only the 2 groups remain.
    EXPECT_EQ(reply.value, (Json{{"count", remove ? 6 : 2}, {"errors", Json::array()}}));
    EXPECT_EQ(lib.keeper_of(ids[0]), ga[1]);
    EXPECT_EQ(lib.keeper_of(ids[1]), gb[2]);
    // The non-keepers follow the flag, while the keepers checked below stay in the catalogue in
    // both modes.
    for (int64_t id : {ga[0], ga[2], gb[0], gb[1]}) EXPECT_EQ(lib.trashed(id), remove) << id;
    for (int64_t id : {ga[1], gb[2]}) EXPECT_FALSE(lib.trashed(id)) << id;
    EXPECT_EQ(lib.query("SELECT COUNT(*) FROM duplicate_groups WHERE is_resolved = TRUE"), 2);
    EXPECT_EQ(lib.query("SELECT COUNT(*) FROM duplicate_members"), 6);  // memberships stay
  }
}

TEST(DuplicateCommands, AutoResolveTieAndPerGroupFailures) {
  Library lib;
  Photo a, b, c;
  a.hash = hash_text(0xAAAAAAAAAA);
  b.hash = hash_text(0x5555555555);
  c.hash = hash_text(0x0123456789);
  auto ga = lib.add_all({a, a});
  auto gb = lib.add_all({b, b});
  auto gc = lib.add_all({c, c});
  lib.scan();
  auto ids = lib.group_ids();
  // Members equal in every key: the last in list order (the keeper is listed first) wins.
  lib.invoke("set_duplicate_keeper", {{"groupId", ids[0]}, {"mediaId", ga[0]}});
  // Newest first: make the order c, b, a.
  for (int i = 0; i < 3; ++i) {
    // Gives the groups the years 2000, 2001 and 2002. This has to come before the triggers,
    // because the second one refuses any update of the third group, this one included.
    lib.execute("UPDATE duplicate_groups SET created_at = '200" + std::to_string(i) + "-01-01' WHERE id = " +
            std::to_string(ids[i]));
  }
  // Fails the first step for group b, so nothing after it happens there. The next trigger fails
  // the last step for group c, after its keeper was set and an item trashed.
  lib.execute("CREATE TRIGGER no_keeper BEFORE UPDATE ON duplicate_members WHEN OLD.group_id = " + std::to_string(ids[1]) +
          " BEGIN SELECT RAISE(ABORT, 'keeper refused'); END;");
  lib.execute("CREATE TRIGGER no_resolve BEFORE UPDATE ON duplicate_groups WHEN OLD.id = " + std::to_string(ids[2]) +
          " BEGIN SELECT RAISE(ABORT, 'resolve refused'); END;");
  auto reply = lib.invoke("auto_resolve_duplicates", {{"removeNonKeepers", true}});
  // A failure in one group does not fail the command. The count still adds up what was done: one
  // item trashed in c, plus one group resolved and one item trashed in a.
  ASSERT_TRUE(reply.ok) << reply.error;
  // c: keeper set, one item trashed, not resolved; b: nothing done; a: resolved, one trashed.
  EXPECT_EQ(reply.value["count"], 3);
  // Errors come in the order the groups were handled, newest first, so c stands before b.
  EXPECT_EQ(reply.value["errors"],
            (Json{"Failed to resolve group " + std::to_string(ids[2]) + ": resolve refused",
                  "Failed to set keeper for group " + std::to_string(ids[1]) + ": keeper refused"}));
  // ga[0] was made keeper and is therefore listed first. With all keys equal the last in the list
  // wins, so the choice moves to ga[1].
  EXPECT_EQ(lib.keeper_of(ids[0]), ga[1]);
  EXPECT_TRUE(lib.trashed(ga[0]));
  EXPECT_FALSE(lib.trashed(gb[0]) || lib.trashed(gb[1]));
  // Only the number is checked: one of the two was trashed, and that stays so although the group
  // could not be marked as resolved.
  EXPECT_EQ(lib.trashed(gc[0]) + lib.trashed(gc[1]), 1);
}

TEST(DuplicateCommands, OneScanAtATime) {
  Library lib;
  lib.add_all({Photo{}, Photo{}});
  // Holds the scan at its first progress event, so the second command is certain to meet a running
  // scan and the result does not depend on timing.
  test::EventGate gate(*lib.events, "duplicate-scan-progress");
  ASSERT_TRUE(lib.invoke("find_duplicates", {{"threshold", 0}}).ok);
  ASSERT_TRUE(gate.wait_until_held());
  // A null threshold passes the argument check: the error is about the running scan.
  EXPECT_EQ(lib.invoke("find_duplicates", {{"threshold", nullptr}}).error, "Duplicate scan already in progress");
  gate.open();
  // The gate must be open by now, or the held scan could never send this event.
  EXPECT_EQ(lib.events->wait_for("duplicate-scan-complete").value()["groups_found"], 1);
  // By the time the completion event is seen the job no longer counts as running, so a listener
  // may start the next scan straight away.
  EXPECT_FALSE(lib.state.jobs->running(JobKind::DuplicateScan));
}
