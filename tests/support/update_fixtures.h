#pragma once
// What an update endpoint serves, made at test time: a minisign key pair of the test's own with
// its signatures, and tar.gz archives.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

namespace velvio::test {

std::string to_base64(const std::string& bytes);

// A minisign key pair made for this run.
class SigningKey {
 public:
  SigningKey();
  // The same key pair every time for the same byte (the fuzz targets' seeds and their key).
  explicit SigningKey(unsigned char seed);
  // base64 of the public-key file, the form of the configuration.
  std::string pubkey() const;
  // base64 of the pre-hashed signature file of `data`, its trusted comment naming `version`.
  std::string sign(const std::string& data, const std::optional<std::string>& version = "0.2.0") const;

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
  std::array<unsigned char, 8> id_{};
};

// A name that ends in "/" is a folder.
struct ArchiveEntry {
  std::string name, data;
  unsigned mode = 0644;
};

// A tar.gz of `entries`, as bytes.
std::string tar_gz(const std::vector<ArchiveEntry>& entries);

}  // namespace velvio::test
