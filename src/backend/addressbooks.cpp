/*
 * Answers address book discovery and property reads, and refuses to create or delete a book with
 * 403. Both reads check access through a view first, then shape the result with one shared record
 * builder and add a sync token made from the book's path and id. The listing gets names and
 * descriptions from the held views themselves, while the read of a single book asks the collection
 * table for them after the access check.
 */
#include <string_view>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "store/collections.hpp"

namespace backend {

namespace {

// Reported to clients (RFC 6352 6.2.3) and held to at PUT.
constexpr std::int64_t kMaxResourceSize = 1000000;

dav::AddressBookCollection collectionRecord(std::string path, std::string name,
                                            std::string description, bool writable) {
  dav::AddressBookCollection c;
  c.Writable = writable;
  c.Path = std::move(path);
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.MaxResourceSize = kMaxResourceSize;
  c.SupportedAddressData = {{"text/vcard", "3.0"}, {"text/vcard", "4.0"}};
  return c;
}

}  // namespace

core::Result<std::string> DBBackend::AddressBookHomeSetPath(const core::Context& ctx) const {
  return acl::Directory::AddressBookHome(prefix, getUsername(ctx));
}

core::Result<std::vector<dav::AddressBookCollection>> DBBackend::ListAddressBooks(
    const core::Context& ctx) const {
  auto listed = view::OpenHeld(*facts, getUsername(ctx), view::Kind::AddressBook, view::Need::Read);
  if (!listed) return core::fail(std::move(listed).error());
  std::vector<dav::AddressBookCollection> out;
  out.reserve(listed->size());
  for (view::HeldView& held : *listed) {
    // Refers into held.view, which the moves of held.name and held.description leave alone, so
    // b.path and b.id can still be read for the token.
    const auto& b = std::get<view::AddressBookView>(held.view);
    out.push_back(collectionRecord(b.path, std::move(held.name), std::move(held.description),
                                   view::MayWrite(b.mode)));
    out.back().SyncToken = addressBookSyncToken(b.path, b.id);
  }
  return out;
}

core::Result<dav::AddressBookCollection> DBBackend::GetAddressBook(const core::Context& ctx,
                                                                   const std::string& path) const {
  // The access check and the table lookup must use the same key, so the slash is added once for
  // both: "/u/book" and "/u/book/" name one book.
  const std::string abPath = core::WithTrailingSlash(path);
  auto book = openAddressBook(ctx, abPath, view::Need::Read);
  if (!book) return core::fail(std::move(book).error());

  auto found = store::CollectionTable::AddressBooks().describe(*pool, abPath);
  if (!found) return core::fail(std::move(found).error());
  // Opening the view and describing the row are separate reads, so the row can be absent even
  // though the open succeeded.
  if (!*found) return core::statusError(404, "address book not found");
  dav::AddressBookCollection b =
      collectionRecord(std::move((*found)->path), std::move((*found)->name),
                       std::move((*found)->description), view::MayWrite(book->mode));
  // Reads b.Path because the path in *found was moved into the record just above.
  b.SyncToken = addressBookSyncToken(b.Path, book->id);
  return b;
}

// Known without reading the book: what GetAddressBook reports whenever the user may read it.
std::int64_t DBBackend::AddressBookSizeLimit(const core::Context& ctx,
                                             const std::string& path) const {
  // Every failed open gives 0, a database error as much as a refusal, since only success or
  // failure is looked at here.
  return openAddressBook(ctx, path, view::Need::Read) ? kMaxResourceSize : 0;
}

core::Result<void> DBBackend::CreateAddressBook(const core::Context&,
                                                const dav::AddressBookCollection&) const {
  return core::statusError(403, "address book creation only via config");
}

core::Result<void> DBBackend::DeleteAddressBook(const core::Context&, const std::string&) const {
  return core::statusError(403, "address book deletion only via config");
}

}  // namespace backend
