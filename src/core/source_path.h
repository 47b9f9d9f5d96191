// Source file names as logs show them.
#pragma once

#include <string_view>

namespace tamri {

// A source file's path relative to the repository root (src/..., tests/...).
std::string_view RelativeSource(const char* file);

}  // namespace tamri
