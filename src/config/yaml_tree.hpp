#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace config {

// One node of a YAML document. An alias is the very node its anchor names, so a node may be
// reached from several places; no node contains itself.
struct YamlNode {
  enum class Kind : std::uint8_t { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  int line = 0;  // where it starts in the text, from 1
  std::string scalar;
  // A sequence's items; a mapping's keys and values in turn (key, value, key, value, ...).
  std::vector<const YamlNode*> children;
};

// The first document of a YAML text, read into YamlNodes as the parser reports them.
class YamlDocument {
 public:
  // Reads the first document of `text`; nullptr as root when the text holds none. The size of a
  // file is not bounded here (its nodes take memory in proportion to it), but what its aliases
  // repeat is: every use of an alias counts all the values it stands for, and more than
  // `maxRepeated` of them fail with "line N: the configuration is too large: its aliases repeat
  // more than <maxRepeated> values", found without expanding any of them. Errors also: the
  // parser's, and "line N: an alias refers to the node that contains it".
  static core::Result<YamlDocument> Read(const std::string& text, std::uint64_t maxRepeated);

  const YamlNode* root() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  std::deque<YamlNode> nodes_;  // the root first; a deque keeps the nodes where they are
  friend class TreeBuilder;
};

}  // namespace config
