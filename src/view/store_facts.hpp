/*
 * Declares the database-backed answer to the questions a view asks about collections, their grants
 * and their holders.
 */
#pragma once

#include <memory>

#include "pg/pg.hpp"
#include "view/view.hpp"

namespace view {

// The Facts of the stored collection tables.
class StoreFacts final : public Facts {
 public:
  explicit StoreFacts(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  core::Result<std::optional<Collection>> find(Kind kind, const std::string& path) const override;
  core::Result<std::optional<std::string>> grantMode(Kind kind, std::int64_t id,
                                                     const std::string& userName) const override;
  core::Result<std::vector<store::Holding>> held(Kind kind,
                                                 const std::string& userName) const override;

 private:
  // Shared, so the pool lives at least as long as this object; the methods dereference it without
  // a test, so it must not be null.
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace view
