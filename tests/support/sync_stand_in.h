#pragma once
// The stand-in sync server (tests/sync_server/stand_in.py) as a child process on a free loopback
// port, with its control API. Every wait has a time limit; the process is ended by its id.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velvio::test {

class SyncStandIn {
 public:
  // `tls`: https with a self-signed certificate for 127.0.0.1 (made here with openssl).
  explicit SyncStandIn(bool tls = false) : process_(start(tls)) {
    if (!wait_until([&] { return std::filesystem::exists(dir_ / "port") || !process_.running(); },
                    std::chrono::seconds(20)) ||
        !std::filesystem::exists(dir_ / "port")) {
      throw std::runtime_error("stand-in sync server did not start: " + read_text(dir_ / "err.txt"));
    }
    port_ = std::stoi(read_text(dir_ / "port"));
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One control call; its JSON reply.
  Json control(const std::string& name, const Json& body = Json::object()) {
    return call("POST", "/control/" + name, body);
  }
  Json log() { return call("GET", "/control/log", nullptr); }
  Json state() { return call("GET", "/control/state", nullptr); }
  int64_t register_device(const std::string& uuid) { return control("devices", {{"uuid", uuid}})["id"]; }
  void fault(const Json& rule) { control("faults", rule); }

 private:
  Json call(const std::string& method, const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    // A fault rule can carry a page of tens of MiB, which the stand-in parses slowly on a busy machine.
    client.set_read_timeout(120);
    auto reply = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
    if (!reply || reply->status != 200) throw std::runtime_error("stand-in control call failed: " + path);
    return Json::parse(reply->body);
  }

  ChildProcess start(bool tls) {
    std::vector<std::string> args{std::string(VELVIO_SOURCE_DIR) + "/tests/sync_server/stand_in.py", "--port-file",
                                  (dir_ / "port").string()};
    if (tls) {
      ChildProcess openssl("/usr/bin/openssl",
                           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                           {}, dir_ / "openssl-out.txt", dir_ / "openssl-err.txt");
      if (openssl.wait_exit(std::chrono::seconds(30)) != 0) {
        throw std::runtime_error("openssl could not make a certificate: " + read_text(dir_ / "openssl-err.txt"));
      }
      args.insert(args.end(), {"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()});
    }
    return ChildProcess(VELVIO_PYTHON3, args, {}, dir_ / "out.txt", dir_ / "err.txt");
  }

  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace velvio::test
