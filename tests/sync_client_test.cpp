// The sync server client and its routes against the stand-in server: what each request looks like
// when it arrives, and how every outcome becomes a result or one error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/memory_peak.h"
#include "support/sync_stand_in.h"
#include "sync/protocol.h"
#include "utils/utf8.h"

using namespace velvio;
using namespace velvio::sync;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

std::string error_of(const std::function<void()>& operation) {
  try {
    operation();
    return "";
  } catch (const SyncError& e) {
    return e.what();
  }
}

MediaUploadItem upload_item(const std::string& path) {
  MediaUploadItem item;
  item.relative_path = path;
  item.file_name = path.substr(path.rfind('/') + 1);
  item.file_size = 1234;
  item.media_type = "photo";
  item.width = 4000;
  item.focal_length = 35.5;
  item.aperture = NAN;
  item.is_favorite = true;
  item.edits_json = Json{{"version", 1}, {"rotation", 90}};
  item.owner_device_id = 3;
  return item;
}

// Ordinary requests get a time-out that a busy machine's stand-in server stays well within; the
// tests of time-outs make clients of their own with short ones.
constexpr std::chrono::milliseconds kPatient{30000};

class SyncClientTest : public ::testing::Test {
 protected:
  test::SyncStandIn server;
  SyncClient client = create_sync_client(server.url() + "//", "uuid-a", kPatient);

  Json last_request() { return server.log().back(); }
};

}  // namespace

TEST_F(SyncClientTest, EveryRouteSendsItsMethodPathQueryHeaderAndBody) {
  auto ids = server_ids_of_batch(push_media_batch(client, {upload_item("a/1.jpg")}), 1);
  ASSERT_TRUE(ids[0]);
  const int64_t media = *ids[0];
  const int64_t tag = create_remote_tag(client, "red", std::nullopt);
  const int64_t album = create_remote_album(client, "Trip", "summer");

  struct Case {
    std::function<void()> call;
    const char* method;
    std::string route;
    std::string query;
    Json body;  // null: no body
  };
  const std::string m = std::to_string(media), t = std::to_string(tag), a = std::to_string(album);
  std::vector<Case> cases = {
      {[&] { fetch_full_state(client, 2); }, "GET", "/sync/full-state", "page=2", nullptr},
      {[&] { fetch_sync_counts(client); }, "GET", "/sync/count", "", nullptr},
      {[&] { poll_changes(client, -1, 500); }, "GET", "/sync/changes", "since_id=-1&limit=500", nullptr},
      {[&] { create_remote_tag(client, "blue", "#00f"); }, "POST", "/sync/tag", "", {{"color", "#00f"}, {"name", "blue"}}},
      {[&] { create_remote_album(client, "Empty", std::nullopt); }, "POST", "/sync/album", "", {{"name", "Empty"}}},
      {[&] { add_remote_media_tag(client, media, tag); }, "POST", "/sync/media-tag", "", {{"media_id", media}, {"tag_id", tag}}},
      {[&] { add_remote_album_media(client, album, media); }, "POST", "/sync/album-media", "",
       {{"album_id", album}, {"media_id", media}}},
      {[&] { update_remote_media(client, media, {{"id", 999}, {"is_favorite", false}}); }, "POST", "/sync/media", "",
       {{"id", media}, {"is_favorite", false}}},
      {[&] { set_remote_favorite(client, media, true); }, "POST", "/sync/media/" + m + "/favorite", "",
       {{"is_favorite", true}}},
      {[&] { save_remote_edits(client, media, Json("{\"version\":1}")); }, "POST", "/sync/media/" + m + "/edits", "",
       {{"edits_json", "{\"version\":1}"}}},
      {[&] { save_remote_edits(client, media, nullptr); }, "POST", "/sync/media/" + m + "/edits", "",
       {{"edits_json", nullptr}}},
      {[&] { update_remote_tag(client, tag, {{"name", "crimson"}, {"color", nullptr}}); }, "PUT", "/sync/tag/" + t, "",
       {{"color", nullptr}, {"name", "crimson"}}},
      {[&] { update_remote_album(client, album, {{"name", "Trip 2"}, {"description", "x"}}); }, "PUT",
       "/sync/album/" + a, "", {{"description", "x"}, {"name", "Trip 2"}}},
      {[&] { remove_remote_album_media(client, album, media); }, "DELETE", "/sync/album-media", "",
       {{"album_id", album}, {"media_id", media}}},
      {[&] { remove_remote_media_tag(client, media, tag); }, "DELETE", "/sync/media-tag", "",
       {{"media_id", media}, {"tag_id", tag}}},
      {[&] { push_shared_root(client, "D:\\Photos"); }, "POST", "/sync/device-roots", "",
       {{"roots", Json::array({{{"local_path", "D:\\Photos"}, {"root_type", "shared"}}})}}},
      {[&] { delete_remote_media(client, media); }, "DELETE", "/sync/media/" + m, "", nullptr},
      {[&] { delete_remote_tag(client, tag); }, "DELETE", "/sync/tag/" + t, "", nullptr},
      {[&] { delete_remote_album(client, album); }, "DELETE", "/sync/album/" + a, "", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.route);
    EXPECT_EQ(error_of(tc.call), "");
    Json request = last_request();
    EXPECT_EQ(request["method"], tc.method);
    EXPECT_EQ(request["prefix"], "");  // the trailing "//" of the address is gone
    EXPECT_EQ(request["route"], tc.route);
    EXPECT_EQ(request["raw_query"], tc.query);
    EXPECT_EQ(request["uuid"], "uuid-a");
    EXPECT_EQ(request["body"], tc.body);
    EXPECT_EQ(request["content_type"], tc.body.is_null() ? Json(nullptr) : Json("application/json"));
  }
  // Bodies are compact with their keys in ascending order: the stand-in saw exactly that text.
  Json batch = server.log()[0]["body"]["items"][0];
  EXPECT_EQ(batch["is_favorite"], 1);  // an integer, not a boolean
  EXPECT_EQ(batch["is_deleted"], 0);
  EXPECT_EQ(batch["aperture"], nullptr);  // not finite
  EXPECT_EQ(batch["focal_length"], 35.5);
  EXPECT_EQ(batch["edits_json"]["rotation"], 90);
  EXPECT_EQ(batch["owner_device_id"], 3);
  EXPECT_EQ(batch["height"], nullptr);
}

TEST_F(SyncClientTest, RecordsDecodeInNormalAndStringsMode) {
  auto ids = server_ids_of_batch(push_media_batch(client, {upload_item("a/1.jpg"), upload_item("a/2.jpg")}), 2);
  int64_t tag = create_remote_tag(client, "red", "#f00");
  add_remote_media_tag(client, *ids[0], tag);
  int64_t album = create_remote_album(client, "Trip", std::nullopt);
  add_remote_album_media(client, album, *ids[1]);
  set_remote_favorite(client, *ids[1], false);
  push_shared_root(client, "D:\\Shared");
  server.control("config", {{"page_size", 1}});

  for (bool strings : {false, true}) {
    SCOPED_TRACE(strings ? "strings" : "normal");
    server.control("config", {{"strings", strings}});
    FullStateResponse page = fetch_full_state(client, 1);
    ASSERT_EQ(page.media.size(), 1u);
    EXPECT_EQ(page.media[0].id, *ids[0]);
    EXPECT_EQ(page.media[0].width, 4000);
    EXPECT_EQ(page.media[0].focal_length, 35.5);
    EXPECT_TRUE(page.media[0].is_favorite);
    EXPECT_EQ((*page.media[0].edits_json)["rotation"], 90);
    EXPECT_EQ(page.media[0].owner_device_id, 3);
    EXPECT_EQ(page.total_media, 2);
    EXPECT_TRUE(page.has_more);
    EXPECT_EQ(page.tags->at(0).color, "#f00");
    EXPECT_EQ(page.media_tags->at(0).tag_id, tag);
    EXPECT_EQ(page.album_media->at(0).sort_order, 0);
    EXPECT_EQ(page.shared_root, "D:\\Shared");
    FullStateResponse last = fetch_full_state(client, 2);
    EXPECT_FALSE(last.has_more);
    EXPECT_FALSE(last.media.at(0).is_favorite);

    SyncCounts counts = fetch_sync_counts(client);
    EXPECT_EQ(counts.total_media, 2);
    EXPECT_EQ(counts.total_albums, 1);
    EXPECT_EQ(counts.latest_change_id, *page.latest_change_id);

    SyncPollResult feed = poll_changes(client, 0, 3);
    ASSERT_EQ(feed.changes.size(), 3u);
    EXPECT_TRUE(feed.has_more);
    EXPECT_LT(feed.changes[0].id, feed.changes[1].id);
    EXPECT_EQ(feed.changes[0].entity_type, "media");
    EXPECT_EQ(feed.changes[0].action, "create");
    EXPECT_EQ(feed.changes[2].entity_type, "tag");
    EXPECT_EQ((*feed.changes[2].changed_fields)["name"], "red");
  }
}

TEST_F(SyncClientTest, OutcomeRules) {
  // A refusal carries the server's body unchanged; redirects are not followed.
  server.fault({{"route", "GET /sync/count"}, {"status", 404}, {"body", "<html><h1>Not here</h1></html>"}});
  EXPECT_EQ(error_of([&] { fetch_sync_counts(client); }), "Sync counts failed: <html><h1>Not here</h1></html>");
  server.fault({{"route", "GET /sync/count"}, {"status", 302}, {"body", "moved"}, {"location", server.url() + "/x"}});
  EXPECT_EQ(error_of([&] { fetch_sync_counts(client); }), "Sync counts failed: moved");
  EXPECT_EQ(server.log().size(), 2u);

  // 200 with an empty body where a reply is read; 204 where none is.
  server.fault({{"route", "GET /sync/full-state"}, {"status", 200}, {"body", ""}});
  EXPECT_THAT(error_of([&] { fetch_full_state(client, 1); }), StartsWith("Failed to parse full state: "));
  server.fault({{"route", "POST /sync/media-tag"}, {"status", 204}, {"body", ""}});
  EXPECT_EQ(error_of([&] { add_remote_media_tag(client, 1, 2); }), "");
  server.fault({{"route", "GET /sync/changes"}, {"status", 200}, {"body", R"({"changes": []})"}});
  EXPECT_EQ(error_of([&] { poll_changes(client, 0, 500); }), "Failed to parse changes: missing field `has_more`");
  server.fault({{"route", "GET /sync/count"}, {"status", 200}, {"body", R"({"total_media":1,"total_tags":1,"total_albums":1})"}});
  EXPECT_EQ(error_of([&] { fetch_sync_counts(client); }), "Failed to parse sync counts: missing field `latest_change_id`");

  server.fault({{"route", "GET /sync/full-state"}, {"status", 200},
                {"body", R"({"media": [], "media": [], "total_media": 0, "page": 1, "per_page": 1, "has_more": false})"}});
  EXPECT_EQ(error_of([&] { fetch_full_state(client, 1); }), "Failed to parse full state: duplicate field `media`");

  // Created ids must be JSON integers.
  server.fault({{"route", "POST /sync/tag"}, {"status", 200}, {"body", R"({"id": "17"})"}});
  EXPECT_EQ(error_of([&] { create_remote_tag(client, "t", std::nullopt); }), "Missing tag id");
  server.fault({{"route", "POST /sync/album"}, {"status", 201}, {"body", R"({"id": 17})"}});
  EXPECT_EQ(create_remote_album(client, "a", std::nullopt), 17);
  server.fault({{"route", "POST /sync/album"}, {"status", 200}, {"body", "[17]"}});
  EXPECT_EQ(error_of([&] { create_remote_album(client, "a", std::nullopt); }), "Missing album id");
  server.fault({{"route", "POST /sync/tag"}, {"status", 200}, {"body", "not json"}});
  EXPECT_THAT(error_of([&] { create_remote_tag(client, "t", std::nullopt); }), StartsWith("Parse error: "));

  // Batch ids by position.
  server.fault({{"route", "POST /sync/media/batch"}, {"status", 200}, {"body", R"({"ids": [5, null, 7]})"}});
  auto ids = server_ids_of_batch(push_media_batch(client, {upload_item("1"), upload_item("2"), upload_item("3")}), 3);
  EXPECT_EQ(ids, (std::vector<std::optional<int64_t>>{5, std::nullopt, 7}));
  EXPECT_EQ(server_ids_of_batch(Json{{"other", 1}}, 2), (std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt}));
}

TEST_F(SyncClientTest, TimeOutsAndTransportFailures) {
  SyncClient quick = create_sync_client(server.url(), "uuid-a", std::chrono::milliseconds(1000));
  // No reply head within the time: a network error.
  server.fault({{"route", "GET /sync/count"}, {"status", 200}, {"body", "{}"}, {"delay", 3}});
  EXPECT_THAT(error_of([&] { fetch_sync_counts(quick); }), StartsWith("Network error: "));
  // The time runs out while the body arrives: parse text on success, empty failure text on refusal.
  server.fault({{"route", "GET /sync/count"}, {"status", 200}, {"partial", "{\"total_media\": 1"}, {"body", "}"}, {"stall", 3}});
  EXPECT_THAT(error_of([&] { fetch_sync_counts(quick); }), StartsWith("Failed to parse sync counts: "));
  server.fault({{"route", "GET /sync/count"}, {"status", 500}, {"partial", "Internal"}, {"body", " error"}, {"stall", 3}});
  EXPECT_EQ(error_of([&] { fetch_sync_counts(quick); }), "Sync counts failed: ");

  // Nothing listens: a network error.
  SyncClient nowhere = create_sync_client("http://127.0.0.1:1", "u", std::chrono::milliseconds(2000));
  EXPECT_THAT(error_of([&] { fetch_sync_counts(nowhere); }), StartsWith("Network error: "));
}

TEST_F(SyncClientTest, AddressPathAndUuidHeader) {
  test::LogCapture log("trace");
  SyncClient secret = create_sync_client(server.url(), "secret-uuid-7f3a", kPatient);
  fetch_sync_counts(secret);
  server.fault({{"route", "GET /sync/count"}, {"status", 500}, {"body", "down"}});
  EXPECT_EQ(error_of([&] { fetch_sync_counts(secret); }), "Sync counts failed: down");
  EXPECT_EQ(log.text().find("secret-uuid-7f3a"), std::string::npos);  // the uuid is never logged

  SyncClient prefixed = create_sync_client(server.url() + "/blog///", "", kPatient);
  fetch_sync_counts(prefixed);
  EXPECT_EQ(last_request()["prefix"], "/blog");
  EXPECT_EQ(last_request()["uuid"], "");  // an empty uuid is sent as the empty header

  for (const char* uuid : {"caf\xc3\xa9", "line\nbreak", "tab\there"}) {
    SyncClient odd = create_sync_client(server.url(), uuid, kPatient);
    fetch_sync_counts(odd);
    EXPECT_EQ(last_request()["uuid"], "") << uuid;
  }
  EXPECT_EQ(sync_auth_headers(client), (std::vector<std::pair<std::string, std::string>>{{"X-Device-UUID", "uuid-a"}}));
}

TEST(SyncClientAddress, PlainHttpOnlyForLoopback) {
  for (const char* ok : {"https://sync.example/wp", "http://127.0.0.1:8080", "http://127.1.2.3", "http://localhost:5/",
                         "http://[::1]:8080", "HTTPS://sync.example"}) {
    EXPECT_NO_THROW(create_sync_client(ok, "u")) << ok;
  }
  for (const char* refused : {"http://sync.example", "http://127.0.0.1.example.com", "ftp://127.0.0.1",
                              "http://10.0.0.1", "sync.example", ""}) {
    EXPECT_EQ(error_of([&] { create_sync_client(refused, "u"); }),
              std::string("Sync server address must use https: ") + refused)
        << refused;
  }
}

TEST_F(SyncClientTest, LargeBatchArrivesWhole) {
  std::vector<MediaUploadItem> items;
  for (int i = 0; i < 2500; ++i) items.push_back(upload_item("big/" + std::to_string(i) + ".jpg"));  // over 1 MB
  auto ids = server_ids_of_batch(push_media_batch(client, items), items.size());
  ASSERT_EQ(ids.size(), items.size());
  EXPECT_TRUE(ids.front() && ids.back());
  EXPECT_EQ(fetch_sync_counts(client).total_media, 2500);
}

TEST_F(SyncClientTest, RepliesPastTheSizeLimitAreAbortedAndFail) {
  constexpr size_t kLimit = 64 * 1024;
  SyncClient capped = create_sync_client(server.url(), "uuid-a", std::chrono::milliseconds(20000), kLimit);
  const std::string big(1 << 20, ' ');  // white space: a body that would still decode if it were read whole
  const std::string counts = R"({"total_media":1,"total_tags":2,"total_albums":3,"latest_change_id":4})";

  // A success status where a reply is read: the parse text. A refusal: the failure text with the
  // empty body, as for a body that cannot be read.
  server.fault({{"route", "GET /sync/count"}, {"status", 200}, {"body", big + counts}});
  EXPECT_EQ(error_of([&] { fetch_sync_counts(capped); }),
            "Failed to parse sync counts: the reply's body is larger than 65536 bytes");
  server.fault({{"route", "GET /sync/count"}, {"status", 500}, {"body", big}});
  EXPECT_EQ(error_of([&] { fetch_sync_counts(capped); }), "Sync counts failed: ");
  // Without a reply to read, a success stays a success.
  server.fault({{"route", "POST /sync/media-tag"}, {"status", 200}, {"body", big}});
  EXPECT_EQ(error_of([&] { add_remote_media_tag(capped, 1, 2); }), "");
  // A body that never ends (announced whole, then stalled past the time-out) is cut at the limit,
  // not read until the time runs out.
  server.fault({{"route", "GET /sync/full-state"}, {"status", 200}, {"partial", big}, {"body", "x"}, {"stall", 30}});
  EXPECT_EQ(error_of([&] { fetch_full_state(capped, 1); }),
            "Failed to parse full state: the reply's body is larger than 65536 bytes");
  // A reply within the limit reads as before.
  server.fault({{"route", "GET /sync/count"}, {"status", 200}, {"body", std::string(kLimit - counts.size(), ' ') + counts}});
  EXPECT_EQ(fetch_sync_counts(capped).latest_change_id, 4);
}

TEST_F(SyncClientTest, ServerTextsInFailuresAreCutShort) {
  // An error page of 2 MB: the failure text keeps a short start, cut between characters, and says so.
  std::string page = "a";
  for (int i = 0; i < 1000000; ++i) page += "\xc3\xa9";
  server.fault({{"route", "GET /sync/count"}, {"status", 500}, {"body", page}});
  std::string error = error_of([&] { fetch_sync_counts(client); });
  EXPECT_THAT(error, StartsWith("Sync counts failed: a\xc3\xa9\xc3\xa9"));
  EXPECT_THAT(error, EndsWith("\xc3\xa9\xe2\x80\xa6 [cut, 2000001 bytes in all]"));
  EXPECT_LT(error.size(), 600u);
  EXPECT_EQ(utils::lossy_utf8(error), error);
  // A short body stays whole.
  server.fault({{"route", "POST /sync/tag"}, {"status", 409}, {"body", std::string(500, 'x')}});
  EXPECT_EQ(error_of([&] { create_remote_tag(client, "t", std::nullopt); }), "Create tag failed: " + std::string(500, 'x'));

  // Parse texts quote the reply too: an unterminated text of 1 MB, a huge value where a number belongs.
  server.fault({{"route", "GET /sync/count"}, {"status", 200}, {"body", "{\"total_media\": \"" + std::string(1 << 20, 'x')}});
  error = error_of([&] { fetch_sync_counts(client); });
  EXPECT_THAT(error, StartsWith("Failed to parse sync counts: "));
  EXPECT_LT(error.size(), 600u);
  Json wide = Json::array();
  for (int i = 0; i < 200000; ++i) wide.push_back(i);
  server.fault({{"route", "GET /sync/changes"}, {"status", 200},
                {"body", Json{{"changes", Json::array()}, {"has_more", wide}}.dump()}});
  error = error_of([&] { poll_changes(client, 0, 500); });
  EXPECT_THAT(error, StartsWith("Failed to parse changes: expected bool, number, or string, got Array [Number(0), "));
  EXPECT_LT(error.size(), 600u);
}

TEST_F(SyncClientTest, DeeplyNestedRepliesFailWithTheParseText) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  server.fault({{"route", "POST /sync/tag"}, {"status", 200}, {"body", deep}});
  EXPECT_EQ(error_of([&] { create_remote_tag(client, "t", std::nullopt); }),
            "Parse error: JSON nested deeper than 128 levels");
  server.fault({{"route", "POST /sync/media/batch"}, {"status", 200}, {"body", "{\"ids\": " + deep + "}"}});
  EXPECT_EQ(error_of([&] { push_media_batch(client, {upload_item("a.jpg")}); }),
            "Failed to parse response: JSON nested deeper than 128 levels");
  server.fault({{"route", "GET /sync/changes"}, {"status", 200}, {"body", deep}});
  EXPECT_EQ(error_of([&] { poll_changes(client, 0, 500); }), "Failed to parse changes: JSON nested deeper than 128 levels");
}

TEST(SyncClientTls, ServerCertificatesAreVerified) {
  test::SyncStandIn https(/*tls=*/true);
  SyncClient client = create_sync_client("https://127.0.0.1:" + std::to_string(https.port()), "u",
                                         std::chrono::milliseconds(5000));
  // A self-signed certificate is refused: the request never reaches the server's routes.
  std::string error = error_of([&] { fetch_sync_counts(client); });
  EXPECT_THAT(error, StartsWith("Network error: "));
  EXPECT_THAT(error, HasSubstr("certificate"));
}

// One media record of the server, about as large as real ones, with the edit record `edits` (JSON).
std::string media_record_text(int i, const std::string& edits = "null") {
  return fmt::format(
      R"({{"id":{0},"file_hash":"{0:064x}","relative_path":"Photos/2024/Summer at the coast/IMG_20240501_{0:06}.jpg",)"
      R"("file_name":"IMG_20240501_{0:06}.jpg","file_size":4718592,"media_type":"photo","width":4032,"height":3024,)"
      R"("date_taken":"2024-05-01 10:00:00","date_modified":"2024-05-01 10:00:00","date_imported":"2024-05-02 08:30:00",)"
      R"("camera_make":"Canon","camera_model":"Canon EOS R6 Mark II","lens_model":"RF24-105mm F4 L IS USM",)"
      R"("focal_length":35.0,"aperture":4.0,"shutter_speed":"1/250","iso":100,"gps_latitude":48.8566,)"
      R"("gps_longitude":2.3522,"is_favorite":0,"is_deleted":0,"deleted_at":null,"owner_device_id":3,)"
      R"("edits_json":{1},"created_at":"2024-05-02 08:30:00","updated_at":"2024-05-02 08:30:00"}})",
      i, edits);
}

// A page of `count` records made by `record`, as the full state or the change feed sends it.
std::string full_state_page(int count, const std::function<std::string(int)>& record) {
  std::string page = R"({"media":[)";
  for (int i = 1; i <= count; ++i) page += (i > 1 ? "," : "") + record(i);
  return page + fmt::format(R"(],"total_media":{0},"page":1,"per_page":{0},"has_more":false}})", count);
}
std::string change_feed_page(int count, const std::function<std::string(int)>& record) {
  std::string page = R"({"changes":[)";
  for (int i = 1; i <= count; ++i) page += (i > 1 ? "," : "") + record(i);
  return page + R"(],"has_more":false})";
}

// The peak of the resident memory while `fetch` runs, beyond what was resident before (with the
// memory freed so far handed back, so that an earlier case's records do not lower the figure).
uint64_t peak_while(const std::function<void()>& fetch) {
  ::malloc_trim(0);
  test::reset_peak();
  const uint64_t before = test::status_bytes("VmRSS");
  fetch();
  return test::status_bytes("VmHWM") - before;
}

// A large page of the full state costs at most twice its bytes while it is fetched: its records
// are read as the body arrives, not once the whole body and a parsed copy of it are held.
TEST_F(SyncClientTest, AFullStatePageCostsAtMostTwiceItsBytes) {
  // Some 46 MiB of records about as large as real ones, one past a power of two: the count at which
  // a list that doubles its room would hold two copies of its records for a moment.
  constexpr int kRecords = 65'537;
  std::string page = full_state_page(kRecords, [](int i) { return media_record_text(i); });
  const uint64_t bytes = page.size();
  server.fault({{"route", "GET /sync/full-state"}, {"status", 200}, {"body", std::move(page)}});
  page = std::string();
  // The stand-in server sends tens of MiB: on a busy machine that takes longer than an ordinary reply.
  SyncClient reader = create_sync_client(server.url(), "uuid-a", std::chrono::minutes(5));

  FullStateResponse state;
  const uint64_t peak = peak_while([&] { state = fetch_full_state(reader, 1); });
  RecordProperty("page_bytes", std::to_string(bytes));
  RecordProperty("peak_bytes", std::to_string(peak));
  ASSERT_EQ(state.media.size(), size_t{kRecords});
  EXPECT_EQ(state.media.back().file_name, fmt::format("IMG_20240501_{:06}.jpg", kRecords));
  EXPECT_LE(peak, 2 * bytes) << "peak " << (peak >> 20) << " MiB for a page of " << (bytes >> 20) << " MiB";
}

// Records that carry JSON values cost more as this program holds them than as text: the values are
// held parsed, each member of an object a value of its own. A change feed of new items, whose fields
// come as an object (about 3.2 times its bytes), and a library page whose items carry edit records
// (about 2.2 times) cost at most three and a half times their bytes.
TEST_F(SyncClientTest, APageOfRecordsWithJsonValuesCostsAtMostThreeAndAHalfTimesItsBytes) {
  const std::string edits =
      R"({"version":1,"rotation":90,"flip_h":false,"flip_v":false,"crop":{"x":0.1,"y":0.1,"width":0.8,"height":0.8},)"
      R"("brightness":10,"contrast":5,"saturation":0,"sharpness":0})";
  struct Case {
    std::string name;
    std::string route;
    std::string page;
  };
  // Some 50 MiB each, one past a power of two (see above).
  constexpr int kRecords = 65'537;
  const Case cases[] = {
      {"a change feed of new items", "GET /sync/changes", change_feed_page(kRecords, [](int i) {
         return fmt::format(R"({{"id":{0},"device_id":3,"entity_type":"media","entity_id":{0},"action":"create",)"
                            R"("changed_fields":{1},"created_at":"2024-05-02 08:30:00"}})",
                            i, media_record_text(i));
       })},
      {"a library page with edit records", "GET /sync/full-state",
       full_state_page(kRecords, [&](int i) { return media_record_text(i, edits); })},
  };
  SyncClient reader = create_sync_client(server.url(), "uuid-a", std::chrono::minutes(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.fault({{"route", c.route}, {"status", 200}, {"body", c.page}});
    size_t read = 0;
    const uint64_t peak = peak_while([&] {
      read = c.route == "GET /sync/changes" ? poll_changes(reader, 0, 500).changes.size()
                                            : fetch_full_state(reader, 1).media.size();
    });
    EXPECT_EQ(read, size_t{kRecords});
    const uint64_t bytes = c.page.size();
    RecordProperty(c.route + " page_bytes", std::to_string(bytes));
    RecordProperty(c.route + " peak_bytes", std::to_string(peak));
    EXPECT_LE(peak, 7 * bytes / 2) << "peak " << (peak >> 20) << " MiB for a page of " << (bytes >> 20) << " MiB";
  }
}
