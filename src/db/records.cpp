/*
 * Turns the records returned to the front end into JSON. Each overload replaces the target with a
 * fresh object and then assigns the keys one by one, passing optional members through opt_json.
 * The overloads share no state, and the key strings stand apart from the member names, so renaming
 * a member leaves the output unchanged.
 */
#include "db/records.h"

#include "db/queries.h"

namespace velvio::db {

void to_json(Json& j, const Tag& t) {
  j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["color"] = opt_json(t.color);
  j["item_count"] = t.item_count;
  j["created_at"] = t.created_at;
}

// The cover is null for an album without one, also after purge_media_rows deleted the row it
// named.
void to_json(Json& j, const Album& a) {
  j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["description"] = opt_json(a.description);
  j["cover_media_id"] = opt_json(a.cover_media_id);
  j["is_smart"] = a.is_smart;
  j["item_count"] = a.item_count;
  j["created_at"] = a.created_at;
  j["updated_at"] = a.updated_at;
}

void to_json(Json& j, const SlideshowProfile& p) {
  j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["folders"] = p.folders;
  j["interval_seconds"] = p.interval_seconds;
  j["transition_type"] = p.transition_type;
  j["shuffle"] = p.shuffle;
  j["include_videos"] = p.include_videos;
  j["video_mute"] = p.video_mute;
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
}

void to_json(Json& j, const BulkResult& r) {
  j = Json::object();
  j["count"] = r.count;
  j["errors"] = r.errors;  // an empty list, never null
}

void to_json(Json& j, const SlideshowFile& f) {
  j = Json::object();
  j["path"] = f.path;
  j["file_name"] = f.file_name;
  j["media_type"] = f.media_type;
  j["file_size"] = f.file_size;
  j["modified_at"] = opt_json(f.modified_at);
}

// These keys must stay equal to those in RecordSchema<db::DeviceObject>, which reads the same
// object when it is sent back for import.
void to_json(Json& j, const DeviceObject& d) {
  j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["object_type"] = d.object_type;
  j["media_type"] = opt_json(d.media_type);
  j["size"] = opt_json(d.size);
  j["date_modified"] = opt_json(d.date_modified);
  j["parent_id"] = opt_json(d.parent_id);
}

}  // namespace velvio::db
