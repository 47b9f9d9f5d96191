// Signing tokens at rest: sealed with server.encryptionKey when one is configured (as registry
// passwords are), kept as entered otherwise.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tamri::webhook {

// Whether tokens are sealed; a malformed key is an error.
Result<bool> TokensSealed();
// The value for the token column; an empty token stays empty.
Result<std::string> SealToken(std::string_view token);
// The usable token of a stored value. A sealed value that cannot be opened (damaged, another
// key, or no key configured) is an error, never an empty token.
Result<std::string> OpenToken(std::string_view stored);

}  // namespace tamri::webhook
