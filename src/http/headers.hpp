#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Ordered multimap of header fields with case-insensitive names (RFC 9110 5.1).
class Headers {
 public:
  // First value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  // Replaces all values of `name` by one.
  void set(std::string_view name, std::string value);
  // Adds a value after existing ones.
  void add(std::string_view name, std::string value);
  void del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// RFC 6266 4: a Content-Disposition value that offers the body as a download named `fileName`,
// `attachment; filename="..."`. In the quoted name every byte that is not printable ASCII, and
// every double quote, backslash and percent sign, becomes "_"; when that changed the name, the
// name itself follows as filename* (RFC 8187: UTF-8, percent-encoded).
std::string AttachmentDisposition(std::string_view fileName);

}  // namespace http
