// The data-template file format: parsing and checking its header, entries and checksum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamri::data_template {

// Build types a template is for.
enum TemplateBuildType : int64_t { BaseImage = 1, AppImage = 2 };
inline bool IsValid(int64_t type) { return type == BaseImage || type == AppImage; }

// The file header.
struct TemplateMetadata {
  std::string Version;     // the header version without surrounding blanks
  uint32_t FileCount = 0;  // entry count as written in the file (not trusted)
  // The text before the first "-" of Version; empty when there is no "-".
  std::string GetSchemaVersion() const;
};

struct TemplateEntry {
  std::string UUID;      // 8-4-4-4-12 lower-case hexadecimal
  std::string Checksum;  // SHA-256 of Content, 64 lower-case hexadecimal characters
  std::string Name;
  std::string Version;
  int64_t Type = 0;
  std::string Content;
};

struct TemplateFile {
  TemplateMetadata Header;
  std::vector<TemplateEntry> Content;
};

// The only file format version understood.
inline constexpr const char* kTemplateSchemaVersion = "v1.0";

// Reads a template file (big-endian): a 32-byte version, a 4-byte entry count, then per entry
// the UUID's 16 bytes, the content's SHA-256 (32 bytes), a type byte, a 1-byte name length and
// name, a 1-byte version length and version, a 4-byte content length and content. The count
// and lengths are not trusted: entries are read one by one and the first short read ends parsing
// with "EOF" (nothing left) or "unexpected EOF" (part of a field left). Bytes after the last
// entry are ignored.
Result<TemplateFile> ParseTemplateFile(std::string_view bytes);

// The 16 raw bytes of a UUID as its 36-character text.
std::string formatUUID(std::string_view bytes16);

// Writes entries in the file format; Checksum is computed from Content when empty. For tools
// and tests that produce template files.
std::string EncodeTemplateFile(const std::string& version,
                               const std::vector<TemplateEntry>& entries);

}  // namespace tamri::data_template
