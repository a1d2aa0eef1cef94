#pragma once

#include <string>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

// The installation's key for readers' entity tags (see ReaderTag): made once, at random, by the
// first instance that starts on the database, and read by every later start.
core::Result<std::string> TagKey(pg::Pool& pool);

}  // namespace store
