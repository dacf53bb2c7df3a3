// Forced regeneration of thumbnails, previews and EXIF for selected items, and the count of items
// without a date.
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/media_dates.h"
#include "db/queries.h"
#include "services/thumbnails/regeneration.h"
#include "db/settings.h"
#include "utils/shared_root.h"

namespace velvio::commands {
namespace {

// Gathers the shared root and the chosen items' file records under one read lock, then hands them
// to start_regeneration as a single Regeneration. Failures to read the root or an item are let go,
// while an overlap with the batch job or a failed start rejects the call. The other handler only
// counts the items without a date.
Json regenerate_selected_thumbnails(Invocation& inv) {
  const auto media_ids = inv.distinct_ids("mediaIds");
  // An empty selection succeeds without taking the lock or starting a run.
  if (media_ids.empty()) return nullptr;
  log::info(log::target::kCommands, "Regenerating thumbnails, previews, and EXIF for {} items", media_ids.size());

  services::Regeneration run;
  run.total = static_cast<int64_t>(media_ids.size());
  const AppState& app = inv.state();
  {
    // The enclosing block releases the read lock before the run is started.
    auto conn = inv.db().lock_read();
    try {
      run.shared_root = db::read_shared_root(*conn);
    } catch (const std::exception&) {
      let_go("no shared root: the items' caches are the local ones");
    }
    for (int64_t id : media_ids) {
      try {
        // An id without a row is left out too: of 5 ids with one gone, items holds 4 while total
        // stays 5.
        if (auto item = db::get_media_file(*conn, id)) run.items.push_back(std::move(*item));
      } catch (const std::exception&) {
        let_go("an item that cannot be read is skipped; it still counts in the total");
      }
    }
    // The batch job may be making these items' files right now: regeneration waits for it.
    bool overlap = false;
    try {
      overlap = services::overlaps_batch_job(app, *conn, run.items);
    } catch (const std::exception&) {
      let_go("the batch job's items cannot be compared: regeneration goes ahead");
    }
    if (overlap) throw CommandError("Media processing already in progress");
  }
  try {
    // The run is moved away here and must not be used afterwards. A null reply means only that it
    // started.
    services::start_regeneration(std::move(run), app);
  } catch (const std::system_error& e) {
    throw CommandError(fmt::format("Failed to start regeneration: {}", e.what()));
  }
  return nullptr;
}

Json get_missing_date_count(Invocation& inv) {
  auto conn = inv.db().lock_read();
  return database_work([&] { return db::count_media_without_date(*conn); });
}

}  // namespace

void register_regeneration_commands(CommandRegistry& registry) {
  registry.add("regenerate_selected_thumbnails", regenerate_selected_thumbnails).args({"mediaIds"});
  registry.add("get_missing_date_count", get_missing_date_count).args({});
}

}  // namespace velvio::commands
