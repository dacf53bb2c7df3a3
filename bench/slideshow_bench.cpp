// The folder walk of a slideshow against `find -L` over the same tree: `scan_slideshow_folders`
// as the front end calls it (walk following links, extension lists, sort by lower-cased name, the
// trash filter, the reply as JSON) and `find -L {tree} -type f`, whose lines are read and counted.
// Both follow links and look at every file's target; each is timed after a warm-up run, so both
// read a tree that is in the page cache.
//
//   slideshow_bench [files=100000] [files-per-folder=1000] [runs=5]
//
// Prints the median of each and their ratio; the target is a ratio of at most 2 (exit code 1 above).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/registry.h"
#include "core/log.h"
#include "db/database.h"
#include "platform/process.h"

using namespace velvio;
namespace fs = std::filesystem;

namespace {

// Pictures and videos in mixed letter case, with a few files that do not play (raw, text), and a
// link in every folder group that leads back to the root: a cycle the walk must pass over.
void make_tree(const fs::path& root, size_t files, size_t per_folder) {
  static constexpr const char* kNames[] = {"IMG_{:07}.JPG", "img_{:07}.jpg", "photo_{:07}.png", "clip_{:07}.mp4",
                                           "Scan_{:07}.tif", "raw_{:07}.CR2",  "note_{:07}.txt",  "pic_{:07}.heic"};
  const std::string content(64, 'x');
  for (size_t i = 0; i < files; ++i) {
    const fs::path group = root / fmt::format("{:03}", i / per_folder / 100);
    const fs::path folder = group / fmt::format("folder{:05}", i / per_folder);
    if (i % per_folder == 0) {
      fs::create_directories(folder);
      if (!fs::exists(group / "back-to-root")) fs::create_directory_symlink(root, group / "back-to-root");
    }
    const fs::path file = folder / fmt::format(fmt::runtime(kNames[i % std::size(kNames)]), i);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
}

template <typename F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 100000;
  const size_t per_folder = argc > 2 ? std::stoul(argv[2]) : 1000;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
  log::configure({"warn", false, std::nullopt, true});

  std::string tmpl = (fs::temp_directory_path() / "velvio-slideshow-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;
  const fs::path tree = work / "photos";
  const double built = seconds_of([&] { make_tree(tree, files, per_folder); });
  fmt::print("tree: {} files in folders of {} built in {:.2f} s\n", files, per_folder, built);

  AppState state;
  state.db = db::init_database_at(work / "velvio.db");
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  const Json args = {{"folders", {tree.string()}}, {"includeVideos", true}};
  size_t listed = 0;
  auto scan = [&] {
    const auto reply = registry.invoke("scan_slideshow_folders", args, state);
    if (!reply.ok) throw std::runtime_error(reply.error);
    listed = reply.value.size();
  };
  size_t found = 0;
  auto find = [&] {
    found = 0;
    const auto out = platform::Command("find").args({"-L", tree.c_str(), "-type", "f"}).stream_lines(
        [&](std::string_view) { ++found; }, std::nullopt);
    (void)out;  // find reports the link cycles on standard error and exits with 1
  };

  scan();
  find();
  std::vector<double> scan_times, find_times;
  for (int i = 0; i < runs; ++i) {
    scan_times.push_back(seconds_of(scan));
    find_times.push_back(seconds_of(find));
  }
  const double ratio = median(scan_times) / median(find_times);
  fmt::print("scan_slideshow_folders: {} files listed, median {:.3f} s of {} runs\n", listed, median(scan_times), runs);
  fmt::print("find -L -type f:        {} files found, median {:.3f} s of {} runs\n", found, median(find_times), runs);
  fmt::print("ratio: {:.2f} (target at most 2)\n", ratio);

  std::error_code ec;
  fs::remove_all(work, ec);
  return ratio <= 2.0 ? 0 : 1;
}
