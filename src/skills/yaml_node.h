#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"

namespace zelvane::skills {

// A YAML value whose scalars are kept as they were written. An alias shares its anchor's node.
struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping };

  Kind kind = Kind::Scalar;
  std::string text;
  bool plain = false;  // Unquoted and untagged: only then can it be null, a boolean or a number.
  std::vector<std::shared_ptr<const YamlNode>> children;  // In a mapping, keys and values in turn.

  bool is_null() const;
  std::optional<bool> boolean() const;
  // Fails for a sequence or a mapping.
  Result<std::string> scalar() const;
  Result<Json> to_json() const;
};

// Reads exactly one document. Its depth, and its size with aliases written out, are bounded.
Result<std::shared_ptr<const YamlNode>> parse_yaml(std::string_view text);

}  // namespace zelvane::skills
