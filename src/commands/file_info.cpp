// File information: what one file on disk really is, from its first bytes, with its main EXIF
// fields; and the details a file manager shows for it (date taken, dimensions, camera), read in
// process from the file's header and EXIF data. Neither command touches the catalogue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/commands.h"
#include "image/dimensions.h"
#include "image/formats.h"
#include "services/exif.h"
#include "platform/file_io.h"
#include "utils/utf8.h"
#include "platform/system.h"

namespace velvio::commands {
namespace {

constexpr size_t kHeaderSize = 16;
using Header = std::array<uint8_t, kHeaderSize>;

// ISO base media files are named by their major brand, the HEIF family more finely than the
// decoders need.
std::string iso_media_type(std::string_view brand) {
  if (brand == "avif") return "AVIF";
  if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx") return "HEIC";
  if (brand == "mif1" || brand == "msf1") return "HEIF";
  return "ISO Media (" + utils::lossy_utf8(brand) + ")";
}

// What the file is by its first bytes: the format the decoders would take it for, an ISO base
// media file by its brand.
std::string actual_type(const Header& h) {
  const image::MediaFormat* format = image::sniff_format(h);
  if (format && format->decoder != image::Format::Heif) return std::string(format->name);
  if (auto brand = image::iso_media_brand(h)) return iso_media_type(*brand);
  return "Unknown";
}

std::string magic_bytes(const Header& h) {
  std::array<std::string, 8> hex;
  for (size_t i = 0; i < hex.size(); ++i) hex[i] = fmt::format("{:02X}", h[i]);
  return fmt::format("{}", fmt::join(hex, " "));
}

// Opens the file for its header. O_NONBLOCK keeps a named pipe from holding the event loop until
// a writer appears; a folder opens on Linux but holds no bytes, so it is refused here.
int open_for_header(const std::string& path) {
  const int fd = platform::os().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw CommandError(fmt::format("Failed to open file: {}", std::strerror(errno)));
  struct stat st {};
  if (platform::os().fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    platform::os().close(fd);
    throw CommandError(fmt::format("Failed to open file: {}", std::strerror(EISDIR)));
  }
  return fd;
}

Header read_header(int fd) {
  Header header{};
  size_t filled = 0;
  while (filled < header.size()) {
    const ssize_t n = platform::os().read(fd, header.data() + filled, header.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CommandError(fmt::format("Failed to read header: {}", std::strerror(errno)));
    if (n == 0) throw CommandError("Failed to read header: unexpected end of file");
    filled += static_cast<size_t>(n);
  }
  return header;
}

// The primary image's fields, or none when the file holds no readable EXIF data.
std::optional<services::ExifFields> exif_fields(const std::string& path) {
  try {
    return services::read_exif_fields(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json display_text(const services::ExifFields& fields, services::ExifDirectory directory, uint16_t tag) {
  const services::ExifField* field = fields.find(directory, tag);
  return field ? Json(services::exif_display_text(*field)) : Json(nullptr);
}

Json first_unsigned(const services::ExifFields& fields, uint16_t tag) {
  const services::ExifField* field = fields.find(services::ExifDirectory::Image, tag);
  const auto value = field ? field->unsigned_value(0) : std::nullopt;
  return value ? Json(*value) : Json(nullptr);
}

Json exif_summary(const std::string& path) {
  const auto fields = exif_fields(path);
  if (!fields) return nullptr;
  using services::ExifDirectory;
  namespace tag = services::exif_tag;
  Json summary = Json::object();
  summary["date_time_original"] = display_text(*fields, ExifDirectory::Exif, tag::kDateTimeOriginal);
  summary["date_time_digitized"] = display_text(*fields, ExifDirectory::Exif, tag::kDateTimeDigitized);
  summary["date_time"] = display_text(*fields, ExifDirectory::Image, tag::kDateTime);
  summary["make"] = display_text(*fields, ExifDirectory::Image, tag::kMake);
  summary["model"] = display_text(*fields, ExifDirectory::Image, tag::kModel);
  summary["software"] = display_text(*fields, ExifDirectory::Image, tag::kSoftware);
  summary["image_width"] = first_unsigned(*fields, tag::kImageWidth);
  summary["image_height"] = first_unsigned(*fields, tag::kImageLength);
  return summary;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json get_file_info(Invocation& inv) {
  auto path = inv.arg<std::string>("filePath");
  const auto metadata = platform::file_metadata(path);
  if (!metadata) throw CommandError("File does not exist");
  const int fd = open_for_header(path);
  struct Close {
    int fd;
    ~Close() { platform::os().close(fd); }
  } close{fd};
  const Header header = read_header(fd);

  Json info = Json::object();
  info["path"] = path;
  auto extension = image::extension_of(path);
  info["extension"] = extension ? Json(*extension) : Json(nullptr);
  info["actual_type"] = actual_type(header);
  info["magic_bytes"] = magic_bytes(header);
  info["exif"] = S_ISREG(metadata->st_mode) ? exif_summary(path) : Json(nullptr);
  return info;
}

Json get_shell_properties(Invocation& inv) {
  auto path = inv.arg<std::string>("filePath");
  const auto metadata = platform::file_metadata(path);
  if (!metadata) throw CommandError("File does not exist");

  Json props = Json::object();
  props["date_taken"] = nullptr;
  props["width"] = nullptr;
  props["height"] = nullptr;
  props["camera_make"] = nullptr;
  props["camera_model"] = nullptr;
  if (!S_ISREG(metadata->st_mode)) return props;  // only files have picture details
  if (const auto fields = exif_fields(path)) {
    using services::ExifDirectory;
    namespace tag = services::exif_tag;
    auto text = [&](ExifDirectory directory, uint16_t id) {
      return optional_text(services::exif_string_field(fields->find(directory, id)));
    };
    props["date_taken"] = text(ExifDirectory::Exif, tag::kDateTimeOriginal);
    props["camera_make"] = text(ExifDirectory::Image, tag::kMake);
    props["camera_model"] = text(ExifDirectory::Image, tag::kModel);
  }
  if (auto size = image::read_image_dimensions(path)) {
    props["width"] = size->width;
    props["height"] = size->height;
  }
  return props;
}

}  // namespace

void register_file_info_commands(CommandRegistry& registry) {
  registry.add("get_file_info", get_file_info).args({"filePath"});
  registry.add("get_shell_properties", get_shell_properties).args({"filePath"});
}

}  // namespace velvio::commands
