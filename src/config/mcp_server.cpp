#include "config/mcp_server.h"

#include "base/record.h"

namespace zelvane::config {
namespace {

using Server = McpServerConfig;

// A transport is given by its name or by its number.
std::optional<McpTransportKind> transport_of(JsonView tag) {
  const auto number = tag.uint64();
  if (number && *number < enum_names(McpTransportKind{}).size()) {
    return static_cast<McpTransportKind>(*number);
  }
  return enum_from_name<McpTransportKind>(tag.text());
}

Result<McpTransportKind> read_transport(JsonView tag) {
  if (const auto transport = transport_of(tag)) return *transport;
  return tag.reject_type("a transport");
}

constexpr auto common_fields() {
  return std::tuple{field("mcp_desc", &Server::mcp_desc).null_when_absent(),
                    field("enabled", &Server::enabled)};
}

struct BareStdio : Server {
  static constexpr auto fields() {
    return std::tuple_cat(common_fields(),
                          std::tuple{field("command", &Server::command).required(),
                                     field("args", &Server::args), field("env", &Server::env)});
  }
};

struct BareUrl : Server {
  static constexpr auto fields() {
    return std::tuple_cat(common_fields(), std::tuple{field("mcp_url", &Server::mcp_url).required(),
                                                      field("headers", &Server::headers)});
  }
};

template <class Bare>
struct Explicit : Server {
  static constexpr auto fields() {
    return std::tuple_cat(std::tuple{field("type", &Server::type).read_with(read_transport)},
                          Bare::fields());
  }
};

template <class Form>
std::optional<Server> read_form(JsonView source, McpTransportKind type, bool is_explicit) {
  auto read = read_fields<Form>(source);
  if (!read) return std::nullopt;
  read->type = type;
  read->is_explicit = is_explicit;
  return std::move(*read);
}

std::optional<Server> read_explicit(JsonView source) {
  const auto type = transport_of(source.is_array() ? source[std::size_t{0}] : source["type"]);
  if (!type) return std::nullopt;
  return type == McpTransportKind::Stdio ? read_form<Explicit<BareStdio>>(source, *type, true)
                                         : read_form<Explicit<BareUrl>>(source, *type, true);
}

template <class Form>
std::optional<Server> read_bare(JsonView source, std::string_view telling_key,
                                McpTransportKind type) {
  if (!source[telling_key].exists()) return std::nullopt;
  return read_form<Form>(source, type, false);
}

}  // namespace

Result<McpServerConfig> McpServerConfig::read_json(JsonView source) {
  auto server = read_explicit(source);
  if (!server) server = read_bare<BareStdio>(source, "command", McpTransportKind::Stdio);
  if (!server) server = read_bare<BareUrl>(source, "mcp_url", McpTransportKind::Sse);
  if (server) return std::move(*server);
  return source.reject("data did not match any variant of untagged enum McpServerConfig");
}

void McpServerConfig::write_json(JsonWriter& out) const {
  out.begin_object();
  if (is_explicit) out.member("type", type);
  if (type == McpTransportKind::Stdio) {
    write_fields(out, BareStdio{*this});
  } else {
    write_fields(out, BareUrl{*this});
  }
  out.end_object();
}

}  // namespace zelvane::config
