/*
 * Opens collections by path for a given user and need, leaving the decision to view::Open, which
 * is given the current directory on each call.
 */
#include "backend/db.hpp"

namespace backend {

core::Result<view::View> DBBackend::open(const core::Context& ctx, const std::string& path,
                                         view::Kind kind, view::Need need) const {
  return view::Open(*facts, directory(), prefix, {getUsername(ctx), path, kind, need});
}

// Takes a plain user name for callers that act for somebody other than the request's user, such as
// deliveries with an empty name.
core::Result<view::View> DBBackend::openCalendar(const std::string& userName,
                                                 const std::string& path, view::Need need) const {
  return view::Open(*facts, directory(), prefix, {userName, path, view::Kind::Calendar, need});
}

core::Result<view::AddressBookView> DBBackend::openAddressBook(const core::Context& ctx,
                                                               const std::string& path,
                                                               view::Need need) const {
  auto opened = open(ctx, path, view::Kind::AddressBook, need);
  if (!opened) return core::fail(std::move(opened).error());
  // std::get throws on another alternative, so this relies on Kind::AddressBook yielding only
  // address book views.
  return std::get<view::AddressBookView>(std::move(*opened));
}

}  // namespace backend
