#pragma once

#include <string>
#include <string_view>

#include "testing/sandbox.h"

// Each target feeds arbitrary bytes to a reader of outside input, and checks what must hold for
// any input. They run on one thread.
namespace zelvane::fuzz {

void openai_stream(std::string_view bytes);
void anthropic_stream(std::string_view bytes);
void gemini_stream(std::string_view bytes);
void ollama_stream(std::string_view bytes);

void json(std::string_view bytes);
void tool_arguments(std::string_view bytes);
void url(std::string_view bytes);
void command_line(std::string_view bytes);
void shell_syntax(std::string_view bytes);
void html(std::string_view bytes);
void glob(std::string_view bytes);
void diff(std::string_view bytes);
void skill(std::string_view bytes);
void secrets(std::string_view bytes);

void zip(std::string_view bytes);
void deflate64(std::string_view bytes);
void tar_gz(std::string_view bytes);
void unpacked_tree(std::string_view bytes);

// Ends the run, so that libFuzzer keeps the input, unless `holds`.
void require(bool holds, std::string_view property);

// The temporary home and workspace of the whole run.
testing::Sandbox& sandbox();

}  // namespace zelvane::fuzz
