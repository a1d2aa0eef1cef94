#include "ical/document.hpp"

#include "ical/ical.hpp"

namespace ical {

namespace {

constexpr std::size_t kItemPieceBytes = 65536;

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

CalendarDocument::CalendarDocument() { items_.emplace_back().reserve(kItemPieceBytes * 5 / 4); }

void CalendarDocument::addZone(const ComponentPtr& zone) {
  if (defined_.insert(UnescapeText(zone->value("TZID"))).second) zones_.push_back(zone);
}

void CalendarDocument::addItem(const Component& item) {
  collectTzids(item, used_);
  if (refused_) return;
  if (auto written = WriteFeedChild(item, items_.back()); !written) {
    refused_ = std::move(written).error();
    return;
  }
  // A piece ends with the item that takes it past the size, which most items leave room for.
  if (items_.back().size() >= kItemPieceBytes)
    items_.emplace_back().reserve(kItemPieceBytes * 5 / 4);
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

core::Result<void> CalendarDocument::close(const Component& calendar) {
  auto written = [&]() -> core::Result<void> {
    if (auto h = WriteFeedHead(calendar, head_); !h) return h;
    for (const ComponentPtr& zone : zones_) {
      if (!used_.contains(UnescapeText(zone->value("TZID")))) continue;
      if (auto z = WriteFeedChild(*zone, head_); !z) return z;
    }
    return core::ok();
  }();
  if (!written) {
    headRefused_ = true;
    return written;
  }
  if (refused_) return core::fail(*refused_);
  WriteFeedEnd(calendar, end_);
  return core::ok();
}

void CalendarDocument::passOn(const std::function<void(std::string_view)>& out) const {
  out(head_);
  if (headRefused_) return;
  for (const std::string& piece : items_) {
    if (!piece.empty()) out(piece);
  }
  if (!refused_) out(end_);
}

}  // namespace ical
