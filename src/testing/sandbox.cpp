#include "testing/sandbox.h"

#include <cstdlib>
#include <fstream>

#include "testing/expect.h"

namespace zelvane::testing {

void SkippingClock::sleep_until(Instant wake, const std::stop_token& stop) {
  if (!stop.stop_requested()) advance(std::max(wake - now(), Duration::zero()));
}

Sandbox::Sandbox() : previous_directory_(fs::current_path()) {
  std::string pattern = fs::temp_directory_path() / "zelvane-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
  root_ = fs::canonical(pattern);
  for (const auto& folder : {home(), workspace(), root_ / "tmp"}) fs::create_directory(folder);
  fs::current_path(workspace());

  set_variable("PATH", std::string(Environment::capture()->get("PATH").value_or("")));
  set_variable("HOME", home());
  set_variable("TMPDIR", root_ / "tmp");
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::current_path(previous_directory_, ignored);
  fs::remove_all(root_, ignored);
}

void Sandbox::set_variable(const std::string& name, std::string value) {
  variables_[name] = std::move(value);
}

Context Sandbox::context() { return Context(std::make_shared<Environment>(variables_), clock_); }

fs::path Sandbox::write(const fs::path& path, std::string_view bytes) const {
  fs::path full = workspace() / path;
  fs::create_directories(full.parent_path());
  if (!(std::ofstream(full, std::ios::binary) << bytes)) throw std::runtime_error("write failed");
  return full;
}

std::string Sandbox::read(const fs::path& path) const {
  return must(read_file(workspace() / path));
}

}  // namespace zelvane::testing
