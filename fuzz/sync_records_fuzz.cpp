// The readers of the sync server's replies on any text (the full-state page, the counts, the change
// poll, any reply), and the checks that pulled values pass before they reach the catalogue or the
// disk: paths stay under the shared root, edit records are ones the edit reader accepts, dates are
// readable.
#include <string>
#include <string_view>

#include "core/record_reader.h"
#include "db/media_dates.h"
#include "image/edits.h"
#include "support.h"
#include "sync/records.h"
#include "sync/remote_input.h"

using namespace velvio;

namespace {

constexpr std::string_view kSharedRoot = "/srv/shared";

void check_media(const sync::RemoteMedia& media, std::string_view shared_root) {
  const auto folder = sync::shared_root_folder(shared_root);
  if (const auto path = sync::join_under_shared_root(shared_root, media.relative_path)) {
    fuzz::check(folder && path->starts_with(*folder) && path->size() > folder->size(), "a pulled path lies under the root");
    fuzz::check(path->find("/../") == std::string::npos && !path->ends_with("/.."), "a pulled path never climbs");
  }
  if (media.edits_json) {
    if (const auto edits = sync::checked_edits_text(*media.edits_json, "fuzz")) {
      image::parse_edit_instructions(*edits);  // throws, and so stops the run, if the check let it pass
    }
  }
  for (const auto* date : {&media.date_taken, &media.date_modified, &media.date_imported}) {
    if (const auto readable = sync::readable_date(*date)) fuzz::check(db::is_readable_date(*readable), "a kept date is readable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const sync::FullStateResponse page = sync::read_full_state(text);
    for (const auto& media : page.media) {
      check_media(media, kSharedRoot);
      if (page.shared_root) check_media(media, *page.shared_root);
    }
  } catch (const sync::RecordError&) {
  }
  try {
    sync::read_sync_counts(text);
  } catch (const sync::RecordError&) {
  }
  try {
    sync::read_poll_result(text);
  } catch (const sync::RecordError&) {
  }
  try {
    sync::read_any_reply(text);
  } catch (const sync::RecordError&) {
  }
  sync::server_text(text);
  return 0;
}
