#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fields.h"

// Updates the application: the program that loaded this module, and the files beside it.
// Thread-safe.
namespace zelvane::update {

// This build's key among the releases, such as "linux-aarch64".
std::string update_platform_key();

struct UpdateCheckResult {
  bool has_update = false;  // A newer version exists, with a release for this platform.
  std::string latest_version;
  std::string current_version;
  std::optional<std::string> release_url;  // Present exactly when `has_update` is true.
  // The SHA-256 digest published beside the release, if it could be fetched. Front ends know it
  // under this name.
  std::optional<std::string> release_md5;

  static constexpr auto fields() {
    using Self = UpdateCheckResult;
    return std::tuple{
        field("hasUpdate", &Self::has_update), field("latestVersion", &Self::latest_version),
        field("currentVersion", &Self::current_version), field("releaseUrl", &Self::release_url),
        field("releaseMd5", &Self::release_md5)};
  }
};

// Asks the service anew; the welcome cache plays no part.
Result<UpdateCheckResult> fetch_latest_release(const Context& context);

// Is told, a line at a time, which stage an update has reached.
using Progress = void (*)(std::string_view line);

// Downloads the release, verifies its SHA-256 digest and installs it. It takes effect at the next
// start. Fails with "another update is in progress" while one is.
Result<void> run_update(std::string_view url, std::string_view digest, Progress progress,
                        const Context& context);

// Removes the backup and the temporary files of earlier updates, unless an update is running.
Result<void> remove_update_leftovers();

}  // namespace zelvane::update
