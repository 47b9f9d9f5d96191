#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamri::registry_client {

// Writes a tar archive (POSIX ustar; PAX headers for long names, base-256 sizes past 8 GiB)
// straight to a file through a fixed buffer, so an entry of any size passes with bounded
// memory. Entries are regular files, mode 0644, owned by root, time zero.
class TarWriter {
 public:
  TarWriter() = default;
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Creates (or truncates) the file.
  Result<void> Create(const std::string& path);
  // A whole entry.
  Result<void> Add(std::string_view name, std::string_view content);
  // An entry whose `size` bytes follow through Write and end with End.
  Result<void> Begin(std::string_view name, int64_t size);
  Result<void> Write(std::string_view data);
  Result<void> End();
  // Writes the end-of-archive blocks and closes the file.
  Result<void> Finish();
  // Closes and deletes the file, if one was created.
  void Remove();

 private:
  Result<void> Header(std::string_view name, int64_t size, char type);
  Result<void> Put(std::string_view data);
  Result<void> Flush();
  Result<void> WriteAll(std::string_view data);

  std::string path_;
  int fd_ = -1;
  std::vector<char> buf_;
  int64_t entry_left_ = 0;
  int64_t entry_size_ = 0;
  bool in_entry_ = false;
};

}  // namespace tamri::registry_client
