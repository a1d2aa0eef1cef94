/*
 * Turns the outcome of a store's write or delete into the answer for the client. An operation that
 * itself failed passes its error on; otherwise the outcome becomes a success value, a status or a
 * named condition. In both switches one outcome breaks out to the code below, so the functions end
 * in a return.
 */
#include "view/write_answer.hpp"

#include <string>

namespace view {

namespace {

auto preconditionFailed() { return core::statusError(412, "precondition failed"); }

}  // namespace

core::Result<bool> PutAnswer(core::Result<store::PutResult> put, std::string_view conditionNs) {
  if (!put) return core::fail(std::move(put).error());
  switch (put->outcome) {
    case store::PutOutcome::Created:
      return true;
    case store::PutOutcome::Replaced:
      // False is a success too: callers must check for an error before reading the value.
      return false;
    case store::PutOutcome::ConditionFailed:
      return preconditionFailed();
    case store::PutOutcome::UidTooLong:
      return core::statusError(
          403, "the UID is longer than " + std::to_string(store::kMaxUidBytes) + " bytes");
    case store::PutOutcome::Contended:
      return core::statusError(503, "the object is being written by another request; try again");
    case store::PutOutcome::UidChanged:
      return core::conditionError(403, {std::string(conditionNs), "no-uid-conflict", put->holder},
                                  "the object stored here has another UID; a replacement keeps it");
    case store::PutOutcome::UidTaken:
      break;
  }
  // With holder "/cal/a.ics" the message ends in that path. An empty holder reads "another path"
  // there, while the condition carries the empty string.
  const std::string& holder = put->holder;
  return core::conditionError(
      403, {std::string(conditionNs), "no-uid-conflict", holder},
      "the UID is already stored at " + (holder.empty() ? std::string("another path") : holder));
}

core::Result<void> RemoveAnswer(core::Result<store::RemoveOutcome> removed,
                                std::string_view notFound) {
  if (!removed) return core::fail(std::move(removed).error());
  switch (*removed) {
    case store::RemoveOutcome::Removed:
      return core::ok();
    case store::RemoveOutcome::ConditionFailed:
      return preconditionFailed();
    case store::RemoveOutcome::Missing:
      break;
  }
  return core::statusError(404, std::string(notFound));
}

}  // namespace view
