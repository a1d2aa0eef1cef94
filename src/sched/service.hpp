#pragma once

// The scheduling work of the server over its store: what an organizer's or an attendee's store
// or delete sets off, the workers' jobs (deliveries, write-backs, mails) and the answers given on
// the answering page. What only the server's views of its calendars can do (storing into them as
// the server, reading them as a user) comes through Calendars.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "ical/component.hpp"
#include "ical/freebusy.hpp"
#include "ical/span.hpp"
#include "pg/pg.hpp"
#include "sched/jobs.hpp"
#include "sched/plan.hpp"
#include "sched/scheduler.hpp"
#include "store/object_table.hpp"
#include "store/outbox.hpp"

namespace sched {

// What the scheduling work needs of the calendars that only the server's views open.
class Calendars {
 public:
  virtual ~Calendars() = default;
  // Stores `cal` at `path` in the calendar at `parent` as the server's own write, whoever holds
  // it. Messages in an inbox share the UIDs of their events, so they are stored without one
  // (`withUid` false).
  // The `jobs` are stored in the same transaction; `tag` tells what becomes of the object's
  // schedule tag (a delivery of the organizer's change renews it).
  virtual core::Result<store::PutResult> put(const std::string& parent, const std::string& path,
                                             const ical::Component& cal,
                                             const store::WriteConditions& when, bool withUid,
                                             const std::vector<store::OutboxJob>& jobs,
                                             store::ScheduleTag tag) const = 0;
  // The busy time within `range` of the calendars at `paths`, read as their owner `userName`
  // reads them (on `ctx`'s request): whole, every item in its place.
  virtual core::Result<std::vector<ical::BusyPeriod>> busyTime(
      const core::Context& ctx, const std::string& userName, const std::vector<std::string>& paths,
      const ical::TimeRange& range) const = 0;
};

// A configured user as clients find the people to invite.
struct Principal {
  std::string path;                    // their principal URL's path
  std::string name;                    // the user's name, shown as theirs
  std::vector<std::string> addresses;  // "mailto:" and their address, then the path
};

// One recipient's answer to a busy-time request.
struct BusyAnswer {
  std::string recipient;        // as the request names it
  std::string requestStatus;    // "2.0;Success", "3.7;Invalid calendar user"
  ical::ComponentPtr calendar;  // the VFREEBUSY REPLY; nullptr with an error status
};

class Service {
 public:
  // The configuration's directory as it is now (a reload replaces it).
  using DirectoryNow = std::function<std::shared_ptr<const acl::Directory>()>;
  struct Settings {
    std::string basePath;
    std::string emailDomain;
    std::string publicURL;
    config::SMTPConfig smtp;
  };

  Service(std::shared_ptr<pg::Pool> pool, DirectoryNow directory,
          std::unique_ptr<const Calendars> calendars, Settings settings);
  ~Service();

  // The user's scheduling address (users[].email, else name@email_domain, lower case).
  std::string addressOf(const std::string& userName) const;
  // The path of the user's scheduling inbox or outbox (`id` config::kInboxId / kOutboxId).
  std::string box(const std::string& userName, std::string_view id) const;
  // Whether `path` is `owner`'s scheduling inbox or outbox.
  bool isBox(const std::string& path, const std::string& owner) const;
  // Every configured user, in configuration order.
  std::vector<Principal> principals() const;
  // What a store or delete by `userName` at `objectPath` knows of the world.
  Scheduling schedulingFor(const std::string& userName, const std::string& objectPath) const;
  // The stored object at `path` of the calendar, parsed; nullptr when there is none or it does
  // not read.
  core::Result<ical::ComponentPtr> storedBefore(std::int64_t calendarId,
                                                const std::string& path) const;
  // The deliveries, mails and write-backs that storing `cal` (as it was: `before`) causes, for
  // the outbox; `recipients` are those of an organizer's store (OrganizerRecipients). The user's
  // mails beyond smtp.max_mails_per_hour are left out (LimitMail).
  core::Result<std::vector<store::OutboxJob>> jobsOnStore(const Scheduling& s,
                                                          const ical::Component* before,
                                                          const ical::Component& cal,
                                                          const std::vector<Recipient>& recipients,
                                                          const std::string& storedText) const;
  // What storing `cal` by `userName` at `path` of the calendar `calendarId` sets off. An
  // organizer's store marks in `cal` whom it reaches (SCHEDULE-STATUS): then `annotated` holds and
  // `stored` is the text to store instead of `sent` (the client's text, which the mails carry).
  struct StorePlan {
    std::vector<store::OutboxJob> jobs;
    bool annotated = false;
    std::string stored;
  };
  core::Result<StorePlan> planStore(const std::string& userName, std::int64_t calendarId,
                                    const std::string& path, ical::Component& cal,
                                    const std::string& sent) const;
  // What deleting the object at `path` of the calendar `calendarId` by `userName` sets off.
  core::Result<std::vector<store::OutboxJob>> planDelete(const std::string& userName,
                                                         std::int64_t calendarId,
                                                         const std::string& path) const;
  // What deleting `before` causes: an organizer's cancellations, an attendee's decline.
  core::Result<std::vector<store::OutboxJob>> jobsOnDelete(const std::string& userName,
                                                           const std::string& objectPath,
                                                           const ical::Component& before) const;
  // Logs the write-backs of a store that succeeded.
  void logJobs(const std::vector<store::OutboxJob>& jobs) const;
  // The mail lane's job: an invitation, REPLY or CANCEL (false when it could not be sent, to try
  // again later; settled as soon as the mail server took it).
  bool mail(const store::OutboxJob& job, const Settle& settle) const;

  // --- deliveries.cpp ---
  // The write-back lane's job: an attendee's answer into the organizer's copies, or a delivery
  // into a configured user's calendar and inbox (Deliver). False to try it again later.
  bool writeBack(const store::OutboxJob& job) const;
  // An answer given on the answering page: the write-back of `status` into the organizer's
  // copies and, when the attendee has a copy of `uid`, the answer in it and the REPLY that it
  // sends (the attendee's mails beyond smtp.max_mails_per_hour left out), stored with the copy
  // in one transaction.
  core::Result<void> recordAnswer(const std::string& organizerAddress,
                                  const std::string& attendeeAddress, const std::string& uid,
                                  const std::string& status) const;
  // Removes the inbox messages stored more than `keepDays` days ago, a bounded batch at a time.
  core::Result<void> removeExpiredMessages(int keepDays) const;

  // --- busy_time.cpp ---
  // A busy-time request (RFC 6638 5) posted by `userName` ("" for nobody) to `path`, which must
  // be their own outbox, as its ORGANIZER: per ATTENDEE the busy time of a configured user's
  // opaque calendars in the request's range (read as they see them, so that hidden items are busy
  // too; the answer holds busy blocks only), 3.7 for anybody else.
  core::Result<std::vector<BusyAnswer>> scheduleRequest(const core::Context& ctx,
                                                        const std::string& userName,
                                                        const std::string& path,
                                                        const ical::Component& request) const;

 private:
  class StoredMailbox;
  bool deliver(const DeliveryJob& job, const std::string& key) const;

  std::shared_ptr<pg::Pool> pool_;
  DirectoryNow directory_;
  std::unique_ptr<const Calendars> calendars_;
  Settings settings_;
};

}  // namespace sched
