// The checks on server input; see remote_input.h.
#include "sync/remote_input.h"

#include <ctime>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/media_dates.h"
#include "image/edits.h"
#include "utils/path_text.h"
#include "utils/time_text.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::sync {

namespace {
// Each check hands back a usable value or an empty optional, so callers test the result instead of
// catching an exception for a refused value. Paths pass through shared_root_folder before
// join_under_shared_root adds the relative part and compares the result with the root. Edits and
// dates are judged by the image and catalogue code's own readers, so one rule serves local and
// synced data.
constexpr size_t kServerTextBytes = 500;
}  // namespace

std::string server_text(std::string_view text) {
  std::string_view start = utils::utf8_prefix(text, kServerTextBytes);
  if (start.size() == text.size()) return std::string(text);
  // The number is the length of the whole text, not of the part left out.
  return fmt::format("{}\u2026 [cut, {} bytes in all]", start, text.size());
}

std::optional<std::string> shared_root_folder(std::string_view shared_root) {
  std::string root(shared_root);
  for (char& c : root) {
    if (c == '\\') c = '/';
  }
  // "\data\pics" becomes "/data/pics" and passes; "C:\pics" becomes "C:/pics" and is refused for
  // its first character.
  if (root.empty() || root.front() != '/' || !utils::normal_absolute_path(root)) return std::nullopt;
  if (root.back() != '/') root.push_back('/');
  return root;
}

std::optional<std::string> join_under_shared_root(std::string_view shared_root, std::string_view relative_path) {
  auto root = shared_root_folder(shared_root);
  if (!root) return std::nullopt;
  std::string relative(relative_path);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  for (unsigned char c : relative) {
    if (c < 0x20 || c == 0x7f || c == ':') return std::nullopt;
  }
  size_t start = 0;
  // Whole segments are compared, so "a/..b" passes while "a/.." is refused at its last segment,
  // where end becomes the text's length and the next start lies past it.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string_view segment(relative.data() + start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  std::string joined = *root + relative;
  // The normal forms serve the comparison only; the path returned is the plain joined text.
  auto normal_joined = utils::normal_absolute_path(joined);
  auto normal_root = utils::normal_absolute_path(*root);
  if (!normal_joined || !normal_root || !utils::path_is_inside(*normal_joined, *normal_root)) return std::nullopt;
  return joined;
}

std::optional<std::string> checked_edits_text(const Json& value, std::string_view what) {
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  try {
    // The parsed result is dropped: only whether it throws counts, and the text is kept as it
    // came.
    image::parse_edit_instructions(text);
    return text;
  } catch (const std::exception& e) {
    log::warn(log::target::kSync, "Sync: ignoring invalid edits of {}: {}", server_text(what), server_text(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> readable_date(const std::optional<std::string>& date) {
  if (!date || !db::is_readable_date(*date)) return std::nullopt;
  return date;
}

void check_synced_dates(db::SyncedMediaValues& values) {
  values.date_taken = readable_date(values.date_taken);
  values.date_modified = readable_date(values.date_modified);
  values.date_imported = readable_date(values.date_imported);
  // Runs after the reading above, which has already turned an unreadable date into none, so one
  // test covers both cases.
  if (!values.date_imported) values.date_imported = utils::format_utc(platform::os().time());
}

}  // namespace velvio::sync
