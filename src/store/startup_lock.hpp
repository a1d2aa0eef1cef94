#pragma once

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

// Instances that start at the same moment on one database take turns: each holds this lock
// while it creates the schema, indexes stored objects and copies the configuration, which
// would otherwise collide (two CREATE TABLE IF NOT EXISTS of one table fail). The lock is held by
// the returned transaction until it is committed or dropped; waiting for it is polled, so that no
// statement or result deadline cuts a long wait short.
core::Result<pg::Transaction> LockStartup(pg::Pool& pool);

}  // namespace store
