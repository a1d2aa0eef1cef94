/*
 * Assembles output text from stored objects fed in one by one. Items are written at once into
 * pieces, while zones are only collected, because which of them are needed is known after the last
 * item. close then writes the head with those zones, and passOn emits the parts in document order.
 * Adding returns no error: a refusal is remembered and comes out of close.
 */
#include "ical/document.hpp"

#include "ical/ical.hpp"

namespace ical {

namespace {

constexpr std::size_t kPieceBytes = 65536;

// Adds the TZID parameter values on the properties of `c` and of its sub-components to `out`.
void collectTzids(const Component& c, std::set<std::string>& out) {
  for (const auto& [name, list] : c.props) {
    for (const Property& p : list) {
      auto tzid = p.params.find("TZID");
      if (tzid == p.params.end()) continue;
      for (const std::string& id : tzid->second) {
        if (!id.empty()) out.insert(id);
      }
    }
  }
  for (const ComponentPtr& child : c.children) {
    if (child) collectTzids(*child, out);
  }
}

}  // namespace

TextPieces::TextPieces() { pieces_.emplace_back().reserve(kPieceBytes + kPieceBytes / 4); }

void TextPieces::next() {
  // A tail of 65000 bytes that takes 10000 more reaches 75000, still inside the reserved 81920,
  // and only then is a new piece started.
  if (tail().size() >= kPieceBytes) pieces_.emplace_back().reserve(kPieceBytes + kPieceBytes / 4);
}

void TextPieces::passOn(const std::function<void(std::string_view)>& out) const {
  for (const std::string& piece : pieces_) {
    if (!piece.empty()) out(piece);
  }
}

CalendarDocument::CalendarDocument(Component calendar) : calendar_(std::move(calendar)) {
  calendar_.children.clear();
}

void CalendarDocument::addZone(const ComponentPtr& zone) {
  // The TZID property is text with escapes, so it is unescaped to compare with the parameter
  // values in used_.
  if (defined_.insert(UnescapeText(zone->value("TZID"))).second) zones_.push_back(zone);
}

void CalendarDocument::addItem(const Component& item) {
  // Runs before the refusal check, so the head also defines zones named only by items that are not
  // written.
  collectTzids(item, used_);
  if (refused_) return;
  if (auto written = WriteFeedChild(item, items_.tail()); !written) {
    refused_ = std::move(written).error();
    return;
  }
  items_.next();
}

void CalendarDocument::addObject(const Component& object) {
  for (const ComponentPtr& child : object.children) {
    if (!child) continue;
    if (child->name == "VTIMEZONE") {
      addZone(child);
    } else {
      addItem(*child);
    }
  }
}

core::Result<void> CalendarDocument::close() {
  auto written = [&]() -> core::Result<void> {
    if (auto h = WriteFeedHead(calendar_, head_); !h) return h;
    for (const ComponentPtr& zone : zones_) {
      if (!used_.contains(UnescapeText(zone->value("TZID")))) continue;
      if (auto z = WriteFeedChild(*zone, head_); !z) return z;
    }
    return core::ok();
  }();
  // A refusal here is reported ahead of an item's, because the head comes first in the text;
  // passOn then ends with the head.
  if (!written) {
    headRefused_ = true;
    return written;
  }
  if (refused_) return core::fail(*refused_);
  WriteFeedEnd(calendar_, end_);
  return core::ok();
}

void CalendarDocument::passOn(const std::function<void(std::string_view)>& out) const {
  out(head_);
  if (headRefused_) return;
  items_.passOn(out);
  if (!refused_) out(end_);
}

void CardDocument::addObject(const Component& card) {
  if (refused_) return;
  // The card is built apart from cards_, so a refused one leaves no partial text there.
  auto text = WriteVCard(card);
  if (!text) {
    refused_ = std::move(text).error();
    return;
  }
  cards_.tail() += *text;
  cards_.next();
}

core::Result<void> CardDocument::close() {
  if (refused_) return core::fail(*refused_);
  return core::ok();
}

void CardDocument::passOn(const std::function<void(std::string_view)>& out) const {
  cards_.passOn(out);
}

}  // namespace ical
