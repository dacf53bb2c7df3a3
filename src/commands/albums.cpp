// Albums and their members: the album rows, the list, the cover, linking and unlinking items, and
// an album's page of items and its count.
#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/albums.h"
#include "services/albums.h"

namespace velvio::commands {
namespace {

// Catalogue work that names an album `name`: a name another album has is said as such, not as the
// unique index's refusal.
template <typename F>
auto naming_album(const std::string& name, F&& work) -> decltype(work()) {
  // The name check sits inside database_work, so it sees a DbError first. What it rethrows still
  // becomes the usual "Database error: ..." reply, and the CommandError it throws passes through,
  // because database_work catches only DbError.
  return database_work([&] {
    try {
      return work();
    } catch (const db::DbError& e) {
      // The comparison is with SQLite's extended code for a unique index, so a foreign key or
      // not-null refusal falls through to the rethrow. A second album called Trip gives: An album
      // named "Trip" already exists. Any unique refusal raised by the work is reported this way,
      // so pass only work where the name is what can clash.
      if (e.code() == SQLITE_CONSTRAINT_UNIQUE) throw CommandError(fmt::format("An album named \"{}\" already exists", name));
      throw;
    }
  });
}

Json create_album(Invocation& inv) {
  const auto name = inv.arg<std::string>("name");
  const auto description = inv.arg<std::optional<std::string>>("description");
  // Locked after the arguments are read, so a malformed request is refused without waiting for the
  // write connection.
  auto conn = inv.db().lock_write();
  return naming_album(name, [&] { return services::create_album(*conn, name, description); });
}

Json update_album(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  const auto name = inv.arg<std::string>("name");
  const auto description = inv.arg<std::optional<std::string>>("description");
  auto conn = inv.db().lock_write();
  // The work returns nothing here, which naming_album allows because its return type is taken from
  // the work itself.
  naming_album(name, [&] { services::update_album(*conn, album_id, name, description); });
  return nullptr;
}

Json delete_album(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  auto conn = inv.db().lock_write();
  database_work([&] { services::delete_album(*conn, album_id); });
  return nullptr;
}

Json get_albums(Invocation& inv) {
  // The lock is a temporary that ends with the query, so the rows are turned into JSON after the
  // read connection is given back.
  auto albums = database_work([&] { return db::get_albums(*inv.db().lock_read()); });
  return albums;
}

Json get_album(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  auto album = database_work([&] { return db::get_album(*inv.db().lock_read(), album_id); });
  // Thrown outside database_work since a missing row is not a database failure: id 42 gives "Album
  // not found: 42" with no prefix.
  if (!album) throw CommandError(fmt::format("Album not found: {}", album_id));
  return *album;
}

Json set_album_cover(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  // An empty mediaId is accepted and handed on as nullopt instead of being refused here.
  const auto media_id = inv.arg<std::optional<int64_t>>("mediaId");
  auto conn = inv.db().lock_write();
  database_work([&] { db::set_album_cover(*conn, album_id, media_id); });
  return nullptr;
}

Json add_to_album(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  const auto media_ids = inv.distinct_ids("mediaIds");
  auto conn = inv.db().lock_write();
  // The reply is whatever the service returns, unlike the update, delete and cover commands, which
  // answer null.
  return database_work([&] { return services::add_to_album(*conn, album_id, media_ids); });
}

Json remove_from_album(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  const auto media_ids = inv.distinct_ids("mediaIds");
  auto conn = inv.db().lock_write();
  return database_work([&] { return services::remove_from_album(*conn, album_id, media_ids); });
}

Json get_album_media(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  const auto offset = inv.arg<int64_t>("offset");
  const auto limit = inv.arg<int64_t>("limit");
  auto items = database_work([&] { return db::get_album_media(*inv.db().lock_read(), album_id, offset, limit); });
  return items;
}

Json get_album_media_count(Invocation& inv) {
  const auto album_id = inv.arg<int64_t>("albumId");
  auto conn = inv.db().lock_read();
  return database_work([&] { return db::count_album_media(*conn, album_id); });
}

}  // namespace

// The keys given to args are the ones the handler reads through inv, so a renamed argument has to
// change in both places.
void register_album_commands(CommandRegistry& registry) {
  registry.add("create_album", create_album).args({"name", "description"});
  registry.add("update_album", update_album).args({"albumId", "name", "description"});
  registry.add("delete_album", delete_album).args({"albumId"});
  registry.add("get_albums", get_albums).args({});
  registry.add("get_album", get_album).args({"albumId"});
  registry.add("set_album_cover", set_album_cover).args({"albumId", "mediaId"});
  registry.add("add_to_album", add_to_album).args({"albumId", "mediaIds"});
  registry.add("remove_from_album", remove_from_album).args({"albumId", "mediaIds"});
  registry.add("get_album_media", get_album_media).args({"albumId", "offset", "limit"});
  registry.add("get_album_media_count", get_album_media_count).args({"albumId"});
}

}  // namespace velvio::commands
