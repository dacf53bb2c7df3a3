// The records of one media item as the front end and the sync server receive them: every column
// under its own name, in its place, with its value.
#include <cmath>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/queries.h"
#include "db/sync_bookkeeping.h"
#include "support/media_rows.h"
#include "support/temp_dir.h"
#include "sync/protocol.h"

using namespace velvio;

namespace {

// A catalogue of one row with a value of its own in every column the records carry.
struct FullRow {
  // The order of the members matters: the folder must exist before the database is opened in it,
  // and the connection before the row is added. They are destroyed in reverse, so the connection
  // is given back before the database closes.
  test::TempDir dir;
  std::unique_ptr<db::Database> database = db::init_database_at(dir / "velvio.db");
  db::LockedConnection conn = database->lock_write();
  // The size of 100, the type "photo" and the import date are not set here but come from the
  // helper's defaults, and the expected texts below depend on them. The first row of a new
  // catalogue has id 1.
  int64_t id = test::add_media_row(*conn, {.path = "/p/full.jpg", .favorite = true, .taken = "2024-05-06 07:08:09",
                                           .modified = "2024-05-07 00:00:00"});

  // Fills the columns that the helper call leaves out. The values differ from column to column, so
  // two swapped columns show up as a wrong value.
  FullRow() {
    conn->prepare(
            "UPDATE media SET file_hash = 'h1', width = 4000, height = 3000, duration_seconds = 1.5, "
            "camera_make = 'Canon', camera_model = 'R5', lens_model = 'RF 35', focal_length = 35, aperture = 2.8, "
            "shutter_speed = '1/200', iso = 200, gps_latitude = 48.5, gps_longitude = -2.25, "
            "edits_json = '{\"version\":1}' WHERE id = ?1")
        .bind(1, id)
        .execute();
  }

  // value() throws when there is no such row, so a lost row ends the test instead of comparing an
  // empty record.
  Json detail() { return db::get_media_detail_row(*conn, id).value(); }
};

}  // namespace

TEST(MediaColumns, RecordsCarryEveryColumnInTheirOrder) {
  FullRow row;
  const Json detail = row.detail();

  // Fields not set here, such as camera_model, must still appear in the JSON as null, and
  // is_deleted as 0. Leaving them out of the output would change the expected text.
  sync::MediaUploadItem upload;
  upload.file_hash = "h1";
  upload.relative_path = "p/full.jpg";
  upload.file_name = "full.jpg";
  upload.file_size = 100;
  upload.media_type = "photo";
  upload.width = 4000;
  upload.height = 3000;
  upload.date_taken = "2024-05-06 07:08:09";
  upload.date_imported = "2024-01-01 00:00:00";
  upload.camera_make = "Canon";
  upload.focal_length = 35.0;
  upload.aperture = INFINITY;
  upload.iso = 200;
  upload.gps_latitude = NAN;
  upload.gps_longitude = -2.25;
  upload.is_favorite = true;
  // The upload carries the edits as a nested object, {"version":1}, whereas the detail record
  // hands over the stored column as a string with escaped quotes.
  upload.edits_json = Json{{"version", 1}};
  upload.owner_device_id = 7;

  struct Case {
    const char* record;
    Json json;
    const char* text;
  } cases[] = {
      {"detail", detail,
       R"({"id":1,"file_path":"/p/full.jpg","file_name":"full.jpg","file_size":100,"media_type":"photo",)"
       R"("width":4000,"height":3000,"duration_seconds":1.5,"date_taken":"2024-05-06 07:08:09",)"
       R"("date_modified":"2024-05-07 00:00:00","date_imported":"2024-01-01 00:00:00","camera_make":"Canon",)"
       R"("camera_model":"R5","lens_model":"RF 35","focal_length":35.0,"aperture":2.8,"shutter_speed":"1/200",)"
       R"("iso":200,"gps_latitude":48.5,"gps_longitude":-2.25,"is_favorite":true,"edits_json":"{\"version\":1}"})"},
      // Flags go up as 1 or 0 and a number that is not finite as null.
      {"upload", upload,
       R"({"file_hash":"h1","relative_path":"p/full.jpg","file_name":"full.jpg","file_size":100,)"
       R"("media_type":"photo","width":4000,"height":3000,"date_taken":"2024-05-06 07:08:09","date_modified":null,)"
       R"("date_imported":"2024-01-01 00:00:00","camera_make":"Canon","camera_model":null,"lens_model":null,)"
       R"("focal_length":35.0,"aperture":null,"shutter_speed":null,"iso":200,"gps_latitude":null,)"
       R"("gps_longitude":-2.25,"is_favorite":1,"is_deleted":0,"edits_json":{"version":1},"owner_device_id":7})"},
  };
  // Comparing the dumped text also fixes the order of the keys and the form of numbers: 35 and
  // 35.0 are equal as JSON values but not as text.
  for (const auto& tc : cases) EXPECT_EQ(tc.json.dump(), tc.text) << tc.record;
}

TEST(MediaColumns, TheUnsyncedRowReadsEachColumnIntoItsField) {
  FullRow row;
  const Json detail = row.detail();

  auto rows = db::get_unsynced_media(*row.conn, 1);
  ASSERT_EQ(rows.size(), 1u);
  const db::UnsyncedMediaRow& r = rows[0];
  // These two are checked by themselves because the detail record has no file_hash or is_deleted
  // to compare with.
  EXPECT_EQ(r.file_hash, "h1");
  EXPECT_FALSE(r.is_deleted);
  // Every other column holds what the detail shows under the same name.
  struct Column {
    const char* name;
    // Held as Json so that numbers, strings and flags go through one comparison. The optional
    // fields are dereferenced without a check, which is valid only because FullRow fills all of
    // those columns; a column added to the list needs a value there too.
    Json value;
  } shared[] = {
      {"id", r.id},
      {"file_path", r.file_path},
      {"file_name", r.file_name},
      {"file_size", r.file_size},
      {"media_type", r.media_type},
      {"width", *r.width},
      {"height", *r.height},
      {"date_taken", *r.date_taken},
      {"date_modified", *r.date_modified},
      {"date_imported", *r.date_imported},
      {"camera_make", *r.camera_make},
      {"camera_model", *r.camera_model},
      {"lens_model", *r.lens_model},
      {"focal_length", *r.focal_length},
      {"aperture", *r.aperture},
      {"shutter_speed", *r.shutter_speed},
      {"iso", *r.iso},
      {"gps_latitude", *r.gps_latitude},
      {"gps_longitude", *r.gps_longitude},
      {"is_favorite", r.is_favorite},
      {"edits_json", *r.edits_json},
  };
  // detail is const, so looking up a name cannot add it: every name in the list must already be a
  // key of the detail record.
  for (const auto& column : shared) EXPECT_EQ(column.value, detail[column.name]) << column.name;
}
