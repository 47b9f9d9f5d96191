// Password hashing (bcrypt) and checking.
#pragma once

#include <string>

#include "core/error.h"

namespace tamri::user {

// A bcrypt hash (cost 10). Passwords longer than 72 bytes are refused, never truncated.
Result<std::string> HashPassword(const std::string& password);
// Verifies $2a$, $2b$ and $2y$ hashes in constant time.
bool CheckPassword(const std::string& hash, const std::string& password);

}  // namespace tamri::user
