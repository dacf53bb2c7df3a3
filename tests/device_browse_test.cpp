// Browsing a drive and scanning drives, iPhones and MTP devices: the extension rule and ordering,
// the records and progress of each kind, folders outside a device refused, and the MTP fetch with
// each of its failures leaving no file behind.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "services/devices/device_browse.h"
#include "services/devices/devices_mtp.h"
#include "support/app_fixture.h"
#include "support/fake_devices.h"
#include "support/faulty_system.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/time_text.h"

namespace velvio::test {
namespace {

namespace fs = std::filesystem;
using db::DeviceObject;

// A root of mounted drives made by the test: every folder inside it counts as a mounted drive.
struct Drives {
  // Members are set up in the order they are declared, and media and card are each built from the
  // one before, so dir, media and card must keep this order.
  TempDir dir;
  fs::path media = dir / "media";
  fs::path card = media / "CARD";
  dev::MountSources sources;

  // Making DCIM also makes media and CARD above it, so each test starts with one drive that
  // already has an empty camera folder.
  Drives() {
    fs::create_directories(card / "DCIM");
    // The root is the folder that holds the drives, not a drive itself: CARD is a device, while
    // media is answered with "Device not found".
    sources.roots = {media.string()};
    sources.folders_count = true;
  }
  // Writes a file of the given size and makes its folders first. The content is only the letter x
  // repeated, so a listed media type can come from nothing but the name. The stream is a
  // temporary, closed at the end of the statement, so the size on disk is final before the next
  // call.
  static void file(const fs::path& p, size_t size = 3) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }
  // Without a parent the listing is that of the drive's top folder; a parent is given as a full
  // path, not relative to the drive.
  std::vector<DeviceObject> browse(const std::optional<std::string>& parent = std::nullopt) const {
    return services::browse_device_folder(sources, card.string(), parent);
  }
  // Takes the device as an argument, unlike browse, so that unknown ids can be tried too. A call
  // that succeeds gives "no error", which then differs from the expected message and fails the
  // comparison.
  std::string browse_error(const std::string& device, const std::optional<std::string>& parent) const {
    try {
      services::browse_device_folder(sources, device, parent);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

// Keeps the order of the list, so comparing its result checks the sorting as well as the content.
std::vector<std::string> names(const std::vector<DeviceObject>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.name);
  return out;
}

// Turns a thrown std::exception into its text for comparison. Any other type of exception passes
// through and fails the test that called it.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The (current, total, current_file) of each progress event.
std::vector<std::tuple<uint64_t, uint64_t, std::string>> progress_of(const RecordingEventSink& events) {
  // The operation field is left out here; tests that care about it read the payloads themselves.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> out;
  for (const auto& p : events.payloads("device-scan-progress")) out.emplace_back(p["current"], p["total"], p["current_file"]);
  return out;
}

TEST(DeviceMediaType, ByTheLastExtensionInAnyCase) {
  // Only what follows the last dot counts: archive.tar.gz is judged as gz and d.jpeg.bak as bak,
  // so neither is media. A trailing dot leaves an empty extension, and a bare "jpg" has no dot and
  // so no extension at all.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"IMG_0001.JPG", "photo"}, {"clip.MOV", "video"}, {"archive.tar.gz", std::nullopt}, {"x.DNG", "photo"},
      {"notes.txt", std::nullopt}, {"b.heic", "photo"},   {"trailing.", std::nullopt},     {"d.jpeg.bak", std::nullopt},
      {"e.RW2", "photo"},        {"f.wmv", "video"},
      // Only what the library catalogues is offered: these would be copied and never seen again.
      {"clip.MTS", std::nullopt}, {"a.M2TS", std::nullopt}, {"c.3gp", std::nullopt}, {"v.m4v", std::nullopt},
      {"x.raw", std::nullopt},    {"jpg", std::nullopt},    {"raw", std::nullopt}};
  for (const auto& [name, type] : cases) EXPECT_EQ(services::device_media_type(name), type) << name;
}

// The names are chosen so that case matters: in plain byte order Holiday.jpg would come before
// empty, as capitals sort first, while lower-cased it comes after.
TEST(BrowseDeviceFolder, FoldersFirstThenMediaByLowerCasedName) {
  Drives d;
  // A folder with a picture's extension must stay a folder: it sorts among the folders and gets no
  // media type.
  fs::create_directories(d.card / "Holiday.jpg");
  fs::create_directories(d.card / "empty");
  Drives::file(d.card / "b.MOV", 10);
  Drives::file(d.card / "A.jpg", 20);
  // Browsing does list a name beginning with "._", whereas the scan of a drive leaves such files
  // out.
  Drives::file(d.card / "._IMG_0001.JPG");
  Drives::file(d.card / "readme.txt");
  Drives::file(d.card / "jpg");  // no extension: not a format the library catalogues
  const auto list = d.browse();
  EXPECT_EQ(names(list), (std::vector<std::string>{"DCIM", "empty", "Holiday.jpg", "._IMG_0001.JPG", "A.jpg", "b.MOV"}));
  const auto& holiday = list[2];
  // Comparing whole records as JSON checks the empty fields too: a folder carries no media type,
  // size or time, and its parent is the folder that was browsed.
  EXPECT_EQ(Json(holiday).dump(), Json(DeviceObject{(d.card / "Holiday.jpg").string(), "Holiday.jpg", "folder", std::nullopt,
                                                    std::nullopt, std::nullopt, d.card.string()})
                                      .dump());
  const auto& photo = list[4];
  // The file's time is whenever the test ran, so the expected text is built from the file's own
  // stat, in whole seconds and local time.
  struct stat st {};
  ASSERT_EQ(stat((d.card / "A.jpg").c_str(), &st), 0);
  EXPECT_EQ(Json(photo).dump(), Json(DeviceObject{(d.card / "A.jpg").string(), "A.jpg", "file", "photo", 20,
                                                  utils::format_local(st.st_mtim.tv_sec), d.card.string()})
                                    .dump());
  EXPECT_EQ(list[5].media_type, "video");
  // A sub-folder by its parentId.
  Drives::file(d.card / "DCIM" / "100CANON" / "IMG_1.CR2");
  // Browsing goes one level deep: the picture inside 100CANON does not show up in the listing of
  // DCIM. Asked for 100CANON itself, the record names that folder as its parent and not the
  // device.
  EXPECT_EQ(names(d.browse((d.card / "DCIM").string())), (std::vector<std::string>{"100CANON"}));
  EXPECT_EQ(d.browse((d.card / "DCIM" / "100CANON").string())[0].parent_id, (d.card / "DCIM" / "100CANON").string());
}

TEST(BrowseDeviceFolder, OnlyFoldersOfTheNamedDevice) {
  Drives d;
  // OTHER is a drive in its own right under the same root, so its refusal below shows that a
  // folder must belong to the device named in the call, not just to some listed device.
  fs::create_directories(d.media / "OTHER" / "DCIM");
  fs::create_directories(d.dir / "private");
  fs::create_symlink(d.dir / "private", d.card / "DCIM" / "link");
  const std::string card = d.card.string();
  // Comparing the start of the path is not enough: CARD/../OTHER and CARD/DCIM/link both begin
  // with the drive's path and still lead out of it. The message quotes the folder as it was asked
  // for, not where it leads, and a missing folder inside the drive gets a message of its own.
  const std::vector<std::pair<std::optional<std::string>, std::string>> refused = {
      {(d.media / "OTHER").string(), "Folder is not on this device: " + (d.media / "OTHER").string()},
      {card + "/../OTHER", "Folder is not on this device: " + card + "/../OTHER"},
      {"/etc", "Folder is not on this device: /etc"},
      {"DCIM", "Folder is not on this device: DCIM"},
      {card + "/DCIM/link", "Folder is not on this device: " + card + "/DCIM/link"},
      {card + "/DCIM/missing", "Path does not exist: " + card + "/DCIM/missing"},
  };
  for (const auto& [parent, text] : refused) EXPECT_EQ(d.browse_error(card, parent), text) << parent.value_or("-");
  // A device that discovery does not list is no device to browse, whatever the folder.
  EXPECT_EQ(d.browse_error("/", std::nullopt), "Device not found: /");
  EXPECT_EQ(d.browse_error(d.media.string(), std::nullopt), "Device not found: " + d.media.string());
  // iPhones and MTP devices are refused before parentId is looked at; three characters are a path.
  EXPECT_EQ(d.browse_error("ios:0000", card),
            "Folder browsing is not supported for iOS devices. Please use 'All Media' mode to scan and import photos.");
  // Only a part of this message is looked for, so the text around it may change without failing
  // the test.
  EXPECT_NE(d.browse_error("mtp:04a9:32b4@1:7", std::nullopt).find("MTP device browsing is not yet supported."), std::string::npos);
  EXPECT_EQ(d.browse_error("ios", std::nullopt), "Device not found: ios");
}

TEST(ScanDrive, NestedFoldersCountsAndProgress) {
  Drives d;
  // 120 media files over nested folders, hidden files and other files among them.
  for (int i = 0; i < 120; ++i) {
    // Spreads the files by their number: i % 3 picks 100CANON, 101CANON or 102CANON, and odd
    // numbers go two folders deeper. Number 7 becomes 101CANON/deep/er/IMG_0007.JPG, and number 0
    // becomes 100CANON/IMG_0000.MP4.
    const fs::path folder = d.card / "DCIM" / fmt::format("{}CANON", 100 + i % 3) / (i % 2 ? "deep/er" : "");
    Drives::file(folder / fmt::format("IMG_{:04}.{}", i, i % 10 == 0 ? "MP4" : "JPG"), 5);
  }
  Drives::file(d.card / "DCIM" / "100CANON" / "._IMG_0000.JPG");
  Drives::file(d.card / "DCIM" / ".hidden" / "IMG_9999.JPG", 5);
  Drives::file(d.card / "DCIM" / "notes.txt");
  // Left out as long as DCIM exists; it becomes the only result once DCIM is removed further down.
  Drives::file(d.card / "outside-dcim.jpg");
  RecordingEventSink events;
  const auto found = services::scan_drive(d.sources, d.card.string(), events);
  // The 120 files of the loop plus IMG_9999.JPG in .hidden. The "._" file, notes.txt and the
  // picture outside DCIM do not count.
  ASSERT_EQ(found.size(), 121u);  // the hidden folder is entered, hidden files are not listed
  size_t videos = 0;
  for (const auto& o : found) {
    EXPECT_EQ(o.object_type, "file");
    // The "._" file and the picture outside DCIM are 3 bytes long, so either of them slipping in
    // would show here as well.
    EXPECT_EQ(o.size, 5) << o.id;
    EXPECT_EQ(o.parent_id, fs::path(o.id).parent_path().string());
    EXPECT_FALSE(o.name.starts_with("._"));
    videos += o.media_type == "video";
  }
  // Every tenth number from 0 to 110 is an MP4, which makes 12.
  EXPECT_EQ(videos, 12u);
  const auto progress = progress_of(events);
  // One event at the start, one at each 50 files found and one at the end. The total stays 0 while
  // the walk runs, because it is not known yet, and equals the count only in the last event.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], std::make_tuple(0, 0, "Starting scan..."));
  EXPECT_EQ(progress[1], std::make_tuple(50, 0, "Found 50 files..."));
  EXPECT_EQ(progress[2], std::make_tuple(100, 0, "Found 100 files..."));
  EXPECT_EQ(progress[3], std::make_tuple(121, 121, "Found 121 media files"));
  for (const auto& p : events.payloads("device-scan-progress")) EXPECT_EQ(p["operation"], "Scanning");

  // Links are not followed into folders, inside the drive or out of it; a link to a file is a file.
  fs::create_symlink(d.dir.path(), d.card / "DCIM" / "out");
  // Following "again" would list the files of 100CANON twice. Following "out", made just above,
  // would lead to the temporary folder that holds the drive itself, and so back into the same
  // tree.
  fs::create_symlink(d.card / "DCIM" / "100CANON", d.card / "DCIM" / "again");
  fs::create_symlink(d.card / "DCIM" / "100CANON" / "IMG_0000.MP4", d.card / "DCIM" / "link.MP4");
  const auto linked = services::scan_drive(d.sources, d.card.string(), events);
  // The 121 files from before plus link.MP4, whose target lies inside the drive.
  ASSERT_EQ(linked.size(), 122u);
  EXPECT_EQ(std::count_if(linked.begin(), linked.end(), [](const auto& o) { return o.name == "link.MP4"; }), 1);

  // Without a DCIM folder the whole drive is walked; a drive that is not listed is refused.
  fs::remove_all(d.card / "DCIM");
  // The links under DCIM are gone, but not what they pointed to, since remove_all deletes a link
  // and does not follow it. The empty folder x is walked and adds nothing.
  fs::create_directories(d.card / "x");
  const auto root = services::scan_drive(d.sources, d.card.string(), events);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "outside-dcim.jpg");
  EXPECT_EQ(error_of([&] { services::scan_drive(d.sources, "/", events); }), "Device not found: /");
}

// An Android phone: a device with an internal storage (DCIM/Camera, Pictures) and an SD card.
struct Phone {
  FakeMtpClient client;
  std::string id = "18d1:4ee1@2:3";
  // Points into this object's own client, so tests can change the phone's content and faults in
  // place. A copied Phone would still point into the first one; pass it by reference.
  FakeMtpContent* c;
  uint32_t camera = 0, photo = 0, clip = 0, card_photo = 0;

  Phone() {
    client.devices = {{id, "Pixel 7", "Google", "Pixel 7"}};
    c = &client.contents[id];
    c->storages = {{65537, "Internal shared storage"}, {131073, "SD card"}};
    const uint32_t dcim = c->folder(65537, dev::kMtpStorageTop, "DCIM");
    camera = c->folder(65537, dcim, "Camera");
    // At 300 KiB the photo is three times the 100 KiB at which the read fault and the full disk
    // strike in the fetch tests, so those failures come in the middle of the transfer. A smaller
    // photo would no longer reach them.
    photo = c->add(65537, camera, "PXL_0001.jpg", false, std::string(300 * 1024, 'p'));
    clip = c->add(65537, camera, "PXL_0002.mp4", false, "v");
    c->add(65537, camera, "notes.txt", false, "t");
    const uint32_t hidden = c->folder(65537, dcim, ".thumbnails");
    // A hidden folder under DCIM is walked like the others, so t1.jpg belongs to the expected
    // results.
    c->add(65537, hidden, "t1.jpg", false, "t");
    const uint32_t pictures = c->folder(65537, dev::kMtpStorageTop, "Pictures");
    // Pictures sits beside DCIM at the top of the storage and is not entered, while top.jpg, lying
    // directly at the top, is found.
    c->add(65537, pictures, "skipped.jpg", false, "s");
    c->add(65537, dev::kMtpStorageTop, "top.jpg", false, "top");
    const uint32_t card_dcim = c->folder(131073, dev::kMtpStorageTop, "DCIM");
    card_photo = c->add(131073, card_dcim, "card.jpg", false, "c");
  }
};

TEST(ScanDrive, NothingOutsideTheDrive) {
  // As browsing and import: a file or a DCIM folder that leads out of the drive through a link is
  // not offered.
  Drives d;
  RecordingEventSink events;
  // The folder outside is beside media, within the temporary folder but not on the drive.
  Drives::file(d.dir / "outside" / "secret.jpg");
  Drives::file(d.card / "DCIM" / "own.jpg");
  fs::create_symlink(d.dir / "outside" / "secret.jpg", d.card / "DCIM" / "escape.jpg");
  EXPECT_EQ(names(services::scan_drive(d.sources, d.card.string(), events)), std::vector<std::string>{"own.jpg"});

  // own.jpg stays on the drive under "old", so a scan that walked the whole drive in place of the
  // linked DCIM would list it and fail the check below.
  fs::rename(d.card / "DCIM", d.card / "old");
  fs::create_directory_symlink(d.dir / "outside", d.card / "DCIM");
  // Two outcomes are accepted: an empty list, or a refusal with exactly this message. After a
  // throw the list was never assigned and is still empty, so the last check covers both.
  std::vector<std::string> listed;
  try {
    listed = names(services::scan_drive(d.sources, d.card.string(), events));
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Folder is not on this device: " + (d.card / "DCIM").string());
  }
  EXPECT_TRUE(listed.empty()) << listed.size();
}

TEST(ScanMtpDevice, WalksCameraFoldersOfEnteredStorages) {
  Phone phone;
  RecordingEventSink events;
  const auto found = services::scan_mtp_device(phone.client, phone.id, events);
  // The SD card is no internal storage and its name begins with neither "100" nor "Camera".
  ASSERT_EQ(names(found), (std::vector<std::string>{"PXL_0001.jpg", "PXL_0002.mp4", "t1.jpg", "top.jpg"}));
  // Size and time stay empty for an MTP object, and its parent is a readable path that begins with
  // the device's name, not an id that could be browsed.
  EXPECT_EQ(Json(found[0]).dump(),
            Json(DeviceObject{services::mtp_object_id(65537, phone.photo), "PXL_0001.jpg", "file", "photo", std::nullopt,
                              std::nullopt, "Pixel 7/Internal shared storage/DCIM/Camera"})
                .dump());
  // The id carries the storage and the object, which is what fetch_mtp_object needs to find the
  // object again.
  EXPECT_EQ(found[0].id, fmt::format("mtp|65537|{}", phone.photo));
  EXPECT_EQ(found[2].parent_id, "Pixel 7/Internal shared storage/DCIM/.thumbnails");
  EXPECT_EQ(found[3].parent_id, "Pixel 7/Internal shared storage");
  EXPECT_EQ(events.payloads("device-scan-progress").front()["operation"], "Connecting");
  EXPECT_EQ(progress_of(events), (std::vector<std::tuple<uint64_t, uint64_t, std::string>>{
                                     {0, 0, "Connecting to device..."}, {0, 0, "Scanning device..."}, {4, 4, "Found 4 media files"}}));

  // A storage named "Camera..." is entered; a folder that cannot be listed is passed over.
  phone.c->storages[1].description = "Camera card";
  // The fault takes away both PXL files but not their neighbours: t1.jpg and top.jpg are still
  // found, and card.jpg joins them from the renamed storage.
  phone.c->children_faults[phone.camera] = "I/O error";
  EXPECT_EQ(names(services::scan_mtp_device(phone.client, phone.id, events)),
            (std::vector<std::string>{"t1.jpg", "top.jpg", "card.jpg"}));
}

TEST(ScanMtpDevice, FailuresAndApplesEmptyHands) {
  Phone phone;
  RecordingEventSink events;
  EXPECT_EQ(error_of([&] { services::scan_mtp_device(phone.client, "04a9:32b4@1:7", events); }),
            "Device not found: 04a9:32b4@1:7");
  // The same miss as above, but an id beginning with 05ac, in either case, is answered with advice
  // for an iPhone.
  EXPECT_EQ(error_of([&] { services::scan_mtp_device(phone.client, "05AC:12a8@1:4", events); }),
            "iPhone not found among the connected devices.\n\nPlease make sure usbmuxd is installed and running, then "
            "reconnect your iPhone and try again.");
  phone.c->open_fault = "LIBMTP_Open failed";
  EXPECT_EQ(error_of([&] { services::scan_mtp_device(phone.client, phone.id, events); }),
            "Failed to open device: LIBMTP_Open failed");
  // The open fault is still set, yet this message wins: devices are enumerated before one is
  // opened.
  phone.client.fault = "USB bus busy";
  EXPECT_EQ(error_of([&] { services::scan_mtp_device(phone.client, phone.id, events); }),
            "Failed to enumerate devices: USB bus busy");

  // An Apple device that yields nothing fails instead of answering an empty list; others answer [].
  FakeMtpClient apple;
  apple.devices = {{"05ac:12a8@1:4", "Apple iPhone", "Apple Inc.", "iPhone"}};
  apple.contents["05ac:12a8@1:4"].storages = {{65537, "Internal Storage"}};
  // The first 58 characters are the first line with its line break; the rest of the message is not
  // checked.
  EXPECT_EQ(error_of([&] { services::scan_mtp_device(apple, "05ac:12a8@1:4", events); }).substr(0, 58),
            "iPhone photo access requires Apple Mobile Device Service.\n");
  // The name and maker still say Apple, so the empty answer below shows that the id alone decides.
  apple.devices[0].id = "04a9:0001@1:1";
  apple.contents["04a9:0001@1:1"] = apple.contents["05ac:12a8@1:4"];
  EXPECT_TRUE(services::scan_mtp_device(apple, "04a9:0001@1:1", events).empty());
}

// The storage counts as level 1, so at2.jpg at its top is on level 2 and at20.jpg, inside d19, is
// the last one reached. The loop makes 20 files; at21.jpg is one level too deep, which leaves 19.
TEST(ScanMtpDevice, StopsTwentyLevelsBelowTheDevice) {
  FakeMtpClient client;
  client.devices = {{"1:1@1:1", "Cam", std::nullopt, std::nullopt}};
  auto& c = client.contents["1:1@1:1"];
  c.storages = {{1, "DCIM"}};
  uint32_t parent = dev::kMtpStorageTop;
  for (int depth = 2; depth <= 21; ++depth) {
    c.add(1, parent, fmt::format("at{}.jpg", depth), false, "x");
    parent = c.folder(1, parent, fmt::format("d{}", depth));
  }
  RecordingEventSink events;
  const auto found = services::scan_mtp_device(client, "1:1@1:1", events);
  ASSERT_EQ(found.size(), 19u);
  EXPECT_EQ(found.back().name, "at20.jpg");
}

TEST(FetchMtpObject, StreamsTheObjectAndLeavesNothingOnFailure) {
  Phone phone;
  TempDir dir;
  const std::string local = (dir / "fetch.tmp").string();
  services::fetch_mtp_object(phone.client, phone.id, services::mtp_object_id(65537, phone.photo), local);
  EXPECT_EQ(read_text(local), phone.c->data[phone.photo]);
  // Masking with perms::all keeps just the nine read, write and execute bits, so the check means
  // exactly owner read and write, with nothing for group or others.
  EXPECT_EQ(fs::status(local).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Puts an old file at the path first, so that its absence afterwards proves a failed fetch
  // removes what is there, rather than just never creating it. The phone is captured by reference,
  // so faults set later apply.
  const auto fetch_error = [&](const std::string& object_id, const std::string& path) {
    std::ofstream(path) << "old";
    const std::string text = error_of([&] { services::fetch_mtp_object(phone.client, phone.id, object_id, path); });
    EXPECT_FALSE(fs::exists(path)) << text;
    return text;
  };
  const std::string photo_id = services::mtp_object_id(65537, phone.photo);
  // Read failure after the first piece arrived: the partial file goes.
  phone.c->read_fault = "PTP I/O error";
  phone.c->read_fault_after = 100 * 1024;
  // The device's own text, "PTP I/O error", does not appear in this message, unlike the failures
  // to open or enumerate, which append theirs.
  EXPECT_EQ(fetch_error(photo_id, local), "Failed to read from device");
  phone.c->read_fault.reset();
  // A folder has no data; a missing object, an id of another device's storage or of another
  // storage of this device, and a malformed id are not found.
  EXPECT_EQ(fetch_error(services::mtp_object_id(65537, phone.camera), local),
            "Failed to open file stream: the object is a folder and has no data");
  // The photo's own number paired with another storage is not found, so both parts of the id must
  // match. "+5" shows that a sign is not accepted in a number. Each message repeats the id as it
  // was given.
  const std::vector<std::string> unknown = {services::mtp_object_id(65537, 9999), services::mtp_object_id(196609, phone.photo),
                                            services::mtp_object_id(131073, phone.photo), "mtp|65537", "mtp|65537|+5",
                                            "/etc/passwd", "mtp|x|1"};
  for (const auto& id : unknown) {
    EXPECT_EQ(fetch_error(id, local), "Object not found: " + id);
  }
  // The clean-up after a failure takes the file only, never the folder around it.
  EXPECT_TRUE(fs::exists(dir.path()));
  // The device refuses to open; it is gone; its storages cannot be read.
  phone.c->storages_fault = "session closed";
  // The faults from here on pile up, and each new one is met earlier than the last: reading the
  // storages, opening the device, looking it up, enumerating the devices. Each expected message
  // therefore also checks the order of those steps.
  EXPECT_EQ(error_of([&] { services::fetch_mtp_object(phone.client, phone.id, photo_id, local); }),
            "Failed to get device root: session closed");
  phone.c->open_fault = "device locked";
  EXPECT_EQ(error_of([&] { services::fetch_mtp_object(phone.client, phone.id, photo_id, local); }),
            "Failed to open device: device locked");
  EXPECT_EQ(error_of([&] { services::fetch_mtp_object(phone.client, "05ac:1@1:1", photo_id, local); }),
            "Device not found: 05ac:1@1:1");
  phone.client.fault = "bus error";
  EXPECT_EQ(error_of([&] { services::fetch_mtp_object(phone.client, phone.id, photo_id, local); }),
            "Failed to enumerate devices: bus error");
  EXPECT_FALSE(fs::exists(local));
}

TEST(FetchMtpObject, CreateAndWriteFailures) {
  Phone phone;
  TempDir dir;
  const std::string photo_id = services::mtp_object_id(65537, phone.photo);
  // The folder "missing" is never made, so creating the file in it fails.
  const std::string nowhere = (dir / "missing" / "f.tmp").string();
  EXPECT_EQ(error_of([&] { services::fetch_mtp_object(phone.client, phone.id, photo_id, nowhere); }),
            "Failed to create local file: " + nowhere);
  // A disk that fills up below the object's size makes the second write fail.
  const std::string local = (dir / "f.tmp").string();
  // The full disk lasts only as long as this lambda: the fetch runs while it is in force, and the
  // checks after it see the ordinary system again.
  const std::string text = [&] {
    test::FaultySystem full(test::FaultySystem::disk_full(dir.path(), 100 * 1024));
    return error_of([&] { services::fetch_mtp_object(phone.client, phone.id, photo_id, local); });
  }();
  EXPECT_EQ(text, "Failed to write to local file");
  EXPECT_FALSE(fs::exists(local));
}

TEST(ScanDevice, ByTheKindOfId) {
  Drives d;
  Drives::file(d.card / "DCIM" / "100APPLE" / "IMG_1.JPG");
  FakeIosClient ios;
  ios.attach("UDID1");
  ios.dirs = {{"/", {"DCIM"}}, {"DCIM", {"100APPLE"}}, {"DCIM/100APPLE", {"IMG_0001.HEIC"}}};
  ios.files["DCIM/100APPLE/IMG_0001.HEIC"] = {"h", 0};
  Phone phone;
  // All three kinds of device are present at once and each holds different files, so the names and
  // counts below show which backend answered.
  const services::DeviceBackends backends{&ios, &phone.client, d.sources};
  RecordingEventSink events;
  EXPECT_EQ(names(services::scan_device(backends, "ios:UDID1", events)), (std::vector<std::string>{"IMG_0001.HEIC"}));
  // The phone is listed by its bare id, so the "mtp:" in front has to come off before the lookup.
  EXPECT_EQ(services::scan_device(backends, "mtp:" + phone.id, events).size(), 4u);
  EXPECT_EQ(names(services::scan_device(backends, d.card.string(), events)), (std::vector<std::string>{"IMG_1.JPG"}));
  // An iPhone that is not attached is reported as lacking a pairing record, not as "Device not
  // found".
  EXPECT_EQ(error_of([&] { services::scan_device(backends, "ios:other", events); }),
            "No pairing record. Please trust this computer on your device.");
}

TEST(DeviceCommands, BrowseAndScanThroughTheRegistry) {
  Drives d;
  Drives::file(d.card / "DCIM" / "100CANON" / "IMG_1.JPG");
  // A command takes no mount sources from the caller, so the test's root goes in through the
  // environment. It is set before the app is built and, declared first, outlives it.
  ScopedEnv roots(dev::kMountRootsVariable, d.media.c_str());
  AppFixture app;
  // A null parentId means the same as none: the drive's top folder is listed.
  const Json folders = app.ok("browse_device_folder", {{"deviceId", d.card.string()}, {"parentId", nullptr}});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].dump(), Json(DeviceObject{(d.card / "DCIM").string(), "DCIM", "folder", std::nullopt, std::nullopt,
                                                 std::nullopt, d.card.string()})
                                   .dump());
  // The folder that holds the drive exists but lies outside it. The command puts its own words in
  // front of the service's message, as the scan command does below.
  EXPECT_EQ(app.error("browse_device_folder", {{"deviceId", d.card.string()}, {"parentId", d.dir.path().string()}}),
            "Failed to browse device: Folder is not on this device: " + d.dir.path().string());
  EXPECT_EQ(app.error("browse_device_folder", Json::object()),
            "invalid args `deviceId` for command `browse_device_folder`: command browse_device_folder missing required key deviceId");

  // Capturing starts after the browse calls and covers both scans below: the completed one gives
  // the line with the count, the refused one the ERROR line.
  LogCapture log;
  const Json found = app.ok("scan_device_media", {{"deviceId", d.card.string()}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], (d.card / "DCIM" / "100CANON" / "IMG_1.JPG").string());
  EXPECT_EQ(app.events->payloads("device-scan-progress").back()["current_file"], "Found 1 media files");
  EXPECT_EQ(app.error("scan_device_media", {{"deviceId", (d.dir / "nowhere").string()}}),
            "Device scan failed: Device not found: " + (d.dir / "nowhere").string());
  const std::string text = log.text();
  for (const char* line : {"INFO  velvio_lib::commands] scan_device_media called with device_id: ",
                           "Starting device scan in background thread for: ", "Device scan complete: found 1 items",
                           "ERROR velvio_lib::commands] Device scan error: Device not found: "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const auto* entry = app.registry.find("scan_device_media");
  // Stops the test when the command is not registered, as the next line would otherwise follow a
  // null pointer.
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->async);
}

}  // namespace
}  // namespace velvio::test
