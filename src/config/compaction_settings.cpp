#include "config/compaction_settings.h"

#include "base/record.h"
#include "base/text.h"

namespace zelvane::config {

Result<SessionCompactionConfig> SessionCompactionConfig::read_json(JsonView source) {
  std::vector<std::string_view> known;
  for_each_field<SessionCompactionConfig>([&](const auto& each) { known.push_back(each.key); });
  for (const auto& [key, value] : source.members()) {
    if (is_one_of(key, known)) continue;
    return value.reject(
        fmt::format("unknown field `{}`, expected one of `{}`", key, join(known, "`, `")));
  }
  return read_fields<SessionCompactionConfig>(source);
}

}  // namespace zelvane::config
