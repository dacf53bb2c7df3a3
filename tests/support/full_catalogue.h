#pragma once
// A catalogue on a disk that fills up. Every connection of the test program reaches its files
// through a pass-through layer over SQLite's own file access (installed as the default when the
// program starts); while a FullCatalogueDisk lives, every write through it fails with SQLITE_FULL
// ("database or disk is full"), as on a full disk. Reads go on as before. One at a time.

namespace velvio::test {

class FullCatalogueDisk {
 public:
  FullCatalogueDisk();
  ~FullCatalogueDisk();
  FullCatalogueDisk(const FullCatalogueDisk&) = delete;
  FullCatalogueDisk& operator=(const FullCatalogueDisk&) = delete;
};

}  // namespace velvio::test
