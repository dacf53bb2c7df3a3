// Tags and their assignment to items through the command registry: names unique without regard to
// letter case, the search, single and bulk links (the bulk one a member of the bulk-change
// procedure), the tag's items and their count, and what is queued for the sync server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>

#include "support/organisation_catalogue.h"

using namespace velvio;
using test::ids;
using test::OrganisationCatalogue;
using Queued = OrganisationCatalogue::Queued;

namespace {

// A tag created without a colour is sent with an explicit null, not with the field left out.
// Returns the new tag's local id.
int64_t create(OrganisationCatalogue& lib, const std::string& name, Json color = nullptr) {
  return lib.ok("create_tag", {{"tag", {{"name", name}, {"color", color}}}}).get<int64_t>();
}

// Gives the tag a server id without any sync cycle. Changes queued after this name the tag by
// remote_id instead of its local id.
void map_tag_to_server(OrganisationCatalogue& lib, int64_t tag_id, int64_t remote_id) {
  db::set_remote_id(*lib.state.db->lock_write(), RecordKind::tag, tag_id, remote_id);
}

std::vector<std::string> names(const Json& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) out.push_back(tag["name"].get<std::string>());
  return out;
}

// The second argument is a count, not the last value: range(5, 3) gives 5, 6, 7.
std::vector<int64_t> range(int64_t first, int64_t count) {
  std::vector<int64_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// The creation time is set when the row is written, so tests read it back to complete an expected
// record.
std::string created_at(OrganisationCatalogue& lib, int64_t tag_id) {
  return lib.state.db->lock_read()
      ->query_text("SELECT created_at FROM tags WHERE id = " + std::to_string(tag_id))
      .value_or("");
}

// All links as "item:tag" pairs ordered by item and then tag, such as "1:5 1:6 2:5". The order in
// which links were made does not show. group_concat gives NULL for an empty table, which becomes
// an empty string.
std::string links(OrganisationCatalogue& lib) {
  auto conn = lib.state.db->lock_read();
  return conn->query_text("SELECT group_concat(media_id || ':' || tag_id, ' ') FROM "
                          "(SELECT media_id, tag_id FROM media_tags ORDER BY media_id, tag_id)")
      .value_or("");
}

// The queue is compared as text, so the keys must stand in the alphabetical order in which the
// payload is stored. The doubled braces are how fmt writes a single one.
Queued tag_link(const char* action, int64_t media_remote_id, int64_t tag_remote_id) {
  return {action, fmt::format("{{\"media_remote_id\":{},\"tag_remote_id\":{}}}", media_remote_id, tag_remote_id)};
}

// A link to a tag that has not reached the server yet: named by the tag's local id.
Queued local_tag_link(const char* action, int64_t media_remote_id, int64_t tag_local_id) {
  return {action, fmt::format("{{\"media_remote_id\":{},\"tag_local_id\":{}}}", media_remote_id, tag_local_id)};
}

// A link of an item that has not been uploaded yet: named by the item's local id.
Queued local_media_link(const char* action, int64_t media_local_id, int64_t tag_remote_id) {
  return {action, fmt::format("{{\"media_local_id\":{},\"tag_remote_id\":{}}}", media_local_id, tag_remote_id)};
}

// The statements that change links or delimit transactions, the bulk link shortened to the number
// of pairs it writes: "INSERT/{pairs}".
std::vector<std::string> link_changes(const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  for (const auto& sql : statements) {
    if (sql.rfind("INSERT OR IGNORE INTO media_tags", 0) == 0) {
      // Each pair opens one parenthesis and the column list opens one more, hence the minus 1:
      // "(media_id, tag_id) VALUES (1,5),(1,6)" has three and counts as 2.
      out.push_back("INSERT/" + std::to_string(std::count(sql.begin(), sql.end(), '(') - 1));
    } else if (sql == "BEGIN TRANSACTION" || sql == "COMMIT" || sql == "ROLLBACK") {
      // Transaction statements have to match exactly, and everything else, such as the queue's own
      // inserts, is dropped from the list.
      out.push_back(sql);
    }
  }
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> progress(const OrganisationCatalogue& lib) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& e : lib.events->payloads("bulk-progress")) {
    // The prefix check holds each event to the "tags" operation, so progress of another bulk
    // change cannot slip into the expected pairs.
    EXPECT_EQ(e.dump().rfind("{\"operation\":\"tags\",\"processed\":", 0), 0u) << e.dump();
    out.emplace_back(e["processed"].get<uint64_t>(), e["total"].get<uint64_t>());
  }
  return out;
}

}  // namespace

TEST(TagCommands, NamesAreUniqueWithoutRegardToLetterCase) {
  OrganisationCatalogue lib(0, true);
  const int64_t beach = create(lib, "Beach", "#00f");
  const int64_t sea = create(lib, "sea");
  // Stored exactly as sent: neither trimmed nor refused when empty.
  create(lib, " Beach ");
  create(lib, "");
  // The four creates above were queued. Clearing them lets the empty queue below show that the two
  // refused changes queued nothing.
  lib.execute("DELETE FROM sync_outbox");

  EXPECT_EQ(lib.error("create_tag", {{"tag", {{"name", "BEACH"}}}}),
            "Failed to create tag: UNIQUE constraint failed: tags.name");
  EXPECT_EQ(lib.error("update_tag", {{"tagId", sea}, {"updates", {{"name", "beach"}}}}),
            "Failed to update tag: UNIQUE constraint failed: tags.name");
  EXPECT_TRUE(lib.outbox().empty());

  // A tag may change the letter case of its own name.
  lib.ok("update_tag", {{"tagId", beach}, {"updates", {{"name", "BEACH"}}}});
  // The empty name and the one with a leading space sort before the letters, and both are kept as
  // tags of their own.
  EXPECT_EQ(names(lib.ok("get_tags")), (std::vector<std::string>{"", " Beach ", "BEACH", "sea"}));
  // A missing name is refused while the arguments are read, before the command runs, so the
  // message lacks the command's own "Failed to create tag" prefix.
  EXPECT_EQ(lib.error("create_tag", {{"tag", {{"color", "#f00"}}}}),
            "invalid args `tag` for command `create_tag`: missing field `name`");
}

TEST(TagCommands, CreateQueuesTheNewTagWithItsLocalIdWhileSyncIsOn) {
  for (bool sync_on : {false, true}) {
    SCOPED_TRACE(sync_on);
    OrganisationCatalogue lib(0, sync_on);
    EXPECT_EQ(create(lib, "old"), 1);
    EXPECT_EQ(create(lib, "red", "#f00"), 2);

    // A new tag has no server id yet, so the entry carries its local id. Unlike an update, a
    // create does send a null colour.
    const std::vector<Queued> queued = {{"tag_create", "{\"color\":null,\"local_id\":1,\"name\":\"old\"}"},
                                        {"tag_create", "{\"color\":\"#f00\",\"local_id\":2,\"name\":\"red\"}"}};
    EXPECT_EQ(lib.outbox(), sync_on ? queued : std::vector<Queued>{});
    EXPECT_EQ(lib.ok("get_tag", {{"tagId", 2}}),
              (Json{{"id", 2}, {"name", "red"}, {"color", "#f00"}, {"item_count", 0},
                    {"created_at", created_at(lib, 2)}}));
  }
}

// The cases separate three inputs that look alike. A null colour counts as not given and leaves
// "#f00" in place, an empty string is a value and replaces it, and an unknown field is dropped. An
// update with no fields at all still queues an entry, with empty fields.
TEST(TagCommands, UpdateChangesAndQueuesOnlyTheFieldsGiven) {
  struct Case {
    Json updates;
    const char* name;
    const char* color;
    const char* fields;
  } cases[] = {
      // A field not given is left out, neither null (a server may read it as "clear") nor as it
      // stands here (that would undo another PC's change of it not yet seen here).
      {{{"color", "#0f0"}}, "red", "#0f0", "{\"color\":\"#0f0\"}"},
      {Json::object(), "red", "#f00", "{}"},
      {{{"name", "Red"}, {"color", nullptr}}, "Red", "#f00", "{\"name\":\"Red\"}"},
      {{{"name", "crimson"}, {"color", ""}, {"other", 1}}, "crimson", "", "{\"color\":\"\",\"name\":\"crimson\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updates.dump());
    OrganisationCatalogue lib(0);
    const int64_t synced = create(lib, "red", "#f00");
    const int64_t local = create(lib, "blue");
    map_tag_to_server(lib, synced, 40);
    // Sync is switched on only after both creates, so the queue holds nothing but the updates that
    // follow.
    lib.enable_sync();

    EXPECT_EQ(lib.ok("update_tag", {{"tagId", synced}, {"updates", c.updates}}), nullptr);
    // A tag without a server id yet is named by its local id; no tag at all queues nothing.
    EXPECT_EQ(lib.ok("update_tag", {{"tagId", local}, {"updates", {{"color", "#fff"}}}}), nullptr);
    EXPECT_EQ(lib.ok("update_tag", {{"tagId", 404}, {"updates", c.updates}}), nullptr);

    const Json tag = lib.ok("get_tag", {{"tagId", synced}});
    EXPECT_EQ(tag["name"], c.name);
    EXPECT_EQ(tag["color"], c.color);
    // The same command names its tag in two ways: remote_id 40 for the mapped tag, local_id for
    // the other. The update of tag 404 succeeds and leaves no third entry.
    EXPECT_EQ(lib.outbox(),
              (std::vector<Queued>{{"tag_update", fmt::format("{{\"fields\":{},\"remote_id\":40}}", c.fields)},
                                   {"tag_update", fmt::format("{{\"fields\":{{\"color\":\"#fff\"}},\"local_id\":{}}}", local)}}));
  }
}

TEST(TagCommands, DeleteRemovesTheTagWithItsLinksAndQueuesItsServerId) {
  OrganisationCatalogue lib(3, true);
  const int64_t gone = create(lib, "gone");
  const int64_t kept = create(lib, "kept");
  map_tag_to_server(lib, gone, 50);
  lib.ok("add_tags_to_media_bulk", {{"mediaIds", {1, 2, 3}}, {"tagIds", {gone, kept}}});
  // Removes the creates and the six links from the queue, so that what is compared below comes
  // from the deletes alone.
  lib.execute("DELETE FROM sync_outbox");

  EXPECT_EQ(lib.ok("delete_tag", {{"tagId", gone}}), nullptr);
  EXPECT_EQ(lib.ok("delete_tag", {{"tagId", kept + 100}}), nullptr);  // no such tag: no error

  EXPECT_EQ(names(lib.ok("get_tags")), (std::vector<std::string>{"kept"}));
  // Only the links of the deleted tag go; all three items keep their link to tag 2.
  EXPECT_EQ(links(lib), "1:2 2:2 3:2");
  EXPECT_EQ(lib.outbox(), (std::vector<Queued>{{"tag_delete", "{\"remote_id\":50}"}}));
  // The id mapping outlives the tag: its row is still there after the delete, with server id 50.
  EXPECT_EQ(lib.query("SELECT remote_id FROM sync_id_map WHERE entity_type = 'tag'"), 50);
  EXPECT_EQ(lib.error("get_tag", {{"tagId", gone}}), "Tag not found: 1");
}

TEST(TagCommands, TheListIsInNameOrderWithoutRegardToCaseAndCountsTheLiveItems) {
  OrganisationCatalogue lib(3);
  EXPECT_EQ(lib.ok("get_tags"), Json::array());
  // The ids follow the order of creation, so Banana is tag 2 and comes second in the list as well.
  // Plain byte order would put it first, since capitals sort before small letters.
  for (const char* name : {"cherry", "Banana", "apple"}) create(lib, name);
  lib.ok("add_tags_to_media_bulk", {{"mediaIds", {1, 2, 3}}, {"tagIds", {2}}});
  lib.execute("UPDATE media SET is_deleted = TRUE WHERE id = 3");

  const Json tags = lib.ok("get_tags");
  EXPECT_EQ(names(tags), (std::vector<std::string>{"apple", "Banana", "cherry"}));
  // The count the sidebar shows is what the tag's page shows: its items outside the trash.
  EXPECT_EQ(tags[1]["item_count"], 2);
  EXPECT_EQ(lib.ok("get_tag", {{"tagId", 2}})["item_count"], 2);
  EXPECT_EQ(lib.ok("get_tag_media_count", {{"tagId", 2}}), 2);
  EXPECT_EQ(lib.error("get_tag", {{"tagId", 7}}), "Tag not found: 7");
}

TEST(TagCommands, SearchMatchesNamePartsLiterallyUpToTheLimit) {
  OrganisationCatalogue lib(0);
  // The names come in pairs that a LIKE pattern would confuse: unescaped, "a_b" would also find
  // "axb", and "50%" would also find "500".
  for (const char* name : {"a_b", "axb", "50%", "500", "Beach", "beach hut"}) create(lib, name);
  // Together with the six names above this makes 16 tags, more than the default limit of 10. An
  // empty query matches them all: with no limit given it stops at z3, the tenth name, while a
  // limit of -1 returns all 16.
  for (int i = 0; i < 10; ++i) create(lib, fmt::format("z{}", i));
  struct Case {
    const char* query;
    Json limit;  // absent when discarded
    std::vector<std::string> found;
  } cases[] = {
      {"a_b", 10, {"a_b"}},
      {"50%", 10, {"50%"}},
      {"BEACH", 10, {"Beach", "beach hut"}},
      {"z", nullptr, {"z0", "z1", "z2", "z3", "z4", "z5", "z6", "z7", "z8", "z9"}},
      {"z", Json::value_t::discarded, {"z0", "z1", "z2", "z3", "z4", "z5", "z6", "z7", "z8", "z9"}},
      {"z", 0, {}},
      {"", 3, {"50%", "500", "a_b"}},
      {"", -1, {"50%", "500", "a_b", "axb", "Beach", "beach hut", "z0", "z1", "z2", "z3", "z4", "z5", "z6",
                "z7", "z8", "z9"}},
      {"", Json::value_t::discarded, {"50%", "500", "a_b", "axb", "Beach", "beach hut", "z0", "z1", "z2", "z3"}},
  };
  for (const Case& c : cases) {
    Json args{{"query", c.query}};
    // Discarded stands for a request without the limit key, null for one that sends it as null.
    // Both must fall back to the default of 10, whereas 0 is a real limit and returns nothing.
    if (!c.limit.is_discarded()) args["limit"] = c.limit;
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(names(lib.ok("search_tags", args)), c.found);
  }
  EXPECT_EQ(lib.ok("search_tags", {{"query", "a_b"}})[0]["item_count"], 0);
}

TEST(TagCommands, EachCommandNamesItsOwnFailure) {
  OrganisationCatalogue lib(1);
  create(lib, "red");
  // With the tables renamed, the first statement that reads or writes one of them fails, which
  // makes each command report a database error under its own prefix.
  lib.execute("ALTER TABLE tags RENAME TO tags_away");
  lib.execute("ALTER TABLE media_tags RENAME TO media_tags_away");
  lib.execute("ALTER TABLE tag_page_keys RENAME TO tag_page_keys_away");  // a tag's pages read it
  struct Case {
    const char* command;
    Json args;
    const char* context;
  } cases[] = {
      {"create_tag", {{"tag", {{"name", "blue"}}}}, "Failed to create tag: "},
      {"update_tag", {{"tagId", 1}, {"updates", {{"name", "blue"}}}}, "Failed to update tag: "},
      {"delete_tag", {{"tagId", 1}}, "Failed to delete tag: "},
      {"get_tags", Json::object(), "Failed to get tags: "},
      {"get_tag", {{"tagId", 1}}, "Failed to get tag: "},
      {"search_tags", {{"query", "r"}}, "Failed to search tags: "},
      {"add_tags_to_media", {{"mediaId", 1}, {"tagIds", {1}}}, "Failed to add tags: "},
      {"remove_tags_from_media", {{"mediaId", 1}, {"tagIds", {1}}}, "Failed to remove tags: "},
      {"get_media_tags", {{"mediaId", 1}}, "Failed to get media tags: "},
      {"add_tags_to_media_bulk", {{"mediaIds", {1}}, {"tagIds", {1}}}, "Failed to bulk add tags: "},
      {"get_tag_media", {{"tagId", 1}, {"offset", 0}, {"limit", 10}}, "Failed to get tag media: "},
      {"get_tag_media_count", {{"tagId", 1}}, "Failed to get tag media count: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string error = lib.error(c.command, c.args);
    EXPECT_EQ(error.rfind(c.context, 0), 0u) << error;
    // The database's own message has to follow the prefix. This also proves that the command got
    // as far as its SQL and was not turned away over its arguments.
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
  }
}

// The steps run in order on one catalogue, and each starts from the links the one before left. The
// result counts links really added or removed, while the queue gets each distinct requested pair.
// In the second step 1:3 exists already, so tags 2, 3, 1 change 2 links but queue 3 entries, in
// the order requested.
TEST(TagAssignments, OneItemsLinksCountWhatChangedAndQueueEveryRequestedPair) {
  OrganisationCatalogue lib(2, true);
  for (const char* name : {"a", "b", "c"}) create(lib, name);
  lib.map_to_server(1, 10);
  // Tag 2 and item 2 are left without a server id on purpose, so the steps meet each of the two
  // kinds of local name.
  map_tag_to_server(lib, 1, 100);
  map_tag_to_server(lib, 3, 300);
  lib.execute("DELETE FROM sync_outbox");
  struct Step {
    const char* command;
    int64_t media_id;
    std::vector<int64_t> tag_ids;
    int64_t changed;
    const char* links_after;
    std::vector<Queued> queued;
  } steps[] = {
      // A tag named twice is linked and queued once.
      {"add_tags_to_media", 1, {3, 3}, 1, "1:3", {tag_link("media_tag_add", 10, 300)}},
      // Links that exist are no error, and a synced pair is queued again; tag 2 has no server id yet.
      {"add_tags_to_media", 1, {2, 3, 1}, 2, "1:1 1:2 1:3",
       {local_tag_link("media_tag_add", 10, 2), tag_link("media_tag_add", 10, 300), tag_link("media_tag_add", 10, 100)}},
      {"add_tags_to_media", 1, {}, 0, "1:1 1:2 1:3", {}},
      // Item 2 has no server id: queued under its local id.
      {"add_tags_to_media", 2, {1, 3}, 2, "1:1 1:2 1:3 2:1 2:3",
       {local_media_link("media_tag_add", 2, 100), local_media_link("media_tag_add", 2, 300)}},
      {"remove_tags_from_media", 1, {3, 2}, 2, "1:1 2:1 2:3",
       {tag_link("media_tag_remove", 10, 300), local_tag_link("media_tag_remove", 10, 2)}},
      // A link the item does not carry: nothing removed, the synced pair still queued.
      {"remove_tags_from_media", 1, {3}, 0, "1:1 2:1 2:3", {tag_link("media_tag_remove", 10, 300)}},
      {"remove_tags_from_media", 2, {1, 3}, 2, "1:1",
       {local_media_link("media_tag_remove", 2, 100), local_media_link("media_tag_remove", 2, 300)}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("{} {} {}", s.command, s.media_id, Json(s.tag_ids).dump()));
    EXPECT_EQ(lib.ok(s.command, {{"mediaId", s.media_id}, {"tagIds", s.tag_ids}}), s.changed);
    EXPECT_EQ(links(lib), s.links_after);
    EXPECT_EQ(lib.outbox(), s.queued);
    // Each step's expected queue lists only its own entries, so the queue must be empty before the
    // next one.
    lib.execute("DELETE FROM sync_outbox");
  }
}

TEST(TagAssignments, ALinkToAMissingItemOrTagFailsAndQueuesNothing) {
  OrganisationCatalogue lib(1, true);
  create(lib, "a");
  lib.map_to_server(1, 10);
  map_tag_to_server(lib, 1, 100);
  // Creating the tag was queued, and the check for an empty queue at the end has to see only the
  // failed commands.
  lib.execute("DELETE FROM sync_outbox");

  EXPECT_EQ(lib.error("add_tags_to_media", {{"mediaId", 404}, {"tagIds", {1}}}),
            "Failed to add tags: FOREIGN KEY constraint failed");
  // One statement per tag and no transaction: the link made before the failing one stays.
  EXPECT_EQ(lib.error("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {1, 404}}}),
            "Failed to add tags: FOREIGN KEY constraint failed");
  EXPECT_EQ(links(lib), "1:1");
  EXPECT_TRUE(lib.outbox().empty());
}

TEST(TagAssignments, AnItemsTagsComeInNameOrderWithoutACount) {
  OrganisationCatalogue lib(2);
  for (const char* name : {"b", "C", "a"}) create(lib, name, "#123");
  lib.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", {1, 2, 3}}});
  lib.ok("add_tags_to_media", {{"mediaId", 2}, {"tagIds", {1}}});

  const Json tags = lib.ok("get_media_tags", {{"mediaId", 1}});
  EXPECT_EQ(names(tags), (std::vector<std::string>{"a", "b", "C"}));
  // The tag is on two items, yet item_count is 0: this command does not count. Use get_tag or
  // get_tags where the number matters.
  EXPECT_EQ(tags[1], (Json{{"id", 1}, {"name", "b"}, {"color", "#123"}, {"item_count", 0},
                           {"created_at", created_at(lib, 1)}}));
  // An unknown item is no error here; it has no tags and gives an empty list.
  EXPECT_EQ(lib.ok("get_media_tags", {{"mediaId", 404}}), Json::array());
}

TEST(TagAssignments, BulkWritesEveryPairIntoOneStatementInTheOrderGiven) {
  OrganisationCatalogue lib(2);
  for (int i = 1; i <= 6; ++i) create(lib, fmt::format("t{}", i));
  // This link exists beforehand, so the bulk call writes four pairs but counts three.
  lib.ok("add_tags_to_media", {{"mediaId", 2}, {"tagIds", {6}}});
  // Recording starts after the set-up, which keeps its inserts out of the comparison. Sync is off
  // as well, since an insert into the queue would also match the "INSERT" prefix below.
  lib.record_statements();

  EXPECT_EQ(lib.ok("add_tags_to_media_bulk", {{"mediaIds", {1, 2}}, {"tagIds", {5, 6}}}),
            (Json{{"count", 3}, {"errors", Json::array()}}));

  auto inserts = [&] {
    std::vector<std::string> out;
    for (const auto& sql : lib.statements) {
      if (sql.rfind("INSERT", 0) == 0) out.push_back(sql);
    }
    return out;
  };
  EXPECT_EQ(inserts(),
            (std::vector<std::string>{"INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (1,5),(1,6),(2,5),(2,6)"}));
  EXPECT_EQ(links(lib), "1:5 1:6 2:5 2:6");

  // Nothing to pair: no statement and no count.
  for (Json args : {Json{{"mediaIds", Json::array()}, {"tagIds", {5}}}, Json{{"mediaIds", {1}}, {"tagIds", Json::array()}}}) {
    EXPECT_EQ(lib.ok("add_tags_to_media_bulk", args), (Json{{"count", 0}, {"errors", Json::array()}}));
  }
  // Still the one statement from the first call: neither empty request reached the table.
  EXPECT_EQ(inserts().size(), 1u);
}

// The threshold is counted in pairs, not items. 9 x 11 = 99 pairs go in one bare statement with no
// event, while 10 x 10 = 100 open a transaction and report progress. Chunks are cut by items, 500
// at a time, so with two tags 1200 items give statements of 1000, 1000 and 400 pairs, and the
// events add these up to 2400.
TEST(TagAssignments, BulkCountsPairsAgainstTheThresholdAndReportsProgressPerChunkOfItems) {
  struct Case {
    int64_t items;
    int64_t tags;
    std::vector<std::string> statements;
    std::vector<std::pair<uint64_t, uint64_t>> events;
  } cases[] = {
      {9, 11, {"INSERT/99"}, {}},
      {10, 10, {"BEGIN TRANSACTION", "INSERT/100", "COMMIT"}, {{100, 100}}},
      {1200, 2, {"BEGIN TRANSACTION", "INSERT/1000", "INSERT/1000", "INSERT/400", "COMMIT"},
       {{1000, 2400}, {2000, 2400}, {2400, 2400}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {}", c.items, c.tags));
    OrganisationCatalogue lib(1200);
    for (int64_t t = 1; t <= c.tags; ++t) create(lib, fmt::format("t{}", t));
    // Item 1 already carries every tag: its links are not counted.
    lib.ok("add_tags_to_media", {{"mediaId", 1}, {"tagIds", range(1, c.tags)}});
    lib.record_statements();

    const Json result = lib.ok("add_tags_to_media_bulk", {{"mediaIds", range(1, c.items)}, {"tagIds", range(1, c.tags)}});

    // The count leaves out the links item 1 had: (1200 - 1) x 2 = 2398 in the last case. The
    // progress events still run to 2400, because they measure pairs handled, not links made.
    EXPECT_EQ(result, (Json{{"count", (c.items - 1) * c.tags}, {"errors", Json::array()}}));
    EXPECT_EQ(link_changes(lib.statements), c.statements);
    EXPECT_EQ(progress(lib), c.events);
    EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media_tags"), c.items * c.tags);
  }
}

TEST(TagAssignments, BulkWithAMissingItemLinksNothing) {
  struct Case {
    int64_t items;  // the last of them names no row
    std::vector<std::string> statements;
  } cases[] = {
      {5, {"BEGIN TRANSACTION", "INSERT/5", "ROLLBACK"}},  // with sync on, in a transaction with its actions
      {1200, {"BEGIN TRANSACTION", "INSERT/500", "INSERT/500", "INSERT/200", "ROLLBACK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    OrganisationCatalogue lib(1199, true);
    create(lib, "a");
    lib.map_to_server(1, 10);
    map_tag_to_server(lib, 1, 100);
    lib.execute("DELETE FROM sync_outbox");
    std::vector<int64_t> media_ids = range(1, c.items - 1);
    // The missing item comes last, so in the long case two chunks of 500 succeed before the third
    // fails, and the rollback has work to undo.
    media_ids.push_back(404404);
    lib.record_statements();

    // OR IGNORE passes over a link that already exists, but in SQLite it does not cover foreign
    // keys, so a missing item fails the statement instead of being skipped.
    EXPECT_EQ(lib.error("add_tags_to_media_bulk", {{"mediaIds", media_ids}, {"tagIds", {1}}}),
              "Failed to bulk add tags: FOREIGN KEY constraint failed");

    EXPECT_EQ(link_changes(lib.statements), c.statements);
    // Not even the links of the complete chunks remain, and the queue below is empty too: the
    // links and their queued actions stand or fall together.
    EXPECT_EQ(lib.query("SELECT COUNT(*) FROM media_tags"), 0);
    EXPECT_TRUE(lib.outbox().empty());
  }
}

TEST(TagAssignments, BulkQueuesEveryPairOfItemAndTagOnceItSucceeded) {
  // Three items with three tags make 9 distinct pairs, 150 items make 450, so the sizes fall on
  // either side of the 100-pair threshold. The queue has to come out by the same rule in both.
  for (int64_t items : {3, 150}) {
    SCOPED_TRACE(items);
    OrganisationCatalogue lib(150, true);
    for (const char* name : {"a", "b", "c"}) create(lib, name);
    lib.map_to_server(2, 20);
    lib.map_to_server(3, 30);
    map_tag_to_server(lib, 3, 300);
    map_tag_to_server(lib, 1, 100);
    // This link is there before the bulk call, and its pair is still expected in the queue.
    lib.ok("add_tags_to_media", {{"mediaId", 3}, {"tagIds", {1}}});
    lib.execute("DELETE FROM sync_outbox");
    std::vector<int64_t> media_ids = range(1, items);
    std::vector<int64_t> named = media_ids;
    named.push_back(3);  // named twice: linked and queued once

    // Tag 3 is named first and last. It keeps its first place, so each item's entries come for
    // tags 3, 2, 1.
    lib.ok("add_tags_to_media_bulk", {{"mediaIds", named}, {"tagIds", {3, 2, 1, 3}}});

    // Every pair, in the order given; what is not on the server yet is named by its local id.
    std::vector<Queued> queued;
    for (int64_t media_id : media_ids) {
      // Items 2 and 3 were mapped to 20 and 30, which is why the server id is the local id times
      // ten here.
      const Json media = media_id == 2 || media_id == 3 ? Json{{"media_remote_id", media_id * 10}}
                                                        : Json{{"media_local_id", media_id}};
      for (const Json& tag : {Json{{"tag_remote_id", 300}}, Json{{"tag_local_id", 2}}, Json{{"tag_remote_id", 100}}}) {
        Json payload = media;
        // Joins the item's key and the tag's key into one object. Item 1 with tag 3 gives
        // {"media_local_id":1,"tag_remote_id":300}.
        payload.update(tag);
        queued.push_back({"media_tag_add", payload.dump()});
      }
    }
    EXPECT_EQ(lib.outbox(), queued);
  }
}

TEST(TagAssignments, TheTagsPageListsLiveItemsNewestTakenFirst) {
  OrganisationCatalogue lib(8);
  create(lib, "t");
  create(lib, "other");
  lib.execute(
      "UPDATE media SET date_taken = '2020-01-01 00:00:00' WHERE id IN (1, 4);"
      "UPDATE media SET date_taken = '2022-06-01 00:00:00', date_modified = '2019-01-01 00:00:00' WHERE id = 2;"
      "UPDATE media SET date_modified = '2030-01-01 00:00:00' WHERE id = 3;"  // undated: after the dated ones
      "UPDATE media SET is_deleted = TRUE WHERE id = 5;"
      "UPDATE media SET file_size = 0 WHERE id = 6;"
      "UPDATE media SET is_favorite = TRUE WHERE id = 1;");
  // Items 1 to 7 get the tag, but the page will show five: item 5 is in the trash and item 6 has a
  // file size of 0. Item 8 carries only the other tag and must not appear.
  lib.ok("add_tags_to_media_bulk", {{"mediaIds", range(1, 7)}, {"tagIds", {1}}});
  lib.ok("add_tags_to_media", {{"mediaId", 8}, {"tagIds", {2}}});

  auto page = [&](int64_t offset, int64_t limit) {
    return lib.ok("get_tag_media", {{"tagId", 1}, {"offset", offset}, {"limit", limit}});
  };
  // Item 2 has the latest date taken. Items 4 and 1 share a date, and the higher id comes first.
  // Items 7 and 3 have none and follow by id too: the 2030 modification date of item 3 does not
  // lift it.
  EXPECT_EQ(ids(page(0, 100)), (std::vector<int64_t>{2, 4, 1, 7, 3}));
  EXPECT_EQ(ids(page(1, 2)), (std::vector<int64_t>{4, 1}));
  // An offset at the end of the list gives an empty page, not an error.
  EXPECT_EQ(page(5, 10), Json::array());
  EXPECT_EQ(lib.ok("get_tag_media_count", {{"tagId", 1}}), 5);
  EXPECT_EQ(lib.ok("get_tag", {{"tagId", 1}})["item_count"], 5);
  // The count of an unknown tag is 0, whereas get_tag reports such a tag as not found.
  EXPECT_EQ(lib.ok("get_tag_media_count", {{"tagId", 404}}), 0);

  // Without a shared root the path yields neither a relative path nor a status.
  const Json item{{"id", 1},
                  {"file_name", "1.jpg"},
                  {"media_type", "photo"},
                  {"date_taken", "2020-01-01 00:00:00"},
                  {"date_modified", nullptr},
                  {"date_imported", lib.row_text(1, "date_imported")},
                  {"is_favorite", true},
                  {"relative_path", nullptr},
                  {"sync_status", nullptr}};
  // Offset 2 picks item 1, the third in the order 2, 4, 1, 7, 3.
  EXPECT_EQ(page(2, 1), Json::array({item}));
  lib.execute("INSERT INTO settings (key, value) VALUES ('sync_shared_root', '/library')");
  Json shared = item;
  shared["relative_path"] = "1.jpg";
  shared["sync_status"] = "shared";
  // Setting the root changes only the two fields derived from the path. The root is read anew for
  // each request, so the setting takes effect on the very next page.
  EXPECT_EQ(page(2, 1), Json::array({shared}));

  // A required column that holds NULL fails the whole page.
  lib.execute("UPDATE media SET date_imported = NULL WHERE id = 7");
  EXPECT_EQ(lib.error("get_tag_media", {{"tagId", 1}, {"offset", 0}, {"limit", 100}}).rfind("Failed to get tag media: ", 0), 0u);
}
