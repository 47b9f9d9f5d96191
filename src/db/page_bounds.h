// PageBounds: the LIMIT/OFFSET clause of a page read.
#pragma once

#include <cstdint>
#include <string>

#include "db/db.h"

namespace tamri::db {

// The "LIMIT … OFFSET …" of a page read whose other parameters are already in `params`. The
// first pages at the usual page sizes are written into the text: a statement without parameters
// keeps one plan per connection, while bounds sent as parameters are planned anew on every run
// (PostgreSQL keeps choosing custom plans for them). Other pages send their bounds as
// parameters, so that each connection prepares only a few texts per list.
std::string PageBounds(Params& params, int64_t page, int64_t page_size);

}  // namespace tamri::db
