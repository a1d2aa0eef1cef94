#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "auth/authenticator.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "dav/backend.hpp"
#include "ical/component.hpp"
#include "metrics/stats.hpp"
#include "pg/pg.hpp"
#include "pg/read_pool.hpp"
#include "rewrite/rewrite.hpp"
#include "sched/scheduler.hpp"
#include "sched/service.hpp"
#include "setup/configuration.hpp"
#include "store/object_table.hpp"
#include "store/sync_pruning.hpp"
#include "view/fetch.hpp"
#include "view/listing.hpp"
#include "view/privacy.hpp"
#include "view/store_facts.hpp"
#include "view/sync.hpp"
#include "view/view.hpp"
#include "view/write.hpp"
#include "web/account.hpp"
#include "web/feed.hpp"
#include "web/health.hpp"
#include "web/respond.hpp"

namespace backend {

// The one storage object: both protocol handlers' backend, the public feed and the scheduling
// work. Every field is written while it is built and only read afterwards.
class DBBackend final : public dav::CalendarBackend,
                        public dav::AddressBookBackend,
                        public rewrite::Lookup,
                        public web::FeedSource,
                        public web::AnswerSink,
                        public web::DatabasePing,
                        public web::AccountSource {
 public:
  ~DBBackend() override;

  // --- auth.cpp ---
  // Whether `password` matches the stored bcrypt hash of the user named exactly `user`, among
  // the users of the configuration in force (auth::Authenticator::Verify).
  core::Result<bool> VerifyUser(const core::Context& ctx, const std::string& user,
                                const std::string& password) const;
  // The principal path carried by ctx; error "no principal in context" without one.
  core::Result<std::string> CurrentUserPrincipal(const core::Context& ctx) const override;

  // --- calendars.cpp ---
  core::Result<std::string> CalendarHomeSetPath(const core::Context& ctx) const override;
  core::Result<std::string> CalendarUserAddress(const core::Context& ctx) const override;
  core::Result<std::vector<dav::CalendarCollection>> ListCalendars(
      const core::Context& ctx) const override;

  core::Result<dav::CalendarCollection> GetCalendar(const core::Context& ctx,
                                                    const std::string& path) const override;
  // Calendars report no max-resource-size: nothing to read.
  std::int64_t CalendarSizeLimit(const core::Context&, const std::string&) const override {
    return 0;
  }
  core::Result<void> CreateCalendar(const core::Context& ctx,
                                    const dav::CalendarCollection& c) const override;
  std::string GetColor(const core::Context& ctx, const std::string& href) const override;
  Colors AnswerColors(const core::Context& ctx) const override;

  // --- calendar_objects.cpp ---
  core::Result<std::vector<dav::CalendarResource>> ListCalendarObjects(
      const core::Context& ctx, const std::string& path,
      const dav::DataRequest& req) const override {
    return dav::Gather<dav::CalendarResource>(
        [&](const auto& e) { return EachCalendarObject(ctx, path, req, e); });
  }
  // Told each resource in turn, as the rows are read a page at a time.
  using EachResource = std::function<void(dav::CalendarResource&&)>;
  core::Result<void> EachCalendarObject(const core::Context& ctx, const std::string& path,
                                        const dav::DataRequest& req,
                                        const EachResource& each) const override;
  core::Result<dav::CalendarResource> GetCalendarObject(const core::Context& ctx,
                                                        const std::string& path,
                                                        const dav::DataRequest& req) const override;
  std::vector<core::Result<dav::CalendarResource>> GetCalendarObjects(
      const core::Context& ctx, const std::vector<std::string>& paths,
      const dav::DataRequest& req) const override;
  core::Result<void> EachCalendarObjectOf(
      const core::Context& ctx, const std::vector<std::string>& paths, const dav::DataRequest& req,
      const std::function<void(core::Result<dav::CalendarResource>&&)>& each) const override;
  core::Result<std::vector<dav::CalendarResource>> QueryCalendarObjects(
      const core::Context& ctx, const std::string& path, const dav::CalendarQuery& query,
      const dav::DataRequest& req) const override {
    return dav::Gather<dav::CalendarResource>(
        [&](const auto& e) { return EachQueriedCalendarObject(ctx, path, query, req, e); });
  }
  core::Result<void> EachQueriedCalendarObject(const core::Context& ctx, const std::string& path,
                                               const dav::CalendarQuery& query,
                                               const dav::DataRequest& req,
                                               const EachResource& each) const override;
  core::Result<ical::ComponentPtr> FreeBusy(const core::Context& ctx, const std::string& path,
                                            const ical::TimeRange& range) const override;
  // --- scheduling.cpp ---
  core::Result<std::vector<dav::PrincipalEntry>> ListPrincipals(
      const core::Context& ctx) const override;
  // A busy-time request of the outbox's owner (sched::Service::scheduleRequest).
  core::Result<std::vector<ScheduleAnswer>> ScheduleRequest(
      const core::Context& ctx, const std::string& path,
      const ical::Component& request) const override;
  // --- calendar_objects.cpp ---
  core::Result<dav::CalendarResource> PutCalendarObject(
      const core::Context& ctx, const std::string& path, const ical::ComponentPtr& cal,
      const dav::Preconditions& pre) const override;
  core::Result<void> DeleteCalendarObject(const core::Context& ctx, const std::string& path,
                                          const dav::Preconditions& pre) const override;

  // --- sync_collection.cpp ---
  core::Result<dav::SyncEnd> EachCalendarChange(const core::Context& ctx, const std::string& path,
                                                const std::string& token,
                                                std::optional<std::int64_t> limit,
                                                const dav::EachSyncChange& each) const override;
  core::Result<dav::SyncEnd> EachAddressBookChange(const core::Context& ctx,
                                                   const std::string& path,
                                                   const std::string& token,
                                                   std::optional<std::int64_t> limit,
                                                   const dav::EachSyncChange& each) const override;
  core::Result<dav::SyncResult> SyncCalendar(const core::Context& ctx, const std::string& path,
                                             const std::string& token,
                                             std::optional<std::int64_t> limit) const override {
    return dav::GatherSync(
        [&](const auto& e) { return EachCalendarChange(ctx, path, token, limit, e); });
  }
  core::Result<dav::SyncResult> SyncAddressBook(const core::Context& ctx, const std::string& path,
                                                const std::string& token,
                                                std::optional<std::int64_t> limit) const override {
    return dav::GatherSync(
        [&](const auto& e) { return EachAddressBookChange(ctx, path, token, limit, e); });
  }

  // --- web.cpp ---
  std::optional<std::string> FeedMode(const std::string& feedPath) const override;
  core::Result<void> EachPublished(const std::string& feedPath,
                                   const web::EachPublished& each) const override;
  core::Result<std::string> FeedVersion(const std::string& feedPath) const override;
  core::Result<std::optional<web::StoredObject>> StoredEvent(
      const std::string& path) const override;
  // Records an answer given on the answering page (sched::Service::recordAnswer).
  core::Result<void> RecordAnswer(const std::string& organizerAddress,
                                  const std::string& attendeeAddress, const std::string& uid,
                                  const std::string& status) const override;

  // --- account.cpp ---
  core::Result<std::vector<web::AccountCollection>> AccountCalendars(
      const std::string& userName) const override;
  core::Result<std::vector<web::AccountCollection>> AccountAddressBooks(
      const std::string& userName) const override;
  core::Result<std::vector<web::InvitationCandidate>> InvitationCandidates(
      const std::string& userName, const std::string& address, std::int64_t limit) const override;

  // --- addressbooks.cpp ---
  core::Result<std::string> AddressBookHomeSetPath(const core::Context& ctx) const override;
  core::Result<std::vector<dav::AddressBookCollection>> ListAddressBooks(
      const core::Context& ctx) const override;
  core::Result<dav::AddressBookCollection> GetAddressBook(const core::Context& ctx,
                                                          const std::string& path) const override;
  std::int64_t AddressBookSizeLimit(const core::Context& ctx,
                                    const std::string& path) const override;
  core::Result<void> CreateAddressBook(const core::Context& ctx,
                                       const dav::AddressBookCollection& c) const override;
  core::Result<void> DeleteAddressBook(const core::Context& ctx,
                                       const std::string& path) const override;

  // --- contacts.cpp ---
  core::Result<std::vector<dav::ContactResource>> ListAddressObjects(
      const core::Context& ctx, const std::string& path,
      const dav::DataRequest& req) const override {
    return dav::Gather<dav::ContactResource>(
        [&](const auto& e) { return EachAddressObject(ctx, path, req, e); });
  }
  core::Result<void> EachAddressObject(
      const core::Context& ctx, const std::string& path, const dav::DataRequest& req,
      const std::function<void(dav::ContactResource&&)>& each) const override;
  core::Result<dav::ContactResource> GetAddressObject(const core::Context& ctx,
                                                      const std::string& path,
                                                      const dav::DataRequest& req) const override;
  std::vector<core::Result<dav::ContactResource>> GetAddressObjects(
      const core::Context& ctx, const std::vector<std::string>& paths,
      const dav::DataRequest& req) const override;
  core::Result<void> EachAddressObjectOf(
      const core::Context& ctx, const std::vector<std::string>& paths, const dav::DataRequest& req,
      const std::function<void(core::Result<dav::ContactResource>&&)>& each) const override;
  core::Result<std::vector<dav::ContactResource>> QueryAddressObjects(
      const core::Context& ctx, const std::string& path, const dav::AddressBookQuery& query,
      const dav::DataRequest& req) const override {
    return dav::Gather<dav::ContactResource>(
        [&](const auto& e) { return EachQueriedAddressObject(ctx, path, query, req, e); });
  }
  core::Result<void> EachQueriedAddressObject(
      const core::Context& ctx, const std::string& path, const dav::AddressBookQuery& query,
      const dav::DataRequest& req,
      const std::function<void(dav::ContactResource&&)>& each) const override;
  core::Result<dav::ContactResource> PutAddressObject(const core::Context& ctx,
                                                      const std::string& path,
                                                      const ical::ComponentPtr& card,
                                                      const dav::Preconditions& pre) const override;
  core::Result<void> DeleteAddressObject(const core::Context& ctx, const std::string& path,
                                         const dav::Preconditions& pre) const override;

  // --- db.cpp ---
  // Whether the database answers a trivial statement through the pool within 2 s.
  core::Result<void> Ping() const override;

  // Blocks until every background task started so far has finished (tests and shutdown).
  void WaitForBackgroundTasks() const;

  // The standbys of database.read_url; nullptr without one.
  pg::ReadPool* Reads() const { return reads.get(); }
  // The primary's WAL position now, for the read pool after a write; nullopt when it cannot
  // be read.
  std::optional<std::uint64_t> WalPosition() const;

  // --- stats.cpp ---
  // What has been counted so far, and the jobs due now: that count is read on a connection of
  // its own, waited for about a second at most, and an error when it is not had by then.
  metrics::Stats ReadStats() const;

  const std::string& BasePath() const { return prefix; }

  // --- db.cpp ---
  // Reads the configuration file at `path` again and swaps in what it decides (see
  // setup::Running::reload), counting the outcome for ReadStats.
  core::Result<void> Reload(const std::string& path);

 private:
  friend core::Result<std::unique_ptr<DBBackend>> NewDBBackend(const core::Context& ctx,
                                                               const config::Config& cfg);
  DBBackend();

  using Configured = setup::Configured;

  // --- auth.cpp ---
  // The user name behind ctx's principal; "" without one.
  std::string getUsername(const core::Context& ctx) const;

  // --- views.cpp ---
  // The collection at `path` opened for ctx's user (see view::Open).
  core::Result<view::View> open(const core::Context& ctx, const std::string& path, view::Kind kind,
                                view::Need need) const;
  // open for a calendar or aggregate, with the user named.
  core::Result<view::View> openCalendar(const std::string& userName, const std::string& path,
                                        view::Need need) const;
  // open for an address book.
  core::Result<view::AddressBookView> openAddressBook(const core::Context& ctx,
                                                      const std::string& path,
                                                      view::Need need) const;

  // --- calendar_objects.cpp ---
  view::Lister lister() const { return view::Lister(reader(), privacy, *parsing); }
  // The listing of the calendar or aggregate at `path` (opened for reading), told an item at a
  // time.
  core::Result<void> eachCalendarItem(const core::Context& ctx, const std::string& path,
                                      const view::Listing& listing,
                                      const view::EachItem& each) const;
  view::Fetcher fetcher() const { return view::Fetcher(reader(), privacy, *parsing); }
  view::Writer writer() const { return view::Writer(*pool, privacy); }

  // --- sync_collection.cpp ---
  view::Syncer syncer() const { return view::Syncer(reader(), privacy); }
  // The sync-collection answer of the opened collection (see view::SyncWalk), pruning now and
  // then what syncs no longer need.
  core::Result<dav::SyncEnd> syncView(const core::Result<view::View>& opened,
                                      const std::string& token, std::optional<std::int64_t> limit,
                                      const dav::EachSyncChange& each) const;
  core::Result<std::string> currentSyncToken(const store::ObjectTable& table,
                                             const std::string& path,
                                             const std::vector<view::SyncSource>& sources) const {
    return syncer().token(table, path, sources);
  }
  // The sync-token (and getctag) of an opened or a listed collection; "" when it cannot be read
  // (a listing goes on without the property rather than failing whole).
  std::string viewSyncToken(const view::View& opened) const {
    return syncer().token(opened).value_or("");
  }
  std::string calendarSyncToken(const std::string& path, std::int64_t id, bool reader) const {
    return syncer()
        .token(store::ObjectTable::CalendarObjects(), path, {{id, reader, ""}})
        .value_or("");
  }
  std::string addressBookSyncToken(const std::string& path, std::int64_t id) const {
    return syncer().token(store::ObjectTable::Contacts(), path, {{id, false, ""}}).value_or("");
  }
  // Removes the inbox messages stored more than `keepDays` days ago, a bounded batch at a time.
  core::Result<void> removeExpiredMessages(int keepDays) const;

  // --- scheduling.cpp ---
  // The scheduling work (sched::Service), made once the pool and settings are there.
  void startScheduling(const config::Config& cfg);
  std::unique_ptr<sched::Service> scheduling_;
  // Marks the collection as `owner`'s inbox or outbox, or a calendar with its transparency.
  void describeScheduling(dav::CalendarCollection& c, const std::string& owner) const;
  // The calendars as sched::Service reaches them.
  class Calendars;

  std::shared_ptr<pg::Pool> pool;
  std::unique_ptr<pg::ReadPool> reads;  // database.read_url; none without it
  // Where reads that may be served by a standby go: the read pool's when the request's
  // pg::ReadScope chose it, else the primary's.
  pg::Pool& reader() const {
    pg::Pool* standby = pg::ReadScope::Standby();
    return standby != nullptr ? *standby : *pool;
  }
  std::string prefix;
  view::Privacy privacy;
  std::unique_ptr<view::StoreFacts> facts;
  // Stored text being parsed at once to answer reads (server.max_parse_bytes).
  std::unique_ptr<core::SharedBudget> parsing;
  std::unique_ptr<auth::Authenticator> authenticator;  // with server.auth_cache_seconds
  // What the configuration decides, and its reloads.
  std::unique_ptr<setup::Running> running_;
  std::shared_ptr<const Configured> configured() const { return running_->current(); }
  // The directory of configured(), which the pointer keeps alive.
  std::shared_ptr<const acl::Directory> directory() const {
    auto c = configured();
    return {c, &c->directory};
  }
  std::atomic<std::uint64_t> reloaded_{0}, reloadFailed_{0};
  int syncKeepDays = config::kDefaultSyncKeepDays;
  store::PruneClock pruneClock_;        // when syncs prune what they no longer need
  std::shared_ptr<pg::Pool> claims;     // the background workers' connections
  std::shared_ptr<pg::Pool> statsPool;  // one connection, short deadlines: ReadStats
  std::unique_ptr<sched::Scheduler> background_;
};

// Builds the backend: pool from database.url ("failed to connect to postgres: %v" when it does
// not parse), schema, then the configuration copy. Called once at start.
core::Result<std::unique_ptr<DBBackend>> NewDBBackend(const core::Context& ctx,
                                                      const config::Config& cfg);

}  // namespace backend
