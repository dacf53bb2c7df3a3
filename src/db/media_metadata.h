#pragma once
// The EXIF columns of the media table: what the catalogue keeps of a photo's EXIF data, storing
// it, and the counts of photos still waiting for their EXIF or GPS values.
//
// Every function runs on a connection the caller holds (the write connection for changes) and
// throws DbError; none takes a lock of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace velvio::db {

// What the catalogue keeps of a photo's EXIF data.
struct ExifData {
  std::optional<std::string> date_taken;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens_model;
  std::optional<double> focal_length;
  std::optional<double> aperture;
  std::optional<std::string> shutter_speed;
  std::optional<int32_t> iso;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<double> gps_latitude;
  std::optional<double> gps_longitude;

  bool operator==(const ExifData&) const = default;
};

// Stores the values in the item's row and marks it extracted; an absent date keeps the stored one,
// every other absent value clears its column.
void save_exif_metadata(Connection& conn, int64_t media_id, const ExifData& exif);
// Marks the item extracted without values (its file had no readable EXIF).
void mark_metadata_extracted(Connection& conn, int64_t media_id);

// Live, non-empty photos whose EXIF has not been read yet.
int64_t count_exif_pending(Connection& conn);
// Live, non-empty photos whose EXIF was read without giving a position.
int64_t count_gps_pending(Connection& conn);

}  // namespace velvio::db
