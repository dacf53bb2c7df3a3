// A PC that starts sync with a library of its own (the shared folder reached it through the cloud
// client and it was scanned with sync off) joins a group whose server already holds tags, albums,
// their memberships and favourites: two real catalogues with their own sync loops against the
// stand-in server. Joining is a merge both ways: the newcomer ends with what the server holds, and
// the server with what the newcomer brought. A PC whose sync was reset joins again the same way, with
// the library it holds. Also the first contact's failures: a server never reached, and uploads
// answered without ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "db/sync_bookkeeping.h"
#include "support/sync_convergence.h"
#include "sync/protocol.h"
#include "sync/pull_jobs.h"

using namespace velvio;
using test::SyncPc;

namespace {

// The tags or albums of a snapshot as their names and members.
using MembersByName = std::map<std::string, std::set<std::string>>;
MembersByName members_by_name(const std::vector<test::Snapshot::Named>& rows) {
  MembersByName named;
  for (const auto& row : rows) named[row.name] = row.members;
  return named;
}

constexpr int kPhotos = 6;

struct JoinFixture {
  test::SyncStandIn server;
  SyncPc a{0, server};
  SyncPc b{1, server};

  // The same photos in both shared roots, with the same times, as the cloud client leaves them.
  JoinFixture() {
    for (int n = 0; n < kPhotos; ++n) {
      const std::string path = fmt::format("2024/IMG_{:04}.jpg", n);
      std::filesystem::create_directories((a.root / path).parent_path());
      std::filesystem::create_directories((b.root / path).parent_path());
      test::write_plain_jpeg(a.root / path, 16 + n, 16);
      std::filesystem::copy_file(a.root / path, b.root / path);
      std::filesystem::last_write_time(b.root / path, std::filesystem::last_write_time(a.root / path));
    }
  }

  int64_t latest_change() {
    int64_t latest = 0;
    const Json state = server.state();
    for (const Json& c : state["changes"]) latest = std::max<int64_t>(latest, c["id"]);
    return latest;
  }
  static bool settled(SyncPc& pc, int64_t latest) {
    const int64_t unsynced = db::count_unsynced_media(*pc.state.db->lock_read());
    return unsynced == 0 && pc.setting("sync_initial_push_done") == "true" &&
           pc.count("SELECT COUNT(*) FROM sync_outbox") == 0 &&
           pc.setting("sync_last_change_id") == std::to_string(latest);
  }
  // Cycles on the PCs given until each has sent what it holds and applied the whole feed.
  void settle(std::initializer_list<SyncPc*> pcs) {
    for (int round = 0; round < 20; ++round) {
      for (SyncPc* pc : pcs) pc->cycle();
      const int64_t latest = latest_change();
      if (std::all_of(pcs.begin(), pcs.end(), [&](SyncPc* pc) { return settled(*pc, latest); })) return;
    }
    for (SyncPc* pc : pcs) {
      ADD_FAILURE() << "PC" << pc->index << " did not settle: push done " << pc->setting("sync_initial_push_done").value_or("-")
                    << ", outbox " << pc->count("SELECT COUNT(*) FROM sync_outbox") << ", position "
                    << pc->setting("sync_last_change_id").value_or("-") << " of " << latest_change();
    }
  }

  // Local ids of the photos of a PC, by their number (their paths sort as their numbers).
  static std::vector<int64_t> photo_ids(SyncPc& pc) {
    auto rows = pc.rows();
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  }
  // Both PCs scanned the same photos and synced them; `organise` runs on A before the sync.
  void both_synced(const std::function<void()>& organise = [] {}) {
    a.scan();
    b.scan();
    organise();
    settle({&a, &b});
  }
  // The local id of the tag or album (`table`) named `name` on the PC.
  static int64_t named_id(SyncPc& pc, const char* table, const std::string& name) {
    for (const auto& [id, n] : pc.named(table)) {
      if (n == name) return id;
    }
    throw std::runtime_error("PC" + std::to_string(pc.index) + " lacks " + name);
  }
  static int64_t make_tag(SyncPc& pc, const std::string& name) {
    return pc.ok("create_tag", {{"tag", {{"name", name}}}}).get<int64_t>();
  }
  static int64_t make_album(SyncPc& pc, const std::string& name) {
    return pc.ok("create_album", {{"name", name}}).get<int64_t>();
  }
  static void tag(SyncPc& pc, int64_t tag_id, const std::vector<int64_t>& media) {
    for (int64_t m : media) pc.ok("add_tags_to_media", {{"mediaId", m}, {"tagIds", {tag_id}}});
  }
  std::set<std::string> paths(std::initializer_list<int> photos) {
    std::set<std::string> out;
    for (int n : photos) out.insert(fmt::format("2024/IMG_{:04}.jpg", n));
    return out;
  }
};

struct JoinCase {
  const char* name;
  bool own_organisation;  // the newcomer made "FAMILY" and "HOLIDAY" of its own before it joined
};

class SyncJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(SyncJoin, TheNewcomerTakesTheServersTagsAlbumsAndMembershipsAndFollowsTheirLaterChanges) {
  JoinFixture f;
  // PC A's library, organised and synced.
  f.a.scan();
  f.settle({&f.a});
  const auto a_ids = f.photo_ids(f.a);
  const int64_t family = JoinFixture::make_tag(f.a, "Family");
  JoinFixture::tag(f.a, family, {a_ids[0], a_ids[1], a_ids[2]});
  const int64_t holiday = JoinFixture::make_album(f.a, "Holiday");
  f.a.ok("add_to_album", {{"albumId", holiday}, {"mediaIds", {a_ids[3], a_ids[4], a_ids[5]}}});
  f.a.ok("set_media_favorite", {{"mediaId", a_ids[0]}, {"isFavorite", true}});
  f.settle({&f.a});

  // PC B scans the same files with sync off, then starts sync.
  f.b.set("sync_enabled", "false");
  f.b.scan();
  const auto b_ids = f.photo_ids(f.b);
  ASSERT_EQ(b_ids.size(), static_cast<size_t>(kPhotos));
  if (GetParam().own_organisation) {
    JoinFixture::tag(f.b, JoinFixture::make_tag(f.b, "FAMILY"), {b_ids[2], b_ids[3]});
    f.b.ok("add_to_album", {{"albumId", JoinFixture::make_album(f.b, "HOLIDAY")}, {"mediaIds", {b_ids[0]}}});
  }
  f.b.set("sync_enabled", "true");
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_EQ(server.media.size(), static_cast<size_t>(kPhotos));
  for (SyncPc* pc : {&f.b, &f.a}) {
    const test::Snapshot held = pc->snapshot();
    EXPECT_EQ(held.tags, server.tags) << "PC" << pc->index;
    EXPECT_EQ(held.albums, server.albums) << "PC" << pc->index;
    EXPECT_TRUE(held.media.at("2024/IMG_0000.jpg").favorite) << "PC" << pc->index;
  }
  // Tag names meet without regard to letter case (B's tag takes the server's name), album names
  // only when equal.
  using Named = MembersByName;
  const bool own = GetParam().own_organisation;
  const test::Snapshot b = f.b.snapshot();
  EXPECT_EQ(members_by_name(b.tags), (Named{{"Family", own ? f.paths({0, 1, 2, 3}) : f.paths({0, 1, 2})}}));
  Named albums{{"Holiday", f.paths({3, 4, 5})}};
  if (own) albums["HOLIDAY"] = f.paths({0});
  EXPECT_EQ(members_by_name(b.albums), albums);

  // What A does to the album later reaches B.
  f.a.ok("add_to_album", {{"albumId", holiday}, {"mediaIds", {a_ids[1]}}});
  f.a.ok("update_album", {{"albumId", holiday}, {"name", "Holiday-later"}});
  f.settle({&f.a, &f.b});
  albums.erase("Holiday");
  albums["Holiday-later"] = f.paths({1, 3, 4, 5});
  EXPECT_EQ(members_by_name(f.b.snapshot().albums), albums);
}

INSTANTIATE_TEST_SUITE_P(, SyncJoin,
                         ::testing::Values(JoinCase{"NothingOfItsOwn", false}, JoinCase{"ItsOwnSameNames", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PC that joins with a library of its own queues what the user changes while sync runs before its
// first push (a tag's create and its items wait for the push, a star for the item's pairing). Sync
// stopped before that push, it goes on queuing: the changes queued go up as they were queued, so what
// the user changed after them (a rename, an item taken out, a star taken off) must follow them.
TEST(SyncJoinStopped, ChangesMadeWithSyncStoppedFollowThoseQueuedBeforeTheFirstPush) {
  JoinFixture f;
  f.a.scan();
  f.settle({&f.a});
  f.b.scan();  // sync on
  const auto b_ids = f.photo_ids(f.b);
  const int64_t pets = JoinFixture::make_tag(f.b, "Pets");
  JoinFixture::tag(f.b, pets, {b_ids[0], b_ids[1]});
  f.b.ok("set_media_favorite", {{"mediaId", b_ids[2]}, {"isFavorite", true}});
  f.b.ok("stop_sync");
  f.b.ok("update_tag", {{"tagId", pets}, {"updates", {{"name", "Dogs"}}}});
  f.b.ok("remove_tags_from_media", {{"mediaId", b_ids[0]}, {"tagIds", {pets}}});
  f.b.ok("set_media_favorite", {{"mediaId", b_ids[2]}, {"isFavorite", false}});
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_EQ(members_by_name(server.tags), (MembersByName{{"Dogs", f.paths({1})}}));
  EXPECT_FALSE(server.media.at("2024/IMG_0002.jpg").favorite);
  for (SyncPc* pc : {&f.b, &f.a}) {
    const test::Snapshot held = pc->snapshot();
    EXPECT_EQ(members_by_name(held.tags), members_by_name(server.tags)) << "PC" << pc->index;
    EXPECT_FALSE(held.media.at("2024/IMG_0002.jpg").favorite) << "PC" << pc->index;
  }
}

// A reset of sync forgets what this PC had queued; when sync starts again, the PC joins by its
// first push with the library it holds, and each of its items takes the server's values, none
// included (a date the server's record lacks).
TEST(SyncReset, ChangesForgottenByAResetGiveWayToTheServersValuesAtTheRejoin) {
  JoinFixture f;
  f.both_synced();
  const auto ids = JoinFixture::photo_ids(f.b);
  f.b.ok("set_date_taken", {{"mediaId", ids[0]}, {"dateTaken", "2015-03-04 05:06:00"}});
  f.b.ok("set_media_favorite", {{"mediaId", ids[1]}, {"isFavorite", true}});
  f.b.ok("reset_sync_state");
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  const test::Snapshot held = f.b.snapshot();
  for (const auto& [path, item] : server.media) {
    SCOPED_TRACE(path);
    EXPECT_EQ(held.media.at(path).date_taken, item.date_taken);
    EXPECT_EQ(held.media.at(path).favorite, item.favorite);
  }
}

// A restore made after the reset, before the first push paired the item again (sync is on, the
// server not reached yet): the user's restore is newer than the server's trash, so it waits for the
// pairing as the other changes of an item not paired yet do, and reaches the server. Moved to the
// trash again before that pairing, the item goes up in the trash, as it now is here.
TEST(SyncReset, ARestoreMadeBeforeTheRejoinPairedTheItemReachesTheServer) {
  for (const bool trashed_again : {false, true}) {
    SCOPED_TRACE(trashed_again ? "trashed again" : "restored");
    JoinFixture f;
    f.both_synced();
    const auto ids = JoinFixture::photo_ids(f.b);
    f.b.ok("delete_media_items", {{"mediaIds", {ids[0]}}});
    f.settle({&f.b, &f.a});
    f.b.ok("reset_sync_state");
    f.b.start_sync();
    f.b.ok("restore_media_items", {{"mediaIds", {ids[0]}}});
    if (trashed_again) f.b.ok("delete_media_items", {{"mediaIds", {ids[0]}}});
    f.settle({&f.b, &f.a});

    const test::Snapshot server = test::server_snapshot(f.server.state());
    EXPECT_EQ(server.media.at("2024/IMG_0000.jpg").deleted, trashed_again);
    EXPECT_EQ(f.b.snapshot().media.at("2024/IMG_0000.jpg").deleted, trashed_again);
    EXPECT_EQ(f.a.snapshot().media.at("2024/IMG_0000.jpg").deleted, trashed_again);
  }
}

// The same for what the user changes after the reset while sync stays off (the reset leaves it so):
// the PC synced before, so its changes wait for the pairing as while sync runs, and neither the date
// given nor the star taken off gives way to the server's values at the rejoin.
TEST(SyncReset, ChangesMadeWithSyncStoppedBeforeTheRejoinReachTheServer) {
  JoinFixture f;
  f.both_synced();
  const auto ids = JoinFixture::photo_ids(f.b);
  f.b.ok("set_media_favorite", {{"mediaId", ids[1]}, {"isFavorite", true}});
  f.settle({&f.b, &f.a});
  f.b.ok("reset_sync_state");
  ASSERT_NE(f.b.setting("sync_enabled"), "true");
  f.b.ok("set_date_taken", {{"mediaId", ids[0]}, {"dateTaken", "2015-03-04 05:06:00"}});
  f.b.ok("set_media_favorite", {{"mediaId", ids[1]}, {"isFavorite", false}});
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_EQ(server.media.at("2024/IMG_0000.jpg").date_taken, "2015-03-04 05:06:00");
  EXPECT_FALSE(server.media.at("2024/IMG_0001.jpg").favorite);
  for (SyncPc* pc : {&f.b, &f.a}) {
    const test::Snapshot held = pc->snapshot();
    EXPECT_EQ(held.media.at("2024/IMG_0000.jpg").date_taken, "2015-03-04 05:06:00") << "PC" << pc->index;
    EXPECT_FALSE(held.media.at("2024/IMG_0001.jpg").favorite) << "PC" << pc->index;
  }
}

// A file deleted from disk here after the reset, before the rejoin paired it again (the cloud client
// removes it from the other PC's folder too): the pull that follows the rejoin meets the server's
// record and trashes it there, and a restore of it from another PC that had not seen the deletion
// puts it back in the server's trash, as for a record another PC uploaded of such a file.
TEST(SyncReset, AFileDeletedFromDiskBeforeTheRejoinStaysInTheServersTrashThroughARestoreElsewhere) {
  JoinFixture f;
  f.both_synced();
  const auto ids = JoinFixture::photo_ids(f.b);
  f.b.ok("reset_sync_state");
  f.b.ok("delete_from_disk", {{"mediaIds", {ids[2]}}});
  std::filesystem::remove(f.a.root / "2024/IMG_0002.jpg");
  f.b.start_sync();
  f.settle({&f.b});
  ASSERT_TRUE(test::server_snapshot(f.server.state()).media.at("2024/IMG_0002.jpg").deleted);
  f.a.cycle();
  const int64_t on_a = JoinFixture::photo_ids(f.a)[2];
  f.a.ok("restore_media_items", {{"mediaIds", {on_a}}});
  f.settle({&f.a, &f.b});

  EXPECT_TRUE(test::server_snapshot(f.server.state()).media.at("2024/IMG_0002.jpg").deleted);
  EXPECT_TRUE(f.a.snapshot().media.at("2024/IMG_0002.jpg").deleted);
  EXPECT_EQ(f.b.snapshot().media.count("2024/IMG_0002.jpg"), 0u);
}

// The same for a tag or album this PC held before the reset: the first push pairs it by its name,
// and it takes the server's colour or description, whether this PC's own was forgotten by the
// reset or another PC changed it meanwhile.
TEST(SyncReset, ATagOrAlbumPairedByItsNameAtTheRejoinTakesTheServersColourOrDescription) {
  JoinFixture f;
  int64_t kids = 0, trip = 0;
  f.both_synced([&] {
    kids = JoinFixture::make_tag(f.a, "Kids");
    trip = JoinFixture::make_album(f.a, "Trip");
    const int64_t pets = JoinFixture::make_tag(f.a, "Pets");
    f.a.ok("update_tag", {{"tagId", pets}, {"updates", {{"color", "#112233"}}}});
  });
  f.b.ok("update_tag", {{"tagId", JoinFixture::named_id(f.b, "tags", "Pets")}, {"updates", {{"color", "#445566"}}}});
  f.b.ok("reset_sync_state");
  f.a.ok("update_tag", {{"tagId", kids}, {"updates", {{"color", "#778899"}}}});
  f.a.ok("update_album", {{"albumId", trip}, {"name", "Trip"}, {"description", "By the sea"}});
  f.settle({&f.a});
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_EQ(f.b.snapshot().tags, server.tags);
  EXPECT_EQ(f.b.snapshot().albums, server.albums);
  EXPECT_EQ(server.tags.size(), 2u);
}

// A forced re-pull that failed left the library empty, and the user made a tag of a name the server
// holds before sync started again: the pull that then takes the server's library pairs the row with
// the server's tag, and the row takes its colour.
TEST(SyncReset, ARowAPullPairsByItsNameTakesTheServersColourOrDescription) {
  JoinFixture f;
  f.both_synced([&] {
    f.a.ok("update_tag", {{"tagId", JoinFixture::make_tag(f.a, "Kids")}, {"updates", {{"color", "#123456"}}}});
    f.a.ok("update_album", {{"albumId", JoinFixture::make_album(f.a, "Trip")}, {"name", "Trip"}, {"description", "Sea"}});
  });
  // The server answers the re-pull's check of its counts, then fails the pull.
  f.server.fault({{"route", "GET /sync/full-state"}, {"status", 503}, {"body", "down"}, {"count", 1}});
  f.b.ok("force_repull");
  ASSERT_TRUE(sync::wait_for_pull_jobs_end(*f.b.state.sync_state, std::chrono::minutes(1)));
  JoinFixture::make_tag(f.b, "Kids");
  JoinFixture::make_album(f.b, "Trip");
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_EQ(f.b.snapshot().tags, server.tags);
  EXPECT_EQ(f.b.snapshot().albums, server.albums);
}

// An item in this PC's trash when it joins again: the first push pairs it by its path, so the
// server takes its trash and the links it holds here, as for an item outside the trash.
TEST(SyncReset, AnItemInTheTrashHereAtTheRejoinSendsItsTrashAndItsLinks) {
  JoinFixture f;
  f.both_synced([&] { JoinFixture::make_tag(f.a, "Kids"); });
  const auto ids = JoinFixture::photo_ids(f.b);
  JoinFixture::tag(f.b, JoinFixture::named_id(f.b, "tags", "Kids"), {ids[0]});
  f.b.ok("delete_media_items", {{"mediaIds", {ids[0]}}});
  f.b.ok("reset_sync_state");
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_TRUE(server.media.at("2024/IMG_0000.jpg").deleted);
  EXPECT_EQ(members_by_name(server.tags), (MembersByName{{"Kids", f.paths({0})}}));
  EXPECT_EQ(members_by_name(f.b.snapshot().tags), members_by_name(server.tags));
}

// PC C holds an item in its trash (or starred) whose trash (or star) the server already had:
// received from A, or made on C and sent. Sync on C is stopped, B restores the item (or takes its
// star away; the server and A follow), and C's sync is reset and started again: the rejoin takes the
// server's value, and sends no trash or star of its own.
TEST(SyncReset, ARejoinTakesTheServersUndoingOfATrashOrStarTheServerHad) {
  struct Flag {
    const char* name;
    const char* set;
    const char* undo;
    Json (*args)(int64_t);
    bool test::Snapshot::Media::*held;
  };
  const Flag flags[] = {
      {"trash", "delete_media_items", "restore_media_items", [](int64_t id) { return Json{{"mediaIds", {id}}}; },
       &test::Snapshot::Media::deleted},
      {"star", "set_media_favorite", "set_media_favorite",
       [](int64_t id) { return Json{{"mediaId", id}, {"isFavorite", true}}; }, &test::Snapshot::Media::favorite},
  };
  for (const Flag& flag : flags) {
    for (const bool made_on_c : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", flag.name, made_on_c ? "made on C and sent" : "received from A"));
      JoinFixture f;
      SyncPc c{2, f.server};
      for (int n = 0; n < kPhotos; ++n) {
        const std::string path = fmt::format("2024/IMG_{:04}.jpg", n);
        std::filesystem::create_directories((c.root / path).parent_path());
        std::filesystem::copy_file(f.a.root / path, c.root / path);
        std::filesystem::last_write_time(c.root / path, std::filesystem::last_write_time(f.a.root / path));
      }
      c.scan();
      f.both_synced();
      f.settle({&c, &f.a, &f.b});
      SyncPc& setter = made_on_c ? c : f.a;
      setter.ok(flag.set, flag.args(JoinFixture::photo_ids(setter)[0]));
      f.settle({&c, &f.a, &f.b});
      ASSERT_TRUE(c.snapshot().media.at("2024/IMG_0000.jpg").*flag.held);
      c.ok("stop_sync");
      Json undo = flag.args(JoinFixture::photo_ids(f.b)[0]);
      if (undo.contains("isFavorite")) undo["isFavorite"] = false;
      f.b.ok(flag.undo, undo);
      f.settle({&f.b, &f.a});
      c.ok("reset_sync_state");
      c.start_sync();
      f.settle({&c, &f.a, &f.b});

      EXPECT_FALSE(test::server_snapshot(f.server.state()).media.at("2024/IMG_0000.jpg").*flag.held);
      for (SyncPc* pc : {&c, &f.a, &f.b}) {
        EXPECT_FALSE(pc->snapshot().media.at("2024/IMG_0000.jpg").*flag.held) << "PC" << pc->index;
      }
    }
  }
}

// Twins on the server (one name made on two PCs) that no PC merges any more: the one that made the
// second forgot it in a reset. The PC that pairs one row with both when it joins merges them there:
// the first keeps every item of both, the other goes.
TEST(SyncReset, TwinsThePCPairsOneRowWithWhenItJoinsAreMergedOnTheServer) {
  JoinFixture f;
  f.both_synced([&] { JoinFixture::tag(f.a, JoinFixture::make_tag(f.a, "Trip"), {JoinFixture::photo_ids(f.a)[1]}); });
  // A third PC's "Trip", made before it learnt of A's, holding photo 2.
  f.server.register_device("uuid-gone");
  const sync::SyncClient gone = sync::create_sync_client(f.server.url(), "uuid-gone");
  const int64_t twin = sync::create_remote_tag(gone, "Trip", std::nullopt);
  const Json state = f.server.state();
  for (const Json& m : state["media"]) {
    if (m["relative_path"] == "2024/IMG_0002.jpg") sync::add_remote_media_tag(gone, m["id"].get<int64_t>(), twin);
  }
  f.b.ok("reset_sync_state");
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_EQ(members_by_name(server.tags), (MembersByName{{"Trip", f.paths({1, 2})}}));
  EXPECT_EQ(server.tags.size(), 1u);
  EXPECT_EQ(f.b.snapshot().tags, server.tags);
  EXPECT_EQ(f.a.snapshot().tags, server.tags);
}

// B made its own tag or album of a name A had made, gave it a colour or description, and its poll met
// A's and queued the merge of its own into A's; a forced re-pull then dropped what was queued. The
// pull pairs B's row with both, and as no PC remembers having made the second, B merges it into the
// first on the server, with the colour or description the second had (A shows it already: it holds
// the two as one row).
TEST(SyncReset, TwinsAForcedRePullPairsOneRowWithAreMergedOnTheServer) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    JoinFixture f;
    f.both_synced();
    auto make_holding = [&](SyncPc& pc, int photo) {
      const int64_t media = JoinFixture::photo_ids(pc)[photo];
      if (tag) {
        JoinFixture::tag(pc, JoinFixture::make_tag(pc, "Trip"), {media});
      } else {
        pc.ok("add_to_album", {{"albumId", JoinFixture::make_album(pc, "Trip")}, {"mediaIds", {media}}});
      }
    };
    make_holding(f.a, 1);
    f.a.cycle();
    make_holding(f.b, 2);
    const int64_t own = JoinFixture::named_id(f.b, tag ? "tags" : "albums", "Trip");
    tag ? f.b.ok("update_tag", {{"tagId", own}, {"updates", {{"color", "#123456"}}}})
        : f.b.ok("update_album", {{"albumId", own}, {"name", "Trip"}, {"description", "#123456"}});
    f.b.cycle();  // B's "Trip" goes up, then its poll meets A's and queues the merge
    f.a.cycle();  // A meets B's, and holds the two as one row
    f.b.ok("force_repull");
    ASSERT_TRUE(sync::wait_for_pull_jobs_end(*f.b.state.sync_state, std::chrono::minutes(1)));
    f.b.start_sync();
    f.settle({&f.b, &f.a});

    const test::Snapshot server = test::server_snapshot(f.server.state());
    const auto& named = tag ? server.tags : server.albums;
    EXPECT_EQ(named.size(), 1u);
    EXPECT_EQ(members_by_name(named), (MembersByName{{"Trip", f.paths({1, 2})}}));
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.begin()->extra, "#123456");
    EXPECT_EQ(tag ? f.b.snapshot().tags : f.b.snapshot().albums, named);
    EXPECT_EQ(tag ? f.a.snapshot().tags : f.a.snapshot().albums, named);
  }
}

// A tag deleted after a reset, before the first push paired it again: the push takes the server's
// one of its name as it takes any other, and nothing stays queued or is reported as unsent.
TEST(SyncReset, AChangeOfARowThatNoCreateWillSendLeavesNothingQueued) {
  JoinFixture f;
  f.both_synced([&] { JoinFixture::make_tag(f.a, "Kids"); });
  f.b.ok("reset_sync_state");
  f.b.start_sync();
  f.b.ok("delete_tag", {{"tagId", JoinFixture::named_id(f.b, "tags", "Kids")}});
  f.settle({&f.b, &f.a});

  EXPECT_EQ(f.b.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_TRUE(f.b.ok("get_sync_status")["last_error"].is_null());
  EXPECT_EQ(f.b.snapshot().tags, test::server_snapshot(f.server.state()).tags);
}

// A PC whose library has no item outside the trash when its sync is reset (every item trashed, or
// deleted from disk) joins again like any other: its first push still sends the tags and albums
// it holds that the server lacks, as new records. Here a tag the PC made and whose create the
// reset forgot, an album deleted elsewhere that this PC described meanwhile, and a tag renamed
// elsewhere, which this PC still holds under its old name.
struct EmptiedLibraryCase {
  const char* name;
  const char* command;  // how the PC's items left its library
};
class SyncResetOfAnEmptiedLibrary : public ::testing::TestWithParam<EmptiedLibraryCase> {};

TEST_P(SyncResetOfAnEmptiedLibrary, ItsTagsAndAlbumsTheServerLacksGoUpAtTheRejoin) {
  JoinFixture f;
  int64_t trip = 0, kids = 0;
  f.both_synced([&] {
    trip = JoinFixture::make_album(f.a, "Trip");
    kids = JoinFixture::make_tag(f.a, "Kids");
  });
  f.b.ok(GetParam().command, {{"mediaIds", JoinFixture::photo_ids(f.b)}});
  f.settle({&f.b, &f.a});
  f.a.ok("delete_album", {{"albumId", trip}});
  f.a.ok("update_tag", {{"tagId", kids}, {"updates", {{"name", "Children"}}}});
  f.settle({&f.a});
  f.b.ok("update_album", {{"albumId", JoinFixture::named_id(f.b, "albums", "Trip")}, {"name", "Trip"},
                          {"description", "By the sea"}});
  JoinFixture::make_tag(f.b, "Pets");
  f.b.ok("reset_sync_state");
  f.b.start_sync();
  f.settle({&f.b, &f.a});

  const test::Snapshot server = test::server_snapshot(f.server.state());
  EXPECT_EQ(members_by_name(server.tags), (MembersByName{{"Children", {}}, {"Kids", {}}, {"Pets", {}}}));
  ASSERT_EQ(server.albums.size(), 1u);
  EXPECT_EQ(server.albums[0].name, "Trip");
  EXPECT_EQ(server.albums[0].extra, "By the sea");
  for (SyncPc* pc : {&f.b, &f.a}) {
    EXPECT_EQ(pc->snapshot().tags, server.tags) << "PC" << pc->index;
    EXPECT_EQ(pc->snapshot().albums, server.albums) << "PC" << pc->index;
  }
}

INSTANTIATE_TEST_SUITE_P(, SyncResetOfAnEmptiedLibrary,
                         ::testing::Values(EmptiedLibraryCase{"EveryItemInTheTrash", "delete_media_items"},
                                           EmptiedLibraryCase{"EveryItemDeletedFromDisk", "delete_from_disk"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tag or album made here while another PC's one of its name was on its way: the create meets an
// outage, and the poll of the same cycle pairs the row with the other PC's one, so the create is
// dropped as sent. A first push run again later (a scan found a new file) makes no second record
// of it on the server, and what this PC links to the row afterwards reaches the one record.
TEST(SyncFirstPush, ARowAPollPairedBeforeItsCreateWentIsNotMadeAgainByALaterFirstPush) {
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag" : "album");
    JoinFixture f;
    f.both_synced();
    auto make = [&](SyncPc& pc, const std::string& name) {
      return tag ? JoinFixture::make_tag(pc, name) : JoinFixture::make_album(pc, name);
    };
    const int64_t other = make(f.b, "Kids0");
    f.b.cycle();
    if (tag) {
      f.b.ok("update_tag", {{"tagId", other}, {"updates", {{"name", "Kids"}}}});
    } else {
      f.b.ok("update_album", {{"albumId", other}, {"name", "Kids"}});
    }
    f.b.cycle();
    const int64_t row = make(f.a, "Kids");
    f.server.fault({{"route", tag ? "POST /sync/tag" : "POST /sync/album"}, {"status", 503}, {"body", "down"}, {"count", 1}});
    f.a.cycle();
    f.a.cycle();
    test::write_plain_jpeg(f.a.root / "2024/IMG_0100.jpg", 40, 16);
    test::write_plain_jpeg(f.b.root / "2024/IMG_0100.jpg", 40, 16);
    f.a.scan();
    f.a.cycle();
    const std::vector<int64_t> ids = JoinFixture::photo_ids(f.a);
    if (tag) {
      JoinFixture::tag(f.a, row, {ids[0]});
    } else {
      f.a.ok("add_to_album", {{"albumId", row}, {"mediaIds", {ids[0]}}});
    }
    f.settle({&f.a, &f.b});

    const test::Snapshot server = test::server_snapshot(f.server.state());
    const auto& on_server = tag ? server.tags : server.albums;
    EXPECT_EQ(members_by_name(on_server), (MembersByName{{"Kids", f.paths({0})}}));
    EXPECT_EQ(on_server.size(), 1u);
    EXPECT_EQ(tag ? f.a.snapshot().tags : f.a.snapshot().albums, on_server);
    EXPECT_EQ(tag ? f.b.snapshot().tags : f.b.snapshot().albums, on_server);
  }
}

// Another PC favourites an item and renames an album while this PC's first push runs, after the
// push read the server's library: the cycle goes on from the position the library was read at, not
// from the server's newest, so the poll brings both changes. The same for the push of a PC that
// joins again after a reset of sync.
TEST(SyncFirstPush, ChangesMadeElsewhereWhileThePushRunsReachThePushingPC) {
  for (const bool after_reset : {false, true}) {
    SCOPED_TRACE(after_reset ? "joining again after a reset" : "joining with its own library");
    JoinFixture f;
    f.a.scan();
    f.settle({&f.a});
    const int64_t album = JoinFixture::make_album(f.a, "Trip");
    f.settle({&f.a});
    if (after_reset) {
      f.b.scan();
      f.settle({&f.b, &f.a});
      f.b.ok("reset_sync_state");
      f.b.start_sync();
    } else {
      f.b.set("sync_enabled", "false");
      f.b.scan();
      f.b.set("sync_enabled", "true");
    }
    bool changed = false;
    f.b.events->set_hook([&](const std::string& event) {
      if (changed || event != "sync-progress" ||
          f.b.events->payloads("sync-progress").back().value("message", "") != "Matching local items with cloud...") {
        return;
      }
      changed = true;
      f.a.ok("set_media_favorite", {{"mediaId", JoinFixture::photo_ids(f.a)[2]}, {"isFavorite", true}});
      f.a.ok("update_album", {{"albumId", album}, {"name", "Trip-later"}});
      f.a.cycle();
    });
    f.settle({&f.b, &f.a});
    f.b.events->set_hook(nullptr);
    ASSERT_TRUE(changed);

    const test::Snapshot held = f.b.snapshot();
    EXPECT_TRUE(held.media.at("2024/IMG_0002.jpg").favorite);
    EXPECT_EQ(members_by_name(held.albums), (MembersByName{{"Trip-later", {}}}));
  }
}

TEST(SyncFirstContact, AServerNeverReachedIsReportedAndAskedLessAndLessOften) {
  test::SyncStandIn server;
  SyncPc pc{0, server};
  test::write_plain_jpeg(pc.root / "a.jpg");
  pc.scan();
  pc.go_offline();

  std::vector<int64_t> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(pc.cycle().count());
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 8, 8}));  // the cycle's wait doubled, up to 8 times
  Json status = pc.ok("get_sync_status");
  EXPECT_EQ(status["connected"], false);
  ASSERT_TRUE(status["last_error"].is_string());
  EXPECT_THAT(status["last_error"].get<std::string>(), ::testing::HasSubstr("Network error"));
  EXPECT_EQ(pc.events->payloads("sync-error").size(), 5u);

  pc.go_online();
  pc.cycle();
  status = pc.ok("get_sync_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_TRUE(status["last_error"].is_null());
  EXPECT_EQ(pc.setting("sync_initial_push_done"), "true");
}

// The server answers the first upload without ids, having stored the items or not: every item
// still reaches it, with the tag it had before sync started.
TEST(SyncFirstContact, AnUploadAnsweredWithoutIdsLeavesNoItemOrLinkUnsent) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored, reply lost" : "not stored");
    test::SyncStandIn server;
    SyncPc pc{0, server};
    constexpr int kCount = 30;  // more than one batch
    for (int n = 0; n < kCount; ++n) test::write_plain_jpeg(pc.root / fmt::format("IMG_{:04}.jpg", n), 16 + n, 16);
    pc.set("sync_enabled", "false");
    pc.scan();
    const int64_t first = JoinFixture::photo_ids(pc).front();
    const int64_t tag = pc.ok("create_tag", {{"tag", {{"name", "Kids"}}}}).get<int64_t>();
    pc.ok("add_tags_to_media", {{"mediaId", first}, {"tagIds", {tag}}});
    pc.set("sync_enabled", "true");
    server.fault({{"route", "POST /sync/media/batch"}, {"status", 200}, {"body", "{\"ok\":true}"}, {"count", 1},
                  {"applied", stored}});

    for (int i = 0; i < 6; ++i) pc.cycle();

    EXPECT_EQ(db::count_unsynced_media(*pc.state.db->lock_read()), 0);
    const test::Snapshot held = test::server_snapshot(server.state());
    EXPECT_EQ(held.media.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(members_by_name(held.tags), (MembersByName{{"Kids", {"IMG_0000.jpg"}}}));
  }
}

}  // namespace
