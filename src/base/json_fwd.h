/*
 * Lets headers name the JSON types without including the full library.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace zelvane::inline base {

using Json = nlohmann::json;

class JsonView;
class JsonWriter;

}  // namespace zelvane::inline base
