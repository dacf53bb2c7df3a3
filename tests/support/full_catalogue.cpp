// The pass-through file layer behind FullCatalogueDisk; see full_catalogue.h.
#include "support/full_catalogue.h"

#include <sqlite3.h>

#include <atomic>

namespace velvio::test {
namespace {

// Shared by all files opened through the layer, and atomic because connections may write on
// different threads.
std::atomic<bool> disk_full{false};
sqlite3_vfs* system_vfs = nullptr;
// SQLite keeps the pointer it is given at registration, so this must live as long as the process.
sqlite3_vfs layer;

struct File {
  // Must come first: SQLite hands back a sqlite3_file pointer, and real() casts it to File.
  sqlite3_file base;
  sqlite3_file* real;  // the system's file, in the memory right after this one
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int file_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int file_read(sqlite3_file* f, void* data, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), data, n, at); }
int file_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
  // Refused before any byte reaches the file. Reads, truncation, syncs and locks still work, as on
  // a disk that is full but otherwise sound.
  if (disk_full) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), data, n, at);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int file_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int file_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int file_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int file_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int file_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); }
void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return real(f)->pMethods->xFetch(real(f), at, n, out); }
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

// The leading 3 is the interface version, which tells SQLite that the shared memory and fetch
// entries are present. The entries go by position, so their order must match sqlite3_io_methods.
const sqlite3_io_methods methods = {3,           file_close,    file_read,      file_write,       file_truncate, file_sync,
                                    file_size,   file_lock,     file_unlock,    file_reserved,    file_control,  file_sector,
                                    file_characteristics, shm_map, shm_lock, shm_barrier, shm_unmap, fetch, unfetch};

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // SQLite calls xClose after a failed open unless this is null, so it is set only once the
  // system's file has methods to forward to.
  file->base.pMethods = nullptr;
  // Gets system_vfs and not the layer, since the system's xOpen expects its own object.
  const int rc = system_vfs->xOpen(system_vfs, name, file->real, flags, out_flags);
  // The system's files on Linux offer every method the layer forwards (version 3).
  if (file->real->pMethods) file->base.pMethods = &methods;
  return rc;
}

// Runs while static objects are set up. The layer becomes the default, so connections opened later
// without naming a file layer go through it.
const bool installed = [] {
  system_vfs = sqlite3_vfs_find(nullptr);
  if (!system_vfs) return false;
  // The copy keeps the system's other entries, such as deleting files, so these need no
  // forwarding.
  layer = *system_vfs;
  layer.zName = "velvio-test-disk";
  // SQLite allocates this many bytes per file. On a 64-bit build File is two pointers, so the
  // system's file starts at byte 16.
  layer.szOsFile = int(sizeof(File)) + system_vfs->szOsFile;
  layer.xOpen = open_file;
  // The copied link belongs to SQLite's own list, which registration sets anew.
  layer.pNext = nullptr;
  return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
}();

}  // namespace

// Stays false if the layer could not be registered. The switch is one for the whole process and is
// not counted, so the first of two objects to go ends the fault for both.
FullCatalogueDisk::FullCatalogueDisk() { disk_full = installed; }
FullCatalogueDisk::~FullCatalogueDisk() { disk_full = false; }

}  // namespace velvio::test
