// Device import: naming and exclusive publishing (two imports at once into one folder keep every
// file), hashing and skipping by hash, hostile names and paths outside the device refused per
// object, the error cap, the import history commands, and the imported folder joining the library.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/import_history.h"
#include "db/settings.h"
#include "db/sources.h"
#include "platform/output_file.h"
#include "services/devices/device_import.h"
#include "services/devices/devices_mtp.h"
#include "services/import_library.h"
#include "support/app_fixture.h"
#include "support/fake_devices.h"
#include "support/faulty_system.h"
#include "support/folder_swap.h"
#include "support/log_capture.h"
#include "support/full_catalogue.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "platform/file_io.h"
#include "platform/file_sha256.h"

namespace velvio::test {
namespace {

namespace fs = std::filesystem;
using db::DeviceObject;

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
DeviceObject file_object(const std::string& id, const std::string& name) { return {id, name, "file", "photo"}; }

// A catalogue, a mount root holding one card with DCIM/100TEST, and a destination folder.
struct ImportFixture : AppFixture {
  fs::path media = dir / "media";
  fs::path card = media / "CARD";
  fs::path camera = card / "DCIM" / "100TEST";
  fs::path dest = dir / "dest";
  dev::MountSources mounts;
  std::mutex conn_lock;

  ImportFixture() {
    fs::create_directories(camera);
    mounts.roots = {media.string()};
    mounts.folders_count = true;
  }
  services::ImportResult run(const std::vector<DeviceObject>& objects, const services::DeviceBackends& backends,
                             const std::string& device_id, const std::string& serial = "CARD",
                             std::stop_token stop = {}) {
    auto conn = state.db->lock_write();
    const auto known = db::load_import_hashes(*conn);
    return services::import_device_objects(backends, {device_id, "removable", serial, objects, dest.string()}, known,
                                           *conn, conn_lock, *events, std::move(stop));
  }
  services::ImportResult run_drive(const std::vector<DeviceObject>& objects) {
    return run(objects, {nullptr, nullptr, mounts}, card.string());
  }
  DeviceObject photo(const std::string& name, const std::string& bytes) {
    write_text(camera / name, bytes);
    return file_object((camera / name).string(), name);
  }
  // Runs two imports of `each` files into one folder at the same time, each on its own connection
  // the way two import commands run, then checks that every file was kept, none left temporary,
  // and each content recorded in the history.
  void import_two_at_once(const services::DeviceBackends& backends, int each,
                          const std::function<services::ImportRequest(int)>& request) {
    std::vector<std::thread> threads;
    services::ImportResult results[2];
    for (int d = 0; d < 2; ++d) {
      threads.emplace_back([&, d] {
        auto conn = state.db->open_job_connection();
        std::mutex lock;
        results[d] = services::import_device_objects(backends, request(d), {}, *conn, lock, *events);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.imported, uint64_t(each));
      EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    }
    const auto files = listing(dest);
    ASSERT_EQ(files.size(), size_t(2 * each));  // every file, no temporaries
    std::set<std::string> on_disk, recorded;
    for (const auto& name : files) on_disk.insert(platform::sha256_file_hex(dest / name));
    for (const auto& [path, hash] : history()) recorded.insert(hash);
    EXPECT_EQ(on_disk.size(), size_t(2 * each));
    EXPECT_EQ(recorded, on_disk);
  }
  std::vector<std::pair<std::string, std::string>> history() {
    std::vector<std::pair<std::string, std::string>> rows;
    auto conn = state.db->lock_read();
    auto stmt = conn->prepare("SELECT file_path, file_hash FROM import_history ORDER BY id");
    while (stmt.step()) rows.emplace_back(stmt.get_text(0), stmt.get_text(1));
    return rows;
  }
};

TEST(DeviceImport, NamesHashesProgressAndSkipsByHash) {
  ImportFixture f;
  write_text(f.dest / "IMG_0001.JPG", "already here");
  const std::vector<DeviceObject> objects = {
      f.photo("IMG_0001.JPG", "one"), DeviceObject{.id = f.camera.string(), .name = "100TEST", .object_type = "folder"}, f.photo("notes", "n"),
      f.photo("IMG_0002.JPG", "one")};  // same content as the first: both imported in one run
  write_text(f.dest / "notes", "x");
  const auto r = f.run_drive(objects);
  EXPECT_EQ(Json(r), (Json{{"imported", 3}, {"skipped", 0}, {"failed", 0}, {"errors", Json::array()},
                           {"destination_folder", f.dest.string()}}));
  EXPECT_EQ(listing(f.dest), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001_1.JPG", "IMG_0002.JPG", "notes", "notes_1"}));
  EXPECT_EQ(read_text(f.dest / "IMG_0001_1.JPG"), "one");
  const auto rows = f.history();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, objects[0].id);
  EXPECT_EQ(rows[0].second, platform::sha256_file_hex(f.dest / "IMG_0001_1.JPG"));
  EXPECT_EQ(rows[0].second, "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");  // sha256("one")

  const auto progress = f.events->payloads("device-import-progress");
  ASSERT_EQ(progress.size(), 4u);  // the folder too
  EXPECT_EQ(progress[1], (Json{{"operation", "Importing"}, {"current", 2}, {"total", 4}, {"current_file", "100TEST"}}));

  // A later import skips every file whose content came before, from any device.
  const auto again = f.run(objects, {nullptr, nullptr, f.mounts}, f.card.string(), "OTHER");
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped, 3u);
  EXPECT_EQ(listing(f.dest).size(), 5u);  // no temporaries left behind
}

TEST(DeviceImport, NamesUpToTheLongestAFolderTakes) {
  // Every name a folder can hold is imported under that name; the temporary name must fit too.
  ImportFixture f;
  std::vector<DeviceObject> objects;
  std::vector<std::string> expected;
  for (size_t length : {245u, 251u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".JPG";
    objects.push_back(f.photo(name, std::to_string(length)));
    expected.push_back(name);
  }
  const auto r = f.run_drive(objects);
  EXPECT_EQ(r.imported, 3u) << Json(r).dump();
  EXPECT_EQ(listing(f.dest), expected);

  // A name taken already moves on to a numbered one, shortened to fit.
  const auto again = f.run_drive({f.photo(expected[2], "other")});
  EXPECT_EQ(again.imported, 1u) << Json(again).dump();
  EXPECT_EQ(listing(f.dest).size(), 4u);
  EXPECT_TRUE(fs::exists(f.dest / (std::string(249, 'n') + "_1.JPG")));
}

// A drive's files are copied on several threads; what the import hands out still follows the list:
// numbered names by position, errors in order, one progress event per object from 1 to the total.
TEST(DeviceImport, ManyFilesOfOneNameKeepTheListOrder) {
  ImportFixture f;
  std::vector<DeviceObject> objects;
  std::vector<std::string> errors;
  for (int i = 0; i < 60; ++i) {
    if (i % 7 == 3) {
      const std::string name = fmt::format("gone{}.jpg", i);
      objects.push_back(file_object((f.camera / name).string(), name));
      errors.push_back(fmt::format("{}: Source file does not exist: {}", name, objects.back().id));
      continue;
    }
    write_text(f.camera / fmt::format("{}", i) / "IMG.JPG", fmt::format("photo {} {}", i, std::string(size_t(i) * 5000, 'x')));
    objects.push_back(file_object((f.camera / fmt::format("{}", i) / "IMG.JPG").string(), "IMG.JPG"));
  }
  const auto r = f.run_drive(objects);
  EXPECT_EQ(r.failed, errors.size());
  ASSERT_EQ(r.errors.size(), errors.size());
  EXPECT_EQ(r.errors, errors);
  const auto rows = f.history();
  size_t n = 0;
  for (int i = 0; i < 60; ++i) {
    if (i % 7 == 3) continue;
    const std::string name = n == 0 ? "IMG.JPG" : fmt::format("IMG_{}.JPG", n);
    EXPECT_TRUE(read_text(f.dest / name) == fmt::format("photo {} {}", i, std::string(size_t(i) * 5000, 'x'))) << name;
    ASSERT_LT(n, rows.size());
    EXPECT_EQ(rows[n].first, objects[size_t(i)].id);
    ++n;
  }
  EXPECT_EQ(r.imported, n);
  EXPECT_EQ(rows.size(), n);
  EXPECT_EQ(listing(f.dest).size(), n);  // no temporaries left
  const auto progress = f.events->payloads("device-import-progress");
  ASSERT_EQ(progress.size(), objects.size());
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["current"], i + 1);
    EXPECT_EQ(progress[i]["current_file"], objects[i].name);
  }
}

TEST(DeviceImport, HostileNamesAndPathsOutsideTheDeviceAreRefusedPerObject) {
  ImportFixture f;
  write_text(f.dir / "secret.jpg", "secret");
  fs::create_symlink(f.dir / "secret.jpg", f.camera / "link.jpg");
  const std::vector<DeviceObject> objects = {
      f.photo("good.jpg", "good"),
      file_object((f.camera / "good.jpg").string(), ""),
      file_object((f.camera / "good.jpg").string(), "."),
      file_object((f.camera / "good.jpg").string(), ".."),
      file_object((f.camera / "good.jpg").string(), "../escape.jpg"),
      file_object((f.camera / "good.jpg").string(), std::string("a\0b.jpg", 7)),
      file_object((f.dir / "secret.jpg").string(), "secret.jpg"),
      file_object((f.camera / ".." / ".." / ".." / "secret.jpg").string(), "dots.jpg"),
      file_object((f.camera / "link.jpg").string(), "link.jpg"),
      file_object((f.camera / "gone.jpg").string(), "gone.jpg"),
      f.photo("also.jpg", "also"),
  };
  const auto r = f.run_drive(objects);
  EXPECT_EQ(r.imported, 2u);
  EXPECT_EQ(r.failed, 9u);
  const std::string refused = "Refused file name from the device";
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          ": " + refused, ".: " + refused, "..: " + refused, "../escape.jpg: " + refused,
                          std::string("a\0b.jpg", 7) + ": " + refused,
                          "secret.jpg: Source file is outside the device: " + objects[6].id,
                          "dots.jpg: Source file is outside the device: " + objects[7].id,
                          "link.jpg: Source file is outside the device: " + objects[8].id,
                          "gone.jpg: Source file does not exist: " + objects[9].id}));
  EXPECT_EQ(listing(f.dest), (std::vector<std::string>{"also.jpg", "good.jpg"}));
  EXPECT_FALSE(fs::exists(f.dir / "escape.jpg"));

  // An MTP id without "|" names no file on a drive: refused the same way.
  const auto mtp = f.run({file_object((f.camera / "good.jpg").string(), "x.jpg")}, {nullptr, nullptr, f.mounts},
                         "mtp:18d1:4ee1@2:3");
  EXPECT_EQ(mtp.errors, (std::vector<std::string>{"x.jpg: Source file is outside the device: " + (f.camera / "good.jpg").string()}));
}

TEST(DeviceImport, ErrorListKeepsTwentyTextsAndASummary) {
  for (const auto& [failures, texts, summary] : std::vector<std::tuple<int, size_t, std::string>>{
           {20, 20, ""}, {21, 21, "... and 1 more errors"}, {25, 21, "... and 5 more errors"}}) {
    ImportFixture f;
    std::vector<DeviceObject> objects;
    for (int i = 0; i < failures; ++i) objects.push_back(file_object((f.camera / "none").string(), fmt::format("f{}", i)));
    const auto r = f.run_drive(objects);
    EXPECT_EQ(r.failed, uint64_t(failures));
    ASSERT_EQ(r.errors.size(), texts);
    EXPECT_EQ(r.errors[19].substr(0, 5), "f19: ");
    if (!summary.empty()) {
      EXPECT_EQ(r.errors.back(), summary);
    }
  }
}

// Two phones hold files of the same names with different contents; both import into one folder at
// the same time, each on its own connection, the way two import commands run.
TEST(DeviceImport, TwoImportsAtOnceKeepEveryFileAndHash) {
  ImportFixture f;
  FakeMtpClient client;
  std::vector<DeviceObject> lists[2];
  const std::string ids[2] = {"18d1:4ee1@2:3", "18d1:4ee1@2:4"};
  constexpr int kPerDevice = 40;
  for (int d = 0; d < 2; ++d) {
    client.devices.push_back({ids[d], "Pixel", "Google", "Pixel"});
    auto& c = client.contents[ids[d]];
    c.storages = {{65537, "Internal shared storage"}};
    for (int i = 0; i < kPerDevice; ++i) {
      const uint32_t id = c.add(65537, dev::kMtpStorageTop, "IMG_0001.JPG", false, fmt::format("device {} photo {}", d, i));
      lists[d].push_back(file_object(services::mtp_object_id(65537, id), "IMG_0001.JPG"));
    }
  }
  std::mutex client_lock;  // the fake keeps counters; the real client opens a device per call
  struct LockedMtp : dev::MtpClient {
    FakeMtpClient& c;
    std::mutex& m;
    LockedMtp(FakeMtpClient& c, std::mutex& m) : c(c), m(m) {}
    std::vector<dev::MtpDeviceEntry> detect() override { std::lock_guard l(m); return c.detect(); }
    std::unique_ptr<dev::MtpDevice> open(const std::string& id) override { std::lock_guard l(m); return c.open(id); }
  } mtp(client, client_lock);

  f.import_two_at_once({nullptr, &mtp, f.mounts}, kPerDevice, [&](int d) {
    return services::ImportRequest{"mtp:" + ids[d], "phone", ids[d], lists[d], f.dest.string()};
  });
}

// The same with two cards, whose files are each copied on several threads.
TEST(DeviceImport, TwoDriveImportsAtOnceKeepEveryFileAndHash) {
  ImportFixture f;
  constexpr int kPerCard = 40;
  std::vector<DeviceObject> lists[2];
  for (int d = 0; d < 2; ++d) {
    for (int i = 0; i < kPerCard; ++i) {
      const fs::path file = f.media / fmt::format("CARD{}", d) / "DCIM" / fmt::format("{:03}TEST", 100 + i) / "IMG_0001.JPG";
      write_text(file, fmt::format("card {} photo {} {}", d, i, std::string(size_t(i) * 3000, 'x')));
      lists[d].push_back(file_object(file.string(), "IMG_0001.JPG"));
    }
  }
  f.import_two_at_once({nullptr, nullptr, f.mounts}, kPerCard, [&](int d) {
    const std::string card = (f.media / fmt::format("CARD{}", d)).string();
    return services::ImportRequest{card, "removable", card, lists[d], f.dest.string()};
  });
}

// A phone's files come through its file service into the same temporary files, hashes and names;
// a file the phone will not hand over fails with the fetch's own message, the rest still imports.
TEST(DeviceImport, PhoneFilesComeThroughTheFileService) {
  ImportFixture f;
  FakeIosClient phone;
  const std::string udid = "00008030-001A2B3C4D5E6F70";
  phone.attach(udid);
  std::string big(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 4096);
  phone.files["DCIM/100APPLE/IMG_0001.JPG"].bytes = big;
  phone.files["DCIM/101APPLE/IMG_0001.JPG"].bytes = "second phone picture of the same name";
  phone.files["DCIM/100APPLE/IMG_0002.HEIC"].bytes = "locked";
  phone.faults.open["DCIM/100APPLE/IMG_0002.HEIC"] = "AFC error 9";
  write_text(f.dest / "IMG_0001.JPG", "already here");
  const std::vector<DeviceObject> objects = {
      file_object("DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG"),
      file_object("DCIM/100APPLE/IMG_0002.HEIC", "IMG_0002.HEIC"),
      file_object("DCIM/101APPLE/IMG_0001.JPG", "IMG_0001.JPG"),
      file_object("../../etc/passwd", "passwd.jpg"),  // not a path the listing gives
  };
  const auto r = f.run(objects, {&phone, nullptr, f.mounts}, "ios:" + udid, udid);
  EXPECT_EQ(r.imported, 2u);
  EXPECT_EQ(r.failed, 2u);
  // Each failure with its reason: the phone's, or the refusal of a name outside its camera folders.
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{
                "IMG_0002.HEIC: Failed to open file on device: DCIM/100APPLE/IMG_0002.HEIC: AFC error 9",
                "passwd.jpg: Failed to open file on device: ../../etc/passwd: not a media file of the device's camera folder"}));
  EXPECT_EQ(listing(f.dest), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001_1.JPG", "IMG_0001_2.JPG"}));
  EXPECT_TRUE(read_text(f.dest / "IMG_0001_1.JPG") == big);
  EXPECT_EQ(read_text(f.dest / "IMG_0001_2.JPG"), "second phone picture of the same name");
  EXPECT_EQ(phone.seen.open_files, 0);
  const auto rows = f.history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{objects[0].id, platform::sha256_file_hex(f.dest / "IMG_0001_1.JPG")}));
  EXPECT_EQ(rows[1].first, objects[2].id);

  // The same photos again once the locked one opens: the two imported before are skipped by content.
  phone.faults.open.clear();
  const auto again = f.run(objects, {&phone, nullptr, f.mounts}, "ios:" + udid, udid);
  EXPECT_EQ(again.skipped, 2u);
  EXPECT_EQ(again.imported, 1u);  // the file that was locked before
  EXPECT_EQ(listing(f.dest).size(), 4u);
}

// Twelve photos of distinct content on the card; the objects in that order.
std::vector<DeviceObject> twelve_photos(ImportFixture& f) {
  std::vector<DeviceObject> objects;
  for (int i = 0; i < 12; ++i) objects.push_back(f.photo(fmt::format("IMG_{:04}.JPG", i), std::string(3000, char('a' + i))));
  return objects;
}

// The twelve photos, as the phone `ios` (attached as `udid`) serves them when given: the same
// bytes under the paths of its camera roll.
std::vector<DeviceObject> twelve_photos(ImportFixture& f, FakeIosClient* ios, const std::string& udid) {
  std::vector<DeviceObject> objects = twelve_photos(f);
  if (!ios) return objects;
  ios->attach(udid);
  for (auto& object : objects) {
    ios->files["DCIM/100APPLE/" + object.name].bytes = read_text(object.id);
    object.id = "DCIM/100APPLE/" + object.name;
  }
  return objects;
}

// A stop (the application closing) ends an import before the next object is taken: the objects
// taken are published with their history rows, the others stay on the device, and no temporary
// file is left, whether the objects come one at a time (a phone) or several at once (a card).
TEST(DeviceImport, AStopEndsTheImportBeforeTheNextObject) {
  constexpr size_t kTaken = 5;
  for (const bool phone : {true, false}) {
    SCOPED_TRACE(phone ? "phone" : "card");
    ImportFixture f;
    FakeIosClient ios;
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    const std::vector<DeviceObject> objects = twelve_photos(f, phone ? &ios : nullptr, udid);
    std::stop_source stop;
    f.events->set_hook([&](const std::string& name) {
      if (name == "device-import-progress" && f.events->payloads(name).size() == kTaken) stop.request_stop();
    });
    const auto r = phone ? f.run(objects, {&ios, nullptr, f.mounts}, "ios:" + udid, udid, stop.get_token())
                         : f.run(objects, {nullptr, nullptr, f.mounts}, f.card.string(), "CARD", stop.get_token());
    f.events->set_hook(nullptr);
    EXPECT_EQ(r.imported, kTaken);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(f.events->payloads("device-import-progress").size(), kTaken);
    std::vector<std::string> expected;
    for (size_t i = 0; i < kTaken; ++i) expected.push_back(objects[i].name);
    EXPECT_EQ(listing(f.dest), expected);
    ASSERT_EQ(f.history().size(), kTaken);
    for (size_t i = 0; i < kTaken; ++i) EXPECT_EQ(f.history()[i].first, objects[i].id);
  }
}

// After a full import: each object's file once under its own name, nothing else (no temporary,
// no numbered copy), and one history row per object with that file's content.
void expect_imported_once(ImportFixture& f, const std::vector<DeviceObject>& objects) {
  std::vector<std::string> names;
  for (const auto& o : objects) names.push_back(o.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listing(f.dest), names);
  std::map<std::string, std::string> recorded;
  for (const auto& [path, hash] : f.history()) EXPECT_TRUE(recorded.emplace(path, hash).second) << path << " twice";
  ASSERT_EQ(recorded.size(), objects.size());
  for (const auto& o : objects) EXPECT_EQ(recorded[o.id], platform::sha256_file_hex(f.dest / o.name)) << o.name;
}

// An import killed (SIGKILL, in a child process) in the middle of its seventh file: the files that
// landed before may lack their history rows. The rerun recognises them by content, removes the
// temporary the kill left, and ends as one uninterrupted import would.
TEST(DeviceImport, ARerunAfterAKillEndsAsOneImport) {
  ImportFixture f;
  const auto objects = twelve_photos(f);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ChildProcess child(self, {"--gtest_filter=DeviceImportChild.ImportsUntilKilled"},
                     {{"VELVIO_IMPORT_CHILD_DIR", f.dir.path().string()}}, f.dir / "child-out.txt",
                     f.dir / "child-err.txt");
  EXPECT_EQ(child.wait_exit(), -1) << "not killed: " << read_text(f.dir / "child-out.txt");
  EXPECT_LT(f.history().size(), objects.size());
  write_text(f.dest / ".importing_IMG_0099.JPG", "left by an earlier version, whose temporaries kept the name");

  const auto r = f.run_drive(objects);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.imported + r.skipped, objects.size());
  expect_imported_once(f, objects);
}

// The body of the child process that the test above kills.
TEST(DeviceImportChild, ImportsUntilKilled) {
  const char* dir = std::getenv("VELVIO_IMPORT_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run only as the child process of DeviceImport.ARerunAfterAKillEndsAsOneImport";
  const fs::path root = dir;
  const fs::path camera = root / "media" / "CARD" / "DCIM" / "100TEST";
  std::vector<DeviceObject> objects;
  for (int i = 0; i < 12; ++i) {
    const std::string name = fmt::format("IMG_{:04}.JPG", i);
    objects.push_back(file_object((camera / name).string(), name));
  }
  auto database = db::init_database_at(root / "velvio.db");
  auto conn = database->open_job_connection();
  dev::MountSources mounts;
  mounts.roots = {(root / "media").string()};
  mounts.folders_count = true;
  std::mutex lock;
  RecordingEventSink events;
  test::FaultySystem kill(test::FaultySystem::killed_while_writing(root / "dest", 6 * 3000 + 1000));
  services::import_device_objects({nullptr, nullptr, mounts},
                                  {(root / "media" / "CARD").string(), "removable", "CARD", objects, (root / "dest").string()},
                                  db::load_import_hashes(*conn), *conn, lock, events);
}

// A destination that fills up or fails to write, and a card that fails to read or to look its
// files up: each file that meets the fault is that file's failure ("Failed to copy", not a
// missing file, with the system's reason, also in the log), nothing torn or temporary is left in
// the destination, and the next import brings exactly the files that failed.
TEST(DeviceImport, DiskFaultsFailTheirFilesAndLeaveOnlyWholeOnes) {
  using Call = test::FaultySystem::Call;
  struct Case {
    const char* name;
    Call call;
    bool on_card;  // else on the destination
    int error;
    uint64_t room;
  } cases[] = {
      {"full destination", Call::Write, false, ENOSPC, 5 * 3000 + 1000},
      {"destination that cannot be written", Call::Write, false, EIO, 0},
      {"destination that cannot flush its files to the disk", Call::Sync, false, EIO, 0},
      {"card that cannot be read", Call::Read, true, EIO, 0},
      {"card whose files cannot be looked up", Call::Stat, true, EIO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportFixture f;
    const auto objects = twelve_photos(f);
    fs::create_directories(f.dest);
    services::ImportResult r;
    test::LogCapture log;
    {
      test::FaultySystem faults({c.call, c.on_card ? f.card : f.dest, c.error, c.room});
      r = f.run_drive(objects);
    }
    EXPECT_GT(r.failed, 0u);
    EXPECT_EQ(r.imported + r.failed, objects.size());
    ASSERT_FALSE(r.errors.empty());
    EXPECT_TRUE(r.errors.front().starts_with("IMG_")) << r.errors.front();
    EXPECT_NE(r.errors.front().find(": Failed to copy "), std::string::npos) << r.errors.front();
    const std::string reason = std::strerror(c.error);
    for (const auto& error : r.errors) EXPECT_TRUE(error.ends_with(": " + reason)) << error;
    const std::string failure = r.errors.front().substr(r.errors.front().find(": ") + 2);
    EXPECT_NE(log.text().find(failure), std::string::npos) << log.text();
    const auto kept = listing(f.dest);
    EXPECT_EQ(kept.size(), r.imported);
    for (const auto& name : kept) EXPECT_EQ(read_text(f.dest / name), read_text(f.camera / name)) << name << " is torn";
    EXPECT_EQ(f.history().size(), r.imported);
    const auto again = f.run_drive(objects);
    EXPECT_EQ(again.imported, r.failed);
    EXPECT_EQ(again.failed, 0u);
    expect_imported_once(f, objects);
  }
}

// On a full catalogue disk, a file whose history row cannot be written is that file's failure
// (with the cause) and is not kept; once there is room, the next import brings exactly those.
TEST(DeviceImport, AHistoryRowThatCannotBeWrittenFailsItsFile) {
  ImportFixture f;
  const auto objects = twelve_photos(f);
  {
    FullCatalogueDisk full;
    const auto r = f.run_drive(objects);
    EXPECT_EQ(r.imported, 0u);
    EXPECT_EQ(r.failed, objects.size());
    ASSERT_FALSE(r.errors.empty());
    EXPECT_NE(r.errors.front().find("database or disk is full"), std::string::npos) << r.errors.front();
    EXPECT_TRUE(listing(f.dest).empty());
  }
  EXPECT_TRUE(f.history().empty());
  const auto again = f.run_drive(objects);
  EXPECT_EQ(again.failed, 0u);
  expect_imported_once(f, objects);
}

// The import folder replaced by a link to another folder right after the import first reaches
// it: every file, temporary or imported, stays in the folder that was opened, each with its history
// row, whether a card's files are copied or a phone's fetched.
TEST(DeviceImport, AFolderSwappedForALinkKeepsEveryFileWhereItWasOpened) {
  for (const bool phone : {false, true}) {
    SCOPED_TRACE(phone ? "phone" : "card");
    ImportFixture f;
    fs::create_directories(f.dest);
    const fs::path outside = f.dir / "outside";
    fs::create_directories(outside);
    FakeIosClient ios;
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    const std::vector<DeviceObject> objects = twelve_photos(f, phone ? &ios : nullptr, udid);
    services::ImportResult r;
    {
      FolderSwap swap(f.dest, outside, f.dir / "aside", FolderSwap::When::after_opening_anything_there);
      r = phone ? f.run(objects, {&ios, nullptr, f.mounts}, "ios:" + udid, udid) : f.run_drive(objects);
      EXPECT_TRUE(swap.swapped());
      swap.restore();
    }
    EXPECT_EQ(r.imported, objects.size()) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_TRUE(fs::is_empty(outside));
    expect_imported_once(f, objects);
  }
}

TEST(PublishUnique, NeverReplacesAFile) {
  TempDir dir;
  write_text(dir / "a.jpg", "old");
  write_text(dir / "t1", "new");
  EXPECT_EQ(platform::publish_unique(platform::RealFolder::open(dir.path(), {}, false), "t1", "a.jpg"), dir / "a_1.jpg");
  EXPECT_EQ(read_text(dir / "a.jpg"), "old");
  EXPECT_EQ(read_text(dir / "a_1.jpg"), "new");
  EXPECT_FALSE(fs::exists(dir / "t1"));
}

TEST(ImportHistory, CommandsReadAndForgetADevice) {
  ImportFixture f;
  const Json key = {{"deviceType", "removable"}, {"deviceSerial", "CARD"}};
  EXPECT_EQ(f.ok("get_device_import_count", key), 0);
  EXPECT_EQ(f.ok("get_imported_source_paths", key), Json::array());
  EXPECT_EQ(f.ok("get_last_import_timestamp", key), nullptr);
  EXPECT_EQ(f.ok("clear_device_import_history", key), 0);

  const auto a = f.photo("a.jpg", "a");
  const auto r = f.run_drive({a, a});  // sent twice: imported twice, listed twice
  EXPECT_EQ(r.imported, 2u);
  EXPECT_EQ(f.ok("get_device_import_count", key), 2);
  EXPECT_EQ(f.ok("get_imported_source_paths", key), (Json{a.id, a.id}));
  EXPECT_EQ(f.ok("get_device_import_count", {{"deviceType", "removable"}, {"deviceSerial", "card"}}), 0);

  EXPECT_EQ(f.ok("set_last_import_timestamp", key), nullptr);
  const auto stamp = f.ok("get_last_import_timestamp", key);
  ASSERT_TRUE(stamp.is_string());
  EXPECT_EQ(stamp.get<std::string>().size(), 19u);
  EXPECT_EQ(f.ok("clear_device_import_history", key), 2);
  EXPECT_EQ(f.ok("get_device_import_count", key), 0);
  EXPECT_EQ(f.ok("get_last_import_timestamp", key), stamp);  // the setting stays
  EXPECT_TRUE(fs::exists(f.dest / "a.jpg"));
}

// The whole command on a drive named through the mount roots, then the folder into the library.
TEST(ImportCommands, ImportFromADriveThenIntoTheLibraryOnce) {
  ImportFixture f;
  ScopedEnv roots(dev::kMountRootsVariable, f.media.c_str());
  const auto a = f.photo("IMG_0001.jpg", "a"), b = f.photo("IMG_0002.jpg", "b");
  const Json args = {{"deviceId", f.card.string()}, {"deviceType", "removable"}, {"deviceSerial", f.card.string()},
                     {"objects", Json{a, b}}, {"destinationFolder", f.dest.string()}};
  const auto r = f.ok("import_from_device", args);
  EXPECT_EQ(r["imported"], 2);
  EXPECT_EQ(f.ok("get_device_import_count", {{"deviceType", "removable"}, {"deviceSerial", f.card.string()}}), 2);
  EXPECT_TRUE(f.ok("get_last_import_timestamp", {{"deviceType", "removable"}, {"deviceSerial", f.card.string()}}).is_string());
  EXPECT_EQ(f.ok("import_from_device", args)["skipped"], 2);

  const auto first = f.ok("add_imported_files_to_library", {{"folderPath", f.dest.string()}});
  EXPECT_EQ(first["files_added"], 2);
  const auto second = f.ok("add_imported_files_to_library", {{"folderPath", f.dest.string() + "/"}});
  EXPECT_EQ(second["source_id"], first["source_id"]);
  EXPECT_EQ(second["files_skipped"], 2);
  auto conn = f.state.db->lock_read();
  const auto sources = db::load_sources(*conn);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].display_name, "Imported Media");

  EXPECT_EQ(f.error("add_imported_files_to_library", {{"folderPath", (f.dir / "none").string()}}),
            "Import folder does not exist: " + (f.dir / "none").string());
  EXPECT_EQ(f.error("add_imported_files_to_library", {{"folderPath", a.id}}), "Import path is not a directory: " + a.id);
}

TEST(ImportLibrary, SourceCoversFolder) {
  for (const auto& [source, folder, covers] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"D:\\Media", "d:/media/imports/2026-03", true},
           {"D:\\Media", "D:\\Media2", false},
           {"/home/ann/Pictures", "/home/ann/Pictures", true},
           {"/home/ann/Pictures/", "/home/ann/Pictures/Velvio/Imports/2026-03", true},
           {"/home/ann/Pictures/", "/home/ann/Pictures", true},
           {"/home/ann/Pictures", "/home/ann/Pictures/", true},
           {"/home/ann/Pictures", "/home/ann/PicturesOld", false},
           {"/", "/anything/below", true},
           {"E:\\", "e:/dcim", true},
           {"", "/x", false},
       }) {
    EXPECT_EQ(services::source_covers_folder(source, folder), covers) << source << " / " << folder;
  }
}

TEST(ImportLibrary, FolderInsideAnExistingSourceReusesIt) {
  ImportFixture f;
  const fs::path inside = f.dir / "lib" / "Imports" / "2026-03";
  write_text(inside / "x.jpg", "x");
  int64_t id = 0;
  {
    auto conn = f.state.db->lock_write();
    id = db::insert_source(*conn, (f.dir / "lib").string() + "/", std::string("Library"));
  }
  const auto r = f.ok("add_imported_files_to_library", {{"folderPath", inside.string()}});
  EXPECT_EQ(r["source_id"], id);
  EXPECT_EQ(r["files_added"], 1);
  auto conn = f.state.db->lock_read();
  EXPECT_EQ(db::load_sources(*conn).size(), 1u);
}

}  // namespace
}  // namespace velvio::test
