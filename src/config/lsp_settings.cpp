#include "config/lsp_settings.h"

namespace zelvane::config {

LspConfig default_lsp_servers() {
  return {.servers = {{.name = "rust-analyzer",
                       .command = "rust-analyzer",
                       .file_extensions = {"rs"},
                       .root_markers = {"Cargo.toml"}},
                      {.name = "pyright",
                       .command = "pyright-langserver",
                       .args = {"--stdio"},
                       .file_extensions = {"py"},
                       .root_markers = {"pyproject.toml", "setup.py", "requirements.txt"}}}};
}

}  // namespace zelvane::config
