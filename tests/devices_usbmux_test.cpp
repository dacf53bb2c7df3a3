// The libusbmuxd client against a stand-in usbmuxd on a UNIX socket made by the test: the device
// list (one phone over USB and over the network), pair records read and refused, and an absent
// daemon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "platform/devices/ios_client.h"
#include "services/devices/devices_ios.h"
#include "support/temp_dir.h"

namespace velvio::test {
namespace {

namespace dev = platform::devices;

// usbmuxd's framing: a 16-byte little-endian header (length, version 1, message 8 = plist, tag)
// and an XML property list. Each connection carries one request.
class FakeUsbmuxd {
 public:
  // Bind and listen finish before the thread starts and before the constructor returns, so a
  // client may connect at once: its connection waits in the backlog until serve() accepts it. The
  // path must fit in sun_path with its terminating zero, which the zeroed struct supplies.
  explicit FakeUsbmuxd(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag is set before shutdown() wakes the thread from a blocking
  // accept4(), so the loop ends either way. The descriptor is closed only after the join, so the
  // thread cannot call accept on a closed or reused number.
  ~FakeUsbmuxd() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::vector<std::string> requests;  // the MessageType of each request, in order

 private:
  // A stream socket may deliver a message in pieces, so this reads on until n bytes are in. It
  // returns false when the peer closes early or the read fails; n == 0 succeeds without reading.
  static bool read_all(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Builds one entry of the device list. A node set into a dictionary belongs to that dictionary,
  // so the caller owns just the returned entry, and freeing the reply that holds it frees the
  // rest.
  static plist_t device(uint32_t id, const char* type, const char* udid) {
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, "ConnectionType", plist_new_string(type));
    plist_dict_set_item(props, "DeviceID", plist_new_uint(id));
    plist_dict_set_item(props, "SerialNumber", plist_new_string(udid));
    plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
    if (std::strcmp(type, "Network") == 0) {
      const char address[16] = {16, 2, 0, 0, 127, 0, 0, 1};
      plist_dict_set_item(props, "NetworkAddress", plist_new_data(address, sizeof address));
    } else {
      plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000));
    }
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "DeviceID", plist_new_uint(id));
    plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(entry, "Properties", props);
    return entry;
  }

  // Runs on the server thread. The request stays the caller's; the returned reply must be freed by
  // the caller.
  plist_t answer(plist_t request) {
    char* type = nullptr;
    // The string comes back as an allocated copy. Without a MessageType the pointer stays null,
    // the message becomes empty and the last branch answers it.
    plist_get_string_val(plist_dict_get_item(request, "MessageType"), &type);
    const std::string message = type ? type : "";
    free(type);
    // Recorded before the reply is written, so once the client has its answer the request is
    // already in the list.
    requests.push_back(message);
    plist_t reply = plist_new_dict();
    if (message == "ListDevices") {
      plist_t list = plist_new_array();
      // Both entries carry the same serial number but differ in DeviceID, 3 and 4, so a client
      // that merged them by serial number would return one entry and fail the test.
      plist_array_append_item(list, device(3, "USB", "00008030-001A2B3C4D5E6F70"));
      plist_array_append_item(list, device(4, "Network", "00008030-001A2B3C4D5E6F70"));
      plist_dict_set_item(reply, "DeviceList", list);
    } else if (message == "ReadPairRecord") {
      char* udid = nullptr;
      plist_get_string_val(plist_dict_get_item(request, "PairRecordID"), &udid);
      if (udid && std::strcmp(udid, "00008030-001A2B3C4D5E6F70") == 0) {
        plist_t record = plist_new_dict();
        plist_dict_set_item(record, "HostID", plist_new_string("11111111-2222-3333-4444-555555555555"));
        plist_dict_set_item(record, "SystemBUID", plist_new_string("AAAA"));
        plist_dict_set_item(record, "HostPrivateKey", plist_new_data("secret", 6));
        char* xml = nullptr;
        uint32_t len = 0;
        // The record travels as a property list inside a property list: its XML becomes the data
        // value of PairRecordData. That value holds its own copy, so the buffer and the record can
        // be freed here.
        plist_to_xml(record, &xml, &len);
        plist_dict_set_item(reply, "PairRecordData", plist_new_data(xml, len));
        free(xml);
        plist_free(record);
      } else {
        plist_dict_set_item(reply, "MessageType", plist_new_string("Result"));
        plist_dict_set_item(reply, "Number", plist_new_uint(2));
      }
      free(udid);
    } else {
      // Connect ends up here too, which is how the second test gets its refused service
      // connection.
      plist_dict_set_item(reply, "MessageType", plist_new_string("Result"));
      plist_dict_set_item(reply, "Number", plist_new_uint(1));
    }
    return reply;
  }

  // Serves one connection at a time and closes it after one reply, so requests are recorded in the
  // order they were served.
  void serve() {
    while (!stop_) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      uint32_t header[4];
      // The length in the header includes the header itself. A value below 16 would wrap around in
      // the subtraction below and ask for a huge body, so such a message is dropped without a
      // reply.
      if (read_all(client, header, sizeof header) && header[0] >= sizeof header) {
        std::string body(header[0] - sizeof header, '\0');
        if (read_all(client, body.data(), body.size())) {
          plist_t request = nullptr;
          plist_from_xml(body.data(), static_cast<uint32_t>(body.size()), &request);
          plist_t reply = request ? answer(request) : plist_new_dict();
          char* xml = nullptr;
          uint32_t len = 0;
          plist_to_xml(reply, &xml, &len);
          // The announced length again counts both parts: 400 bytes of XML are sent as length 416.
          // The tag is copied from the request so that the client can match the reply to it.
          const uint32_t out[4] = {static_cast<uint32_t>(sizeof out + len), 1, 8, header[3]};
          (void)!write(client, out, sizeof out);
          (void)!write(client, xml, len);
          free(xml);
          plist_free(reply);
          plist_free(request);
        }
      }
      close(client);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(UsbmuxClient, ListsEveryEntryAndReadsPairRecordsFromAFakeDaemon) {
  TempDir dir;
  const std::string socket_path = (dir / "usbmuxd").string();
  FakeUsbmuxd daemon(socket_path);
  // libusbmuxd takes the daemon's address from this variable, so it has to be set before the
  // client connects; otherwise the test would talk to the machine's own daemon.
  ScopedEnv address("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_path).c_str());
  auto client = dev::make_usbmux_client();

  auto session = client->connect();
  const auto entries = session->list_devices();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].udid, "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(entries[0].device_id, 3u);
  EXPECT_EQ(entries[0].connection, dev::UsbmuxConnection::Usb);
  EXPECT_EQ(entries[1].device_id, 4u);
  EXPECT_EQ(entries[1].connection, dev::UsbmuxConnection::Network);

  EXPECT_NO_THROW(session->check_pair_record("00008030-001A2B3C4D5E6F70"));
  EXPECT_THROW(session->check_pair_record("0000DEAD"), dev::DeviceError);

  const auto records = services::list_ios_devices(*client);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "ios:00008030-001A2B3C4D5E6F70");
  // The id is built from the serial number and not from the DeviceID, so the USB and network
  // entries share it.
  EXPECT_EQ(records[1].id, records[0].id);
  // Only reads: nothing was saved, deleted or paired.
  for (const auto& r : daemon.requests) EXPECT_TRUE(r == "ListDevices" || r == "ReadPairRecord") << r;
}

TEST(UsbmuxClient, NeverPairsAndStopsWithoutARecord) {
  TempDir dir;
  const std::string socket_path = (dir / "usbmuxd").string();
  FakeUsbmuxd daemon(socket_path);
  ScopedEnv address("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_path).c_str());
  auto client = dev::make_usbmux_client();
  NullEventSink events;
  // A device without a record: refused before any connection to the device is asked for.
  try {
    services::list_dcim_photos(*client, "0000DEAD", events);
    // Reached only if nothing was thrown. An exception of a type other than Error is not caught
    // here and fails the test as well.
    ADD_FAILURE() << "listed a device without a pair record";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No pairing record. Please trust this computer on your device.");
  }
  // The exact list shows where the call stops: it asks for the pair record even though this id is
  // not in the fake's device list, and sends no Connect.
  EXPECT_EQ(daemon.requests, (std::vector<std::string>{"ListDevices", "ReadPairRecord"}));
  // A device whose service connection usbmuxd refuses: the AFC failure, and still no pairing.
  auto session = client->connect();
  EXPECT_THROW(session->connect_afc({3, "00008030-001A2B3C4D5E6F70", "Velvio"}), dev::DeviceError);
  for (const auto& r : daemon.requests) {
    EXPECT_TRUE(r == "ListDevices" || r == "ReadPairRecord" || r == "Connect") << r;
  }
}

TEST(UsbmuxClient, AbsentDaemonGivesNoDevices) {
  TempDir dir;
  ScopedEnv address("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "none").string()).c_str());
  auto client = dev::make_usbmux_client();
  // The same failure shows in two ways: connect() throws, while the listing service turns it into
  // an empty list.
  EXPECT_THROW(client->connect(), dev::DeviceError);
  EXPECT_TRUE(services::list_ios_devices(*client).empty());
}

}  // namespace
}  // namespace velvio::test
