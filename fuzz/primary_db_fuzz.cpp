// Primary package databases are SQLite files downloaded from software sources. The input is
// written to a file that the reader opens as it would a downloaded one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "clients/yum/primary_db.h"

namespace {

// One scratch file per process, rewritten on every input; removed at exit.
const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(dir) + "/tamri-primary-fuzz-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    close(fd);
    static std::string to_remove = tmpl;
    std::atexit([] { unlink(to_remove.c_str()); });
    return tmpl;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchPath();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  close(fd);
  auto db = tamri::yum::OpenPrimaryDB(path);
  if (!db) return 0;
  size_t rows = 0;
  auto r = db->ForEachPackage([&rows](tamri::yum::PackageEntry& e) -> tamri::Result<void> {
    if (e.db == nullptr) std::abort();
    ++rows;
    return {};
  });
  (void)r;
  return 0;
}
