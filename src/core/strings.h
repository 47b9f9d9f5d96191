#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamri {

std::string TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
// Like Split, but trims each piece and drops empty ones.
std::vector<std::string> SplitNonEmpty(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
bool HexDecode(std::string_view hex, std::string* out);
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* out);
// Unpadded base64url.
std::string Base64UrlEncode(std::string_view bytes);
bool Base64UrlDecode(std::string_view text, std::string* out);

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when none does
// (a stray or truncated byte, an overlong form, a surrogate, a value above U+10FFFF).
size_t UTF8SequenceLength(std::string_view s, size_t i);
// True when the text is valid UTF-8 without NUL: what a database text column can hold.
bool IsStorableText(std::string_view s);
// The text with every NUL and every byte of an invalid UTF-8 sequence replaced by U+FFFD.
std::string ToStorableText(std::string_view s);

// Percent-encodes for a query value or form field (like Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);
// Percent-encodes one path segment (like Go's url.PathEscape).
std::string PathEscape(std::string_view s);
// Decodes percent escapes ('+' as blank when `plus_as_space`); false on a bad escape.
bool Unescape(std::string_view s, std::string* out, bool plus_as_space);

}  // namespace tamri
