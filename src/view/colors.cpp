#include "view/colors.hpp"

#include <map>

#include "core/path.hpp"
#include "core/url.hpp"
#include "store/collections.hpp"

namespace view {

namespace {

// The path of `href` as colours are looked up by, in `path`: an absolute URL's path, with a
// trailing slash.
void colorPathInto(const std::string& href, std::string& path) {
  path.assign(href);
  if (href.size() >= 4 && href.starts_with("http")) {
    if (auto url = core::ParseUrl(href)) path = std::move(url->path);
  }
  if (path.empty() || path.back() != '/') path.push_back('/');
}

}  // namespace

std::optional<std::string> Colors::beforeStore(const std::string& path) const {
  if (const config::Aggregate* agg = directory_->aggregate(path)) return agg->Color;
  // Calendars live only at "<prefix>/<owner>/calendars/<id>/". The rewriting asks for every
  // response block of a listing, objects included, so other paths are answered without a query.
  if (!path.starts_with(basePath_) ||
      core::SegmentCount(std::string_view(path).substr(basePath_.size())) != 3) {
    return std::string();
  }
  return std::nullopt;
}

std::string Colors::of(const std::string& href) const {
  std::string path;
  colorPathInto(href, path);
  if (auto known = beforeStore(path)) return std::move(*known);
  auto color = store::CalendarColor(pool_, path);
  return color ? std::move(*color) : std::string();
}

Colors::Lookup Colors::forAnswer() const {
  // Owner name to the colours of that owner's calendars; an owner whose colours could not be
  // read has none, as `of` would answer.
  auto owners = std::make_shared<std::map<std::string, std::map<std::string, std::string>>>();
  // Each block's path is made in the same buffer.
  return [colors = *this, owners, path = std::string()](const std::string& href) mutable {
    colorPathInto(href, path);
    if (auto known = colors.beforeStore(path)) return std::move(*known);
    const std::string_view rest = std::string_view(path).substr(colors.basePath_.size() + 1);
    auto [it, added] = owners->try_emplace(std::string(rest.substr(0, rest.find('/'))));
    if (added) {
      if (auto found = store::CalendarColorsOf(colors.pool_, it->first)) {
        it->second = std::move(*found);
      }
    }
    const auto found = it->second.find(path);
    return found == it->second.end() ? std::string() : found->second;
  };
}

}  // namespace view
