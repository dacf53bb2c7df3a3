// Albums and their members through the command registry: the album rows and list, the cover,
// linking and unlinking items, an album's page and count, and what is queued for the sync server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>
#include <optional>

#include "support/organisation_catalogue.h"

using namespace velvio;
using test::OrganisationCatalogue;
using Queued = OrganisationCatalogue::Queued;

namespace {

struct AlbumCatalogue : OrganisationCatalogue {
  using OrganisationCatalogue::OrganisationCatalogue;

  int64_t create(const std::string& name) { return ok("create_album", {{"name", name}}).get<int64_t>(); }
  void map_album_to_server(int64_t album_id, int64_t remote_id) {
    db::set_remote_id(*state.db->lock_write(), RecordKind::album, album_id, remote_id);
  }
  // Sets the album's `updated_at` far back, so a refresh shows.
  void age(int64_t album_id) {
    execute(fmt::format("UPDATE albums SET updated_at = '2001-01-01 00:00:00' WHERE id = {}", album_id));
  }
  bool refreshed(int64_t album_id) {
    return query(fmt::format("SELECT updated_at >= datetime('now', '-1 minute') FROM albums WHERE id = {}", album_id)) == 1;
  }
  int64_t links(int64_t album_id) {
    return query(fmt::format("SELECT COUNT(*) FROM album_media WHERE album_id = {}", album_id));
  }
  std::vector<int64_t> page_ids(int64_t album_id, int64_t offset, int64_t limit) {
    std::vector<int64_t> out;
    for (const auto& item : ok("get_album_media", {{"albumId", album_id}, {"offset", offset}, {"limit", limit}})) {
      out.push_back(item["id"].get<int64_t>());
    }
    return out;
  }
};

Queued membership(const char* action, int64_t album_remote, int64_t media_remote) {
  return {action, fmt::format("{{\"album_remote_id\":{},\"media_remote_id\":{}}}", album_remote, media_remote)};
}

}  // namespace

TEST(AlbumCommands, AlbumsAreCreatedReadAndListedMostRecentlyChangedFirst) {
  AlbumCatalogue lib(0);

  EXPECT_EQ(lib.ok("create_album", {{"name", "Trip"}, {"description", "Summer"}}), 1);
  EXPECT_EQ(lib.ok("create_album", {{"name", "trip"}, {"description", nullptr}}), 2);  // letter case counts
  EXPECT_EQ(lib.ok("create_album", {{"name", " "}}), 3);                             // stored as sent
  EXPECT_EQ(lib.error("create_album", {{"name", "Trip"}}), "An album named \"Trip\" already exists");
  EXPECT_EQ(lib.ok("create_album", {{"name", ""}}), 4);  // the refused insert took no id

  const Json album = lib.ok("get_album", {{"albumId", 1}});
  EXPECT_EQ(album.dump(), fmt::format("{{\"id\":1,\"name\":\"Trip\",\"description\":\"Summer\",\"cover_media_id\":null,"
                                      "\"is_smart\":false,\"item_count\":0,\"created_at\":\"{0}\",\"updated_at\":\"{0}\"}}",
                                      album["created_at"].get<std::string>()));
  EXPECT_TRUE(lib.refreshed(1));
  EXPECT_EQ(lib.ok("get_album", {{"albumId", 2}})["description"], nullptr);
  EXPECT_EQ(lib.error("get_album", {{"albumId", 42}}), "Album not found: 42");

  lib.execute(
      "UPDATE albums SET updated_at = '2024-01-0' || id || ' 00:00:00';"
      "UPDATE albums SET updated_at = '2023-12-31 00:00:00' WHERE id = 4;");
  std::vector<int64_t> listed;
  for (const auto& a : lib.ok("get_albums")) listed.push_back(a["id"].get<int64_t>());
  EXPECT_EQ(listed, (std::vector<int64_t>{3, 2, 1, 4}));
  EXPECT_EQ(lib.ok("get_albums")[2], lib.ok("get_album", {{"albumId", 1}}));

  lib.execute("DELETE FROM albums");
  EXPECT_EQ(lib.ok("get_albums"), Json::array());
}

TEST(AlbumCommands, UpdateWritesBothFieldsAndAnUnknownIdChangesNothing) {
  AlbumCatalogue lib(0);
  lib.ok("create_album", {{"name", "Trip"}, {"description", "Summer"}});
  lib.create("Other");
  lib.age(1);

  EXPECT_EQ(lib.ok("update_album", {{"albumId", 1}, {"name", "Journey"}}), nullptr);
  const Json album = lib.ok("get_album", {{"albumId", 1}});
  EXPECT_EQ(album["name"], "Journey");
  EXPECT_EQ(album["description"], nullptr);  // an absent description clears the stored one
  EXPECT_TRUE(lib.refreshed(1));

  EXPECT_EQ(lib.error("update_album", {{"albumId", 1}, {"name", "Other"}}), "An album named \"Other\" already exists");
  EXPECT_EQ(lib.ok("update_album", {{"albumId", 99}, {"name", "Nowhere"}}), nullptr);
  EXPECT_EQ(lib.ok("delete_album", {{"albumId", 99}}), nullptr);
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM albums WHERE name IN ('Journey', 'Other')"), 2);
  EXPECT_EQ(lib.error("update_album", {{"albumId", 1}}),
            "invalid args `name` for command `update_album`: command update_album missing required key name");
}

TEST(AlbumCommands, ItemCountCountsTheLiveItemsThePageShows) {
  AlbumCatalogue lib(4);
  const int64_t album = lib.create("A");
  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {1, 2, 3}}}), 3);
  lib.ok("delete_media_items", {{"mediaIds", {1}}});
  lib.execute("UPDATE media SET file_size = 0 WHERE id = 2");

  EXPECT_EQ(lib.ok("get_album", {{"albumId", album}})["item_count"], 1);
  EXPECT_EQ(lib.ok("get_albums")[0]["item_count"], 1);
  EXPECT_EQ(lib.ok("get_album_media_count", {{"albumId", album}}), 1);
  EXPECT_EQ(lib.page_ids(album, 0, 10), (std::vector<int64_t>{3}));

  // Only the item in the trash: neither the count nor the page shows it, until it is restored.
  lib.ok("remove_from_album", {{"albumId", album}, {"mediaIds", {2, 3}}});
  EXPECT_EQ(lib.ok("get_album", {{"albumId", album}})["item_count"], 0);
  EXPECT_EQ(lib.ok("get_album_media_count", {{"albumId", album}}), 0);
  EXPECT_EQ(lib.page_ids(album, 0, 10), std::vector<int64_t>{});
  lib.ok("restore_media_items", {{"mediaIds", {1}}});
  EXPECT_EQ(lib.page_ids(album, 0, 10), (std::vector<int64_t>{1}));
  EXPECT_EQ(lib.ok("get_album", {{"albumId", album}})["item_count"], 1);
}

// Links pulled from the server carry their own sort order; among equal orders the newest date taken
// comes first, undated items after dated ones, and the higher id breaks ties.
TEST(AlbumCommands, ThePageFollowsSortOrderThenDateTakenThenId) {
  AlbumCatalogue lib(9);
  const int64_t album = lib.create("A");
  lib.create("B");
  lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {1, 2, 3, 4, 5, 6, 7, 8}}});
  lib.ok("add_to_album", {{"albumId", 2}, {"mediaIds", {9}}});
  lib.execute(
      "UPDATE media SET date_taken = '2024-05-01 10:00:00' WHERE id IN (1, 4);"
      "UPDATE media SET date_taken = '2024-06-01 10:00:00' WHERE id = 2;"
      "UPDATE media SET date_taken = '2019-01-01 10:00:00' WHERE id = 7;"
      "UPDATE media SET date_taken = '2030-01-01 10:00:00' WHERE id = 9;"
      "UPDATE album_media SET sort_order = 1 WHERE media_id IN (5, 7);"
      "UPDATE album_media SET sort_order = -1 WHERE media_id = 8;");

  const std::vector<int64_t> order = {8, 2, 4, 1, 6, 3, 7, 5};
  EXPECT_EQ(lib.page_ids(album, 0, 100), order);
  for (int64_t limit : {1, 3}) {
    std::vector<int64_t> paged;
    for (int64_t offset = 0; offset < 8; offset += limit) {
      auto page = lib.page_ids(album, offset, limit);
      paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, order) << limit;
  }
  EXPECT_EQ(lib.page_ids(album, 8, 100), std::vector<int64_t>{});
  EXPECT_EQ(lib.page_ids(album, 50, 100), std::vector<int64_t>{});
  EXPECT_EQ(lib.ok("get_album_media_count", {{"albumId", album}}), 8);
  EXPECT_EQ(lib.ok("get_album_media_count", {{"albumId", 77}}), 0);
}

TEST(AlbumCommands, PageItemsCarryTheirPathUnderTheSharedRoot) {
  AlbumCatalogue lib(2);
  const int64_t album = lib.create("A");
  lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {1, 2}}});
  lib.execute(
      "UPDATE media SET file_path = '/elsewhere/2.jpg', is_favorite = TRUE WHERE id = 2;"
      "UPDATE media SET date_taken = '2024-05-01 10:00:00', date_modified = '2024-05-02 10:00:00' WHERE id = 1;"
      "INSERT INTO settings (key, value) VALUES ('sync_shared_root', '/library')");

  const Json page = lib.ok("get_album_media", {{"albumId", album}, {"offset", 0}, {"limit", 10}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].dump(), fmt::format("{{\"id\":1,\"file_name\":\"1.jpg\",\"media_type\":\"photo\","
                                        "\"date_taken\":\"2024-05-01 10:00:00\",\"date_modified\":\"2024-05-02 10:00:00\","
                                        "\"date_imported\":\"{}\",\"is_favorite\":false,\"relative_path\":\"1.jpg\","
                                        "\"sync_status\":\"shared\"}}",
                                        lib.row_text(1, "date_imported")));
  EXPECT_EQ(page[1]["relative_path"], nullptr);
  EXPECT_EQ(page[1]["sync_status"], "local");
  EXPECT_EQ(page[1]["is_favorite"], true);

  // A row the reader cannot take fails the page instead of being passed over.
  lib.execute("UPDATE media SET date_imported = NULL WHERE id = 2");
  EXPECT_EQ(lib.error("get_album_media", {{"albumId", album}, {"offset", 0}, {"limit", 10}}).rfind("Database error: ", 0),
            0u);
}

TEST(AlbumCommands, TheCoverIsSetToAnyMediaRowAndClearedWithNull) {
  AlbumCatalogue lib(2);
  const int64_t album = lib.create("A");
  lib.ok("delete_media_items", {{"mediaIds", {2}}});
  struct Case {
    std::optional<Json> media_id;  // none: the key is left out
    Json cover;
  } cases[] = {{2, 2}, {nullptr, nullptr}, {1, 1}, {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    lib.age(album);
    Json args = {{"albumId", album}};
    if (c.media_id) args["mediaId"] = *c.media_id;
    EXPECT_EQ(lib.ok("set_album_cover", args), nullptr) << args.dump();
    EXPECT_EQ(lib.ok("get_album", {{"albumId", album}})["cover_media_id"], c.cover) << args.dump();
    EXPECT_TRUE(lib.refreshed(album)) << args.dump();
  }
  EXPECT_EQ(lib.error("set_album_cover", {{"albumId", album}, {"mediaId", 404}}),
            "Database error: FOREIGN KEY constraint failed");

  // The cover goes with its media row.
  lib.ok("set_album_cover", {{"albumId", album}, {"mediaId", 1}});
  lib.execute("DELETE FROM media WHERE id = 1");
  EXPECT_EQ(lib.ok("get_album", {{"albumId", album}})["cover_media_id"], nullptr);
}

TEST(AlbumCommands, AddingLinksEachItemOnceAndRefreshesTheAlbum) {
  AlbumCatalogue lib(8);
  const int64_t album = lib.create("A");
  lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {7}}});

  lib.age(album);
  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {5, 5, 7}}}), 1);
  EXPECT_EQ(lib.links(album), 2);
  EXPECT_TRUE(lib.refreshed(album));

  lib.age(album);
  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", Json::array()}}), 0);
  EXPECT_FALSE(lib.refreshed(album));

  // One id without a row, item or album, refuses the whole statement.
  struct Refused {
    int64_t album_id;
    std::vector<int64_t> media_ids;
  } refused[] = {{album, {1, 2, 404}}, {99, {1}}};
  for (const auto& r : refused) {
    EXPECT_EQ(lib.error("add_to_album", {{"albumId", r.album_id}, {"mediaIds", r.media_ids}}),
              "Database error: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(lib.links(album), 2);
  EXPECT_FALSE(lib.refreshed(album));

  // Items in the trash are linked like any other.
  lib.ok("delete_media_items", {{"mediaIds", {8}}});
  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {8}}}), 1);
}

// The ids of an insert are written into its text as integers formatted by the program, so the list
// has no parameter limit, and nothing that arrives as text reaches the SQL.
TEST(AlbumCommands, AddWritesTheIdsItReadAsIntegersIntoTheStatement) {
  AlbumCatalogue lib(40'000);
  const int64_t album = lib.create("A");
  lib.record_statements();
  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {3, 10}}}), 2);
  EXPECT_EQ(lib.statements.at(0), "INSERT OR IGNORE INTO album_media (album_id, media_id) VALUES (1,3),(1,10)");

  EXPECT_EQ(lib.error("add_to_album", {{"albumId", album}, {"mediaIds", Json::array({"1),(1,2"})}}),
            "invalid args `mediaIds` for command `add_to_album`: invalid type: string \"1),(1,2\", expected i64");
  EXPECT_EQ(lib.error("add_to_album", {{"albumId", "1"}, {"mediaIds", {1}}}).rfind("invalid args `albumId`", 0), 0u);

  std::vector<int64_t> all(40'000);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", all}}), 39'998);
  EXPECT_EQ(lib.ok("get_album_media_count", {{"albumId", album}}), 40'000);
}

TEST(AlbumCommands, RemovingUnlinksOneStatementAtMost32765Ids) {
  AlbumCatalogue lib(40'000);
  const int64_t album = lib.create("A");
  lib.create("B");
  std::vector<int64_t> all(40'000);
  std::iota(all.begin(), all.end(), 1);
  lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", all}});
  lib.ok("add_to_album", {{"albumId", 2}, {"mediaIds", {1, 2}}});

  lib.age(album);
  EXPECT_EQ(lib.ok("remove_from_album", {{"albumId", album}, {"mediaIds", {1, 1, 2, 40'404}}}), 2);
  EXPECT_TRUE(lib.refreshed(album));
  EXPECT_EQ(lib.links(2), 2);  // the other album keeps its links

  // Ids that are not linked: nothing removed, the album refreshed all the same.
  lib.age(album);
  EXPECT_EQ(lib.ok("remove_from_album", {{"albumId", album}, {"mediaIds", {1, 2}}}), 0);
  EXPECT_TRUE(lib.refreshed(album));
  lib.age(album);
  EXPECT_EQ(lib.ok("remove_from_album", {{"albumId", album}, {"mediaIds", Json::array()}}), 0);
  EXPECT_FALSE(lib.refreshed(album));

  // The album's id and one parameter per item: 32,765 items fill the statement, one more is refused.
  std::vector<int64_t> too_many(all.begin() + 2, all.begin() + 2 + 32'766);
  EXPECT_EQ(lib.error("remove_from_album", {{"albumId", album}, {"mediaIds", too_many}}),
            "Database error: too many SQL variables");
  EXPECT_EQ(lib.links(album), 39'998);
  EXPECT_FALSE(lib.refreshed(album));
  too_many.pop_back();
  EXPECT_EQ(lib.ok("remove_from_album", {{"albumId", album}, {"mediaIds", too_many}}), 32'765);
  EXPECT_EQ(lib.links(album), 39'998 - 32'765);
}

TEST(AlbumCommands, DeletingAnAlbumRemovesItsLinksAndKeepsTheItems) {
  AlbumCatalogue lib(3);
  const int64_t album = lib.create("A");
  lib.create("B");
  lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {1, 2, 3}}});
  lib.ok("add_to_album", {{"albumId", 2}, {"mediaIds", {2}}});
  lib.record_statements();

  EXPECT_EQ(lib.ok("delete_album", {{"albumId", album}}), nullptr);

  // The links go by a statement of their own, before the album (whose cascade SQLite traces as the
  // album's statement again).
  std::vector<std::string> deletes;
  for (const auto& sql : lib.statements) {
    if (sql.rfind("DELETE", 0) == 0 && (deletes.empty() || deletes.back() != sql)) deletes.push_back(sql);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE FROM album_media WHERE album_id = ?1",
                                               "DELETE FROM albums WHERE id = ?1"}));
  EXPECT_EQ(lib.error("get_album", {{"albumId", album}}), "Album not found: 1");
  EXPECT_EQ(lib.links(album), 0);
  EXPECT_EQ(lib.links(2), 1);
  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media"), 3);
  EXPECT_EQ(lib.create("A"), 3);  // the name is free again
}

// Each change queues its action with the server ids it finds; an item or an album that has not
// reached the server yet is named by its local id (the sync task puts in the server id when it
// sends the change), and a failed change queues nothing.
TEST(AlbumCommands, ChangesQueueTheirActionsWithServerIds) {
  AlbumCatalogue lib(8, true);
  lib.map_to_server(5, 50);
  lib.map_to_server(7, 70);

  EXPECT_EQ(lib.ok("create_album", {{"name", "Synced"}}), 1);
  EXPECT_EQ(lib.ok("create_album", {{"name", "Local"}, {"description", "d"}}), 2);
  lib.map_album_to_server(1, 100);
  lib.ok("add_to_album", {{"albumId", 1}, {"mediaIds", {7}}});
  lib.execute("DELETE FROM sync_outbox");
  lib.error("create_album", {{"name", "Synced"}});
  lib.error("add_to_album", {{"albumId", 1}, {"mediaIds", {5, 404}}});
  std::vector<int64_t> too_many(32'766);
  std::iota(too_many.begin(), too_many.end(), 5);
  lib.error("remove_from_album", {{"albumId", 1}, {"mediaIds", too_many}});
  lib.error("update_album", {{"albumId", 1}, {"name", "Local"}});
  EXPECT_TRUE(lib.outbox().empty());

  // An id given twice is queued once; 6 has no server id (its local id is queued); 7 was linked
  // already and is queued too.
  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", 1}, {"mediaIds", {5, 5, 6, 7}}}), 2);
  EXPECT_EQ(lib.ok("remove_from_album", {{"albumId", 1}, {"mediaIds", {7, 8, 5}}}), 2);
  lib.ok("remove_from_album", {{"albumId", 1}, {"mediaIds", {7}}});  // not linked any more: still queued
  lib.ok("add_to_album", {{"albumId", 2}, {"mediaIds", {5, 7}}});    // the album has no server id
  lib.ok("remove_from_album", {{"albumId", 2}, {"mediaIds", {5}}});
  lib.ok("update_album", {{"albumId", 1}, {"name", "Renamed"}, {"description", "x"}});
  lib.ok("update_album", {{"albumId", 2}, {"name", "Local 2"}});
  lib.ok("set_album_cover", {{"albumId", 1}, {"mediaId", 5}});
  lib.ok("delete_album", {{"albumId", 2}});
  lib.ok("delete_album", {{"albumId", 1}});
  // The server id mapping stays, so an album deleted already is deleted, and updated, again.
  lib.ok("delete_album", {{"albumId", 1}});
  lib.ok("update_album", {{"albumId", 1}, {"name", "Gone"}});

  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{
                              membership("album_media_add", 100, 50),
                              {"album_media_add", "{\"album_remote_id\":100,\"media_local_id\":6}"},
                              membership("album_media_add", 100, 70),
                              membership("album_media_remove", 100, 70),
                              {"album_media_remove", "{\"album_remote_id\":100,\"media_local_id\":8}"},
                              membership("album_media_remove", 100, 50),
                              membership("album_media_remove", 100, 70),
                              {"album_media_add", "{\"album_local_id\":2,\"media_remote_id\":50}"},
                              {"album_media_add", "{\"album_local_id\":2,\"media_remote_id\":70}"},
                              {"album_media_remove", "{\"album_local_id\":2,\"media_remote_id\":50}"},
                              {"album_update", "{\"fields\":{\"description\":\"x\",\"name\":\"Renamed\"},\"remote_id\":100}"},
                              {"album_update", "{\"fields\":{\"description\":null,\"name\":\"Local 2\"},\"local_id\":2}"},
                              {"album_delete", "{\"local_id\":2}"},
                              {"album_delete", "{\"remote_id\":100}"},
                              {"album_delete", "{\"remote_id\":100}"},
                              {"album_update", "{\"fields\":{\"description\":null,\"name\":\"Gone\"},\"remote_id\":100}"},
                          }));
}

TEST(AlbumCommands, ANewAlbumIsQueuedUnderItsLocalId) {
  AlbumCatalogue lib(0, true);
  lib.ok("create_album", {{"name", "Trip"}});
  lib.ok("create_album", {{"name", "Zoo"}, {"description", "Lions"}});
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{
                              {"album_create", "{\"description\":null,\"local_id\":1,\"name\":\"Trip\"}"},
                              {"album_create", "{\"description\":\"Lions\",\"local_id\":2,\"name\":\"Zoo\"}"},
                          }));
}

TEST(AlbumCommands, WithSyncOffEveryChangeHappensAndNothingIsQueued) {
  AlbumCatalogue lib(2);
  lib.map_to_server(1, 10);
  const int64_t album = lib.create("A");
  lib.map_album_to_server(album, 100);

  EXPECT_EQ(lib.ok("add_to_album", {{"albumId", album}, {"mediaIds", {1, 2}}}), 2);
  EXPECT_EQ(lib.ok("remove_from_album", {{"albumId", album}, {"mediaIds", {2}}}), 1);
  lib.ok("update_album", {{"albumId", album}, {"name", "B"}});
  EXPECT_EQ(lib.ok("get_album", {{"albumId", album}})["name"], "B");
  lib.ok("delete_album", {{"albumId", album}});

  EXPECT_EQ(lib.query("SELECT COUNT(*) FROM albums"), 0);
  EXPECT_TRUE(lib.outbox().empty());
}
