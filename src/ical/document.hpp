#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ical/component.hpp"

namespace ical {

// Text held in pieces of about 64 KiB: a long document then holds its text once, without the
// copies that growing one string would make, and each piece is passed on as it is.
class TextPieces {
 public:
  TextPieces();
  // The piece to append to.
  std::string& tail() { return pieces_.back(); }
  // Starts a new piece when the tail has passed the size; a piece thus ends with the text that
  // took it past, which most texts leave room for.
  void next();
  void passOn(const std::function<void(std::string_view)>& out) const;

 private:
  std::vector<std::string> pieces_;
};

// One document made of many stored objects, told one at a time while they are read, and
// held until it is closed.
class Document {
 public:
  virtual ~Document() = default;
  virtual void addObject(const Component& object) = 0;
  // The first refusal of the writer; passOn then stops where that refusal stopped the writing.
  virtual core::Result<void> close() = 0;
  // Tells `out` the text written. Only after close().
  virtual void passOn(const std::function<void(std::string_view)>& out) const = 0;
};

// One iCalendar object made of the components of many stored ones: the head (the BEGIN line and
// the properties of the calendar it is made with), the VTIMEZONEs that the items use (RFC 5545
// 3.6.5: of each TZID the first definition met counts), the items in the order they were added,
// the END line. The zones go before the items, so the items' text waits until the document is
// closed.
class CalendarDocument final : public Document {
 public:
  // `calendar`'s own properties are the document's; its children are not written.
  explicit CalendarDocument(Component calendar);

  // Keeps the VTIMEZONE `zone` unless a zone of its TZID is kept already.
  void addZone(const ComponentPtr& zone);
  // Writes `item` (checked with everything inside it, as the writer checks a child of a
  // calendar) and notes the zones it names in TZID parameters. After a refusal no item is
  // written any more; the first refusal is kept.
  void addItem(const Component& item);
  // The children of one stored object: its zones and its items, in order.
  void addObject(const Component& object) override;

  // Writes the head and the zones the items use; the first refusal of the head, a zone or an
  // item is the result.
  core::Result<void> close() override;
  // The head and zones, the items, and the END line when nothing was refused.
  void passOn(const std::function<void(std::string_view)>& out) const override;

 private:
  Component calendar_;
  TextPieces items_;
  std::optional<core::Error> refused_;
  bool headRefused_ = false;
  std::set<std::string> used_;
  std::set<std::string> defined_;
  std::vector<ComponentPtr> zones_;
  std::string head_;
  std::string end_;
};

// vCards one after another (RFC 6350 3.1), each written as WriteVCard writes it; the text ends
// before the first card the writer refuses.
class CardDocument final : public Document {
 public:
  void addObject(const Component& card) override;
  core::Result<void> close() override;
  void passOn(const std::function<void(std::string_view)>& out) const override;

 private:
  TextPieces cards_;
  std::optional<core::Error> refused_;
};

}  // namespace ical
