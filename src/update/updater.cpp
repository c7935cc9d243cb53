#include "update/updater.h"

#include <mutex>

#include "base/build_info.h"
#include "base/function.h"
#include "base/sha256.h"
#include "base/text.h"
#include "net/url.h"
#include "update/archive.h"
#include "update/installation.h"
#include "update/web_service.h"
#include "update/welcome.h"

namespace zelvane::update {
namespace {

constexpr auto DOWNLOAD_TIMEOUT = std::chrono::minutes(10);

// Updates and clean-ups work on the same few file names, so they must not overlap.
struct UpdateState {
  std::mutex mutex;
  bool running = false;  // Guarded by mutex.

  // Returns the previous value.
  bool set_running(bool value) {
    const std::lock_guard lock(mutex);
    return std::exchange(running, value);
  }
};

UpdateState& update_state() {
  static auto& state = *new UpdateState;
  return state;
}

Failure another_update() { return fail(ErrorKind::Busy, "another update is in progress"); }

// The digest lies beside the release, so its name extends the path; a signed address keeps its
// query.
std::string digest_url(std::string_view release_url) {
  const std::size_t path_end = std::min(release_url.find_first_of("?#"), release_url.size());
  return fmt::format("{}.sha256{}", release_url.substr(0, path_end), release_url.substr(path_end));
}

// The file holds the digest, usually followed by the release's name.
std::optional<std::string> fetch_digest(const std::string& release_url, const Context& context) {
  auto response = net::send(secure_get(digest_url(release_url), DOCUMENT_TIMEOUT), context);
  if (!response || !response->ok()) return std::nullopt;
  const std::string text = read_text(*response, context).value_or("");
  const auto words = split_words(text);
  if (words.empty()) return std::nullopt;
  return std::string(words.front());
}

Result<std::string> download(std::string_view url, const Context& context) {
  net::HttpRequest request =
      secure_get(net::append_path(url, "?" + cache_buster()), DOWNLOAD_TIMEOUT);
  // Some servers call a .tar.gz "gzip-encoded", but the digest is that of the file as published.
  request.decompress = false;
  TRY(auto response, net::send(std::move(request), context));
  if (!response.ok()) return fail("Failed to download update: HTTP {}", response.status_text());
  return response.read_all(MAX_RELEASE_BYTES, context);
}

Result<void> verify_sha256_checksum(std::string_view bytes, std::string_view expected) {
  constexpr std::string_view LABEL = "sha256:";
  expected = trim(expected.starts_with(LABEL) ? expected.substr(LABEL.size()) : expected);
  const std::string actual = Sha256().update(bytes).hex();
  if (equals_ignore_ascii_case(expected, actual)) return {};
  return fail("Checksum mismatch. Expected: {}, Actual: {}", expected, actual);
}

Result<void> install(const Installation& installation, std::string_view release,
                     std::string_view url, Progress progress) {
  const auto lock = installation.try_lock();
  if (!lock) return another_update();
  const ScopeExit tidy([&] { std::ignore = installation.remove_temporary_files(); });
  const auto format = archive_format(release, url);
  if (format) {
    progress("Extracting archive...\n");
    TRY(installation.stage_archive(release, *format));
  } else {
    TRY(installation.stage_executable(release));
  }
  progress("Applying update...\n");
  return format ? installation.apply_archive() : installation.apply_executable();
}

}  // namespace

std::string update_platform_key() { return fmt::format("{}-{}", TARGET_OS, TARGET_ARCH); }

Result<UpdateCheckResult> fetch_latest_release(const Context& context) {
  TRY(const WelcomeMsg welcome, fetch_welcome_msg(context));
  UpdateCheckResult result{.latest_version = welcome.latest_version,
                           .current_version = std::string(APP_VERSION)};
  const auto release = welcome.latest_release.find(update_platform_key());
  if (welcome.has_update && release != welcome.latest_release.end()) {
    result.has_update = true;
    result.release_url = unwrap_address(release->second);
    result.release_md5 = fetch_digest(*result.release_url, context);
  }
  return result;
}

Result<void> run_update(std::string_view url, std::string_view digest, Progress progress,
                        const Context& context) {
  if (!is_https(url)) return fail("Security error: Update URL must use HTTPS.");
  if (update_state().set_running(true)) return another_update();
  const ScopeExit finish([] { update_state().set_running(false); });

  progress("Fetching latest release...\n");
  TRY(const std::string release, download(url, context));
  TRY(const Installation installation, Installation::of_this_process());
  TRY(installation.check_writable());
  TRY(verify_sha256_checksum(release, digest).prefixed("Integrity check failed"));
  return install(installation, release, url, progress);
}

Result<void> remove_update_leftovers() {
  const std::lock_guard lock(update_state().mutex);
  if (update_state().running) return {};
  TRY(const Installation installation, Installation::of_this_process());
  const auto folder_lock = installation.try_lock();
  if (!folder_lock) return {};
  installation.remove_backups();
  return installation.remove_temporary_files();
}

}  // namespace zelvane::update
