#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/access.hpp"
#include "pg/pg.hpp"

namespace view {

// The colours of calendars and aggregates by href (a path or an absolute URL), as the answers'
// rewriting asks for them: an aggregate's from the directory, a calendar's as stored; "" where
// there is none or it cannot be read. Never fails.
class Colors {
 public:
  Colors(pg::Pool& pool, std::shared_ptr<const acl::Directory> directory, std::string basePath)
      : pool_(pool), directory_(std::move(directory)), basePath_(std::move(basePath)) {}

  // The colour at `href`, read by itself.
  std::string of(const std::string& href) const;
  // The colours of one answer: the first calendar of an owner reads the colours of all of that
  // owner's calendars. It keeps this lookup's directory and pool.
  using Lookup = std::function<std::string(const std::string& href)>;
  Lookup forAnswer() const;

 private:
  // What `of` answers for `path` (with a trailing slash) without the store: an aggregate's
  // colour, "" where no calendar can be; nullopt for a calendar's path, whose colour is stored.
  std::optional<std::string> beforeStore(const std::string& path) const;

  pg::Pool& pool_;
  std::shared_ptr<const acl::Directory> directory_;
  std::string basePath_;
};

}  // namespace view
