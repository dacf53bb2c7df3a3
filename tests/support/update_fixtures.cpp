/*
 * Builds minisign keys, signatures and tar.gz archives in memory, with libsodium and libarchive. A
 * SigningKey fills its key pair and id once in a constructor; pubkey and sign then only read them,
 * so what sign returns verifies against the pubkey of the same object. Both wrap their text in an
 * outer base64 layer around the base64 lines minisign itself uses.
 */
#include "support/update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace velvio::test {
namespace {

std::string bytes_of(const unsigned char* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

}  // namespace

std::string to_base64(const std::string& bytes) {
  // The encoded length counts a terminating NUL: 3 bytes give 5 here, and 4 characters remain
  // after the pop.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

SigningKey::SigningKey() {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(id_.data(), id_.size());
}

SigningKey::SigningKey(unsigned char seed) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  std::array<unsigned char, crypto_sign_SEEDBYTES> key_seed{};
  key_seed.fill(seed);
  crypto_sign_seed_keypair(public_.data(), secret_.data(), key_seed.data());
  id_.fill(seed);
}

std::string SigningKey::pubkey() const {
  // 2 + 8 + 32 bytes: algorithm mark, key id, public key.
  const std::string line = to_base64("Ed" + bytes_of(id_.data(), id_.size()) + bytes_of(public_.data(), public_.size()));
  return to_base64("untrusted comment: minisign public key: 0123456789ABCDEF\n" + line + "\n");
}

std::string SigningKey::sign(const std::string& data, const std::optional<std::string>& version) const {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  // The signature covers this 64-byte BLAKE2b digest, not the data, which the "ED" mark below
  // tells the verifier; "Ed" would mean unhashed data.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_.data());
  const std::string comment = "timestamp:1700000000\tfile:velvio.tar.gz" + (version ? "\tversion:" + *version : "");
  // The second signature binds the comment to the first: it covers the 64 raw signature bytes and
  // the comment text, without the "trusted comment: " label or newline.
  const std::string signed_comment = bytes_of(signature, sizeof signature) + comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), secret_.data());
  return to_base64("untrusted comment: signature from minisign secret key\n" +
                   to_base64("ED" + bytes_of(id_.data(), id_.size()) + bytes_of(signature, sizeof signature)) +
                   "\ntrusted comment: " + comment + "\n" + to_base64(bytes_of(global, sizeof global)) + "\n");
}

std::string tar_gz(const std::vector<ArchiveEntry>& entries) {
  // The compressed archive must fit in this 1 MiB, as libarchive does not grow the buffer.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* tar = archive_write_new();
  archive_write_add_filter_gzip(tar);
  archive_write_set_format_pax_restricted(tar);
  archive_write_open_memory(tar, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.name.ends_with('/') ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.mode);
    // The header records the size, so it is set before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(tar, entry);
    archive_write_data(tar, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining gzip output, so `used` is final only afterwards.
  archive_write_close(tar);
  archive_write_free(tar);
  return std::string(buffer.data(), used);
}

}  // namespace velvio::test
