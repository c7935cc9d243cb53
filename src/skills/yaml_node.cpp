/*
 * Parses YAML text into a tree of shared, read-only nodes and converts such trees to JSON.
 * parse_yaml pulls events from libyaml and feeds them to a builder that keeps a stack of
 * unfinished collections; a finished node joins the collection on top, or becomes the root when
 * the stack is empty. Aliases reuse their anchor's node, which keeps the tree small, but to_json
 * writes a copy at each use. The builder therefore measures trees as if aliases were written out,
 * and fails past its limits.
 */
#include "skills/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/function.h"
#include "base/json.h"
#include "base/text.h"

namespace zelvane::skills {
namespace {

using NodePtr = std::shared_ptr<const YamlNode>;

// Converting a tree recurses once per level, so this bounds the stack it needs. 128 nested
// collections pass and one more fails, whether it is written out or reached through an alias.
constexpr std::size_t MAX_DEPTH = 128;
// What aliases may add to a document, which without them is at most twice the size of its text.
constexpr std::size_t MAX_EXPANSION = 1 << 20;

// A node, and how large and deep it is with its aliases written out.
struct Subtree {
  NodePtr node;
  std::size_t size = 1;
  std::size_t height = 0;
};

// An absent anchor comes as a null pointer and turns into "", which attach() takes as no anchor.
std::string_view view_of(const yaml_char_t* text) {
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Builds the tree from the parser's events. The library's own loader has no limits to set.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_size) : max_size_(max_size) {}

  Result<void> add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return add_scalar(event);
      case YAML_ALIAS_EVENT:
        return add_alias(view_of(event.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return open(YamlNode::Kind::Sequence, view_of(event.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT:
        return open(YamlNode::Kind::Mapping, view_of(event.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      default:
        return {};
    }
  }

  const NodePtr& root() const { return root_; }

 private:
  struct OpenCollection {
    YamlNode node;
    std::string anchor;
    std::size_t size = 1;
    std::size_t height = 1;
  };

  Result<void> add_scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    // `"true"` and `!!str 1` are not plain, so both stay text in to_json().
    YamlNode node{.text = std::string(reinterpret_cast<const char*>(scalar.value), scalar.length),
                  .plain = scalar.style == YAML_PLAIN_SCALAR_STYLE && scalar.tag == nullptr};
    // The extra 1 makes empty scalars count too. `[ab, c]` has size 1 + 3 + 2 = 6 and height 1.
    return attach({std::make_shared<YamlNode>(std::move(node)), scalar.length + 1},
                  view_of(scalar.anchor));
  }

  // A collection's anchor is recorded only when it closes, so an alias to a collection from inside
  // it does not find it and the tree cannot contain a cycle.
  Result<void> add_alias(std::string_view anchor) {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) return fail("unknown anchor");
    return attach(found->second, {});
  }

  Result<void> open(YamlNode::Kind kind, std::string_view anchor) {
    if (open_.size() == MAX_DEPTH) return fail("recursion limit exceeded");
    open_.push_back({.node = {.kind = kind}, .anchor = std::string(anchor)});
    return {};
  }

  Result<void> close() {
    OpenCollection done = std::move(open_.back());
    open_.pop_back();
    return attach({std::make_shared<YamlNode>(std::move(done.node)), done.size, done.height},
                  done.anchor);
  }

  // Both limits are checked before the node joins the tree. If `a` has size 6, `[*a, *a]` has size
  // 13 and a list holding that twice has 27, though each step adds only one node in memory.
  Result<void> attach(const Subtree& subtree, std::string_view anchor) {
    if (subtree.height > MAX_DEPTH) return fail("recursion limit exceeded");
    if (subtree.size > max_size_) return fail("repetition limit exceeded");
    if (!anchor.empty()) anchors_[std::string(anchor)] = subtree;
    if (open_.empty()) {
      if (root_) return fail("more than one document");
      root_ = subtree.node;
      return {};
    }
    OpenCollection& parent = open_.back();
    parent.node.children.push_back(subtree.node);
    parent.size += subtree.size;
    parent.height = std::max(parent.height, subtree.height + 1);
    return {};
  }

  std::size_t max_size_;
  std::vector<OpenCollection> open_;
  std::map<std::string, Subtree, std::less<>> anchors_;
  NodePtr root_;
};

// Whole numbers are tried before fractions, since a double cannot hold every integer beyond 2^53
// exactly. What is not finite stays text, as JSON has no number for it.
Json scalar_to_json(const YamlNode& node) {
  if (!node.plain) return node.text;
  if (node.is_null()) return nullptr;
  if (const auto flag = node.boolean()) return *flag;
  if (const auto count = parse_number<std::uint64_t>(node.text)) return *count;
  if (const auto integer = parse_number<std::int64_t>(node.text)) return *integer;
  if (const auto real = parse_number<double>(node.text); real && std::isfinite(*real)) return *real;
  return node.text;
}

}  // namespace

bool YamlNode::is_null() const {
  return plain && is_one_of(text, {"", "~", "null", "Null", "NULL"});
}

// Other spellings, such as `yes` or `off`, are not booleans here and remain text.
std::optional<bool> YamlNode::boolean() const {
  if (plain && is_one_of(text, {"true", "True", "TRUE"})) return true;
  if (plain && is_one_of(text, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

Result<std::string> YamlNode::scalar() const {
  if (kind != Kind::Scalar) return fail("invalid type: expected a string");
  return text;
}

Result<Json> YamlNode::to_json() const {
  if (kind == Kind::Scalar) return scalar_to_json(*this);
  Json json = kind == Kind::Sequence ? Json::array() : Json::object();
  for (auto child = children.begin(); child != children.end(); ++child) {
    if (kind == Kind::Sequence) {
      TRY(json.emplace_back(), (*child)->to_json());
    } else {
      // The increment moves `child` from the key to its value, and the loop's own one moves on to
      // the next key. When a key is repeated, its last value stays.
      TRY(const std::string key, (*child++)->scalar());
      TRY(json[key], (*child)->to_json());
    }
  }
  return json;
}

Result<NodePtr> parse_yaml(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return fail("out of memory");
  const ScopeExit free_parser([&] { yaml_parser_delete(&parser); });
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());

  TreeBuilder builder(2 * text.size() + MAX_EXPANSION);
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      // libyaml counts lines and columns from zero, hence the added 1.
      return fail(ErrorKind::Malformed, "{} at line {} column {}",
                  parser.problem ? parser.problem : "invalid YAML", parser.problem_mark.line + 1,
                  parser.problem_mark.column + 1);
    }
    // The event's strings are freed at the end of each round, so the builder has to copy whatever
    // it keeps.
    const ScopeExit free_event([&] { yaml_event_delete(&event); });
    if (event.type == YAML_STREAM_END_EVENT) break;
    TRY(builder.add(event));
  }
  // Text that is empty or holds only comments produces no node at all.
  if (!builder.root()) return fail("no document");
  return builder.root();
}

}  // namespace zelvane::skills
