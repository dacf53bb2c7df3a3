// Tags: the list of tags (create, change, delete, list, fetch, search) and their assignment to
// items, alone or in bulk, with the items of a tag page by page and their count.
#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/tags.h"
#include "services/tags.h"

namespace velvio::commands {
namespace {

// The number of tags search_tags lists when the request gives no limit.
constexpr int64_t kDefaultSearchLimit = 10;

// The argument is read before the write lock is taken, so decoding the request never keeps other
// writers waiting. The commands below that take arguments keep the same order.
Json create_tag(Invocation& inv) {
  const auto tag = inv.arg<db::NewTag>("tag");
  auto conn = inv.db().lock_write();
  return database_work("Failed to create tag", [&] { return services::create_tag(*conn, tag); });
}

// The work returns nothing, so the reply is null and not the changed tag; a caller that needs the
// new values has to fetch them.
Json update_tag(Invocation& inv) {
  const auto tag_id = inv.arg<int64_t>("tagId");
  const auto updates = inv.arg<db::UpdateTag>("updates");
  auto conn = inv.db().lock_write();
  database_work("Failed to update tag", [&] { services::update_tag(*conn, tag_id, updates); });
  return nullptr;
}

Json delete_tag(Invocation& inv) {
  const auto tag_id = inv.arg<int64_t>("tagId");
  auto conn = inv.db().lock_write();
  database_work("Failed to delete tag", [&] { services::delete_tag(*conn, tag_id); });
  return nullptr;
}

// The rows are turned into JSON inside the work, while the read connection is still held.
Json get_tags(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work("Failed to get tags", [&] { return Json(db::get_tags(*conn)); });
}

Json get_tag(Invocation& inv) {
  const auto tag_id = inv.arg<int64_t>("tagId");
  auto conn = inv.db().lock_read();
  auto tag = database_work("Failed to get tag", [&] { return db::get_tag(*conn, tag_id); });
  // An unknown id is an error here, where get_source and get_slideshow answer null. The throw
  // stands outside database_work, so it is not handled as a database failure.
  if (!tag) throw CommandError(fmt::format("Tag not found: {}", tag_id));
  return Json(*tag);
}

Json search_tags(Invocation& inv) {
  const auto query = inv.arg<std::string>("query");
  // Only a missing limit becomes 10; a limit that is given goes on as it is, so 0 stays 0.
  const auto limit = inv.arg<std::optional<int64_t>>("limit").value_or(kDefaultSearchLimit);
  auto conn = inv.db().lock_read();
  return database_work("Failed to search tags", [&] { return Json(db::search_tags(*conn, query, limit)); });
}

Json add_tags_to_media(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  const auto tag_ids = inv.distinct_ids("tagIds");
  auto conn = inv.db().lock_write();
  return database_work("Failed to add tags", [&] { return services::add_tags_to_media(*conn, media_id, tag_ids); });
}

Json remove_tags_from_media(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  const auto tag_ids = inv.distinct_ids("tagIds");
  auto conn = inv.db().lock_write();
  return database_work("Failed to remove tags",
                       [&] { return services::remove_tags_from_media(*conn, media_id, tag_ids); });
}

Json get_media_tags(Invocation& inv) {
  const auto media_id = inv.arg<int64_t>("mediaId");
  auto conn = inv.db().lock_read();
  return database_work("Failed to get media tags", [&] { return Json(db::get_media_tags(*conn, media_id)); });
}

// Unlike the other tag commands this one has no database_work around it, so a failure leaves with
// whatever the service throws and no context is added here. The service also gets the event
// object, and the write lock is held until it returns, however many items are chosen.
Json add_tags_to_media_bulk(Invocation& inv) {
  const auto media_ids = inv.distinct_ids("mediaIds");
  const auto tag_ids = inv.distinct_ids("tagIds");
  auto conn = inv.db().lock_write();
  return services::add_tags_to_media_bulk(*conn, *inv.state().events, media_ids, tag_ids);
}

// Offset and limit are both required, with no default as in search_tags. With pages of 20, the
// third page is asked for with offset 40 and limit 20.
Json get_tag_media(Invocation& inv) {
  const auto tag_id = inv.arg<int64_t>("tagId");
  const auto offset = inv.arg<int64_t>("offset");
  const auto limit = inv.arg<int64_t>("limit");
  auto conn = inv.db().lock_read();
  return database_work("Failed to get tag media",
                       [&] { return Json(db::get_tag_media(*conn, tag_id, offset, limit)); });
}

// The count takes a read lock of its own, apart from get_tag_media, so a write between the two
// calls can make the total and a page already fetched disagree.
Json get_tag_media_count(Invocation& inv) {
  const auto tag_id = inv.arg<int64_t>("tagId");
  auto conn = inv.db().lock_read();
  return database_work("Failed to get tag media count", [&] { return db::count_tag_media(*conn, tag_id); });
}

}  // namespace

// The keys given to args are the strings the handlers read, so a renamed key has to change in both
// places. An optional key such as limit is listed too.
void register_tag_commands(CommandRegistry& registry) {
  registry.add("create_tag", create_tag).args({"tag"});
  registry.add("update_tag", update_tag).args({"tagId", "updates"});
  registry.add("delete_tag", delete_tag).args({"tagId"});
  registry.add("get_tags", get_tags).args({});
  registry.add("get_tag", get_tag).args({"tagId"});
  registry.add("search_tags", search_tags).args({"query", "limit"});
  registry.add("add_tags_to_media", add_tags_to_media).args({"mediaId", "tagIds"});
  registry.add("remove_tags_from_media", remove_tags_from_media).args({"mediaId", "tagIds"});
  registry.add("get_media_tags", get_media_tags).args({"mediaId"});
  registry.add("add_tags_to_media_bulk", add_tags_to_media_bulk).args({"mediaIds", "tagIds"});
  registry.add("get_tag_media", get_tag_media).args({"tagId", "offset", "limit"});
  registry.add("get_tag_media_count", get_tag_media_count).args({"tagId"});
}

}  // namespace velvio::commands
