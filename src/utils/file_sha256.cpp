// File digests through OpenSSL's EVP interface; see file_sha256.h.
#include "utils/file_sha256.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "utils/media_file.h"

namespace velvio::utils {

std::string sha256_file_hex(const std::filesystem::path& path) {
  const auto file = MediaFile::open(path);
  // The deleter frees the context on every way out, including an exception from read_at.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) throw Error("Failed to start SHA-256");
  // One buffer of 1 MiB serves every read, so memory use does not grow with the file.
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t offset = 0;;) {
    const size_t n = file.read_at(offset, buffer);
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buffer.data(), n);
    offset += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  // Sized for the largest digest OpenSSL knows; the final call sets length to 32 for SHA-256,
  // which gives 64 digits.
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
  std::string hex;
  hex.reserve(length * 2);
  // The zero padding matters: byte 0x0a must give "0a", not "a".
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace velvio::utils
