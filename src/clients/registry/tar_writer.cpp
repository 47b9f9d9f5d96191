/*
 * Streams a tar archive to a file descriptor through a 1 MiB buffer. Each entry is a header block,
 * its data and zero padding up to a 512-byte boundary; Begin, Write and End produce these in turn,
 * and Add does all three for content already in memory. All bytes pass through Put, which buffers
 * small pieces and sends large ones on directly. Calls must run Create, entries one after another,
 * then Finish; in_entry_ and entry_left_ catch an entry opened twice, overfilled or closed short.
 */
#include "clients/registry/tar_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamri::registry_client {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kBufferBytes = 1 << 20;

// Zero-padded octal: width 8 and value 0644 give "0000644" and the NUL. The caller must pass a
// value that fits width - 1 digits, as further digits would be cut off.
void Octal(char* field, size_t width, uint64_t value) {
  // width includes the terminating NUL.
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

Error Errno(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

TarWriter::~TarWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> TarWriter::Create(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail(Errno("open", path));
  // Set only after a successful open, so that Remove cannot delete a file this writer never
  // opened.
  path_ = path;
  buf_.reserve(kBufferBytes);
  return {};
}

Result<void> TarWriter::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> TarWriter::Flush() {
  auto r = WriteAll(std::string_view(buf_.data(), buf_.size()));
  buf_.clear();
  return r;
}

Result<void> TarWriter::Put(std::string_view data) {
  // A piece as large as the buffer goes to the file as it is, saving a copy.
  if (data.size() >= kBufferBytes / 2) {
    // What is buffered is older than this piece and must reach the file first.
    if (auto r = Flush(); !r) return r;
    return WriteAll(data);
  }
  while (!data.empty()) {
    size_t room = kBufferBytes - buf_.size();
    size_t n = std::min(room, data.size());
    buf_.insert(buf_.end(), data.data(), data.data() + n);
    data.remove_prefix(n);
    if (buf_.size() == kBufferBytes)
      if (auto r = Flush(); !r) return r;
  }
  return {};
}

Result<void> TarWriter::Header(std::string_view name, int64_t size, char type) {
  char h[kBlock] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  Octal(h + 100, 8, 0644);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  // Eleven octal digits end at 8^11 - 1 = 2^33 - 1, so 8 GiB is the first size that needs the
  // other form.
  if (static_cast<uint64_t>(size) < (uint64_t{1} << 33)) {
    Octal(h + 124, 12, static_cast<uint64_t>(size));
  } else {
    // Base-256: a set high bit, then the size big-endian in the rest of the field.
    auto v = static_cast<uint64_t>(size);
    for (int i = 135; i > 124; --i, v >>= 8) h[i] = static_cast<char>(v & 0xff);
    h[124] = static_cast<char>(0x80);
  }
  Octal(h + 136, 12, 0);
  // The checksum is defined over the header with its own field read as spaces; it is then stored
  // as six octal digits, a NUL and a space.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  Octal(h + 148, 7, sum);
  h[155] = ' ';
  return Put(std::string_view(h, kBlock));
}

Result<void> TarWriter::Begin(std::string_view name, int64_t size) {
  if (fd_ < 0 || in_entry_) return Fail("tar: entry begun out of order");
  if (name.size() > 100) {
    // A PAX extended header carries the full name; the record counts its own length digits.
    std::string body = fmt::format(" path={}\n", name);
    size_t len = body.size();
    // Adding the digits can lengthen the number itself: a 990-byte name gives a 997-byte body, 3
    // digits make 1000, so 4 are used and the record says 1001.
    size_t digits = std::to_string(len).size();
    while (std::to_string(len + digits).size() != digits) ++digits;
    std::string record = std::to_string(len + digits) + body;
    if (auto r = Header("././@PaxHeader", static_cast<int64_t>(record.size()), 'x'); !r) return r;
    if (auto r = Put(record); !r) return r;
    if (auto r = Put(std::string(kBlock - record.size() % kBlock, '\0')); !r) return r;
  }
  if (auto r = Header(name, size, '0'); !r) return r;
  in_entry_ = true;
  entry_left_ = size;
  entry_size_ = size;
  return {};
}

Result<void> TarWriter::Write(std::string_view data) {
  if (!in_entry_ || static_cast<int64_t>(data.size()) > entry_left_)
    return Fail("tar: more data than the entry's size");
  entry_left_ -= static_cast<int64_t>(data.size());
  return Put(data);
}

Result<void> TarWriter::End() {
  if (!in_entry_ || entry_left_ != 0) return Fail("tar: entry ended before its size was written");
  in_entry_ = false;
  // A 700-byte entry fills 188 bytes of its second block and gets 324 zeros.
  size_t pad = static_cast<size_t>(entry_size_ % static_cast<int64_t>(kBlock));
  if (pad != 0) return Put(std::string(kBlock - pad, '\0'));
  return {};
}

Result<void> TarWriter::Add(std::string_view name, std::string_view content) {
  if (auto r = Begin(name, static_cast<int64_t>(content.size())); !r) return r;
  if (auto r = Write(content); !r) return r;
  return End();
}

Result<void> TarWriter::Finish() {
  if (fd_ < 0 || in_entry_) return Fail("tar: archive finished out of order");
  if (auto r = Put(std::string(2 * kBlock, '\0')); !r) return r;
  if (auto r = Flush(); !r) return r;
  int fd = fd_;
  // Given up before the close, so that neither Remove nor the destructor closes the descriptor a
  // second time, whatever close returns.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Errno("close", path_));
  return {};
}

void TarWriter::Remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tamri::registry_client
