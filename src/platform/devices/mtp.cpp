// MTP on libmtp: detection, and opened devices for the scan and the fetch. LIBMTP_Init runs once
// per process and the library's debug output stays off. A device is opened only under its claim.
#include "platform/devices/mtp.h"

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <libmtp.h>

namespace velvio::platform::devices {
namespace {

// Guards `claimed`, the ids held at this moment, which all clients and threads of the process
// share.
std::mutex claims_mutex;
std::set<std::string> claimed;

// Called by the RawDevices constructor, which both detect() and open() go through before any other
// library call. Threads arriving together wait in call_once until the first has finished.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    LIBMTP_Set_Debug(0);
    LIBMTP_Init();
  });
}

// A text the library allocated, taken over and freed; none when null or empty.
std::optional<std::string> take_text(char* text) {
  std::optional<std::string> out;
  if (text && *text) out = text;
  free(text);
  return out;
}

// The counterpart of take_text for text that stays the library's: it is copied and must not be
// freed here.
std::optional<std::string> entry_text(const char* text) {
  if (text && *text) return std::string(text);
  return std::nullopt;
}

// The raw devices of the bus, freed with the object.
struct RawDevices {
  LIBMTP_raw_device_t* list = nullptr;
  int count = 0;
  RawDevices() {
    init_library();
    const LIBMTP_error_number_t rc = LIBMTP_Detect_Raw_Devices(&list, &count);
    // An empty bus is a normal answer, not an error: the count of 0 makes the loops in detect()
    // and open() do nothing.
    if (rc == LIBMTP_ERROR_NO_DEVICE_ATTACHED) {
      count = 0;
      return;
    }
    if (rc != LIBMTP_ERROR_NONE) {
      // The destructor does not run when a constructor throws, so the list has to be freed here.
      free(list);
      list = nullptr;
      throw DeviceError(fmt::format("libmtp cannot search the USB bus (error {})", static_cast<int>(rc)));
    }
  }
  ~RawDevices() { free(list); }
  // A copy would free the same list twice.
  RawDevices(const RawDevices&) = delete;
  RawDevices& operator=(const RawDevices&) = delete;
};

// Ids are written in lower-case hex padded to four digits, bus and device number in decimal.
// open() finds a device by comparing this text, so it must come out the same as in detect().
std::string raw_device_id(const LIBMTP_raw_device_t& r) {
  return fmt::format("{:04x}:{:04x}@{}:{}", r.device_entry.vendor_id, r.device_entry.product_id, r.bus_location,
                     r.devnum);
}

// The library's error stack as one text, emptied afterwards.
std::string error_text(LIBMTP_mtpdevice_t* device, std::string_view fallback) {
  // Messages are joined in stack order: "a" and "b" give "a; b". The text is copied before the
  // stack is cleared, since clearing frees the entries; the fallback is used when no entry had a
  // text.
  std::string text;
  for (LIBMTP_error_t* e = LIBMTP_Get_Errorstack(device); e; e = e->next) {
    if (!e->error_text) continue;
    if (!text.empty()) text += "; ";
    text += e->error_text;
  }
  LIBMTP_Clear_Errorstack(device);
  return text.empty() ? std::string(fallback) : text;
}

// The library gives parent 0 for objects at the top of a storage. It is turned into
// kMtpStorageTop, the value children() takes for the top, so a parent_id can be passed straight
// back. A missing name becomes an empty text.
MtpObject object_of(const LIBMTP_file_t& f) {
  return MtpObject{f.item_id,
                   f.storage_id,
                   f.parent_id == 0 ? kMtpStorageTop : f.parent_id,
                   f.filename ? f.filename : "",
                   f.filetype == LIBMTP_FILETYPE_FOLDER,
                   f.filesize,
                   static_cast<int64_t>(f.modificationdate)};
}

class LibMtpDevice : public MtpDevice {
 public:
  // Takes over both the claim and the opened device.
  LibMtpDevice(std::unique_ptr<MtpClaim> claim, LIBMTP_mtpdevice_t* device) : claim_(std::move(claim)), device_(device) {}
  // The body runs before the members are destroyed, so the device is released while claim_ still
  // holds its id. Another task can get the claim only after that.
  ~LibMtpDevice() override { LIBMTP_Release_Device(device_); }

  std::vector<MtpStorage> storages() override {
    if (LIBMTP_Get_Storage(device_, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) {
      throw DeviceError(error_text(device_, "the device's storages cannot be read"));
    }
    std::vector<MtpStorage> out;
    // This list belongs to the device and is freed with it, so it is copied here and not destroyed
    // as in children().
    for (LIBMTP_devicestorage_t* s = device_->storage; s; s = s->next) {
      out.push_back({s->id, s->StorageDescription ? s->StorageDescription : ""});
    }
    return out;
  }

  std::vector<MtpObject> children(uint32_t storage_id, uint32_t parent) override {
    // Errors left by an earlier call would otherwise make an empty folder look like a failure
    // below.
    LIBMTP_Clear_Errorstack(device_);
    LIBMTP_file_t* list = LIBMTP_Get_Files_And_Folders(device_, storage_id, parent);
    std::vector<MtpObject> out;
    while (list) {
      // Read before the entry is destroyed, as the pointer goes with it.
      LIBMTP_file_t* next = list->next;
      out.push_back(object_of(*list));
      LIBMTP_destroy_file_t(list);
      list = next;
    }
    // An empty answer is either an empty folder or a failure; the error stack tells them apart.
    if (out.empty() && LIBMTP_Get_Errorstack(device_)) throw DeviceError(error_text(device_, "listing failed"));
    return out;
  }

  std::optional<MtpObject> object(uint32_t id) override {
    LIBMTP_file_t* f = LIBMTP_Get_Filemetadata(device_, id);
    // A failed look-up gives none, just like a missing object. Its errors are cleared so that they
    // do not turn up in the text of a later DeviceError.
    LIBMTP_Clear_Errorstack(device_);
    if (!f) return std::nullopt;
    MtpObject out = object_of(*f);
    LIBMTP_destroy_file_t(f);
    return out;
  }

  void read_object(uint32_t id, const std::function<bool(const char*, size_t)>& sink) override {
    // The library takes a plain function pointer, so the handler cannot capture anything; the sink
    // and the stop flag reach it through `priv`. The context can live on the stack because the
    // transfer ends before this method returns.
    struct Context {
      const std::function<bool(const char*, size_t)>* sink;
      bool stopped = false;
    } context{&sink};
    const MTPDataPutFunc put = [](void*, void* priv, uint32_t length, unsigned char* data, uint32_t* taken) -> uint16_t {
      auto* c = static_cast<Context*>(priv);
      if (!(*c->sink)(reinterpret_cast<const char*>(data), length)) {
        c->stopped = true;
        return LIBMTP_HANDLER_RETURN_CANCEL;
      }
      *taken = length;
      return LIBMTP_HANDLER_RETURN_OK;
    };
    const int rc = LIBMTP_Get_File_To_Handler(device_, id, put, &context, nullptr, nullptr);
    // Tested before rc, because a transfer cancelled by the sink must not be reported as a failed
    // one.
    if (context.stopped) {
      LIBMTP_Clear_Errorstack(device_);
      return;
    }
    if (rc != 0) throw DeviceError(error_text(device_, "the transfer failed"));
  }

 private:
  std::unique_ptr<MtpClaim> claim_;
  LIBMTP_mtpdevice_t* device_;
};

class LibMtpClient : public MtpClient {
 public:
  std::vector<MtpDeviceEntry> detect() override {
    RawDevices raw;
    std::vector<MtpDeviceEntry> devices;
    for (int i = 0; i < raw.count; ++i) {
      LIBMTP_raw_device_t& r = raw.list[i];
      MtpDeviceEntry entry;
      entry.id = raw_device_id(r);
      // Names from the device itself when we may open it, else from libmtp's device table.
      if (auto claim = claim_mtp_device(entry.id)) {
        if (LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&r)) {
          entry.friendly_name = take_text(LIBMTP_Get_Friendlyname(device));
          entry.manufacturer = take_text(LIBMTP_Get_Manufacturername(device));
          entry.description = take_text(LIBMTP_Get_Modelname(device));
          LIBMTP_Release_Device(device);
        }
      }
      // The order matters: the friendly name falls back on the description, which must have its
      // own fallback first. A device that answers nothing shows the table's product name in both.
      if (!entry.description) entry.description = entry_text(r.device_entry.product);
      if (!entry.friendly_name) entry.friendly_name = entry.description;
      if (!entry.manufacturer) entry.manufacturer = entry_text(r.device_entry.vendor);
      devices.push_back(std::move(entry));
    }
    return devices;
  }

  std::unique_ptr<MtpDevice> open(const std::string& id) override {
    // The bus is searched again, so an id from an earlier detect() is found only while the device
    // keeps its place there.
    RawDevices raw;
    for (int i = 0; i < raw.count; ++i) {
      if (raw_device_id(raw.list[i]) != id) continue;
      auto claim = claim_mtp_device(id);
      if (!claim) throw DeviceError("the device is in use by another task");
      LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&raw.list[i]);
      // Throwing here destroys `claim`, which frees the id for the next attempt.
      if (!device) throw DeviceError("the device refused to open (is another program holding it?)");
      return std::make_unique<LibMtpDevice>(std::move(claim), device);
    }
    throw DeviceError(fmt::format("no MTP device {}", id));
  }
};

}  // namespace

// Erases the id without checking who entered it, so a claim should come from claim_mtp_device and
// not be built directly.
MtpClaim::~MtpClaim() {
  std::lock_guard lock(claims_mutex);
  claimed.erase(id_);
}

std::unique_ptr<MtpClaim> claim_mtp_device(const std::string& id) {
  std::lock_guard lock(claims_mutex);
  // insert reports false when the id is already there; the caller gets null at once and does not
  // wait.
  if (!claimed.insert(id).second) return nullptr;
  return std::make_unique<MtpClaim>(id);
}

std::unique_ptr<MtpDetector> make_libmtp_detector() { return std::make_unique<LibMtpClient>(); }

// Clients hold no state of their own; several of them still exclude each other through the shared
// claims.
std::unique_ptr<MtpClient> make_libmtp_client() { return std::make_unique<LibMtpClient>(); }

}  // namespace velvio::platform::devices
