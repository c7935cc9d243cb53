#include <algorithm>
#include <memory>
#include <mutex>
#include <span>

#include "lsp/manager.h"
#include "tools/builtin/factories.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "file_path": {
      "type": "string",
      "description": "Path to the file to analyze (leave empty for project-wide diagnostics)"
    }
  },
  "required": []
})json";

constexpr std::size_t MAX_SHOWN = 10;

struct CoreDiagnosticsRequest {
  std::string file_path;  // Empty for the whole project.

  static constexpr auto fields() {
    return std::tuple{field("file_path", &CoreDiagnosticsRequest::file_path)};
  }
};

std::string bracketed(const std::optional<std::string>& text) {
  return text ? fmt::format("[{}]", *text) : "";
}

std::string list_items(std::span<const lsp::DiagnosticItem> items) {
  if (items.empty()) return {};
  std::string lines;
  for (const lsp::DiagnosticItem& item : items.first(std::min(items.size(), MAX_SHOWN))) {
    lines += fmt::format("{}: {}:{}:{} {}{} {}\n", name_of(item.severity), item.file, item.line,
                         item.column, bracketed(item.source), bracketed(item.code), item.message);
  }
  if (items.size() > MAX_SHOWN) {
    lines += fmt::format("... and {} more diagnostics\n", items.size() - MAX_SHOWN);
  }
  return fmt::format("\n<file_diagnostics>\n{}</file_diagnostics>\n", lines);
}

std::string format_diagnostic_report(const lsp::DiagnosticSummary& summary) {
  using Severity = lsp::DiagnosticSeverity;
  return fmt::format(
      "{}\n<diagnostic_summary>\nTotal: {} errors, {} warnings, {} hints\n</diagnostic_summary>\n",
      list_items(summary.items), summary.count(Severity::Error), summary.count(Severity::Warning),
      summary.count(Severity::Hint));
}

Result<lsp::FileDiagnostics> diagnose_file(lsp::LspManager& servers, const std::string& file_path,
                                           Access access, const Context& context) {
  TRY(const fs::path path, resolve_in_workspace(file_path, access));
  if (!path_exists(path)) {
    return fail("File not found: {}", file_path);
  }
  return servers.open_and_wait_diagnostics(path, context);
}

Result<std::string> collect_diagnostics(lsp::LspManager& servers, const std::string& file_path,
                                        Access access, const Context& context) {
  TRY(servers.restart_stopped_servers(context));
  lsp::FileDiagnostics found;
  if (file_path.empty()) {
    found.summary = servers.all_diagnostics();
  } else {
    TRY(found, diagnose_file(servers, file_path, access, context));
  }
  if (!found.summary.items.empty()) return format_diagnostic_report(found.summary);
  // An empty report would tell the model that the code is sound, when nobody has looked at it.
  if (!servers.has_running_server()) return fail("No language server is running");
  if (found.pending) {
    return fmt::format(
        "The language server has not finished with {} yet, so its diagnostics are not known; ask "
        "again in a moment",
        file_path);
  }
  if (!file_path.empty()) return "No diagnostics available for " + file_path;
  return format_diagnostic_report(found.summary);
}

// The first call starts the language servers, and they run for as long as the tool lives. Calls
// do not wait for each other: two first calls may each start servers, and those that finish
// starting last are the ones kept.
class CoreDiagnosticsTool final : public BuiltinTool<CoreDiagnosticsRequest> {
 public:
  CoreDiagnosticsTool(const config::ToolDiagnosticsConfig& settings, config::LspConfig lsp)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Read,
                    ToolOperation::Explored, PARAMETERS),
        lsp_(std::move(lsp)) {}

 private:
  std::string key_of(const CoreDiagnosticsRequest& request, Access access) const override {
    return display_key_path(request.file_path, access);
  }

  Result<ToolResult> run(const CoreDiagnosticsRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    if (!lsp_.enabled) return fail("LSP not enabled in config");
    TRY(const auto servers, language_servers(context));
    TRY(std::string report,
        collect_diagnostics(*servers, request.file_path, invocation.access, context));
    return ToolResult{.response_summary = "diagnostics",
                      .stdout_text = std::move(report),
                      .data = {{"file_path", request.file_path}}};
  }

  Result<std::shared_ptr<lsp::LspManager>> language_servers(const Context& context) const {
    if (auto servers = stored_servers()) return servers;
    TRY(const fs::path root, workspace_root());
    TRY(auto started, lsp::LspManager::start_servers(lsp_, root, context));
    auto servers = std::make_shared<lsp::LspManager>(std::move(started));
    const std::lock_guard lock(mutex_);
    lsp_manager_ = servers;
    return servers;
  }

  std::shared_ptr<lsp::LspManager> stored_servers() const {
    const std::lock_guard lock(mutex_);
    return lsp_manager_;
  }

  config::LspConfig lsp_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<lsp::LspManager> lsp_manager_;  // Guarded by mutex_.
};

}  // namespace

ToolPtr make_diagnostics_tool(const config::ToolDiagnosticsConfig& settings,
                              const config::LspConfig& lsp) {
  return std::make_shared<CoreDiagnosticsTool>(settings, lsp);
}

}  // namespace zelvane::tools
