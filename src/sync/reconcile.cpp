// Path reconciliation; see reconcile.h.
#include "sync/reconcile.h"

#include <sys/stat.h>

#include <map>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/sync_reconcile.h"
#include "platform/dir_walker.h"
#include "services/scanner.h"
#include "services/shared_folder.h"
#include "sync/config.h"
#include "utils/path_text.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::sync {
namespace {

using FileKey = std::pair<std::string, int64_t>;  // lower-cased file name, size in bytes
using FileIndex = std::map<FileKey, std::vector<std::string>>;

// The pieces are views into `path`, so the text behind it must outlive the result. There is at
// least one piece: "" gives one empty segment, and "/a/b" gives "", "a", "b".
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Every regular photo or video file under the root, links not followed into, the shared cache
// folder and cloud clients' staging folders left out, and links to files outside the root too.
// Entries that cannot be read are skipped.
FileIndex index_shared_root(const std::string& root) {
  FileIndex index;
  platform::walk_directory(root, {}, [&](const platform::WalkEntry& entry) {
    if (entry.type == platform::EntryType::Directory || entry.depth == 0) return;
    if (entry.path.find("TempParent") != std::string::npos || entry.path.find(".velvio") != std::string::npos) return;
    if (!services::is_supported_media_file(entry.path)) return;
    const std::string name(entry.name);
    // A name or folder that is not valid text could not be written back as the same path.
    if (utils::lossy_utf8(entry.path) != entry.path) return;
    struct stat st {};
    // A link is measured by what it points to, so its key holds the target's size, and a link to a
    // folder or a broken one is dropped here.
    if (!entry.metadata(st, /*follow=*/true) || !S_ISREG(st.st_mode)) return;
    if (entry.type == platform::EntryType::Symlink && services::leads_outside_shared_folder(entry.path, root)) return;
    // Files whose names differ only in case share a key: "IMG_1.JPG" and "img_1.jpg" of 500 bytes
    // each land in one list. A list stays in walk order, which decides ties in best_path_match,
    // and is never empty once its key exists.
    index[{utils::lower_utf8(name), static_cast<int64_t>(st.st_size)}].push_back(entry.path);
  });
  return index;
}

// Any failure of stat counts as missing, not only an absent file; a folder at that path counts as
// present.
bool path_exists(const std::string& path) {
  struct stat st {};
  return platform::os().stat(path.c_str(), &st) == 0;
}

}  // namespace

// "D:\Pics\A.jpg" becomes "d:/pics/a.jpg", so a path written on Windows can be compared segment by
// segment with one from this disk.
std::string normalise_for_match(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return utils::lower_utf8(slashed);
}

size_t common_suffix_segments(std::string_view normalised_old, std::string_view candidate) {
  // Held in a named local because the segments in `b` point into it.
  const std::string normal = normalise_for_match(candidate);
  const auto a = split_segments(normalised_old);
  const auto b = split_segments(normal);
  // Counted from the file name backwards: "d:/photos/2020/trip/a.jpg" against
  // "/mnt/lib/2020/Trip/a.jpg" matches a.jpg, trip and 2020, then stops at photos against lib,
  // giving 3.
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// The result refers to an element of `candidates`, so it is valid only while that list lives
// unchanged.
const std::string& best_path_match(const std::vector<std::string>& candidates, std::string_view normalised_old) {
  size_t best = 0;
  size_t best_score = common_suffix_segments(normalised_old, candidates.front());
  for (size_t i = 1; i < candidates.size(); ++i) {
    size_t score = common_suffix_segments(normalised_old, candidates[i]);
    if (score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  return candidates[best];
}

std::pair<uint64_t, uint64_t> reconcile_file_paths(EventSink& events, db::Connection& conn,
                                                    const std::string& shared_root) {
  log::info(log::target::kSync, "Reconciling file paths against shared root: {}", shared_root);
  struct stat root_stat {};
  // Checked before the walk: with an absent root the index would be empty and each row without its
  // file would be reported as still missing.
  if (shared_root.empty() || platform::os().stat(shared_root.c_str(), &root_stat) != 0) {
    throw SyncError(fmt::format("Shared root does not exist: {}", shared_root));
  }
  const FileIndex index = index_shared_root(shared_root);
  log::info(log::target::kSync, "Reconciliation: indexed {} unique (name, size) entries on disk", index.size());

  const std::vector<db::MediaPathRow> rows = sync_db_work([&] { return db::load_live_media_paths(conn); });
  const uint64_t total = rows.size();
  uint64_t checked = 0, fixed = 0, still_missing = 0;
  for (const db::MediaPathRow& row : rows) {
    ++checked;
    if (path_exists(row.file_path)) continue;
    // The name must be lower-cased just as index_shared_root does it, or the key never matches. A
    // file whose size differs from the catalogue's is not found either.
    auto found = index.find({utils::lower_utf8(row.file_name), row.file_size});
    if (found == index.end() || found->second.empty()) {
      ++still_missing;
    } else {
      const std::vector<std::string>& candidates = found->second;
      // A lone candidate is taken on name and size alone, even when it shares no folder with the
      // old path.
      const std::string& target =
          candidates.size() == 1 ? candidates.front() : best_path_match(candidates, normalise_for_match(row.file_path));
      // One failed update does not end the run. Its row is counted neither as fixed nor as still
      // missing: of 10 missing files with 7 updated, 2 without a match and 1 failed, the result is
      // (7, 2).
      try {
        db::update_media_path(conn, row.id, target);
        ++fixed;
      } catch (const db::DbError& e) {
        log::warn(log::target::kSync, "Reconciliation: failed to update path for id={}: {}", row.id, e.what());
      }
    }
    if (checked % 200 == 0) {
      emit_quietly(events, Event::reconcile_progress, Json{{"checked", checked}, {"fixed", fixed}, {"total", total}});
    }
  }
  log::info(log::target::kSync, "Reconciliation complete: {}/{} fixed, {} still missing", fixed, total, still_missing);
  // `total` counts all the live rows loaded, including those whose file was in place, so it
  // usually exceeds the other two together.
  emit_quietly(events, Event::reconcile_complete,
               Json{{"fixed", fixed}, {"still_missing", still_missing}, {"total", total}});
  return {fixed, still_missing};
}

}  // namespace velvio::sync
