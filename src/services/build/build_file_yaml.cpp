// YAML scalar typing and writing for the base-image build configuration. The writer follows the
// usual emitter rules (plain where possible, single quotes for syntax, double quotes for typed
// look-alikes and control characters) without folding long lines.
#include "services/build/build_file_yaml.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tamri::build {
namespace {

// Decides how a string has to be written in YAML so that it reads back unchanged, and assembles
// the build configuration text from such scalars. YamlScalar drives the choice: it decodes the
// text, double-quotes it when a character needs escaping, then asks PlainChangesType about type
// look-alikes and last PlainAllowed about syntax. That order matters, because PlainAllowed reads
// the first and last character and relies on empty text having been dealt with before.
// EncodeBuildConfig passes every variable value through YamlScalar and stops at the first failure.
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

template <typename Pred>
bool AllOf(std::string_view s, Pred pred) {
  // An empty run is no number: for "+" the sign is stripped, nothing is left, and IsIntText
  // answers false.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// A start at or past the end gives 0, so callers need no bounds check of their own.
size_t CountDigits(std::string_view s, size_t from) {
  size_t n = 0;
  while (from + n < s.size() && IsDigit(s[from + n])) ++n;
  return n;
}

// [-+]? ( 0x hex+ | 0o oct+ | 0b bin+ | dec+ )
bool IsIntText(std::string_view s) {
  // The sign goes before the prefix test, so "-0x1F" counts as an integer too.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // A bare "0x" is too short for this branch and fails the decimal test below on its "x".
  if (s.size() > 2 && s[0] == '0') {
    std::string_view digits = s.substr(2);
    switch (s[1]) {
      case 'x':
      case 'X':
        return AllOf(digits, [](char c) {
          return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
      case 'o':
      case 'O':
        return AllOf(digits, [](char c) { return c >= '0' && c <= '7'; });
      case 'b':
      case 'B':
        return AllOf(digits, [](char c) { return c == '0' || c == '1'; });
      // Leading zeros without a known prefix, as in "007", go on to the decimal test and pass.
      default:
        break;
    }
  }
  return AllOf(s, [](char c) { return IsDigit(c); });
}

// [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  // Walks one index through sign, digits, fraction and exponent. Whole numbers such as "12" pass
  // as well, since fraction and exponent are optional.
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = CountDigits(s, i);
  i += whole;
  // Without whole digits a point and at least one digit are required: ".5" passes, "." does not.
  if (whole == 0) {
    if (i >= n || s[i] != '.') return false;
    ++i;
    size_t frac = CountDigits(s, i);
    if (frac == 0) return false;
    i += frac;
  } else if (i < n && s[i] == '.') {
    // After whole digits the fraction may be empty, so "1." is a float.
    ++i;
    i += CountDigits(s, i);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = CountDigits(s, i);
    // An exponent needs digits: "1e3" passes, "1e" and "1e+" fail.
    if (exp == 0) return false;
    i += exp;
  }
  // Leftover text disqualifies the match: "1.2.3" stops at index 3 of 5.
  return i == n;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// YAML 1.1 sexagesimal numbers: [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsBase60Text(std::string_view s) {
  // For "12:30" the digits take the index to 2, the colon and "30" take it to 5, which is the end,
  // so the text counts as a number.
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= n || !IsDigit(s[i])) return false;
  while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < n && s[i] == ':') {
    ++i;
    // A group is two digits when the first is 0 to 5, else a single digit. "1:75" consumes only
    // the 7, and the end check then fails on the 5.
    if (i + 1 < n && s[i] >= '0' && s[i] <= '5' && IsDigit(s[i + 1])) {
      i += 2;
    } else if (i < n && IsDigit(s[i])) {
      i += 1;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == n;
}

// A date, optionally followed by a time: YYYY-M-D then the end, "T", "t" or a blank.
bool LooksLikeTimestamp(std::string_view s) {
  // The shortest match is eight characters, as in "2024-1-2", and the year has exactly four
  // digits.
  if (s.size() < 8 || CountDigits(s, 0) != 4 || s[4] != '-') return false;
  size_t i = 5;
  size_t month = CountDigits(s, i);
  if (month < 1 || month > 2) return false;
  i += month;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  size_t day = CountDigits(s, i);
  if (day < 1 || day > 2) return false;
  i += day;
  // Neither the ranges nor the time are checked, so "2024-99-99" matches too; the only cost is a
  // pair of quotes.
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// Plain texts that some YAML reader (1.1 or 1.2) takes for something other than a string.
bool PlainChangesType(std::string_view s) {
  // PlainScalarIsString takes these for strings, but YAML 1.1 reads them as booleans or, for "<<",
  // as the merge key.
  static constexpr std::array<std::string_view, 17> kOldWords = {
      "y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
      "NO", "on", "On",  "ON",  "off", "Off", "OFF", "<<"};
  if (!PlainScalarIsString(s)) return true;
  for (std::string_view w : kOldWords)
    if (s == w) return true;
  return IsBase60Text(s) || LooksLikeTimestamp(s);
}

// Appends the code points to `out`. On failure `out` may already hold those decoded before the bad
// byte.
bool DecodeUtf8(std::string_view s, std::u32string& out) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, below 0x80, and is refused as overlong.
    static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

// The inverse of DecodeUtf8 without its checks, so the code point must be valid. 0xE9 becomes C3
// A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The characters YAML allows unescaped in a document (line feed included).
bool IsPrintable(char32_t c) {
  // U+0085, U+2028 and U+2029 pass here although they break lines, so callers test IsBreak as
  // well. U+FEFF is excluded and therefore gets escaped.
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsBreak(char32_t c) {
  return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

// Whether the text can stand unquoted as a block-context value. Only called for text without
// breaks and non-printable characters.
bool PlainAllowed(const std::u32string& s) {
  const size_t n = s.size();
  auto blank_or_end = [&](size_t i) { return i >= n || IsBlank(s[i]); };
  // A leading "---" or "..." could be read as a document marker; longer texts such as "---x" are
  // quoted along with them.
  if (n >= 3 &&
      ((s[0] == '-' && s[1] == '-' && s[2] == '-') || (s[0] == '.' && s[1] == '.' && s[2] == '.')))
    return false;
  // Reads both ends unchecked, so the text must not be empty.
  if (IsBlank(s[0]) || IsBlank(s[n - 1])) return false;
  static constexpr std::u32string_view kLeadingIndicators = U"#,[]{}&*!|>'\"%@`";
  if (kLeadingIndicators.find(s[0]) != std::u32string_view::npos) return false;
  // These three are indicators only before a blank or the end: "-v" stays plain, "- v" and "-" do
  // not.
  if ((s[0] == '?' || s[0] == ':' || s[0] == '-') && blank_or_end(1)) return false;
  for (size_t i = 0; i < n; ++i) {
    // "a: b" and "a:" would read as a mapping, while "a:b" stays plain.
    if (s[i] == ':' && blank_or_end(i + 1)) return false;
    if (s[i] == '#' && i > 0 && IsBlank(s[i - 1])) return false;
  }
  return true;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling the quote is the only escape this style has: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string DoubleQuoted(const std::u32string& s) {
  std::string out = "\"";
  for (char32_t c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (IsPrintable(c) && !IsBreak(c)) {
      AppendUtf8(out, c);
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<uint32_t>(c));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(c));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<uint32_t>(c));
    }
  }
  return out + "\"";
}

}  // namespace

bool PlainScalarIsString(std::string_view s) {
  static constexpr std::array<std::string_view, 23> kTyped = {
      "",      "~",     "null",  "Null",  "NULL", "true", "True",  "TRUE",
      "false", "False", "FALSE", ".inf",  ".Inf", ".INF", "+.inf", "+.Inf",
      "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view w : kTyped)
    if (s == w) return false;
  // The list above contains the empty text, so a first character exists here.
  const char c = s[0];
  if (c == '.') return !IsFloatText(s);
  if (IsDigit(c) || c == '+' || c == '-') {
    // Underscores may group digits: "1_000" is tested as "1000" and is an integer.
    std::string plain = WithoutUnderscores(s);
    return !IsIntText(plain) && !IsFloatText(plain);
  }
  return true;
}

bool IsStringScalar(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  // yaml-cpp tags quoted scalars "!" and plain ones "?". Another explicit tag, such as that of an
  // integer, ends in false whatever the text is.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (tag == "?" || tag.empty()) return PlainScalarIsString(node.Scalar());
  return false;
}

Result<std::string> YamlScalar(std::string_view text) {
  std::u32string cps;
  if (!DecodeUtf8(text, cps)) return Fail(fmt::format("不是有效的UTF-8文本: {:?}", text));
  if (text.empty()) return std::string("\"\"");
  for (char32_t c : cps)
    if (!IsPrintable(c) || IsBreak(c) || c == '\t') return DoubleQuoted(cps);
  // Types come before syntax: "1.0" is double-quoted here, "%x" gets single quotes below, and
  // "curl" stays plain.
  if (PlainChangesType(text)) return DoubleQuoted(cps);
  if (!PlainAllowed(cps)) return SingleQuoted(text);
  return std::string(text);
}

Result<std::string> EncodeBuildConfig(const std::string& locale,
                                      const std::vector<std::string>& install_pkgs,
                                      const std::string& timezone) {
  auto locale_text = YamlScalar(locale);
  if (!locale_text) return Fail(locale_text.error());
  std::string out = "locale: " + *locale_text + "\n";
  out += "network:\n    hostname: localhost.localdomain\n    networking: true\n";
  out += "packages:\n    install_pkgs:";
  // A key with nothing after it would read as null instead of an empty list.
  if (install_pkgs.empty()) out += " []";
  out += "\n";
  for (const std::string& name : install_pkgs) {
    auto item = YamlScalar(name);
    if (!item) return Fail(item.error());
    out += "        - " + *item + "\n";
  }
  auto timezone_text = YamlScalar(timezone);
  if (!timezone_text) return Fail(timezone_text.error());
  out += "timezone: " + *timezone_text + "\n";
  return out;
}

}  // namespace tamri::build
