// Parser of the data-template file.
#include "services/template/template_file.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/strings.h"

namespace tamri::data_template {
namespace {

// Reads fields off an in-memory file with the short-read errors of a stream reader.
class Reader {
 public:
  // Keeps a view, not a copy, so the bytes passed in must outlive the Reader and the views that
  // Read returns.
  explicit Reader(std::string_view data) : data_(data) {}

  // Takes the next n bytes or fails. With 10 bytes left, Read(16) gives "unexpected EOF"; with
  // none left it gives "EOF". Read(0) succeeds even at the end, which lets a file end with an
  // empty content field.
  Result<std::string_view> Read(size_t n) {
    // pos_ never passes data_.size(), so this subtraction cannot wrap around.
    size_t left = data_.size() - pos_;
    if (n > 0 && left == 0) return Fail("EOF", ErrorKind::Invalid);
    if (left < n) {
      pos_ = data_.size();
      return Fail("unexpected EOF", ErrorKind::Invalid);
    }
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // Builds a big-endian number: the bytes 00 00 01 02 give 258. A width above 8 would push the
  // leading bytes out of the result.
  Result<uint64_t> ReadUint(size_t width) {
    auto b = Read(width);
    if (!b) return Fail(b.error());
    uint64_t v = 0;
    // The bytes must be unsigned: a signed 0xFF would be widened to -1 and set all the higher bits
    // of v.
    for (unsigned char c : *b) v = (v << 8) | c;
    return v;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Surrounding blanks and the NUL bytes a fixed-width field may be padded with.
std::string TrimPadding(std::string_view s) {
  // The explicit length 7 keeps the trailing NUL in the set; without it the view would end before
  // that character.
  constexpr std::string_view kPad(" \t\n\v\f\r\0", 7);
  size_t b = s.find_first_not_of(kPad);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kPad);
  return std::string(s.substr(b, e - b + 1));
}

// Mirror of ReadUint, highest byte first: 258 with width 4 becomes 00 00 01 02. Bits above the
// width are dropped, so callers keep the value in range.
void PutUint(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string TemplateMetadata::GetSchemaVersion() const {
  // "v1.0-7" gives "v1.0", while a plain "v1.0" gives an empty string and so fails the check in
  // ParseTemplateFile.
  size_t dash = Version.find('-');
  if (dash == std::string::npos) return "";
  return Version.substr(0, dash);
}

std::string formatUUID(std::string_view b) {
  std::string hex = HexEncode(b.substr(0, 16));
  // Fewer than 16 input bytes come back as plain hex without dashes, since the cuts below need all
  // 32 digits.
  if (hex.size() != 32) return hex;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Result<TemplateFile> ParseTemplateFile(std::string_view bytes) {
  Reader r(bytes);
  TemplateFile file;
  // Version and count are both read before the version is judged, so input under 36 bytes reports
  // a short read, not an unsupported version.
  auto version = r.Read(32);
  if (!version) return Fail(version.error());
  auto count = r.ReadUint(4);
  if (!count) return Fail(count.error());
  file.Header.Version = TrimPadding(*version);
  file.Header.FileCount = static_cast<uint32_t>(*count);
  if (file.Header.GetSchemaVersion() != kTemplateSchemaVersion)
    return Fail("不支持的数据模版版本", ErrorKind::Invalid);

  // Entries are appended as they are read; the count alone never sizes anything.
  for (uint64_t i = 0; i < *count; ++i) {
    // The reads follow the field order of EncodeTemplateFile; changing one without the other
    // shifts all later fields.
    auto uuid = r.Read(16);
    if (!uuid) return Fail(uuid.error());
    auto checksum = r.Read(32);
    if (!checksum) return Fail(checksum.error());
    auto type = r.ReadUint(1);
    if (!type) return Fail(type.error());
    auto name_len = r.ReadUint(1);
    if (!name_len) return Fail(name_len.error());
    auto name = r.Read(*name_len);
    if (!name) return Fail(name.error());
    auto version_len = r.ReadUint(1);
    if (!version_len) return Fail(version_len.error());
    auto entry_version = r.Read(*version_len);
    if (!entry_version) return Fail(entry_version.error());
    auto content_len = r.ReadUint(4);
    if (!content_len) return Fail(content_len.error());
    auto content = r.Read(*content_len);
    if (!content) return Fail(content.error());

    // The sum covers the content bytes only, not the name, version, type or UUID. It is compared
    // as hex text, so both sides must go through HexEncode.
    std::string sum = Sha256Hex(*content);
    if (sum != HexEncode(*checksum))
      return Fail("上传文件中数据校验和未通过，文件损坏？", ErrorKind::Invalid);
    TemplateEntry e;
    e.UUID = formatUUID(*uuid);
    if (!IsValid(static_cast<int64_t>(*type)))
      return Fail(fmt::format("上传文件中存在不合法type值: {}", *type), ErrorKind::Invalid);
    e.Type = static_cast<int64_t>(*type);
    e.Checksum = std::move(sum);
    e.Name = std::string(*name);
    e.Version = std::string(*entry_version);
    e.Content = std::string(*content);
    file.Content.push_back(std::move(e));
  }
  return file;
}

std::string EncodeTemplateFile(const std::string& version,
                               const std::vector<TemplateEntry>& entries) {
  // The version field is exactly 32 bytes: longer text is cut, shorter text is filled with blanks
  // that TrimPadding removes on reading.
  std::string out = version.substr(0, 32);
  out.resize(32, ' ');
  PutUint(out, entries.size(), 4);
  for (const auto& e : entries) {
    std::string raw;
    std::string hex;
    for (char c : e.UUID)
      if (c != '-') hex.push_back(c);
    HexDecode(hex, &raw);
    // Forces the fixed width whatever was decoded, so the fields after it stay at their expected
    // offsets.
    raw.resize(16, '\0');
    out += raw;
    std::string sum;
    // A Checksum that is given is written without being compared to Content; if it does not match,
    // ParseTemplateFile rejects the result.
    HexDecode(e.Checksum.empty() ? Sha256Hex(e.Content) : e.Checksum, &sum);
    sum.resize(32, '\0');
    out += sum;
    PutUint(out, static_cast<uint64_t>(e.Type), 1);
    // Both lengths are stored in one byte, so the texts are cut to 255 bytes before their sizes
    // are written.
    std::string name = e.Name.substr(0, 255), version_text = e.Version.substr(0, 255);
    PutUint(out, name.size(), 1);
    out += name;
    PutUint(out, version_text.size(), 1);
    out += version_text;
    PutUint(out, e.Content.size(), 4);
    out += e.Content;
  }
  return out;
}

}  // namespace tamri::data_template
