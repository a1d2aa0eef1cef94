/*
 * Answers questions about stored collections by picking the calendar or address book table from
 * the kind and passing the query to it over the shared pool.
 */
#include "view/store_facts.hpp"

#include "store/collections.hpp"

namespace view {

namespace {

const store::CollectionTable& tableOf(Kind kind) {
  return kind == Kind::Calendar ? store::CollectionTable::Calendars()
                                : store::CollectionTable::AddressBooks();
}

}  // namespace

// Keeps two outcomes apart: a failed lookup is an error, while a path with no collection is a
// success holding an empty optional.
core::Result<std::optional<Facts::Collection>> StoreFacts::find(Kind kind,
                                                                const std::string& path) const {
  auto found = tableOf(kind).find(*pool_, path);
  if (!found) return core::fail(std::move(found).error());
  if (!*found) return std::optional<Collection>();
  // The row is local to this call, so the owner's name can be moved out of it.
  return std::optional<Collection>(Collection{(*found)->id, std::move((*found)->ownerName)});
}

core::Result<std::optional<std::string>> StoreFacts::grantMode(Kind kind, std::int64_t id,
                                                               const std::string& userName) const {
  return tableOf(kind).grantMode(*pool_, id, userName);
}

core::Result<std::vector<store::Holding>> StoreFacts::held(Kind kind,
                                                           const std::string& userName) const {
  return tableOf(kind).heldBy(*pool_, userName);
}

}  // namespace view
