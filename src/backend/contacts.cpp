/*
 * Reads, queries, stores and deletes the cards of an address book. Reads open the book for reading
 * and stream items from the lister or fetcher, converting each into a contact resource. Queries
 * reuse the plain listing and drop the cards that do not match. Writes open the parent book for
 * write access, turn the card into text, tag that text and store it under the client's
 * preconditions; no scheduling jobs are involved.
 */
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/db.hpp"
#include "backend/preconditions.hpp"
#include "core/path.hpp"
#include "dav/names.hpp"
#include "ical/ical.hpp"
#include "ical/query.hpp"
#include "store/etag.hpp"
#include "view/write_answer.hpp"

namespace backend {

namespace {

const store::ObjectTable& contacts() { return store::ObjectTable::Contacts(); }

// Takes over the item's strings and card, leaving it moved-from. The card may be absent if the
// listing was not asked for data.
dav::ContactResource contactOf(view::Item&& item) {
  dav::ContactResource res;
  res.Path = std::move(item.path);
  res.ETag = std::move(item.etag);
  res.Card = std::move(item.data);
  res.Text = std::move(item.text);
  res.Writable = item.writable;
  return res;
}

}  // namespace

core::Result<void> DBBackend::EachAddressObject(
    const core::Context& ctx, const std::string& path, const dav::DataRequest& req,
    const std::function<void(dav::ContactResource&&)>& each) const {
  // A book that cannot be opened gives its error before each is called even once.
  auto book = openAddressBook(ctx, path, view::Need::Read);
  if (!book) return core::fail(std::move(book).error());

  return lister().eachContact(*book, req.wanted,
                              [&](view::Item&& item) { each(contactOf(std::move(item))); });
}

core::Result<dav::ContactResource> DBBackend::GetAddressObject(const core::Context& ctx,
                                                               const std::string& path,
                                                               const dav::DataRequest& req) const {
  // The object's parent path is what gets opened, so the right to read a card comes from its book.
  auto opened = open(ctx, core::ParentPath(path), view::Kind::AddressBook, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  auto item = fetcher().get(*opened, path, req.storedText);
  if (!item) return core::fail(std::move(item).error());
  return contactOf(std::move(*item));
}

std::vector<core::Result<dav::ContactResource>> DBBackend::GetAddressObjects(
    const core::Context& ctx, const std::vector<std::string>& paths,
    const dav::DataRequest& req) const {
  std::vector<core::Result<dav::ContactResource>> out;
  // One slot for each path. The result of the call below is dropped because EachAddressObjectOf
  // itself returns ok in every case; failures arrive as entries in the vector.
  out.reserve(paths.size());
  (void)EachAddressObjectOf(ctx, paths, req, [&](core::Result<dav::ContactResource>&& r) {
    out.push_back(std::move(r));
  });
  return out;
}

core::Result<void> DBBackend::EachAddressObjectOf(
    const core::Context& ctx, const std::vector<std::string>& paths, const dav::DataRequest& req,
    const std::function<void(core::Result<dav::ContactResource>&&)>& each) const {
  // Parents are opened through the first callback and answers arrive through the second, so a path
  // that fails yields an error of its own while the rest go on.
  fetcher().each(
      paths, req.wanted,
      [&](const std::string& parent) {
        return open(ctx, parent, view::Kind::AddressBook, view::Need::Read);
      },
      [&](core::Result<view::Item>&& item) {
        // The error is rebuilt for the contact result type and delivered in the item's place,
        // which keeps a failed path visible to the caller.
        if (!item) return each(core::fail(std::move(item).error()));
        each(contactOf(std::move(*item)));
      });
  return core::ok();
}

core::Result<void> DBBackend::EachQueriedAddressObject(
    const core::Context& ctx, const std::string& path, const dav::AddressBookQuery& query,
    const dav::DataRequest& req, const std::function<void(dav::ContactResource&&)>& each) const {
  // A filter without prop-filters matches every card: the index answers.
  dav::DataRequest listing = req;
  // Matching needs the parsed card even if the client asked for none: with wanted false and one
  // prop-filter, this becomes true. With no prop-filter the request's own choice stands.
  listing.wanted = req.wanted || !query.filter.props.empty();
  return EachAddressObject(ctx, path, listing, [&](dav::ContactResource&& c) {
    // The order of the test matters: with no prop-filters it stops before *c.Card, which may be
    // null because data was not requested. With prop-filters, the line above has requested it.
    if (query.filter.props.empty() || ical::MatchesCardFilter(*c.Card, query.filter))
      each(std::move(c));
  });
}

core::Result<dav::ContactResource> DBBackend::PutAddressObject(
    const core::Context& ctx, const std::string& path, const ical::ComponentPtr& card,
    const dav::Preconditions& pre) const {
  // Opened for writing before the card is looked at, so a user without that right gets the access
  // error whatever the card contains.
  auto book = openAddressBook(ctx, core::ParentPath(path), view::Need::Write);
  if (!book) return core::fail(std::move(book).error());

  // A card the writer refuses (no VERSION, ...) is the client's fault.
  auto text = ical::WriteVCard(*card);
  if (!text) {
    return core::conditionError(403, {std::string(dav::kNsCardDav), "valid-address-data", ""},
                                text.error().text());
  }
  // The tag is computed from the text the writer produced, which may differ from the bytes the
  // client sent.
  const std::string tag = store::EntityTag(*text);

  // The book is wrapped in the general View type because the writer serves calendars and address
  // books alike.
  auto created = view::PutAnswer(
      writer().put(view::View(*book), path, *card, *text, tag, WriteConditionsOf(pre)),
      dav::kNsCardDav);
  if (!created) return core::fail(std::move(created).error());

  dav::ContactResource res;
  res.Path = path;
  // Can be returned without a condition: nothing here changes the text after it was tagged, unlike
  // a calendar object that scheduling may annotate.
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

  // The removal is limited to this book's id and carries the preconditions with it; RemoveAnswer
  // turns its outcome into the client's answer.
  return view::RemoveAnswer(contacts().remove(*pool, book->id, path, WriteConditionsOf(pre)),
                            "address book object not found");
}

}  // namespace backend
