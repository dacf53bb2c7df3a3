// The iOS listing and transfer over in-memory devices: folder and extension rules, dates in UTC,
// progress, the user-facing texts of each failing step, and transfers in bounded memory.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "services/devices/devices_ios.h"
#include "support/app_fixture.h"
#include "support/fake_devices.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velvio::test {
namespace {

using services::download_ios_file;
using services::list_dcim_photos;

// The message and the causes beneath it of the Error a call throws.
template <typename F>
std::pair<std::string, std::vector<std::string>> failure(F&& f) {
  // Error alone is caught here, so an exception of another type leaves the helper and fails the
  // test under its own name.
  try {
    f();
  } catch (const Error& e) {
    return {e.what(), e.causes()};
  }
  // A call that returns normally marks the test as failed and yields an empty message and no
  // causes; the caller's comparisons then still run.
  ADD_FAILURE() << "no Error thrown";
  return {};
}

// The name takes the first eight characters of the UDID and adds the dots whatever its length:
// "abc" is kept whole and still becomes "abc...", and "12345678" loses nothing.
TEST(IosDevices, RecordsNameTheDeviceByTheHeadOfItsUdid) {
  const Json long_udid = services::ios_device_info("00008030-001A2B3C4D5E6F70");
  // The raw string needs the delimiter x because the expected name ends in a parenthesis followed
  // by a quote, which would close a plain R"( string early.
  EXPECT_EQ(long_udid.dump(),
            R"x({"id":"ios:00008030-001A2B3C4D5E6F70","friendly_name":"iOS Device (00008030...)",)x"
            R"x("manufacturer":"Apple","device_type":"phone","serial_number":"00008030-001A2B3C4D5E6F70"})x");
  EXPECT_EQ(services::ios_device_info("abc").friendly_name, "iOS Device (abc...)");
  EXPECT_EQ(services::ios_device_info("12345678").friendly_name, "iOS Device (12345678...)");
}

TEST(IosDevices, ListIsEmptyWhenUsbmuxdFailsAndKeepsEveryEntry) {
  FakeIosClient client;
  {
    // The unreachable daemon is reported at DEBUG, so the capture is opened at that level. The
    // INFO check below then proves that a computer without usbmuxd leaves nothing at INFO.
    LogCapture log("debug");
    client.faults.connect = "Connection refused";
    EXPECT_TRUE(services::list_ios_devices(client).empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("DEBUG velvio_lib::services::ios] Cannot connect to usbmuxd (is usbmuxd installed and running?): "
                        "Connection refused"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("INFO"), std::string::npos);
  }
  // Faults stay set until reset. With the connect fault still in place the call would stop there
  // and not reach the failing device list, the second step that has to end in an empty list
  // instead of an exception.
  client.faults.connect.reset();
  client.faults.list_devices = "bad reply";
  EXPECT_TRUE(services::list_ios_devices(client).empty());

  client.faults.list_devices.reset();
  {
    LogCapture log;
    EXPECT_TRUE(services::list_ios_devices(client).empty());
    EXPECT_NE(log.text().find("Found 0 iOS device(s) via usbmuxd"), std::string::npos);
  }
  // The same phone over USB and over the network: two records with the same id.
  client.devices = {{"AAA", 3, dev::UsbmuxConnection::Usb}, {"AAA", 4, dev::UsbmuxConnection::Network},
                    {"BBB", 5, dev::UsbmuxConnection::Usb}};
  // The id is built from the UDID alone, so connection numbers 3 and 4 both give "ios:AAA".
  // Nothing is merged or sorted: three entries in, three records out in the same order.
  const auto list = services::list_ios_devices(client);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "ios:AAA");
  EXPECT_EQ(list[1].id, "ios:AAA");
  EXPECT_EQ(list[2].id, "ios:BBB");
}

TEST(IosDevices, PhotoFolderAndExtensionRules) {
  // These names fit one of two forms: the first three characters, or as many as there are, are
  // digits, or the name holds APPLE. So "1" and "123.JPG" pass, the name alone being judged and
  // not whether it is a folder, and the empty name passes because no character breaks the digit
  // form.
  for (const char* name : {"", "100APPLE", "101APPLE", "APPLE", "202301__", "100CANON", "12", "1", "123.JPG"}) {
    EXPECT_TRUE(services::is_dcim_photo_folder(name)) << name;
  }
  // "1A2" fails at its second character, "apple" shows that case matters and "xAPPLEx" that APPLE
  // inside other letters is not enough. A leading dot rules out even ".100APPLE".
  for (const char* name : {".", "..", ".MISC", "MISC", "Camera", "1A2", "apple", "APPL", "xAPPLEx", ".100APPLE"}) {
    EXPECT_FALSE(services::is_dcim_photo_folder(name)) << name;
  }
  // Case is ignored and the text after the last dot decides, so "x.jpg.txt" has no type. A name
  // without a dot is looked up whole: "jpg" counts as a photo, "noext" as nothing. RAW pictures
  // and AAE files have no type.
  const std::vector<std::pair<const char*, std::optional<std::string>>> types = {
      {"IMG_0001.JPG", "photo"}, {"IMG_0002.heic", "photo"}, {"a.TIF", "photo"}, {"jpg", "photo"},
      {"IMG_0003.MOV", "video"}, {"clip.3gp", "video"},      {"c.M4V", "video"}, {"IMG_0004.AAE", std::nullopt},
      {"IMG_0005.DNG", std::nullopt}, {"x.cr2", std::nullopt}, {"x.wmv", std::nullopt}, {"x.mts", std::nullopt},
      {"noext", std::nullopt},   {"x.jpg.txt", std::nullopt}};
  for (const auto& [name, type] : types) EXPECT_EQ(services::ios_media_type(name), type) << name;
}

// A phone with the folders and files of the listing's edge cases.
struct ListedPhone {
  FakeIosClient client;
  RecordingEventSink events;
  ListedPhone() {
    // The connection number 7 is checked again in the listing test, where the provider must be
    // made for this very device.
    client.attach(kUdid, 7);
    client.dirs["/"] = {".", "..", "DCIM", "Downloads"};
    // Six of these names pass the folder rule: 100APPLE, 101APPLE, 202301__, 123.JPG, APPLE and
    // 12. 123.JPG has no entry of its own in dirs, so reading it as a folder fails in the middle
    // of a scan.
    client.dirs["DCIM"] = {".", "..", "100APPLE", "MISC", ".MISC", "101APPLE", "202301__", "123.JPG", "APPLE", "12"};
    // Four of these are listed: the JPG, the heic, the MOV and sub.mov. The bare "jpg" has a media
    // type and a date but is still left out, since the listing asks for more than ios_media_type
    // does.
    client.dirs["DCIM/100APPLE"] = {".", "..", "IMG_0001.JPG", "IMG_0002.heic", "IMG_0003.MOV", "IMG_0004.AAE",
                                    "IMG_0005.DNG", ".IMG_0006.JPG", "jpg", "sub.mov"};
    client.dirs["DCIM/101APPLE"] = {"IMG_0100.PNG"};
    client.dirs["DCIM/202301__"] = {};
    client.dirs["DCIM/APPLE"] = {"A.GIF"};
    client.dirs["DCIM/12"] = {"B.MP4"};
    // A photo in a folder the rule rejects: it would turn up in the result if the scan went into
    // MISC.
    client.dirs["DCIM/MISC"] = {"SHOULD_NOT.JPG"};
    // 2024-03-05 23:30:00 UTC
    const int64_t t = 1709681400LL * 1'000'000'000 + 999'999'999;
    for (const char* f : {"IMG_0001.JPG", "IMG_0002.heic", "IMG_0003.MOV", "jpg"}) {
      client.files[std::string("DCIM/100APPLE/") + f] = {"x", t};
    }
    client.files["DCIM/101APPLE/IMG_0100.PNG"] = {"x", 0};
    // One nanosecond before the epoch must become 1969-12-31 23:59:59. Division that cuts towards
    // zero would give 1970-01-01 00:00:00 instead.
    client.files["DCIM/APPLE/A.GIF"] = {"x", -1};
    client.files["DCIM/12/B.MP4"] = {"x", t};
  }
};

TEST(IosListing, ListsPhotoFoldersInDeviceOrderWithUtcDates) {
  ScopedEnv tz("TZ", "Pacific/Auckland");
  // The C library takes up a changed TZ for certain only after tzset. In Auckland the photos' time
  // is already 12:30 on 6 March, so a conversion to local time would show in the dates below.
  tzset();
  ListedPhone phone;
  phone.client.faults.file_info["DCIM/100APPLE/sub.mov"] = "AFC error 8";
  LogCapture log("debug");
  const auto list = list_dcim_photos(phone.client, kUdid, phone.events);

  std::vector<std::string> ids;
  for (const auto& o : list) ids.push_back(o.id);
  // Folders and files keep the order in which the device gave them; sorting would put 12 before
  // 100APPLE's neighbours and APPLE last.
  EXPECT_EQ(ids, (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002.heic",
                                           "DCIM/100APPLE/IMG_0003.MOV", "DCIM/100APPLE/sub.mov",
                                           "DCIM/101APPLE/IMG_0100.PNG", "DCIM/APPLE/A.GIF", "DCIM/12/B.MP4"}));
  EXPECT_EQ(Json(list[0]).dump(),
            R"({"id":"DCIM/100APPLE/IMG_0001.JPG","name":"IMG_0001.JPG","object_type":"file","media_type":"photo",)"
            R"("size":null,"date_modified":"2024-03-05 23:30:00","parent_id":"DCIM/100APPLE"})");
  EXPECT_EQ(list[2].media_type, "video");
  EXPECT_EQ(list[3].date_modified, std::nullopt);  // its information could not be read: listed anyway
  EXPECT_EQ(list[4].date_modified, "1970-01-01 00:00:00");
  EXPECT_EQ(list[5].date_modified, "1969-12-31 23:59:59");
  // One provider, for the listed device, with the program's label.
  ASSERT_EQ(phone.client.seen.providers.size(), 1u);
  EXPECT_EQ(phone.client.seen.providers[0].device_id, 7u);
  EXPECT_EQ(phone.client.seen.providers[0].label, "Velvio");

  // The unreadable 123.JPG costs a warning and the scan goes on. It is still among the 6 folders,
  // which are counted by name before any of them is read.
  const std::string text = log.text();
  for (const char* line :
       {"INFO  velvio_lib::services::ios] Connecting to usbmuxd...", "Got pairing record", "Connected to AFC service",
        R"(Root directory contents: [".", "..", "DCIM", "Downloads"])", "Found 6 photo folders in DCIM",
        "WARN  velvio_lib::services::ios] Failed to read folder DCIM/123.JPG: AFC error 8: object not found: DCIM/123.JPG",
        "DEBUG velvio_lib::services::ios] Could not get file info for DCIM/100APPLE/sub.mov: AFC error 8",
        "iOS scan complete: found 7 media files"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  std::vector<std::string> texts;
  for (const auto& p : phone.events.payloads("device-scan-progress")) {
    EXPECT_EQ(p["operation"], "Scanning");
    texts.push_back(fmt::format("{}/{} {}", p["current"].get<int>(), p["total"].get<int>(), p["current_file"].get<std::string>()));
  }
  // The first number is the count of files found before the folder is entered: 4 after 100APPLE, 5
  // after 101APPLE, still 5 after the empty and the unreadable folder, then 6 and 7. The total
  // stays 0 until the closing event, where it equals the count.
  EXPECT_EQ(texts, (std::vector<std::string>{"0/0 Scanning DCIM folders...", "0/0 Scanning 100APPLE...",
                                             "4/0 Scanning 101APPLE...", "5/0 Scanning 202301__...",
                                             "5/0 Scanning 123.JPG...", "5/0 Scanning APPLE...", "6/0 Scanning 12...",
                                             "7/7 Found 7 media files"}));
}

TEST(IosListing, ProgressEveryFiftyFilesAndEmptyCameraFolder) {
  FakeIosClient client;
  client.attach(kUdid);
  client.dirs["DCIM"] = {"100APPLE"};
  // With 120 files the extra events come at 50 and 100; the last 20 show up in the closing event
  // alone.
  for (int i = 0; i < 120; ++i) client.dirs["DCIM/100APPLE"].push_back(fmt::format("IMG_{:04}.JPG", i));
  client.faults.list_dir["/"] = "root refused";  // the listing goes on without the root
  RecordingEventSink events;
  EXPECT_EQ(list_dcim_photos(client, kUdid, events).size(), 120u);
  std::vector<std::string> texts;
  for (const auto& p : events.payloads("device-scan-progress")) texts.push_back(p["current_file"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"Scanning DCIM folders...", "Scanning 100APPLE...", "Found 50 files...",
                                             "Found 100 files...", "Found 120 media files"}));
  EXPECT_EQ(events.payloads("device-scan-progress").back()["total"], 120);

  client.dirs["DCIM"] = {"MISC", ".", ".."};
  // A new sink keeps the events of the first scan out of the check. A DCIM without camera folders
  // is no error: the scan still closes with its event, at 0 of 0.
  RecordingEventSink none;
  EXPECT_TRUE(list_dcim_photos(client, kUdid, none).empty());
  EXPECT_EQ(none.payloads("device-scan-progress").back(),
            (Json{{"operation", "Scanning"}, {"current", 0}, {"total", 0}, {"current_file", "Found 0 media files"}}));
}

TEST(IosListing, EachFailingStepHasItsMessageWithTheCauseBeneath) {
  struct Case {
    const char* name;
    std::function<void(FakeIosClient&)> fault;
    // Both operations pass through the same connection steps but word the failure differently: the
    // listing adds advice for the user, the transfer keeps the short form.
    std::string listing, transfer;
  };
  // A device list that cannot be read ends in the same "Device not found" as an unplugged phone;
  // the difference lies in the cause beneath.
  const std::vector<Case> cases = {
      {"usbmuxd", [](FakeIosClient& c) { c.faults.connect = "cause"; },
       "Cannot connect to usbmuxd. Is usbmuxd installed and running?", "Cannot connect to usbmuxd"},
      {"never trusted", [](FakeIosClient& c) { c.paired.clear(); },
       "No pairing record. Please trust this computer on your device.", "No pairing record"},
      {"unplugged", [](FakeIosClient& c) { c.devices.clear(); }, "Device not found", "Device not found"},
      {"device list", [](FakeIosClient& c) { c.faults.list_devices = "cause"; }, "Device not found", "Device not found"},
      {"locked", [](FakeIosClient& c) { c.faults.connect_afc = "cause"; },
       "Failed to connect to AFC service. Make sure the device is unlocked and trusted.",
       "Failed to connect to AFC service"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case gets a new phone, because a fault or a cleared pairing would otherwise carry over
    // into the next one.
    ListedPhone phone;
    c.fault(phone.client);
    auto [message, causes] = failure([&] { list_dcim_photos(phone.client, kUdid, phone.events); });
    EXPECT_EQ(message, c.listing) << c.name;
    EXPECT_EQ(causes.size(), 1u) << c.name;
    // No progress is sent before the connection stands, so a failed start leaves no scan open in
    // the interface.
    EXPECT_TRUE(phone.events.events().empty()) << c.name;
    // The path has the listing's form on purpose. A path of another form is refused before
    // connecting and would not reach the faulty step.
    auto [short_message, short_causes] =
        failure([&] { download_ios_file(phone.client, kUdid, "DCIM/100APPLE/IMG_0001.JPG", (dir / "x").string()); });
    EXPECT_EQ(short_message, c.transfer) << c.name;
    EXPECT_EQ(short_causes.size(), 1u) << c.name;
  }
  // The pair record is asked for before anything opens the device.
  ListedPhone untrusted;
  untrusted.client.paired.clear();
  failure([&] { list_dcim_photos(untrusted.client, kUdid, untrusted.events); });
  EXPECT_TRUE(untrusted.client.seen.providers.empty());

  ListedPhone phone;
  // Here the device's error is written into the message itself, between the folder's name and the
  // advice, which is why the list of causes is empty.
  phone.client.faults.list_dir["DCIM"] = "AFC error 8";
  auto [message, causes] = failure([&] { list_dcim_photos(phone.client, kUdid, phone.events); });
  EXPECT_EQ(message, "Cannot access DCIM folder: AFC error 8. Make sure the device is unlocked and trusted.");
  EXPECT_TRUE(causes.empty());
}

TEST(IosTransfer, CopiesInBoundedChunksAndEmptiesAnExistingFile) {
  ListedPhone phone;
  // 3 MiB and 12345 bytes take at least four reads of up to 1 MiB.
  std::string big(3 * (1 << 20) + 12345, '\0');
  // The term i / 1000 keeps the pattern from repeating every 256 bytes, so a chunk written twice
  // or in the wrong place changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  phone.client.files["DCIM/100APPLE/IMG_0001.JPG"].bytes = big;
  phone.client.files["DCIM/100APPLE/IMG_0003.MOV"].bytes = "";
  TempDir dir;
  // The old file of 5 MiB is longer than the picture; if it were not emptied on opening, its tail
  // would remain behind the new bytes.
  const auto local = dir / "out.jpg";
  { std::ofstream(local) << std::string(5 * (1 << 20), 'z'); }
  download_ios_file(phone.client, kUdid, "DCIM/100APPLE/IMG_0001.JPG", local.string());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(read_text(local) == big);
  EXPECT_LE(phone.client.seen.largest_read, size_t{1} << 20);
  EXPECT_EQ(phone.client.seen.open_files, 0);

  // The local file still holds the picture from the first transfer. An empty device file brings no
  // bytes to write, yet it must leave a file of size 0.
  download_ios_file(phone.client, kUdid, "DCIM/100APPLE/IMG_0003.MOV", local.string());
  EXPECT_EQ(std::filesystem::file_size(local), 0u);
}

TEST(IosTransfer, FailuresNameThePathAndCloseTheDeviceFile) {
  TempDir dir;
  const std::string local = (dir / "out").string();
  const std::string path = "DCIM/100APPLE/IMG_0001.JPG";
  {
    ListedPhone phone;
    // The path has an accepted form but the device holds no such file, so this failure comes from
    // the open on the device and carries its cause.
    auto [message, causes] = failure([&] { download_ios_file(phone.client, kUdid, "DCIM/100APPLE/IMG_9999.JPG", local); });
    EXPECT_EQ(message, "Failed to open file on device: DCIM/100APPLE/IMG_9999.JPG");
    EXPECT_EQ(causes.size(), 1u);
  }
  {
    ListedPhone phone;
    phone.client.faults.read = "broken pipe";
    auto [message, causes] = failure([&] { download_ios_file(phone.client, kUdid, path, local); });
    EXPECT_EQ(message, "Failed to read file: " + path);
    EXPECT_EQ(causes, std::vector<std::string>{"broken pipe"});
    EXPECT_EQ(phone.client.seen.open_files, 0);
  }
  {
    ListedPhone phone;
    // The byte has already arrived when closing fails. The transfer reports the error all the same
    // and leaves the written file in place.
    phone.client.faults.close = "stale handle";
    auto [message, causes] = failure([&] { download_ios_file(phone.client, kUdid, path, local); });
    EXPECT_EQ(message, "Failed to close file handle");
    EXPECT_EQ(read_text(local), "x");
  }
  {
    ListedPhone phone;
    // The parent folder does not exist and the transfer does not create it. Whatever was opened on
    // the device by then has to be closed again.
    const std::string nowhere = (dir / "missing" / "out").string();
    auto [message, causes] = failure([&] { download_ios_file(phone.client, kUdid, path, nowhere); });
    EXPECT_EQ(message, "Failed to create local file: " + nowhere);
    EXPECT_EQ(phone.client.seen.open_files, 0);
  }
  {
    // /dev/full accepts the open and refuses every byte.
    ListedPhone phone;
    // The photo is a single byte, which a buffered stream can hold back, so the refusal may not
    // show before the flush; it must still end in an error.
    auto [message, causes] = failure([&] { download_ios_file(phone.client, kUdid, path, "/dev/full"); });
    EXPECT_EQ(message, "Failed to write to local file");
    EXPECT_EQ(causes.size(), 1u);
    EXPECT_EQ(phone.client.seen.open_files, 0);
  }
}

TEST(IosTransfer, FetchesOnlyPathsOfTheListingsForm) {
  ListedPhone phone;
  // The fake device does hold a file under this path, so the refusal below must come from the form
  // of the path and not from a missing file.
  phone.client.files["DCIM/100APPLE/../../private/x.jpg"] = {"secret", 0};
  TempDir dir;
  // Each path breaks the form in its own way, among them parent steps, a leading slash, a folder
  // outside the rule, a hidden name, a deeper level and a type that is not listed.
  for (const char* path : {"DCIM/100APPLE/../../private/x.jpg", "/DCIM/100APPLE/IMG_0001.JPG", "DCIM/MISC/a.jpg",
                           "DCIM/100APPLE/.hidden.jpg", "DCIM/100APPLE/sub/a.jpg", "DCIM/100APPLE/IMG_0004.AAE",
                           "Downloads/a.jpg", "DCIM/100APPLE"}) {
    auto [message, causes] = failure([&] { download_ios_file(phone.client, kUdid, path, (dir / "x").string()); });
    // The text is the one for a file that would not open, but the count of connections shows that
    // the device was not contacted.
    EXPECT_EQ(message, std::string("Failed to open file on device: ") + path);
    EXPECT_EQ(phone.client.seen.connects, 0) << path;
  }
  EXPECT_TRUE(services::is_listed_ios_path("DCIM/100APPLE/IMG_0001.JPG"));
  EXPECT_TRUE(services::is_listed_ios_path("DCIM/12/b.mp4"));
  // Not formats the library catalogues: not offered, though the device's own list names them.
  for (const char* path : {"DCIM/12/jpg", "DCIM/12/a.m4v", "DCIM/12/b.3gp"}) EXPECT_FALSE(services::is_listed_ios_path(path)) << path;
}

}  // namespace
}  // namespace velvio::test
