// Device discovery: the MTP type and duplicate rules, mounted drives from a mountinfo fixture and
// folders made by the test, and the whole list across the three kinds.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "services/devices/devices.h"
#include "services/devices/devices_ios.h"
#include "support/app_fixture.h"
#include "support/fake_devices.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/path_text.h"

namespace velvio::test {
namespace {

namespace fs = std::filesystem;
using services::DeviceInfo;

// Makes a portable record for the duplicate rule, which looks at the name and the serial number;
// the type is therefore fixed and the maker left empty.
DeviceInfo mtp(const std::string& name, std::optional<std::string> serial = std::nullopt) {
  return DeviceInfo{"mtp:" + name, name, std::nullopt, "phone", std::move(serial)};
}

TEST(MtpDevices, TypeByNameAndMaker) {
  // Case is ignored, and a phone is the answer when no rule matches. Canon and Nikon also count in
  // the maker's name, as "FinePix" by "Nikon" shows, while FUJIFILM as maker leaves "X-T4" a
  // phone.
  const std::vector<std::tuple<const char*, std::optional<std::string>, const char*>> cases = {
      {"Canon EOS R6", "Canon Inc.", "camera"},
      {"Galaxy S23", std::nullopt, "phone"},
      {"Mystery Box", std::nullopt, "phone"},
      {"Mystery Box", "Sony Corporation", "phone"},  // "sony" counts in the name only
      {"SONY ILCE-7M3", std::nullopt, "camera"},
      {"X-T4", "FUJIFILM", "phone"},
      {"FinePix", "Nikon", "camera"},
      {"Apple iPhone", "Canon", "phone"},  // the first rule that matches decides
      {"D850", "NIKON CORPORATION", "camera"},
      {"PIXEL 7", std::nullopt, "phone"},
  };
  for (const auto& [name, maker, type] : cases) EXPECT_EQ(services::mtp_device_type(name, maker), type) << name;
}

TEST(MtpDevices, IosRecordsHideTheirPortableTwins) {
  const std::vector<DeviceInfo> ios = {services::ios_device_info("UDID1")};
  // The first entry goes by its name although its serial differs, the second by the serial UDID1
  // although its name is a camera's, the third by its name without any serial. Galaxy matches
  // neither way and stays.
  const std::vector<DeviceInfo> portable = {mtp("Apple iPhone", "other"), mtp("Canon EOS", "UDID1"),
                                            mtp("My iPad", std::nullopt), mtp("Galaxy", "UDID2")};
  auto kept = services::drop_ios_duplicates(ios, portable);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].friendly_name, "Galaxy");
  // Without an iOS record, the iPhone's portable entry stays.
  EXPECT_EQ(services::drop_ios_duplicates({}, portable).size(), 4u);
}

TEST(MtpDevices, DetectionRecordsAndFailures) {
  FakeMtpDetector detector;
  // The second device reports no texts at all. It must still be listed, under a substitute name
  // and with the default type, since its id needs nothing but the address.
  detector.devices = {{"04a9:32b4@1:7", "Canon EOS R6", "Canon Inc.", "EOS R6"}, {"18d1:4ee1@2:3", std::nullopt, std::nullopt, std::nullopt}};
  LogCapture log;
  const auto list = services::list_mtp_devices(detector);
  ASSERT_EQ(list.size(), 2u);
  // The fourth text of the detected device comes out as serial_number, here "EOS R6", and the
  // address becomes the id behind "mtp:".
  EXPECT_EQ(Json(list[0]).dump(),
            R"({"id":"mtp:04a9:32b4@1:7","friendly_name":"Canon EOS R6","manufacturer":"Canon Inc.",)"
            R"("device_type":"camera","serial_number":"EOS R6"})");
  EXPECT_EQ(Json(list[1]).dump(),
            R"({"id":"mtp:18d1:4ee1@2:3","friendly_name":"Unknown Device","manufacturer":null,)"
            R"("device_type":"phone","serial_number":null})");
  const std::string text = log.text();
  // Optional texts are logged as Some("...") or None, so the second device, which has no maker,
  // gives the line with None.
  for (const char* line : {"INFO  velvio_lib::services::device] Starting MTP device detection...", "MTP device count: 2",
                           "Processing MTP device 0: ID=04a9:32b4@1:7", "  Manufacturer: Some(\"Canon Inc.\")",
                           "  Manufacturer: None", "MTP detection complete, found 2 devices"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The two devices are still set in the detector. The fault makes the count fail, and the result
  // is an empty list and an ERROR line instead of an exception.
  detector.fault = "no USB";
  EXPECT_TRUE(services::list_mtp_devices(detector).empty());
  EXPECT_NE(log.text().find("ERROR velvio_lib::services::device] Failed to get device count: no USB"), std::string::npos);
}

// A claim lasts as long as the returned object lives and is tied to the full address, so another
// device number on the same bus stays free.
TEST(MtpDevices, OneClaimantPerDevice) {
  auto first = dev::claim_mtp_device("04a9:32b4@1:7");
  ASSERT_TRUE(first);
  EXPECT_FALSE(dev::claim_mtp_device("04a9:32b4@1:7"));
  // The claim made in this line is a temporary and is given up again when the statement ends.
  EXPECT_TRUE(dev::claim_mtp_device("04a9:32b4@1:8"));
  // Destroying the holder is what frees the device; without this the next claim would be refused
  // like the second one above.
  first.reset();
  EXPECT_TRUE(dev::claim_mtp_device("04a9:32b4@1:7"));
}

TEST(MountedVolumes, ParsesMountinfoWithOctalEscapes) {
  // The number of optional fields before the lone dash varies: one in the first line, two in the
  // second, none in the third. The type and source can therefore be found only by looking for the
  // dash, not by counting fields.
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "98 29 8:17 / /media/ann/MY\\040CARD\\134x rw,nosuid master:1 shared:2 - vfat /dev/sdb1 rw,uid=1000\n"
      "99 29 8:33 / /mnt/tab\\011in rw - exfat /dev/sdc1 rw\n"
      "garbage line\n"
      "100 29 8:49 / /mnt/short rw - ext4\n";
  const auto entries = dev::parse_mountinfo(text);
  // Five lines give three entries: the one without the usual fields and the one that ends after
  // its type are skipped, and the rest are still read.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mount_point, "/proc");
  EXPECT_EQ(entries[0].fs_type, "proc");
  // \040 stands for a space and \134 for a backslash, so MY\040CARD\134x becomes "MY CARD\x".
  EXPECT_EQ(entries[1].mount_point, "/media/ann/MY CARD\\x");
  EXPECT_EQ(entries[1].fs_type, "vfat");
  EXPECT_EQ(entries[1].source, "/dev/sdb1");
  EXPECT_EQ(entries[2].mount_point, "/mnt/tab\tin");
  // Label links use another escape than mountinfo, a backslash with x and two hexadecimal digits:
  // \x20 is a space and \x2f a slash.
  EXPECT_EQ(dev::decode_label("MY\\x20CARD\\x2fx"), "MY CARD/x");
}

// Two roots made by the test: a card with a camera's DCIM folder and a label, an empty card, a
// phone, a DCIM that is a file, and a system mount holding a DCIM folder that must never appear.
struct Mounts {
  // The folder must be declared before media and mnt, whose initial values are built from it;
  // members are initialised in the order of declaration.
  TempDir dir;
  fs::path media = dir / "media";
  fs::path mnt = dir / "mnt";
  dev::MountSources sources;

  static void mkdirs(const fs::path& p) { fs::create_directories(p); }

  // The folders are told apart by one trait each: EMPTY lacks a DCIM, phone has Android beside a
  // Canon folder, sys is ruled out by its mount type alone, and "plain card" has a DCIM whose
  // subfolder names no maker.
  Mounts() {
    mkdirs(media / "CANON_SD" / "DCIM" / "100CANON");
    mkdirs(media / "EMPTY");
    mkdirs(media / "phone" / "Android");
    mkdirs(media / "phone" / "DCIM" / "100CANON");
    mkdirs(media / "sys" / "DCIM");
    mkdirs(mnt / "plain card" / "DCIM" / "Camera");
    mkdirs(mnt / "filecard");
    std::ofstream(mnt / "filecard" / "DCIM") << "x";
    // A block device stand-in and its label link.
    mkdirs(dir / "by-label");
    std::ofstream(dir / "sdb1") << "";
    // The label is the name of the link, in its escaped form, and it belongs to the volume whose
    // mount source is the link's target. CANON_SD is mounted from sdb1 below and so gets "EOS R6".
    fs::create_symlink(dir / "sdb1", dir / "by-label" / "EOS\\x20R6");
    sources.roots = {media.string(), mnt.string()};
    // With this set, plain folders directly under a root count as volumes, so the tests need no
    // real mounts.
    sources.folders_count = true;
    sources.by_label_dir = (dir / "by-label").string();
    // sys is given as a sysfs mount, which excludes it although the folder lies under a root. The
    // last line is a vfat mount outside both roots and must be ignored.
    sources.mountinfo_text =
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "23 1 0:22 / " + (media / "sys").string() + " rw - sysfs sysfs rw\n" +
        "24 1 8:17 / " + (media / "CANON_SD").string() + " rw - vfat " + (dir / "sdb1").string() + " rw\n" +
        "25 1 8:18 / /elsewhere/card rw - vfat /dev/sdz1 rw\n";
  }
};

TEST(MountedVolumes, FoldersUnderConfiguredRootsAreDrivesSystemMountsNever) {
  Mounts m;
  std::vector<std::string> points;
  for (const auto& v : dev::mounted_volumes(m.sources)) points.push_back(v.mount_point);
  // The roots come in their configured order and the names sorted within each. CANON_SD is both a
  // mount and a folder but appears once. EMPTY and filecard are volumes at this stage; the DCIM
  // check comes later, in list_drive_devices.
  EXPECT_EQ(points, (std::vector<std::string>{(m.media / "CANON_SD").string(), (m.media / "EMPTY").string(),
                                              (m.media / "phone").string(), (m.mnt / "filecard").string(),
                                              (m.mnt / "plain card").string()}));
  EXPECT_EQ(dev::mounted_volumes(m.sources)[0].label, "EOS R6");

  // Default roots: only real mount points under them count, never plain folders.
  m.sources.folders_count = false;
  // The space is written as \040, as the kernel does, so the path matches the folder only after
  // decoding. EMPTY, phone and filecard drop out because no line mounts them.
  m.sources.mountinfo_text += "26 1 8:19 / " + (m.mnt / "plain\\040card").string() + " rw - exfat /dev/sdy1 rw\n";
  points.clear();
  for (const auto& v : dev::mounted_volumes(m.sources)) points.push_back(v.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{(m.media / "CANON_SD").string(), (m.mnt / "plain card").string()}));
}

TEST(MountedVolumes, OnlyPathsStrictlyInsideARootCount) {
  // "/media/annex/CARD" begins with the letters of "/media/ann" but lies in another folder, so the
  // comparison must end at a slash. The root "/" already ends in one and needs to accept "/mnt"
  // without asking for a second.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"/media/ann/CARD", "/media/ann", true}, {"/media/ann/a/b", "/media/ann", true}, {"/media/ann", "/media/ann", false},
      {"/media/annex/CARD", "/media/ann", false}, {"/mnt", "/", true}, {"/", "/", false}};
  for (const auto& [path, root, inside] : cases) EXPECT_EQ(utils::path_is_inside(path, root), inside) << path << " " << root;
}

TEST(MountedVolumes, RootsComeFromTheEnvironment) {
  {
    // The empty piece between the two colons is dropped. Naming roots through the variable also
    // turns folders_count on, which the default roots leave off.
    ScopedEnv roots(dev::kMountRootsVariable, "/a/b::/c");
    const auto s = dev::system_mount_sources();
    EXPECT_EQ(s.roots, (std::vector<std::string>{"/a/b", "/c"}));
    EXPECT_TRUE(s.folders_count);
  }
  // Without the variable the roots are built from USER, and the user's own folder comes before the
  // general one.
  ScopedEnv none(dev::kMountRootsVariable, nullptr);
  ScopedEnv user("USER", "ann");
  const auto s = dev::system_mount_sources();
  EXPECT_EQ(s.roots, (std::vector<std::string>{"/media/ann", "/media", "/run/media/ann", "/mnt"}));
  EXPECT_FALSE(s.folders_count);
  // The text is this process's real mount table, which must hold the mount of the root folder
  // itself.
  EXPECT_NE(s.mountinfo_text.find(" / / "), std::string::npos);
}

TEST(DriveDevices, KindAndNameByFolders) {
  Mounts m;
  const auto drives = services::list_drive_devices(m.sources);
  // Five volumes shrink to three: EMPTY has no DCIM, and the DCIM in filecard is a file.
  ASSERT_EQ(drives.size(), 3u);
  // A volume with a label is named by the label alone; the others get a word for their kind and
  // the folder's name in parentheses.
  EXPECT_EQ(Json(drives[0]).dump(), Json(DeviceInfo{(m.media / "CANON_SD").string(), "EOS R6", std::nullopt, "camera",
                                                    std::nullopt})
                                        .dump());
  EXPECT_EQ(drives[1].id, (m.media / "phone").string());
  EXPECT_EQ(drives[1].friendly_name, "Phone (phone)");  // Android at the root wins over 100CANON
  EXPECT_EQ(drives[1].device_type, "phone");
  // The folder DCIM/Camera fits none of the known makers, so the drive is only called removable.
  EXPECT_EQ(drives[2].friendly_name, "Removable Drive (plain card)");
  EXPECT_EQ(drives[2].device_type, "removable");

  const std::vector<std::pair<const char*, const char*>> kinds = {
      {"100NIKON", "Camera"}, {"100MSDCF", "Camera"}, {"100_FUJI", "Camera"}, {"100APPLE", "Phone"}};
  for (const auto& [folder, word] : kinds) {
    // New folders for each case, because a maker's folder left from the round before could decide
    // the kind. The unknown DCIM/Camera stays beside the new one and must not win over it.
    Mounts one;
    fs::create_directories(one.mnt / "plain card" / "DCIM" / folder);
    const auto list = services::list_drive_devices(one.sources);
    // "plain card" is the last drive, as mnt is the second root and filecard is not listed.
    EXPECT_EQ(list.back().friendly_name, std::string(word) + " (plain card)") << folder;
  }
}

TEST(DriveDevices, ObjectPathsMustLieOnTheListedDrive) {
  Mounts m;
  const std::string card = (m.media / "CANON_SD").string();
  std::ofstream(m.media / "CANON_SD" / "DCIM" / "100CANON" / "IMG_1.JPG") << "x";
  // The link's own path lies on the card, but its target does not. The check must follow links
  // before it compares, or this path would be accepted.
  fs::create_symlink("/etc/passwd", m.media / "CANON_SD" / "DCIM" / "escape.jpg");
  EXPECT_EQ(services::drive_object_path(m.sources, card, card + "/DCIM/100CANON/IMG_1.JPG"),
            card + "/DCIM/100CANON/IMG_1.JPG");
  // The drive's own folder is accepted, unlike in path_is_inside, which wants a path strictly
  // below the root.
  EXPECT_EQ(services::drive_object_path(m.sources, card, card), card);
  EXPECT_EQ(services::drive_object_path(m.sources, card, card + "/DCIM/escape.jpg"), std::nullopt);
  // The phone's DCIM exists, so it is leaving the card that makes this path invalid, not a missing
  // folder.
  EXPECT_EQ(services::drive_object_path(m.sources, card, card + "/../phone/DCIM"), std::nullopt);
  EXPECT_EQ(services::drive_object_path(m.sources, card, card + "/DCIM/none.jpg"), std::nullopt);
  // An id that discovery does not list: a folder without DCIM, or a system mount.
  EXPECT_EQ(services::drive_object_path(m.sources, (m.media / "EMPTY").string(), (m.media / "EMPTY").string()),
            std::nullopt);
  EXPECT_EQ(services::drive_object_path(m.sources, (m.media / "sys").string(), (m.media / "sys" / "DCIM").string()),
            std::nullopt);
}

TEST(DeviceDiscovery, IosThenPortableThenDrives) {
  Mounts m;
  FakeIosClient ios;
  ios.attach("00008030-001A2B3C4D5E6F70");
  FakeMtpDetector portable;
  // The portable iPhone is the same kind of twin as in the duplicate test: its name is enough to
  // drop it once an iOS record exists, so only the Canon remains of these two.
  portable.devices = {{"05ac:12a8@1:4", "Apple iPhone", "Apple Inc.", "iPhone"}, {"04a9:32b4@1:7", "Canon EOS R6", "Canon Inc.", "EOS R6"}};
  LogCapture log;
  const auto list = services::get_connected_devices({&ios, &portable, m.sources});
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ios:00008030-001A2B3C4D5E6F70", "mtp:04a9:32b4@1:7",
                                           (m.media / "CANON_SD").string(), (m.media / "phone").string(),
                                           (m.mnt / "plain card").string()}));
  EXPECT_NE(log.text().find("Found 1 iOS device(s)"), std::string::npos);

  // usbmuxd unreachable and the portable search failing: the drives are still listed.
  ios.faults.connect = "refused";
  portable.fault = "busy";
  // Each kind of device fails on its own: both faults together still leave the three drives.
  EXPECT_EQ(services::get_connected_devices({&ios, &portable, m.sources}).size(), 3u);
  // Ids from the page count only when discovery lists them right now.
  ios.faults.connect.reset();
  portable.fault.reset();
  const services::DeviceBackends backends{&ios, &portable, m.sources};
  EXPECT_EQ(services::listed_device(backends, "mtp:04a9:32b4@1:7")->device_type, "camera");
  EXPECT_EQ(services::listed_device(backends, "ios:00008030-001A2B3C4D5E6F70")->manufacturer, "Apple");
  EXPECT_EQ(services::listed_device(backends, (m.mnt / "plain card").string())->device_type, "removable");
  // The portable iPhone is detected but hidden by its iOS record, so its id does not count either.
  // "ios:0000" is the beginning of a listed id, which shows that the whole id must match.
  const std::vector<std::string> unlisted = {"mtp:05ac:12a8@1:4", "ios:", "ios:0000", "mtp:",
                                             (m.media / "EMPTY").string(), (m.media / "sys").string(),
                                             (m.mnt / "plain card" / "DCIM").string(), "/"};
  for (const auto& id : unlisted) {
    EXPECT_FALSE(services::listed_device(backends, id)) << id;
  }
  // No device at all: an empty list.
  FakeIosClient no_phone;
  FakeMtpDetector no_camera;
  // An empty set of mount sources has no roots, so the drives add nothing.
  EXPECT_TRUE(services::get_connected_devices({&no_phone, &no_camera, {}}).empty());
}

}  // namespace
}  // namespace velvio::test

namespace velvio::test {
namespace {

TEST(DeviceCommands, GetConnectedDevicesListsTheDrivesOfTheConfiguredRoots) {
  Mounts m;
  ScopedEnv roots(dev::kMountRootsVariable, (m.media.string() + ":" + m.mnt.string()).c_str());
  // The socket named here does not exist, which keeps a phone attached to the computer running the
  // test out of the list.
  ScopedEnv usbmuxd("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (m.dir / "no-daemon").string()).c_str());
  AppFixture app;
  const Json list = app.ok("get_connected_devices");
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const auto& d : list) {
    // The command searches the real USB ports, so a camera plugged in during the test may appear;
    // such entries are left out of the comparison.
    if (!d["id"].get<std::string>().starts_with("mtp:")) ids.push_back(d["id"]);
  }
  // The system mount at media/sys is not among them: this process's mountinfo does not hold it,
  // so it counts as a folder here; the fixture test above covers the mount itself.
  EXPECT_EQ(ids, (std::vector<std::string>{(m.media / "CANON_SD").string(), (m.media / "phone").string(),
                                           (m.media / "sys").string(), (m.mnt / "plain card").string()}));
  // All five fields are present even where a drive has no maker or serial number; those are sent
  // as null, not omitted.
  EXPECT_EQ(list[0].size(), 5u);
}

}  // namespace
}  // namespace velvio::test
