#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "ical/component.hpp"
#include "pg/pg.hpp"
#include "store/object_table.hpp"
#include "store/outbox.hpp"
#include "view/privacy.hpp"
#include "view/view.hpp"

namespace view {

// Stores the members of opened calendars and address books.
class Writer {
 public:
  Writer(pg::Pool& pool, const Privacy& privacy) : pool_(pool), privacy_(privacy) {}

  // Stores `text`, the writer's output of `object`, with its entity tag `tag` at `path` of the
  // opened calendar or address book under `when`, in one statement with the object's index
  // (without its UID unless `withUid`: the object then takes no part in the UID check), whether a
  // reader without write access sees anything of it (the privacy filter's decision; whoever may
  // read a book sees its contacts) and the `jobs` the store causes; `scheduleTag` tells what
  // becomes of a calendar object's schedule tag. An aggregate stores nothing.
  core::Result<store::PutResult> put(
      const View& opened, const std::string& path, const ical::Component& object,
      const std::string& text, const std::string& tag, const store::WriteConditions& when,
      const std::vector<store::OutboxJob>& jobs = {}, bool withUid = true,
      store::ScheduleTag scheduleTag = store::ScheduleTag::Keep) const;

 private:
  pg::Pool& pool_;
  const Privacy& privacy_;
};

}  // namespace view
