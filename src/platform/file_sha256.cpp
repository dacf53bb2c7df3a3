// SHA-256 through OpenSSL's EVP interface; see file_sha256.h.
#include "platform/file_sha256.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/media_file.h"

namespace velvio::platform {

// Keeps the OpenSSL types out of the header; the deleter frees the context even when the
// constructor throws.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("Failed to start SHA-256");
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(state_->context.get(), data, size); }

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Finalising ends the digest, so neither update() nor hex() may follow. SHA-256 fills 32 bytes
  // of the larger array, and two digits per byte, zero-padded (10 becomes "0a"), give 64.
  EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  const auto file = MediaFile::open(path);
  Sha256 sha;
  // One buffer of 1 MiB serves for the whole file.
  std::vector<uint8_t> buffer(1 << 20);
  file.read_pieces(buffer, [&](std::span<const uint8_t> piece) { sha.update(piece.data(), piece.size()); });
  return sha.hex();
}

}  // namespace velvio::platform
