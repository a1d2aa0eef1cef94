#pragma once

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

// Creates the tables that are missing and adds what later versions added to existing ones (the
// uid columns and their unique indexes), all idempotent: a table that exists is left as it is.
// Errors read "failed to execute schema query: <the database's text>".
core::Result<void> InitSchema(pg::Pool& pool);

}  // namespace store
