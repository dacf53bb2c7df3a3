// The export: preview counts, the request's refusals, and export runs over mixed selections with
// their events.
#include <gtest/gtest.h>

#include <fstream>

#include "image/decode.h"
#include "image/dimensions.h"
#include "image/edits.h"
#include "image/metadata.h"
#include "image/orientation.h"
#include "image/jpeg.h"
#include "support/app_fixture.h"
#include "support/event_gate.h"
#include "support/image_fixtures.h"
#include "support/exif_fixtures.h"
#include "support/media_rows.h"
#include "services/exif.h"
#include "services/export.h"
#include "support/faulty_system.h"
#include "support/folder_swap.h"
#include "support/process.h"
#include "platform/file_io.h"

#include <fmt/ranges.h>

namespace velvio {
namespace {
namespace fs = std::filesystem;

const std::string kMirrorEdits =
    R"({"version":1,"rotate":0,"flip_h":true,"flip_v":false,"brightness":0,"contrast":0,"saturation":0,"sharpen":0})";

struct ExportFixture : test::AppFixture {
  fs::path out = dir / "out";
  ExportFixture() { fs::create_directories(out); }

  int64_t add(const fs::path& path, const std::string& type = "photo", std::optional<std::string> edits = std::nullopt) {
    auto conn = state.db->lock_write();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const int64_t id = test::add_media_row(*conn, {.path = path.string(), .type = type, .size = ec ? 7 : int64_t(size)});
    conn->prepare("UPDATE media SET edits_json = ?2 WHERE id = ?1").bind_all(id, edits).execute();
    return id;
  }
  int64_t add_jpeg(const fs::path& path, uint32_t w, uint32_t h, std::optional<std::string> edits = std::nullopt) {
    fs::create_directories(path.parent_path());
    image::save_jpeg(test::quadrant_picture(w, h), 90, path);
    return add(path, "photo", std::move(edits));
  }
  // Runs one export to its end; the summary.
  Json run(const std::vector<int64_t>& ids, Json options) {
    const size_t before = events->payloads("export-complete").size();
    options["destination"] = out.string();
    ok("export_media", {{"mediaIds", ids}, {"options", options}});
    EXPECT_TRUE(events->wait_for_count("export-complete", before + 1));
    return events->payloads("export-complete").back();
  }
  image::Image decoded(const std::string& name) { return image::decode_image_file(out / name); }
};

TEST(Export, PreviewCountsPhotosVideosAndSizes) {
  ExportFixture f;
  const int64_t a = f.add(f.dir / "a.jpg"), v = f.add(f.dir / "v.mp4", "video");
  EXPECT_EQ(f.ok("get_export_preview", {{"mediaIds", {a, v, 999, v}}}),
            Json({{"photo_count", 1}, {"video_count", 1}, {"total_size", 14}}));
  EXPECT_EQ(f.ok("get_export_preview", {{"mediaIds", Json::array()}}),
            Json({{"photo_count", 0}, {"video_count", 0}, {"total_size", 0}}));
}

TEST(Export, MixedSelectionReencodedAsPngWithResize) {
  ExportFixture f;
  const int64_t edited = f.add_jpeg(f.dir / "edited.jpg", 40, 20, kMirrorEdits);
  test::write_bytes(f.dir / "oriented.jpg", test::with_exif(image::encode_jpeg(test::quadrant_picture(40, 20), 90), 6));
  const int64_t oriented = f.add(f.dir / "oriented.jpg");
  std::ofstream(f.dir / "clip.mp4") << "not really a video";
  const int64_t video = f.add(f.dir / "clip.mp4", "video");
  const int64_t first = f.add_jpeg(f.dir / "one" / "same.jpg", 30, 30);
  const int64_t second = f.add_jpeg(f.dir / "two" / "same.jpg", 30, 30);
  const int64_t big = f.add_jpeg(f.dir / "big.jpg", 4000, 3000);
  const int64_t gone = f.add(f.dir / "gone.jpg");

  const Json summary = f.run({edited, oriented, video, first, second, big, gone, 999},
                             {{"resize", 2048}, {"format", "png"}, {"strip_metadata", false}});
  EXPECT_EQ(summary["exported"], 6);
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["errors"], Json::array({"gone.jpg: Source file does not exist: " + (f.dir / "gone.jpg").string()}));

  std::vector<int> currents;
  for (const Json& p : f.events->payloads("export-progress")) currents.push_back(p["current"]);
  EXPECT_EQ(currents, (std::vector<int>{0, 5, 7}));
  const Json last = f.events->payloads("export-progress").back();
  EXPECT_EQ(last["total"], 7);
  EXPECT_EQ(last["current_file"], "gone.jpg");
  EXPECT_EQ(f.events->events().back().name, "export-complete");

  // The edited picture keeps its name and format; unedited pictures become PNG.
  EXPECT_EQ(test::quadrant_names(f.decoded("edited.jpg")), (std::vector<std::string>{"green", "red", "white", "blue"}));
  const image::Image upright = f.decoded("oriented.png");
  EXPECT_EQ(upright.width, 20u);
  EXPECT_EQ(upright.height, 40u);
  EXPECT_EQ(test::read_bytes(f.out / "clip.mp4").size(), 18u);
  EXPECT_TRUE(fs::exists(f.out / "same.png"));
  EXPECT_TRUE(fs::exists(f.out / "same_1.png"));
  const image::Image reduced = f.decoded("big.png");
  EXPECT_EQ(reduced.width, 2048u);
  EXPECT_EQ(reduced.height, 1536u);
  EXPECT_EQ(test::read_bytes(f.out / "big.png")[1], uint8_t('P'));
}

TEST(Export, CopiesKeepBytesAndReencodingNamesTheFormat) {
  ExportFixture f;
  const int64_t a = f.add_jpeg(f.dir / "one" / "NAME.jpg", 16, 16);
  const int64_t b = f.add_jpeg(f.dir / "two" / "NAME.jpg", 16, 16);
  f.run({a, b}, {{"strip_metadata", false}});
  EXPECT_EQ(test::read_bytes(f.out / "NAME.jpg"), test::read_bytes(f.dir / "one" / "NAME.jpg"));
  EXPECT_EQ(test::read_bytes(f.out / "NAME_1.jpg"), test::read_bytes(f.dir / "two" / "NAME.jpg"));

  // "JPG" is not a known format text: the extension decides, and the name gets the format's one.
  const int64_t beach = f.add_jpeg(f.dir / "beach.jpeg", 16, 16);
  f.run({beach}, {{"format", "JPG"}, {"strip_metadata", false}, {"quality", 250}});
  EXPECT_EQ(f.decoded("beach.jpg").width, 16u);
  // A JPEG under a camera-raw name, re-encoded without a format: written as JPEG, named .jpg.
  image::save_jpeg(test::quadrant_picture(16, 16), 90, f.dir / "scan.dng");
  const int64_t scan = f.add(f.dir / "scan.dng");
  const int64_t keep = f.add_jpeg(f.dir / "keep.jpeg", 16, 16);
  const Json summary = f.run({scan, keep}, {{"strip_metadata", true}});
  EXPECT_EQ(summary["exported"], 2) << summary.dump();
  EXPECT_EQ(f.decoded("scan.jpg").width, 16u);
  EXPECT_FALSE(fs::exists(f.out / "scan.dng"));
  EXPECT_TRUE(fs::exists(f.out / "keep.jpeg"));
}

TEST(Export, NamesFromTheCatalogueNeverLeaveTheDestination) {
  // Rows whose stored names are paths (as a server may send them): nothing is written anywhere but
  // directly in the destination.
  ExportFixture f;
  fs::create_directories(f.out / "chosen");
  const fs::path absolute = f.dir / "abs" / "ABSOLUTE.jpg";
  fs::create_directories(absolute.parent_path());
  struct Case {
    const char* file;
    std::string stored_name;
    const char* type;
  };
  const std::vector<Case> cases = {{"a.jpg", "chosen/../../ESCAPED_EXPORT.jpg", "photo"},
                                   {"b.jpg", absolute.string(), "photo"},
                                   {"c.mp4", "chosen/../../ESCAPED_VIDEO.mp4", "video"},
                                   {"d.jpg", "..", "photo"}};
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    const int64_t id = c.type == std::string("video") ? (std::ofstream(f.dir / c.file) << "v", f.add(f.dir / c.file, "video"))
                                                      : f.add_jpeg(f.dir / c.file, 20, 10);
    f.state.db->lock_write()->prepare("UPDATE media SET file_name = ?2 WHERE id = ?1").bind_all(id, c.stored_name).execute();
    ids.push_back(id);
  }
  f.run(ids, {{"strip_metadata", false}});
  EXPECT_FALSE(fs::exists(f.dir / "ESCAPED_EXPORT.jpg"));
  EXPECT_FALSE(fs::exists(f.dir / "ESCAPED_VIDEO.mp4"));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_TRUE(fs::is_empty(f.out / "chosen"));
  for (const auto& entry : fs::directory_iterator(f.out)) EXPECT_TRUE(entry.is_directory() || entry.is_regular_file());
}

// The pixels of two RGBA pictures of one size whose alpha differs, or whose colour differs by more
// than GIF's palette rounding where it shows.
size_t differing_pixels(const image::Image& a, const image::Image& b) {
  if (a.channels != 4 || b.channels != 4 || a.pixels.size() != b.pixels.size()) return SIZE_MAX;
  size_t differing = 0;
  for (size_t i = 0; i < a.pixels.size(); i += 4) {
    bool same = a.pixels[i + 3] == b.pixels[i + 3];
    for (size_t k = 0; k < 3 && same && a.pixels[i + 3] > 0; ++k) same = std::abs(a.pixels[i + k] - b.pixels[i + k]) <= 8;
    differing += same ? 0 : 1;
  }
  return differing;
}

// Transparent pictures of every format with alpha, through each way of re-encoding and through an
// edit: alpha stays where the pixels are untouched, resizing does not darken the edges of what is
// opaque, and JPEG gets the picture over white.
TEST(Export, TransparencyIsKept) {
  const std::string kSaturate =
      R"({"version":1,"rotate":0,"flip_h":true,"flip_v":false,"brightness":0,"contrast":0,"saturation":20,"sharpen":0})";
  const image::Image source = test::transparent_quadrants(240, 160);
  const struct Format {
    const char* extension;
    test::Bytes (*encode)(const image::Image&);
    int half;  // the alpha of the blue quadrant once stored (GIF knows only opaque and transparent)
  } formats[] = {{"png", test::encode_png, 128}, {"webp", test::encode_webp, 128}, {"tiff", test::encode_tiff, 128},
                 {"gif", test::encode_gif, 255}};
  for (const Format& format : formats) {
    SCOPED_TRACE(format.extension);
    ExportFixture f;
    const std::string name = std::string("clear.") + format.extension;
    const std::string copy = std::string("clear_copy.") + format.extension;
    test::write_bytes(f.dir / name, format.encode(source));
    test::write_bytes(f.dir / copy, format.encode(source));
    const image::Image stored = image::decode_image_file(f.dir / name);
    const int64_t plain = f.add(f.dir / name), edited = f.add(f.dir / copy, "photo", kSaturate);
    const std::vector<int> alphas{255, 0, format.half, 255};

    // Each export into an empty folder; the one file it wrote, decoded.
    auto export_one = [&](int64_t id, Json options) {
      fs::remove_all(f.out);
      fs::create_directories(f.out);
      EXPECT_EQ(f.run({id}, options)["exported"], 1);
      return image::decode_image_file(fs::directory_iterator(f.out)->path());
    };

    // Stripped, and as PNG: every sample as stored.
    image::Image out = export_one(plain, {{"strip_metadata", true}});
    EXPECT_EQ(differing_pixels(out, stored), 0u);
    EXPECT_EQ(differing_pixels(export_one(plain, {{"strip_metadata", false}, {"format", "png"}}), stored), 0u);
    // Resized: alpha kept inside the quadrants, the opaque red stays red up to its edge (GIF's
    // palette holds it as 248).
    out = export_one(plain, {{"strip_metadata", false}, {"resize", 100}});
    ASSERT_EQ(out.width, 100u);
    ASSERT_EQ(out.channels, 4u);
    EXPECT_EQ(test::quadrant_alphas(out), alphas);
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint8_t* p = out.at(x, out.height / 4);
      if (p[3] > 0) {
        EXPECT_GE(int(p[0]), 240) << "x " << x;
      }
    }
    // As JPEG, over white.
    const std::vector<test::Rgb> flat = test::quadrant_colours(export_one(plain, {{"strip_metadata", false}, {"format", "jpeg"}}));
    EXPECT_TRUE(test::near(flat[1], test::kWhite, 8)) << test::colour_name(flat[1]);
    EXPECT_TRUE(test::near(flat[0], test::kRed, 8)) << test::colour_name(flat[0]);
    // Edited (turned left to right, more saturated): the alpha moves with its pixels.
    out = export_one(edited, {{"strip_metadata", false}});
    ASSERT_EQ(out.channels, 4u);
    EXPECT_EQ(test::quadrant_alphas(out), (std::vector<int>{0, 255, 255, format.half}));
  }
}

// A 240 x 160 JPEG stored sideways (orientation 6) with a date, a camera and a position.
void write_phone_picture(const fs::path& path) {
  fs::create_directories(path.parent_path());
  image::save_jpeg(test::quadrant_picture(240, 160), 90, path);
  std::vector<test::ExifTag> tags = test::gps_tags("48/1 51/1 2964/100", "N", "2/1 17/1 4000/100", "E");
  tags.push_back(test::ascii_tag("Exif.Photo.DateTimeOriginal", "2019:04:05 06:07:08"));
  tags.push_back(test::ascii_tag("Exif.Image.Make", "Maker"));
  tags.push_back(test::short_tag("Exif.Image.Orientation", 6));
  test::write_exif(path, tags);
}

// Re-encoded copies carry the metadata, upright with orientation 1, unless stripping was asked.
TEST(Export, CopiesKeepTheirMetadataUpright) {
  ExportFixture f;
  write_phone_picture(f.dir / "phone.jpg");
  write_phone_picture(f.dir / "edited" / "phone.jpg");
  const int64_t plain = f.add(f.dir / "phone.jpg"), edited = f.add(f.dir / "edited" / "phone.jpg", "photo", kMirrorEdits);
  const struct {
    const char* label;
    int64_t id;
    Json options;
    std::string name;
    uint32_t width;
    std::vector<std::string> quadrants;
  } cases[] = {
      {"resized", plain, {{"resize", 120}}, "phone.jpg", 80, {"blue", "red", "white", "green"}},
      {"as PNG", plain, {{"format", "png"}}, "phone.png", 160, {"blue", "red", "white", "green"}},
      {"edited", edited, {}, "phone.jpg", 160, {"red", "blue", "green", "white"}},
      {"edited and resized", edited, {{"resize", 120}}, "phone.jpg", 80, {"red", "blue", "green", "white"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool strip : {false, true}) {
      fs::remove_all(f.out);
      fs::create_directories(f.out);
      Json options = c.options;
      options["strip_metadata"] = strip;
      ASSERT_EQ(f.run({c.id}, options)["exported"], 1);
      const std::string copy = (f.out / c.name).string();
      const image::Image picture = image::load_picture_for_render(copy);
      EXPECT_EQ(picture.width, c.width);
      EXPECT_EQ(test::quadrant_names(picture), c.quadrants);
      if (strip) {
        EXPECT_THROW(services::read_exif(copy), Error) << "stripped";
        continue;
      }
      EXPECT_EQ(image::read_exif_orientation(copy), 1);
      const db::ExifData exif = services::read_exif(copy);
      EXPECT_EQ(exif.date_taken, "2019-04-05 06:07:08");
      EXPECT_EQ(exif.camera_make, "Maker");
      ASSERT_TRUE(exif.gps_latitude);
      EXPECT_NEAR(*exif.gps_latitude, 48.8582, 0.001);
    }
  }
}

// The largest side must be a whole number of pixels from 100 to 10000; anything else is refused
// before the export starts, with the reason.
TEST(Export, MaxDimensionOutsideItsBoundsIsRefused) {
  ExportFixture f;
  const int64_t a = f.add_jpeg(f.dir / "a.jpg", 8, 8);
  const std::string refusal = "Max dimension must be a whole number of pixels from 100 to 10000";
  for (const Json& resize : {Json(0), Json(99), Json(10001), Json(-5), Json(1.5), Json("2048"), Json(4294967296)}) {
    SCOPED_TRACE(resize.dump());
    EXPECT_EQ(f.error("export_media", {{"mediaIds", {a}},
                                       {"options", {{"destination", f.out.string()}, {"strip_metadata", false}, {"resize", resize}}}}),
              refusal);
  }
  EXPECT_TRUE(fs::is_empty(f.out));
  EXPECT_THROW(services::start_export(f.state, std::vector<int64_t>{a}, {.destination = f.out.string(), .resize = 50}),
               Error);
  for (const Json& resize : {Json(100), Json(10000), Json(nullptr)}) {
    SCOPED_TRACE(resize.dump());
    EXPECT_EQ(f.run({a}, {{"strip_metadata", true}, {"resize", resize}})["exported"], 1);
  }
}

// A PNG exported as a PNG at its own size keeps its samples exactly, 16-bit ones too, and stripping
// takes out only its metadata; a re-encoded copy (here resized) has 8 bits and says so in the
// export's result.
TEST(Export, PngsKeepTheirSamplesAndAReencodedCopySaysWhatItLost) {
  ExportFixture f;
  write_phone_picture(f.dir / "phone.jpg");
  std::vector<uint8_t> deep_png = test::encode_png16(test::quadrant_picture(160, 120));
  image::copy_metadata(f.dir / "phone.jpg", deep_png);  // the phone's EXIF, upright
  test::write_bytes(f.dir / "deep.png", deep_png);
  test::write_bytes(f.dir / "flat.png", test::encode_png(test::quadrant_picture(16, 16)));
  const int64_t deep = f.add(f.dir / "deep.png"), flat = f.add(f.dir / "flat.png");
  const image::Image source = image::load_picture_for_render(f.dir / "deep.png");
  const struct {
    const char* label;
    Json options;
    bool keeps_exif;
  } cases[] = {{"copied as it is", {{"strip_metadata", false}}, true},
               {"stripped", {{"strip_metadata", true}}, false},
               {"as PNG", {{"strip_metadata", false}, {"format", "png"}}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(f.out);
    fs::create_directories(f.out);
    const Json summary = f.run({deep, flat}, c.options);
    EXPECT_EQ(summary["exported"], 2);
    EXPECT_EQ(summary.value("notes", Json()), Json::array());
    const fs::path copy = f.out / "deep.png";
    EXPECT_EQ(image::read_bits_per_sample(copy), 16u);
    EXPECT_EQ(image::load_picture_for_render(copy).pixels, source.pixels);
    if (c.keeps_exif) EXPECT_EQ(services::read_exif(copy.string()).camera_make, "Maker");
    else EXPECT_THROW(services::read_exif(copy.string()), Error);
  }
  fs::remove_all(f.out);
  fs::create_directories(f.out);
  const Json summary = f.run({deep, flat}, {{"strip_metadata", true}, {"resize", 100}});
  EXPECT_EQ(summary["exported"], 2);
  EXPECT_EQ(summary.value("notes", Json()), Json::array({"deep.png: 16-bit samples were reduced to 8 bits"}));
  EXPECT_EQ(image::read_bits_per_sample(f.out / "deep.png"), 8u);
}

TEST(Export, TwentyFiveFailuresListTwenty) {
  ExportFixture f;
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(f.add(f.dir / ("missing" + std::to_string(i) + ".jpg")));
  const Json summary = f.run(ids, {{"strip_metadata", false}});
  EXPECT_EQ(summary["exported"], 0);
  EXPECT_EQ(summary["skipped"], 25);
  EXPECT_EQ(summary["errors"].size(), 20u);
  EXPECT_EQ(summary["errors"][19].get<std::string>().rfind("missing19.jpg: ", 0), 0u);
}

TEST(Export, RefusalsAndOneExportAtATime) {
  ExportFixture f;
  const int64_t a = f.add_jpeg(f.dir / "a.jpg", 8, 8);
  const Json options = {{"destination", f.out.string()}, {"strip_metadata", false}};
  EXPECT_EQ(f.error("export_media", {{"mediaIds", {999}}, {"options", options}}), "No valid items to export");
  EXPECT_EQ(f.error("export_media", {{"mediaIds", Json::array()}, {"options", options}}), "No valid items to export");
  EXPECT_EQ(f.error("export_media", {{"mediaIds", {a}}, {"options", {{"destination", (f.dir / "nowhere").string()}, {"strip_metadata", false}}}}),
            "Destination folder does not exist");
  EXPECT_NE(f.error("export_media", {{"mediaIds", {a}}, {"options", {{"destination", f.out.string()}}}}).find("missing field `strip_metadata`"),
            std::string::npos);
  {
    test::EventGate gate(*f.events, "export-progress");
    f.ok("export_media", {{"mediaIds", {a}}, {"options", options}});
    ASSERT_TRUE(gate.wait_until_held());
    EXPECT_EQ(f.error("export_media", {{"mediaIds", {a}}, {"options", options}}), "Export already in progress");
  }
  ASSERT_TRUE(f.events->wait_for_count("export-complete", 1));
  // The guard is down before export-complete goes out: a new export starts at once.
  f.ok("export_media", {{"mediaIds", {a}}, {"options", options}});
  ASSERT_TRUE(f.events->wait_for_count("export-complete", 2));
  EXPECT_TRUE(fs::exists(f.out / "a_1.jpg"));
}

// Eight pictures to export, p0.jpg .. p7.jpg, in `folder`; the items in that order.
std::vector<services::ExportItem> make_sources(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<services::ExportItem> items;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    image::save_jpeg(test::quadrant_picture(48 + 8 * i, 40 + 8 * i), 90, folder / name);
    items.push_back({(folder / name).string(), name, "photo", std::nullopt});
  }
  return items;
}

services::ExportSummary export_to(const fs::path& out, const std::vector<services::ExportItem>& items, bool reencode) {
  fs::create_directories(out);
  services::ExportOptions options{.destination = out.string()};
  if (reencode) options.format = "png";
  services::ExportSummary summary;
  services::run_export([](Event, const Json&) {}, items, options, summary);
  return summary;
}

// Checks every file of `out` named after a source ("p3.jpg", "p3_1.png") is whole: a copy has its
// source's bytes, a re-encode decodes to its source's size. Returns how many there are and the
// names of the other files (what an export leaves that is not an output).
std::pair<size_t, std::vector<std::string>> check_outputs(const fs::path& out, const fs::path& sources) {
  size_t whole = 0;
  std::vector<std::string> others;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    const std::string stem = entry.path().stem().string().substr(0, 2);
    const fs::path source = sources / (stem + ".jpg");
    if (name.front() != 'p' || !fs::exists(source)) {
      others.push_back(name);
      continue;
    }
    if (entry.path().extension() == ".jpg") {
      EXPECT_EQ(test::read_bytes(entry.path()), test::read_bytes(source)) << name << " is torn";
    } else {
      image::Image picture;
      EXPECT_NO_THROW(picture = image::decode_image_file(entry.path())) << name << " is torn";
      EXPECT_EQ(picture.width, image::decode_image_file(source).width) << name;
    }
    ++whole;
  }
  return {whole, others};
}

// A destination that fills up, and an export killed while it writes (SIGKILL in the middle of an
// output, in a child process): no file under an output's name is ever torn; a full disk's failures
// are listed and leave nothing behind; a rerun after the kill removes what the kill left.
TEST(Export, AFullOrKilledExportLeavesOnlyWholeFiles) {
  enum class Fault { DiskFull, Kill };
  for (const bool reencode : {false, true}) {
    for (const Fault fault : {Fault::DiskFull, Fault::Kill}) {
      SCOPED_TRACE(std::string(reencode ? "re-encode, " : "copy, ") + (fault == Fault::Kill ? "kill" : "full disk"));
      test::TempDir dir;
      const auto items = make_sources(dir / "sources");
      export_to(dir / "uninterrupted", items, reencode);
      uint64_t total = 0;
      for (const auto& entry : fs::directory_iterator(dir / "uninterrupted")) total += entry.file_size();
      const fs::path out = dir / "out";
      fs::create_directories(out);

      if (fault == Fault::DiskFull) {
        test::FaultySystem full(test::FaultySystem::disk_full(out, total / 2));
        const auto summary = export_to(out, items, reencode);
        EXPECT_GT(summary.skipped, 0u);
        EXPECT_EQ(summary.exported + summary.skipped, items.size());
        EXPECT_EQ(summary.errors.size(), summary.skipped);
        for (const std::string& error : summary.errors)  // the texts say why
          EXPECT_TRUE(error.ends_with(": No space left on device")) << error;
        const auto [whole, others] = check_outputs(out, dir / "sources");
        EXPECT_EQ(whole, summary.exported);
        EXPECT_TRUE(others.empty()) << fmt::format("{}", fmt::join(others, ", "));
        continue;
      }
      const std::string self = fs::read_symlink("/proc/self/exe").string();
      test::ChildProcess child(self, {"--gtest_filter=ExportChild.ExportsUntilKilled"},
                               {{"VELVIO_EXPORT_CHILD_DIR", dir.path().string()},
                                {"VELVIO_EXPORT_CHILD_ROOM", std::to_string(total / 2)},
                                {"VELVIO_EXPORT_CHILD_REENCODE", reencode ? "1" : "0"}},
                               dir / "child-out.txt", dir / "child-err.txt");
      EXPECT_EQ(child.wait_exit(), -1) << "not killed: " << test::read_text(dir / "child-out.txt");
      check_outputs(out, dir / "sources");
      const auto rerun = export_to(out, items, reencode);
      EXPECT_EQ(rerun.exported, items.size());
      const auto [whole, others] = check_outputs(out, dir / "sources");
      EXPECT_GE(whole, items.size());
      EXPECT_TRUE(others.empty()) << fmt::format("{}", fmt::join(others, ", "));
    }
  }
}

// The destination replaced by a link to another folder right after the export first reaches it:
// every output, and every temporary file, stays in the folder that was opened.
TEST(Export, ADestinationSwappedForALinkKeepsEveryFileWhereItWasOpened) {
  test::TempDir dir;
  const auto items = make_sources(dir / "sources");
  const fs::path out = dir / "out", outside = dir / "outside";
  fs::create_directories(outside);
  for (const bool reencode : {false, true}) {
    SCOPED_TRACE(reencode ? "re-encode" : "copy");
    services::ExportSummary summary;
    {
      test::FolderSwap swap(out, outside, dir / "aside", test::FolderSwap::When::after_opening_anything_there);
      summary = export_to(out, items, reencode);
      EXPECT_TRUE(swap.swapped());
      swap.restore();
    }
    EXPECT_EQ(summary.exported, items.size()) << fmt::format("{}", fmt::join(summary.errors, "; "));
    EXPECT_TRUE(fs::is_empty(outside));
    const auto [whole, others] = check_outputs(out, dir / "sources");
    EXPECT_EQ(whole, items.size() * (reencode ? 2 : 1));
    EXPECT_TRUE(others.empty()) << fmt::format("{}", fmt::join(others, ", "));
  }
}

// The body of the child process that Export.AFullOrKilledExportLeavesOnlyWholeFiles kills in the
// middle of an output.
TEST(ExportChild, ExportsUntilKilled) {
  const char* dir = std::getenv("VELVIO_EXPORT_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run only as the child process of Export.AFullOrKilledExportLeavesOnlyWholeFiles";
  const fs::path folder = dir;
  std::vector<services::ExportItem> items;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    items.push_back({(folder / "sources" / name).string(), name, "photo", std::nullopt});
  }
  test::FaultySystem kill(
      test::FaultySystem::killed_while_writing(folder / "out", std::stoull(std::getenv("VELVIO_EXPORT_CHILD_ROOM"))));
  export_to(folder / "out", items, std::string_view(std::getenv("VELVIO_EXPORT_CHILD_REENCODE")) == "1");
}

}  // namespace
}  // namespace velvio
