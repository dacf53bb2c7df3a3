/*
 * Construction does all the work in a fixed order: openssl writes the key and certificate and must
 * exit first, then the Python server starts with their paths, and the port it prints becomes part
 * of url(). Clients that verify the server need the file named by cert(), as the certificate is
 * self-signed.
 */
#pragma once
// A loopback HTTPS server (tests/tools/https_test_server.py) with a certificate and key made by
// openssl for this run; it serves the files that the test puts into files().
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace velvio::test {

class HttpsServer {
 public:
  HttpsServer() {
    namespace fs = std::filesystem;
    fs::create_directories(files());
    ChildProcess openssl("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", (dir_ / "key.pem").string(), "-out", cert(), "-days", "1", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                         {}, dir_ / "openssl.out", dir_ / "openssl.err");
    // A run that is killed or outlasts the default 30 seconds gives -1, so it throws here too.
    if (openssl.wait_exit() != 0) throw std::runtime_error("openssl: " + read_text(dir_ / "openssl.err"));
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{VELVIO_SOURCE_DIR "/tests/tools/https_test_server.py", cert(),
                                 (dir_ / "key.pem").string(), files().string()},
        std::map<std::string, std::optional<std::string>>{}, dir_ / "server.out", dir_ / "server.err");
    // Waiting for the newline, not just for some output, keeps stoi from reading a half-written
    // port number.
    if (!wait_until([&] { return read_text(dir_ / "server.out").find('\n') != std::string::npos; })) {
      throw std::runtime_error("server: " + read_text(dir_ / "server.err"));
    }
    port_ = std::stoi(read_text(dir_ / "server.out"));
  }
  std::filesystem::path files() const { return dir_ / "files"; }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string url(const std::string& route) const { return fmt::format("https://127.0.0.1:{}/{}", port_, route); }

 private:
  // Declared before server_ and so destroyed after it: the child is stopped while its folder still
  // exists.
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

}  // namespace velvio::test
