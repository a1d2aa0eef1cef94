#pragma once

// PgTest: the fixture of the PostgreSQL test tier (tests/pg/*_pgtest.cpp, binary pg_tests).
//
// The database comes from VELMORIN_TEST_DATABASE_URL; `scripts/pg.sh start DIR PORT` starts a
// throwaway cluster and prints its URL. Without the variable every test is skipped, except when
// the environment has CI set: then it fails, so that a CI run cannot pass by testing nothing.
// SetUp empties the database (DROP SCHEMA public CASCADE; CREATE SCHEMA public), so each test
// starts without tables; tests of this tier run one at a time.
//
//   class ContactsTest : public PgTest {};
//   TEST_F(ContactsTest, OwnerCanStore) {
//     auto b = NewBackend(R"(
//   users: [{name: alice, password: pw}]
//   address_books: [{id: main, owner: alice}]
//   )");
//     ASSERT_TRUE(b) << b.error().text();
//     auto r = (*b)->GetAddressBook(As(**b, "alice"), "/alice/addressbooks/main/");
//     EXPECT_TRUE(r) << r.error().text();
//     EXPECT_EQ(Rows("SELECT count(*) FROM addressbooks")[0].int64(0), 1);
//   }

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backend/db.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "pg/pg.hpp"

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VELMORIN_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
      if (std::getenv("CI") != nullptr) FAIL() << "VELMORIN_TEST_DATABASE_URL is not set under CI";
      GTEST_SKIP() << "VELMORIN_TEST_DATABASE_URL is not set";
    }
    url_ = url;
    auto p = pg::Pool::Create(url_, 2);
    ASSERT_TRUE(p) << p.error().text();
    pool_ = *p;
    for (const char* sql : {"DROP SCHEMA public CASCADE", "CREATE SCHEMA public"}) {
      auto r = pool_->exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().text();
    }
  }

  // The configuration parsed from `yaml`, with database.url set to the test database.
  core::Result<config::Config> LoadConfig(const std::string& yaml) const {
    auto cfg = config::LoadFromString(yaml);
    if (!cfg) return core::fail(std::move(cfg).error().wrap("bad test configuration"));
    cfg->Database.URL = url_;
    return cfg;
  }

  // A backend built by NewDBBackend (schema and configuration copy included) from `yaml`.
  core::Result<std::unique_ptr<backend::DBBackend>> NewBackend(const std::string& yaml) const {
    auto cfg = LoadConfig(yaml);
    if (!cfg) return core::fail(std::move(cfg).error());
    return backend::NewDBBackend(core::Context::Background(), *cfg);
  }

  // The request context of an authenticated `user` of backend `b`.
  static core::Context As(const backend::DBBackend& b, const std::string& user) {
    return core::Context::Background().withPrincipal(b.BasePath() + "/" + user + "/");
  }

  // Rows of a statement run directly on the test database; a failure fails the test.
  std::vector<pg::Row> Rows(std::string_view sql, pg::Params params = {}) {
    auto r = pool_->query(sql, params);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().text();
      return {};
    }
    return std::move(r->rows);
  }

  // Runs a statement directly on the test database and returns the rows it affected.
  std::int64_t Exec(std::string_view sql, pg::Params params = {}) {
    auto r = pool_->exec(sql, params);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().text();
      return -1;
    }
    return *r;
  }

  std::string url_;
  std::shared_ptr<pg::Pool> pool_;
};

// Matches a failed core::Result whose error is a status error with this status and message.
MATCHER_P2(IsStatusError, status, message,
           std::string("fails with status error ") + ::testing::PrintToString(status) + " " +
               ::testing::PrintToString(message)) {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const core::StatusError* s = arg.error().status();
  if (s == nullptr) {
    *result_listener << "plain error: " << arg.error().text();
    return false;
  }
  *result_listener << "status error " << s->status << " " << s->message;
  return s->status == status && s->message == message;
}

// Matches a failed core::Result whose error is a plain error with exactly this text.
MATCHER_P(IsPlainError, text,
          std::string("fails with plain error ") + ::testing::PrintToString(text)) {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().status() != nullptr) {
    *result_listener << "status error " << arg.error().status()->status << " "
                     << arg.error().text();
    return false;
  }
  *result_listener << "plain error: " << arg.error().text();
  return arg.error().text() == text;
}
