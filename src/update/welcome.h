#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fields.h"

// The welcome document of the product's web service. Thread-safe.
namespace zelvane::update {

struct WelcomeMsg {
  using News = std::map<std::string, std::vector<std::string>>;

  News release_news;
  News welcome_news;
  bool has_update = false;
  std::string latest_version;
  std::map<std::string, std::string> latest_release;  // Download addresses by platform.

  static constexpr std::string_view NAME = "WelcomeMsg";
  static constexpr auto fields() {
    return std::tuple{field("release_news", &WelcomeMsg::release_news),
                      field("welcome_news", &WelcomeMsg::welcome_news),
                      field("has_update", &WelcomeMsg::has_update),
                      field("latest_version", &WelcomeMsg::latest_version).required(),
                      field("latest_release", &WelcomeMsg::latest_release).required()};
  }
};

// Asks the service. `has_update` is not its word, but whether its version is newer than ours.
Result<WelcomeMsg> fetch_welcome_msg(const Context& context);

// Fetches the document into the process's cache, which a failure leaves as it was.
Result<void> fill_welcome_msg_cache(const Context& context);
// Null until a fill has succeeded.
std::shared_ptr<const WelcomeMsg> cached_welcome_msg();

}  // namespace zelvane::update
