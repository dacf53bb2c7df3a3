// Export of a selection: argument reading; the work is in services/export.
#include "commands/commands.h"
#include "services/export.h"

namespace velvio::commands {
namespace {

Json get_export_preview(Invocation& inv) {
  const auto ids = inv.distinct_ids("mediaIds");
  auto conn = inv.db().lock_read();
  return services::get_export_preview(*conn, ids);
}

Json export_media(Invocation& inv) {
  const auto ids = inv.distinct_ids("mediaIds");
  // An unusable size is refused with its reason rather than the reader's text about its type.
  const Json raw = inv.arg<Json>("options");
  if (auto resize = raw.find("resize"); resize != raw.end()) services::check_max_dimension(*resize);
  const auto options = inv.arg<services::ExportOptions>("options");
  services::start_export(inv.state(), ids, options);
  return nullptr;
}

}  // namespace

void register_export_commands(CommandRegistry& registry) {
  registry.add("get_export_preview", get_export_preview).args({"mediaIds"});
  registry.add("export_media", export_media).args({"mediaIds", "options"});
}

}  // namespace velvio::commands
