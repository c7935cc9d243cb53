/*
 * Wraps the welcome message cache and the updater for front ends, adding to each failure a prefix
 * that tells which operation failed. An update runs either silently, with the address and digest
 * given by the caller, or on the console, where the latest release is looked up first and progress
 * is printed.
 */
#include "api/updates.h"

#include <cstdio>

#include "base/record.h"
#include "update/welcome.h"

namespace zelvane::api {
namespace {

constexpr std::string_view UPDATE_FAILED = "Update execution failed";

void stay_silent(std::string_view) {}

// An update goes on when nobody reads its output.
void print(std::string_view text) {
  // The flush after each piece shows progress at once even when standard output is a pipe, which
  // is otherwise buffered in blocks.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<void> update_on_console(const Context& context) {
  TRY(const auto release, update::fetch_latest_release(context));
  print(fmt::format("Current OS: {}\nCurrent version: {}\nLatest version: {}\n",
                    update::update_platform_key(), release.current_version,
                    release.latest_version));
  // A release without an address means that there is nothing to install, and counts as success.
  // The two version texts are printed but not compared.
  if (!release.release_url) {
    print("Already up to date.\n");
    return {};
  }
  // Checked before the updater starts, so a release without a digest is never passed to it.
  if (!release.release_md5) return fail("No release MD5");
  TRY(update::run_update(*release.release_url, *release.release_md5, print, context));
  print("Update successful\n");
  return {};
}

}  // namespace

std::optional<std::string> get_welcome_msg_cached() {
  const auto message = update::cached_welcome_msg();
  if (!message) return std::nullopt;
  return write_json_text(*message);
}

Result<void> init_welcome_msg_cache(const Context& context) {
  return update::fill_welcome_msg_cache(context).prefixed("Failed to init welcome msg cache");
}

Result<void> refresh_welcome_msg_cache(const Context& context) {
  return update::fill_welcome_msg_cache(context).prefixed("Failed to refresh welcome msg cache");
}

Result<update::UpdateCheckResult> check_app_update(const Context& context) {
  return update::fetch_latest_release(context).prefixed("Update check failed");
}

Result<void> perform_app_update(const std::string& release_url, const std::string& digest,
                                const Context& context) {
  return update::run_update(release_url, digest, stay_silent, context).prefixed(UPDATE_FAILED);
}

Result<void> perform_app_update_cli(const Context& context) {
  // The prefix is added out here so that it covers each early return, the missing digest and a
  // failed lookup included.
  return update_on_console(context).prefixed(UPDATE_FAILED);
}

Result<void> cleanup_app_updates() {
  return update::remove_update_leftovers().prefixed("Update cleanup failed");
}

}  // namespace zelvane::api
