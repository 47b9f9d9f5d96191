// YAML scalar rules of the base-image build configuration: which scalars of a template read as
// strings, and how a string is written so that any YAML reader gets the same string back.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamri::build {

// True when an unquoted, untagged scalar with this text is a string, as a YAML 1.2 core-schema
// reader types it: not null ("", "~", null), not a boolean (true, false in three spellings), not
// an integer (decimal, 0x, 0o, 0b, underscores allowed) and not a float (.5, 1e3, .inf, .nan).
bool PlainScalarIsString(std::string_view text);

// True when the node is a scalar read as a string: quoted, tagged !!str, or plain with
// PlainScalarIsString text.
bool IsStringScalar(const YAML::Node& node);

// The string as a block-context YAML scalar: plain when that reads back as the same string in
// YAML 1.1 and 1.2 readers; double-quoted when the plain text would change type (true, 1.0, null,
// yes, 12:30, 2024-01-02, an empty string); single-quoted when the plain text would change the
// document's syntax (a leading indicator such as "%", "- ", ": ", " #", blanks at either end);
// double-quoted with escapes when it holds line breaks, tabs or other non-printable characters.
// Lines are never folded. Fails on text that is not valid UTF-8.
Result<std::string> YamlScalar(std::string_view text);

// The whole build configuration document with its fixed keys in lexical order, four-space
// indentation and block sequences (an empty install list is written "[]").
Result<std::string> EncodeBuildConfig(const std::string& locale,
                                      const std::vector<std::string>& install_pkgs,
                                      const std::string& timezone);

}  // namespace tamri::build
