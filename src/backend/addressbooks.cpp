#include <optional>
#include <string_view>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"

namespace backend {

namespace {

constexpr std::string_view kSelectAddressBookOwner =
    "SELECT a.id, u.name FROM addressbooks a JOIN users u ON a.owner_id = u.id "
    "WHERE a.path = $1";

constexpr std::string_view kSelectAddressBookGrant =
    "SELECT mode FROM addressbook_access WHERE addressbook_id = $1 "
    "AND user_id = (SELECT id FROM users WHERE name = $2)";

// Owned or granted (any mode); a book both owned and granted comes once.
constexpr std::string_view kSelectVisibleAddressBooks =
    "SELECT path, name, COALESCE(description, ''), "
    "owner_id = (SELECT id FROM users WHERE name = $1) OR id IN "
    "(SELECT addressbook_id FROM addressbook_access WHERE mode = 'read-write' "
    "AND user_id = (SELECT id FROM users WHERE name = $1)) FROM addressbooks "
    "WHERE owner_id = (SELECT id FROM users WHERE name = $1) "
    "OR id IN (SELECT addressbook_id FROM addressbook_access "
    "WHERE user_id = (SELECT id FROM users WHERE name = $1))";

constexpr std::string_view kSelectAddressBook =
    "SELECT path, name, COALESCE(description, '') FROM addressbooks WHERE path = $1";

// Reported to clients (RFC 6352 6.2.3), not enforced.
constexpr std::int64_t kMaxResourceSize = 1000000;

dav::AddressBookCollection collectionRecord(const pg::Row& row, bool writable) {
  dav::AddressBookCollection c;
  c.Writable = writable;
  c.Path = row.text(0);
  c.Name = row.text(1);
  c.Description = row.text(2);
  c.MaxResourceSize = kMaxResourceSize;
  c.SupportedAddressData = {{"text/vcard", "3.0"}, {"text/vcard", "4.0"}};
  return c;
}

}  // namespace

core::Result<Grant> DBBackend::checkAddressBookAccess(const core::Context& ctx, std::string abPath,
                                                      acl::Need need) const {
  const std::string userName = getUsername(ctx);
  abPath = core::WithTrailingSlash(std::move(abPath));

  auto book = pool->query(kSelectAddressBookOwner, {abPath});
  if (!book) return core::fail(std::move(book).error());
  if (book->rows.empty()) return core::statusError(404, "address book not found");
  const std::int64_t id = book->rows.front().int64(0);
  std::string ownerName = book->rows.front().text(1);
  std::optional<std::string> granted;
  if (ownerName != userName) {
    auto grant = pool->query(kSelectAddressBookGrant, {id, userName});
    if (!grant) return core::fail(std::move(grant).error());
    if (!grant->rows.empty()) granted = grant->rows.front().text(0);
  }
  auto mode = acl::Decide(userName, ownerName, granted, need);
  if (!mode) return core::fail(std::move(mode).error());
  return Grant{id, std::move(*mode), std::move(ownerName)};
}

core::Result<std::string> DBBackend::AddressBookHomeSetPath(const core::Context& ctx) const {
  return prefix + core::Sprintf("/%s/addressbooks/", getUsername(ctx));
}

core::Result<std::vector<dav::AddressBookCollection>> DBBackend::ListAddressBooks(
    const core::Context& ctx) const {
  auto rows = pool->query(kSelectVisibleAddressBooks, {getUsername(ctx)});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<dav::AddressBookCollection> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) out.push_back(collectionRecord(row, row.text(3) == "t"));
  return out;
}

core::Result<dav::AddressBookCollection> DBBackend::GetAddressBook(const core::Context& ctx,
                                                                   const std::string& path) const {
  const std::string abPath = core::WithTrailingSlash(path);
  auto grant = checkAddressBookAccess(ctx, abPath, acl::Need::Read);
  if (!grant) return core::fail(std::move(grant).error());

  auto rows = pool->query(kSelectAddressBook, {abPath});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return core::statusError(404, "address book not found");
  return collectionRecord(rows->rows.front(), acl::MayWrite(grant->mode));
}

core::Result<void> DBBackend::CreateAddressBook(const core::Context&,
                                                const dav::AddressBookCollection&) const {
  return core::statusError(403, "address book creation only via config");
}

core::Result<void> DBBackend::DeleteAddressBook(const core::Context&, const std::string&) const {
  return core::statusError(403, "address book deletion only via config");
}

}  // namespace backend
