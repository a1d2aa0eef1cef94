/*
 * Translates the job records of OutboxWork to the generic outbox row and back. ToRow visits the
 * variant and lays the record's fields out by position under a lane and a kind; FromRow chooses
 * the record by lane and then kind, and reads the same positions. The two must stay mirror images,
 * because a field moved in only one of them would silently swap texts in rows already queued.
 */
#include "sched/jobs.hpp"

#include <string_view>
#include <utility>

namespace sched {

namespace {

// The kinds besides the first of each lane ("", also that of jobs stored before kinds were).
constexpr std::string_view kDeliverKind = "deliver";  // write-back lane
constexpr std::string_view kReplyKind = "reply";      // mail lane
constexpr std::string_view kCancelKind = "cancel";

constexpr std::string_view kReply = "REPLY";
constexpr std::string_view kCancel = "CANCEL";

// Merges the lambdas into one visitor. There is no catch-all among them, so a new alternative in
// OutboxWork does not compile until ToRow handles it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

store::OutboxJob row(store::OutboxLane lane, std::string_view kind, std::vector<std::string> args) {
  return {lane, std::move(args), "", std::string(kind)};
}

// The row's i-th text; "" past those it has.
const std::string& arg(const store::OutboxJob& r, std::size_t i) {
  // Static, because the function returns a reference that must outlive the call even when the row
  // is too short.
  static const std::string kNone;
  return i < r.args.size() ? r.args[i] : kNone;
}

}  // namespace

store::OutboxJob ToRow(const OutboxWork& work) {
  using Lane = store::OutboxLane;
  return std::visit(
      Overloaded{
          [](const AnswerJob& j) {
            return row(Lane::WriteBack, "", {j.organizer, j.attendee, j.uid, j.status});
          },
          [](const DeliveryJob& j) {
            return row(Lane::WriteBack, kDeliverKind,
                       {j.user, j.method, j.uid, j.message, j.sender});
          },
          [](const InvitationJob& j) {
            return row(Lane::Mail, "",
                       {j.sender, j.recipient, j.summary, j.objectPath, j.storedText});
          },
          [](const SchedulingMailJob& j) {
            // The method is kept only as the kind: anything but exactly "REPLY" is stored as a
            // cancel and reads back as "CANCEL".
            return row(Lane::Mail, j.method == kReply ? kReplyKind : kCancelKind,
                       {j.sender, j.recipient, j.summary, j.status, j.message});
          },
      },
      work);
}

std::optional<OutboxWork> FromRow(const store::OutboxJob& r) {
  const auto a = [&](std::size_t i) { return arg(r, i); };
  if (r.lane == store::OutboxLane::WriteBack) {
    // The empty kind means an answer here but an invitation in the mail lane, so the lane has to
    // be tested first.
    if (r.kind.empty()) return AnswerJob{a(0), a(1), a(2), a(3)};
    if (r.kind == kDeliverKind) return DeliveryJob{a(0), a(1), a(2), a(3), a(4)};
    return std::nullopt;
  }
  if (r.kind.empty()) return InvitationJob{a(0), a(1), a(2), a(3), a(4)};
  if (r.kind == kReplyKind || r.kind == kCancelKind) {
    return SchedulingMailJob{
        std::string(r.kind == kReplyKind ? kReply : kCancel), a(0), a(1), a(2), a(3), a(4)};
  }
  return std::nullopt;
}

}  // namespace sched
