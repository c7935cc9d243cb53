#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "targets.h"

namespace zelvane::fuzz {
namespace {

struct Target {
  std::string_view name;
  void (*run)(std::string_view bytes);
};

constexpr Target TARGETS[] = {
    {"anthropic_stream", anthropic_stream},
    {"command_line", command_line},
    {"deflate64", deflate64},
    {"diff", diff},
    {"gemini_stream", gemini_stream},
    {"glob", glob},
    {"html", html},
    {"json", json},
    {"ollama_stream", ollama_stream},
    {"openai_stream", openai_stream},
    {"secrets", secrets},
    {"shell_syntax", shell_syntax},
    {"skill", skill},
    {"tar_gz", tar_gz},
    {"tool_arguments", tool_arguments},
    {"unpacked_tree", unpacked_tree},
    {"url", url},
    {"zip", zip},
};

constexpr std::size_t STRETCH_ONE_IN = 1024;
constexpr std::size_t STRETCHED_BYTES = 64 << 10;

const Target* chosen = nullptr;

// libFuzzer's inputs are too short to show a quadratic cost or a deep recursion, so a few have one
// of their pieces repeated. The input's hash decides, which lets a saved input fail again.
std::string stretched(std::string_view bytes) {
  const std::size_t hash = std::hash<std::string_view>()(bytes);
  if (bytes.empty() || hash % STRETCH_ONE_IN != 0) return std::string(bytes);
  const std::size_t start = (hash >> 16) % bytes.size();
  const std::size_t longest = std::size_t{1} << (hash >> 32) % 8;
  const std::string_view piece = bytes.substr(start, 1 + (hash >> 48) % longest);
  std::string text(bytes.substr(0, start));
  while (text.size() < STRETCHED_BYTES) text += piece;
  return text.append(bytes.substr(start));
}

// Without a "--target=NAME", which libFuzzer passes over, the program lists the names and ends.
void choose_target(std::span<char*> arguments) {
  for (const Target& target : TARGETS) {
    if (std::ranges::count(arguments, fmt::format("--target={}", target.name))) chosen = &target;
  }
  if (chosen) return;
  for (const Target& target : TARGETS) fmt::print("{}\n", target.name);
  std::exit(arguments.size() > 1 ? EXIT_FAILURE : EXIT_SUCCESS);
}

}  // namespace

void require(bool holds, std::string_view property) {
  if (holds) return;
  fmt::print(stderr, "It does not hold that {}.\n", property);
  std::abort();
}

testing::Sandbox& sandbox() {
  static testing::Sandbox shared;
  return shared;
}

extern "C" int LLVMFuzzerInitialize(int* count, char*** arguments) {
  std::signal(SIGPIPE, SIG_IGN);
  choose_target({*arguments, static_cast<std::size_t>(*count)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = stretched({reinterpret_cast<const char*>(data), size});
  // With no terminator and no spare room behind it, a read past the end is caught.
  const std::vector<char> exact(text.begin(), text.end());
  chosen->run({exact.data(), exact.size()});
  return 0;
}

}  // namespace zelvane::fuzz
