/*
 * Reads one YAML document into linked nodes without expanding its aliases. The yaml-cpp parser
 * sends events to TreeBuilder, which keeps the open collections on a stack, hangs each new node
 * under the innermost one and records anchors by number. An alias links the anchored node a second
 * time, so memory stays small, and its size is charged against a limit because a reader of the
 * tree walks it again.
 */
#include "config/yaml_tree.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <sstream>

#include "core/logger.hpp"

namespace config {

namespace {

// Why a document is refused, and where.
struct Refusal {
  int line;
  std::string text;
};

int lineOf(const YAML::Mark& m) { return std::max(0, m.line) + 1; }

}  // namespace

// Builds the nodes from the parser's events. Every node counts one value; a collection counts
// its own and all it holds, aliases included, so that an alias's count is known when it is used.
class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(YamlDocument& doc, std::uint64_t maxRepeated)
      : doc_(doc), maxRepeated_(maxRepeated) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    finish(add(YamlNode::Kind::Null, mark), anchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode& n = add(YamlNode::Kind::Scalar, mark);
    n.scalar = value;
    finish(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The parser refuses an alias of an anchor it has not seen.
    const Anchor& a = anchors_.at(anchor);
    // Linking an open node would close a cycle that a walk over the tree never leaves, and its
    // size is not final yet.
    if (a.open) throw Refusal{lineOf(mark), "an alias refers to the node that contains it"};
    // An anchored list of 10 scalars has size 11, so three aliases of it add 33. Aliases nested in
    // anchored lists multiply the same way, and checking before count() stops the sizes from
    // growing past the limit unnoticed.
    repeated_ += a.size;
    if (repeated_ > maxRepeated_) {
      throw Refusal{lineOf(mark),
                    core::Sprintf("the configuration is too large: its aliases repeat more than "
                                  "%d values",
                                  maxRepeated_)};
    }
    attach(a.node);
    count(a.size);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(add(YamlNode::Kind::Sequence, mark), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(YamlNode::Kind::Map, mark), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Anchor {
    const YamlNode* node = nullptr;
    std::uint64_t size = 0;  // values, once the node is complete
    bool open = false;       // a collection still being read
  };
  struct Open {
    YamlNode* node;
    YAML::anchor_t anchor;
    std::uint64_t size;
  };

  YamlNode& add(YamlNode::Kind kind, const YAML::Mark& mark) {
    // Parents and anchors hold plain pointers to the nodes, so nodes_ must not move its elements
    // when it grows.
    YamlNode& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.line = lineOf(mark);
    attach(&n);
    return n;
  }
  void attach(const YamlNode* n) {
    // The root has no parent: the stack is empty and nothing is linked.
    if (!stack_.empty()) stack_.back().node->children.push_back(n);
  }
  void count(std::uint64_t size) {
    if (!stack_.empty()) stack_.back().size += size;
  }
  void name(YAML::anchor_t anchor, Anchor a) {
    if (anchor == YAML::NullAnchor) return;
    // Anchor numbers start at 1 and serve directly as indexes.
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    anchors_[anchor] = a;
  }
  void finish(const YamlNode& n, YAML::anchor_t anchor) {
    name(anchor, {&n, 1, false});
    count(1);
  }
  void open(YamlNode& n, YAML::anchor_t anchor) {
    // Marked open until close() enters the final size under the same anchor.
    name(anchor, {&n, 0, true});
    stack_.push_back({&n, anchor, 1});
  }
  void close() {
    // Copied and popped first, so that count() adds to the parent. In {a: [1, 2]} the list closes
    // with 3, and the mapping with 1 + 1 + 3 = 5.
    const Open o = stack_.back();
    stack_.pop_back();
    name(o.anchor, {o.node, o.size, false});
    count(o.size);
  }

  YamlDocument& doc_;
  const std::uint64_t maxRepeated_;
  std::uint64_t repeated_ = 0;
  std::vector<Anchor> anchors_;
  std::vector<Open> stack_;
};

core::Result<YamlDocument> YamlDocument::Read(const std::string& text, std::uint64_t maxRepeated) {
  YamlDocument doc;
  std::istringstream in(text);
  try {
    YAML::Parser parser(in);
    TreeBuilder builder(doc, maxRepeated);
    // Handles just the first document; empty text produces no node.
    parser.HandleNextDocument(builder);
  } catch (const Refusal& r) {
    return core::plainError(core::Sprintf("line %d: %s", r.line, r.text));
  } catch (const YAML::Exception& e) {
    return core::plainError(e.what());
  }
  return doc;
}

}  // namespace config
