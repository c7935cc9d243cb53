#include <algorithm>
#include <memory>
#include <span>

#include "base/text.h"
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

Result<lsp::FileDiagnostics> diagnose_file(lsp::LspManager& servers, const WorkspaceFiles& files,
                                           const std::string& file_path, Access access,
                                           const lsp::ReadText& read, const Context& context) {
  TRY(const fs::path path, resolve_in_workspace(file_path, access));
  if (!path_exists(path)) {
    // A folder on the way that may not be searched hides whether the file is there.
    if (const auto status = files.examine(path); !status && status.error().is(ErrorKind::Denied)) {
      return fail("Permission denied: cannot open {}", file_path);
    }
    return fail("File not found: {}", file_path);
  }
  return servers.open_and_wait_diagnostics(path, read, context);
}

Result<std::string> report_of(const lsp::LspManager& servers, const std::string& file_path,
                              const lsp::FileDiagnostics& found) {
  if (!found.summary.items.empty()) return format_diagnostic_report(found.summary);
  // An empty report would tell the model that the code is sound, when nobody has looked at it.
  if (!servers.has_running_server()) return fail("No language server is running");
  if (found.pending && file_path.empty()) {
    return std::string(
        "The language server has not finished with the open files yet, so their diagnostics are "
        "not known; ask again in a moment");
  }
  if (found.pending) {
    return fmt::format(
        "The language server has not finished with {} yet, so its diagnostics are not known; ask "
        "again in a moment",
        file_path);
  }
  if (!file_path.empty()) return "No diagnostics available for " + file_path;
  return format_diagnostic_report(found.summary);
}

// The servers are first told of what has changed since the last call: they are started again if
// they stopped, and hear of the files that the session's tools wrote. A server's restart, or its
// stop, is told once, above the report.
Result<std::string> collect_diagnostics(lsp::LspManager& servers, const std::string& file_path,
                                        Access access, std::span<const fs::path> written,
                                        const Context& context) {
  TRY(const WorkspaceFiles files, WorkspaceFiles::open_for(access, context.environment()));
  const lsp::ReadText read = [&](const fs::path& path) {
    return read_for_language_server(files, path);
  };
  TRY(std::vector<std::string> notes, servers.restart_stopped_servers(read, context));
  TRY(servers.tell_written(written, read, context));
  lsp::FileDiagnostics found;
  if (file_path.empty()) {
    TRY(found, servers.all_diagnostics(read, context));
  } else {
    TRY(found, diagnose_file(servers, files, file_path, access, read, context));
  }
  notes.insert(notes.end(), found.notes.begin(), found.notes.end());
  auto report = report_of(servers, file_path, found);
  if (notes.empty()) return report;
  const std::string told = join(notes, "\n");
  if (!report) return fail(report.error().retold(told + "\n" + report.error().message()));
  return told + "\n" + *report;
}

// The first call starts the language servers, which the session keeps for the calls after it; in a
// session that runs none of the workspace's servers, none is started. Calls do not wait for each
// other: two first calls may each start servers, and those that finish starting last are the ones
// kept.
class CoreDiagnosticsTool final : public BuiltinTool<CoreDiagnosticsRequest> {
 public:
  CoreDiagnosticsTool(const config::ToolDiagnosticsConfig& settings, config::LspConfig lsp,
                      mcp::WorkspaceServers servers)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Read,
                    ToolOperation::Explored, PARAMETERS),
        lsp_(std::move(lsp)),
        starts_servers_(servers == mcp::WorkspaceServers::Started) {}

 private:
  using Servers = SessionLanguageServers::Running;

  std::string key_of(const CoreDiagnosticsRequest& request, Access access) const override {
    return display_key_path(request.file_path, access);
  }

  Result<ToolResult> run(const CoreDiagnosticsRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    if (!lsp_.enabled) return fail("LSP not enabled in config");
    FileRecord& record = invocation.scope.files();
    TRY(const auto servers, language_servers(invocation.scope.language_servers(), context));
    TRY(std::string report,
        collect_diagnostics(servers->manager, request.file_path, invocation.access,
                            servers->written(record), context));
    return ToolResult{.response_summary = "diagnostics",
                      .stdout_text = std::move(report),
                      .data = {{"file_path", request.file_path}}};
  }

  Result<std::shared_ptr<Servers>> language_servers(SessionLanguageServers& kept,
                                                    const Context& context) const {
    if (!starts_servers_) {
      return fail(ErrorKind::Denied,
                  "No language server is started in read-only mode, as a server may run the "
                  "workspace's own code (build scripts, configured wrappers). Switch the approval "
                  "mode to agent to allow it.");
    }
    if (auto servers = kept.find(lsp_)) return servers;
    TRY(const fs::path root, workspace_root());
    TRY(auto started, lsp::LspManager::start_servers(lsp_, root, context));
    // The servers read the files as they are, but hear of every write all the same: one that
    // checks a file only when told it was saved must hear of the saves that came before it.
    auto servers = std::make_shared<Servers>(std::move(started), lsp_);
    kept.keep(servers);
    return servers;
  }

  config::LspConfig lsp_;
  bool starts_servers_;
};

}  // namespace

ToolPtr make_diagnostics_tool(const config::ToolDiagnosticsConfig& settings,
                              const config::LspConfig& lsp, mcp::WorkspaceServers servers) {
  return std::make_shared<CoreDiagnosticsTool>(settings, lsp, servers);
}

}  // namespace zelvane::tools
