// Metadata carried onto re-encoded copies; see metadata.h.
#include "image/metadata.h"

#include <exiv2/exiv2.hpp>

#include "core/error.h"
#include "image/formats.h"
#include "image/heif.h"
#include "image/orientation.h"
#include "platform/media_file.h"

namespace velvio::image {
namespace {

// Fields that describe how the original's pixels were stored; the copy's own file says that.
constexpr const char* kStorageFields[] = {
    "Exif.Image.ImageWidth",      "Exif.Image.ImageLength",     "Exif.Image.BitsPerSample",
    "Exif.Image.Compression",     "Exif.Image.PhotometricInterpretation",
    "Exif.Image.StripOffsets",    "Exif.Image.SamplesPerPixel", "Exif.Image.RowsPerStrip",
    "Exif.Image.StripByteCounts", "Exif.Image.PlanarConfiguration",
    "Exif.Image.TileWidth",       "Exif.Image.TileLength",      "Exif.Image.TileOffsets",
    "Exif.Image.TileByteCounts",  "Exif.Image.ExtraSamples",    "Exif.Image.SampleFormat",
    "Exif.Image.Predictor",       "Exif.Image.JPEGTables",      "Exif.Image.SubIFDs",
    "Exif.Image.NewSubfileType",  "Exif.Image.FillOrder"};

// Returns a copy, so later edits leave the source image's own data alone. The format is judged by
// content, not by extension, and sniff_file may throw; copy_metadata catches that.
Exiv2::ExifData read_exif_data(const std::filesystem::path& source, Exiv2::Image& image) {
  Exiv2::ExifData exif = image.exifData();
  if (exif.empty() && decoder_for(sniff_file(source)) == Format::Heif) {
    // exiv2 misses the EXIF item of some HEIF layouts (grid images); libheif finds it.
    if (auto block = heif_exif_block(source)) Exiv2::ExifParser::decode(exif, block->data(), uint32_t(block->size()));
  }
  return exif;
}

// The fields made true of the copy: upright, its own size, no thumbnail of the original.
void describe_copy(Exiv2::ExifData& exif, Exiv2::XmpData& xmp, uint32_t width, uint32_t height) {
  for (const char* key : kStorageFields) {
    // A field that is absent gives end(), which must not be passed to erase.
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it != exif.end()) exif.erase(it);
  }
  Exiv2::ExifThumb(exif).erase();
  // Indexing by key would add a missing field, so each one is looked up first and only those the
  // original had are rewritten. Orientation 1 means upright.
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end()) exif["Exif.Image.Orientation"] = uint16_t(1);
  if (exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension")) != exif.end())
    exif["Exif.Photo.PixelXDimension"] = uint32_t(width);
  if (exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelYDimension")) != exif.end())
    exif["Exif.Photo.PixelYDimension"] = uint32_t(height);
  if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end()) xmp["Xmp.tiff.Orientation"] = "1";
}

}  // namespace

// Replaces the encoded bytes only in its last step, so an early return or an exception before it
// leaves the picture as it was encoded.
void copy_metadata(const std::filesystem::path& source, std::vector<uint8_t>& encoded) {
  init_exif_reader();
  try {
    // Kept open for the whole copy, since exiv2 reaches the source through the open file's name.
    const auto file = platform::MediaFile::open(source);
    Exiv2::Image::AutoPtr from = Exiv2::ImageFactory::open(file.proc_path());
    from->readMetadata();
    Exiv2::ExifData exif = read_exif_data(source, *from);
    Exiv2::XmpData xmp = from->xmpData();
    if (exif.empty() && xmp.empty() && !from->iccProfileDefined()) return;

    Exiv2::Image::AutoPtr to = Exiv2::ImageFactory::open(encoded.data(), long(encoded.size()));
    to->readMetadata();
    // The size comes from the encoded copy, which is known only after its readMetadata. If a 4000
    // x 3000 original was encoded at 2000 x 1500, the fields that state the size say 2000 and
    // 1500.
    describe_copy(exif, xmp, uint32_t(to->pixelWidth()), uint32_t(to->pixelHeight()));
    to->setExifData(exif);
    to->setXmpData(xmp);
    if (from->iccProfileDefined()) {
      // The profile's bytes are copied into a buffer of their own, so the source image keeps its
      // profile.
      Exiv2::DataBuf icc(from->iccProfile()->pData_, from->iccProfile()->size_);
      to->setIccProfile(icc);
    }
    to->writeMetadata();
    // After writeMetadata the image's io holds the complete new file; it is opened again so that
    // reading starts at the first byte.
    Exiv2::BasicIo& io = to->io();
    if (io.open() != 0) return;
    const Exiv2::DataBuf bytes = io.read(long(io.size()));
    io.close();
    // An empty read keeps the earlier bytes, so the caller never gets an empty picture from here.
    if (bytes.size_ > 0) encoded.assign(bytes.pData_, bytes.pData_ + bytes.size_);
  } catch (const std::exception&) {
    let_go("the copy goes out without the metadata that could not be carried");
  }
}

}  // namespace velvio::image
