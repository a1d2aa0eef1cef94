#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

// The value of the parameter that statements name "$<name>".
struct NamedParam {
  std::string_view name;
  pg::Param value;
};
using NamedParams = std::vector<NamedParam>;

// A statement whose text names its parameters ("$path", "$if_match") where PostgreSQL numbers
// them. The names are numbered $1..$N once, in the order the text first uses them, and the
// values of a call are put into that order by their names, so that no value can take another's
// place. A name is lower-case letters, digits and '_', starting with a letter.
class NamedStatement {
 public:
  NamedStatement() = default;
  // `text` with its names numbered. A "$" that no name follows (a numbered "$1" among them) is
  // refused: "unnamed parameter in: <text>".
  static core::Result<NamedStatement> Of(std::string_view text);

  const std::string& text() const { return text_; }
  // The values of the names the text uses, in its numbering, moved out of `values`; values of
  // other names are left out (PostgreSQL refuses a parameter whose type nothing tells). A name
  // without a value is refused: "no value for parameter $<name> of: <text>".
  core::Result<std::vector<pg::Param>> params(NamedParams values) const;

 private:
  std::string text_;
  std::vector<std::string> names_;  // names_[i] is $(i+1)
};

}  // namespace store
