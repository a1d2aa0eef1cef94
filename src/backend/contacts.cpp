#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/batch.hpp"
#include "backend/db.hpp"
#include "backend/object_index.hpp"
#include "backend/preconditions.hpp"
#include "core/path.hpp"
#include "dav/names.hpp"
#include "ical/ical.hpp"
#include "ical/query.hpp"
#include "store/etag.hpp"

namespace backend {

namespace {

const store::ObjectTable& contacts() { return store::ObjectTable::Contacts(); }

// A stored row (path, data, etag) in the opened book; the reader's error for text that
// does not parse. A row fetched without its text (its index says it reads) has no card.
core::Result<dav::ContactResource> contactFromRow(const store::ObjectRow& row,
                                                  const view::AddressBookView& book) {
  dav::ContactResource res;
  if (!row.index || !row.data.empty()) {
    auto card = ical::ParseVCard(row.data);
    if (!card) return core::fail(std::move(card).error());
    res.Card = std::move(*card);
  }
  res.Path = row.path;
  res.ETag = row.etag;
  res.Writable = view::MayWrite(book.mode);
  return res;
}

// The contact at exactly `path` in the opened book; 404 "address book object not found".
core::Result<dav::ContactResource> fetchContact(pg::Pool& pool, const view::AddressBookView& book,
                                                const std::string& path) {
  auto rows = contacts().get(pool, book.id, path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return core::statusError(404, "address book object not found");
  return contactFromRow(rows->front(), book);
}

}  // namespace

core::Result<std::vector<dav::ContactResource>> DBBackend::ListAddressObjects(
    const core::Context& ctx, const std::string& path, const dav::DataRequest& req) const {
  std::vector<dav::ContactResource> out;
  auto listed = EachAddressObject(
      ctx, path, req, [&](dav::ContactResource&& contact) { out.push_back(std::move(contact)); });
  if (!listed) return core::fail(std::move(listed).error());
  return out;
}

core::Result<void> DBBackend::EachAddressObject(
    const core::Context& ctx, const std::string& path, const dav::DataRequest& req,
    const std::function<void(dav::ContactResource&&)>& each) const {
  auto book = openAddressBook(ctx, path, view::Need::Read);
  if (!book) return core::fail(std::move(book).error());

  return lister().eachContact(*book, req.wanted, [&](view::Item&& item) {
    dav::ContactResource res;
    res.Path = std::move(item.path);
    res.ETag = std::move(item.etag);
    res.Card = std::move(item.data);
    res.Writable = item.writable;
    each(std::move(res));
  });
}

core::Result<dav::ContactResource> DBBackend::GetAddressObject(const core::Context& ctx,
                                                               const std::string& path,
                                                               const dav::DataRequest&) const {
  auto book = openAddressBook(ctx, core::ParentPath(path), view::Need::Read);
  if (!book) return core::fail(std::move(book).error());
  return fetchContact(*pool, *book, path);
}

std::vector<core::Result<dav::ContactResource>> DBBackend::GetAddressObjects(
    const core::Context& ctx, const std::vector<std::string>& paths,
    const dav::DataRequest& req) const {
  std::vector<core::Result<dav::ContactResource>> out(paths.size());
  for (const PathGroup& group : groupByParent(paths)) {
    auto book = openAddressBook(ctx, group.parent, view::Need::Read);
    if (!book) {
      for (std::size_t i : group.members) out[i] = core::fail(book.error());
      continue;
    }

    fetchGroup(
        *pool, contacts(), book->id, paths, group,
        req.wanted ? store::Fetch::Data : store::Fetch::Index, "address book object not found", out,
        [&](const store::ObjectRow& row) { return contactFromRow(row, *book); },
        [&](const std::string& path) { return fetchContact(*pool, *book, path); });
  }
  return out;
}

core::Result<std::vector<dav::ContactResource>> DBBackend::QueryAddressObjects(
    const core::Context& ctx, const std::string& path, const dav::AddressBookQuery& query,
    const dav::DataRequest& req) const {
  // A filter without prop-filters matches every card: the index answers.
  dav::DataRequest listing = req;
  listing.wanted = req.wanted || !query.filter.props.empty();
  auto listed = ListAddressObjects(ctx, path, listing);
  if (!listed || query.filter.props.empty()) return listed;
  std::erase_if(*listed, [&](const dav::ContactResource& c) {
    return !ical::MatchesCardFilter(*c.Card, query.filter);
  });
  return listed;
}

core::Result<dav::ContactResource> DBBackend::PutAddressObject(
    const core::Context& ctx, const std::string& path, const ical::ComponentPtr& card,
    const dav::Preconditions& pre) const {
  auto book = openAddressBook(ctx, core::ParentPath(path), view::Need::Write);
  if (!book) return core::fail(std::move(book).error());

  // A card the writer refuses (no VERSION, ...) is the client's fault.
  auto text = ical::WriteVCard(*card);
  if (!text) {
    return core::conditionError(403, {std::string(dav::kNsCardDav), "valid-address-data", ""},
                                text.error().text());
  }
  const std::string tag = store::EntityTag(*text);

  auto created = PutAnswer(
      // Contacts have no private parts: whoever may read the book sees them.
      contacts().put(*pool, book->id, path, *text, tag, ContactIndex(*card), true,
                     WriteConditionsOf(pre)),
      dav::kNsCardDav);
  if (!created) return core::fail(std::move(created).error());

  dav::ContactResource res;
  res.Path = path;
  res.ETag = tag;
  res.Card = card;
  res.Writable = true;
  res.Created = *created;
  return res;
}

core::Result<void> DBBackend::DeleteAddressObject(const core::Context& ctx, const std::string& path,
                                                  const dav::Preconditions& pre) const {
  auto book = openAddressBook(ctx, core::ParentPath(path), view::Need::Write);
  if (!book) return core::fail(std::move(book).error());

  return RemoveAnswer(contacts().remove(*pool, book->id, path, WriteConditionsOf(pre)),
                      "address book object not found");
}

}  // namespace backend
