// The declarative table of configuration keys (section, key, command-line option, default,
// meaning and record field) and the conversions of a value into its field. Internal to the
// configuration files of src/core.
#pragma once

#include <toml++/toml.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"

namespace tamri::config_keys {

enum class KeyType { Text, Int, Int64, Bool, List };

// One configuration key: where it sits in the file, its command-line option, its default and
// the record field it fills.
struct KeyDesc {
  const char* section;  // empty for a top-level key
  const char* key;
  const char* long_opt;
  const char* short_opt;  // may be empty
  const char* help;
  KeyType type;
  const char* def;  // default text, or nullptr for none
  std::function<void*(Config&)> field;
};

// Every key, in the order of the options and the README table.
const std::vector<KeyDesc>& Keys();

// "section.key", or the key alone at the top level.
std::string FullKey(const KeyDesc& d);

// A table entry whose name matches regardless of case.
const toml::node* FindIgnoreCase(const toml::table& t, std::string_view key);
// The decoder's name of a TOML value's type, for messages.
const char* TomlTypeName(const toml::node& n);
// A scalar TOML value as text.
std::string NodeText(const toml::node& n);

// Converts a text (from an option or a default) into the field; false with `err` filled when the
// text does not fit the type.
bool SetFromText(const KeyDesc& d, Config& cfg, const std::string& text, std::string* err);
// Fills the field from a TOML value, with the weak conversions of a typical config decoder.
bool SetFromToml(const KeyDesc& d, Config& cfg, const toml::node& n, std::string* err);

}  // namespace tamri::config_keys
